/*
 * Reads disks cut into fixed-size storage units. FastPass steps from unit to unit, reading each
 * unit's first MiB and checking its unit header. In a valid unit, ScanIndexBlock walks the unit in
 * one-MiB windows for index headers. TakeIndexHeader turns each header's entries into clip
 * records, appends them to the store's clip list and merges them at once. Deep tasks carve "JVS "
 * frames through ProbeFrame instead. RebuildPass and PrepareContinue branch on parseType 0 to
 * match the two ways clips are stored.
 */
#include "analysers/jovision.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kWalkWindow = kMiB + 48 * 1024;  // a header found in the first MiB has its whole block
// Offset of the second unit signature that IsValidSuperblock checks, followed by the byte 4.
constexpr int64_t kUnitSecondHeader = 0x14000;
constexpr uint8_t kUnitSignature[4] = {'j', 'v', 'b', 'k'};
constexpr uint8_t kFrameSignature[4] = {'J', 'V', 'S', ' '};

CCarvingAnalyser::Traits JovisionTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::CopyMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.assembly = CCarvingAnalyser::Assembly::ChannelRun;
    // Carving anchors on the four-byte frame signature at the frame's offset 0.
    t.anchor = {0, {'J', 'V', 'S', ' '}, 4};
    return t;
}

}  // namespace

CJovisionAnalyser::CJovisionAnalyser(CTaskEngine& engine, int unitShift)
    : CCarvingAnalyser(engine, JovisionTraits()), unitShift_(unitShift) {}

bool CJovisionAnalyser::IsValidSuperblock(const uint8_t* p, int32_t length) {
    // Reading byte kUnitSecondHeader + 4 needs at least 0x14005 bytes; FastPass passes a whole
    // MiB.
    if (length < kUnitSecondHeader + 5) return false;
    return std::memcmp(p, kUnitSignature, 4) == 0 && std::memcmp(p + kUnitSecondHeader, kUnitSignature, 4) == 0 &&
           p[kUnitSecondHeader + 4] == 4;
}

uint32_t CJovisionAnalyser::DateNumberOrZero(uint32_t t) { return t == 0 ? 0 : CalendarDateNumber(t); }

void CJovisionAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* bytes, int32_t available) {
    r = FrameProbeResult{};
    r.channel = 0;
    if (available < 4 || std::memcmp(bytes, kFrameSignature, 4) != 0) return;
    // The header's fields as far as the bytes reach; zeros beyond them.
    uint8_t h[64] = {};
    std::memcpy(h, bytes, size_t(std::min<int32_t>(available, sizeof h)));
    // Payload length is 24-bit little-endian in bytes 5 to 7; a payload of 64 gives a frame length
    // of 80.
    const uint32_t payload = uint32_t(h[5]) | uint32_t(h[6]) << 8 | uint32_t(h[7]) << 16;
    r.offset = offset;
    r.length = payload + kFrameHeaderSize;
    // A channel is read only from 80-byte frames starting on a 512-byte boundary with byte 4 equal
    // to 8; all other frames keep channel 0.
    if (offset % 512 == 0 && r.length == 80 && h[4] == 8) r.channel = uint8_t(h[48] + 1);
    // Without a start code at byte 16, including when the frame was too short and h holds zeros
    // there, the kind is 2.
    r.kind = ReadBE32(h + 16) == 1 ? KeyFrameKind(h + 16) : 2;
    if (!NextHeaderMatches(offset, bytes, available, r.length, kFrameSignature)) NoNextHeader(r);
}

void CJovisionAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t unit = UnitSize();
    // No unit starts past the source's end, whatever range the task claims.
    const int64_t end = e.RangeEnd();
    sourceSize_ = GetSourceFileSize(e.source);
    SendPassStart(end / unit);
    std::vector<uint8_t> buf;
    if (!AllocateScanBuffer(buf, size_t(kWalkWindow))) return;
    const int64_t resume = e.head.resumePosition;
    // Resuming rounds down to the unit start: with 2^29-byte units, resume 600,000,000 restarts at
    // unit 536,870,912.
    int64_t u = resume - resume % unit;
    while (u < end && !e.StopRequested()) {
        std::fill(buf.begin(), buf.begin() + kMiB, 0);
        // A unit whose first MiB would pass the range end ends the pass.
        if (u + kMiB > end) break;
        // On a failed read the unit is skipped without moving resumePosition or sending status.
        if (e.ReadSource(u, buf.data(), int32_t(kMiB)) == kSourceOk) {
            if (IsValidSuperblock(buf.data(), int32_t(kMiB))) {
                // A walk stopped inside this unit resumes where it stopped.
                const int64_t from = resume > u ? resume : u;
                // A stop inside the walk returns with resumePosition already set by ScanIndexBlock
                // to the window it stopped at.
                if (!ScanIndexBlock(u, from, buf)) return;
            }
            // Status sectors are counted in 512-byte sectors, and value is the unit index.
            e.head.resumePosition = u + unit;
            e.status.kind = kStatusScanProgress;
            e.status.sectors = u / 512;
            e.status.value = u / unit;
            e.SendStatus();
        }
        u += unit;
    }
    // Only a pass that ran to the end marks the whole range as done.
    if (!e.StopRequested()) e.head.resumePosition = end;
}

