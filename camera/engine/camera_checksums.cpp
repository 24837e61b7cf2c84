// Checksums of an exported camera file: every switched-on algorithm over the
// whole file in one read pass, one log line each under "CheckSum".
#include "camera/engine/camera_task_engine.h"
#include "digests/checksum_run.h"

namespace {

void Line(CCameraTaskEngine& task, int32_t colour, const char* title, const std::string& text) {
    task.PostStatus(kProgressLogLine, kStepExport, colour, title, text);
}

}  // namespace

void ComputeCameraChecksums(CCameraTaskEngine& task, const std::string& path) {
    ChecksumRun run(task.settings.checksumFlags);
    if (!run.Any()) return;
    platform::TaskFile file;
    if (!file.Open(path, platform::TaskFile::ModeRead)) return;
    // The length as opened bounds the read; a file that shrinks later fails the read.
    const int64_t length = file.Length();
    Line(task, kColourNormal, "CheckSum", "Getting CheckSum information for this file");
    const ChecksumReadResult result = FeedChecksumRun(file, length, run, [&task] { return task.StopRequested(); });
    file.Close();
    // Values over part of the file are not the file's checksums: none are logged.
    if (result == ChecksumReadResult::kFailed) {
        Line(task, kColourRed, "Error", "CheckSum failed, read error -> " + path);
        return;
    }
    if (result == ChecksumReadResult::kStopped) {
        Line(task, kColourNormal, "CheckSum", "CheckSum stopped");
        return;
    }
    for (const std::string& line : run.FinalLines()) Line(task, kColourNormal, "CheckSum", line);
}
