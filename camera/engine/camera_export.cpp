#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "camera/engine/camera_task_engine.h"
#include "common/text_utils.h"

namespace {

// "<start>-<end>#<record offset>.<file type>", one safe file name: the file type
// comes from the task header.
std::string ExportFileName(const CCameraTaskEngine& e, const LoadedFileEntry& f) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu64, f.recordOffset);
    return SafePathComponent(e.FormatFileDateTime(f.startTime) + "-" + e.FormatFileDateTime(f.endTime) + "#" +
                             number + "." + e.task.fileType);
}

}  // namespace

void CCameraTaskEngine::ResetExportCounters() {
    progress.Clear();
    task.stopFlag.store(0);
    exportByteTotal = 0;
    exportFileTotal = 0;
    currentExportFile = nullptr;
    exportWriteFailed = false;
    exportWriteError = 0;
    exportStopped = false;
    exportUnreadable.clear();
    exportMissing = 0;
    exportCutShort = 0;
    exportCutShortLeast = 0;
    exportContinued.clear();
    exportPictureLeftOut.clear();
    exportLostPictures.clear();
    currentExportPath.clear();
}

int CCameraTaskEngine::OpenExportFile(platform::TaskFile& out) {
    if (!currentExportFile) return -1;
    const LoadedFileEntry& f = *currentExportFile;
    const std::string folder = platform::JoinPath(exportOptions.exportRoot, FormatFileDate(f.startTime));
    const std::string path = platform::JoinPath(folder, ExportFileName(*this, f));
    // Without a root the files would land wherever the program was started.
    if (exportOptions.exportRoot.empty()) {
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "CreateFile error -> " + path);
        return -1;
    }
    // An existing folder is the normal case; one that cannot be made is why the file cannot be.
    const int folderError = platform::CreateDirectories(folder) ? 0 : errno;
    {
        platform::TaskFile probe;
        if (probe.Open(path, platform::TaskFile::ModeRead)) {
            probe.Close();
            if (exportOptions.existingFileMode == 1) {
                PostStatus(kProgressLogLine, kStepExport, kColourNormal, "Skip", "File exists -> " + path);
                return 1;
            }
        }
    }
    if (!out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) {
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "CreateFile error -> " + path + ": " + WriteFailureText(folderError ? folderError : out.LastError(), 0));
        return -1;
    }
    currentExportPath = path;
    return 0;
}

