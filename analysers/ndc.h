#pragma once
#include "analysers/carving.h"

// Type 36: chunks whose id is a channel byte, a type byte ('2' key chunk, '3' or
// '4' other) and "dc", with two 24-bit lengths; key chunks carry a date. Probed
// at the type byte; a chunk's channel is the byte before the next chunk's type.
class CNdcAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kMaxHeaderLength = 450;  // L2 lies below it
    static constexpr int32_t kDateAt = 35;

    explicit CNdcAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    // Only clips that hold a key chunk are kept, whatever their size.
    void AddClip(const ClipRecord& clip) override;
};
