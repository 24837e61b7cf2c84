/*
 * Loads, exports and previews recordings stored as runs of fixed-size clip records in Attr003.map,
 * each run described by a ClipFileRecord in Attr004.map. LoadClipFiles checks that runs are whole,
 * disjoint and inside Attr003.map. It also checks that their clips lie on the source and together
 * stay within kTaskOverlap times its size. It then lists the records that pass the size and time
 * filters. ExportSegments checks the current run again before copying its clips, with or without
 * the tail of the record after it. Preview readers map a stream position onto the clips laid end
 * to end.
 */
#include "analysers/shared_loaders.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "analysers/time_codes.h"
#include "engine/task_engine.h"

namespace {

// Attr004.map is read in pieces of whole records.
constexpr int32_t kLoadPiece = kClipFileRecordSize * 32768;

constexpr const char* kNoSourceSize = "the source is empty or its size cannot be read";

int64_t AddSaturating(int64_t a, int64_t b) {
    int64_t r;
    // Overflow happens only when both operands share a sign, so b's sign picks the bound:
    // INT64_MAX plus 1 stays INT64_MAX.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

namespace {

std::string RecordText(int64_t index) {
    return CTaskMapStore::FileName(CTaskMapStore::kAttr004) + " record " + std::to_string(index) + ": ";
}

// Every ClipFileRecord of Attr004.map, deciphered; a trailing partial record is not read.
std::vector<ClipFileRecord> ReadFileRecords(CTaskEngine& e) {
    platform::TaskFile& f = e.store->File(CTaskMapStore::kAttr004);
    // A negative file length counts as empty.
    const int64_t records = std::max<int64_t>(f.Length(), 0) / kClipFileRecordSize;
    std::vector<ClipFileRecord> out;
    out.reserve(size_t(records));
    std::vector<uint8_t> buf;
    for (int64_t i = 0; i < records;) {
        const int64_t count = std::min<int64_t>(records - i, kLoadPiece / kClipFileRecordSize);
        // Each piece is zero-filled before the deciphering read and then unpacked record by
        // record; i advances in the inner loop.
        buf.assign(size_t(count * kClipFileRecordSize), 0);
        e.store->ReadDecipheredAt(f, i * kClipFileRecordSize, buf.data(), int32_t(buf.size()), kClipFileRecordSize);
        for (int64_t j = 0; j < count; ++j, ++i)
            out.push_back(ClipFileRecord::Unpack(&buf[size_t(j * kClipFileRecordSize)]));
    }
    return out;
}

// Runs must be whole records inside Attr003.map and no two recordings may share one.
std::string RunsFault(const std::vector<ClipFileRecord>& files, int64_t attr3Length, int64_t recordSize) {
    std::vector<std::pair<int64_t, int64_t>> runs;  // offset, index
    runs.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const ClipFileRecord& r = files[i];
        // The run length is also kept below INT32_MAX minus one record, so a run plus the record
        // after it fits in one 32-bit read.
        if (r.runOffset < 0 || r.runLength <= 0 || r.runOffset % recordSize != 0 || r.runLength % recordSize != 0 ||
            r.runOffset > attr3Length || r.runLength > attr3Length - r.runOffset || r.runLength > INT32_MAX - recordSize)
            return RecordText(int64_t(i)) + "its clips lie outside " + CTaskMapStore::FileName(CTaskMapStore::kAttr003);
        runs.emplace_back(r.runOffset, int64_t(i));
    }
    // Once sorted by offset, any overlap shows between neighbours: a run reaching past a later one
    // also reaches past every run between them, and equal offsets sort together and overlap since
    // lengths are positive.
    std::sort(runs.begin(), runs.end());
    for (size_t k = 1; k < runs.size(); ++k) {
        const ClipFileRecord& before = files[size_t(runs[k - 1].second)];
        if (runs[k].first < before.runOffset + before.runLength)
            return RecordText(runs[k].second) + "its clips are also those of record " +
                   std::to_string(runs[k - 1].second);
    }
    return {};
}

}  // namespace

std::string RunRangesFault(const ClipFileRecord& file, const std::vector<SourceRange>& ranges, int64_t sourceSize,
                           int64_t* heldOut) {
    // An unknown or empty source fails before any clip is looked at; a run that yields no ranges
    // fails too.
    if (sourceSize <= 0) return kNoSourceSize;
    if (ranges.empty()) return "no whole clip records";
    int64_t total = 0;
    int64_t held = 0;  // the bytes the clips hold on the source, those past its end cut off
    for (const SourceRange& r : ranges) {
        int64_t end = 0;
        // Each clip must start on the source, though its end may pass the source's end.
        if (r.offset < 0 || r.size < 0 || __builtin_add_overflow(r.offset, r.size, &end) || r.offset >= sourceSize)
            return "clip at " + std::to_string(r.offset) + " of " + std::to_string(r.size) +
                   " bytes lies outside the source";
        // On a 1000-byte source, a clip of 200 bytes at 900 adds 200 to total but only 100 to
        // held.
        if (__builtin_add_overflow(total, r.size, &total)) return "clip sizes overflow";
        // Clips may overlap: a damaged frame's claimed payload runs into the next frame,
        // which a scan that steps into payloads finds inside it. What they hold together
        // is bounded by the source, so no run of clips claiming the same bytes over and
        // over makes an export larger than the source.
        if (__builtin_add_overflow(held, std::min(end, sourceSize) - r.offset, &held) || held > sourceSize)
            return "clip sizes add up to more than the source holds";
    }
    // total uses the uncut sizes, so it must match the recording's size exactly.
    if (total != file.totalSize) return "clip sizes do not add up to the recording's size";
    if (heldOut) *heldOut = held;
    return {};
}

// Returns 1 when the task is listed, and 0 when there is no store or the task is refused; a
// refusal clears e.files and the tallies, so no partly listed task remains.
int LoadClipFiles(CTaskEngine& e, TimeFilter filter, DateNumberFn dateNumber, const RunLayout& layout) {
    if (!e.store) return 0;
    const std::vector<ClipFileRecord> records = ReadFileRecords(e);
    e.status.kind = kStatusLoadStart;
    e.status.value = int64_t(records.size());
    e.SendStatus();

    // A damaged task is refused whole: nothing of it is listed.
    auto refuse = [&](const std::string& fault) {
        e.files.clear();
        e.loadTally = {};
        e.status.bytes = e.status.fileCount = e.status.sectors = 0;
        e.LogCorruptTask(fault);
        e.LogLine("Failed to load task file and check task path");
        return 0;
    };
    platform::TaskFile& attr3 = e.store->File(CTaskMapStore::kAttr003);
    const int64_t attr3Length = std::max<int64_t>(attr3.Length(), 0);
    if (std::string fault = RunsFault(records, attr3Length, layout.recordSize); !fault.empty()) return refuse(fault);
    // Without the source's size no export could be bounded by it.
    const int64_t sourceSize = GetSourceFileSize(e.source);
    // A task with no records still loads when the source size is unknown.
    if (sourceSize <= 0 && !records.empty()) {
        e.files.clear();
        e.loadTally = {};
        e.status.bytes = e.status.fileCount = e.status.sectors = 0;
        e.LogLine("The source is empty or its size cannot be read: nothing of the task is listed");
        e.LogLine("Failed to load task file and check task path");
        return 0;
    }

    int64_t taskHeld = 0;  // what the recordings so far export from the source, tails included
    int64_t taskBound = INT64_MAX;
    // The bound saturates at INT64_MAX when the product overflows.
    if (__builtin_mul_overflow(sourceSize, kTaskOverlap, &taskBound)) taskBound = INT64_MAX;
    // Runs of ClipRecords are exported with the tail of the record after them.
    const bool tails = layout.recordSize == kClipRecordSize;
    std::vector<uint8_t> run;
    for (size_t i = 0; i < records.size(); ++i) {
        const ClipFileRecord& r = records[i];
        // A tail is read only when Attr003.map holds a whole record after the run.
        const bool withNext = tails && attr3Length - (r.runOffset + r.runLength) >= kClipRecordSize;
        run.assign(size_t(r.runLength + (withNext ? kClipRecordSize : 0)), 0);
        // The run and its tail are deciphered in one read, in steps of the layout's record size.
        e.store->ReadDecipheredAt(attr3, r.runOffset, run.data(), int32_t(run.size()), int32_t(layout.recordSize));
        int64_t held = 0;
        // Only the run, not the tail, is turned into ranges and checked; the tail adds its
        // key-frame lead through TailBytes.
        if (std::string fault = RunRangesFault(r, layout.ranges(run.data(), r.runLength), sourceSize, &held);
            !fault.empty())
            return refuse(RecordText(int64_t(i)) + fault);
        if (withNext) held += TailBytes(r, run.data() + r.runLength, sourceSize);
        // Each recording holds at most the source (and a tail of at most it);
        // all of them together at most kTaskOverlap times it, so no count of
        // recordings multiplies an export.
        if (__builtin_add_overflow(taskHeld, held, &taskHeld) || taskHeld > taskBound)
            return refuse(RecordText(int64_t(i)) + "the recordings together claim more than " +
                          std::to_string(kTaskOverlap) + " times the source");
        // found counts every checked record; records below the minimum size or outside the time
        // filter are tallied but not listed.
        e.loadTally.found += 1;
        if (r.totalSize < e.settings.minFileSize) {
            e.loadTally.belowMinSize += 1;
            continue;
        }
        if (!filter(e, r.startTime, r.endTime)) {
            e.loadTally.outsideMask += 1;
        } else {
            // The channel fills the high 32 bits and the date number the low ones; channel 2 gives
            // 0x200000000 plus the date number.
            const uint64_t key = (uint64_t(r.channel) << 32) | dateNumber(r.startTime);
            e.files.emplace(key, r);
            e.status.bytes = AddSaturating(e.status.bytes, r.totalSize);
            e.status.fileCount += 1;
            e.status.sectors = AddSaturating(e.status.sectors, r.runLength / layout.recordSize);
        }
        // Progress is sent when the listed count is a multiple of 1000; while the count stays
        // there, 0 included, each further record sends one.
        if (e.status.fileCount % 1000 == 0) {
            e.status.kind = kStatusLoadProgress;
            e.status.value = int64_t(i);
            e.SendStatus();
        }
    }
    e.status.kind = kStatusLoadProgress;
    e.status.value = int64_t(records.size());
    e.SendStatus();
    return 1;
}

namespace {

// A zero time is kept as date number 0 instead of being converted.
uint32_t JooanDateNumber(uint32_t t) { return t == 0 ? 0 : LocalDateNumber(t); }

// The current file's run, checked against Attr003.map: offset, length in whole
// records, inside the file, and small enough for one read.
bool CheckedRun(const CTaskEngine& e, int64_t attr3Length, int64_t& first, int64_t& run) {
    if (!e.currentFile) return false;
    first = e.currentFile->runOffset;
    run = e.currentFile->runLength;
    if (run <= 0 || first < 0 || run % kClipRecordSize != 0) return false;
    if (first > attr3Length || run > attr3Length - first) return false;
    // The limit leaves room for the record after the run within one 32-bit read.
    return run <= INT32_MAX - kClipRecordSize;
}

// Reads the run and, when the file holds one, the record after it.
std::vector<uint8_t> ReadRun(CTaskEngine& e, int64_t attr3Length, int64_t first, int64_t run, bool withNext,
                             int& count) {
    const int64_t want = withNext ? run + kClipRecordSize : run;
    // count covers only the whole records the file holds: with a ten-record run and ten and a half
    // records left, count is ten records and the tail's bytes stay zero.
    count = int(std::min(want, attr3Length - first));
    count -= count % kClipRecordSize;
    std::vector<uint8_t> buf(size_t(want), 0);
    e.store->ReadDecipheredAt(e.store->File(CTaskMapStore::kAttr003), first, buf.data(), count, kClipRecordSize);
    return buf;
}

int64_t Attr003Length(CTaskEngine& e) {
    if (!e.store) return 0;
    return std::max<int64_t>(e.store->File(CTaskMapStore::kAttr003).Length(), 0);
}

void ClipCopied(CTaskEngine& e, int64_t bytes) {
    e.status.bytes = AddSaturating(e.status.bytes, bytes);
    e.status.kind = kStatusExportProgress;
    e.SendStatus();
}

// Adds the clip to the store and to the byte, file and range counters, then widens the recorded
// time range.
void StoreClip(CTaskEngine& e, uint64_t key, const ClipRecord& c) {
    e.store->AddClip(key, c);
    e.status.bytes = AddSaturating(e.status.bytes, c.size);
    e.status.fileCount += 1;
    e.status.bytesSinceRangeLine = AddSaturating(e.status.bytesSinceRangeLine, c.size);
    e.UpdateTimeRange(c.startTime, c.endTime);
}

}  // namespace

bool ClipOnSource(int64_t sourceSize, int64_t offset, int64_t size, int64_t& length) {
    int64_t end = 0;
    // A source size of 0 or less fails every clip, since offset must lie below it; a clip of 200
    // bytes at 900 on a 1000-byte source gives length 100.
    if (offset < 0 || size <= 0 || __builtin_add_overflow(offset, size, &end) || offset >= sourceSize) return false;
    length = std::min(size, sourceSize - offset);
    return true;
}

int64_t TailBytes(const ClipFileRecord& file, const uint8_t* next, int64_t sourceSize) {
    if (!next) return 0;
    const ClipRecord c = ClipRecord::Unpack(next);
    int64_t len = 0;
    if (!ClipOnSource(sourceSize, c.offset, c.size, len)) return 0;
    // Only from the recording's own camera: frames of another never join it.
    if (uint8_t(c.channel) != file.channel || c.keyFramePos <= 0) return 0;
    // The tail is the next clip's bytes before its key frame, cut to what the source holds.
    return std::min(c.keyFramePos, len);
}

int PackedInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end) {
    // Unset times (both 0) and an empty mask pass.
    if ((start == 0 && end == 0) || engine.fileMask.empty()) return 1;
    return MaskRangesPass(engine.fileMask, PackedMaskTime(start), PackedMaskTime(end));
}

