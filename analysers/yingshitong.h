#pragma once
#include "analysers/carving.h"

// Types 30, 31 and 32: a 128-byte header framed by "liu " and " uil" (channel,
// payload length, UTC time) before an Annex B payload. Clips of more than 256 bytes
// are kept.
class CYingShiTongAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 128;
    static constexpr uint32_t kMinPayload = 5;
    static constexpr uint32_t kMaxPayload = 0x200000;
    static constexpr int64_t kMinClipSize = 256;

    explicit CYingShiTongAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // 1 when the payload at +128 opens with a start code and a key NAL unit, else 2.
    static uint8_t IsKeyFrame(const uint8_t* frame) { return KeyFrameKind(frame + kHeaderSize); }

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CYingShiTongAnalyser>(w, open); }
};
