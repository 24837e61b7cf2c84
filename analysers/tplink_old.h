#pragma once
#include "analysers/carving.h"

// Type 22: frames behind a 24- or 32-byte header (time in microseconds at +0, payload
// length at +8), all of channel 1, local times. The fast pass carves the range in
// slices of 1 GiB and merges each slice's clips into recordings at once; the deep
// pass carves the whole range and sorts its clips into recordings at the end.
class CTpLinkOldAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kMinPayload = 9;
    static constexpr uint32_t kMaxPayload = 0x200000;
    static constexpr int64_t kSliceSize = 0x40000000;

    explicit CTpLinkOldAnalyser(CTaskEngine& engine);

    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

protected:
    void FastPass() override;
};
