#pragma once
#include <vector>

#include "analysers/carving.h"

// Types 13 and 14: sectors open with a header that carries the local time (0x2006 at
// +0, the time at +4, 0x1357 at +12 or +24); frames behind 28-byte headers follow.
// Every frame's payload is a clip of its own, keyed by the time of the last sector
// header; the task range is scanned in ranges of 256 MiB, each merged into
// recordings when it is done. Both modes run the same scan.
class CUniviewAnalyser : public CCarvingAnalyser {
public:
    // Where the two types differ.
    struct Variant {
        int32_t sectorMarkOffset = 12;  // of 0x1357 in the sector header
        int64_t defaultStart = 0x20000;  // scan start of a whole-disk task without the mark
        bool pairedWords = false;        // the frame header's words at +8 and +12 agree and are not 0
    };
    static constexpr uint32_t kSectorMagic = 0x2006;
    static constexpr uint32_t kFrameMagic = 0x1358;
    static constexpr uint32_t kMark = 0x1357;
    static constexpr uint32_t kWholeDiskMark = 0x5050;  // first word of sector 0: scan from 0
    static constexpr int32_t kFrameHeaderSize = 28;
    static constexpr int64_t kRangeSize = 0x10000000;

    explicit CUniviewAnalyser(CTaskEngine& engine);
    CUniviewAnalyser(CTaskEngine& engine, const Variant& variant);

    // The payload (after the header) as the frame: offset + 28, length = payload length.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    bool IsSectorHeader(const uint8_t* p) const;

protected:
    void FastPass() override { ScanRanges(); }
    void DeepPass() override { ScanRanges(); }

private:
    int64_t StartPosition();
    void ScanRanges();
    // Scans one range, then writes its clips and merges them into recordings.
    void ScanRange(int64_t from, int64_t length, std::vector<uint8_t>& buffer);

    Variant variant_;
};

class CUniview2Analyser : public CUniviewAnalyser {
public:
    explicit CUniview2Analyser(CTaskEngine& engine);
};
