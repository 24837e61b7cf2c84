#pragma once
#include "analysers/carving.h"

// Type 39: frames behind a 20-byte header (00 00 01, payload length at +4, a
// PackedTime at +8); no channel (everything is channel 1).
class CQvfsAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 20;
    static constexpr uint32_t kMinPayload = 1;
    static constexpr uint32_t kMaxPayload = 0x400000;

    explicit CQvfsAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
};
