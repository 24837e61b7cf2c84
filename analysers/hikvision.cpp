/*
 * Analyses a source whose header at byte 0 names a data area split into fixed blocks. The fast
 * pass reads each block's index and turns entries with valid times and a fresh range of at least
 * 512 KiB into clips, keyed by channel and calendar date-hour. blockRanges_ holds the ranges
 * accepted in the current block and is cleared after each block and at the start of each run. The
 * deep pass carves the blocks one at a time from the resume position and merges each. Time text,
 * recording tests, filters and loading switch on the task's parseType: 0 for calendar times, 1 for
 * packed times.
 */
#include "analysers/hikvision.h"

#include <cstring>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr char kMagic[] = "HIKVISIO";

CCarvingAnalyser::Traits HikvisionTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.assembly = CCarvingAnalyser::Assembly::KeyTimed;
    t.anchor = {0, {0, 0, 1, 0}, 3};
    return t;
}

uint32_t ZeroDate(uint32_t) { return 0; }

}  // namespace

CHikvisionAnalyser::CHikvisionAnalyser(CTaskEngine& engine) : CHikvisionBrainaireAnalyser(engine, HikvisionTraits()) {}

CHikvisionAnalyser::DataArea CHikvisionAnalyser::DecodeHeader(const uint8_t* p, int64_t sourceSize) {
    DataArea a;
    // end is set first, so a rejected header still yields the default start and block size with
    // the source's size as its end.
    a.end = sourceSize;
    const uint64_t start = ReadLE64(p + 0x278);
    const uint64_t size = ReadLE64(p + 0x280);
    const int64_t block = int64_t(ReadLE64(p + 0x288));
    // The block size is tested before it divides the data size.
    if (std::memcmp(p + 0x210, kMagic, 8) != 0 || start > 0x100000000ull || block < kMinBlockSize ||
        size % uint64_t(block) != 0)
        return a;
    // start + size must neither wrap nor exceed INT64_MAX, and the end is then cut to the source
    // size, so an area claimed past a cut image ends at the image's end.
    uint64_t end = 0;
    if (__builtin_add_overflow(start, size, &end) || end > uint64_t(INT64_MAX)) return a;
    a.start = int64_t(start);
    a.blockSize = block;
    a.end = std::min<int64_t>(int64_t(end), sourceSize);
    a.fromHeader = true;
    return a;
}

bool CHikvisionAnalyser::ReadDataArea(DataArea& area) {
    CTaskEngine& e = Engine();
    uint8_t header[1024] = {};
    // Only a failed read stops the caller; a header that fails the rules still returns true with
    // the default area.
    if (e.ReadSource(0, header, sizeof header) != kSourceOk) return false;
    area = DecodeHeader(header, GetSourceFileSize(e.source));
    return true;
}

int CHikvisionAnalyser::CheckTime(uint32_t t) const { return CalendarCheckTime(Engine().settings, t); }

int CHikvisionAnalyser::IsKnownRange(uint32_t s, uint32_t e) const {
    for (const auto& [ps, pe] : blockRanges_)
        if ((ps <= s && s < pe) || (ps < e && e <= pe)) return 0;
    return 1;
}

void CHikvisionAnalyser::Run() {
    blockRanges_.clear();
    CCarvingAnalyser::Run();
}

void CHikvisionAnalyser::MarkPassComplete(int64_t dataEnd) {
    CTaskEngine& e = Engine();
    // Example: a data end at 500 GB and a task range ending at 600 GB give a resume position of
    // 600 GB.
    e.head.resumePosition = std::max(dataEnd, e.head.startOffset + e.head.length);
}

void CHikvisionAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    DataArea area;
    if (!ReadDataArea(area)) return;
    // The total is area.end / blockSize, counted from byte 0, so the progress values a / blockSize
    // share its scale.
    SendPassStart(area.end / area.blockSize);
    std::vector<uint8_t> index;
    if (!AllocateScanBuffer(index, size_t(kIndexLength))) return;
    int64_t a = area.start;
    while (a < area.end && !e.StopRequested()) {
        std::fill(index.begin(), index.end(), 0);
        // The pass stops before a block whose index would reach past the data area's end.
        if (a > area.end - kIndexOffset - kIndexLength) break;
        if (e.ReadSource(a + kIndexOffset, index.data(), int32_t(kIndexLength)) == kSourceOk) {
            ReadBlockIndex(a, index.data());
            blockRanges_.clear();
            // Progress is recorded only after a block's index is read, so a failed read leaves the
            // resume position at the previous block.
            e.head.resumePosition = a + area.blockSize;
            e.status.kind = kStatusScanProgress;
            e.status.value = a / area.blockSize;
            e.SendStatus();
            if (e.store->ClipMapFull()) e.store->FlushClipMap();
        }
        // Keeps the step from overflowing the signed offset.
        if (a > INT64_MAX - area.blockSize) break;
        a += area.blockSize;
    }
    // A stopped pass keeps the last block's resume position instead of marking the pass complete.
    if (!e.StopRequested()) MarkPassComplete(area.end);
    blockRanges_.clear();
    e.store->FlushClipMap();
}

