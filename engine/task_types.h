#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/export_options.h"
#include "devices/source.h"
#include "platform/message_target.h"

// The description of one task, the head of the task engine.
struct TaskRecord {
    platform::MessageTarget* frameWindow = nullptr;
    std::atomic<int32_t> stopFlag{0};
    uint8_t parseType = 0;    // 0 fast, 1 deep
    uint8_t videoType = 255;  // 255 = no task
    uint32_t blockSize = 0x200000;
    int64_t startOffset = 0;
    int64_t length = 0;
    int64_t resumePosition = 0;
    int64_t selectionOffset = 0;
    std::string taskFolder;
    std::string fileType = "dav";
    std::string unused;
    // Shared so that rebuilding the device list never frees a task's device.
    std::shared_ptr<const SourceDevice> sourceDevice;

    TaskRecord() = default;
    TaskRecord(const TaskRecord& o) { *this = o; }
    TaskRecord& operator=(const TaskRecord& o);
    bool StopRequested() const { return stopFlag.load(std::memory_order_relaxed) != 0; }
};

// The one status record the engine sends with WM_TASK_PROGRESS.
struct TaskStatusRecord {
    uint8_t kind = 0;
    uint8_t parsing = 0;
    int64_t value = 0;
    int64_t bytes = 0;
    int64_t fileCount = 0;
    int64_t sectors = 0;
    int64_t bytesSinceRangeLine = 0;
    uint32_t earliest = 0;
    uint32_t latest = 0;
    std::string recoverLine;  // logged under "Recover" (the output path of an export)
    std::string text;         // logged under "System" (kind 1)
    bool failure = false;     // kind 1: the text tells a failure (shown in red)

    void Clear() { *this = TaskStatusRecord{}; }
};

// Status kinds.
enum : uint8_t {
    kStatusLog = 1,
    kStatusPassStart = 2,
    kStatusScanProgress = 3,
    kStatusExportProgress = 5,
    kStatusLoadStart = 8,
    kStatusLoadProgress = 9,
    kStatusDetectStart = 10,
    kStatusDetectProgress = 11,
};

// One range of the file mask, both ends in MaskTime form.
struct MaskRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

struct DvrDetectionResult {
    int hits = 0;
    int videoType = 0;
};

// Answer of a frame probe.
struct FrameProbeResult {
    uint8_t kind = 0;  // 0 none, 1 key frame, 2 other frame, 5 frame without video
    uint8_t channel = 1;
    uint32_t time = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    // The kind of a frame whose own header holds but after which no next header
    // stands (kind stays 0): the last frame of a run, taken only where the frame
    // before it ends at its first byte.
    uint8_t endKind = 0;
    // The frame's channel is read from the header that follows it: a run's last frame
    // (endKind) takes the channel of the run it ends.
    bool channelFromNext = false;
    // Microseconds past `time`, where the header carries them; -1 otherwise.
    int32_t microsecond = -1;
    // The number the header gives the frame among its channel's frames, where the
    // family numbers them (u32); -1 otherwise.
    int64_t counter = -1;
};
