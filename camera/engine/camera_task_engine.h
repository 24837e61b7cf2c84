#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/engine/camera_analyser.h"
#include "camera/engine/camera_settings.h"
#include "camera/engine/camera_task_files.h"
#include "camera/engine/camera_task_types.h"
#include "common/aes.h"
#include "common/export_options.h"
#include "devices/source.h"
#include "platform/task_file.h"

class CHtmlTableWriter;

// The task object of camsalv and recsalv: at most one camera task with its
// source, its four task files, its loaded file list, the user settings and the
// one analyser that its parse method selects. Everything it says goes out
// through PostStatus in its one progress record.
class CCameraTaskEngine {
public:
    // profile: the program's analyser choice and tables (camsalv when null).
    explicit CCameraTaskEngine(const CameraProgramProfile* profile = nullptr,
                               const CameraFixedValues& fixed = DefaultCameraFixedValues());
    ~CCameraTaskEngine();
    CCameraTaskEngine(const CCameraTaskEngine&) = delete;
    CCameraTaskEngine& operator=(const CCameraTaskEngine&) = delete;

    // Closes the task: task files, analysers, the file list and the source. The
    // task record, the settings and the export options stay.
    void ReleaseAnalysers();
    // Makes a closed task-file set when there is none, clears the progress record
    // and the stop flag.
    void ResetCounters();
    // A new scan: source and task files (emptied) open, then the analyser's parse job.
    int StartParse();
    // Opens the source and the existing task files and lists the task's files.
    void LoadTask();
    // Resumes the scan of the loaded task.
    int ContinueParse();
    // Reads the task header of the folder into the task record and the settings:
    // 1 done, 0 when Attr001.map does not open or is shorter than its header.
    int ReadTaskInfo(const std::string& folder);
    // Test open of a source, read-only; always 0.
    int CheckSourceDevice(const SourceDevice* device);

    // Sets the kind, step, colour and texts of the record and sends it to the frame.
    void PostStatus(uint8_t kind, uint8_t step, int32_t colour, std::string title, std::string text);
    void ResetProgressRecord() { progress.Clear(); }

    std::string FormatFileDateTime(uint64_t seconds) const;
    std::string FormatFileDate(uint32_t seconds) const;
    static std::string FormatDateKey(uint32_t key);
    // Lists a file under the DateNumber of its start day.
    void AddLoadedFile(const LoadedFileEntry& entry);
    // Counts a file the load met; true when its class passes the File Mask, so it is listed.
    bool PassesFileMask(uint8_t fileClass);
    // What the last load met: every file its records describe, and those the File
    // Mask left out (their class bits together).
    struct LoadTally {
        uint64_t found = 0;
        uint64_t hidden = 0;
        uint8_t hiddenClasses = 0;
    };
    LoadTally loadTally;

    // Export of the current file (camera_export.cpp).
    int ExportFile();
    // 0 created and open in out, 1 skipped (exists and skip mode), -1 not created.
    int OpenExportFile(platform::TaskFile& out);
    // Copies length bytes of the source from sourceOffset to out at outputOffset;
    // unreadable bytes reach the output as zeros.
    void CopyDeviceRange(platform::TaskFile& out, uint64_t sourceOffset, int64_t length, uint64_t outputOffset);
    void ResetExportCounters();

    // The HTML report of the loaded task (camera_report.cpp); false when it could not be written.
    bool WriteTaskReport(const std::string& path);

    bool StopRequested() const { return task.StopRequested(); }
    void RequestStop() { task.stopFlag.store(1); }
    uint64_t ScanStepSize() const { return fixed.ScanStepSize(); }
    // Reads through the task's source; the status of the read.
    int32_t ReadSource(uint64_t offset, void* buffer, int32_t length);

    const CameraProgramProfile& Profile() const { return *profile_; }
    CameraAnalyserKind AnalyserKind() const;
    // The analyser of the task's parse method, made when missing and make is true;
    // null when the program has none for that method.
    ICameraAnalyser* TaskAnalyser(bool make);
    // TaskAnalyser(true), or null after a red line in the step when there is none.
    ICameraAnalyser* TaskAnalyserOrLine(uint8_t step);
    // The analyser of a kind, or null when none was made.
    ICameraAnalyser* AnalyserOf(CameraAnalyserKind kind) const;

