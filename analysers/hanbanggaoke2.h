#pragma once
#include "analysers/index_table.h"

// Type 16: a 104-byte header (length at +4, time at +12, 00 00 01 at +68)
// before the payload. Each payload of more than 1 KiB is a clip of its own.
class CHanbangGaoke2Analyser : public CIndexTableAnalyser {
public:
    explicit CHanbangGaoke2Analyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;

protected:
    // From a frame's header to the next one's.
    int64_t FrameStep(const FrameProbeResult& r) const override { return int64_t(r.length) + 104; }
    int64_t ProbeLead() const override { return 104; }  // a frame is reported at its payload
    void AddClip(const ClipRecord& clip) override;
};
