// dvrsalv's export over a source with unreadable sectors: the recording is kept
// with zeros in their place, one line names the ranges, the report marks it.
#include <gtest/gtest.h>

#include <filesystem>

#include "analysers/shared_loaders.h"
#include "fixtures/export_task_fixture.h"
#include "fixtures/test_support.h"
#include "platform/raw_device.h"

namespace {

using fixtures::ExportTask;
using fixtures::FakeAnalyser;

// A plain function pointer can carry no capture, so the ranges that FailBadSectors checks live in
// this global, which the test fills before setting the hook.
int64_t gBad[2][2];  // two failing ranges [from, to)
// Fails a read when [offset, offset + length) overlaps any range. For example, a 512-byte read at
// 0x1600 overlaps [0x1400, 0x1800), while one at 0x1800 does not.
bool FailBadSectors(const std::string&, int64_t offset, int64_t length) {
    for (const auto& r : gBad)
        if (offset < r[1] && offset + length > r[0]) return true;
    return false;
}

TEST(ExportReadErrors, UnreadableSectorsAreZerosInAKeptFileAndLoggedOnce) {
    setenv("TZ", "UTC", 1);
    tzset();
    ExportTask t(24, 0x40000);
    FakeAnalyser::exportHook = [](CTaskEngine& e, platform::TaskFile& out, int64_t) { JooanExportClip(e, out); };
    const uint32_t start = 1556706030;
    ClipRecord a{1, 3, start, start + 10, 0, 0x1000, 0x2000};
    ClipRecord b{0, 3, start + 10, start + 20, -1, 0x8000, 0x1234};
    ClipFileRecord rec{3, start, start + 20, 0x2000 + 0x1234, t.AppendClips({a, b}), 2 * kClipRecordSize};
    t.engine->files.emplace(0, rec);
    t.engine->ResetExportCounters();
    t.engine->currentFile = &t.engine->files.begin()->second;
    const auto before = ExportTask::ReadFile(t.imagePath);

    // Two sectors inside the first clip, next to each other, and one in the second.
    gBad[0][0] = 0x1400, gBad[0][1] = 0x1800;
    gBad[1][0] = 0x8200, gBad[1][1] = 0x8400;
    // The hook is cleared right after ExportFile, so no later read in this test passes through it.
    platform::RawDevice::SetFaultHookForTesting(FailBadSectors);
    const int result = t.engine->ExportFile();
    platform::RawDevice::SetFaultHookForTesting(nullptr);

    EXPECT_EQ(result, 0);
    // With TZ set to UTC, the start time 1556706030 names the folder and file as 10:20:30 on
    // 2019-05-01, twenty seconds long. #0 is the run offset of the first clips appended.
    const std::string path = t.exportRoot + "/channel3/2019-05-01/2019-05-01 10-20-30-2019-05-01 10-20-50#0.dav";
    auto expected = t.SourceBytes(0x1000, 0x2000);
    const auto tail = t.SourceBytes(0x8000, 0x1234);
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The zeros sit at output offsets. In clip a they run from 0x1400 - 0x1000 = 0x400 to 0x800,
    // and in clip b from 0x2000 + (0x8200 - 0x8000) = 0x2200 to 0x2400. The log line gives source
    // offsets instead: 5120 = 0x1400 and 33280 = 0x8200.
    std::fill(expected.begin() + 0x400, expected.begin() + 0x800, 0);
    std::fill(expected.begin() + 0x2000 + 0x200, expected.begin() + 0x2000 + 0x400, 0);
    EXPECT_EQ(ExportTask::ReadFile(path), expected);
    EXPECT_EQ(t.frame.log, (std::vector<std::string>{
                               "Recover: " + path,
                               "System: Read error -> " + path +
                                   ": unreadable source bytes written as zeros at offset 5120 length 1024, "
                                   "offset 33280 length 512"}));

    const std::string report = t.dir / "report.html";
    t.engine->WriteTaskReport(report);
    const std::string page = fixtures::DecodeUtf16Page(ExportTask::ReadFile(report));
    EXPECT_NE(page.find("Exported With Read Errors"), std::string::npos);
    EXPECT_NE(page.find("Exported with read errors"), std::string::npos);
    EXPECT_NE(page.find("offset 5120 length 1024, offset 33280 length 512"), std::string::npos) << page;
    EXPECT_EQ(ExportTask::ReadFile(t.imagePath), before);
}

}  // namespace
