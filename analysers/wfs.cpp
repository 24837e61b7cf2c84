/*
 * Recovers WFS recordings in two ways. The fast pass reads the superblock at the selection offset
 * and walks the segment index, turning each valid 32-byte entry into a one-segment clip. The deep
 * pass splits the task range into windows of the task block size, summarises each window's frame
 * chain into an enciphered ScanRecord in attr001, then RebuildIndex reads those back ordered by
 * first key time, and Rebuild joins windows whose chains continue into extent runs. Continue
 * either reruns the fast pass from scratch or appends to the deep records.
 */
#include "analysers/wfs.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "analysers/carving.h"
#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "analysers/wfs_stream.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Index read buffer size and the unit of progress values.
constexpr int64_t kMiB = 1048576;
// Each index entry describes one segment; entry k maps to segment k of the data area.
constexpr int32_t kEntrySize = 32;
// Largest record body written or accepted back; the write buffer is 4 + 80 bytes.
constexpr int32_t kMaxRecordLength = 80;
constexpr int64_t kMaxGapSeconds = 59;
// Prefetch distance in bytes, ahead of the walk position.
constexpr int64_t kPrefetchAhead = 1024;

// Clamps instead of wrapping: (INT64_MAX - 10) + 20 gives INT64_MAX. FastScan treats INT64_MAX as
// an out-of-range offset.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// The time test between two key frames of one chain: either time 0, or 0 to 59 s on.
bool KeyTimesContinue(uint32_t last, uint32_t next) {
    if (last == 0 || next == 0) return true;
    // On one day the days cancel out: the gap is that of the time of day.
    auto secondOfDay = [](uint32_t t) {
        // By the masks, bits 12-16 hold the hour, 6-11 the minute and 0-5 the second; bits 17 up
        // are compared as the day.
        return int64_t(t >> 12 & 0x1F) * 3600 + int64_t(t >> 6 & 0x3F) * 60 + int64_t(t & 0x3F);
    };
    const int64_t gap = (last >> 17) == (next >> 17) ? secondOfDay(next) - secondOfDay(last)
                                                     : PackedElapsedSeconds(last, next);
    // Example on one day: 10:00:30 then 10:01:10 gives 40 s and continues; 10:00:30 then 10:00:20
    // gives -10 and breaks.
    return gap >= 0 && gap <= kMaxGapSeconds;
}

// The first position from i on where a start code 00 00 01 can stand with a
// header test's span after it; end when there is none.
int64_t NextStartCode(const uint8_t* w, int64_t i, int64_t end) {
    static constexpr CCarvingAnalyser::Anchor kStartCode{0, {0, 0, 1, 0}, 3};
    return CCarvingAnalyser::FindAnchor(w, i, end, kStartCode);
}

}  // namespace

// Uses a default-constructed Variant for the layout and frame codes.
CWfsAnalyser::CWfsAnalyser(CTaskEngine& engine) : CWfsAnalyser(engine, Variant{}) {}

CWfsAnalyser::CWfsAnalyser(CTaskEngine& engine, const Variant& variant) : CDvrAnalyser(engine), variant_(variant) {}

// ---- Headers, superblock and index entries ----

