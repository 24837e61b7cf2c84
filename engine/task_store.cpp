/*
 * Owns the four task files of a task folder and buffers finished clips before they reach disk.
 * Clips added with AddClip collect in clipMap under their key. FlushClipMap writes them,
 * enciphered, as one contiguous run per key into Attr001.map after the plain 256-byte header, and
 * appends one (key, offset, length) index record per key to Attr002.map. writeOffsets[kAttr001]
 * tracks where the next run goes. All ciphering goes through the engine's AES state, one
 * record-sized unit at a time, and OpenTaskFiles must succeed before any read or write.
 */
#include "engine/task_store.h"

#include <algorithm>
#include <vector>

#include "common/aes.h"
#include "engine/task_engine.h"

CTaskMapStore::CTaskMapStore(CTaskEngine& engine) : engine_(engine) {}

CTaskMapStore::~CTaskMapStore() { Reset(); }

// Empties every container, moves the Attr001 write offset back to just past the header, and closes
// the files; the destructor relies on this to close them.
void CTaskMapStore::Reset() {
    clipMap.clear();
    clipIndexMap.clear();
    sortMap.clear();
    clipList.clear();
    writeOffsets[0] = kTaskHeaderSize;
    writeOffsets[1] = writeOffsets[2] = writeOffsets[3] = 0;
    CloseFiles();
}

std::string CTaskMapStore::FileName(FileId id) {
    static const char* const kNames[4] = {"Attr001.map", "Attr002.map", "Attr003.map", "Attr004.map"};
    return kNames[id];
}

int CTaskMapStore::OpenTaskFiles(OpenMode mode) {
    const unsigned fileMode = mode == kOpenCreate
                                  ? (platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)
                                  : platform::TaskFile::ModeReadWrite;
    const std::string& folder = engine_.head.taskFolder;
    // Files open in id order; on the first failure the ones already opened are closed again, so
    // either all four are open (1) or none are (0).
    for (int i = 0; i < 4; ++i) {
        if (!files_[i].Open(platform::JoinPath(folder, FileName(FileId(i))), fileMode)) {
            for (int j = 0; j < i; ++j) files_[j].Close();
            return 0;
        }
    }
    return 1;
}

void CTaskMapStore::CloseFiles() {
    for (auto& f : files_)
        if (f.IsOpen()) f.Close();
}

bool CTaskMapStore::AllOpen() const {
    for (const auto& f : files_)
        if (!f.IsOpen()) return false;
    return true;
}

bool CTaskMapStore::WriteTaskHeader() {
    TaskHeader h;
    const TaskRecord& r = engine_.head;
    h.parseType = r.parseType;
    h.videoType = r.videoType;
    h.blockSize = r.blockSize;
    h.startOffset = r.startOffset;
    h.length = r.length;
    h.resumePosition = r.resumePosition;
    h.selectionOffset = r.selectionOffset;
    h.fileType = r.fileType;
    uint8_t buf[kTaskHeaderSize];
    h.Pack(buf);
    auto& f = files_[kAttr001];
    // The header is written plain at offset 0, which is why clip runs start at kTaskHeaderSize.
    if (!f.Seek(0) || !f.Write(buf, kTaskHeaderSize)) return WriteFailed(kAttr001);
    return true;
}

bool CTaskMapStore::WriteFailed(FileId id) {
    engine_.LogLine("Failed to write task file " + FileName(id));
    return false;
}

// The map counts as full only when it holds strictly more clips than the threshold.
bool CTaskMapStore::ClipMapFull() const { return clipMap.size() > engine_.clipFlushThreshold; }

bool CTaskMapStore::AppendIndexRecord(const ClipIndexRecord& rec) {
    uint8_t buf[kClipIndexRecordSize];
    rec.Pack(buf);
    // One 24-byte unit is enciphered and then written at the file's current position, with no
    // seek, so successive calls append in call order.
    Encipher(buf, kClipIndexRecordSize, kClipIndexRecordSize);
    auto& f = files_[kAttr002];
    return f.Write(buf, kClipIndexRecordSize);
}

bool CTaskMapStore::FlushClipMap() {
    const size_t n = clipMap.size();
    if (n == 0) return true;
    // The multimap yields keys in ascending order, and equal keys in insertion order, so each
    // key's clips form one run. Example: keys A, A, B with the offset at 256 give index records
    // (A, 256, 74) and (B, 330, 37).
    std::vector<uint8_t> buf(n * kClipRecordSize, 0);
    bool indexOk = true;
    uint64_t groupKey = clipMap.begin()->first;
    int64_t groupOffset = writeOffsets[kAttr001];
    int64_t groupLength = 0;
    size_t k = 0;
    for (const auto& [key, clip] : clipMap) {
        if (key != groupKey) {
            indexOk &= AppendIndexRecord({groupKey, groupOffset, groupLength});
            groupOffset += groupLength;
            groupLength = 0;
            groupKey = key;
        }
        clip.Pack(&buf[k * kClipRecordSize]);
        ++k;
        groupLength += kClipRecordSize;
    }
    indexOk &= AppendIndexRecord({groupKey, groupOffset, groupLength});
    Encipher(buf.data(), int64_t(buf.size()), kClipRecordSize);
    auto& f = files_[kAttr001];
    const bool clipsOk = f.Seek(writeOffsets[kAttr001]) && f.Write(buf.data(), int64_t(buf.size()));
    // The offset advances and the map empties whatever the write returned; a failed clip write is
    // reported ahead of a failed index write.
    writeOffsets[kAttr001] += int64_t(buf.size());
    clipMap.clear();
    if (!clipsOk) return WriteFailed(kAttr001);
    if (!indexOk) return WriteFailed(kAttr002);
    return true;
}

void CTaskMapStore::Encipher(uint8_t* buffer, int64_t length, int32_t unit) const {
    AesEncipherUnits(engine_.aes, buffer, length, unit);
}

void CTaskMapStore::Decipher(uint8_t* buffer, int64_t length, int32_t unit) const {
    AesDecipherUnits(engine_.aes, buffer, length, unit);
}

// Always returns 1, whatever the read did. The whole requested length is deciphered even after a
// short read.
int CTaskMapStore::ReadDeciphered(platform::TaskFile& f, uint8_t* buffer, int32_t length, int32_t unit) {
    if (length <= 0 || buffer == nullptr) return 1;
    f.Read(buffer, length);  // a short read leaves the caller's zeros
    Decipher(buffer, length, unit);
    return 1;
}

int CTaskMapStore::ReadDecipheredAt(platform::TaskFile& f, int64_t offset, uint8_t* buffer, int32_t length,
                                    int32_t unit) {
    // When the seek fails this still returns 1 and leaves the buffer untouched.
    if (!f.Seek(offset)) return 1;
    return ReadDeciphered(f, buffer, length, unit);
}

bool CTaskMapStore::WriteEnciphered(platform::TaskFile& f, int64_t offset, uint8_t* buffer, int32_t length,
                                    int32_t unit) {
    // The buffer is enciphered in place before the seek, so it holds ciphertext afterwards even
    // when the write fails.
    if (length < 0 || (length > 0 && buffer == nullptr)) return false;
    Encipher(buffer, length, unit);
    return f.Seek(offset) && f.Write(buffer, length);
}
