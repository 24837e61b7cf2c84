#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "devices/source.h"
#include "platform/message_target.h"

// The description of one camera task, the head of the camera task object.
struct CameraTaskRecord {
    platform::MessageTarget* frameWindow = nullptr;
    std::atomic<int32_t> stopFlag{0};
    uint8_t parseMethod = 0;  // row of the method table; selects the analyser
    uint8_t deviceType = 255;  // row of the system table, 255 none chosen
    uint8_t streamCode = 2;    // 2 H.264, 3 H.265
    uint32_t blockSize = 0x200000;
    uint64_t start = 0;   // first byte of the scanned range
    uint64_t length = 0;  // bytes in the range
    uint64_t resumePosition = 0;
    // A deep rebuild after a finished scan was stopped: Continue runs it again.
    bool rebuildStopped = false;
    std::string taskFolder;
    std::string fileType = "dav";
    std::string modelDataPath;
    // Shared so that rebuilding the device list never frees a task's device.
    std::shared_ptr<const SourceDevice> source;

    CameraTaskRecord() = default;
    CameraTaskRecord(const CameraTaskRecord& o) { *this = o; }
    CameraTaskRecord& operator=(const CameraTaskRecord& o);
    bool StopRequested() const { return stopFlag.load(std::memory_order_relaxed) != 0; }
    // start + length, held at the largest offset when the sum would wrap.
    uint64_t End() const { return length > UINT64_MAX - start ? UINT64_MAX : start + length; }
};

// Kinds and steps of the progress record.
enum : uint8_t {
    kProgressLogLine = 1,
    kProgressStepStart = 2,
    kProgressStepUpdate = 3,
};
enum : uint8_t {
    kStepNone = 0,
    kStepParse = 1,
    kStepLoad = 2,
    kStepReference = 3,
    kStepRebuild = 4,
    kStepExport = 5,
};
constexpr int32_t kColourNormal = 0;
constexpr int32_t kColourRed = 255;

// The stream facts of one reference file; the Reference step reports these in
// place of the counters.
struct ReferenceFacts {
    uint8_t code = 0;  // 1 JPEG, 2 H264, 3 H265
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t scale = 0;
    uint32_t duration = 0;
    uint32_t frames = 0;
    uint32_t signatureCount = 0;
};

// The one record every message of a camera task travels in. Senders set the
// counters and times directly; PostStatus sets the kind, step, colour and texts.
struct TaskProgressRecord {
    uint8_t kind = 0;
    uint8_t step = 0;
    int64_t range = 0;
    int64_t position = 0;
    int64_t counter1 = 0;
    int64_t counter2 = 0;
    int64_t counter3 = 0;
    int64_t counter4 = 0;
    int64_t counter5 = 0;
    uint32_t firstTime = 0;  // seconds since 1904, Parse only
    uint32_t lastTime = 0;
    int32_t colour = 0;
    std::string title;
    std::string text;
    ReferenceFacts reference;

    void Clear() { *this = TaskProgressRecord{}; }
};

// Every completeness class: the File Mask of a new task.
constexpr uint8_t kAllFileClasses = 63;
// The File Mask's name of a completeness class bit (1 "0-100%" .. 32 "90-100%"), "" for any other value.
const char* FileClassName(uint8_t fileClass);

// One file of a loaded camera task.
struct LoadedFileEntry {
    uint8_t fileClass = 0;   // the completeness class bit
    uint32_t startTime = 0;  // seconds since 1904, 0 without a time
    uint32_t endTime = 0;
    uint64_t size = 0;
    uint64_t recordOffset = 0;  // of the file's record in Attr004.map; unique in the task
    int64_t recordLength = 0;
    bool operator==(const LoadedFileEntry&) const = default;
};

// By the DateNumber of the start day; files of one day keep their order.
using LoadedFileMap = std::multimap<uint32_t, LoadedFileEntry>;