namespace {

// The class of each frame code, by the header test's order (key before video
// before other): one lookup in place of a compare per code, whose branches miss
// where two codes alternate at random.
struct CodeClasses {
    enum : uint8_t { kNone, kKey, kVideo, kOther };
    uint8_t of[256] = {};
    explicit CodeClasses(const CWfsAnalyser::FrameCodes& c) {
        // Assigned lowest precedence first, so a code listed in more than one set ends up as key,
        // then video; unlisted codes stay kNone (0).
        of[c.other[0]] = of[c.other[1]] = kOther;
        // A video code of 0 means the variant has no separate video code.
        if (c.video != 0) of[c.video] = kVideo;
        of[c.key[0]] = of[c.key[1]] = kKey;
    }
};

// The header test, inlined into the window walk: it runs at every frame.
inline CWfsAnalyser::Header HeaderAt(const CWfsAnalyser::FrameCodes& c, const CodeClasses& classes,
                                     const ScanSettings& settings, const uint8_t* p) {
    CWfsAnalyser::Header h;
    const uint32_t head = ReadLE32(p);
    // The low three bytes must be 00 00 01 in memory order; the top byte is the frame code.
    if ((head & 0xFFFFFF) != 0x010000) return h;
    const uint8_t cls = classes.of[head >> 24];
    if (cls == CodeClasses::kKey) {
        // The time is stored before the checks, so a rejected key frame still carries it;
        // ProbeFrame reports it as r.time.
        h.time = ReadLE32(p + c.keyTimeAt);
        const uint32_t length = ReadLE32(p + c.keyLengthAt);
        if (length <= CWfsAnalyser::kMaxFrameLength && PackedCheckTime(settings, h.time)) {
            h.kind = 1;
            // The key header size is added to the stored length: a stored length of 5000 with a
            // 32-byte key header gives 5032.
            h.length = length + uint32_t(c.keyHeader);
        }
    } else if (cls != CodeClasses::kNone) {
        // Video frames carry a 32-bit length at +4, the others a 16-bit one at +6;
        // picked without a branch, as the two kinds interleave.
        const bool video = cls == CodeClasses::kVideo;
        const uint32_t length = video ? ReadLE32(p + 4) : uint32_t(ReadLE16(p + 6));
        const bool ok = !video || length <= CWfsAnalyser::kMaxFrameLength;
        h.kind = uint8_t(ok ? 2 : 0);
        // An 8-byte header is added: a video length of 0x1000 gives 4104. The 16-bit lengths of
        // other frames need no limit check.
        h.length = ok ? length + 8 : 0;
    }
    return h;
}

}  // namespace

CWfsAnalyser::Header CWfsAnalyser::TestHeader(const FrameCodes& c, const ScanSettings& settings, const uint8_t* p) {
    // Builds the class table on every call; SummariseWindow builds it once per window instead.
    return HeaderAt(c, CodeClasses(c), settings, p);
}

bool CWfsAnalyser::ParseSuperblock(const uint8_t s[512], SuperblockLayout layout, Superblock& out) {
    const bool ext = layout == SuperblockLayout::WfsExt;
    out.blockSize = ReadLE32(s + 0x2C);
    out.blocksPerSegment = ReadLE32(s + 0x30);
    out.indexBlock = ReadLE32(s + 0x44);
    out.dataBlock = ReadLE32(s + 0x48);
    // The ext layout moves the segment count from 0x4C to 0x50 and the magic from 0x148 to 0x150.
    out.segmentCount = ReadLE32(s + (ext ? 0x50 : 0x4C));
    // Computed in 64 bits, so two 32-bit fields cannot overflow: 4096 × 65536 gives a 256 MiB
    // segment.
    const uint64_t segment = uint64_t(out.blockSize) * out.blocksPerSegment;
    return out.blockSize != 0 && out.blockSize % 512 == 0 && segment != 0 && segment <= kMaxSegmentSize &&
           out.segmentCount != 0 && out.segmentCount <= kMaxSegmentCount &&
           ReadLE32(s + (ext ? 0x150 : 0x148)) == kMagic;
}

bool CWfsAnalyser::IndexEntryValid(const ScanSettings& settings, const uint8_t e[32], uint32_t count,
                                   SuperblockLayout layout) {
    uint32_t first = ReadLE32(e + 0x04), second = ReadLE32(e + 0x08);
    if (layout == SuperblockLayout::WfsExt) {
        // In the ext layout an all-ones reference reads as 0.
        if (first == 0xFFFFFFFFu) first = 0;
        if (second == 0xFFFFFFFFu) second = 0;
    }
    // Both time words must pass the time check, and the three words at +4, +8 and +0x18 may not
    // exceed the segment count.
    return PackedCheckTime(settings, ReadLE32(e + 0x0C)) && PackedCheckTime(settings, ReadLE32(e + 0x10)) &&
           first <= count && second <= count && ReadLE32(e + 0x18) <= count;
}

// ---- Window records ----

void CWfsAnalyser::ScanRecord::PackBody(uint8_t* out) const {
    // Fixed fields fill bytes 0-26, then come the head bytes, a tail-length byte and the tail
    // bytes. UnpackBody reads back exactly this layout, so any change must be made in both.
    out[0] = keyFlag;
    out[1] = breakFlag;
    WriteLE32(out + 2, firstKeyTime);
    WriteLE32(out + 6, lastKeyTime);
    WriteLE64(out + 10, uint64_t(windowOffset));
    WriteLE32(out + 18, uint32_t(firstFrameOffset));
    WriteLE32(out + 22, uint32_t(overhang));
    out[26] = headLength;
    std::memcpy(out + 27, head, headLength);
    out[27 + headLength] = tailLength;
    std::memcpy(out + 28 + headLength, tail, tailLength);
}

