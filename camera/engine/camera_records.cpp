#include "camera/engine/camera_records.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace {

using FileId = CameraTaskFileSet::FileId;

// A reference record is a few signatures of a few bytes; anything near this is damage.
constexpr int64_t kMaxReferenceRecordBytes = 64 << 20;

void PackCandidateHead(const CandidateRecord& r, uint32_t length, uint8_t* out) {
    WriteLE32(out, length);
    WriteLE64(out + 4, r.moovOffset);
    WriteLE64(out + 12, r.moovSize);
    WriteLE64(out + 20, r.dataEnd);
    WriteLE32(out + 28, r.startTime);
    WriteLE32(out + 32, r.endTime);
}

CandidateRecord UnpackCandidateHead(const uint8_t* in) {
    CandidateRecord r;
    r.moovOffset = ReadLE64(in + 4);
    r.moovSize = ReadLE64(in + 12);
    r.dataEnd = ReadLE64(in + 20);
    r.startTime = ReadLE32(in + 28);
    r.endTime = ReadLE32(in + 32);
    return r;
}

void PackFileHead(const FileRecord& r, uint32_t length, uint8_t* out) {
    WriteLE32(out, length);
    out[4] = r.kind;
    WriteLE64(out + 5, r.moovOffset);
    WriteLE64(out + 13, r.moovSize);
    WriteLE64(out + 21, r.dataEnd);
    WriteLE32(out + 29, r.startTime);
    WriteLE32(out + 33, r.endTime);
}

FileRecord UnpackFileHead(const uint8_t* in) {
    FileRecord r;
    r.kind = in[4];
    r.moovOffset = ReadLE64(in + 5);
    r.moovSize = ReadLE64(in + 13);
    r.dataEnd = ReadLE64(in + 21);
    r.startTime = ReadLE32(in + 29);
    r.endTime = ReadLE32(in + 33);
    return r;
}

int FileEntrySize(uint8_t kind) { return (kind & 0x80) ? kRebuiltEntrySize : kStreamEntrySize; }

// A record of a head and an entry area: two units, each enciphered on its own.
bool WriteHeadAndEntries(CameraTaskFileSet& set, FileId id, int64_t& position, std::vector<uint8_t>& bytes,
                         int headSize) {
    const int64_t entries = int64_t(bytes.size()) - headSize;
    if (!set.WriteEnciphered(id, uint64_t(position), bytes.data(), headSize, headSize)) return false;
    if (entries > 0 &&
        !set.WriteEnciphered(id, uint64_t(position) + headSize, bytes.data() + headSize, entries, entries))
        return false;
    position += int64_t(bytes.size());
    return true;
}

// Reads the head at p and checks its length field: at least the head, whole
// entries after it, and inside the file. Returns the length, 0 when damaged.
uint32_t ReadCheckedHead(CameraTaskFileSet& set, FileId id, int64_t p, int64_t fileLength, int headSize,
                         uint8_t* head, bool candidate) {
    if (p < 0 || fileLength - p < headSize) return 0;
    std::memset(head, 0, size_t(headSize));
    if (set.ReadDecipheredAt(id, uint64_t(p), head, headSize, headSize) != headSize) return 0;
    const uint32_t length = ReadLE32(head);
    const int entrySize = candidate ? kCandidateEntrySize : FileEntrySize(head[4]);
    if (length < uint32_t(headSize) || (length - uint32_t(headSize)) % uint32_t(entrySize) != 0) return 0;
    if (int64_t(length) > fileLength - p) return 0;
    return length;
}

// The entry area of the record at p, deciphered as its own unit.
bool ReadEntries(CameraTaskFileSet& set, FileId id, int64_t p, int headSize, uint32_t length,
                 std::vector<uint8_t>& entries) {
    const int64_t n = int64_t(length) - headSize;
    entries.assign(size_t(n), 0);
    return n == 0 || set.ReadDecipheredAt(id, uint64_t(p + headSize), entries.data(), n, n) == n;
}

}  // namespace

