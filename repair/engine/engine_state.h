#pragma once
#include <cstdint>
#include <vector>

#include "media/nal_units.h"
#include "media/reference_reader.h"

// What the engine keeps of the reference file while a repair job runs.
struct RepairEngineState {
    ReferenceMovie reference;
    NalLayout layout;
    uint64_t maxNal = 0;  // unit length taken without a look at what follows
    // Per sound track of the reference: the ticks its edit list skips at the
    // start (an AAC encoder's priming), 0 where it skips none.
    std::vector<uint64_t> soundSkips;
};
