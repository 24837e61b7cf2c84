/*
 * Carries the deep side of the WFS and Dahua family: ExtentRecords are packed as two little-endian
 * 64-bit values, and export and preview choose by the task's ParseType between the clip-record
 * path and the extent path. The extent path reads a file's run from Attr003.map, deciphered and
 * bounded. RunWindowPass feeds the source window by window to a callback, with progress messages
 * and the resume position. AppendExtent and WriteRecordingRecord write the enciphered extent and
 * recording records that the deep rebuild produces.
 */
#include "analysers/wfs_stream.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

// The offset goes in bytes 0 to 7 and the size in bytes 8 to 15; Unpack reads the same layout
// back.
void ExtentRecord::Pack(uint8_t out[kExtentRecordSize]) const {
    WriteLE64(out, uint64_t(offset));
    WriteLE64(out + 8, uint64_t(size));
}

ExtentRecord ExtentRecord::Unpack(const uint8_t in[kExtentRecordSize]) {
    return ExtentRecord{int64_t(ReadLE64(in)), int64_t(ReadLE64(in + 8))};
}

namespace {

// The current length of Attr003.map, or 0 when no store is open; a negative Length() counts as 0.
int64_t Attr003Length(CTaskEngine& e) {
    if (!e.store) return 0;
    return std::max<int64_t>(e.store->File(CTaskMapStore::kAttr003).Length(), 0);
}

// The file's run of extents, deciphered; empty when the run is empty, not whole
// extents, or not inside the first attr3Length bytes of Attr003.map.
std::vector<uint8_t> ReadExtentRun(CTaskEngine& e, const ClipFileRecord& file, int64_t attr3Length) {
    const int64_t first = file.runOffset, run = file.runLength;
    // This refuses runs that are empty or negative, runs that are not whole 16-byte extents, and
    // runs too long for a single int32 read.
    if (!e.store || run <= 0 || first < 0 || run % kExtentRecordSize != 0 || run > INT32_MAX) return {};
    // The subtraction keeps first + run from overflowing. Example: with attr3Length 4096 and first
    // 4000, a run of 96 passes and a run of 112 is refused.
    if (first > attr3Length || run > attr3Length - first) return {};
    std::vector<uint8_t> buf(size_t(run), 0);
    // The run is deciphered in 16-byte units, so each extent is one cipher block.
    e.store->ReadDecipheredAt(e.store->File(CTaskMapStore::kAttr003), first, buf.data(), int32_t(run),
                              kExtentRecordSize);
    return buf;
}

}  // namespace

void WfsExtExportClip(CTaskEngine& e, platform::TaskFile& out, int64_t attr3Length) {
    if (!e.currentFile) return;
    // ParseType 0 uses the clip-record export and 1 the extent export; any other value writes
    // nothing.
    if (e.head.parseType == 0) {
        DahuaDhfsExportClip(e, out, attr3Length);
    } else if (e.head.parseType == 1) {
        // The bound is the smaller of the caller's length and the file's present length.
        const std::vector<uint8_t> run = ReadExtentRun(e, *e.currentFile, std::min(attr3Length, Attr003Length(e)));
        Wfs2CopyExtents(e, out, run.data(), int(run.size()));
    }
}

void Wfs2CopyExtents(CTaskEngine& e, platform::TaskFile& out, const uint8_t* extents, int byteCount) {
    // CopySourceRanges returns how many ranges it refused, and they are logged as one line rather
    // than one line per extent.
    const int64_t refused = CopySourceRanges(e, out, ExtentRanges(extents, byteCount));
    if (refused > 0) e.LogLine(std::to_string(refused) + " extents outside the source were not exported");
}

void FocusVisionReadExtentBytes(CTaskEngine& e, const uint8_t* extents, int byteCount, uint64_t position,
                                uint8_t* out, int32_t length) {
    ReadSourceRanges(e, ExtentRanges(extents, byteCount), position, out, length);
}

void WfsReadStream(CTaskEngine& e, const ClipFileRecord& file, uint64_t position, uint8_t* out, int32_t length) {
    if (e.head.parseType == 0) {
        ReadClipStream(e, file, position, out, length);
    } else if (e.head.parseType == 1) {
        // Preview bounds the run by the whole present Attr003.map, with no caller cap as the
        // export has.
        const std::vector<uint8_t> run = ReadExtentRun(e, file, Attr003Length(e));
        FocusVisionReadExtentBytes(e, run.data(), int(run.size()), position, out, length);
    }
}