bool CWfsAnalyser::ScanRecord::UnpackBody(const uint8_t* b, int32_t length, int32_t span, ScanRecord& r) {
    // A span above kMaxSpan could overflow the head and tail arrays.
    if (length < kFixedLength || span > kMaxSpan) return false;
    r = ScanRecord{};
    r.keyFlag = b[0];
    r.breakFlag = b[1];
    r.firstKeyTime = ReadLE32(b + 2);
    r.lastKeyTime = ReadLE32(b + 6);
    r.windowOffset = int64_t(ReadLE64(b + 10));
    r.firstFrameOffset = int32_t(ReadLE32(b + 18));
    r.overhang = int32_t(ReadLE32(b + 22));
    r.headLength = b[26];
    if (r.headLength > span || kFixedLength + r.headLength > length) return false;
    std::memcpy(r.head, b + 27, r.headLength);
    r.tailLength = b[27 + r.headLength];
    // The tail is strictly shorter than the span, as SummariseWindow leaves it. The total must
    // match exactly, so extra trailing bytes reject the record.
    if (r.tailLength >= span || kFixedLength + r.headLength + r.tailLength != length) return false;
    std::memcpy(r.tail, b + 28 + r.headLength, r.tailLength);
    return true;
}

CWfsAnalyser::ScanRecord CWfsAnalyser::SummariseWindow(const FrameCodes& c, const ScanSettings& settings,
                                                       const uint8_t* w, int64_t n, bool& found) {
    ScanRecord s;
    found = false;
    const int64_t span = c.span;
    const CodeClasses classes(c);
    int64_t i = 0;
    // A window shorter than one span yields no frames and found stays false.
    if (n >= span) {
        // The last position a header test can read.
        const int64_t last = n - span;
        while (i <= last) {
            // Each header's load waits on the last frame's length: fetch the lines
            // the next frames will sit in ahead of the walk.
            if (n - i > kPrefetchAhead) __builtin_prefetch(w + i + kPrefetchAhead);
            const Header h = HeaderAt(c, classes, settings, w + i);
            if (h.kind == 0) {
                // Every position up to the next start code is no frame either.
                if (found) s.breakFlag = 1;
                // NextStartCode returns last + 1 when no start code remains, which ends the loop.
                i = NextStartCode(w, i + 1, last + 1);
                continue;
            }
            found = true;
            // Only the first frame sets this; the default -1 marks "none yet".
            if (s.firstFrameOffset == -1) s.firstFrameOffset = int32_t(i);
            if (h.kind == 1) {
                if (s.firstKeyTime == 0) {
                    s.keyFlag = 1;
                    s.firstKeyTime = s.lastKeyTime = h.time;
                } else {
                    // A time jump between key frames inside one window marks a break.
                    if (!KeyTimesContinue(s.lastKeyTime, h.time)) s.breakFlag = 1;
                    s.lastKeyTime = h.time;
                }
            }
            // Frame lengths are not limited to the window, so i can pass n.
            i += h.length;
        }
    }
    if (!found) return s;
    if (s.firstFrameOffset > 0) {
        // Bytes before the first frame (at most one span) are kept, so MergeNext can rejoin a
        // header split across the window boundary.
        s.headLength = uint8_t(std::min<int64_t>(s.firstFrameOffset, span));
        std::memcpy(s.head, w, s.headLength);
    }
    if (n - i <= 0) {
        // The last frame runs this far into the next window: i ending at 4200 with n 4096 gives
        // 104, which MergeNext compares with the next window's firstFrameOffset.
        s.overhang = int32_t(i - n);
    } else {
        // The loop exits only once i passes n - span, so fewer than span bytes remain to copy.
        s.tailLength = uint8_t(n - i);  // below the span: the walk stopped there
        std::memcpy(s.tail, w + i, s.tailLength);
    }
    return s;
}

// ---- Run and Continue ----

void CWfsAnalyser::LogSystem(const char* format) { LogWithSystemName(Engine(), format); }

