/*
 * Reads a store whose data blocks each end in a descriptor. The fast pass reads the family
 * superblock at the selection, finds the first block's descriptor, and walks every block tail. It
 * keeps a block only when its descriptor's times are plausible and its links and own number fit
 * its position. Deep analysis carves "DHAV" frames through the carving base, configured by
 * DhfsTraits. WalkBlockTails is shared with subclasses through the take callback and the virtual
 * ClipDateHourKey. Frame times are PackedTime in both modes, so the time helpers here all use the
 * packed form.
 */
#include "analysers/dahua_dhfs.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "analysers/dahua.h"
#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

CCarvingAnalyser::Traits DhfsTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    // Carving anchors on the "DHAV" signature.
    t.anchor = {0, {'D', 'H', 'A', 'V'}, 4};
    return t;
}

// Fails on overflow or a negative sum: -5 + 3 fails, and so does INT64_MAX + 1.
bool CheckedAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out) && out >= 0; }

// A negative high bound admits nothing, which is how last = -1 rejects every block.
bool InRange(uint64_t v, uint64_t low, int64_t high) { return high >= 0 && v >= low && v <= uint64_t(high); }

}  // namespace

CDahuaDhfsAnalyser::CDahuaDhfsAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, DhfsTraits()) {}

bool CDahuaDhfsAnalyser::FrameTimeOk(uint32_t t) const { return PackedCheckTime(Engine().settings, t) != 0; }

void CDahuaDhfsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* bytes, int32_t available) {
    ProbeDhavFrame(Engine(), r, offset, bytes, available, true);
    // A DHAV frame with an implausible time is demoted to kind 0.
    if (!FrameTimeOk(r.time)) r.kind = 0;
}

bool CDahuaDhfsAnalyser::IsValidIndexEntry(const ScanSettings& settings, const uint8_t p[kDescriptorSize],
                                           uint32_t first, uint64_t n, int64_t last) {
    // Descriptor times at 16, 20, 52 and 56 must all pass. The links and own number are
    // range-checked after that. For example, firstBlock 10 and walked block k=3 give n=13, so the
    // number at 64 must be 13 and at most last.
    for (int at : {16, 20, 52, 56})
        if (PackedCheckTime(settings, ReadLE32(p + at)) == 0) return false;
    const uint32_t own = ReadLE32(p + 64);
    return InRange(ReadLE32(p + 28), first, last) && InRange(ReadLE32(p + 32), 0, last) &&
           InRange(ReadLE32(p + 36), first, last) && InRange(own, first, last) && own == n;
}

void CDahuaDhfsAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t selection = e.head.selectionOffset;
    int64_t at = 0;
    uint8_t sector[512] = {};
    if (!CheckedAdd(selection, CDahuaAnalyser::kSuperblockOffset, at) ||
        e.ReadSource(at, sector, sizeof sector) != kSourceOk)
        return;
    CDahuaAnalyser::Superblock sb;
    int64_t dataStart = 0, first = 0;
    const bool parsed = CDahuaAnalyser::ParseSuperblock(sector, sb);
    // BlockSize is read even if parsing failed, but the test below rejects that case first.
    // Example: with a data area 0x10000 into the selection, firstBlock 2 and b 0x100000, first is
    // selection + 0x10000 + 0x200000 + 0xFF000.
    const int64_t b = int64_t(sb.BlockSize());
    // A block must hold more than its descriptor.
    if (!parsed || b <= kDescriptorSize || !CheckedAdd(selection, int64_t(sb.dataStart) * sb.unitSize, dataStart) ||
        !CheckedAdd(dataStart, int64_t(sb.firstBlock) * b + (b - kDescriptorSize), first)) {
        e.LogLine("Maybe not DHFS,please select other DVR type or deep analysis");
        return;
    }
    int64_t end = 0;
    // An overflowing range saturates end.
    if (!CheckedAdd(std::max<int64_t>(e.head.startOffset, 0), std::max<int64_t>(e.head.length, 0), end))
        end = INT64_MAX;
    // Block numbers count from the data area, so the bound is the last block before the
    // task's end, wherever the task's range starts.
    const int64_t last = end >= dataStart ? (end - dataStart) / b : -1;
    e.status.kind = kStatusPassStart;
    e.status.value = std::max<int64_t>(e.head.length, 0) / b;
    e.SendStatus();
    // Base is the selection, so progress counts blocks from there.
    WalkBlockTails(first, end, b, kDescriptorSize, selection, [&](const uint8_t* d, int64_t k, ClipRecord& c) {
        // The walk index k maps to block number firstBlock + k.
        const bool ok = IsValidIndexEntry(e.settings, d, sb.firstBlock, uint64_t(sb.firstBlock) + uint64_t(k), last);
        c.channel = uint32_t(d[12]) + 1;
        c.startTime = ReadLE32(d + 16);
        c.endTime = ReadLE32(d + 20);
        return ok;
    });
}

