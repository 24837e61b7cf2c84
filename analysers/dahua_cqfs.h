#pragma once
#include <cstdint>
#include <string>

#include "analysers/dahua_dhfs.h"

// Type 5: a "CQFS" superblock at the task's start and fixed-size blocks whose last
// 8192 bytes are a trailer with the block's channel and its times in Unix seconds
// (fast). Deep analysis carves "DHAV" frames, whose times are PackedTime: every time
// operation decides by the task's mode (0 fast: Unix seconds through the 1970 day
// calendar; 1 deep: PackedTime; any other: a neutral answer), but for the frames'
// own times, which are PackedTime in both modes.
class CDahuaCqfsAnalyser : public CDahuaDhfsAnalyser {
public:
    static constexpr int64_t kTrailerSize = 8192;

    explicit CDahuaCqfsAnalyser(CTaskEngine& engine);

    int Load() override;
    bool FrameTimeOk(uint32_t t) const override;

    // The superblock's rules: signature, the offset at 216 below the data area, the
    // data area inside the source, a block size that is a multiple of 512 and larger
    // than its trailer. dataOffset and blockSize are set when they pass.
    static bool ParseSuperblock(const uint8_t sector[512], int64_t sourceSize, int64_t& dataOffset,
                                int64_t& blockSize);

    // Time operations by mode.
    static bool ModeCheckTime(const ScanSettings& settings, uint8_t parseType, uint32_t t);
    static uint32_t ModeDateHourKey(uint8_t parseType, uint32_t t);
    static uint32_t ModeDateKey(uint8_t parseType, uint32_t t);
    static std::string TimeText(uint8_t parseType, uint32_t t);
    static std::string DateText(uint8_t parseType, uint32_t t);
    // Whether t2 lies 0 to `most` seconds after t1; true when either is 0 or the mode
    // has no times.
    static bool Follows(uint8_t parseType, uint32_t t1, uint32_t t2, int64_t most);
    static int IsSameRecording(CTaskEngine& engine, uint32_t fileStart, uint32_t clipEnd);
    static int InTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);

protected:
    void FastPass() override;
    bool IsSameClip(uint32_t clipEnd, uint32_t frameTime) const override;
    uint32_t ClipDateHourKey(uint32_t t) const override;
};
