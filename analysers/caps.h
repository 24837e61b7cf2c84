#pragma once
#include "analysers/carving.h"

// Type 50: "NDAp" frames with a 32-byte header (local time at +4, channel in
// the low bits of +8, payload length at +16). Every frame is a clip of its own
// payload.
class CCapsAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kMinPayload = 5;
    static constexpr uint32_t kMaxPayload = 0x1FFFFF;
    // The scan moves this far from a frame's header, into its payload.
    static constexpr int64_t kStep = 36;

    explicit CCapsAnalyser(CTaskEngine& engine);
    // Reports the payload: offset + 32, L bytes.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    int64_t FrameStep(const FrameProbeResult&) const override { return kStep; }
};
