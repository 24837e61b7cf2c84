/*
 * Finds Dahua-family DVR recordings on a source in two ways. The fast pass reads the superblock at
 * the selection offset plus 0x4400 and walks the 32-byte index entries, adding one clip for each
 * valid entry whose data block lies wholly on the source. The deep pass cuts the task range into
 * chunks of the task's block size. It writes one enciphered ScanRecord to Attr001 for each chunk
 * that holds frames. RebuildIndex loads those records into chunks_, keyed by first time, and
 * Rebuild chains them with MergeNext into recordings of extents. Run and Continue set the
 * Attr001/003/004 write offsets that these passes advance.
 */
#include "analysers/dahua.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "analysers/wfs_stream.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Status values are reported in whole MiB.
constexpr int64_t kMiB = 1048576;
// The index is read in 1 MiB pieces; 1048576 is a multiple of the 32-byte entry size, so no entry
// straddles two pieces.
constexpr int32_t kIndexPiece = 1048576;

CCarvingAnalyser::Traits DahuaTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    // "DHAV", "ZLAV" and "HYAV" share their last two bytes.
    t.anchor = {2, {'A', 'V'}, 2};
    return t;
}

// Reads exactly 4 bytes at p. dhavOnly narrows the accepted magic to "DHAV".
bool HeaderMagic(const uint8_t* p, bool dhavOnly) {
    if (std::memcmp(p, "DHAV", 4) == 0) return true;
    return !dhavOnly && (std::memcmp(p, "ZLAV", 4) == 0 || std::memcmp(p, "HYAV", 4) == 0);
}

bool TrailerMagic(const uint8_t* p, bool dhavOnly) {
    if (std::memcmp(p, "dhav", 4) == 0) return true;
    return !dhavOnly && (std::memcmp(p, "zlav", 4) == 0 || std::memcmp(p, "hyav", 4) == 0);
}

// False on signed overflow and also when the sum is negative, so a negative offset fails just like
// an overflow; for example, CheckedAdd(-5, 3) is false.
bool CheckedAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out) && out >= 0; }

// The next position from `from` on where a header could start ("AV" at +2), or
// limit when none does before it. The carving loop's search: it reads up to
// chunk + limit + 2.
int64_t NextCandidate(const uint8_t* chunk, int64_t from, int64_t limit) {
    // An empty range returns limit at once, so FindAnchor is never given from >= limit.
    if (from >= limit) return limit;
    // Built once on first use, from the same anchor the carving traits use.
    static const CCarvingAnalyser::Anchor av = DahuaTraits().anchor;
    return CCarvingAnalyser::FindAnchor(chunk, from, limit, av);
}

}  // namespace

// ---- Frames ----

bool CDahuaAnalyser::FamilyCheckTime(const ScanSettings& settings, uint32_t t) {
    // A zero time passes only when the exception flag is set and the unpacked zero time's fields
    // are still judged plausible.
    if (t == 0) return settings.exceptionFlag != 0 && FieldsPlausible(settings, UnpackPackedTime(0)) != 0;
    return PackedCheckTime(settings, t) != 0;
}

CDahuaAnalyser::Header CDahuaAnalyser::TestHeader(const ScanSettings& settings, const uint8_t* p) {
    Header h;
    const uint8_t type = p[4];
    const uint32_t length = ReadLE32(p + 12);
    // Rejects unless one of the three magics is present, the type byte is 0xF0 or above and the
    // length is 20 .. 0x200000.
    if (!HeaderMagic(p, false) || type < 0xF0 || length < uint32_t(kHeaderSpan) || length > kMaxFrameLength)
        return h;
    h.channel = p[6];
    h.sequence = ReadLE32(p + 8);
    h.length = length;
    h.time = ReadLE32(p + 16);
    // Only video frames have their time tested; a failing time empties the whole Header, so the
    // frame counts as none.
    if (type == 0xFC || type == 0xFD) {
        if (!FamilyCheckTime(settings, h.time)) return Header{};
        h.kind = 1;
    } else {
        // Other frame types are not time-tested but still give a length to step over.
        h.kind = 2;
    }
    return h;
}

