#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "analysers/hikvision_brainaire.h"

// Type 1: a header at byte 0 gives the data area and its block size; each block keeps
// an index of its recordings 1 GiB - 1 MiB behind its start (fast, UTC times). The
// deep analysis carves the program stream block by block and merges each block at once.
class CHikvisionAnalyser : public CHikvisionBrainaireAnalyser {
public:
    static constexpr int64_t kIndexOffset = 0x3FF00000;  // from the block start
    static constexpr int64_t kIndexLength = 0x100000;
    static constexpr int32_t kIndexEntrySize = 512;
    static constexpr int64_t kDefaultDataStart = 80076800;
    static constexpr int64_t kDefaultBlockSize = 0x40000000;
    static constexpr int64_t kMinBlockSize = 0x6400000;

    struct DataArea {
        int64_t start = kDefaultDataStart;
        int64_t blockSize = kDefaultBlockSize;
        int64_t end = 0;
        bool fromHeader = false;
    };

    explicit CHikvisionAnalyser(CTaskEngine& engine);

    void Run() override;
    int Continue() override;
    int Load() override;

    // The data area from the first 1024 bytes, or the fixed one when the header fails a rule.
    static DataArea DecodeHeader(const uint8_t* header, int64_t sourceSize);
    // 1 when [s, e) touches no range accepted so far in this block's index.
    int IsKnownRange(uint32_t s, uint32_t e) const;
    using CCarvingAnalyser::CheckTime;
    int CheckTime(uint32_t utcSeconds) const;

    static std::string TimeText(uint8_t parseType, uint32_t t);
    static std::string DateText(uint8_t parseType, uint32_t t);
    static int IsSameRecording(CTaskEngine& engine, uint32_t fileStart, uint32_t clipTime);
    static int InTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);

protected:
    void FastPass() override;
    void DeepPass() override;
    void RebuildPass() override;

private:
    bool ReadDataArea(DataArea& area);
    void ReadBlockIndex(int64_t blockStart, const uint8_t* index);
    void DeepScanRange(int64_t start, int64_t length);
    // A finished pass leaves nothing to continue, also where the data area ends
    // before the task's range.
    void MarkPassComplete(int64_t dataEnd);

    std::vector<std::pair<uint32_t, uint32_t>> blockRanges_;
};