int LoadPackedTimeClips(CTaskEngine& engine, const RunLayout& layout) {
    return LoadClipFiles(engine, &PackedInTimeFilter, &PackedDateNumber, layout);
}
int LoadLocalTimeClips(CTaskEngine& engine) { return LoadClipFiles(engine, &LocalInTimeFilter, &LocalDateNumber); }
int JooanLoad(CTaskEngine& engine) { return LoadClipFiles(engine, &LocalInTimeFilter, &JooanDateNumber); }

void CopyClipSegments(CTaskEngine& e, platform::TaskFile& out, const uint8_t* records, int byteCount) {
    CopyClipSegmentsWithoutHeader(e, out, records, byteCount, 0);
}

void CopyClipSegmentsWithoutHeader(CTaskEngine& e, platform::TaskFile& out, const uint8_t* records, int byteCount,
                                   int64_t headerSize) {
    if (!records || byteCount <= 0 || !e.currentFile) return;
    const ClipFileRecord& file = *e.currentFile;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    for (int k = 0; k + kClipRecordSize <= byteCount; k += kClipRecordSize) {
        if (e.StopRequested()) return;
        const ClipRecord c = ClipRecord::Unpack(records + k);
        int64_t len = 0;
        // When k reaches runLength, the record is the one after the run, present only when ReadRun
        // counted it; its tail bytes are copied but add nothing to the byte count.
        if (k == file.runLength) {
            // The tail of the recording's last group of pictures.
            const int64_t tail = TailBytes(file, records + k, sourceSize);
            if (tail <= 0) continue;
            e.CopyDeviceRange(out, uint64_t(c.offset), tail);
            ClipCopied(e, 0);
            continue;
        }
        if (!ClipOnSource(sourceSize, c.offset, c.size, len)) continue;
        if (k == 0) {
            // The first clip starts at its key frame when that lies inside it, then skips
            // headerSize more: with len 1000, key frame 300 and header 40, it copies 660 bytes
            // from 340, yet the status counts all 1000.
            const int64_t key = (c.keyFramePos > 0 && c.keyFramePos < len) ? c.keyFramePos : 0;
            const int64_t from = std::min(key + headerSize, len);
            e.CopyDeviceRange(out, uint64_t(c.offset + from), len - from);
            ClipCopied(e, len);
        } else {
            e.CopyDeviceRange(out, uint64_t(c.offset), len);
            ClipCopied(e, len);
        }
    }
}