void ProbeDhavFrame(CTaskEngine& e, FrameProbeResult& r, uint64_t offset, const uint8_t* bytes, int32_t available,
                    bool dhavOnly) {
    // Reset first, so every early return leaves kind 0.
    r = FrameProbeResult{};
    // The header as far as the bytes reach; zeros beyond them.
    uint8_t h[CDahuaAnalyser::kHeaderSpan] = {};
    if (bytes && available > 0) std::memcpy(h, bytes, size_t(std::min<int32_t>(available, sizeof h)));
    // The fields are filled before any test, so callers see them even when kind ends as 0.
    r.channel = uint8_t(h[6] + 1);
    r.time = ReadLE32(h + 16);
    r.length = ReadLE32(h + 12);
    r.offset = offset;
    // Unlike TestHeader, this needs a length of at least 21 and does not test the type byte's
    // range.
    if (!HeaderMagic(h, dhavOnly) || r.length < 21 || r.length > CDahuaAnalyser::kMaxFrameLength) return;
    // The type is read as u16, so a video frame here also needs byte 5 to be zero.
    const uint16_t type = ReadLE16(h + 4);
    r.kind = type == 0x00FC || type == 0x00FD ? 1 : 2;
    // Video frames carry the channel's frame number.
    if (r.kind == 1) r.counter = ReadLE32(h + 8);

    // The trailer: its magic and the length again, 8 bytes before the frame's end.
    uint8_t trailer[8] = {};
    // Because length is at least 21, rel cannot wrap below zero.
    const uint64_t rel = r.length - 8;
    // When the whole frame lies in the given bytes, the trailer is copied from them.
    if (bytes && available >= 0 && r.length <= uint32_t(available)) {
        std::memcpy(trailer, bytes + rel, 8);
    } else if (offset <= uint64_t(INT64_MAX) - rel) {
        const uint64_t at = offset + rel;
        uint8_t sectors[1024] = {};
        e.ReadSource(int64_t(at - at % 512), sectors, sizeof sectors);
        std::memcpy(trailer, sectors + at % 512, 8);
    }
    if (!TrailerMagic(trailer, dhavOnly) || ReadLE32(trailer + 4) != r.length) r.kind = 0;
}

void CDahuaAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* bytes, int32_t available) {
    ProbeDhavFrame(Engine(), r, offset, bytes, available, false);
    // The family time rule is added on top of the shared probe.
    if (!FamilyCheckTime(Engine().settings, r.time)) r.kind = 0;
}

// ---- Superblock and index ----

bool CDahuaAnalyser::ParseSuperblock(const uint8_t p[512], Superblock& sb) {
    sb.unitSize = ReadLE32(p + 44);
    sb.unitsPerBlock = ReadLE32(p + 48);
    sb.firstBlock = ReadLE32(p + 56);
    sb.indexStart = ReadLE32(p + 68);
    sb.dataStart = ReadLE32(p + 72);
    sb.entries = ReadLE32(p + 76);
    // The u32 entry count times 32 cannot overflow u64.
    const uint64_t indexBytes = uint64_t(sb.entries) * kIndexEntrySize;
    // BlockSize multiplies in u64; for example, unitSize 512 and unitsPerBlock 2048 give a 1 MiB
    // block, which passes.
    return ReadLE32(p + 328) == kSignature && sb.unitSize != 0 && sb.unitSize % 512 == 0 && sb.BlockSize() >= 1 &&
           sb.BlockSize() <= kMaxBlockSize && indexBytes >= 1 && indexBytes <= kMaxIndexBytes;
}

bool CDahuaAnalyser::IsValidIndexEntry(const ScanSettings& settings, const uint8_t p[kIndexEntrySize],
                                       uint32_t entries) {
    // Times are at +4 and +8, the three block links at +12, +20 and +24, and the state at byte 0.
    return FamilyCheckTime(settings, ReadLE32(p + 4)) && FamilyCheckTime(settings, ReadLE32(p + 8)) &&
           ReadLE32(p + 12) <= entries && ReadLE32(p + 20) <= entries && ReadLE32(p + 24) <= entries &&
           (p[0] == 1 || p[0] == 2);
}