bool CJovisionAnalyser::IsIndexHeader(const uint8_t* p) const {
    const uint32_t count = ReadLE16(p + 224);
    // Tag at 0, an entry count at 224 between 1 and kMaxEntries, and a plausible start time at 88.
    return ReadLE32(p) == kIndexTag && count >= 1 && count <= kMaxEntries && CheckTime(ReadLE32(p + 88));
}

bool CJovisionAnalyser::ScanIndexBlock(int64_t u, int64_t from, std::vector<uint8_t>& buf) {
    CTaskEngine& e = Engine();
    // The whole unit, also past the task range; nothing past the source is read.
    const int64_t unitEnd = std::min(u + UnitSize(), sourceSize_);
    for (int64_t p = from; p < unitEnd; p += kMiB) {
        if (e.StopRequested()) {
            e.head.resumePosition = p;
            return false;
        }
        std::fill(buf.begin(), buf.end(), 0);
        // The window is 48 KiB longer than a MiB, so a header found anywhere in the first MiB has
        // its 0xC000-byte block read. The largest block, 228 + 2446 × 20 = 49,148 bytes, fits. The
        // zero fill covers a short read at unitEnd.
        e.ReadSource(p, buf.data(), int32_t(std::min<int64_t>(kWalkWindow, unitEnd - p)));
        // Headers are looked for only at 512-byte steps; a found header skips its whole block.
        for (int64_t i = 0; i < kMiB;) {
            if (IsIndexHeader(buf.data() + i)) {
                TakeIndexHeader(buf.data() + i);
                i += kIndexBlockSize;
            } else {
                i += 512;
            }
        }
    }
    return true;
}

void CJovisionAnalyser::TakeIndexHeader(const uint8_t* h) {
    CTaskEngine& e = Engine();
    ClipRecord head;
    head.startFlag = 1;
    head.channel = uint32_t(h[78]) + 1;
    head.startTime = ReadLE32(h + 88);
    const uint32_t durationMs = ReadLE32(h + 68);
    // Duration in milliseconds is rounded up to whole seconds: 61,500 ms ends 62 s after the
    // start.
    head.endTime = head.startTime + durationMs / 1000 + (durationMs % 1000 != 0 ? 1 : 0);
    head.keyFramePos = 0;

    const uint32_t count = ReadLE16(h + 224);
    int refused = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* entry = h + 228 + j * kEntrySize;
        const int64_t k = ReadLE16(entry + 2);
        const int64_t stored = ReadLE32(entry + 16);
        // Entries whose stored length is not above 32·k + 16 are skipped; k = 3 and stored 1,000
        // give size 904.
        if (stored <= 32 * k + 16) continue;
        ClipRecord c = head;
        // The unit number is shifted by unitShift_ and added to the offset at +8: unit 2 with
        // shift 29 and offset 4,096 gives 1,073,745,920.
        c.offset = (int64_t(ReadLE16(entry)) << unitShift_) + ReadLE32(entry + 8);
        c.size = stored - 32 * k;
        // Entries reaching past the source are counted, not stored, and logged once per header.
        if (c.offset + c.size > sourceSize_) {
            ++refused;
            continue;
        }
        e.store->clipList.push_back(c);
        e.status.bytes += c.size;
        e.status.fileCount += 1;
        e.status.bytesSinceRangeLine += c.size;
    }
    LogIndexEntriesOutside(e, refused);
    // Merging after each header keeps the clip list merged as the fast pass goes.
    e.store->MergeClipList();
    e.UpdateTimeRange(head.startTime, head.endTime);
}

void CJovisionAnalyser::RebuildPass() {
    // The fast pass writes each index header's recording as it goes.
    if (Engine().head.parseType == 0) return;
    // Any other parseType rebuilds through the base carving rebuild.
    CCarvingAnalyser::RebuildPass();
}

void CJovisionAnalyser::PrepareContinue() {
    CTaskMapStore& s = *Engine().store;
    // parseType 0 appends all stored clips; other tasks use the store's plain continue
    // preparation.
    if (Engine().head.parseType == 0)
        s.PrepareContinueAppendAll();
    else
        s.PrepareContinue();
}

void CJovisionAnalyser::AddClip(const ClipRecord& clip) {
    // Clips at or under the size floor are kept only while a run is open.
    if (clip.size <= traits().minClipSize && !InRun()) return;
    // Clips of time 0 share key 0 instead of a date-hour key.
    const uint32_t key = clip.startTime == 0 ? 0 : DateHourKey(clip.startTime);
    Engine().store->AddClip(MakeClipKey(clip.channel, key), clip);
    CountClip(clip);
}

// Loading uses the calendar time filter, and clips of time 0 get date number 0.
int CJovisionAnalyser::Load() { return LoadClipFiles(Engine(), CalendarInTimeFilter, DateNumberOrZero); }

// Export uses the shared writer that takes the Attr003.map length.
void CJovisionAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CJovisionAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
