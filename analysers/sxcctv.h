#pragma once
#include "analysers/carving.h"

// Type 45: frames with a 24-byte header (channel, payload length, UTC time) and
// an Annex B start code, padded to 64 bytes.
class CSxcctvAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kMinPayload = 21;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CSxcctvAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // Bytes from a frame's start to the next frame's start for a payload length.
    static uint32_t FrameLength(uint32_t payload) { return (payload + 24 + 63) & ~63u; }

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CSxcctvAnalyser>(w, open); }
};
