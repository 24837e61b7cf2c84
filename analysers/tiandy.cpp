/*
 * Finds type-26 recordings two ways, and StoreRecording appends each one to the clip list and
 * merges the list at once. The fast pass reads the index block at the head of each 1 GiB segment.
 * The deep pass walks the source in windows, takes marked blocks at 512-byte steps and writes a
 * gap record to Attr002.map for each long stretch between them. gapPosition_ is shared state: Run
 * zeroes it, PrepareContinue moves it to the end of the whole records already written, and
 * WriteGapRecord advances it.
 */
#include "analysers/tiandy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kMiB = 1048576;
// Seventeen chars hold the 16 mark bytes and the terminator; only the 16 are compared.
constexpr char kBlockMark[17] = "MULTI-MEDIA STRE";
constexpr int32_t kBlockMarkOffset = 26;
constexpr int32_t kBlockLengthOffset = 80;
// The trailer's entry table starts at this byte, and a trailer shorter than it is refused.
constexpr int32_t kTrailerEntries = 44;

CCarvingAnalyser::Traits TiandyTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::InScan;
    t.prepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.anchor = {32, {0, 0, 0, 1}, 4};
    return t;
}

// The 32-byte frame header comes before the payload, so a payload of 100 needs a frame length of
// at least 132.
bool FrameSizesValid(uint32_t frame, uint32_t payload) {
    return payload >= 5 && payload <= CTiandyAnalyser::kMaxFrame && frame <= CTiandyAnalyser::kMaxFrame &&
           frame >= payload + 32;
}

}  // namespace

CTiandyAnalyser::CTiandyAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, TiandyTraits()) {}

// The gap position and the clip list are reset before the base run, so the merges and gap records
// start from nothing.
void CTiandyAnalyser::Run() {
    gapPosition_ = 0;
    Engine().store->clipList.clear();
    CCarvingAnalyser::Run();
}

void CTiandyAnalyser::PrepareContinue() {
    CTaskMapStore& s = *Engine().store;
    // Attr003.map and Attr004.map take the resumed recordings after the earlier ones.
    s.PrepareContinueAppendAll();
    const int64_t gaps = std::max<int64_t>(s.File(CTaskMapStore::kAttr002).Length(), 0);
    // Rounded down to whole 16-byte records, so a length of 37 resumes writing at 32; a negative
    // length counts as 0.
    gapPosition_ = gaps - gaps % kGapRecordSize;
}

void CTiandyAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    SendPassStart(end / kSegmentSize);
    std::vector<uint8_t> block;
    if (!AllocateScanBuffer(block, size_t(kIndexBlockSize))) return;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    // A resumed pass starts at the saved position, a fresh one at the first index block.
    int64_t d = e.head.resumePosition > 0 ? e.head.resumePosition : kFirstIndex;
    while (d < end && !e.StopRequested()) {
        std::fill(block.begin(), block.end(), uint8_t(0));
        // An index block must lie wholly before the range end; the first that does not ends the
        // pass.
        if (d > end - kIndexBlockSize) break;
        if (e.ReadSource(d, block.data(), int32_t(kIndexBlockSize)) != kSourceOk) {
            // An unreadable block skips its segment without moving the resume position.
            d += kSegmentSize;
            continue;
        }
        ReadIndexBlock(d, block.data(), sourceSize);
        e.head.resumePosition = d + kSegmentSize;
        e.status.kind = kStatusScanProgress;
        e.status.value = d / kSegmentSize;
        e.status.sectors = d / 512;
        e.SendStatus();
        d += kSegmentSize;
    }
    // Only an unstopped pass marks the whole range as done.
    if (!e.StopRequested()) e.head.resumePosition = end;
}

