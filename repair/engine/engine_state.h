#pragma once
#include <cstdint>
#include <vector>

#include "media/nal_units.h"
#include "media/reference_reader.h"
#include "media/slice_header.h"

// What the engine keeps of the reference file while a repair job runs.
struct RepairEngineState {
    ReferenceMovie reference;
    NalLayout layout;
    // Slice headers read through the reference's parameter sets.
    SliceHeaderReader slices{false};
    uint64_t maxNal = 0;  // unit length taken without a look at what follows
    // Per sound track of the reference: the ticks its edit list skips at the
    // start (an AAC encoder's priming), 0 where it skips none.
    std::vector<uint64_t> soundSkips;
};
