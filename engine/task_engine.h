#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/aes.h"
#include "engine/dvr_analyser.h"
#include "engine/settings.h"
#include "devices/device_selection.h"
#include "devices/source.h"
#include "engine/task_records.h"
#include "engine/task_store.h"
#include "engine/task_types.h"
#include "platform/task_file.h"

class CHtmlTableWriter;

// Holds the one recovery task of dvrsalv: its parameters, the open source, the
// task store, the loaded recordings and one analyser object per family slot.
class CTaskEngine {
public:
    // slots: the family table; null means no family is known (every dispatch does nothing).
    explicit CTaskEngine(const AnalyserSlotTable* slots = nullptr);
    ~CTaskEngine();
    CTaskEngine(const CTaskEngine&) = delete;
    CTaskEngine& operator=(const CTaskEngine&) = delete;

    // Entry operations.
    void StartParse();
    int LoadTask();
    int ContinueParse();
    int ReadTaskInfo(const std::string& folder);
    // 1 when the folder holds the four task files of a task, with a plausible
    // header and records written with this engine's key; the open task is untouched.
    int CheckTaskFolder(const std::string& folder) const;
    void CloseTask();
    void ResetStatus();
    bool OpenSource(const SourceDevice& device);
    int OpenSourceAndTaskFiles(CTaskMapStore::OpenMode mode);
    void CloseFiles();
    // Copies a filled record into the head, as New Task does.
    void CopyTaskRecord(const TaskRecord& record);

    void UpdateTimeRange(uint32_t start, uint32_t end);
    static std::string FormatDateKey(uint64_t key);
    static constexpr int ScanBufferSize() { return 1048576; }

    // Dispatch by the head's VideoType.
    std::string FormatFileTime(uint32_t time) const;
    std::string FormatFileDate(uint32_t time) const;
    int IsSameRecording(uint32_t fileStart, uint32_t clipEnd);
    int ReadPreviewStream(const ClipFileRecord* file, uint64_t offset, uint8_t* buffer, int32_t length);
    void CreateAllAnalysers();
    void DeleteAnalysers();
    // The object of a slot, made when missing and make is true; null for no slot.
    CDvrAnalyser* SlotObject(int slot, bool make);
    CDvrAnalyser* TaskAnalyser(bool make);
    const AnalyserSlotTable* SlotTable() const { return slotTable_; }

    // Export of recordings.
    int ExportFile();
    int CreateOutputFile(platform::TaskFile& out);
    void CopyDeviceRange(platform::TaskFile& out, uint64_t sourceOffset, int64_t length);
    // Seeks the output to outputOffset, then copies as CopyDeviceRange.
    void CopyDeviceRangeAt(platform::TaskFile& out, uint64_t sourceOffset, int64_t outputOffset, int64_t length);
    void ResetExportCounters();
    // Report.
    // 1 written; 0 when the file could not be created or written (logged).
    int WriteTaskReport(const std::string& path);
    void WriteReportTaskInfo(CHtmlTableWriter& w);
    void WriteReportResult(CHtmlTableWriter& w);
    void WriteReportFiles(CHtmlTableWriter& w);
    void WriteReportReadErrors(CHtmlTableWriter& w);
    void WriteReportMissingFrames(CHtmlTableWriter& w);

    // DVR-system detection. start < 0 or length < 1: the superblocks and five
    // sampled windows of the selection; otherwise every byte offset of the range.
    // Uses its own read-only source handle and analyser objects, so an open task is
    // untouched. Fills detectionResults, ascending by hits.
    void DetectDvrSystem(const DeviceSelection& sel, int64_t start, int64_t length);
    // Signature flags of detection (kDetect* bits).
    enum : uint32_t {
        kDetectHikvisio = 1u << 0,
        kDetectBrainair = 1u << 1,
        kDetectCqfs = 1u << 2,
        kDetectWfs04 = 1u << 3,
        kDetectWfsExt1 = 1u << 4,
        kDetectJvbk512 = 1u << 5,
        kDetectJvbk1024 = 1u << 6,
        kDetectUwar128K = 1u << 7,
        kDetectUwar256M = 1u << 8,
        kDetectDhfs = 1u << 9,
    };
    static uint32_t ProbeSuperblocks(CTaskEngine& probe, const DeviceSelection& sel);
    // Folds hit counts by type into the ranking, the generic family spread over 51..96.
    static std::vector<DvrDetectionResult> FoldDetectionHits(const std::map<int, int>& hits);

