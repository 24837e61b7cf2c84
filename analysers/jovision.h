#pragma once
#include "analysers/carving.h"

// Types 11 and 12: the disk is cut into storage units of a fixed size, each opened by
// a "jvbk" unit header; index blocks inside a unit list the extents of one recording.
// Deep analysis carves the back-to-back "JVS " frame stream.
class CJovisionAnalyser : public CCarvingAnalyser {
public:
    static constexpr int64_t kIndexBlockSize = 0xC000;
    static constexpr uint32_t kIndexTag = 0x66;
    static constexpr uint32_t kMaxEntries = 2446;
    static constexpr int32_t kEntrySize = 20;
    static constexpr int32_t kFrameHeaderSize = 16;

    // unitShift: log2 of the unit size (29 for type 11, 30 for type 12).
    explicit CJovisionAnalyser(CTaskEngine& engine, int unitShift = 29);

    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    int Load() override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    int64_t UnitSize() const { return int64_t(1) << unitShift_; }
    // The first MiB of a unit opens with a unit header.
    static bool IsValidSuperblock(const uint8_t* firstMiB, int32_t length);
    // Date numbers of the family: 0 for time 0.
    static uint32_t DateNumberOrZero(uint32_t t);

protected:
    void FastPass() override;
    void RebuildPass() override;
    void PrepareContinue() override;
    void AddClip(const ClipRecord& clip) override;

private:
    // Walks the unit at u from `from` (u itself, or the resume position inside it)
    // for index headers; false when stopped inside the unit.
    bool ScanIndexBlock(int64_t u, int64_t from, std::vector<uint8_t>& buffer);
    void TakeIndexHeader(const uint8_t* header);
    bool IsIndexHeader(const uint8_t* p) const;

    int unitShift_;
    int64_t sourceSize_ = 0;
};

class CJovision2Analyser : public CJovisionAnalyser {
public:
    explicit CJovision2Analyser(CTaskEngine& engine) : CJovisionAnalyser(engine, 30) {}
};
