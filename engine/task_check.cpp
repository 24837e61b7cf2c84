/*
 * Tests whether a folder holds a usable task without touching the open one. It opens the four task
 * files read-only, checks the header for sane values and checks that the two record files hold
 * whole records. It then deciphers the leading blocks of up to kRecordsChecked records in each of
 * them with the engine's key and requires the ranges they name to lie inside the data files. Any
 * failed step returns 0 at once.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/aes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kMaxBlockSize = 0xA00000;
// Enough records to tell the task's key from another one without reading a huge file.
constexpr int64_t kRecordsChecked = 4096;

// FileId values 0..3 name the four files; any file that cannot be opened fails the folder.
bool OpenTaskFile(const std::string& folder, CTaskMapStore::FileId id, platform::TaskFile& f) {
    return f.Open(platform::JoinPath(folder, CTaskMapStore::FileName(id)), platform::TaskFile::ModeRead);
}

bool HeaderPlausible(const TaskHeader& h) {
    // The type must be 1..97, the rows of the names table after its unknown entry, and the parse
    // type must be 0 or 1.
    if (h.videoType < 1 || h.videoType > 97 || h.parseType > 1) return false;
    if (h.blockSize == 0 || h.blockSize > kMaxBlockSize) return false;
    if (h.startOffset < 0 || h.length < 0 || h.selectionOffset < 0) return false;
    // Guards the sum on the next line: with startOffset INT64_MAX - 5 and length 10 the addition
    // would overflow, so such a header is rejected first.
    if (h.startOffset > INT64_MAX - h.length) return false;
    return h.resumePosition >= h.startOffset && h.resumePosition <= h.startOffset + h.length;
}

// Reads up to kRecordsChecked records of a file and deciphers their first blocks.
std::vector<uint8_t> DecipheredRecords(platform::TaskFile& f, int unit, int blocks, const AesContext& aes) {
    // Integer division ignores a trailing partial record, and a file of 10000 records is checked
    // only through its first 4096.
    const int64_t count = std::min<int64_t>(f.Length() / unit, kRecordsChecked);
    std::vector<uint8_t> buf(size_t(count * unit), 0);
    // An empty result means failure: no whole record, a failed seek or a short read.
    if (count == 0 || !f.Seek(0) || f.Read(buf.data(), int64_t(buf.size())) != int64_t(buf.size())) return {};
    for (int64_t i = 0; i < count; ++i)
        for (int b = 0; b < blocks; ++b) {
            // Blocks are deciphered in place, 16 bytes each from the start of the record; the rest
            // of each record stays as read.
            uint8_t* p = buf.data() + i * unit + b * 16;
            AesDecryptBlock(aes, p, p);
        }
    return buf;
}

// A run of bytes [offset, offset + length) inside a file of fileLength bytes.
bool InsideFile(int64_t offset, int64_t length, int64_t fileLength) {
    // Written as length <= fileLength - offset so no sum can overflow; offset 100 with length 50
    // in a 120-byte file fails because 50 > 20.
    return offset >= 0 && length >= 0 && offset <= fileLength && length <= fileLength - offset;
}

}  // namespace

int CTaskEngine::CheckTaskFolder(const std::string& folder) const {
    platform::TaskFile files[4];
    for (int i = 0; i < 4; ++i)
        if (!OpenTaskFile(folder, CTaskMapStore::FileId(i), files[i])) return 0;

    uint8_t raw[kTaskHeaderSize] = {};
    if (files[0].Read(raw, kTaskHeaderSize) != kTaskHeaderSize) return 0;
    if (!HeaderPlausible(TaskHeader::Unpack(raw))) return 0;

    // Index records point into the first file and recording runs into the third, so those two
    // lengths bound the ranges checked below.
    const int64_t attr1 = files[0].Length();
    const int64_t attr3 = files[2].Length();
    if (files[1].Length() % kClipIndexRecordSize != 0 || files[3].Length() % kClipFileRecordSize != 0) return 0;

    // The records only make sense deciphered with the key they were written with.
    AesContext aes;
    AesExpandKey(aes, settings.taskKey.data());
    if (files[1].Length() > 0) {
        const auto index = DecipheredRecords(files[1], kClipIndexRecordSize, 1, aes);
        // The length is nonzero and a whole number of records here, so an empty result can only
        // come from a failed read.
        if (index.empty()) return 0;
        for (size_t at = 0; at < index.size(); at += kClipIndexRecordSize) {
            const ClipIndexRecord r = ClipIndexRecord::Unpack(index.data() + at);
            if (!InsideFile(r.offset, r.length, attr1)) return 0;
        }
    }
    if (files[3].Length() > 0) {
        const auto recordings = DecipheredRecords(files[3], kClipFileRecordSize, 2, aes);
        if (recordings.empty()) return 0;
        for (size_t at = 0; at < recordings.size(); at += kClipFileRecordSize) {
            const ClipFileRecord r = ClipFileRecord::Unpack(recordings.data() + at);
            // Each recording must have a nonnegative total size as well as a run inside the third
            // file.
            if (r.totalSize < 0 || !InsideFile(r.runOffset, r.runLength, attr3)) return 0;
        }
    }
    return 1;
}
