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

protected:
    // Where a header of this form keeps its fields; the marker is at +1 and the
    // payload length at +20 in every one.
    struct Layout {
        uint32_t headerSize;
        uint32_t channelAt;
        uint32_t timeAt;
    };
    CDriver2Analyser(CTaskEngine& engine, const Layout& layout);

private:
    Layout layout_;
};