int64_t CopySourceRanges(CTaskEngine& e, platform::TaskFile& out, const std::vector<SourceRange>& ranges) {
    const int64_t sourceSize = GetSourceFileSize(e.source);
    int64_t refused = 0;
    for (const SourceRange& r : ranges) {
        if (e.StopRequested()) break;
        int64_t len = 0;
        // Ranges not on the source are counted and returned instead of copied.
        if (!ClipOnSource(sourceSize, r.offset, r.size, len)) {
            ++refused;
            continue;
        }
        e.CopyDeviceRange(out, uint64_t(r.offset), len);
        ClipCopied(e, len);
    }
    return refused;
}

void DriverUkCopySegments(CTaskEngine& e, platform::TaskFile& out, const uint8_t* records, int byteCount) {
    if (!records || byteCount <= 0) return;
    // The run only: a record after it belongs to another recording.
    int64_t limit = byteCount;
    // A run length of 0 or less leaves the whole buffer in use.
    if (e.currentFile && e.currentFile->runLength > 0) limit = std::min<int64_t>(limit, e.currentFile->runLength);
    CopySourceRanges(e, out, ClipRanges(records, limit));
}

namespace {

template <typename CopyFn>
void ExportSegments(CTaskEngine& e, platform::TaskFile& out, int64_t attr3Length, bool withNext, CopyFn copy) {
    int64_t first = 0, run = 0;
    // The current file's run is checked against the given length before anything is read.
    if (!e.store || !CheckedRun(e, attr3Length, first, run)) return;
    int count = 0;
    std::vector<uint8_t> buf = ReadRun(e, attr3Length, first, run, withNext, count);
    const int64_t sourceSize = GetSourceFileSize(e.source);
    // Only the run's ranges are checked, not the tail record ReadRun may add.
    if (std::string fault = RunRangesFault(*e.currentFile, ClipRanges(buf.data(), run), sourceSize);
        !fault.empty()) {
        // Refused like a failed export: no file is left behind.
        const std::string line = "recording #" + std::to_string(first) + ": " + fault;
        // With an unknown source size only a plain line is logged; otherwise the refusal is logged
        // as a corrupt task, naming the recording by its run offset.
        if (sourceSize <= 0) e.LogLine(line);
        else e.LogCorruptTask(line);
        e.exportWriteFailed = true;
        return;
    }
    // count excludes a tail record the file does not hold, so the copy never reaches it.
    copy(e, out, buf.data(), count);
}

}  // namespace

