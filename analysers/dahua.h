#pragma once
#include <cstdint>
#include <map>

#include "analysers/carving.h"
#include "engine/settings.h"

// Types 3, 17, 19, 20 and 21. A superblock 0x4400 bytes into the partition points to
// an index of 32-byte entries, one per fixed-size data block (fast). Deep analysis
// cuts the range into chunks of the task's block size, keeps a ScanRecord of every
// chunk that holds DHAV frames, and chains chunks whose frame sequence numbers run
// on into recordings of extents.
//
// A DHAV frame: "DHAV", "ZLAV" or "HYAV"; type byte at 4 (0xFC, 0xFD video, any other
// 0xF0..0xFF stepped over); 0-based channel at 6; u32 sequence number at 8, length at
// 12 (header and trailer included) and PackedTime at 16; it ends with "dhav", "zlav"
// or "hyav" and the length again.
class CDahuaAnalyser : public CCarvingAnalyser {
public:
    static constexpr int64_t kSuperblockOffset = 0x4400;
    static constexpr uint32_t kSignature = 0x55AA55AA;
    static constexpr uint64_t kMaxBlockSize = 0xA00000;
    static constexpr uint64_t kMaxIndexBytes = 0x1F400000;
    static constexpr int32_t kIndexEntrySize = 32;
    static constexpr int32_t kHeaderSpan = 20;  // header bytes the deep scan and the chaining read
    static constexpr uint32_t kMaxFrameLength = 0x200000;

    // The fields of the superblock, u32 each.
    struct Superblock {
        uint32_t unitSize = 0;
        uint32_t unitsPerBlock = 0;
        uint32_t firstBlock = 0;  // DHFS only
        uint32_t indexStart = 0;  // in units from the selection offset
        uint32_t dataStart = 0;   // in units from the selection offset
        uint32_t entries = 0;
        uint64_t BlockSize() const { return uint64_t(unitSize) * unitsPerBlock; }
    };
    // False when a rule fails: signature, unit size not 0 and a multiple of 512,
    // block size 1 .. 10 MiB, index 1 .. 0x1F400000 bytes.
    static bool ParseSuperblock(const uint8_t sector[512], Superblock& out);

    // What the deep header rule found in 20 bytes: kind 0 none, 1 video frame, 2 other frame.
    struct Header {
        uint8_t kind = 0;
        uint8_t channel = 0;  // 0-based
        uint32_t sequence = 0;
        uint32_t length = 0;
        uint32_t time = 0;
    };
    static Header TestHeader(const ScanSettings& settings, const uint8_t* p);
    // A plausible PackedTime; 0 passes only when the settings' exception flag is set.
    static bool FamilyCheckTime(const ScanSettings& settings, uint32_t t);

    // The deep scan's summary of one chunk; in Attr001.map as a plain u32 length L =
    // 36 + h + t and the L bytes below, whose whole 16-byte blocks are enciphered.
    struct ScanRecord {
        static constexpr int32_t kFixedLength = 36;
        static constexpr int32_t kMaxStoredLength = 80;
        static constexpr int32_t kMaxHead = kHeaderSpan;
        static constexpr int32_t kMaxTail = kHeaderSpan - 1;

        uint8_t channel = 0;  // channel + 1 of the first video frame, 0 when none
        uint8_t breakFlag = 0;
        uint32_t firstTime = 0;
        uint32_t lastTime = 0;
        uint32_t firstSequence = 0;
        uint32_t lastSequence = 0;
        int64_t chunkOffset = -1;
        int32_t firstFrameOffset = -1;  // first frame of any type
        int32_t overrun = -1;           // bytes the last frame runs past the end; -1: a cut header (tail)
        uint8_t headLength = 0;
        uint8_t head[kMaxHead] = {};
        uint8_t tailLength = 0;
        uint8_t tail[kMaxTail] = {};

        int32_t Length() const { return kFixedLength + headLength + tailLength; }
        void Pack(uint8_t* out) const;
        // False unless h <= 20, t <= 19 and 36 + h + t = length.
        static bool Unpack(const uint8_t* in, int32_t length, ScanRecord& out);
    };
    using ChunkMap = std::multimap<uint32_t, ScanRecord>;

    // The record of a chunk of n bytes; found is false when it holds no frame.
    static ScanRecord ScanChunk(const ScanSettings& settings, const uint8_t* chunk, int64_t n, bool& found);
    // An entry is used when its times pass, its three block links are at most the
    // entry count and its state is 1 or 2.
    static bool IsValidIndexEntry(const ScanSettings& settings, const uint8_t entry[kIndexEntrySize],
                                  uint32_t entries);

    explicit CDahuaAnalyser(CTaskEngine& engine);

    void Run() override;
    int Continue() override;
    int Load() override;
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
    // From the video frames of the recording's bytes as the export writes them: each
    // frame's number counts the video frames of its channel (u32, one up per frame).
    std::vector<std::string> MissingFrameLines(const ClipFileRecord& file) override;

    // The load of this family's tasks: PackedTime recordings; clips are counted for
    // fast tasks only (a deep run holds extents).
    static int LoadTask(CTaskEngine& engine);

    // Fills the chunk map from Attr001.map.
    void RebuildIndex();
    // Turns the chunk map into recordings and empties it.
    void Rebuild();
    const ChunkMap& Chunks() const { return chunks_; }

protected:
    void FastPass() override;
    void DeepPass() override;
    void RebuildPass() override;
    // Frame times are PackedTime.
    int64_t SecondsBetween(uint32_t a, uint32_t b) const override;

private:
    bool WriteScanRecord(const ScanRecord& r);
    bool MergeNext(ChunkMap::iterator cur, ChunkMap::iterator& next) const;
    bool BuildFileRecord(const ScanRecord& r, ClipFileRecord& file);
    int64_t TaskEnd() const;

    int64_t attr1Offset_ = kTaskHeaderSize;
    int64_t attr3Offset_ = 0;
    int64_t attr4Offset_ = 0;
    ChunkMap chunks_;
};

// The DHAV frame probe without its time test, which each family adds: kind 1 for a
// video frame (u16 at 4 is 0xFC or 0xFD), 2 for another, 0 when the magic, the
// length (21 .. 0x200000) or the trailer fails. dhavOnly accepts only "DHAV"
// headers and "dhav" trailers. A trailer beyond the given bytes is read from the source.
void ProbeDhavFrame(CTaskEngine& engine, FrameProbeResult& r, uint64_t offset, const uint8_t* bytes,
                    int32_t available, bool dhavOnly);
