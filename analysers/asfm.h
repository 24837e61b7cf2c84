#pragma once
#include "analysers/carving.h"

// Type 49: "ASfm" frames with a 32-byte header (channel at +5, payload length
// at +12, local time in microseconds at +24), laid out on 8-byte steps. A frame
// without a start code carries no video (kind 5).
class CAsfmAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kMinPayload = 9;
    static constexpr uint32_t kMaxPayload = 0x200000;

    explicit CAsfmAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    // The run from its first key frame's unit on (its header left out), and the
    // tail of its last group of pictures.
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
};