void DahuaDhfsExportClip(CTaskEngine& e, platform::TaskFile& out, int64_t attr3Length) {
    // The caller's length, never beyond the file itself.
    ExportSegments(e, out, std::min(attr3Length, Attr003Length(e)), true, &CopyClipSegments);
}

void JooanExportClip(CTaskEngine& e, platform::TaskFile& out) {
    const int64_t l = Attr003Length(e);
    if (l == 0) return;
    ExportSegments(e, out, l, true, &CopyClipSegments);
}

void JooanExportClipWithoutHeader(CTaskEngine& e, platform::TaskFile& out, int64_t headerSize) {
    const int64_t l = Attr003Length(e);
    if (l == 0) return;
    ExportSegments(e, out, l, true, [headerSize](CTaskEngine& en, platform::TaskFile& o, const uint8_t* r, int n) {
        CopyClipSegmentsWithoutHeader(en, o, r, n, headerSize);
    });
}

// Exports the run without the record after it.
void GenericExportClip(CTaskEngine& e, platform::TaskFile& out) {
    const int64_t l = Attr003Length(e);
    if (l == 0) return;
    ExportSegments(e, out, l, false, &DriverUkCopySegments);
}

void ReadSourceRanges(CTaskEngine& e, const std::vector<SourceRange>& ranges, uint64_t position, uint8_t* out,
                      int32_t length) {
    if (!out || length <= 0) return;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    int64_t done = 0;
    uint64_t base = 0;
    // The stream is the clipped ranges laid end to end, skipping those not on the source, and base
    // is where the current range begins; with ranges of 100 and 200 bytes, 100 bytes at 150 come
    // from the second range, 50 bytes in.
    for (const SourceRange& r : ranges) {
        if (done >= length) break;
        int64_t size = 0;
        if (!ClipOnSource(sourceSize, r.offset, r.size, size)) continue;
        const int64_t want = length - done;
        if (position >= base && position - base < uint64_t(size)) {
            const int64_t inClip = int64_t(position - base);
            const int64_t take = std::min(want, size - inClip);
            e.ReadSource(r.offset + inClip, out + done, int32_t(take));
            done += take;
        } else if (done > 0) {
            const int64_t take = std::min(want, size);
            e.ReadSource(r.offset, out + done, int32_t(take));
            done += take;
        }
        base += uint64_t(size);
    }
}

