#pragma once
#include "analysers/carving.h"

// Type 46: back-to-back "NVR2" frames without time or channel. Every run of frames
// is one clip of channel 1 with time 0; recordings are cut by size alone.
class CSmartAliyunAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 56;
    static constexpr uint32_t kMinPayload = 5;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CSmartAliyunAnalyser(CTaskEngine& engine);
    int Load() override;
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CSmartAliyunAnalyser>(w, open); }
};
