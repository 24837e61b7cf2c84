#pragma once
#include <array>
#include <cstdint>

#include "camera/mp4/mp4_reader.h"
#include "repair/engine/nal_units.h"

// What the engine keeps of the reference file while a repair job runs.
struct RepairEngineState {
    NalLayout layout;
    uint8_t codec = kMp4CodecNone;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t timeScale = 0;
    uint32_t sampleDuration = 0;
    std::array<ParameterSetList, 3> parameterSets;
    uint64_t maxNal = 0;
};