void BoxHitRecord::Pack(uint8_t out[kBoxHitRecordSize]) const {
    WriteLE32(out, boxType);
    WriteLE64(out + 4, offset);
    WriteLE64(out + 12, extent);
}

BoxHitRecord BoxHitRecord::Unpack(const uint8_t in[kBoxHitRecordSize]) {
    return BoxHitRecord{ReadLE32(in), ReadLE64(in + 4), ReadLE64(in + 12)};
}

void FragmentRecord::Pack(uint8_t out[kFragmentRecordSize]) const {
    out[0] = kind;
    WriteLE64(out + 1, offset);
    WriteLE32(out + 9, length);
    const uint32_t more = std::min(repeat, kMostRepeat);
    out[13] = uint8_t(more);
    out[14] = uint8_t(more >> 8);
    out[15] = uint8_t(more >> 16);
}

FragmentRecord FragmentRecord::Unpack(const uint8_t in[kFragmentRecordSize]) {
    return FragmentRecord{in[0], ReadLE64(in + 1), ReadLE32(in + 9),
                          uint32_t(in[13]) | uint32_t(in[14]) << 8 | uint32_t(in[15]) << 16};
}

namespace {
constexpr int kRepeatShift = 48;
constexpr uint64_t kOffsetBits = (uint64_t(1) << kRepeatShift) - 1;
constexpr uint32_t kJoinedBit = 0x80000000u;

// A stream entry's offset field: the repeat count above the offset. An entry
// without one keeps its offset whole (a clip's "not located" is all ones).
void PackStreamEntry(uint8_t* e, const StreamChunkEntry& s) {
    const uint64_t more = std::min(s.repeat, StreamChunkEntry::kMostRepeat);
    WriteLE64(e, more == 0 ? s.sourceOffset : (s.sourceOffset & kOffsetBits) | more << kRepeatShift);
    WriteLE32(e + 8, s.joined ? (s.size & ~kJoinedBit) | kJoinedBit : s.size);
}

// Only a raw stream's entries carry a repeat count.
StreamChunkEntry UnpackStreamEntry(const uint8_t* e, uint8_t kind) {
    const uint64_t field = ReadLE64(e);
    if (kind & 0xC0) return StreamChunkEntry{field, ReadLE32(e + 8), 0};
    const uint32_t size = ReadLE32(e + 8);
    return StreamChunkEntry{field & kOffsetBits, size & ~kJoinedBit, uint32_t(field >> kRepeatShift),
                            (size & kJoinedBit) != 0};
}
}  // namespace

namespace {
constexpr uint64_t kFastFileSizeBits = (uint64_t(1) << 56) - 1;
}  // namespace

void FastFileRecord::Pack(uint8_t out[kFastFileRecordSize]) const {
    ftyp.Pack(out);
    mdat.Pack(out + 20);
    WriteLE64(out + 40, moovOffset);
    WriteLE64(out + 48, moovSize);
    WriteLE64(out + 56, (fileSize & kFastFileSizeBits) | uint64_t(fileClass) << 56);
    WriteLE32(out + 64, startTime);
    WriteLE32(out + 68, endTime);
}

FastFileRecord FastFileRecord::Unpack(const uint8_t in[kFastFileRecordSize]) {
    FastFileRecord r;
    r.ftyp = BoxHitRecord::Unpack(in);
    r.mdat = BoxHitRecord::Unpack(in + 20);
    r.moovOffset = ReadLE64(in + 40);
    r.moovSize = ReadLE64(in + 48);
    r.fileSize = ReadLE64(in + 56) & kFastFileSizeBits;
    r.fileClass = in[63];
    r.startTime = ReadLE32(in + 64);
    r.endTime = ReadLE32(in + 68);
    return r;
}

uint64_t FileRecord::Length() const {
    const uint64_t streamEntries = chunksAt >= 0 ? chunkCount : chunks.size();
    return IsRebuilt() ? kFileRecordHeadSize + uint64_t(kRebuiltEntrySize) * samples.size()
                       : kFileRecordHeadSize + uint64_t(kStreamEntrySize) * streamEntries;
}

