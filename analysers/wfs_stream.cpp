#include "analysers/wfs_stream.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

void ExtentRecord::Pack(uint8_t out[kExtentRecordSize]) const {
    WriteLE64(out, uint64_t(offset));
    WriteLE64(out + 8, uint64_t(size));
}

ExtentRecord ExtentRecord::Unpack(const uint8_t in[kExtentRecordSize]) {
    return ExtentRecord{int64_t(ReadLE64(in)), int64_t(ReadLE64(in + 8))};
}

namespace {

int64_t Attr003Length(CTaskEngine& e) {
    if (!e.store) return 0;
    return std::max<int64_t>(e.store->File(CTaskMapStore::kAttr003).Length(), 0);
}

// The file's run of extents, deciphered; empty when the run is empty, not whole
// extents, or not inside the first attr3Length bytes of Attr003.map.
std::vector<uint8_t> ReadExtentRun(CTaskEngine& e, const ClipFileRecord& file, int64_t attr3Length) {
    const int64_t first = file.runOffset, run = file.runLength;
    if (!e.store || run <= 0 || first < 0 || run % kExtentRecordSize != 0 || run > INT32_MAX) return {};
    if (first > attr3Length || run > attr3Length - first) return {};
    std::vector<uint8_t> buf(size_t(run), 0);
    e.store->ReadDecipheredAt(e.store->File(CTaskMapStore::kAttr003), first, buf.data(), int32_t(run),
                              kExtentRecordSize);
    return buf;
}

}  // namespace

void WfsExtExportClip(CTaskEngine& e, platform::TaskFile& out, int64_t attr3Length) {
    if (!e.currentFile) return;
    if (e.head.parseType == 0) {
        DahuaDhfsExportClip(e, out, attr3Length);
    } else if (e.head.parseType == 1) {
        const std::vector<uint8_t> run = ReadExtentRun(e, *e.currentFile, std::min(attr3Length, Attr003Length(e)));
        Wfs2CopyExtents(e, out, run.data(), int(run.size()));
    }
}

void Wfs2CopyExtents(CTaskEngine& e, platform::TaskFile& out, const uint8_t* extents, int byteCount) {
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
        const std::vector<uint8_t> run = ReadExtentRun(e, file, Attr003Length(e));
        FocusVisionReadExtentBytes(e, run.data(), int(run.size()), position, out, length);
    }
}
