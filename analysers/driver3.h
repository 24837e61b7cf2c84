#pragma once
#include "analysers/index_table.h"

// Type 44: a 24-byte header (".." at +1, channel at +4, a time in microseconds
// since 1970 at +8, payload length at +20) before an Annex B payload.
class CDriver3Analyser : public CIndexTableAnalyser {
public:
    explicit CDriver3Analyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
};
