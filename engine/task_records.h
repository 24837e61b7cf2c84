#pragma once
#include <cstdint>
#include <string>

#include "common/date_keys.h"

// Task-file records, packed little-endian, read and written field by field.

constexpr int kTaskHeaderSize = 256;
constexpr int kTaskHeaderFileTypeOffset = 38;
constexpr int kTaskHeaderFileTypeUnits = 108;  // at most, terminator excluded
constexpr int kClipRecordSize = 37;
constexpr int kClipIndexRecordSize = 24;
constexpr int kClipFileRecordSize = 33;
// Largest block size a task may have (the New Task dialog's limit).
constexpr uint32_t kMaxTaskBlockSize = 0xA00000;

struct ClipRecord {
    uint8_t startFlag = 0;  // kind of the first frame; 1 once the clip has a key frame
    uint32_t channel = 0;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    int64_t keyFramePos = -1;  // first key frame from the clip's start, -1 none
    int64_t offset = 0;        // byte offset on the source
    int64_t size = 0;

    void Pack(uint8_t out[kClipRecordSize]) const;
    static ClipRecord Unpack(const uint8_t in[kClipRecordSize]);
    bool operator==(const ClipRecord&) const = default;
};

struct ClipIndexRecord {
    uint64_t key = 0;
    int64_t offset = 0;
    int64_t length = 0;

    void Pack(uint8_t out[kClipIndexRecordSize]) const;
    static ClipIndexRecord Unpack(const uint8_t in[kClipIndexRecordSize]);
    bool operator==(const ClipIndexRecord&) const = default;
};

struct ClipFileRecord {
    uint8_t channel = 0;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    int64_t totalSize = 0;
    int64_t runOffset = 0;  // first ClipRecord of the run in Attr003.map
    int64_t runLength = 0;  // bytes of the run (37 per clip)

    void Pack(uint8_t out[kClipFileRecordSize]) const;
    static ClipFileRecord Unpack(const uint8_t in[kClipFileRecordSize]);
    bool operator==(const ClipFileRecord&) const = default;
};

struct TaskHeader {
    uint8_t parseType = 0;
    uint8_t videoType = 0;
    uint32_t blockSize = 0;
    int64_t startOffset = 0;
    int64_t length = 0;
    int64_t resumePosition = 0;
    int64_t selectionOffset = 0;
    std::string fileType;

    void Pack(uint8_t out[kTaskHeaderSize]) const;
    static TaskHeader Unpack(const uint8_t in[kTaskHeaderSize]);
    // What is wrong with the header's numbers, "" when they hold together: start and
    // length not negative and summing without overflow, the resume position not before
    // the start, no negative selection offset, a block size of whole sectors.
    std::string Fault() const;
};

// Keys of the clip map and of the loaded file map.
inline uint64_t MakeClipKey(uint32_t channel, uint32_t dateHourNumber) {
    return (uint64_t(channel) << 32) | dateHourNumber;
}

// A file type that is safe as a file-name extension: the text up to the first
// "/", "\" or control character, with ".." refused; "dav" when nothing is left.
std::string SafeFileType(const std::string& text);