CDahuaAnalyser::CDahuaAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, DahuaTraits()) {}

int64_t CDahuaAnalyser::TaskEnd() const {
    const TaskRecord& h = Engine().head;
    int64_t end = 0;
    // Negative start or length counts as 0; an overflowing end becomes INT64_MAX, so the range
    // stays open-ended.
    return CheckedAdd(std::max<int64_t>(h.startOffset, 0), std::max<int64_t>(h.length, 0), end) ? end : INT64_MAX;
}

void CDahuaAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t selection = e.head.selectionOffset;
    int64_t at = 0;
    uint8_t sector[512] = {};
    // A failed superblock read ends the pass without a log line.
    if (!CheckedAdd(selection, kSuperblockOffset, at) || e.ReadSource(at, sector, sizeof sector) != kSourceOk) return;
    Superblock sb;
    int64_t indexStart = 0, dataStart = 0;
    // Units are at most 10 MiB and start numbers 32-bit: the products fit.
    if (!ParseSuperblock(sector, sb) || !CheckedAdd(selection, int64_t(sb.indexStart) * sb.unitSize, indexStart) ||
        !CheckedAdd(selection, int64_t(sb.dataStart) * sb.unitSize, dataStart)) {
        // Logged when the superblock breaks a rule or an index or data start overflows.
        e.LogLine("Filesystem error,please select other DVR type or deep analysis");
        return;
    }
    const int64_t blockSize = int64_t(sb.BlockSize());
    const int64_t entryBytes = int64_t(sb.entries) * kIndexEntrySize;
    // Rounded up to whole sectors; for example, 100 entries take 3200 bytes, which become 3584.
    // Because of this, every piece length is a multiple of 32.
    const int64_t indexBytes = (entryBytes + 511) / 512 * 512;
    const int64_t indexEnd = indexStart > INT64_MAX - indexBytes ? INT64_MAX : indexStart + indexBytes;
    // A size of 0 or less turns off the on-source test below.
    const int64_t sourceSize = GetSourceFileSize(e.source);

    e.status.kind = kStatusPassStart;
    e.status.value = indexBytes / kMiB;
    e.SendStatus();
    std::vector<uint8_t> piece;
    try {
        piece.resize(kIndexPiece);
    } catch (const std::bad_alloc&) {
        e.LogLine("Not enough memory for the index");
        return;
    }
    int64_t i = 0, outside = 0;
    int64_t pos = indexStart;
    // A stop request ends the loop after the current piece.
    while (pos < indexEnd && !e.StopRequested()) {
        const int32_t n = int32_t(std::min<int64_t>(kIndexPiece, indexEnd - pos));
        std::fill(piece.begin(), piece.end(), 0);
        // An unreadable piece is skipped, but i still advances by its entries so later entries
        // keep their block numbers.
        if (e.ReadSource(pos, piece.data(), n) != kSourceOk) {
            pos += n;
            i += n / kIndexEntrySize;
            continue;
        }
        // The entries of the padding up to the index's last sector are tested too.
        for (int32_t k = 0; k < n; k += kIndexEntrySize, ++i) {
            const uint8_t* entry = piece.data() + k;
            if (!IsValidIndexEntry(e.settings, entry, sb.entries)) continue;
            ClipRecord c;
            c.startFlag = 1;
            // The low 5 bits give a 1-based channel from 1 to 32.
            c.channel = uint32_t(entry[1] & 0x1F) + 1;
            c.startTime = ReadLE32(entry + 4);
            c.endTime = ReadLE32(entry + 8);
            c.keyFramePos = 0;
            c.size = blockSize;
            // A block that does not lie wholly on the source belongs to no recording.
            if (__builtin_mul_overflow(i, blockSize, &c.offset) || !CheckedAdd(dataStart, c.offset, c.offset) ||
                (sourceSize > 0 && (c.offset > sourceSize || blockSize > sourceSize - c.offset))) {
                ++outside;
                continue;
            }
            // Clips are keyed by channel and the start time's date and hour.
            e.store->AddClip(MakeClipKey(c.channel, PackedDateHourNumber(c.startTime)), c);
            e.status.bytes += blockSize;
            e.status.fileCount += 1;
            // Holds the sector of the latest stored block.
            e.status.sectors = c.offset / 512;
            e.status.bytesSinceRangeLine += blockSize;
            e.UpdateTimeRange(c.startTime, c.endTime);
        }
        pos += n;
        e.status.kind = kStatusScanProgress;
        e.status.value = (pos - indexStart) / kMiB;
        e.SendStatus();
        // The clip map is flushed whenever it fills, so the index can be larger than one map's
        // worth.
        if (e.store->ClipMapFull()) e.store->FlushClipMap();
    }
    if (outside > 0)
        e.LogLine(std::to_string(outside) + " index entries point to blocks outside the source and were skipped");
    // The resume position moves to the source end only when the pass ran to completion.
    if (!e.StopRequested()) e.head.resumePosition = sourceSize;
    e.store->FlushClipMap();
}

