#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysers/shared_loaders.h"
#include "fixtures/export_task_fixture.h"
#include "fixtures/small_mounts.h"

namespace {

using fixtures::ExportTask;
using fixtures::FakeAnalyser;

// 2019-05-01 10:20:30 and 11:20:30 UTC.
constexpr uint32_t kStart = 1556706030;
constexpr uint32_t kEnd = 1556709630;

// The writer of the test slot: the shared segment writer.
void JooanWriter(CTaskEngine& e, platform::TaskFile& out, int64_t) { JooanExportClip(e, out); }

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        FakeAnalyser::exportHook = &JooanWriter;
        // 50 records ahead, so that the recording's run sits at 1850.
        std::vector<ClipRecord> filler(50);
        t.AppendClips(filler);
        ClipRecord a{1, 3, kStart, kStart + 10, 0, 0x1000, 0x800};
        ClipRecord b{0, 3, kStart + 10, kEnd, -1, 0x3000, 0x1234};
        rec.channel = 3;
        rec.startTime = kStart;
        rec.endTime = kEnd;
        rec.totalSize = 0x800 + 0x1234;
        rec.runOffset = t.AppendClips({a, b});
        rec.runLength = 2 * kClipRecordSize;
        expected = t.SourceBytes(0x1000, 0x800);
        auto tail = t.SourceBytes(0x3000, 0x1234);
        expected.insert(expected.end(), tail.begin(), tail.end());
        t.engine->ResetExportCounters();
        t.engine->currentFile = &rec;
    }
    std::string ExpectedPath() const {
        return t.exportRoot + "/channel3/2019-05-01/2019-05-01 10-20-30-2019-05-01 11-20-30#1850.dav";
    }

    ExportTask t;
    ClipFileRecord rec;
    std::vector<uint8_t> expected;
};

TEST_F(ExportTest, WritesRecordingIntoChannelDateTree) {
    ASSERT_EQ(rec.runOffset, 1850);
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(ExportTask::ReadFile(ExpectedPath()), expected);
    EXPECT_EQ(t.engine->status.fileCount, 1);
    EXPECT_EQ(t.engine->status.bytes, rec.totalSize);
    // The path reaches the log once, when the file is written: one kind-5
    // message per clip, and the last with the path.
    ASSERT_EQ(t.frame.log.size(), 1u);
    EXPECT_EQ(t.frame.log[0], "Recover: " + ExpectedPath());
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 3);
    EXPECT_TRUE(t.frame.failures.empty());
    // The evidence is only read.
    EXPECT_TRUE(ExportTask::ReadFile(t.imagePath) == t.SourceBytes(0, t.sourceSize));
}

TEST_F(ExportTest, ExistingFileIsSkippedOrOverwrittenByMode) {
    ASSERT_EQ(t.engine->ExportFile(), 0);
    {
        std::ofstream(ExpectedPath(), std::ios::binary | std::ios::trunc) << std::string(0x4000, 'x');
    }
    t.frame.log.clear();

    t.engine->exportOptions.existingFileMode = 1;
    EXPECT_EQ(t.engine->ExportFile(), 1);
    EXPECT_EQ(t.engine->status.fileCount, 2);
    ASSERT_EQ(t.frame.log.size(), 1u);
    EXPECT_EQ(t.frame.log[0], "System: Skiped -> " + ExpectedPath());
    EXPECT_EQ(ExportTask::ReadFile(ExpectedPath()).size(), 0x4000u);

    t.engine->exportOptions.existingFileMode = 2;
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(t.engine->status.fileCount, 3);
    EXPECT_EQ(ExportTask::ReadFile(ExpectedPath()), expected);  // truncated, then written again
}

TEST_F(ExportTest, UncreatableFileFailsSayingWhy) {
    // The export root is a plain file, so no folder can be made below it.
    std::ofstream(t.exportRoot) << "file";
    EXPECT_EQ(t.engine->ExportFile(), -1);
    EXPECT_EQ(t.engine->status.fileCount, 1);
    ASSERT_EQ(t.frame.log.size(), 1u);
    EXPECT_EQ(t.frame.log[0], "System: Failed -> " + ExpectedPath() + ": Not a directory; nothing written");
    EXPECT_EQ(t.frame.failures.size(), 1u);
}

