#pragma once
#include "analysers/carving.h"

// Type 35: one access unit per frame behind a 28-byte header with the payload
// length and a time in microseconds since 1970; local-time group, channel 1.
class CTongweiAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 28;
    static constexpr uint32_t kMinPayload = 9;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CTongweiAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CTongweiAnalyser>(w, open); }
};