void CWfsAnalyser::Run() {
    CTaskEngine& e = Engine();
    // Records go after the task header; the extent and run offsets start from zero.
    attr1Offset_ = kTaskHeaderSize;
    attr3Offset_ = attr4Offset_ = 0;
    // The header is written both before and after the pass, so a stopped pass still leaves a
    // current header.
    e.store->WriteTaskHeader();
    // Parse types above 1 run no pass.
    if (e.head.parseType <= 1) RunMode(e.head.parseType == 1);
    e.store->WriteTaskHeader();
}

void CWfsAnalyser::RunMode(bool deep) {
    CTaskMapStore& s = *Engine().store;
    LogSystem(deep ? "%s Deep analysising ..." : "%s Fast analysising ...");
    if (deep)
        DeepScan();
    else
        FastScan();
    LogSystem("%s Rebuilding ...");
    if (deep) {
        RebuildIndex();
        Rebuild();
    } else if (s.LoadClipIndex() && s.SortClipGroups()) {
        s.MergeClipsIntoFiles();
    }
    LogAnalysisCompleted(Engine(), deep);
}

int64_t CWfsAnalyser::TaskEnd() const {
    const TaskRecord& h = Engine().head;
    // Saturates so that a huge length cannot wrap the end below the start.
    return SaturatingAdd(h.startOffset, h.length);
}

void CWfsAnalyser::ResetTaskFiles() {
    CTaskMapStore& s = *Engine().store;
    s.clipMap.clear();
    s.clipIndexMap.clear();
    s.sortMap.clear();
    s.clipList.clear();
    // File 0 keeps its task header; the other three are truncated to empty, and the write offsets
    // follow the new lengths.
    const int64_t lengths[4] = {kTaskHeaderSize, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const auto id = CTaskMapStore::FileId(i);
        if (!s.File(id).SetLength(lengths[i]) || !s.File(id).Seek(lengths[i])) s.WriteFailed(id);
        s.writeOffsets[i] = lengths[i];
    }
}

int CWfsAnalyser::Continue() {
    CTaskEngine& e = Engine();
    // A resume position at or past the task end means nothing is left to scan; -1 tells the caller
    // so.
    if (!(e.head.resumePosition < TaskEnd())) {
        e.LogLine("The last scan was completed and does not need to be scanned again");
        return -1;
    }
    if (e.head.parseType == 0) {
        // A fast pass that did not reach the end of the index (stopped, or part of
        // it could not be read) runs again over the whole index.
        ResetTaskFiles();
        Run();
        return 0;
    }
    if (e.head.parseType == 1) {
        CTaskMapStore& s = *e.store;
        // New records are appended after those already in attr001, never before the task header.
        attr1Offset_ = std::max<int64_t>(kTaskHeaderSize, s.File(CTaskMapStore::kAttr001).Length());
        attr3Offset_ = attr4Offset_ = 0;
        // Extents and runs are truncated, because Rebuild rewrites them from every record in
        // attr001.
        for (auto id : {CTaskMapStore::kAttr003, CTaskMapStore::kAttr004})
            if (!s.File(id).SetLength(0)) s.WriteFailed(id);
        RunMode(true);
    }
    e.store->WriteTaskHeader();
    return 0;
}

int CWfsAnalyser::Load() {
    // Deep tasks keep their recordings as runs of extents, fast ones as runs of clips.
    return LoadPackedTimeClips(Engine(), Engine().head.parseType == 1 ? kExtentRuns : kClipRuns);
}

// ---- Fast pass ----

