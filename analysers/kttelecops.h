#pragma once
#include "analysers/index_table.h"

// Type 48: a 256-byte header (channel at +0 and again at +4, frame length at
// +8, time at +12) before an Annex B payload. Each payload is a clip of its
// own.
class CKttelecopsAnalyser : public CIndexTableAnalyser {
public:
    explicit CKttelecopsAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;

protected:
    // Scanning resumes 190 bytes before the frame's end.
    int64_t FrameStep(const FrameProbeResult& r) const override { return int64_t(r.length) + 66; }
};