uint64_t FileRecord::ShownSize() const {
    if (!IsRebuilt()) return dataEnd;
    return moovSize > UINT64_MAX - dataEnd ? UINT64_MAX : dataEnd + moovSize;
}

void AppendRun(std::vector<FragmentRecord>& runs, const FragmentRecord& run, uint8_t folded) {
    FragmentRecord* back = runs.empty() ? nullptr : &runs.back();
    if (back && run.kind == folded && back->kind == folded && back->length == run.length &&
        back->End() == run.offset && back->repeat < FragmentRecord::kMostRepeat)
        ++back->repeat;
    else
        runs.push_back({run.kind, run.offset, run.length});
}

bool WriteBoxHitRecords(CameraTaskFileSet& set, int64_t& position, const std::vector<BoxHitRecord>& hits) {
    if (hits.empty()) return true;
    std::vector<uint8_t> bytes(hits.size() * kBoxHitRecordSize);
    for (size_t i = 0; i < hits.size(); ++i) hits[i].Pack(&bytes[i * kBoxHitRecordSize]);
    if (!set.WriteEnciphered(CameraTaskFileSet::kAttr001, uint64_t(position), bytes.data(), int64_t(bytes.size()),
                             kBoxHitRecordSize))
        return false;
    position += int64_t(bytes.size());
    return true;
}

bool WriteFragmentRecords(CameraTaskFileSet& set, int64_t& position, const std::vector<FragmentRecord>& runs) {
    if (runs.empty()) return true;
    std::vector<uint8_t> bytes(runs.size() * kFragmentRecordSize);
    for (size_t i = 0; i < runs.size(); ++i) runs[i].Pack(&bytes[i * kFragmentRecordSize]);
    if (!set.WriteEnciphered(CameraTaskFileSet::kAttr001, uint64_t(position), bytes.data(), int64_t(bytes.size()),
                             kFragmentRecordSize))
        return false;
    position += int64_t(bytes.size());
    return true;
}

bool WriteCandidateRecord(CameraTaskFileSet& set, int64_t& position, const CandidateRecord& record) {
    const uint64_t length = record.Length();
    if (length > UINT32_MAX) return false;
    std::vector<uint8_t> bytes(size_t(length), 0);
    PackCandidateHead(record, uint32_t(length), bytes.data());
    uint8_t* e = bytes.data() + kCandidateHeadSize;
    for (const SampleEntry& s : record.samples) {
        WriteLE64(e, s.fileOffset);
        WriteLE32(e + 8, s.size);
        e += kCandidateEntrySize;
    }
    return WriteHeadAndEntries(set, CameraTaskFileSet::kAttr002, position, bytes, kCandidateHeadSize);
}

bool WriteFastFileRecord(CameraTaskFileSet& set, int64_t& position, const FastFileRecord& record) {
    uint8_t bytes[kFastFileRecordSize];
    record.Pack(bytes);
    if (!set.WriteEnciphered(CameraTaskFileSet::kAttr004, uint64_t(position), bytes, kFastFileRecordSize,
                             kFastFileRecordSize))
        return false;
    position += kFastFileRecordSize;
    return true;
}

bool WriteFileRecord(CameraTaskFileSet& set, int64_t& position, const FileRecord& record) {
    const uint64_t length = record.Length();
    if (length > UINT32_MAX) return false;
    std::vector<uint8_t> bytes(size_t(length), 0);
    PackFileHead(record, uint32_t(length), bytes.data());
    uint8_t* e = bytes.data() + kFileRecordHeadSize;
    if (record.IsRebuilt()) {
        for (const RebuiltSampleEntry& s : record.samples) {
            WriteLE64(e, s.fileOffset | (s.doubtful ? kSampleDoubtfulBit : 0));
            WriteLE64(e + 8, s.sourceOffset);
            WriteLE32(e + 16, s.size);
            e += kRebuiltEntrySize;
        }
    } else {
        for (const StreamChunkEntry& s : record.chunks) {
            PackStreamEntry(e, s);
            e += kStreamEntrySize;
        }
    }
    return WriteHeadAndEntries(set, CameraTaskFileSet::kAttr004, position, bytes, kFileRecordHeadSize);
}