// ---- Deep scan ----

void CDahuaAnalyser::ScanRecord::Pack(uint8_t* out) const {
    // The fixed part is 36 bytes: channel, break flag, four u32 values, the u64 chunk offset, two
    // u32 values, then headLength at 34 followed by the head, then tailLength followed by the
    // tail. out must hold Length() bytes.
    out[0] = channel;
    out[1] = breakFlag;
    WriteLE32(out + 2, firstTime);
    WriteLE32(out + 6, lastTime);
    WriteLE32(out + 10, firstSequence);
    WriteLE32(out + 14, lastSequence);
    WriteLE64(out + 18, uint64_t(chunkOffset));
    WriteLE32(out + 26, uint32_t(firstFrameOffset));
    WriteLE32(out + 30, uint32_t(overrun));
    out[34] = headLength;
    std::memcpy(out + 35, head, headLength);
    out[35 + headLength] = tailLength;
    std::memcpy(out + 36 + headLength, tail, tailLength);
}

bool CDahuaAnalyser::ScanRecord::Unpack(const uint8_t* in, int32_t length, ScanRecord& r) {
    // Every length is checked before the bytes it guards are read, so in is never read past
    // length.
    if (length < kFixedLength) return false;
    r = ScanRecord{};
    r.channel = in[0];
    r.breakFlag = in[1];
    r.firstTime = ReadLE32(in + 2);
    r.lastTime = ReadLE32(in + 6);
    r.firstSequence = ReadLE32(in + 10);
    r.lastSequence = ReadLE32(in + 14);
    r.chunkOffset = int64_t(ReadLE64(in + 18));
    r.firstFrameOffset = int32_t(ReadLE32(in + 26));
    r.overrun = int32_t(ReadLE32(in + 30));
    r.headLength = in[34];
    // Checking 36 + h <= length also proves that the tail length byte at 35 + h lies inside the
    // record.
    if (r.headLength > kMaxHead || kFixedLength + r.headLength > length) return false;
    std::memcpy(r.head, in + 35, r.headLength);
    r.tailLength = in[35 + r.headLength];
    // The record must be exactly as long as its parts; for example, length 40 with head 2 and tail
    // 2 matches.
    if (r.tailLength > kMaxTail || r.Length() != length) return false;
    std::memcpy(r.tail, in + 36 + r.headLength, r.tailLength);
    return true;
}

