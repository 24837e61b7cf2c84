#include "analysers/dispatch_table.h"

#include "analysers/carving.h"
#include "analysers/dahua.h"
#include "analysers/dahua_cqfs.h"
#include "analysers/dahua_dhfs.h"
#include "analysers/generic.h"
#include "analysers/hikvision.h"
#include "analysers/hikvision_brainaire.h"
#include "analysers/jovision.h"
#include "analysers/smartaliyun.h"
#include "analysers/sxcctv.h"
#include "analysers/tamron.h"
#include "analysers/time_codes.h"
#include "analysers/tongwei.h"
#include "analysers/wbox.h"
#include "analysers/yingshitong.h"

namespace {

template <typename T>
std::unique_ptr<CDvrAnalyser> Make(CTaskEngine& engine) {
    return std::make_unique<T>(engine);
}

}  // namespace

const AnalyserSlotTable& DvrAnalyserSlots() {
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        t[2] = {Make<CDahuaAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[3] = {Make<CDahuaDhfsAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[4] = {Make<CDahuaCqfsAnalyser>, nullptr, nullptr, CDahuaCqfsAnalyser::IsSameRecording,
                CDahuaCqfsAnalyser::TimeText, CDahuaCqfsAnalyser::DateText};
        t[9] = {Make<CJovisionAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
        t[10] = {Make<CJovision2Analyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
        t[0] = {Make<CHikvisionAnalyser>, nullptr, nullptr, CHikvisionAnalyser::IsSameRecording,
                CHikvisionAnalyser::TimeText, CHikvisionAnalyser::DateText};
        t[1] = {Make<CHikvisionBrainaireAnalyser>, nullptr, nullptr, CHikvisionBrainaireAnalyser::IsSameRecording,
                CHikvisionBrainaireAnalyser::TimeText, CHikvisionBrainaireAnalyser::DateText};
        t[24] = {Make<CYingShiTongAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate,
                 CalendarIsSameRecording};
        t[26] = {Make<CTongweiAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[31] = {Make<CTamronAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[36] = {Make<CSxcctvAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[37] = {Make<CSmartAliyunAnalyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, nullptr};
        t[38] = {Make<CWboxAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, CalendarIsSameRecording};
        t[42] = {Make<CGenericAnalyser>, LocalTimeText, LocalDateText, CGenericAnalyser::IsSameRecording};
        return t;
    }();
    return table;
}