void ReadSegmentBytes(CTaskEngine& e, const uint8_t* records, int byteCount, uint64_t position, uint8_t* out,
                      int32_t length) {
    if (!records || byteCount <= 0) return;
    ReadSourceRanges(e, ClipRanges(records, byteCount), position, out, length);
}

std::vector<uint8_t> ReadRecordingRun(CTaskEngine& e, const ClipFileRecord& file) {
    const int64_t l = Attr003Length(e);
    if (l == 0 || !e.store) return {};
    const int64_t first = file.runOffset, run = file.runLength;
    // An invalid run yields an empty buffer, which the readers treat as nothing to copy.
    if (run <= 0 || first < 0 || run % kClipRecordSize != 0 || first > l || run > l - first || run > INT32_MAX)
        return {};
    std::vector<uint8_t> buf(size_t(run), 0);
    e.store->ReadDecipheredAt(e.store->File(CTaskMapStore::kAttr003), first, buf.data(), int32_t(run),
                              kClipRecordSize);
    return buf;
}

void ReadClipStream(CTaskEngine& e, const ClipFileRecord& file, uint64_t position, uint8_t* out, int32_t length) {
    // The run is re-read from Attr003.map on every call.
    const std::vector<uint8_t> run = ReadRecordingRun(e, file);
    ReadSegmentBytes(e, run.data(), int(run.size()), position, out, length);
}

void LogIndexEntriesOutside(CTaskEngine& e, int count) {
    if (count <= 0) return;
    char text[128];
    std::snprintf(text, sizeof text, "Index entries outside the source skipped: %d", count);
    e.LogLine(text);
}

void AddLocalTimeClip(CTaskEngine& e, const ClipRecord& clip) {
    // Clips of 1024 bytes or less are dropped, as is every clip when there is no store.
    if (clip.size <= 1024 || !e.store) return;
    StoreClip(e, MakeClipKey(clip.channel, LocalDateHourNumber(clip.startTime)), clip);
}

void HikvisionBrainaireAddClip(CTaskEngine& e, const ClipRecord& clip) {
    // Only clips whose start flag is 1 are stored, keyed by channel and packed date-hour number.
    if (clip.startFlag != 1 || !e.store) return;
    StoreClip(e, MakeClipKey(clip.channel, PackedDateHourNumber(clip.startTime)), clip);
}
