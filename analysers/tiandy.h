#pragma once
#include "analysers/carving.h"

// Type 26: from 0x41200000 on, every 1 GiB segment opens with a 2 MiB index block
// whose 512-byte entries each name one recording (fast). Deep analysis finds the
// recording blocks on sector boundaries by their "MULTI-MEDIA STRE" mark and takes
// their times from the table at the block's end. Both passes write each recording
// as they find it; the deep pass also records the stretches between blocks.
class CTiandyAnalyser : public CCarvingAnalyser {
public:
    static constexpr int64_t kFirstIndex = 0x41200000;
    static constexpr int64_t kSegmentSize = 0x40000000;
    static constexpr int64_t kIndexBlockSize = 0x200000;
    static constexpr int32_t kIndexEntrySize = 512;
    static constexpr int32_t kIndexEntries = 4095;
    static constexpr int64_t kMinBlockSize = 0x40000;
    static constexpr int64_t kBlockHeaderSize = 120;
    static constexpr int64_t kGapThreshold = 0x200000;  // longer stretches get a gap record
    static constexpr int32_t kGapRecordSize = 16;
    static constexpr uint32_t kMaxTrailer = 0xA00000;
    static constexpr uint32_t kMaxFrame = 0x200000;

    explicit CTiandyAnalyser(CTaskEngine& engine);

    void Run() override;
    int Load() override;
    // Detection only: the passes do not look for frames.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // The times and size of the block of length m at g, from its trailer table; false
    // when the trailer is not valid or holds no plausible time.
    bool RecordFromFrame(int64_t g, int64_t m, ClipRecord& clip);
    // The earliest and latest plausible entry time of a trailer of c bytes.
    bool TrailerTimes(const uint8_t* trailer, uint32_t c, uint32_t& start, uint32_t& end) const;

protected:
    void FastPass() override;
    void DeepPass() override;
    void PrepareContinue() override;

private:
    void ReadIndexBlock(int64_t d, const uint8_t* block, int64_t sourceSize);
    // Whether a recording block starts at p (the window bytes at source offset at).
    bool TakeBlock(const uint8_t* p, int64_t at, int64_t& blockLength);
    void StoreRecording(const ClipRecord& clip);
    void WriteGapRecord(int64_t from, int64_t to);

    int64_t gapPosition_ = 0;  // next gap record in Attr002.map
};
