#pragma once
#include <cstdint>
#include <map>

#include "engine/dvr_analyser.h"
#include "engine/settings.h"

// Types 6 and 7, and the algorithms of the whole WFS family (types 6 to 10):
// fast analysis reads the superblock and the index of 32-byte segment entries;
// deep analysis summarises every window of the task's block size that holds
// frames in one window record and chains windows whose frames continue each
// other into recordings of extents. The members differ in where the superblock
// keeps the segment count and in their frame codes.
class CWfsAnalyser : public CDvrAnalyser {
public:
    static constexpr int kMaxSpan = 24;
    static constexpr int64_t kSuperblockOffset = 0x3000;
    static constexpr uint32_t kMagic = 0x789ABCDE;
    static constexpr uint32_t kMaxFrameLength = 0x200000;
    static constexpr uint32_t kMaxSegmentSize = 0xA00000;
    static constexpr uint32_t kMaxSegmentCount = 0x1F400000 / 32;

    enum class SuperblockLayout { Wfs, WfsExt };

    // Frame headers, each 00 00 01 and a code: a key frame (u32 time and u32
    // length L at fixed offsets, L + header bytes long), another video frame
    // (u32 L at +4, L + 8 bytes; code 0: none) and other frames (u16 M at +6,
    // M + 8 bytes).
    struct FrameCodes {
        int32_t span = 20;  // bytes a header test reads
        uint8_t key[2] = {0xFC, 0xFC};
        int32_t keyTimeAt = 8;
        int32_t keyLengthAt = 12;
        int32_t keyHeader = 16;
        uint8_t video = 0xFD;
        uint8_t other[2] = {0xF9, 0xFA};
    };

    struct Variant {
        SuperblockLayout superblock = SuperblockLayout::Wfs;
        FrameCodes frames;
    };

    // What a header test found: kind 0 none, 1 key frame, 2 other frame. The time
    // of a key-frame header is filled in even when the header is refused.
    struct Header {
        uint8_t kind = 0;
        uint32_t length = 0;
        uint32_t time = 0;
    };

    // The fields of the superblock the analysis uses.
    struct Superblock {
        uint32_t blockSize = 0;
        uint32_t blocksPerSegment = 0;
        uint32_t indexBlock = 0;
        uint32_t dataBlock = 0;
        uint32_t segmentCount = 0;
        uint32_t SegmentSize() const { return blockSize * blocksPerSegment; }
    };

    // The summary of one window of a deep pass, stored in Attr001.map behind the
    // task header as a u32 body length L = 28 + h + t and the body, whose whole
    // 16-byte blocks are enciphered.
    struct ScanRecord {
        static constexpr int32_t kFixedLength = 28;

        uint8_t keyFlag = 0;    // the window holds a key frame
        uint8_t breakFlag = 0;  // the chain of frames breaks inside the window
        uint32_t firstKeyTime = 0;
        uint32_t lastKeyTime = 0;
        int64_t windowOffset = -1;
        int32_t firstFrameOffset = -1;
        int32_t overhang = -1;  // bytes the last frame runs past the end; -1: the window ends with tail bytes
        uint8_t headLength = 0;
        uint8_t head[kMaxSpan] = {};
        uint8_t tailLength = 0;
        uint8_t tail[kMaxSpan] = {};

        int32_t BodyLength() const { return kFixedLength + headLength + tailLength; }
        void PackBody(uint8_t* out) const;
        // False when the body is not a sound record of the span: head longer
        // than the span, tail not shorter, or lengths that do not add up to L.
        static bool UnpackBody(const uint8_t* body, int32_t length, int32_t span, ScanRecord& out);
    };

    using WindowMap = std::multimap<uint32_t, ScanRecord>;

    explicit CWfsAnalyser(CTaskEngine& engine);

    void Run() override;
    int Continue() override;
    int Load() override;
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // The passes, in the order a task runs them.
    void FastScan();
    void DeepScan();
    // Fills the window map from Attr001.map.
    void RebuildIndex();
    // Turns the window map into recordings and empties it.
    void Rebuild();
    const WindowMap& Windows() const { return windows_; }

    // The header test of the frame codes at p (span bytes).
    static Header TestHeader(const FrameCodes& codes, const ScanSettings& settings, const uint8_t* p);
    // The summary of a window of n bytes; found is false when it holds no frame.
    static ScanRecord SummariseWindow(const FrameCodes& codes, const ScanSettings& settings, const uint8_t* window,
                                      int64_t n, bool& found);
    // False when a test of the superblock fails.
    static bool ParseSuperblock(const uint8_t sector[512], SuperblockLayout layout, Superblock& out);
    static bool IndexEntryValid(const ScanSettings& settings, const uint8_t entry[32], uint32_t segmentCount,
                                SuperblockLayout layout);
    // A window size the deep pass accepts: 1 byte to 10 MiB.
    static bool ValidBlockSize(uint32_t blockSize) { return blockSize > 0 && blockSize <= kMaxSegmentSize; }

protected:
    CWfsAnalyser(CTaskEngine& engine, const Variant& variant);
    const Variant& variant() const { return variant_; }

private:
    void LogSystem(const char* format);
    void RunMode(bool deep);
    void ResetTaskFiles();
    bool WriteScanRecord(const ScanRecord& w);
    bool MergeNext(WindowMap::iterator cur, WindowMap::iterator& next) const;
    bool BuildFileRecord(const ScanRecord& w, ClipFileRecord& rec);
    int64_t TaskEnd() const;

    Variant variant_;
    int64_t attr1Offset_ = 0;
    int64_t attr3Offset_ = 0;
    int64_t attr4Offset_ = 0;
    WindowMap windows_;
};
