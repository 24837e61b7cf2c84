#include "analysers/dispatch_table.h"

#include "analysers/carving.h"
#include "analysers/generic.h"
#include "analysers/smartaliyun.h"
#include "analysers/sxcctv.h"
#include "analysers/time_codes.h"
#include "analysers/tongwei.h"

namespace {

template <typename T>
std::unique_ptr<CDvrAnalyser> Make(CTaskEngine& engine) {
    return std::make_unique<T>(engine);
}

}  // namespace

const AnalyserSlotTable& DvrAnalyserSlots() {
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        t[26] = {Make<CTongweiAnalyser>, LocalTimeText, LocalDateText, LocalIsSameRecording};
        t[36] = {Make<CSxcctvAnalyser>, CalendarTimeText, CalendarDateText, CalendarIsSameRecording};
        t[37] = {Make<CSmartAliyunAnalyser>, LocalTimeTextOrUnknown, LocalDateTextOrDate, nullptr};
        t[42] = {Make<CGenericAnalyser>, LocalTimeText, LocalDateText, CGenericAnalyser::IsSameRecording};
        return t;
    }();
    return table;
}
