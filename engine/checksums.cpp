// Checksums of an exported file: every switched-on algorithm over the whole
// file in one read pass, one log line each.
#include "digests/checksum_run.h"
#include "engine/task_engine.h"
#include "platform/task_file.h"

void ComputeChecksums(CTaskEngine& engine, const std::string& path) {
    ChecksumRun run(engine.settings.checksumFlags);
    if (!run.Any()) return;
    platform::TaskFile file;
    if (!file.Open(path, platform::TaskFile::ModeRead)) return;
    // The length as opened bounds the read; a file that shrinks later fails the read.
    const int64_t length = file.Length();
    engine.LogLine("CheckSum ......");
    const ChecksumReadResult result =
        FeedChecksumRun(file, length, run, [&engine] { return engine.StopRequested(); });
    file.Close();
    if (result == ChecksumReadResult::kFailed) {
        engine.LogLine("CheckSum failed, read error -> " + path);
        return;
    }
    if (result == ChecksumReadResult::kStopped) {
        engine.LogLine("CheckSum stopped");
        return;
    }
    for (const std::string& line : run.FinalLines()) engine.LogLine(line);
}