CDahuaAnalyser::ScanRecord CDahuaAnalyser::ScanChunk(const ScanSettings& settings, const uint8_t* c, int64_t n,
                                                     bool& found) {
    ScanRecord r;
    found = false;
    int64_t off = 0;
    // Runs while a whole 20-byte header still fits in the chunk.
    while (off + kHeaderSpan <= n) {
        const Header h = TestHeader(settings, c + off);
        if (h.kind == 0) {
            // Any unparsable gap after the first frame marks the chunk as broken.
            if (found) r.breakFlag = 1;
            // Positions without the anchor start no frame either: step to the next one.
            off = NextCandidate(c, off + 1, n - kHeaderSpan + 1);
            continue;
        }
        // The first frame of any kind fixes the offset that MergeNext matches against the previous
        // chunk's overrun.
        if (!found) r.firstFrameOffset = int32_t(off);
        found = true;
        if (h.kind == 1) {
            // The record starts at the first video frame with a nonzero time; a video frame with
            // time 0 leaves firstTime at 0, so the next video frame starts the record again.
            if (r.firstTime == 0) {
                r.channel = uint8_t(h.channel + 1);
                r.firstTime = r.lastTime = h.time;
                r.firstSequence = r.lastSequence = h.sequence;
            } else {
                if (r.lastTime != 0 && h.time != 0) {
                    const int64_t gap = PackedElapsedSeconds(r.lastTime, h.time);
                    // Time that runs backwards or jumps more than 59 seconds is a break; for
                    // example, 10:00:00 followed by 10:01:30 gives a gap of 90.
                    if (gap < 0 || gap > 59) r.breakFlag = 1;
                }
                r.lastTime = h.time;
                r.lastSequence = h.sequence;
            }
        }
        // A frame may run past the chunk end; off then exceeds n.
        off += h.length;
    }
    if (!found) return r;
    if (r.firstFrameOffset > 0) {
        // Up to 20 bytes before the first frame are kept, as the possible end of a header cut by
        // the previous chunk.
        r.headLength = uint8_t(std::min<int32_t>(r.firstFrameOffset, kHeaderSpan));
        std::memcpy(r.head, c, r.headLength);
    }
    const int64_t rest = n - off;
    if (rest <= 0) {
        // The bytes the last frame runs into the next chunk; for example, n = 1048576 and off =
        // 1048600 give 24. When the frames end exactly at n, this is 0.
        r.overrun = int32_t(off - n);
    } else {
        // The loop left fewer than 20 bytes, so rest is at most 19 and fits the tail.
        r.tailLength = uint8_t(rest);
        std::memcpy(r.tail, c + off, size_t(rest));
        r.overrun = -1;
    }
    return r;
}

bool CDahuaAnalyser::WriteScanRecord(const ScanRecord& r) {
    CTaskMapStore& s = *Engine().store;
    platform::TaskFile& f = s.File(CTaskMapStore::kAttr001);
    const int32_t length = r.Length();
    uint8_t buf[4 + ScanRecord::kMaxStoredLength] = {};
    WriteLE32(buf, uint32_t(length));
    r.Pack(buf + 4);
    // The length prefix is written plain and the record body enciphered; any failure goes through
    // WriteFailed.
    if (!f.Seek(attr1Offset_) || !f.Write(buf, 4) ||
        !s.WriteEnciphered(f, attr1Offset_ + 4, buf + 4, length, length))
        return s.WriteFailed(CTaskMapStore::kAttr001);
    // Records are packed back to back, so the offset advances by the prefix plus the body.
    attr1Offset_ += 4 + length;
    return true;
}

void CDahuaAnalyser::DeepPass() {
    CTaskEngine& e = Engine();
    const uint32_t d = e.head.blockSize;
    if (d == 0 || d > kMaxBlockSize) {
        e.LogLine("The block size of the task is not usable for deep analysis");
        return;
    }
    // Called for each chunk with its bytes and offset; returning false on a write failure stops
    // the pass.
    RunWindowPass(e, d, TaskEnd(), [&](const uint8_t* bytes, int64_t n, int64_t pos) {
        bool found = false;
        ScanRecord r = ScanChunk(e.settings, bytes, n, found);
        if (found) {
            r.chunkOffset = pos;
            if (!WriteScanRecord(r)) return false;
            e.status.bytes += n;
            e.status.fileCount += 1;
        }
        e.UpdateTimeRange(r.firstTime, r.lastTime);
        return true;
    });
}

// ---- Own rebuild ----

