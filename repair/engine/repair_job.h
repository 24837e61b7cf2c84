#pragma once
// The job record of the repair program: what the job dialogs collect, the
// settings, and the counts and progress record the engine fills while it runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum RepairMode : uint8_t {
    kRepairMp4 = 0,
    kRepairMov = 1,
    kRepair3gp = 2,
    kCodecH264 = 7,
    kCodecH265 = 8,
};

inline bool IsRepairMode(uint8_t mode) { return mode <= kRepair3gp; }
inline bool IsCodecMode(uint8_t mode) { return mode == kCodecH264 || mode == kCodecH265; }

// One list of job files, in the order of the dialog's rows.
struct RepairFileList {
    uint8_t Mode = 0;
    int64_t TotalBytes = 0;  // sizes of the listed files that opened
    std::vector<std::string> Paths;

    void Clear() {
        Mode = 0;
        TotalBytes = 0;
        Paths.clear();
    }
};

enum RepairProgressKind : uint8_t {
    kProgressLog = 1,
    kProgressJobStart = 2,
    kProgressFileStart = 3,
    kProgressBytes = 4,
};

struct RepairProgressRecord {
    uint8_t Kind = 0;
    uint8_t SubKind = 0;     // 1: FileCount1/ByteTotal1, else FileCount0/ByteTotal0
    int64_t Range = 0;       // kinds 2 and 3: bar range in MiB
    int64_t FileBytes = 0;
    int64_t JobBytes = 0;
    int64_t FileIndex = 0;
    std::string Text;        // kind 1
    uint32_t Colour = 0;     // kind 1: 0 normal, 255 red, 0xFF0000 blue

    void Clear() { *this = RepairProgressRecord{}; }
};

// Where the engine reports to; called on the engine's thread, each call
// returning once the frame has handled it.
class RepairSink {
public:
    virtual ~RepairSink() = default;
    // Row 0 of the status list, column 0 naming the running step.
    virtual void BeginStep(const std::string& name) = 0;
    virtual void Progress(const RepairProgressRecord& record) = 0;
};

struct RepairEngineState;

class CRepairJob {
public:
    static constexpr int kDefaultMetaloop = 12;
    static constexpr int kDefaultMaxLines = 10000;
    static constexpr int kDefaultVideoInfo = 0x200000;

    CRepairJob();
    ~CRepairJob();
    CRepairJob(const CRepairJob&) = delete;
    CRepairJob& operator=(const CRepairJob&) = delete;

    int32_t Metaloop = kDefaultMetaloop;
    int32_t MaxLines = kDefaultMaxLines;
    int32_t VideoInfo = kDefaultVideoInfo;
    std::string TaskPath;
    RepairSink* FrameWindow = nullptr;
    std::atomic<int32_t> StopFlag{0};
    int32_t CheckThreads = 0;  // decoders of the output check; 0: one per core
    std::atomic<int32_t> Busy{0};
    int32_t FileCount0 = 0;
    int32_t FileCount1 = 0;
    int64_t ByteTotal1 = 0;
    int64_t ByteTotal0 = 0;
    std::string TargetPath;
    RepairProgressRecord Progress;
    std::unique_ptr<RepairEngineState> EngineState;
    std::vector<uint8_t> EngineBuffer;

    // Clears the progress record and releases the engine's objects.
    void Reset();
};

// The working folder the program starts with.
std::string DefaultRepairTaskPath();
