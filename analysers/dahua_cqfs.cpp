/*
 * Reads a store whose superblock sits at the task's start. The fast pass finds the first block
 * trailer from the superblock's data offset and block size, then walks every trailer for a channel
 * and Unix-second start and end times. Deep analysis and frame handling come from the DHFS base.
 * Every time operation branches on the task's parseType: 0 uses the calendar form, 1 uses
 * PackedTime, and any other value gets a neutral answer. The static helpers serve two callers: the
 * slot table uses them for text and for the same-recording test, and Load uses them through
 * InTimeFilter and a date-key function picked by mode.
 */
#include "analysers/dahua_cqfs.h"

#include <algorithm>
#include <cstring>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// These values are compared with head.parseType.
constexpr uint8_t kFast = 0;
constexpr uint8_t kDeep = 1;

// Each adapter fixes the mode so Load can hand LoadClipFiles a function of the time alone;
// NoDateKey gives every clip key 0.
uint32_t FastDateKey(uint32_t t) { return CDahuaCqfsAnalyser::ModeDateKey(kFast, t); }
uint32_t DeepDateKey(uint32_t t) { return CDahuaCqfsAnalyser::ModeDateKey(kDeep, t); }
uint32_t NoDateKey(uint32_t) { return 0; }

}  // namespace

CDahuaCqfsAnalyser::CDahuaCqfsAnalyser(CTaskEngine& engine) : CDahuaDhfsAnalyser(engine) {}

// A zero time never passes. The fast check turns Unix seconds into calendar fields before testing
// them, and an unknown mode accepts any nonzero time.
bool CDahuaCqfsAnalyser::ModeCheckTime(const ScanSettings& settings, uint8_t parseType, uint32_t t) {
    if (t == 0) return false;
    if (parseType == kFast) return FieldsPlausible(settings, CalendarBreakdown(t)) != 0;
    if (parseType == kDeep) return PackedCheckTime(settings, t) != 0;
    return true;
}

// Zero, or an unknown mode, gives key 0.
uint32_t CDahuaCqfsAnalyser::ModeDateHourKey(uint8_t parseType, uint32_t t) {
    if (t == 0) return 0;
    if (parseType == kFast) return CalendarDateHourNumber(t);
    if (parseType == kDeep) return PackedDateHourNumber(t);
    return 0;
}

uint32_t CDahuaCqfsAnalyser::ModeDateKey(uint8_t parseType, uint32_t t) {
    if (t == 0) return 0;
    if (parseType == kFast) return CalendarDateNumber(t);
    if (parseType == kDeep) return PackedDateNumber(t);
    return 0;
}

// A zero time prints as "unknown" and gives "Date" below; an unknown mode gives an empty string.
std::string CDahuaCqfsAnalyser::TimeText(uint8_t parseType, uint32_t t) {
    if (t == 0) return "unknown";
    if (parseType == kFast) return CalendarTimeText(t);
    if (parseType == kDeep) return PackedTimeText(t);
    return {};
}

std::string CDahuaCqfsAnalyser::DateText(uint8_t parseType, uint32_t t) {
    if (t == 0) return "Date";
    if (parseType == kFast) return CalendarDateText(t);
    if (parseType == kDeep) return PackedDateText(t);
    return {};
}

// In fast mode the gap is a signed difference, so t2 before t1 is negative rather than wrapping.
// With t1=1000 and most=59, t2=1059 passes and t2=1060 fails. In an unknown mode the gap stays 0,
// so the times pass.
bool CDahuaCqfsAnalyser::Follows(uint8_t parseType, uint32_t t1, uint32_t t2, int64_t most) {
    if (t1 == 0 || t2 == 0) return true;
    int64_t gap = 0;
    if (parseType == kFast)
        gap = int64_t(t2) - int64_t(t1);
    else if (parseType == kDeep)
        gap = PackedElapsedSeconds(t1, t2);
    return gap >= 0 && gap <= most;
}

int CDahuaCqfsAnalyser::IsSameRecording(CTaskEngine& e, uint32_t fileStart, uint32_t clipEnd) {
    return Follows(e.head.parseType, fileStart, clipEnd, kMaxRecordingGap) ? 1 : 0;
}