void RunWindowPass(CTaskEngine& e, int64_t window, int64_t end,
                   const std::function<bool(const uint8_t*, int64_t, int64_t)>& take) {
    e.status.kind = kStatusPassStart;
    // The pass start reports whole windows, end / window. Example: a 10 MiB range from 0 with 4
    // MiB windows reports 2, but three windows are read.
    e.status.value = end / window;
    e.SendStatus();
    std::vector<uint8_t> buf;
    try {
        // The buffer is allocated once; if allocation fails, the pass returns without moving the
        // resume position.
        buf.resize(size_t(window));
    } catch (const std::bad_alloc&) {
        e.LogLine("Not enough memory for the scan window");
        return;
    }
    // Nothing before the source's start or past its end can be read.
    int64_t pos = std::max({e.head.resumePosition, e.head.startOffset, int64_t(0)});
    const int64_t sourceSize = GetSourceFileSize(e.source);
    bool taken = true;
    while (pos < end && !e.StopRequested()) {
        // A size of 0 or less turns off this end test.
        if (sourceSize > 0 && pos >= sourceSize) break;
        // The last window is shortened so it ends with the range.
        const int64_t n = std::min(window, end - pos);
        int32_t got = 0;
        // An unreadable window is skipped whole, without updating the resume position or the byte
        // counter.
        if (e.ReadSource(pos, buf.data(), int32_t(n), &got) != kSourceOk) {
            if (e.SourceEndReached()) break;  // no window lies past the end
            pos += n;
            continue;
        }
        // Only the bytes past the source's end are zeros.
        std::fill(buf.begin() + std::clamp<int64_t>(got, 0, n), buf.begin() + n, uint8_t(0));
        // After a refusal, pos and the resume position stay before this window, so a later run
        // retries it.
        if (!take(buf.data(), n, pos)) {
            taken = false;
            break;
        }
        e.status.bytesSinceRangeLine += n;
        pos += n;
        // The resume position moves only after take succeeded.
        e.head.resumePosition = pos;
        e.status.kind = kStatusScanProgress;
        e.status.sectors = pos / 512;
        e.status.value = pos / window;
        e.SendStatus();
    }
    // A pass that was not stopped and did not fail ends at end, even when it broke at the source's
    // end or skipped windows.
    if (!e.StopRequested() && taken) e.head.resumePosition = end;
}

const uint8_t* TaskRecordReader::At(int64_t pos, int64_t n) {
    // The test pos > size_ - n avoids overflow in pos + n.
    if (pos < 0 || n < 0 || pos > size_ - n) return nullptr;
    if (pos < pieceAt_ || pos + n > pieceAt_ + int64_t(piece_.size())) {
        pieceAt_ = pos;
        // A new piece starts at pos and holds the larger of n and 1 MiB, cut at size_. Example:
        // size_ 3 MiB, pos 2.5 MiB, n 100 reads 0.5 MiB. Pointers from earlier calls are invalid
        // after a refill.
        piece_.assign(size_t(std::min<int64_t>(std::max<int64_t>(n, 1048576), size_ - pos)), 0);
        if (!file_.Seek(pos) || file_.Read(piece_.data(), int64_t(piece_.size())) != int64_t(piece_.size())) {
            // Clearing the piece means the next call refills instead of trusting partial bytes.
            piece_.clear();
            return nullptr;
        }
    }
    return piece_.data() + (pos - pieceAt_);
}

bool AppendExtent(CTaskMapStore& s, int64_t& attr3Offset, ClipFileRecord& rec, int64_t offset, int64_t size) {
    uint8_t buf[kExtentRecordSize];
    ExtentRecord{offset, size}.Pack(buf);
    if (!s.WriteEnciphered(s.File(CTaskMapStore::kAttr003), attr3Offset, buf, kExtentRecordSize, kExtentRecordSize))
        return s.WriteFailed(CTaskMapStore::kAttr003);
    // The offset and the recording's counters move only after a successful write.
    attr3Offset += kExtentRecordSize;
    rec.runLength += kExtentRecordSize;
    rec.totalSize += size;
    return true;
}

bool WriteRecordingRecord(CTaskMapStore& s, int64_t& attr4Offset, const ClipFileRecord& rec) {
    uint8_t buf[kClipFileRecordSize];
    rec.Pack(buf);
    const bool ok =
        s.WriteEnciphered(s.File(CTaskMapStore::kAttr004), attr4Offset, buf, kClipFileRecordSize, kClipFileRecordSize);
    if (!ok) s.WriteFailed(CTaskMapStore::kAttr004);
    // Unlike AppendExtent, the offset moves even when the write failed.
    attr4Offset += kClipFileRecordSize;
    return ok;
}
