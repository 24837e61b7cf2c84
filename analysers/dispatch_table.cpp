#include "analysers/dispatch_table.h"

#include "analysers/carving.h"
#include "analysers/focusvision.h"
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
#include "analysers/wfs.h"
#include "analysers/wfs2.h"
#include "analysers/wfsext.h"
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
        t[0] = {Make<CHikvisionAnalyser>, nullptr, nullptr, CHikvisionAnalyser::IsSameRecording,
                CHikvisionAnalyser::TimeText, CHikvisionAnalyser::DateText};
        t[1] = {Make<CHikvisionBrainaireAnalyser>, nullptr, nullptr, CHikvisionBrainaireAnalyser::IsSameRecording,
                CHikvisionBrainaireAnalyser::TimeText, CHikvisionBrainaireAnalyser::DateText};
        t[5] = {Make<CWfsAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[6] = {Make<CWfs2Analyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[7] = {Make<CFocusVisionAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[8] = {Make<CWfsExtAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[9] = {Make<CJovisionAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
        t[10] = {Make<CJovision2Analyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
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
