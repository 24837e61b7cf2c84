#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/task_engine.h"
#include "common/text_utils.h"

namespace {

std::string ExportFileName(const CTaskEngine& e, const ClipFileRecord& r) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRId64, r.runOffset);
    return e.FormatFileTime(r.startTime) + "-" + e.FormatFileTime(r.endTime) + "#" + number + "." +
           SafeFileType(e.head.fileType);
}

}  // namespace

int CTaskEngine::CreateOutputFile(platform::TaskFile& out) {
    if (!currentFile) return -1;
    const ClipFileRecord& r = *currentFile;
    const std::string channelFolder = platform::JoinPath(exportOptions.exportRoot, "channel" + std::to_string(r.channel));
    // An existing folder is the normal case; a folder that cannot be made is
    // why the file cannot be.
    int folderError = platform::CreateDirectories(channelFolder) ? 0 : errno;
    // A family without date texts leaves the file in the channel folder.
    const std::string dateText = FormatFileDate(r.startTime);
    const std::string dateFolder =
        dateText.empty() ? channelFolder : platform::JoinPath(channelFolder, SafePathComponent(dateText));
    if (!platform::CreateDirectories(dateFolder) && folderError == 0) folderError = errno;
    const std::string path = platform::JoinPath(dateFolder, SafePathComponent(ExportFileName(*this, r)));

    {
        platform::TaskFile probe;
        if (probe.Open(path, platform::TaskFile::ModeRead)) {
            probe.Close();
            if (exportOptions.existingFileMode == 1) {
                LogLine("Skiped -> " + path);
                return 1;
            }
        }
    }
    if (!out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) {
        LogFailure("Failed -> " + path + ": " + WriteFailureText(folderError ? folderError : out.LastError(), 0));
        return -1;
    }
    return 0;
}

void CTaskEngine::CopyDeviceRange(platform::TaskFile& out, uint64_t sourceOffset, int64_t length) {
    if (length <= 0 || exportWriteFailed) return;
    if (!CopySourceRange(source, head.sourceDevice.get(), sourceOffset, length, out,
                         [this] { return StopRequested(); }, &exportUnreadable))
        exportWriteFailed = true;
}

void CTaskEngine::CopyDeviceRangeAt(platform::TaskFile& out, uint64_t sourceOffset, int64_t outputOffset,
                                    int64_t length) {
    if (length <= 0 || exportWriteFailed) return;
    if (outputOffset < 0 || !out.Seek(outputOffset)) {
        exportWriteFailed = true;
        return;
    }
    CopyDeviceRange(out, sourceOffset, length);
}

void CTaskEngine::ResetExportCounters() {
    status.kind = 0;
    status.parsing = 0;
    status.value = 0;
    status.bytes = 0;
    status.fileCount = 0;
    status.sectors = 0;
    status.bytesSinceRangeLine = 0;  // earliest and latest stay
    status.recoverLine.clear();
    status.text.clear();
    head.stopFlag.store(0);
    exportTotalBytes = 0;
    exportTotalFiles = 0;
    currentFile = nullptr;
    exportWriteFailed = false;
}

int CTaskEngine::ExportFile() {
    platform::TaskFile out;
    exportWriteFailed = false;
    exportUnreadable.clear();
    const int r = CreateOutputFile(out);
    if (r != 0) {
        status.fileCount += 1;
        return r < 0 ? -1 : 1;
    }
    const std::string path = out.Path();

    const int slot = SlotForVideoType(head.videoType);
    if (CDvrAnalyser* a = TaskAnalyser(true)) {
        if (SlotExportTakesMapLength(slot)) {
            const int64_t mapLength = store ? store->File(CTaskMapStore::kAttr003).Length() : 0;
            if (mapLength > 0) a->ExportClip(out, mapLength);
        } else {
            a->ExportClip(out, -1);
        }
    }
    const int writeError = out.LastError();
    const int64_t written = out.Length();
    out.Close();

    if (exportWriteFailed) {
        status.fileCount += 1;
        // A partial file would be skipped as done by the next run.
        std::remove(path.c_str());
        // No system error: the writer refused the recording, with a line of its own.
        LogFailure(writeError != 0 ? "Failed -> " + path + ": " + WriteFailureText(writeError, written)
                                   : "Failed -> " + path);
        exportWriteFailed = false;
        return -1;
    }
    // The path is logged once the file is written, never for one removed;
    // the message still shows this file as the one under way.
    status.recoverLine = path;
    status.kind = kStatusExportProgress;
    SendStatus();
    status.fileCount += 1;
    // The file is kept with zeros where the source could not be read; the log
    // and the report say where.
    if (!exportUnreadable.empty()) {
        LogLine("Read error -> " + path + ": unreadable source bytes written as zeros at " +
                UnreadableRangesText(exportUnreadable));
        exportReadErrors[currentFile ? currentFile->runOffset : -1] = exportUnreadable;
        exportUnreadable.clear();
    }
    // The export joins what lies on either side of a hole: name each one.
    if (CDvrAnalyser* a = TaskAnalyser(true); a && currentFile) {
        std::vector<std::string> missing = a->MissingFrameLines(*currentFile);
        for (const std::string& line : missing) LogLine(line);
        if (!missing.empty()) exportMissingFrames[currentFile->runOffset] = std::move(missing);
    }
    ComputeChecksums(*this, path);
    return 0;
}
