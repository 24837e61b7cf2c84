#pragma once
#include "analysers/index_table.h"

// Type 43: a 28-byte header (".." at +1, channel at +9, a time in microseconds
// since 1970 at +12, payload length at +20) before an Annex B payload.
class CDriver2Analyser : public CIndexTableAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 28;
    static constexpr uint32_t kMinPayload = 21;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CDriver2Analyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
};