void CWfsAnalyser::FastScan() {
    CTaskEngine& e = Engine();
    const SuperblockLayout layout = variant_.superblock;
    const int64_t selection = e.head.selectionOffset;
    uint8_t sector[512] = {};
    // Guards the addition against overflow; a failed read ends the pass without a log line.
    if (selection < 0 || selection > INT64_MAX - kSuperblockOffset ||
        e.ReadSource(selection + kSuperblockOffset, sector, sizeof sector) != kSourceOk)
        return;
    Superblock sb;
    if (!ParseSuperblock(sector, layout, sb)) {
        e.LogLine(layout == SuperblockLayout::WfsExt
                      ? "Maybe not WFSEXT,please select other DVR type or deep analysis"
                      : "Maybe not WFS,please select other DVR type or deep analysis");
        return;
    }
    // Block numbers times the block size stay below 2^56; the selection offset is
    // what can overflow.
    const int64_t segment = sb.SegmentSize();
    const int64_t indexStart = SaturatingAdd(selection, int64_t(sb.indexBlock) * sb.blockSize);
    const int64_t dataStart = SaturatingAdd(selection, int64_t(sb.dataBlock) * sb.blockSize);
    // Rounded up to whole sectors: 1000 segments × 32 = 32000 bytes gives 32256.
    const int64_t indexLength = (int64_t(sb.segmentCount) * kEntrySize + 511) / 512 * 512;
    int64_t indexEnd = SaturatingAdd(indexStart, indexLength);
    const int64_t sourceSize = GetSourceFileSize(e.source);
    // A size of 0 or less counts as unknown, and the bounds checks are skipped.
    if (sourceSize > 0 && indexStart >= sourceSize) {
        e.LogLine("The index lies outside the source");
        return;
    }
    if (sourceSize > 0 && indexEnd > sourceSize) {
        e.LogLine("The index runs past the end of the source; its entries there are skipped");
        indexEnd = sourceSize;
    }

    e.status.kind = kStatusPassStart;
    e.status.value = indexLength / kMiB;
    e.SendStatus();
    std::vector<uint8_t> buf;
    try {
        buf.resize(size_t(kMiB));
    } catch (const std::bad_alloc&) {
        e.LogLine("Not enough memory for the index");
        return;
    }

    int64_t pos = indexStart;
    int64_t k = 0;  // index number of the next entry: its segment's place
    int64_t outside = 0;
    bool unread = false;
    while (pos < indexEnd && !e.StopRequested()) {
        const int32_t n = int32_t(std::min(kMiB, indexEnd - pos));
        std::fill(buf.begin(), buf.end(), 0);
        // A failed chunk is skipped, but k still moves by the entries it would hold (32768 per
        // MiB), so later entries keep their segment numbers.
        if (e.ReadSource(pos, buf.data(), n) != kSourceOk) {
            char text[128];
            std::snprintf(text, sizeof text, "Failed to read the index at %" PRId64 " (%d bytes)", pos, n);
            e.LogLine(text);
            unread = true;
            pos += n;
            k += n / kEntrySize;
            continue;
        }
        // Only whole entries are read; a partial entry at a clamped end is ignored.
        for (int32_t j = 0; j + kEntrySize <= n; j += kEntrySize, ++k) {
            const uint8_t* entry = &buf[size_t(j)];
            if (!IndexEntryValid(e.settings, entry, sb.segmentCount, layout)) continue;
            const int64_t offset = SaturatingAdd(dataStart, k * segment);
            // INT64_MAX comes from a saturated sum; a segment must also fit entirely inside the
            // source.
            if (offset == INT64_MAX || (sourceSize > 0 && offset > sourceSize - segment)) {
                ++outside;
                continue;
            }
            ClipRecord c;
            c.startFlag = 1;
            // The channel is the top six bits of byte 0x1F plus one.
            c.channel = (entry[0x1F] >> 2) + 1u;
            c.startTime = ReadLE32(entry + 0x0C);
            c.endTime = ReadLE32(entry + 0x10);
            c.keyFramePos = 0;
            c.offset = offset;
            c.size = segment;
            // Clips are grouped by channel and by date and hour of their start.
            e.store->AddClip(MakeClipKey(c.channel, PackedDateHourNumber(c.startTime)), c);
            e.status.bytes += segment;
            e.status.fileCount += 1;
            e.status.sectors = offset / 512;
            e.status.bytesSinceRangeLine += segment;
            e.UpdateTimeRange(c.startTime, c.endTime);
        }
        pos += n;
        e.status.kind = kStatusScanProgress;
        e.status.value = (pos - indexStart) / kMiB;
        e.SendStatus();
        // The clip map is flushed whenever it is full, keeping memory bounded for large indexes.
        if (e.store->ClipMapFull()) e.store->FlushClipMap();
    }
    if (outside > 0)
        e.LogLine(std::to_string(outside) + " index entries point to segments outside the source and were skipped");
    // An index read that failed leaves the task open for Continue.
    if (!e.StopRequested() && !unread) e.head.resumePosition = sourceSize;
    e.store->FlushClipMap();
}