bool WriteStreamEntries(CameraTaskFileSet& set, int64_t at, uint64_t first,
                        const std::vector<StreamChunkEntry>& chunks) {
    if (chunks.empty()) return true;
    std::vector<uint8_t> bytes(chunks.size() * kStreamEntrySize);
    uint8_t* e = bytes.data();
    for (const StreamChunkEntry& s : chunks) {
        PackStreamEntry(e, s);
        e += kStreamEntrySize;
    }
    const int64_t n = int64_t(bytes.size());
    return set.WriteEnciphered(CameraTaskFileSet::kAttr004, uint64_t(at) + kFileRecordHeadSize + first * kStreamEntrySize,
                               bytes.data(), n, n);
}

bool WriteFileRecordHead(CameraTaskFileSet& set, int64_t at, const FileRecord& record, uint64_t entries) {
    const uint64_t length = kFileRecordHeadSize + entries * uint64_t(FileEntrySize(record.kind));
    if (length > UINT32_MAX) return false;
    uint8_t head[kFileRecordHeadSize];
    PackFileHead(record, uint32_t(length), head);
    return set.WriteEnciphered(CameraTaskFileSet::kAttr004, uint64_t(at), head, kFileRecordHeadSize,
                               kFileRecordHeadSize);
}

bool WriteReferenceRecord(CameraTaskFileSet& set, const ReferenceSignatures& signatures) {
    if (!set.Truncate(CameraTaskFileSet::kAttr003, 0)) return false;
    if (signatures.empty()) return true;
    if (signatures.size() > size_t(kMaxReferenceSignatures)) return false;
    std::vector<uint8_t> bytes(2, 0);
    WriteLE16(bytes.data(), uint16_t(signatures.size()));
    for (const auto& s : signatures) {
        if (s.size() > UINT32_MAX) return false;
        uint8_t len[4];
        WriteLE32(len, uint32_t(s.size()));
        bytes.insert(bytes.end(), len, len + 4);
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    const int64_t total = int64_t(bytes.size());
    return set.WriteEnciphered(CameraTaskFileSet::kAttr003, 0, bytes.data(), total, total);
}

void ReadFixedRecords(CameraTaskFileSet& set, CameraTaskFileSet::FileId id, int64_t from, int64_t to, int size,
                      int chunkRecords, const std::function<bool(int64_t, const uint8_t*)>& visit) {
    if (size <= 0 || chunkRecords <= 0 || from < 0) return;
    to = std::min(to, set.Length(id));
    std::vector<uint8_t> chunk(size_t(size) * size_t(chunkRecords));
    for (int64_t pos = from; to - pos >= size;) {
        const int64_t records = std::min<int64_t>(chunkRecords, (to - pos) / size);
        const int64_t n = records * size;
        std::fill(chunk.begin(), chunk.begin() + n, 0);
        if (set.ReadDecipheredAt(id, uint64_t(pos), chunk.data(), n, size) != n) return;
        for (int64_t i = 0; i < records; ++i)
            if (!visit(pos + i * size, chunk.data() + i * size)) return;
        pos += n;
    }
}

RunRecordCheck CheckRunRecords(CameraTaskFileSet& set, int64_t from, int64_t to, uint64_t card,
                               const std::function<bool()>& stop) {
    constexpr int kChunkRecords = 10000;
    RunRecordCheck check;
    bool first = true;
    uint64_t lastStart = 0;
    int64_t seen = 0;
    ReadFixedRecords(set, CameraTaskFileSet::kAttr001, from, to, kFragmentRecordSize, kChunkRecords,
                     [&](int64_t at, const uint8_t* b) {
                         if (seen++ % kChunkRecords == 0 && stop && stop()) {
                             check = {RunRecordCheck::kStopped, at};
                             return false;
                         }
                         const FragmentRecord r = FragmentRecord::Unpack(b);
                         if (r.offset >= card || uint64_t(r.repeat) * r.length >= card - r.offset) {
                             check = {RunRecordCheck::kPastSource, at};
                             return false;
                         }
                         // The runs of a record step by its length: one of none repeats in place.
                         if ((!first && r.offset <= lastStart) || (r.repeat > 0 && r.length == 0)) {
                             check = {RunRecordCheck::kOutOfOrder, at};
                             return false;
                         }
                         first = false;
                         lastStart = r.LastOffset();
                         return true;
                     });
    return check;
}

RecordWalk WalkCandidateHeads(CameraTaskFileSet& set,
                              const std::function<bool(int64_t, const CandidateRecord&)>& visit) {
    const int64_t fileLength = set.Length(CameraTaskFileSet::kAttr002);
    uint8_t head[kCandidateHeadSize];
    for (int64_t p = 0; p < fileLength;) {
        const uint32_t length =
            ReadCheckedHead(set, CameraTaskFileSet::kAttr002, p, fileLength, kCandidateHeadSize, head, true);
        if (length == 0) return RecordWalk::kDamaged;
        if (!visit(p, UnpackCandidateHead(head))) return RecordWalk::kStopped;
        p += length;
    }
    return RecordWalk::kComplete;
}

RecordWalk WalkFileRecordHeads(CameraTaskFileSet& set, const std::function<bool(int64_t, const FileRecord&)>& visit) {
    const int64_t fileLength = set.Length(CameraTaskFileSet::kAttr004);
    uint8_t head[kFileRecordHeadSize];
    for (int64_t p = 0; p < fileLength;) {
        const uint32_t length =
            ReadCheckedHead(set, CameraTaskFileSet::kAttr004, p, fileLength, kFileRecordHeadSize, head, false);
        if (length == 0) return RecordWalk::kDamaged;
        if (!visit(p, UnpackFileHead(head))) return RecordWalk::kStopped;
        p += length;
    }
    return RecordWalk::kComplete;
}

std::optional<CandidateRecord> ReadCandidateRecord(CameraTaskFileSet& set, int64_t offset) {
    const auto id = CameraTaskFileSet::kAttr002;
    uint8_t head[kCandidateHeadSize];
    const uint32_t length = ReadCheckedHead(set, id, offset, set.Length(id), kCandidateHeadSize, head, true);
    std::vector<uint8_t> entries;
    if (length == 0 || !ReadEntries(set, id, offset, kCandidateHeadSize, length, entries)) return std::nullopt;
    CandidateRecord r = UnpackCandidateHead(head);
    r.samples.resize(entries.size() / kCandidateEntrySize);
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const uint8_t* e = entries.data() + i * kCandidateEntrySize;
        r.samples[i] = SampleEntry{ReadLE64(e), ReadLE32(e + 8)};
    }
    return r;
}

