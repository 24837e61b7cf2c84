#pragma once
#include "analysers/carving.h"

// Type 47: a 36-byte header (UTC time at +4, payload length at +32) before an
// Annex B payload; no channel (everything is channel 1). The task range is carved
// in ranges of 1 GiB whose clips are merged into recordings at the end of each.
class CWboxAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 36;
    static constexpr uint32_t kMinPayload = 21;
    static constexpr uint32_t kMaxPayload = 0x200000;
    static constexpr int64_t kRangeSize = 0x40000000;

    explicit CWboxAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // Bytes carved and merged at a time, for every object (tests shorten it).
    static inline int64_t rangeSize = kRangeSize;

protected:
    // The scan loop with this family's probe called directly.
    int64_t WalkWindow(const Window& w, OpenClip& open) override { return WalkWindowOf<CWboxAnalyser>(w, open); }
    void FastPass() override { Scan(); }
    void DeepPass() override { Scan(); }
    // Only clips that hold a key frame are kept, whatever their size.
    void AddClip(const ClipRecord& clip) override;

private:
    void Scan();
};
