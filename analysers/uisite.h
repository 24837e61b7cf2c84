#pragma once
#include "analysers/index_table.h"

// Type 42: "JUNK" frames with a 40-byte header (time at +12, payload length
// at +36). No channel.
class CUisiteAnalyser : public CIndexTableAnalyser {
public:
    explicit CUisiteAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
};
