#pragma once
// Export writer and preview reader of the WFS and Dahua families. A fast task
// stores a recording's run in Attr003.map as 37-byte ClipRecords, a deep task as
// 16-byte ExtentRecords; the task's ParseType (0 fast, 1 deep) says which.
#include <cstdint>
#include <vector>

#include "analysers/shared_loaders.h"
#include "engine/task_records.h"
#include "platform/task_file.h"

class CTaskEngine;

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