void CDahuaDhfsAnalyser::WalkBlockTails(int64_t pos, int64_t end, int64_t b, int64_t tailSize, int64_t base,
                                        const std::function<bool(const uint8_t*, int64_t, ClipRecord&)>& take) {
    CTaskEngine& e = Engine();
    std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
    // The walk stops at end, at a stop request, or when a failed read meets the end of the source.
    // Any other failed read skips that block.
    for (int64_t k = 0; pos < end && !e.StopRequested(); ++k) {
        // Zeroing first means a short last read leaves zeros, not the previous tail's bytes.
        std::fill(tail.begin(), tail.end(), 0);
        const int32_t want = int32_t(std::min<int64_t>(tailSize, end - pos));
        const bool read = e.ReadSource(pos, tail.data(), want) == kSourceOk;
        if (!read && e.SourceEndReached()) break;  // no block lies past the end
        ClipRecord c;
        c.startFlag = 1;
        c.keyFramePos = 0;
        // The clip is the block without its tail. With b 0x100000, a 4096-byte tail and pos
        // 0x1FF000, offset is 0x100000 and size 0xFF000.
        c.offset = pos - (b - tailSize);
        c.size = b - tailSize;
        // A tail that could be read ends its block inside the source.
        if (read && take(tail.data(), k, c)) {
            // Clips are grouped by channel and the date-hour of their start.
            e.store->AddClip(MakeClipKey(c.channel, ClipDateHourKey(c.startTime)), c);
            e.status.bytes += b;
            e.status.fileCount += 1;
            e.status.sectors = c.offset / 512;
            e.status.bytesSinceRangeLine += c.size;
            e.UpdateTimeRange(c.startTime, c.endTime);
        }
        // Stops instead of letting pos overflow.
        if (pos > INT64_MAX - b) break;
        pos += b;
        // An unreadable block sends no progress.
        if (!read) continue;
        e.status.kind = kStatusScanProgress;
        e.status.value = (pos - base) / b;
        e.SendStatus();
        // A full clip map is flushed mid-walk; a final flush follows the loop.
        if (e.store->ClipMapFull()) e.store->FlushClipMap();
    }
    // A stopped walk leaves the resume position unchanged.
    if (!e.StopRequested()) e.head.resumePosition = pos;
    e.store->FlushClipMap();
}

uint32_t CDahuaDhfsAnalyser::ClipDateHourKey(uint32_t t) const { return PackedDateHourNumber(t); }

int64_t CDahuaDhfsAnalyser::SecondsBetween(uint32_t a, uint32_t b) const { return PackedElapsedSeconds(a, b); }

std::string CDahuaDhfsAnalyser::FrameTimeText(uint32_t t) const { return PackedTimeText(t); }

std::vector<std::string> CDahuaDhfsAnalyser::MissingFrameLines(const ClipFileRecord& file) {
    // Only fast tasks, whose clips are whole blocks, take the byte walk below.
    if (Engine().head.parseType != 0) return CCarvingAnalyser::MissingFrameLines(file);
    CTaskEngine& e = Engine();
    // The deep probe's frame rules; a frame's time is PackedTime whatever the mode.
    auto read = [&e](const uint8_t* p, int64_t available) {
        HeldFrame f;
        // The frame length word at +12 must fit in the given bytes, so the probe reads no further.
        if (available < CDahuaAnalyser::kHeaderSpan || ReadLE32(p + 12) > available) return f;
        // The whole frame lies in the given bytes: the probe reads nothing else.
        FrameProbeResult r;
        ProbeDhavFrame(e, r, 0, p, int32_t(std::min<int64_t>(available, INT32_MAX)), true);
        if (r.kind == 0 || PackedCheckTime(e.settings, r.time) == 0) return f;
        f.length = r.length;
        // Only kind-1 frames are kept; other passing frames still advance the walk by their
        // length.
        f.kept = r.kind == 1;
        f.frame = {r.time, -1, 1, r.channel, r.counter};
        return f;
    };
    return LinesFromFrames(
        WalkExportedFrames(file, CDahuaAnalyser::kMaxFrameLength, CDahuaAnalyser::kHeaderSpan, read), file);
}

void CDahuaDhfsAnalyser::AddClip(const ClipRecord& clip) {
    // A clip no larger than the minimum is dropped unless InRun is set.
    if (clip.size <= traits().minClipSize && !InRun()) return;
    Engine().store->AddClip(MakeClipKey(clip.channel, ClipDateHourKey(clip.startTime)), clip);
    CountClip(clip);
}

bool CDahuaDhfsAnalyser::IsSameClip(uint32_t clipEnd, uint32_t frameTime) const {
    // A zero time on either side counts as the same clip. Otherwise the gap must be 0 to 59
    // seconds.
    if (clipEnd == 0 || frameTime == 0) return true;
    const int64_t gap = PackedElapsedSeconds(clipEnd, frameTime);
    return gap >= 0 && gap < 60;
}

int CDahuaDhfsAnalyser::Load() { return LoadPackedTimeClips(Engine()); }

void CDahuaDhfsAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CDahuaDhfsAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
