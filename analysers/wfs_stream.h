#pragma once
// Export writer and preview reader of the WFS and Dahua families. A fast task
// stores a recording's run in Attr003.map as 37-byte ClipRecords, a deep task as
// 16-byte ExtentRecords; the task's ParseType (0 fast, 1 deep) says which.
#include <cstdint>
#include <functional>
#include <vector>

#include "analysers/shared_loaders.h"
#include "engine/task_records.h"
#include "platform/task_file.h"

class CTaskEngine;
class CTaskMapStore;

constexpr int kExtentRecordSize = 16;

// One window of the source in a deep recording; in Attr003.map the 16 bytes are
// enciphered as one block.
struct ExtentRecord {
    int64_t offset = 0;  // source byte offset
    int64_t size = 0;

    void Pack(uint8_t out[kExtentRecordSize]) const;
    static ExtentRecord Unpack(const uint8_t in[kExtentRecordSize]);
    bool operator==(const ExtentRecord&) const = default;
};

// The ranges of a buffer of deciphered extents, and the layout of a deep task's runs.
inline std::vector<SourceRange> ExtentRanges(const uint8_t* extents, int64_t byteCount) {
    return RecordRanges<ExtentRecord>(extents, byteCount, kExtentRecordSize);
}
inline constexpr RunLayout kExtentRuns{kExtentRecordSize, &ExtentRanges};

// The export writer of the current file. ParseType 0: the run and the record after
// it through CopyClipSegments; 1: the run's extents through Wfs2CopyExtents.
// Nothing when the run is empty or does not lie inside the first attr3Length bytes
// of Attr003.map.
void WfsExtExportClip(CTaskEngine& engine, platform::TaskFile& out, int64_t attr3Length);

// Copies each extent of the buffer whole, in order, with one export-progress
// message each, until the stop flag is set. An extent is cut at the source's end;
// one that lies wholly outside the source is not copied, and the count of those
// is logged once.
void Wfs2CopyExtents(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* extents, int byteCount);

// The preview reader: length bytes of the recording from position on, by the
// task's ParseType as for the export. The buffer keeps what it held where the
// recording has no bytes.
void WfsReadStream(CTaskEngine& engine, const ClipFileRecord& file, uint64_t position, uint8_t* out,
                   int32_t length);

// The recording as its extents one after another (the same extents the export
// copies): from the one that holds position, the rest of it, then the following
// extents from their first byte, until the buffer is full or the extents end.
void FocusVisionReadExtentBytes(CTaskEngine& engine, const uint8_t* extents, int byteCount, uint64_t position,
                                uint8_t* out, int32_t length);

// The deep pass of the WFS and Dahua families: the task's range from the resume
// position in windows of `window` bytes (the last one ends with the range), each
// window that reads handed to `take` (bytes, length, source offset), with the pass
// start and a progress message per window. A window that cannot be read is passed
// over; the pass ends at the source's end. `take` returns false to stop the pass
// (a failed task-file write); only a pass that was neither stopped nor failed sets
// the resume position to the range's end.
void RunWindowPass(CTaskEngine& engine, int64_t window, int64_t end,
                   const std::function<bool(const uint8_t* bytes, int64_t length, int64_t pos)>& take);

// Reads the length-prefixed records of a task file through a buffer of about 1 MiB,
// refilled at the record that does not fit it.
class TaskRecordReader {
public:
    TaskRecordReader(platform::TaskFile& file, int64_t size) : file_(file), size_(size) {}
    // The n bytes at pos, or null when they cannot be read.
    const uint8_t* At(int64_t pos, int64_t n);

private:
    platform::TaskFile& file_;
    int64_t size_;
    std::vector<uint8_t> piece_;
    int64_t pieceAt_ = 0;
};

// Adds one extent of size bytes at the source offset to a recording: its 16-byte
// record at attr3Offset in Attr003.map, and the recording's run length and size.
// False after the failed write is logged.
bool AppendExtent(CTaskMapStore& store, int64_t& attr3Offset, ClipFileRecord& rec, int64_t offset, int64_t size);
// The recording's record at attr4Offset in Attr004.map; the offset moves on either way.
bool WriteRecordingRecord(CTaskMapStore& store, int64_t& attr4Offset, const ClipFileRecord& rec);

// Joins the scan records of a deep task into recordings: from the earliest record
// on, `add` puts each record into the recording and `merge` finds the one that
// continues it; each chain becomes one Attr004.map record. The map is empty
// afterwards; a failed write ends the joining.
template <class Map, class Add, class Merge>
void JoinScanRecords(CTaskMapStore& store, int64_t& attr4Offset, Map& records, Add&& add, Merge&& merge) {
    bool ok = true;
    while (!records.empty() && ok) {
        ClipFileRecord rec;
        auto cur = records.begin();
        ok = add(cur->second, rec);
        typename Map::iterator next;
        while (ok && merge(cur, next)) {
            ok = add(next->second, rec);
            records.erase(cur);
            cur = next;
        }
        records.erase(cur);
        if (ok) ok = WriteRecordingRecord(store, attr4Offset, rec);
    }
    records.clear();
}