void CHikvisionAnalyser::ReadBlockIndex(int64_t blockStart, const uint8_t* index) {
    CTaskEngine& e = Engine();
    // Entries end at kIndexOffset at most, before the index, which lies on the source:
    // an entry may reach past its block (blocks can be smaller) but not past the source.
    for (int32_t i = 0; i < kIndexLength / kIndexEntrySize; ++i) {
        const uint8_t* p = index + i * kIndexEntrySize;
        const uint32_t s = ReadLE32(p + 72), end = ReadLE32(p + 76);
        const uint32_t start = ReadLE32(p + 56), stop = ReadLE32(p + 48);
        // Ranges are relative to the block: they must end by the index offset, be nonempty and
        // span at least 0x80000 bytes; for example, s = 0x100000 and end = 0x180000 pass at
        // exactly 512 KiB.
        if (s >= kIndexOffset || end <= s || end > kIndexOffset || end - s < 0x80000) continue;
        if (!CheckTime(start) || !CheckTime(stop) || !IsKnownRange(s, end)) continue;
        ClipRecord c;
        c.startFlag = 1;
        c.channel = p[13];
        c.startTime = start;
        c.endTime = stop;
        c.keyFramePos = 0;
        c.offset = blockStart + s;
        c.size = end - s;
        // The clip is keyed by channel and the calendar date-hour of its start, and its position
        // is reported in 512-byte sectors.
        e.store->AddClip(MakeClipKey(c.channel, CalendarDateHourNumber(start)), c);
        CountClip(c);
        e.status.sectors = c.offset / 512;
        // Records the accepted range so that later entries of this block that overlap it are
        // skipped.
        blockRanges_.push_back({s, end});
    }
}

void CHikvisionAnalyser::DeepPass() {
    CTaskEngine& e = Engine();
    DataArea area;
    if (!ReadDataArea(area)) return;
    int64_t a = area.start;
    const int64_t r = e.head.resumePosition;
    // A resume position is used only when it lies past the start on a block boundary; otherwise
    // the pass starts again at the area's start.
    if (r > a && (r - a) % area.blockSize == 0) a = r;
    e.status.kind = kStatusPassStart;
    e.status.value = area.end / area.blockSize;
    e.SendStatus();
    while (a < area.end) {
        e.status.value = a / area.blockSize;
        if (e.StopRequested()) return;
        // The last block is cut short at the area's end.
        DeepScanRange(a, std::min(area.blockSize, area.end - a));
        a += area.blockSize;
        // Advancing after each finished block lets a stopped task resume at the first block it did
        // not finish.
        e.head.resumePosition = a;
    }
    MarkPassComplete(area.end);
}

void CHikvisionAnalyser::DeepScanRange(int64_t start, int64_t length) {
    // Every block starts with no open clip and is merged as soon as it is carved.
    CarveRange(start, start + length, false);
    Engine().store->WriteAndMergeClipMap();
}

void CHikvisionAnalyser::RebuildPass() {
    // Only calendar-time tasks (parseType 0) run the shared rebuild.
    if (Engine().head.parseType == 0) CCarvingAnalyser::RebuildPass();
}

int CHikvisionAnalyser::Continue() {
    CTaskEngine& e = Engine();
    // Returns -1 when the task range's end may not be continued; only parseType 1 runs the deep
    // pass again, but the task header is written for any type.
    if (!DeepContinueAllowed(e.head.startOffset + e.head.length)) return -1;
    if (e.head.parseType == 1) {
        e.store->PrepareContinueAppendAll();
        LogSystem("%s Deep analysising ...");
        DeepPass();
        LogSystem("%s Rebuilding ...");
        LogAnalysisCompleted(e, true);
    }
    e.store->WriteTaskHeader();
    return 0;
}

std::string CHikvisionAnalyser::TimeText(uint8_t parseType, uint32_t t) {
    return parseType == 0 ? CalendarTimeText(t) : parseType == 1 ? PackedTimeText(t) : std::string();
}

std::string CHikvisionAnalyser::DateText(uint8_t parseType, uint32_t t) {
    return parseType == 0 ? CalendarDateText(t) : parseType == 1 ? PackedDateText(t) : std::string();
}

int CHikvisionAnalyser::IsSameRecording(CTaskEngine& e, uint32_t fileStart, uint32_t clipTime) {
    // A zero time on either side counts as the same recording; with calendar times, any other pair
    // starts a new one.
    if (fileStart == 0 || clipTime == 0) return 1;
    switch (e.head.parseType) {
        case 0:
            return 0;
        case 1:
            return PackedIsSameRecording(e, fileStart, clipTime);
        default:
            return 1;
    }
}

int CHikvisionAnalyser::InTimeFilter(CTaskEngine& e, uint32_t start, uint32_t end) {
    switch (e.head.parseType) {
        case 0:
            return CalendarInTimeFilter(e, start, end);
        case 1:
            return PackedInTimeFilter(e, start, end);
        default:
            // For other parse types, zero times or an empty mask pass, and otherwise the mask is
            // tested with zero times.
            return (start == 0 && end == 0) || e.fileMask.empty() ? 1 : MaskRangesPass(e.fileMask, 0, 0);
    }
}

int CHikvisionAnalyser::Load() {
    const uint8_t mode = Engine().head.parseType;
    // The date-number function follows parseType, and ZeroDate gives 0 for any other type.
    return LoadClipFiles(Engine(), InTimeFilter,
                         mode == 0 ? CalendarDateNumber : mode == 1 ? PackedDateNumber : ZeroDate);
}
