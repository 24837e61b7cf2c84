// The check a load makes before an analyser reads the task files. Every record
// begins with enciphered bytes whose plain form is known (box types, kinds,
// zero bytes, length fields that chain), so a key other than the one the files
// were written with shows in the first record of each file.
#include <cstring>

#include "camera/engine/camera_records.h"
#include "camera/engine/camera_task_engine.h"

namespace {

using FileId = CameraTaskFileSet::FileId;

bool IsFastTask(const CCameraTaskEngine& task) { return task.task.parseMethod == 1; }

// The first fixed-size record after from, deciphered; false when there is none.
bool FirstRecord(CameraTaskFileSet& set, FileId id, int64_t from, int size, uint8_t* out) {
    if (set.Length(id) - from < size) return false;
    std::memset(out, 0, size_t(size));
    return set.ReadDecipheredAt(id, uint64_t(from), out, size, size) == size;
}

bool IsBoxHit(const BoxHitRecord& r) { return r.boxType == kBoxFtyp || r.boxType == kBoxMdat; }

bool ScanRecordsLookRight(CCameraTaskEngine& task) {
    CameraTaskFileSet& set = *task.fileSet;
    const int64_t length = set.Length(CameraTaskFileSet::kAttr001);
    if (length < kCameraHeaderSize) return false;
    const int size = IsFastTask(task) ? kBoxHitRecordSize : kFragmentRecordSize;
    if ((length - kCameraHeaderSize) % size != 0) return false;
    uint8_t first[kBoxHitRecordSize];
    if (!FirstRecord(set, CameraTaskFileSet::kAttr001, kCameraHeaderSize, size, first)) return true;
    if (IsFastTask(task)) return IsBoxHit(BoxHitRecord::Unpack(first));
    // Kinds 0 to 2 are all the analysers write, and no source offset reaches
    // 2^48; the last three bytes count the runs of one length that follow.
    return first[0] <= 2 && first[7] == 0 && first[8] == 0;
}

bool CandidatesLookRight(CCameraTaskEngine& task) {
    return WalkCandidateHeads(*task.fileSet, [](int64_t, const CandidateRecord&) { return true; }) ==
           RecordWalk::kComplete;
}

bool ReferenceLooksRight(CCameraTaskEngine& task) {
    if (task.task.parseMethod != 2 || task.fileSet->Length(CameraTaskFileSet::kAttr003) == 0) return true;
    return LoadReferenceRecord(*task.fileSet).has_value();
}

bool IsFileKind(uint8_t kind) {
    switch (kind) {
    case kFileKindStream:
    case 0x80:
    case 0x82:
    case 0x84:
    case 0x88:
    case 0x90:
    case 0xA0: return true;
    default: {
        // A clip of one class.
        const uint8_t c = kind & 0x3F;
        return (kind & 0xC0) == kFileKindClip && c != 0 && (c & (c - 1)) == 0;
    }
    }
}

bool FilesLookRight(CCameraTaskEngine& task) {
    CameraTaskFileSet& set = *task.fileSet;
    if (IsFastTask(task)) {
        if (set.Length(CameraTaskFileSet::kAttr004) % kFastFileRecordSize != 0) return false;
        uint8_t first[kFastFileRecordSize];
        if (!FirstRecord(set, CameraTaskFileSet::kAttr004, 0, kFastFileRecordSize, first)) return true;
        const FastFileRecord r = FastFileRecord::Unpack(first);
        return r.ftyp.boxType == kBoxFtyp && r.mdat.boxType == kBoxMdat;
    }
    bool kindsRight = true;
    const RecordWalk walk = WalkFileRecordHeads(set, [&](int64_t, const FileRecord& r) {
        kindsRight = IsFileKind(r.kind);
        return kindsRight;
    });
    return walk == RecordWalk::kComplete && kindsRight;
}

}  // namespace

bool CheckCameraTaskFiles(CCameraTaskEngine& task) {
    if (!task.fileSet || !task.fileSet->AllOpen()) return false;
    return ScanRecordsLookRight(task) && CandidatesLookRight(task) && ReferenceLooksRight(task) &&
           FilesLookRight(task);
}
