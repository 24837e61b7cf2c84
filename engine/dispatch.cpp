/*
 * Maps each VideoType to the analyser slot that serves it, using a table built at compile time. It
 * also fixes which slots' export writers take the map length and the slot order that detection
 * probes.
 */
#include "engine/dvr_analyser.h"

namespace {

constexpr std::array<int8_t, 98> MakeSlotTable() {
    std::array<int8_t, 98> t{};
    t[0] = -1;
    const int8_t fixed[51] = {
        -1, 0,  1,  2,  3,  4,  5,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 2,  15, 2,  2,  2,  16, 17, 18, 19,
        20, 21, 22, 23, 24, 24, 24, 25, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
    for (int i = 0; i <= 50; ++i) t[i] = fixed[i];
    // Types 51 to 97 all share slot 42. SlotForVideoType's bound check keeps every index inside
    // the 98 entries.
    for (int i = 51; i <= 97; ++i) t[i] = 42;
    return t;
}

constexpr auto kSlotOfType = MakeSlotTable();

}  // namespace

int SlotForVideoType(unsigned videoType) { return videoType <= 97 ? kSlotOfType[videoType] : -1; }

bool SlotExportTakesMapLength(int slot) { return (slot >= 0 && slot <= 16) || slot == 32; }

const std::array<int, 41> kFrameProbeSlotOrder = {0,  1,  2,  5,  6,  8,  9,  10, 11, 12, 13, 14, 7,  15,
                                                  16, 17, 18, 19, 20, 21, 22, 23, 36, 24, 25, 26, 27, 28,
                                                  29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 40, 41, 42};