std::optional<FileRecord> ReadFileRecord(CameraTaskFileSet& set, int64_t offset, bool streamChunksInFile) {
    const auto id = CameraTaskFileSet::kAttr004;
    uint8_t head[kFileRecordHeadSize];
    const uint32_t length = ReadCheckedHead(set, id, offset, set.Length(id), kFileRecordHeadSize, head, false);
    if (length == 0) return std::nullopt;
    FileRecord r = UnpackFileHead(head);
    if (streamChunksInFile && !r.IsRebuilt() && !r.IsClip()) {
        r.chunksAt = offset;
        r.chunkCount = (length - kFileRecordHeadSize) / kStreamEntrySize;
        return r;
    }
    std::vector<uint8_t> entries;
    if (!ReadEntries(set, id, offset, kFileRecordHeadSize, length, entries)) return std::nullopt;
    if (r.IsRebuilt()) {
        r.samples.resize(entries.size() / kRebuiltEntrySize);
        for (size_t i = 0; i < r.samples.size(); ++i) {
            const uint8_t* e = entries.data() + i * kRebuiltEntrySize;
            const uint64_t file = ReadLE64(e);
            r.samples[i] = RebuiltSampleEntry{file & ~kSampleDoubtfulBit, ReadLE64(e + 8), ReadLE32(e + 16),
                                              (file & kSampleDoubtfulBit) != 0};
        }
    } else {
        r.chunks.resize(entries.size() / kStreamEntrySize);
        for (size_t i = 0; i < r.chunks.size(); ++i) {
            const uint8_t* e = entries.data() + i * kStreamEntrySize;
            r.chunks[i] = UnpackStreamEntry(e, r.kind);
        }
    }
    return r;
}

