#include "analysers/dispatch_table.h"

const AnalyserSlotTable& DvrAnalyserSlots() {
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        return t;
    }();
    return table;
}