void CDahuaAnalyser::RebuildIndex() {
    CTaskEngine& e = Engine();
    CTaskMapStore& s = *e.store;
    chunks_.clear();
    platform::TaskFile& f = s.File(CTaskMapStore::kAttr001);
    const int64_t size = f.Length();
    // A file holding no more than the task header has no records.
    if (size <= kTaskHeaderSize) return;
    const int64_t taskStart = e.head.startOffset, taskEnd = TaskEnd();

    TaskRecordReader records(f, size);

    for (int64_t pos = kTaskHeaderSize; pos < size;) {
        const uint8_t* p = pos + 4 <= size ? records.At(pos, 4) : nullptr;
        const uint32_t length = p ? ReadLE32(p) : 0;
        bool sound = false;
        ScanRecord r;
        // The length must fit the record bounds and the bytes left in the file before the body is
        // read.
        if (p && length >= uint32_t(ScanRecord::kFixedLength) && length <= uint32_t(ScanRecord::kMaxStoredLength) &&
            int64_t(length) <= size - pos - 4) {
            if (const uint8_t* body = records.At(pos + 4, length)) {
                uint8_t plain[ScanRecord::kMaxStoredLength];
                std::memcpy(plain, body, length);
                // Deciphered in a local copy, not in the reader's buffer.
                s.Decipher(plain, length, int32_t(length));
                // A record whose chunk lies outside the task range counts as corruption.
                sound = ScanRecord::Unpack(plain, int32_t(length), r) && r.chunkOffset >= taskStart &&
                        r.chunkOffset < taskEnd;
            }
        }
        // The first bad record aborts the rebuild; records loaded before it stay in chunks_.
        if (!sound) {
            e.LogLine("The task file is corrupted and rebuild failed");
            return;
        }
        // A multimap keeps chunks with equal first times, in file order.
        chunks_.emplace(r.firstTime, r);
        pos += 4 + int64_t(length);
    }
}

bool CDahuaAnalyser::MergeNext(ChunkMap::iterator cur, ChunkMap::iterator& next) const {
    const ScanRecord& a = cur->second;
    // Wraps at 2^32, so sequence 0xFFFFFFFF is followed by 0.
    const uint32_t want = a.lastSequence + 1;
    for (auto it = std::next(cur); it != chunks_.end(); ++it) {
        const ScanRecord& b = it->second;
        if (a.overrun >= 0) {
            // The next chunk must open with a frame exactly overrun bytes in, with the following
            // number; for example, overrun 24 and lastSequence 99 need firstFrameOffset 24 and
            // firstSequence 100.
            if (b.firstFrameOffset != a.overrun || b.firstSequence != want) continue;
        } else {
            // A header cut by the chunk end: its first bytes end a, the rest opens b.
            if (a.tailLength + b.headLength < kHeaderSpan) continue;
            uint8_t joined[kHeaderSpan];
            std::memcpy(joined, a.tail, a.tailLength);
            // Only the bytes that complete the 20-byte header are taken from b's head.
            std::memcpy(joined + a.tailLength, b.head, size_t(kHeaderSpan - a.tailLength));
            const Header h = TestHeader(Engine().settings, joined);
            // A joined video header must carry the wanted number itself; for any other frame, b's
            // first video number must be the wanted one.
            if (h.kind == 0 || (h.kind == 1 ? h.sequence : b.firstSequence) != want) continue;
        }
        next = it;
        return true;
    }
    return false;
}

bool CDahuaAnalyser::BuildFileRecord(const ScanRecord& r, ClipFileRecord& file) {
    // The last chunk ends with the task's range.
    const int64_t size = std::min<int64_t>(Engine().head.blockSize, TaskEnd() - r.chunkOffset);
    // A total size of 0 means this chunk opens the recording.
    if (file.totalSize == 0) {
        file.channel = r.channel;
        file.runOffset = attr3Offset_;
        // A broken first chunk starts the recording at its last time; a broken later chunk ends it
        // at its first time.
        file.startTime = r.breakFlag ? r.lastTime : r.firstTime;
        file.endTime = r.lastTime;
    } else {
        file.endTime = r.breakFlag ? r.firstTime : r.lastTime;
    }
    // Each chunk adds one extent of at most the block size to the Attr003 runs.
    return AppendExtent(*Engine().store, attr3Offset_, file, r.chunkOffset, size);
}