RecordWalk ForEachStreamChunk(CameraTaskFileSet& set, const FileRecord& record,
                              const std::function<bool(const StreamChunkEntry&)>& visit) {
    if (record.chunksAt < 0) {
        for (const StreamChunkEntry& c : record.chunks)
            if (!visit(c)) return RecordWalk::kStopped;
        return RecordWalk::kComplete;
    }
    // The entry area is one cipher unit: a piece of a multiple of 4 entries
    // starts on a block of it, and the last piece leaves its tail plain as the whole.
    constexpr uint64_t kPieceEntries = 4096;
    const uint64_t at = uint64_t(record.chunksAt) + kFileRecordHeadSize;
    std::vector<uint8_t> piece(size_t(std::min(record.chunkCount, kPieceEntries)) * kStreamEntrySize);
    for (uint64_t done = 0; done < record.chunkCount;) {
        const uint64_t count = std::min(record.chunkCount - done, kPieceEntries);
        const int64_t n = int64_t(count) * kStreamEntrySize;
        if (set.ReadDecipheredAt(CameraTaskFileSet::kAttr004, at + done * kStreamEntrySize, piece.data(), n, n) != n)
            return RecordWalk::kDamaged;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = piece.data() + i * kStreamEntrySize;
            if (!visit(UnpackStreamEntry(e, record.kind))) return RecordWalk::kStopped;
        }
        done += count;
    }
    return RecordWalk::kComplete;
}

std::optional<FastFileRecord> ReadFastFileRecord(CameraTaskFileSet& set, int64_t offset) {
    const auto id = CameraTaskFileSet::kAttr004;
    if (offset < 0 || set.Length(id) - offset < kFastFileRecordSize) return std::nullopt;
    uint8_t bytes[kFastFileRecordSize] = {};
    if (set.ReadDecipheredAt(id, uint64_t(offset), bytes, kFastFileRecordSize, kFastFileRecordSize) !=
        kFastFileRecordSize)
        return std::nullopt;
    return FastFileRecord::Unpack(bytes);
}

std::optional<ReferenceSignatures> ParseReferenceRecord(const std::vector<uint8_t>& bytes) {
    const uint64_t total = bytes.size();
    if (total < 8) return std::nullopt;
    const unsigned count = ReadLE16(bytes.data());
    if (count == 0 || count > unsigned(kMaxReferenceSignatures)) return std::nullopt;
    ReferenceSignatures signatures;
    uint64_t p = 2;
    for (unsigned i = 0; i < count; ++i) {
        if (p + 4 >= total) return std::nullopt;
        const uint64_t length = ReadLE32(bytes.data() + p);
        if (p + 4 + length > total) return std::nullopt;
        signatures.emplace_back(bytes.begin() + int64_t(p + 4), bytes.begin() + int64_t(p + 4 + length));
        p += 4 + length;
    }
    return signatures;
}

std::optional<ReferenceSignatures> LoadReferenceRecord(CameraTaskFileSet& set) {
    const auto id = CameraTaskFileSet::kAttr003;
    const int64_t total = set.Length(id);
    if (total < 8 || total > kMaxReferenceRecordBytes) return std::nullopt;
    std::vector<uint8_t> bytes(size_t(total), 0);
    if (set.ReadDecipheredAt(id, 0, bytes.data(), total, total) != total) return std::nullopt;
    return ParseReferenceRecord(bytes);
}