TEST_F(ExportTest, ReadOnlyFolderFailsSayingWhyWithNoRecoverLine) {
    auto folder = fixtures::SmallMount::ReadOnly();
    if (!folder) GTEST_SKIP() << "no read-only folder: mounting is refused here";
    t.engine->exportOptions.exportRoot = folder->Path();
    const std::string path =
        folder->Path() + "/channel3/2019-05-01/2019-05-01 10-20-30-2019-05-01 11-20-30#1850.dav";

    EXPECT_EQ(t.engine->ExportFile(), -1);
    EXPECT_EQ(t.engine->status.fileCount, 1);
    EXPECT_EQ(t.frame.log, std::vector<std::string>{"System: Failed -> " + path + ": Read-only file system; nothing written"});
    EXPECT_EQ(t.frame.failures.size(), 1u);
}

TEST_F(ExportTest, FullDiskFailsSayingWhyAndHowFarWithNoRecoverLine) {
    // Room for one page: the first clip fits, the second fills the disk.
    const fixtures::FullFolder full(4096);
    t.engine->exportOptions.exportRoot = full.Path();
    const std::string path =
        full.Path() + "/channel3/2019-05-01/2019-05-01 10-20-30-2019-05-01 11-20-30#1850.dav";
    int r = 0;
    full.Run([&] { r = t.engine->ExportFile(); });

    EXPECT_EQ(r, -1);
    EXPECT_EQ(t.engine->status.fileCount, 1);
    // Not a "Recover" line for the file, which is not there: one red line
    // with the system's reason and the bytes that had been written.
    EXPECT_EQ(t.frame.log, std::vector<std::string>{"System: Failed -> " + path + ": " + full.Reason() + " after " +
                                                    std::to_string(full.Room()) +
                                                    " bytes written; the partial file removed"});
    EXPECT_EQ(t.frame.failures.size(), 1u);
    // No partial file is left to be skipped as done by the next run.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(t.engine->exportWriteFailed);
}

TEST_F(ExportTest, TextsFromTheTaskBecomeSafePathComponents) {
    t.slots[SlotForVideoType(24)].dateText = [](uint32_t) { return std::string("../../x/\x01y"); };
    t.engine->head.fileType = "../../etc/passwd";
    EXPECT_EQ(t.engine->ExportFile(), 0);
    const std::string path =
        t.exportRoot + "/channel3/______x__y/2019-05-01 10-20-30-2019-05-01 11-20-30#1850.dav";
    EXPECT_EQ(ExportTask::ReadFile(path), expected);
}

TEST(ExportTypes, NoWriterGivesAnEmptyCountedFile) {
    ExportTask t(0);
    ClipFileRecord rec{5, 100, 200, 10, 0, 37};
    t.engine->ResetExportCounters();
    t.engine->currentFile = &rec;
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(t.engine->status.fileCount, 1);
    // No time texts for type 0: the file sits in the channel folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(t.exportRoot + "/channel5/-#0.dav"));
    EXPECT_EQ(std::filesystem::file_size(t.exportRoot + "/channel5/-#0.dav"), 0u);
}

TEST(ExportTypes, MapLengthWritersGetTheLengthAndAreSkippedWhenEmpty) {
    ExportTask t(1);  // slot 0 takes the length of Attr003.map
    int64_t seen = -2;
    int calls = 0;
    FakeAnalyser::exportHook = [&](CTaskEngine&, platform::TaskFile&, int64_t len) { seen = len, ++calls; };
    ClipFileRecord rec{1, 100, 200, 10, 0, 37};
    t.engine->currentFile = &rec;
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(calls, 0);
    t.AppendClips({ClipRecord{}, ClipRecord{}});
    t.engine->exportOptions.existingFileMode = 2;
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 2 * kClipRecordSize);

    ExportTask j(24);  // other slots get -1
    FakeAnalyser::exportHook = [&](CTaskEngine&, platform::TaskFile&, int64_t len) { seen = len, ++calls; };
    j.engine->currentFile = &rec;
    EXPECT_EQ(j.engine->ExportFile(), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, -1);
}

