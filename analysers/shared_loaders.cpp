#include "analysers/shared_loaders.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "analysers/time_codes.h"
#include "engine/task_engine.h"

namespace {

// Attr004.map is read in pieces of whole records.
constexpr int32_t kLoadPiece = kClipFileRecordSize * 32768;

int64_t AddSaturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

int LoadClipFiles(CTaskEngine& e, TimeFilter filter, DateNumberFn dateNumber) {
    if (!e.store) return 0;
    platform::TaskFile& f = e.store->File(CTaskMapStore::kAttr004);
    const int64_t n = std::max<int64_t>(f.Length(), 0);
    const int64_t records = n / kClipFileRecordSize;  // a trailing partial record is not read
    e.status.kind = kStatusLoadStart;
    e.status.value = records;
    e.SendStatus();

    std::vector<uint8_t> buf;
    int64_t i = 0;
    while (i < records) {
        const int64_t count = std::min<int64_t>(records - i, kLoadPiece / kClipFileRecordSize);
        buf.assign(size_t(count * kClipFileRecordSize), 0);
        e.store->ReadDecipheredAt(f, i * kClipFileRecordSize, buf.data(), int32_t(buf.size()), kClipFileRecordSize);
        for (int64_t j = 0; j < count; ++j, ++i) {
            const ClipFileRecord r = ClipFileRecord::Unpack(&buf[size_t(j * kClipFileRecordSize)]);
            if (r.totalSize < e.settings.minFileSize) continue;
            if (filter(e, r.startTime, r.endTime)) {
                const uint64_t key = (uint64_t(r.channel) << 32) | dateNumber(r.startTime);
                e.files.emplace(key, r);
                e.status.bytes = AddSaturating(e.status.bytes, r.totalSize);
                e.status.fileCount += 1;
                e.status.sectors = AddSaturating(e.status.sectors, std::max<int64_t>(r.runLength, 0) / kClipRecordSize);
            }
            if (e.status.fileCount % 1000 == 0) {
                e.status.kind = kStatusLoadProgress;
                e.status.value = i;
                e.SendStatus();
            }
        }
    }
    e.status.kind = kStatusLoadProgress;
    e.status.value = records;
    e.SendStatus();
    return 1;
}

namespace {

uint32_t JooanDateNumber(uint32_t t) { return t == 0 ? 0 : LocalDateNumber(t); }

// The current file's run, checked against Attr003.map: offset, length in whole
// records, inside the file, and small enough for one read.
bool CheckedRun(const CTaskEngine& e, int64_t attr3Length, int64_t& first, int64_t& run) {
    if (!e.currentFile) return false;
    first = e.currentFile->runOffset;
    run = e.currentFile->runLength;
    if (run <= 0 || first < 0 || run % kClipRecordSize != 0) return false;
    if (first > attr3Length || run > attr3Length - first) return false;
    return run <= INT32_MAX - kClipRecordSize;
}

// Reads the run and, when the file holds one, the record after it.
std::vector<uint8_t> ReadRun(CTaskEngine& e, int64_t attr3Length, int64_t first, int64_t run, bool withNext,
                             int& count) {
    const int64_t want = withNext ? run + kClipRecordSize : run;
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

void StoreClip(CTaskEngine& e, uint64_t key, const ClipRecord& c) {
    e.store->AddClip(key, c);
    e.status.bytes = AddSaturating(e.status.bytes, c.size);
    e.status.fileCount += 1;
    e.status.bytesSinceRangeLine = AddSaturating(e.status.bytesSinceRangeLine, c.size);
    e.UpdateTimeRange(c.startTime, c.endTime);
}

}  // namespace

bool ClipOnSource(int64_t sourceSize, int64_t offset, int64_t size, int64_t& length) {
    if (offset < 0 || size <= 0) return false;
    length = size;
    if (sourceSize > 0) {
        if (offset >= sourceSize) return false;
        length = std::min(size, sourceSize - offset);
    }
    return true;
}

int PackedInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end) {
    if ((start == 0 && end == 0) || engine.fileMask.empty()) return 1;
    return MaskRangesPass(engine.fileMask, PackedMaskTime(start), PackedMaskTime(end));
}

int LoadPackedTimeClips(CTaskEngine& engine) { return LoadClipFiles(engine, &PackedInTimeFilter, &PackedDateNumber); }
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
        if (!ClipOnSource(sourceSize, c.offset, c.size, len)) continue;
        if (k == file.runLength) {
            // The tail of the recording's last group of pictures, only from its own camera.
            if (uint8_t(c.channel) != file.channel || c.keyFramePos <= 0) continue;
            e.CopyDeviceRange(out, uint64_t(c.offset), std::min(c.keyFramePos, len));
            ClipCopied(e, 0);
        } else if (k == 0) {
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
    if (e.currentFile && e.currentFile->runLength > 0) limit = std::min<int64_t>(limit, e.currentFile->runLength);
    CopySourceRanges(e, out, ClipRanges(records, limit));
}

namespace {

template <typename CopyFn>
void ExportSegments(CTaskEngine& e, platform::TaskFile& out, int64_t attr3Length, bool withNext, CopyFn copy) {
    int64_t first = 0, run = 0;
    if (!e.store || !CheckedRun(e, attr3Length, first, run)) return;
    int count = 0;
    std::vector<uint8_t> buf = ReadRun(e, attr3Length, first, run, withNext, count);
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
    if (run <= 0 || first < 0 || run % kClipRecordSize != 0 || first > l || run > l - first || run > INT32_MAX)
        return {};
    std::vector<uint8_t> buf(size_t(run), 0);
    e.store->ReadDecipheredAt(e.store->File(CTaskMapStore::kAttr003), first, buf.data(), int32_t(run),
                              kClipRecordSize);
    return buf;
}

void ReadClipStream(CTaskEngine& e, const ClipFileRecord& file, uint64_t position, uint8_t* out, int32_t length) {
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
    if (clip.size <= 1024 || !e.store) return;
    StoreClip(e, MakeClipKey(clip.channel, LocalDateHourNumber(clip.startTime)), clip);
}

void HikvisionBrainaireAddClip(CTaskEngine& e, const ClipRecord& clip) {
    if (clip.startFlag != 1 || !e.store) return;
    StoreClip(e, MakeClipKey(clip.channel, PackedDateHourNumber(clip.startTime)), clip);
}