void CDahuaAnalyser::Rebuild() {
    const uint32_t d = Engine().head.blockSize;
    // With an unusable block size, the chunks are dropped without building any recording.
    if (d == 0 || d > kMaxBlockSize) {
        chunks_.clear();
        return;
    }
    JoinScanRecords(
        *Engine().store, attr4Offset_, chunks_,
        [this](const ScanRecord& r, ClipFileRecord& file) { return BuildFileRecord(r, file); },
        [this](ChunkMap::iterator cur, ChunkMap::iterator& next) { return MergeNext(cur, next); });
}

// ---- Task operations ----

void CDahuaAnalyser::RebuildPass() {
    // Only parse type 1 has scan records; other parse types use the shared rebuild.
    if (Engine().head.parseType != 1) {
        CCarvingAnalyser::RebuildPass();
        return;
    }
    RebuildIndex();
    Rebuild();
}

void CDahuaAnalyser::Run() {
    // A new run writes records right after the task header and runs from the start.
    attr1Offset_ = kTaskHeaderSize;
    attr3Offset_ = 0;
    attr4Offset_ = 0;
    CCarvingAnalyser::Run();
}

int CDahuaAnalyser::Continue() {
    CTaskEngine& e = Engine();
    // -1 when the deep scan may not be continued over this range.
    if (!DeepContinueAllowed(TaskEnd())) return -1;
    if (e.head.parseType == 1) {
        // The continued scan appends its records; the recordings are rebuilt from all of them.
        CTaskMapStore& s = *e.store;
        // Never below the task header size, so the first record cannot overwrite the header.
        attr1Offset_ = std::max<int64_t>(s.File(CTaskMapStore::kAttr001).Length(), kTaskHeaderSize);
        attr3Offset_ = 0;
        attr4Offset_ = 0;
        // The runs and recordings are emptied, because the rebuild regenerates them from every
        // record.
        if (!s.File(CTaskMapStore::kAttr003).SetLength(0)) s.WriteFailed(CTaskMapStore::kAttr003);
        if (!s.File(CTaskMapStore::kAttr004).SetLength(0)) s.WriteFailed(CTaskMapStore::kAttr004);
        LogSystem("%s Deep analysising ...");
        DeepPass();
        LogSystem("%s Rebuilding ...");
        RebuildIndex();
        Rebuild();
        LogAnalysisCompleted(e, true);
    }
    // The task header is written whether or not a deep scan ran.
    e.store->WriteTaskHeader();
    return 0;
}

int CDahuaAnalyser::LoadTask(CTaskEngine& e) {
    // A deep run holds extents, not clips: it adds nothing to the clip count.
    const int64_t sectors = e.status.sectors;
    const int result = LoadPackedTimeClips(e, e.head.parseType == 1 ? kExtentRuns : kClipRuns);
    // For tasks other than fast ones, the sector count saved before loading is restored.
    if (e.head.parseType != 0) e.status.sectors = sectors;
    return result;
}

int CDahuaAnalyser::Load() { return LoadTask(Engine()); }

int64_t CDahuaAnalyser::SecondsBetween(uint32_t a, uint32_t b) const { return PackedElapsedSeconds(a, b); }

std::vector<std::string> CDahuaAnalyser::MissingFrameLines(const ClipFileRecord& file) {
    const ScanSettings& settings = Engine().settings;
    // A frame counts only when its header passes, it lies wholly in the bytes given and its
    // trailer repeats the magic and the length.
    auto read = [&settings](const uint8_t* p, int64_t available) {
        HeldFrame f;
        const Header h = TestHeader(settings, p);
        if (h.kind == 0 || int64_t(h.length) > available || !TrailerMagic(p + h.length - 8, false) ||
            ReadLE32(p + h.length - 4) != h.length)
            return f;
        f.length = h.length;
        // Video frames only: their numbers count the channel's video frames.
        f.kept = h.kind == 1;
        f.frame = {h.time, -1, 1, uint8_t(h.channel + 1), int64_t(h.sequence)};
        return f;
    };
    return LinesFromFrames(WalkExportedFrames(file, kMaxFrameLength, kHeaderSpan, read), file);
}

// Export and stream reads use the shared WFS stream helpers.
void CDahuaAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    WfsExtExportClip(Engine(), out, attr3Length);
}

void CDahuaAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    WfsReadStream(Engine(), file, offset, buffer, length);
}