    CameraTaskRecord task;
    TaskProgressRecord progress;
    SourceHandle source;
    CameraScanSettings settings;
    uint8_t fileStateMask = kAllFileClasses;
    std::vector<std::string> sampleFileList;
    ExportOptions exportOptions;
    uint64_t exportByteTotal = 0;
    uint64_t exportFileTotal = 0;
    const LoadedFileEntry* currentExportFile = nullptr;
    AesContext aes;
    CameraFixedValues fixed;
    std::unique_ptr<CameraTaskFileSet> fileSet;
    LoadedFileMap loadedFiles;
    // Set when a write to the current export file failed.
    bool exportWriteFailed = false;
    // The system's error number behind a failed write that did not go through
    // the export file object (the MP4 writer); 0 when none is known.
    int exportWriteError = 0;
    // Set when Stop cut the current export file short.
    bool exportStopped = false;
    // Set when the current export file was written whole and kept.
    bool exportWritten = false;
    // Red log lines posted so far: tells whether an export said why it failed.
    uint64_t redLines = 0;
    // The output file of the export under way (its "Recover" line comes once it is written).
    std::string currentExportPath;
    // Source ranges the current export could not read (written as zeros).
    std::vector<UnreadableRange> exportUnreadable;
    // Bytes of the current export file that lie past the end of the source.
    uint64_t exportMissing = 0;
    // What the current export file does not carry of its recording (its sound):
    // one line each after its "Recover" line.
    std::vector<std::string> exportLeftOut;
    // For a fragmented clip whose end was not found: what is known to be missing.
    std::string exportEndNotFound;
    // Files exported with read errors, by the offset of their record: the report marks them.
    std::map<uint64_t, std::vector<UnreadableRange>> exportReadErrors;
    // Files exported cut by the end of the source, by the offset of their record:
    // the bytes missing; the report lists them.
    std::map<uint64_t, uint64_t> exportCutFiles;
    // Bytes of the current export file that its media data box states beyond
    // what was found of it on the card, where the card goes on (its end
    // overwritten); the files exported so, by record offset, with those bytes.
    uint64_t exportCutShort = 0;
    // The least of exportCutShort that is sure (equal: exact; 0: not known).
    uint64_t exportCutShortLeast = 0;
    // Where a stream packed in pieces goes on in the next piece's export ("" not so).
    std::string exportContinued;
    // A picture left out of the export, and why; "" none.
    std::string exportPictureLeftOut;
    std::map<uint64_t, std::string> exportShortFiles;  // the count as the log gives it
    // The pictures of the current export file that may not be as recorded
    // (missing, placed without certainty, decoded after such), named; "" none.
    // The files exported so, by record offset, with that text.
    std::string exportLostPictures;
    std::map<uint64_t, std::string> exportLostPictureFiles;

private:
    // The line counting the files the File Mask left out of the last load.
    void LogMaskedFiles();
    bool OpenTaskSource();
    void ExpandTaskKey();
    void CloseTaskFiles();
    void WriteReportTaskInfo(CHtmlTableWriter& w);
    void WriteReportFiles(CHtmlTableWriter& w);
    void WriteReportReadErrors(CHtmlTableWriter& w);
    void WriteReportCutFiles(CHtmlTableWriter& w);
    void WriteReportShortFiles(CHtmlTableWriter& w);
    void WriteReportLostPictures(CHtmlTableWriter& w);

    const CameraProgramProfile* profile_;
    std::array<std::unique_ptr<ICameraAnalyser>, kCameraAnalyserKinds> analysers_;
};

// Logs the switched-on checksums of an exported file; nothing when none is on.
void ComputeCameraChecksums(CCameraTaskEngine& task, const std::string& path);

// Whether the open task files hold what a task of their parse method writes,
// deciphered with the task's key: a whole header, whole records, record lengths
// that chain to the end of their file, and first records that read as records.
bool CheckCameraTaskFiles(CCameraTaskEngine& task);
