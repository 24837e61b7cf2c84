#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "camera/engine/camera_task_files.h"

// The records the analysers keep after the task header, packed little-endian
// and read and written field by field. Each writer appends at a position it
// advances; each reader checks a record's length against its file before use.

constexpr int kBoxHitRecordSize = 20;
constexpr int kFragmentRecordSize = 16;
constexpr int kCandidateHeadSize = 36;
constexpr int kCandidateEntrySize = 12;
constexpr int kFastFileRecordSize = 72;
constexpr int kFileRecordHeadSize = 37;
constexpr int kRebuiltEntrySize = 20;
constexpr int kStreamEntrySize = 12;
constexpr int kMaxReferenceSignatures = 1024;

// The four type bytes of a box header as the records hold them.
constexpr uint32_t BoxType(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kBoxFtyp = BoxType('f', 't', 'y', 'p');
constexpr uint32_t kBoxMdat = BoxType('m', 'd', 'a', 't');

// One "ftyp" or "mdat" box header found by the fast scan.
struct BoxHitRecord {
    uint32_t boxType = 0;
    uint64_t offset = 0;  // source offset of the box header
    uint64_t extent = 0;  // ftyp: header length; mdat: box size
    void Pack(uint8_t out[kBoxHitRecordSize]) const;
    static BoxHitRecord Unpack(const uint8_t in[kBoxHitRecordSize]);
    bool operator==(const BoxHitRecord&) const = default;
};

// One run of NAL units found by a deep scan, or several of one length and
// kind back to back: `repeat` more after the first (bytes 13-15, zero in one run).
struct FragmentRecord {
    uint8_t kind = 0;
    uint64_t offset = 0;  // source offset of the first length field
    uint32_t length = 0;  // every unit with its length field
    uint32_t repeat = 0;
    static constexpr uint32_t kMostRepeat = 0xFFFFFF;
    uint64_t LastOffset() const { return offset + uint64_t(repeat) * length; }
    uint64_t End() const { return LastOffset() + length; }
    void Pack(uint8_t out[kFragmentRecordSize]) const;
    static FragmentRecord Unpack(const uint8_t in[kFragmentRecordSize]);
    bool operator==(const FragmentRecord&) const = default;
};

struct SampleEntry {
    uint64_t fileOffset = 0;
    uint32_t size = 0;
    bool operator==(const SampleEntry&) const = default;
};

// One parsed "moov" box with its video samples in ascending file offset.
struct CandidateRecord {
    uint64_t moovOffset = 0;
    uint64_t moovSize = 0;
    uint64_t dataEnd = 0;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    std::vector<SampleEntry> samples;

    uint64_t Length() const { return kCandidateHeadSize + uint64_t(kCandidateEntrySize) * samples.size(); }
    bool operator==(const CandidateRecord&) const = default;
};

// One file found by the fast rebuild.
struct FastFileRecord {
    BoxHitRecord ftyp;
    BoxHitRecord mdat;
    uint64_t moovOffset = 0;
    uint64_t moovSize = 0;
    uint64_t fileSize = 0;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    // The completeness class bit the fast rebuild gave the file, kept in the
    // top byte of the file size field; 0 in records that do not say (class 1).
    uint8_t fileClass = 0;
    void Pack(uint8_t out[kFastFileRecordSize]) const;
    static FastFileRecord Unpack(const uint8_t in[kFastFileRecordSize]);
    bool operator==(const FastFileRecord&) const = default;
};

constexpr uint64_t kSampleNotLocated = UINT64_MAX;

// A picture located but not with certainty keeps it in the top bit of its
// stored file offset (no file reaches 2^63 bytes); records written before the
// mark existed read as certain.
constexpr uint64_t kSampleDoubtfulBit = 1ull << 63;

struct RebuiltSampleEntry {
    uint64_t fileOffset = 0;
    uint64_t sourceOffset = kSampleNotLocated;
    uint32_t size = 0;
    bool doubtful = false;
    bool operator==(const RebuiltSampleEntry&) const = default;
};

// A raw stream's picture, or pictures of one size back to back: `repeat` more
// after the first, kept in the top 16 bits of a stream entry's offset.
// `joined`: the entry's first bytes are the rest of the last picture of the
// entry before it, cut by the end of a run of clusters (the top bit of the size).
struct StreamChunkEntry {
    uint64_t sourceOffset = 0;
    uint32_t size = 0;
    uint32_t repeat = 0;
    bool joined = false;
    static constexpr uint32_t kMostRepeat = 0xFFFF;
    uint64_t Pictures() const { return uint64_t(repeat) + 1; }
    uint64_t LastOffset() const { return sourceOffset + uint64_t(repeat) * size; }
    uint64_t Bytes() const { return Pictures() * size; }
    bool operator==(const StreamChunkEntry&) const = default;
};

constexpr uint8_t kFileKindStream = 1;
constexpr uint8_t kFileKindClip = 0x40;
constexpr uint8_t kFileKindRebuilt = 0x80;

// One file built by the deep rebuild: a rebuilt file (kind bit 7 set, with its
// samples), a raw stream (kind 1, with its chunks in source order) or a clip
// lying whole on the source (kind bit 6 set: its chunks copied as they lie, the
// first the bytes on the source, any after it not located: the bytes the clip
// lacks past the end of the source or the scanned range). A rebuilt file or a
// clip keeps its class in the low six bits. A raw stream's movie header fields
// say where pictures left out right before its first key picture begin, and
// how many (0: none).
struct FileRecord {
    uint8_t kind = kFileKindRebuilt;
    uint64_t moovOffset = 0;
    uint64_t moovSize = 0;
    uint64_t dataEnd = 0;  // raw stream: the stream size
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    std::vector<RebuiltSampleEntry> samples;
    std::vector<StreamChunkEntry> chunks;
    // A raw stream read without its chunks: they stay in the task file, in the
    // record at this offset, and are read a piece at a time (-1: in `chunks`).
    int64_t chunksAt = -1;
    uint64_t chunkCount = 0;

    bool IsRebuilt() const { return (kind & 0x80) != 0; }
    bool IsClip() const { return (kind & 0xC0) == kFileKindClip; }
    uint64_t Length() const;
    // What a file list shows: data end + "moov" size, or the stream size.
    uint64_t ShownSize() const;
    bool operator==(const FileRecord&) const = default;
};

// The signatures learnt from reference files (the whole of Attr003.map).
using ReferenceSignatures = std::vector<std::vector<uint8_t>>;

// Appends a run to those a scan holds, counted as a repeat of the last one
// when both are of the kind `folded`, of one length, and back to back.
void AppendRun(std::vector<FragmentRecord>& runs, const FragmentRecord& run, uint8_t folded);

// Appenders: each writes at position and advances it; false when the write failed.
bool WriteBoxHitRecords(CameraTaskFileSet& set, int64_t& position, const std::vector<BoxHitRecord>& hits);
bool WriteFragmentRecords(CameraTaskFileSet& set, int64_t& position, const std::vector<FragmentRecord>& runs);
bool WriteCandidateRecord(CameraTaskFileSet& set, int64_t& position, const CandidateRecord& record);
bool WriteFastFileRecord(CameraTaskFileSet& set, int64_t& position, const FastFileRecord& record);
bool WriteFileRecord(CameraTaskFileSet& set, int64_t& position, const FileRecord& record);
// A record written in pieces: the entries of the record at `at` (chunks, from
// entry `first`; pieces before the last a multiple of 4 entries, so the cipher
// blocks fall as in one piece), then its head once all are written.
bool WriteStreamEntries(CameraTaskFileSet& set, int64_t at, uint64_t first, const std::vector<StreamChunkEntry>& chunks);
bool WriteFileRecordHead(CameraTaskFileSet& set, int64_t at, const FileRecord& record, uint64_t entries);
// Empties Attr003.map and writes the signatures when there are any (at most 1024).
bool WriteReferenceRecord(CameraTaskFileSet& set, const ReferenceSignatures& signatures);

// Fixed-size records of a file between two offsets, read in chunks of up to
// chunkRecords records and deciphered; visit gets each record's offset and plain
// bytes and returns false to stop. A partial record at the end is not visited.
void ReadFixedRecords(CameraTaskFileSet& set, CameraTaskFileSet::FileId id, int64_t from, int64_t to, int size,
                      int chunkRecords, const std::function<bool(int64_t, const uint8_t*)>& visit);

enum class RecordWalk { kComplete, kStopped, kDamaged };

// What is wrong with the run records of Attr001.map on a source of `card`
// bytes: a record whose repeats reach past the card (its last run must begin
// on it), or one whose runs do not begin after those of the record before it.
// A scan writes neither, and their repeats would cost work the card cannot
// hold. `stop` is asked between chunks of records.
struct RunRecordCheck {
    enum Fault { kNone, kPastSource, kOutOfOrder, kStopped } fault = kNone;
    int64_t at = -1;  // offset of the record in Attr001.map
};
RunRecordCheck CheckRunRecords(CameraTaskFileSet& set, int64_t from, int64_t to, uint64_t card,
                               const std::function<bool()>& stop);

// Walks the records of Attr002.map (or Attr004.map) by their length fields,
// giving each head (without entries) and its offset; visit returns false to stop.
// A length shorter than the head, one that does not fit whole entries, or one
// that reaches past the file ends the walk as damaged.
RecordWalk WalkCandidateHeads(CameraTaskFileSet& set,
                              const std::function<bool(int64_t, const CandidateRecord&)>& visit);
RecordWalk WalkFileRecordHeads(CameraTaskFileSet& set, const std::function<bool(int64_t, const FileRecord&)>& visit);

// One whole record at offset; nothing when its length is damaged or it does not fit the file.
std::optional<CandidateRecord> ReadCandidateRecord(CameraTaskFileSet& set, int64_t offset);
// With streamChunksInFile a raw stream's chunks are left in the task file: a
// stream of millions of pictures is read head first, its chunks by ForEachStreamChunk.
std::optional<FileRecord> ReadFileRecord(CameraTaskFileSet& set, int64_t offset, bool streamChunksInFile = false);
std::optional<FastFileRecord> ReadFastFileRecord(CameraTaskFileSet& set, int64_t offset);

// A raw stream's chunks in order, from the record or from the task file 4096
// at a time; visit returns false to stop. Damaged when the task file cannot be read.
RecordWalk ForEachStreamChunk(CameraTaskFileSet& set, const FileRecord& record,
                              const std::function<bool(const StreamChunkEntry&)>& visit);

// The signatures of a reference record; nothing when the count is 0 or above
// 1024, the record is shorter than 8 bytes, or an entry reaches past its end.
std::optional<ReferenceSignatures> ParseReferenceRecord(const std::vector<uint8_t>& bytes);
std::optional<ReferenceSignatures> LoadReferenceRecord(CameraTaskFileSet& set);
