#pragma once
#include "analysers/carving.h"

// Type 38: fixed blocks of 64 KiB, each a 62-byte header (date bytes, channel, a
// four-character marker) and a slice of the channel's elementary stream. Every
// block is a clip of its own; the sort-merge joins a channel's blocks.
class CDriverUkAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kBlockSize = 65536;
    static constexpr uint32_t kHeaderSize = 62;
    static constexpr uint32_t kPayloadSize = kBlockSize - kHeaderSize;

    explicit CDriverUkAnalyser(CTaskEngine& engine);
    // Reports the block's payload: offset + 62, 65,474 bytes.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    // Copies the recording's own blocks, never the clip after them.
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    int64_t FrameStep(const FrameProbeResult&) const override { return kBlockSize; }
    int64_t ProbeLead() const override { return kHeaderSize; }
};
