#pragma once
#include "analysers/index_table.h"

// Type 37: "RS" frames with a 40-byte header (channel at +6, payload length at
// +12, a time in microseconds since 1970 at +16), laid out on 8-byte steps.
class CRsfsAnalyser : public CIndexTableAnalyser {
public:
    explicit CRsfsAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
};
