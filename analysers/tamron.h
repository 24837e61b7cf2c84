#pragma once
#include "analysers/carving.h"

// Type 40: an 80-byte header (UTC time, channel, a second time, length) before an
// Annex B payload. Every frame becomes a clip of its own holding the payload only;
// the sort-merge joins them into recordings.
class CTamronAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 80;
    static constexpr uint32_t kMinLength = 17;
    static constexpr uint32_t kMaxLength = 0x9FFFFF;

    explicit CTamronAnalyser(CTaskEngine& engine);
    // The result's offset and length are those of the payload (start code on).
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CTamronAnalyser>(w, open); }
    // The next frame starts after the header and the payload.
    int64_t FrameStep(const FrameProbeResult& r) const override { return int64_t(r.length) + kHeaderSize; }
};
