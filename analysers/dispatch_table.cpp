/*
 * Builds, once, the table that gives each analyser slot a factory and its time functions. Most
 * rows list the factory, then a time-text, a date-text and a same-recording function. Slots 0, 1
 * and 4 instead leave the two text entries null and list a same-recording, time-text and date-text
 * function from their own class; CQFS's take the task's mode. A row with a null same-recording
 * entry has no such test.
 */
#include "analysers/asfm.h"
#include "analysers/caps.h"
#include "analysers/carving.h"
#include "analysers/dahua.h"
#include "analysers/dahua_cqfs.h"
#include "analysers/dahua_dhfs.h"
#include "analysers/dishixinheng.h"
#include "analysers/dispatch_table.h"
#include "analysers/driver2.h"
#include "analysers/driver3.h"
#include "analysers/driver_uk.h"
#include "analysers/focusvision.h"
#include "analysers/generic.h"
#include "analysers/hanbanggaoke.h"
#include "analysers/hanbanggaoke2.h"
#include "analysers/hikvision.h"
#include "analysers/hikvision_brainaire.h"
#include "analysers/jooan.h"
#include "analysers/jovision.h"
#include "analysers/ktsy.h"
#include "analysers/kttelecops.h"
#include "analysers/ndc.h"
#include "analysers/nvr1.h"
#include "analysers/qvfs.h"
#include "analysers/rsfs.h"
#include "analysers/samsung.h"
#include "analysers/samsung2.h"
#include "analysers/samsung3.h"
#include "analysers/smartaliyun.h"
#include "analysers/sxcctv.h"
#include "analysers/tamron.h"
#include "analysers/tiandy.h"
#include "analysers/time_codes.h"
#include "analysers/tongwei.h"
#include "analysers/tplink_new.h"
#include "analysers/tplink_old.h"
#include "analysers/uisite.h"
#include "analysers/uniview.h"
#include "analysers/wapa.h"
#include "analysers/wbox.h"
#include "analysers/wfs.h"
#include "analysers/wfs2.h"
#include "analysers/wfsext.h"
#include "analysers/yingshitong.h"

namespace {

// One instantiation per analyser class gives a plain factory pointer for a row.
template <typename T>
std::unique_ptr<CDvrAnalyser> Make(CTaskEngine& engine) {
    return std::make_unique<T>(engine);
}

}  // namespace

const AnalyserSlotTable& DvrAnalyserSlots() {
    // A function-local static, so the lambda runs on the first call only and later calls share the
    // table.
    static const AnalyserSlotTable table = [] {
        // Slots never assigned below stay value-initialised.
        AnalyserSlotTable t{};
        t[0] = {Make<CHikvisionAnalyser>, nullptr, nullptr, CHikvisionAnalyser::IsSameRecording,
                CHikvisionAnalyser::TimeText, CHikvisionAnalyser::DateText};
        t[1] = {Make<CHikvisionBrainaireAnalyser>, nullptr, nullptr, CHikvisionBrainaireAnalyser::IsSameRecording,
                CHikvisionBrainaireAnalyser::TimeText, CHikvisionBrainaireAnalyser::DateText};
        t[2] = {Make<CDahuaAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        // Slot indices are not the type numbers in the analysers' headers; this slot holds the
        // type 4 analyser.
        t[3] = {Make<CDahuaDhfsAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        // The CQFS text functions take the task's parseType along with the time.
        t[4] = {Make<CDahuaCqfsAnalyser>, nullptr, nullptr, CDahuaCqfsAnalyser::IsSameRecording,
                CDahuaCqfsAnalyser::TimeText, CDahuaCqfsAnalyser::DateText};
        t[5] = {Make<CWfsAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[6] = {Make<CWfs2Analyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[7] = {Make<CFocusVisionAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[8] = {Make<CWfsExtAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        // These rows give no same-recording function.
        t[9] = {Make<CJovisionAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
        t[10] = {Make<CJovision2Analyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, nullptr};
        t[11] = {Make<CUniviewAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[12] = {Make<CUniview2Analyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[13] = {Make<CHanbangGaokeAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[14] = {Make<CHanbangGaoke2Analyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[15] = {Make<CWapaAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[16] = {Make<CTpLinkOldAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[17] = {Make<CTpLinkNewAnalyser>, LocalTimeText, LocalDateText, CTpLinkNewAnalyser::IsSameRecording};
        t[18] = {Make<CJooanAnalyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, nullptr};
        t[19] = {Make<CNvr1Analyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, nullptr};
        t[20] = {Make<CTiandyAnalyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, LocalIsSameRecording};
        t[21] = {Make<CSamsungAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[22] = {Make<CSamsung2Analyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[23] = {Make<CSamsung3Analyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[24] = {Make<CYingShiTongAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate,
                 CalendarIsSameRecording};
        // The frame-form analysers in slots 25, 41 and 42 share the generic recording test.
        t[25] = {Make<CDiShiXinHengAnalyser>, LocalTimeText, LocalDateText, CGenericAnalyser::IsSameRecording};
        t[26] = {Make<CTongweiAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[27] = {Make<CNdcAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[28] = {Make<CRsfsAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[29] = {Make<CDriverUkAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[30] = {Make<CQvfsAnalyser>, PackedTimeText, PackedDateText, PackedIsSameRecording};
        t[31] = {Make<CTamronAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[32] = {Make<CKtsyAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[33] = {Make<CUisiteAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, CalendarIsSameRecording};
        t[34] = {Make<CDriver2Analyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[35] = {Make<CDriver3Analyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[36] = {Make<CSxcctvAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[37] = {Make<CSmartAliyunAnalyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, nullptr};
        t[38] = {Make<CWboxAnalyser>, CalendarTimeTextOrUnknown, CalendarDateTextOrDate, CalendarIsSameRecording};
        t[39] = {Make<CKttelecopsAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[40] = {Make<CAsfmAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[41] = {Make<CCapsAnalyser>, LocalTimeText, LocalDateText, CGenericAnalyser::IsSameRecording};
        t[42] = {Make<CGenericAnalyser>, LocalTimeText, LocalDateText, CGenericAnalyser::IsSameRecording};
        return t;
    }();
    return table;
}
