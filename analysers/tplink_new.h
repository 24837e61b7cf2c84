#pragma once
#include "analysers/carving.h"

// Type 23: H.264/H.265 behind 24-byte frame headers in segments of 1 GiB (from
// 0x3200000 on), each with an index of its recordings 0x3BB00000 bytes in (fast,
// times in seconds). Deep analysis carves the frame headers (times in microseconds);
// only key frames name a channel. Recordings may span three hours.
class CTpLinkNewAnalyser : public CCarvingAnalyser {
public:
    static constexpr int64_t kFirstSegment = 0x3200000;
    static constexpr int64_t kSegmentSize = 0x40000000;
    static constexpr int64_t kVideoSpan = 0x3BB00000;  // the index follows the video
    static constexpr int64_t kIndexLength = 0x200000;
    static constexpr int32_t kIndexEntrySize = 32;
    static constexpr uint32_t kMinEntryLength = 32;
    static constexpr uint32_t kMaxEntryLength = 0xA00000;
    static constexpr int32_t kHeaderSize = 24;
    static constexpr uint32_t kMinPayload = 9;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CTpLinkNewAnalyser(CTaskEngine& engine);

    // The deep pass's frame test: no time or next-header test. Its key frames are the
    // hits that detection counts for this type.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // Up to 10,800 s from a recording's start in fast tasks, 10,799 s in deep ones.
    static int IsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipTime);

protected:
    void FastPass() override;
    // Clips without a key frame are dropped, as are clips of 1,024 bytes or less.
    void AddClip(const ClipRecord& clip) override;

private:
    // Turns the valid entries of one segment's index into clips; false when none was valid.
    bool ReadSegmentIndex(int64_t origin, const uint8_t* index, int64_t length);
};
