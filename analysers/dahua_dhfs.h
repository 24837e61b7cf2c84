#pragma once
#include <cstdint>
#include <functional>

#include "analysers/carving.h"
#include "engine/settings.h"

// Type 4: the superblock of the Dahua family, but every data block ends in a
// 4096-byte descriptor naming its channel, its times and its own number (fast).
// Deep analysis carves "DHAV" frames with the carve loop.
class CDahuaDhfsAnalyser : public CCarvingAnalyser {
public:
    static constexpr int64_t kDescriptorSize = 4096;

    explicit CDahuaDhfsAnalyser(CTaskEngine& engine);

    // The deep scan's frame test; detection finds the type by its superblock instead.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    bool HasFrameProbe() const override { return false; }
    int Load() override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
    // A fast recording is whole blocks, where frames run on across a block's end and
    // padding may end a block: its bytes are walked as the export writes them.
    std::vector<std::string> MissingFrameLines(const ClipFileRecord& file) override;

    // A descriptor of walked block n passes: its four times are plausible, the links
    // at 28 and 36 and its own number lie in first .. last, the link at 32 is at most
    // last, and its own number is n.
    static bool IsValidIndexEntry(const ScanSettings& settings, const uint8_t descriptor[kDescriptorSize],
                                  uint32_t first, uint64_t n, int64_t last);

    // Whether a frame's time passes (PackedTime, never 0).
    virtual bool FrameTimeOk(uint32_t t) const;

protected:
    void FastPass() override;
    void AddClip(const ClipRecord& clip) override;
    bool IsSameClip(uint32_t clipEnd, uint32_t frameTime) const override;
    virtual uint32_t ClipDateHourKey(uint32_t t) const;
    // Frame times are PackedTime, in a fast task too.
    int64_t SecondsBetween(uint32_t a, uint32_t b) const override;
    std::string FrameTimeText(uint32_t t) const override;
    // Walks blocks of b bytes whose last tailSize bytes (descriptor or trailer) start at
    // pos, until end; take fills the clip of walked block k from its tail and says
    // whether it is one. Progress values count blocks from base.
    void WalkBlockTails(int64_t pos, int64_t end, int64_t b, int64_t tailSize, int64_t base,
                        const std::function<bool(const uint8_t* tail, int64_t k, ClipRecord& clip)>& take);
};