void CTiandyAnalyser::ReadIndexBlock(int64_t d, const uint8_t* block, int64_t sourceSize) {
    int outside = 0;
    for (int32_t k = 0; k < kIndexEntries; ++k) {
        // Entry k + 1 is read, so the first 512 bytes are skipped; 4095 entries plus that slot
        // fill exactly the 2 MiB block.
        const uint8_t* p = block + int64_t(k + 1) * kIndexEntrySize;
        const uint32_t start = ReadLE32(p + 32), stop = ReadLE32(p + 40);
        const uint32_t first = ReadLE32(p + 88), last = ReadLE32(p + 96);
        if (start >= stop || !CheckTime(start) || !CheckTime(stop)) continue;
        // first and last are relative to the segment start: with d at 0x41200000, first 0x200000
        // and last 0x300000 give a clip at 0x41400000 of 0x100000 bytes.
        if (first < kIndexBlockSize || last >= kSegmentSize || first >= last) continue;
        ClipRecord c;
        c.startFlag = 1;
        c.channel = uint32_t(p[24]) + 1;
        c.startTime = start;
        c.endTime = stop;
        c.keyFramePos = 0;
        c.offset = d + first;
        c.size = last - first;
        // Entries reaching past the source are counted and logged once per block.
        if (c.offset + c.size > sourceSize) {
            ++outside;
            continue;
        }
        StoreRecording(c);
    }
    LogIndexEntriesOutside(Engine(), outside);
}

void CTiandyAnalyser::StoreRecording(const ClipRecord& clip) {
    CTaskMapStore& s = *Engine().store;
    s.clipList.push_back(clip);
    CountClip(clip);
    // Merging after every clip keeps the list merged whenever a pass stops.
    s.MergeClipList();
}

void CTiandyAnalyser::DeepPass() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    SendPassStart(end / kMiB);
    std::vector<uint8_t> buf;
    if (!AllocateScanBuffer(buf, kWindowSize)) return;
    // Starting where the last pass stopped, and a = pos treats everything before it as already
    // covered.
    int64_t pos = std::max<int64_t>(e.head.resumePosition, 0);
    int64_t a = pos;  // end of the last recognised block
    while (pos < end && !e.StopRequested()) {
        const int32_t n = int32_t(std::min<int64_t>(end - pos, kWindowSize));
        // Zero-filling first makes a short last window read as zeros past n bytes.
        std::fill(buf.begin(), buf.end(), uint8_t(0));
        if (e.ReadSource(pos, buf.data(), n) != kSourceOk) {
            pos += n;
            continue;
        }
        int64_t l = 0;
        // Starts are probed at 512-byte steps over the first kProbeSpan bytes. A block found there
        // moves l past it, which can carry l beyond the window, so the next window starts after
        // the block.
        while (l < kProbeSpan) {
            int64_t m = 0;
            if (!TakeBlock(buf.data() + l, pos + l, m)) {
                l += 512;
                continue;
            }
            // A block at 0x300000 with the last block ending at 0 is more than 2 MiB on, so the
            // gap record (0, 0x300000) is written.
            if (pos + l - a > kGapThreshold) WriteGapRecord(a, pos + l);
            // Rounded up to whole sectors: a block of 0x40001 bytes moves l by 0x40200.
            l += (m + 511) / 512 * 512;
            a = pos + l;
        }
        pos += l;
        e.head.resumePosition = pos;
        e.status.kind = kStatusScanProgress;
        e.status.sectors = pos / 512;
        e.status.value = pos / kMiB;
        e.SendStatus();
    }
    // A stopped pass only vouches for the stretch it scanned.
    const int64_t scanned = e.StopRequested() ? std::min(pos, end) : end;
    // The stretch after the last block up to the scanned end gets its own gap record.
    if (scanned - a > kGapThreshold) WriteGapRecord(a, scanned);
    e.store->MergeClipList();
    if (!e.StopRequested()) e.head.resumePosition = end;
}

bool CTiandyAnalyser::TakeBlock(const uint8_t* p, int64_t at, int64_t& blockLength) {
    if (std::memcmp(p + kBlockMarkOffset, kBlockMark, 16) != 0) return false;
    const int64_t m = ReadLE32(p + kBlockLengthOffset);
    ClipRecord clip;
    // Blocks below 256 KiB, or without a usable trailer, are not taken.
    if (m < kMinBlockSize || !RecordFromFrame(at, m, clip)) return false;
    clip.startFlag = 1;
    clip.channel = 1;
    clip.keyFramePos = 0;
    // The clip starts after the 120-byte block header and has channel 1.
    clip.offset = at + kBlockHeaderSize;
    StoreRecording(clip);
    blockLength = m;
    return true;
}