// ---- Deep pass ----

bool CWfsAnalyser::WriteScanRecord(const ScanRecord& w) {
    CTaskMapStore& s = *Engine().store;
    uint8_t buf[4 + kMaxRecordLength];
    const int32_t length = w.BodyLength();
    // The length prefix stays in plain text; only the body is enciphered, and RebuildIndex reads
    // the same framing.
    WriteLE32(buf, uint32_t(length));
    w.PackBody(buf + 4);
    s.Encipher(buf + 4, length, length);
    platform::TaskFile& f = s.File(CTaskMapStore::kAttr001);
    if (!f.Seek(attr1Offset_) || !f.Write(buf, 4 + length)) return s.WriteFailed(CTaskMapStore::kAttr001);
    // The write offset advances only after a successful write.
    attr1Offset_ += 4 + length;
    return true;
}

void CWfsAnalyser::DeepScan() {
    CTaskEngine& e = Engine();
    // The window size is the task's block size.
    const uint32_t w = e.head.blockSize;
    if (!ValidBlockSize(w)) {
        e.LogLine("The block size of the task is not usable for deep analysis");
        return;
    }
    // Each window is summarised, and only windows holding a frame produce a record; a failed write
    // returns false.
    RunWindowPass(e, w, TaskEnd(), [&](const uint8_t* bytes, int64_t n, int64_t pos) {
        bool found = false;
        ScanRecord s = SummariseWindow(variant_.frames, e.settings, bytes, n, found);
        if (found) {
            s.windowOffset = pos;
            if (!WriteScanRecord(s)) return false;
            e.status.bytes += n;
            e.status.fileCount += 1;
        }
        e.UpdateTimeRange(s.firstKeyTime, s.lastKeyTime);
        return true;
    });
}

// ---- Rebuild ----

void CWfsAnalyser::RebuildIndex() {
    CTaskEngine& e = Engine();
    CTaskMapStore& s = *e.store;
    windows_.clear();
    platform::TaskFile& f = s.File(CTaskMapStore::kAttr001);
    const int64_t size = f.Length();
    const int64_t taskStart = e.head.startOffset, taskEnd = TaskEnd();
    const int32_t span = variant_.frames.span;
    // Records are read in order from just past the task header to the end of attr001.
    TaskRecordReader records(f, size);

    int64_t pos = kTaskHeaderSize;
    while (pos < size) {
        bool sound = false;
        ScanRecord w;
        const uint8_t* p = pos + 4 <= size ? records.At(pos, 4) : nullptr;
        const int32_t length = p ? int32_t(std::min<uint32_t>(ReadLE32(p), INT32_MAX)) : 0;
        // A length prefix is only trusted if the body fits the bounds and the rest of the file.
        if (p && length >= ScanRecord::kFixedLength && length <= kMaxRecordLength && length <= size - pos - 4) {
            if (const uint8_t* body = records.At(pos + 4, length)) {
                uint8_t plain[kMaxRecordLength];
                std::memcpy(plain, body, size_t(length));
                // The body is deciphered in a copy, leaving the reader's buffer unchanged.
                s.Decipher(plain, length, length);
                sound = ScanRecord::UnpackBody(plain, length, span, w) && w.windowOffset >= taskStart &&
                        w.windowOffset < taskEnd;
            }
        }
        // A single bad record stops the rebuild at that point.
        if (!sound) {
            e.LogLine("The task file is corrupted and rebuild failed");
            return;
        }
        // Windows are ordered by their first key time for the joining step.
        windows_.emplace(w.firstKeyTime, w);
        pos += 4 + length;
    }
}