int CDahuaCqfsAnalyser::InTimeFilter(CTaskEngine& e, uint32_t start, uint32_t end) {
    // A clip with no times, or an empty mask, always passes. An unknown mode asks the mask about
    // zero times.
    if ((start == 0 && end == 0) || e.fileMask.empty()) return 1;
    switch (e.head.parseType) {
        case kFast:
            return CalendarInTimeFilter(e, start, end);
        case kDeep:
            return PackedInTimeFilter(e, start, end);
        default:
            return MaskRangesPass(e.fileMask, 0, 0);
    }
}

bool CDahuaCqfsAnalyser::FrameTimeOk(uint32_t t) const {
    // Decides by the task's mode instead of the base's PackedTime-only check.
    return ModeCheckTime(Engine().settings, Engine().head.parseType, t);
}

bool CDahuaCqfsAnalyser::IsSameClip(uint32_t clipEnd, uint32_t frameTime) const {
    // Passes a gap of 0 to 59 seconds inclusive.
    return Follows(Engine().head.parseType, clipEnd, frameTime, 59);
}

uint32_t CDahuaCqfsAnalyser::ClipDateHourKey(uint32_t t) const {
    return ModeDateHourKey(Engine().head.parseType, t);
}

int CDahuaCqfsAnalyser::Load() {
    const uint8_t mode = Engine().head.parseType;
    return LoadClipFiles(Engine(), InTimeFilter, mode == kFast ? FastDateKey : mode == kDeep ? DeepDateKey : NoDateKey);
}

// A negative sourceSize clamps to 0, which fails every data offset. A 65536-byte block passes;
// 8192 fails because it equals the trailer size.
bool CDahuaCqfsAnalyser::ParseSuperblock(const uint8_t p[512], int64_t sourceSize, int64_t& dataOffset,
                                         int64_t& blockSize) {
    const uint64_t below = ReadLE32(p + 216);
    const uint64_t data = ReadLE64(p + 240);
    const uint64_t block = ReadLE32(p + 256);
    // A block must hold more than its trailer.
    if (std::memcmp(p, "CQFS", 4) != 0 || below >= data || data >= uint64_t(std::max<int64_t>(sourceSize, 0)) ||
        block == 0 || block % 512 != 0 || block <= uint64_t(kTrailerSize))
        return false;
    dataOffset = int64_t(data);
    blockSize = int64_t(block);
    return true;
}

void CDahuaCqfsAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t start = std::max<int64_t>(e.head.startOffset, 0);
    uint8_t sector[512] = {};
    if (e.ReadSource(start, sector, sizeof sector) != kSourceOk) return;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    int64_t data = 0, b = 0, pos = 0, end = 0;
    // pos is the first block's trailer: start + data + (b - 8192). For example, start 0, data
    // 0x100000 and b 0x200000 give 0x2FE000. Both sums are checked for overflow.
    if (!ParseSuperblock(sector, sourceSize, data, b) || __builtin_add_overflow(start, data, &pos) ||
        __builtin_add_overflow(pos, b - kTrailerSize, &pos)) {
        e.LogLine("Maybe not Dahua(CQFS),please select other DVR type or deep analysis");
        return;
    }
    // An unbounded or overflowing length saturates end.
    if (__builtin_add_overflow(start, std::max<int64_t>(e.head.length, 0), &end)) end = INT64_MAX;

    e.status.kind = kStatusPassStart;
    // Block count estimate from the source start, matching base 0 below.
    e.status.value = end / b;
    e.SendStatus();
    WalkBlockTails(pos, end, b, kTrailerSize, 0, [&](const uint8_t* t, int64_t, ClipRecord& c) {
        // The low 6 bits give channels 1 to 64.
        c.channel = uint32_t(t[0x1060] & 0x3F) + 1;
        c.startTime = ReadLE32(t + 0x1064);
        c.endTime = ReadLE32(t + 0x1070);
        // Both times must be fast-plausible, so a zero time drops the block.
        return ModeCheckTime(e.settings, kFast, c.startTime) && ModeCheckTime(e.settings, kFast, c.endTime);
    });
}