bool CTiandyAnalyser::RecordFromFrame(int64_t g, int64_t m, ClipRecord& clip) {
    CTaskEngine& e = Engine();
    uint8_t last[4] = {};
    e.ReadSource(g + m - 4, last, 4);
    const uint32_t c = ReadLE32(last);
    // The trailer length c is in the block's last 4 bytes. It must be over 64, under 10 MiB and at
    // least 1024 bytes short of the block.
    if (c <= 64 || c >= kMaxTrailer || int64_t(c) + 1024 >= m) return false;
    std::vector<uint8_t> trailer(c, 0);
    e.ReadSource(g + m - c, trailer.data(), int32_t(c));
    uint32_t start = 0, end = 0;
    if (!TrailerTimes(trailer.data(), c, start, end)) return false;
    clip.startTime = start;
    clip.endTime = end;
    // A block of 0x40000 bytes with a 0x1000-byte trailer gives 262144 - 4096 - 120 = 257928 bytes
    // of clip.
    clip.size = m - c - kBlockHeaderSize;
    return true;
}

bool CTiandyAnalyser::TrailerTimes(const uint8_t* t, uint32_t c, uint32_t& start, uint32_t& end) const {
    start = end = 0;
    // The trailer must repeat its own length c at byte 4.
    if (c < kTrailerEntries || ReadLE32(t + 4) != c) return false;
    const uint64_t count = ReadLE32(t + 32), entrySize = ReadLE32(t + 36);
    const uint64_t used = ReadLE32(t + 20);
    const uint64_t entries = count * entrySize;  // both 32-bit: no overflow in 64 bits
    // Count 3 with entry size 8 gives 24 bytes of entries. That needs used of at least 36 and c of
    // at least used + 32, so c is at least 68, the end of the last entry.
    if (count == 0 || entries == 0 || used < entries + 12 || used + 32 > c) return false;
    // The entries end within the used length, so within the trailer. An entry too short
    // for its leading time holds none.
    if (entrySize >= 4) {
        for (uint64_t at = kTrailerEntries; at < kTrailerEntries + entries; at += entrySize) {
            const uint32_t time = ReadLE32(t + at);
            if (!CheckTime(time)) continue;
            // The first plausible time sets start; after that it keeps the earliest.
            start = start == 0 ? time : std::min(start, time);
            end = std::max(end, time);
        }
    }
    // No plausible time leaves start at 0 and refuses the trailer.
    return start != 0;
}

void CTiandyAnalyser::WriteGapRecord(int64_t from, int64_t to) {
    CTaskMapStore& s = *Engine().store;
    uint8_t record[kGapRecordSize];
    WriteLE64(record, uint64_t(from));
    WriteLE64(record + 8, uint64_t(to));
    // The record holds the two offsets as 64-bit little-endian values. On a failed write the
    // position stays, so the next gap record goes to the same slot.
    if (!s.WriteEnciphered(s.File(CTaskMapStore::kAttr002), gapPosition_, record, kGapRecordSize, kGapRecordSize)) {
        s.WriteFailed(CTaskMapStore::kAttr002);
        return;
    }
    gapPosition_ += kGapRecordSize;
}

void CTiandyAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    const uint32_t frame = ReadLE32(p + 4), payload = ReadLE32(p + 20);
    // The frame length is at byte 4, the payload length at byte 20, and the start code at byte 32.
    if (!FrameSizesValid(frame, payload) || ReadBE32(p + 32) != 1) return;
    r.kind = KeyFrameKind(p + 32);
    r.channel = 1;
    r.length = frame;
    r.offset = offset;
    uint8_t nextFrame[4], nextPayload[4];
    PeekBytes(offset, p, available, uint64_t(frame) + 4, nextFrame);
    PeekBytes(offset, p, available, uint64_t(frame) + 20, nextPayload);
    // The frame after this one must have plausible sizes too, read at the same places past frame
    // bytes.
    if (!FrameSizesValid(ReadLE32(nextFrame), ReadLE32(nextPayload))) NoNextHeader(r);
}

// Loading, export and stream reads use the shared routines of shared_loaders.h.
int CTiandyAnalyser::Load() { return JooanLoad(Engine()); }

void CTiandyAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CTiandyAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