    // Sends the status record to the frame, synchronously.
    void SendStatus();
    // Kind-1 line under "System".
    void LogLine(const std::string& text);
    // The same, telling a failure.
    void LogFailure(const std::string& text);
    bool StopRequested() const { return head.StopRequested(); }
    void RequestStop() { head.stopFlag.store(1); }
    // Stop cut the last scan short: it resumes before the range's end.
    bool ScanStopped() const { return StopRequested() && head.resumePosition < head.startOffset + head.length; }
    // End of the task's range [start, start + length), cut to the source's size when
    // that is known, so no scan walks windows that cannot exist.
    int64_t RangeEnd();
    // The last read of the source failed because it lay past the source's end.
    bool SourceEndReached() const { return source.status != kSourceOk && source.failedAtEnd; }
    // Kind-1 lines counting the recordings the last load left out, by setting.
    void LogHiddenRecordings();
    // Kind-1 line naming what is damaged in a task file.
    void LogCorruptTask(const std::string& detail);
    // Reads through the task's source handle; delivered as ReadDeviceBytes.
    int32_t ReadSource(int64_t offset, void* buffer, int32_t length, int32_t* delivered = nullptr) {
        return ReadDeviceBytes(source, head.sourceDevice.get(), offset, buffer, length, delivered);
    }

    TaskRecord head;
    TaskStatusRecord status;
    std::unique_ptr<CTaskMapStore> store;
    std::multimap<uint64_t, ClipFileRecord> files;  // loaded file map, by FileDateKey
    SourceHandle source;
    ScanSettings settings;
    ExportOptions exportOptions;
    int64_t exportTotalBytes = 0;
    int64_t exportTotalFiles = 0;
    const ClipFileRecord* currentFile = nullptr;
    // Set when a write to the export file of the current recording failed.
    bool exportWriteFailed = false;
    // Source ranges the export of the current recording could not read (written as zeros).
    std::vector<UnreadableRange> exportUnreadable;
    // Recordings exported with read errors, by the offset of their run: the report marks them.
    std::map<int64_t, std::vector<UnreadableRange>> exportReadErrors;
    // Recordings exported with stretches of missing frames, by the offset of their run:
    // the lines that name them.
    std::map<int64_t, std::vector<std::string>> exportMissingFrames;
    std::array<int, 256> detectionHits{};
    std::vector<DvrDetectionResult> detectionResults;
    // Bytes probed in each sampled window of detection (tests shrink it).
    int64_t detectionSampleWindow = 0x200000;
    std::vector<MaskRange> fileMask;
    // What the last load met: the recordings the task files hold, and those the
    // minimum file size and the File Mask's time ranges left out of the list.
    struct LoadTally {
        int64_t found = 0;
        int64_t belowMinSize = 0;
        int64_t outsideMask = 0;
    };
    LoadTally loadTally;
    AesContext aes;
    // Clips the clip map holds before a scan flushes it (more than this many).
    size_t clipFlushThreshold = CTaskMapStore::kDefaultFlushThreshold;

private:
    bool OpenTaskSource();
    void ComputeKeySchedule();

    const AnalyserSlotTable* slotTable_;
    std::array<std::unique_ptr<CDvrAnalyser>, kAnalyserSlotCount> slots_;
};

// Checksums of an exported file, as log lines; nothing when no checksum is on.
void ComputeChecksums(CTaskEngine& engine, const std::string& path);