bool CWfsAnalyser::MergeNext(WindowMap::iterator cur, WindowMap::iterator& next) const {
    const ScanRecord& c = cur->second;
    const FrameCodes& codes = variant_.frames;
    const ScanSettings& settings = Engine().settings;
    // Searches forward from cur in key-time order and takes the first window that continues the
    // chain.
    for (auto it = std::next(cur); it != windows_.end(); ++it) {
        const ScanRecord& q = it->second;
        uint32_t candidate = q.firstKeyTime;
        if (c.overhang >= 0) {
            // An exact landing: an overhang of 104 needs q's first frame at offset 104.
            if (q.firstFrameOffset != c.overhang) continue;
        } else {
            // A header split at the window's end: its first bytes end cur, the rest opens q.
            if (c.tailLength + q.headLength < codes.span) continue;
            uint8_t joined[kMaxSpan];
            std::memcpy(joined, c.tail, c.tailLength);
            // Joins the tail and the first span - tailLength bytes of q's head into one header for
            // testing.
            std::memcpy(joined + c.tailLength, q.head, size_t(codes.span - c.tailLength));
            const Header h = TestHeader(codes, settings, joined);
            if (h.kind == 0) continue;
            // A split key header gives its own time in place of q's first key time.
            if (h.kind == 1) candidate = h.time;
        }
        if (KeyTimesContinue(c.lastKeyTime, candidate)) {
            next = it;
            return true;
        }
    }
    return false;
}

bool CWfsAnalyser::BuildFileRecord(const ScanRecord& w, ClipFileRecord& rec) {
    // The last window of the range ends with it.
    const int64_t size = std::min<int64_t>(Engine().head.blockSize, TaskEnd() - w.windowOffset);
    // A totalSize of 0 marks the first window of a recording.
    if (rec.totalSize == 0) {
        rec.channel = w.keyFlag;
        rec.runOffset = attr3Offset_;
        // If the chain broke inside this window, the recording starts at its last key time, the
        // part after the break.
        rec.startTime = w.breakFlag ? w.lastKeyTime : w.firstKeyTime;
        rec.endTime = w.lastKeyTime;
    } else {
        // If the chain broke inside this window, the recording ends at its first key time, before
        // the break.
        rec.endTime = w.breakFlag ? w.firstKeyTime : w.lastKeyTime;
    }
    return AppendExtent(*Engine().store, attr3Offset_, rec, w.windowOffset, size);
}

void CWfsAnalyser::Rebuild() {
    if (!ValidBlockSize(Engine().head.blockSize)) {
        windows_.clear();
        return;
    }
    // Joins windows by the MergeNext test, and BuildFileRecord adds each one as an extent.
    JoinScanRecords(
        *Engine().store, attr4Offset_, windows_,
        [this](const ScanRecord& w, ClipFileRecord& rec) { return BuildFileRecord(w, rec); },
        [this](WindowMap::iterator cur, WindowMap::iterator& next) { return MergeNext(cur, next); });
}

// ---- Probe, export and preview ----

void CWfsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* bytes, int32_t available) {
    r = FrameProbeResult{};
    r.kind = 0;
    r.channel = 1;
    r.offset = offset;
    const FrameCodes& codes = variant_.frames;
    // Offsets past INT64_MAX cannot be passed to ReadSource.
    if (offset > uint64_t(INT64_MAX)) return;
    uint8_t local[kMaxSpan] = {};
    const uint8_t* p = bytes;
    if (!bytes || available < codes.span) {
        // The read result is not checked; if the read fails, the zeroed buffer cannot pass the 00
        // 00 01 test.
        Engine().ReadSource(int64_t(offset), local, codes.span);
        p = local;
    }
    const Header h = TestHeader(codes, Engine().settings, p);
    // The time is reported even when the header fails.
    r.time = h.time;
    if (h.kind == 0) return;
    r.kind = h.kind;
    r.length = h.length;
    // The next frame's start code must follow.
    const uint64_t next = uint64_t(h.length);
    uint8_t code[3] = {};
    // The next start code is taken from the caller's bytes when all three are present.
    if (bytes && available >= 3 && next <= uint64_t(available) - 3) {
        std::memcpy(code, bytes + next, 3);
    } else if (offset <= uint64_t(INT64_MAX) - next) {
        const uint64_t at = offset + next;
        uint8_t sectors[1024] = {};
        // Reads two aligned sectors so the three bytes always fit: at = 1534 reads from 1024 and
        // copies from index 510.
        Engine().ReadSource(int64_t(at - at % 512), sectors, sizeof sectors);
        std::memcpy(code, sectors + at % 512, 3);
    }
    // A missing start code clears only the kind; the time and length remain set.
    if (code[0] != 0 || code[1] != 0 || code[2] != 1) r.kind = 0;
}

void CWfsAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    WfsExtExportClip(Engine(), out, attr3Length);
}

void CWfsAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    WfsReadStream(Engine(), file, offset, buffer, length);
}
