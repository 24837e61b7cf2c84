#pragma once
#include "analysers/carving.h"

// Types 51-97: a 66-byte frame header (channel, length, local time, start code)
// before an H.264 or H.265 payload. Every frame is a clip of its own payload; the
// merge of the task store joins them into recordings.
class CGenericAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 66;
    static constexpr uint32_t kMinLength = 27;
    static constexpr uint32_t kMaxLength = 104857555;
    // The next frame begins L + 44 bytes after this one's first byte.
    static constexpr uint32_t kFrameOverhead = 44;
    static constexpr uint32_t kStartCodeAt = 43;

    explicit CGenericAnalyser(CTaskEngine& engine);
    // Reports the payload: offset + header, L - (header - 44) bytes.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // The same-recording test of these types (and of others that borrow it).
    static int IsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipEnd);

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CGenericAnalyser>(w, open); }
    // A family of the same frame form with a longer header.
    CGenericAnalyser(CTaskEngine& engine, uint32_t headerSize);
    // Resumes at the next frame's start, header bytes after the payload's end, so a
    // run's last frame is seen to follow the frame before it.
    int64_t FrameStep(const FrameProbeResult& r) const override { return int64_t(r.length) + headerSize_; }
    // A frame is reported at its payload.
    int64_t ProbeLead() const override { return headerSize_; }

private:
    uint32_t headerSize_ = kHeaderSize;
};