int CCameraTaskEngine::ExportFile() {
    if (!currentExportFile) return 0;
    platform::TaskFile out;
    exportWriteFailed = false;
    exportWriteError = 0;
    exportStopped = false;
    exportWritten = false;
    currentExportPath.clear();
    exportUnreadable.clear();
    exportMissing = 0;
    exportCutShort = 0;
    exportCutShortLeast = 0;
    exportContinued.clear();
    exportPictureLeftOut.clear();
    exportLostPictures.clear();
    exportLeftOut.clear();
    exportEndNotFound.clear();
    ICameraAnalyser* analyser = TaskAnalyserOrLine(kStepExport);
    const int opened = analyser ? OpenExportFile(out) : -1;
    if (opened != 0) {
        progress.counter2 += 1;
        return opened == 1 ? 1 : 0;
    }
    const std::string path = out.Path();
    const uint64_t redBefore = redLines;
    const bool written = analyser->ExportFile(out);
    const int writeError = exportWriteError ? exportWriteError : out.LastError();
    out.Close();
    progress.counter2 += 1;
    if (exportWriteFailed || (!written && !exportStopped)) {
        std::error_code sizeError;
        const auto partial = std::filesystem::file_size(path, sizeError);
        // A partial file would be skipped as done by the next run.
        std::remove(path.c_str());
        // Every removed export gets a line: a failed write, the analyser's
        // own reason, or where it gave none, this one.
        if (exportWriteFailed)
            PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                       writeError != 0 ? "CreateFile error -> " + path + ": " +
                                             WriteFailureText(writeError, sizeError ? 0 : int64_t(partial))
                                       : "CreateFile error -> " + path);
        else if (redLines == redBefore)
            PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                       "Nothing exported from the task record of this file: file removed -> " + path);
        exportWriteFailed = false;
        exportMissing = 0;
        exportCutShort = 0;
        exportCutShortLeast = 0;
        exportContinued.clear();
        exportPictureLeftOut.clear();
        exportLostPictures.clear();
        exportUnreadable.clear();
        return 0;
    }
    // A file with nothing in it is no export.
    std::error_code sizeError;
    if (!exportStopped && std::filesystem::file_size(path, sizeError) == 0 && !sizeError) {
        std::remove(path.c_str());
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "Nothing to write -> " + path);
        exportMissing = 0;
        exportCutShort = 0;
        exportCutShortLeast = 0;
        exportContinued.clear();
        exportPictureLeftOut.clear();
        exportLostPictures.clear();
        exportUnreadable.clear();
        return 0;
    }
    // The file is written: its line, then what it lacks.
    PostStatus(kProgressLogLine, kStepExport, kColourNormal, "Recover", path);
    // Stop keeps what was written.
    if (exportStopped) PostStatus(kProgressLogLine, kStepExport, kColourNormal, "Recover", "Export stopped -> " + path);
    // A file cut by the end of the source keeps what lies on it.
    if (exportMissing > 0) {
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "Source ends -> " + path + ": " + std::to_string(exportMissing) +
                       " bytes of the file lie past the end of the source and are missing");
        exportCutFiles[currentExportFile->recordOffset] = exportMissing;
        exportMissing = 0;
    }
    // A file cut short where the card goes on: its end was overwritten.
    if (exportCutShort > 0) {
        // Counted from where its whole pictures end; what lies between there
        // and another file's start may still be its own (sound).
        const std::string most = std::to_string(exportCutShort);
        const std::string count = exportCutShortLeast >= exportCutShort ? most
                                  : exportCutShortLeast > 0
                                      ? "between " + std::to_string(exportCutShortLeast) + " and " + most
                                      : "up to " + most;
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "File cut short -> " + path + ": " + count +
                       " bytes of the file are missing: its media data box states them, but the card holds other "
                       "data after its last whole picture");
        exportShortFiles[currentExportFile->recordOffset] = count;
        exportCutShort = 0;
    }
    exportCutShortLeast = 0;
    if (!exportContinued.empty())
        PostStatus(kProgressLogLine, kStepExport, kColourNormal, "Recover", "Stream continued -> " + path + ": " + exportContinued);
    exportContinued.clear();
    if (!exportPictureLeftOut.empty())
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "Picture left out -> " + path + ": " + exportPictureLeftOut);
    exportPictureLeftOut.clear();
    if (!exportLostPictures.empty()) {
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "Pictures lost -> " + path + ": " + exportLostPictures);
        exportLostPictureFiles[currentExportFile->recordOffset] = exportLostPictures;
    }
    exportLostPictures.clear();
    for (const std::string& text : exportLeftOut)
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "Sound left out -> " + path + ": " + text);
    exportLeftOut.clear();
    if (!exportEndNotFound.empty())
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "Clip end not found -> " + path + ": " + exportEndNotFound);
    exportEndNotFound.clear();
    // The file is kept with zeros where the source could not be read; the log
    // and the report say where.
    if (!exportUnreadable.empty()) {
        PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                   "Read error -> " + path + ": unreadable source bytes written as zeros at " +
                       UnreadableRangesText(exportUnreadable));
        exportReadErrors[currentExportFile->recordOffset] = exportUnreadable;
        exportUnreadable.clear();
    }
    exportWritten = !exportStopped;
    ComputeCameraChecksums(*this, path);
    return 1;
}

void CCameraTaskEngine::CopyDeviceRange(platform::TaskFile& out, uint64_t sourceOffset, int64_t length,
                                        uint64_t outputOffset) {
    if (length <= 0 || exportWriteFailed) return;
    if (outputOffset > uint64_t(INT64_MAX) || !out.Seek(int64_t(outputOffset))) {
        exportWriteFailed = true;
        return;
    }
    if (!CopySourceRange(source, task.source.get(), sourceOffset, length, out, [this] { return StopRequested(); },
                         &exportUnreadable))
        exportWriteFailed = true;
    else if (length > 1048576 && StopRequested())
        exportStopped = true;
}
