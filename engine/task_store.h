#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "engine/task_records.h"
#include "platform/task_file.h"

class CTaskEngine;

// The four task files of one task folder and the clip containers that feed them.
class CTaskMapStore {
public:
    enum FileId { kAttr001 = 0, kAttr002 = 1, kAttr003 = 2, kAttr004 = 3 };
    enum OpenMode { kOpenCreate = 1, kOpenExisting = 2 };
    static constexpr size_t kDefaultFlushThreshold = 1999999;

    explicit CTaskMapStore(CTaskEngine& engine);
    ~CTaskMapStore();
    CTaskMapStore(const CTaskMapStore&) = delete;
    CTaskMapStore& operator=(const CTaskMapStore&) = delete;

    void Reset();
    // Opens all four files of the task folder with one mode; all or none.
    int OpenTaskFiles(OpenMode mode);
    void CloseFiles();
    bool AllOpen() const;
    platform::TaskFile& File(FileId id) { return files_[id]; }
    static std::string FileName(FileId id);

    // Writes the plain TaskHeader from the engine's head; false when the write failed.
    bool WriteTaskHeader();

    // Adds a finished clip under its key, after the clips of an equal key.
    void AddClip(uint64_t key, const ClipRecord& clip) { clipMap.emplace(key, clip); }
    // The scans flush between windows once the map holds more than the threshold.
    bool ClipMapFull() const;
    // Appends the clip map to Attr001.map and its index to Attr002.map, then empties it.
    bool FlushClipMap();

    int ReadDeciphered(platform::TaskFile& f, uint8_t* buffer, int32_t length, int32_t unit);
    int ReadDecipheredAt(platform::TaskFile& f, int64_t offset, uint8_t* buffer, int32_t length, int32_t unit);
    // Enciphers the buffer in place, then writes it; false when the write failed.
    bool WriteEnciphered(platform::TaskFile& f, int64_t offset, uint8_t* buffer, int32_t length, int32_t unit);
    void Encipher(uint8_t* buffer, int64_t length, int32_t unit) const;
    // Logs that a task file could not be written; returns false.
    bool WriteFailed(FileId id);
    void Decipher(uint8_t* buffer, int64_t length, int32_t unit) const;

    CTaskEngine& Engine() const { return engine_; }

    // Rebuild and merge passes (rebuild.cpp). Each returns false when a task-file
    // write failed (logged as a kind-1 line) or, for LoadClipIndex, when index
    // records that do not fit Attr001.map were skipped.
    static constexpr int64_t kRecordingSizeCap = 0x40000000;
    static constexpr int32_t kMergeChunkBytes = 37000000;
    int32_t mergeChunkBytes = kMergeChunkBytes;  // read chunk of the Attr003.map merges
    bool LoadClipIndex();
    bool SortClipGroups();
    bool MergeClipsIntoFiles();
    bool CopyClipGroups();
    bool MergeClipsByChannel();
    bool WriteAndMergeClipMap();
    bool FlushClipList();
    bool MergeClipsBySize();
    bool MergeClipList();
    bool PrepareContinue();
    bool PrepareContinueAppendAll();
    bool PrepareContinueKeepSorted();

    int64_t writeOffsets[4] = {kTaskHeaderSize, 0, 0, 0};
    std::multimap<uint64_t, ClipRecord> clipMap;
    std::multimap<uint64_t, ClipIndexRecord> clipIndexMap;
    std::multimap<uint32_t, ClipRecord> sortMap;
    std::list<ClipRecord> clipList;

private:
    bool AppendIndexRecord(const ClipIndexRecord& rec);

    CTaskEngine& engine_;
    platform::TaskFile files_[4];
};
