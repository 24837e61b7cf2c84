#pragma once
#include "analysers/index_table.h"

// Type 41: a 24-byte header (channel at +0, time at +16, payload length at +20)
// whose payload must begin with a start code.
class CKtsyAnalyser : public CIndexTableAnalyser {
public:
    explicit CKtsyAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
};
