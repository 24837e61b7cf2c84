#pragma once
#include <cstdint>
#include <string>

#include "platform/task_file.h"

class CCameraTaskEngine;
struct CameraTaskRecord;
struct CameraScanSettings;

constexpr int kCameraHeaderSize = 256;
constexpr int kCameraHeaderFileTypeOffset = 47;
constexpr int kCameraHeaderFileTypeUnits = 103;  // at most; a zero unit always follows
constexpr int kCameraHeaderRebuildStoppedOffset = 255;

// The 256 plain bytes at the start of Attr001.map, read and written field by field.
struct CameraTaskHeader {
    uint8_t parseMethod = 0;
    uint8_t deviceType = 0;
    uint8_t streamCode = 0;
    uint32_t blockSize = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t resumePosition = 0;
    uint32_t maxLines = 0;
    uint32_t metaloop = 0;
    uint32_t videoInfo = 0;
    uint32_t audioInfo = 0;
    std::string fileType;  // UTF-8 here, UTF-16LE in the file
    // Byte 255, after the file type's closing zero unit: 1 when the deep
    // rebuild after a finished scan was stopped (0 in headers written before).
    bool rebuildStopped = false;

    static CameraTaskHeader From(const CameraTaskRecord& task, const CameraScanSettings& settings);
    void ApplyTo(CameraTaskRecord& task, CameraScanSettings& settings) const;
    // A file type longer than 103 UTF-16 units keeps its first 103.
    void Pack(uint8_t out[kCameraHeaderSize]) const;
    static CameraTaskHeader Unpack(const uint8_t in[kCameraHeaderSize]);
    // What is wrong with the header's range, "" when it holds together: start and
    // length are offsets a file can have and sum to one, the resume position is not
    // before the start.
    std::string Fault() const;
    bool operator==(const CameraTaskHeader&) const = default;
};

// The four task files of a camera task folder. Records are written and read in
// units: the whole 16-byte blocks at the start of every unit are enciphered
// with the task object's AES context, the rest of the unit is plain.
class CameraTaskFileSet {
public:
    enum FileId { kAttr001 = 0, kAttr002 = 1, kAttr003 = 2, kAttr004 = 3 };
    enum OpenMode { kOpenCreate, kOpenExisting };

    explicit CameraTaskFileSet(CCameraTaskEngine& owner) : owner_(owner) {}
    CameraTaskFileSet(const CameraTaskFileSet&) = delete;
    CameraTaskFileSet& operator=(const CameraTaskFileSet&) = delete;

    static std::string FileName(FileId id);
    // Opens the four files of the owner's task folder with one mode: 1 when all
    // four are open, else 0 with none of them open. kOpenCreate empties existing files.
    int OpenTaskFiles(OpenMode mode);
    // Opens one file of the given folder (the header read does this for Attr001.map).
    bool OpenFile(FileId id, const std::string& folder, OpenMode mode);
    void CloseFiles();
    bool AllOpen() const;
    platform::TaskFile& File(FileId id) { return files_[id]; }
    // The file's length, 0 when it is not open.
    int64_t Length(FileId id) const;

    // Enciphers the buffer in place, then writes it at offset; false when the
    // write failed, after a red line.
    bool WriteEnciphered(FileId id, uint64_t offset, uint8_t* buffer, int64_t length, int64_t unit);
    // Reads length bytes at offset and deciphers them in place; returns the bytes
    // read (a short read leaves the rest of the buffer as it was), -1 on error.
    int64_t ReadDecipheredAt(FileId id, uint64_t offset, uint8_t* buffer, int64_t length, int64_t unit);
    // The owner's header at offset 0 of Attr001.map; false when the write failed.
    bool WriteTaskHeader();
    bool Truncate(FileId id, int64_t length);

private:
    bool WriteFailed(FileId id);

    CCameraTaskEngine& owner_;
    platform::TaskFile files_[4];
};