TEST(CopyDeviceRange, PiecesStopFlagAndShortSource) {
    ExportTask t(24, 0x180000);
    struct Case {
        int64_t offset, length;
        bool stop;
        int64_t expectLength;
    };
    const Case cases[] = {
        {0, 0x100000, false, 0x100000},  // one piece
        {3, 0x100001, false, 0x100001},  // two pieces
        {7, 0x100000, true, 0x100000},   // one piece ignores the stop flag
        {7, 0x100001, true, 0},          // stop before the first piece
        {0x17F000, 0x2000, false, 0x2000},  // past the image end: zeros
        {0x17F003, 0x2000, false, 0x2000},  // the same from inside a sector
        {0xFFE01, 0x80400, false, 0x80400},  // chunks from a sector's middle, the last one short
        {0x17FFFF, 0x100001, false, 0x100001},  // the last byte, then two chunks of zeros
        {0, 0, false, 0},
        {0, -5, false, 0},
    };
    for (const auto& c : cases) {
        const std::string path = t.dir / "copy.bin";
        platform::TaskFile out;
        ASSERT_TRUE(out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
        t.engine->head.stopFlag.store(c.stop ? 1 : 0);
        t.engine->CopyDeviceRange(out, uint64_t(c.offset), c.length);
        out.Close();
        auto got = ExportTask::ReadFile(path);
        EXPECT_EQ(int64_t(got.size()), c.expectLength) << c.offset << "+" << c.length;
        EXPECT_TRUE(got == t.SourceBytes(c.offset, c.expectLength)) << c.offset << "+" << c.length;
    }
}

TEST(CopyDeviceRangeAt, WritesAtTheOutputOffsetOverWhatIsThere) {
    ExportTask t(24, 0x180000);
    struct Case {
        int64_t source, output, length;
        bool stop;
        bool fails;  // the output cannot be positioned
    };
    const Case cases[] = {
        {0x1000, 0, 0x800, false, false},        // start of the file
        {0x2000, 0x10, 0x20, false, false},      // inside the existing bytes
        {0x3000, 0x1F0, 0x40, false, false},     // over the end: the file grows
        {0x4000, 0x400, 0x10, false, false},     // past the end: a gap of zeros
        {5, 0x30, 0x100001, false, false},       // two pieces
        {5, 0x30, 0x100001, true, false},        // stopped before the first piece
        {0x1000, 0x40, 0, false, false},         // nothing to copy
        {0x1000, -1, 0x10, false, true},
    };
    for (const auto& c : cases) {
        const std::string path = t.dir / "at.bin";
        std::vector<uint8_t> want(0x200);
        for (size_t i = 0; i < want.size(); ++i) want[i] = uint8_t(0xA0 + i % 7);
        fixtures::WriteAll(path, want);
        platform::TaskFile out;
        ASSERT_TRUE(out.Open(path, platform::TaskFile::ModeReadWrite));
        t.engine->exportWriteFailed = false;
        t.engine->head.stopFlag.store(c.stop ? 1 : 0);
        t.engine->CopyDeviceRangeAt(out, uint64_t(c.source), c.output, c.length);
        out.Close();
        const int64_t copied = c.stop && c.length > 0x100000 ? 0 : c.length;
        if (!c.fails && copied > 0) {
            const auto bytes = t.SourceBytes(c.source, copied);
            if (want.size() < size_t(c.output + copied)) want.resize(size_t(c.output + copied), 0);
            std::copy(bytes.begin(), bytes.end(), want.begin() + c.output);
        }
        EXPECT_TRUE(ExportTask::ReadFile(path) == want) << c.source << "@" << c.output << "+" << c.length;
        EXPECT_EQ(t.engine->exportWriteFailed, c.fails) << c.output;
    }
}

TEST(ExportCounters, ResetKeepsTheTimeRange) {
    ExportTask t;
    ClipFileRecord rec;
    auto& s = t.engine->status;
    s.kind = 5, s.value = 1, s.bytes = 2, s.fileCount = 3, s.sectors = 4, s.bytesSinceRangeLine = 5;
    s.earliest = 10, s.latest = 20, s.recoverLine = "r", s.text = "t";
    t.engine->head.stopFlag.store(1);
    t.engine->exportTotalBytes = 7, t.engine->exportTotalFiles = 8, t.engine->currentFile = &rec;
    t.engine->ResetExportCounters();
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.value + s.bytes + s.fileCount + s.sectors + s.bytesSinceRangeLine, 0);
    EXPECT_EQ(s.earliest, 10u);
    EXPECT_EQ(s.latest, 20u);
    EXPECT_TRUE(s.recoverLine.empty() && s.text.empty());
    EXPECT_FALSE(t.engine->StopRequested());
    EXPECT_EQ(t.engine->exportTotalBytes + t.engine->exportTotalFiles, 0);
    EXPECT_EQ(t.engine->currentFile, nullptr);
}

}  // namespace
