/*
 * Tests the engine's ExportFile and CopyDeviceRange over a fresh task whose scripted analyser
 * writes each export as one range copied from the source image. The tests cover output names built
 * from an entry's date times and record offset, outputs that already exist or cannot be created,
 * cleanup after a partial write, chunked copying under the stop flag, zero fill for unreadable
 * bytes, and checksum log lines. Each test sets engine fields such as fileType, exportOptions,
 * settings.checksumFlags or stopFlag, then calls Export and reads the results back from the
 * frame's log records and the progress counters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "fixtures/small_mounts.h"

namespace {

namespace fs = std::filesystem;
using camera_tests::CameraTask;
using camera_tests::ScriptedAnalyser;
using Bytes = std::vector<uint8_t>;

// A loaded task whose analyser exports a file as one copied source range.
class ExportTest : public ::testing::Test {
protected:
    // The hook reads copyFrom and copyLength each time it is called, so a test can change either
    // one before Export. It copies from the source device opened here and adds the length to
    // counter1, so counter1 sums to copyLength times the number of exports.
    void SetUp() override {
        t.NewTask(2);
        t.OpenFreshTaskFiles();
        OpenSourceDevice(t.engine->source, *t.device);
        ScriptedAnalyser::hooks.exportFile = [this](CCameraTaskEngine& e, platform::TaskFile& out) {
            e.CopyDeviceRange(out, copyFrom, copyLength, 0);
            e.progress.counter1 += copyLength;
            return true;
        };
        // Tests expect counter2 to count from zero after this: the first export in each test sees
        // counter2 equal to 1.
        t.engine->ResetExportCounters();
    }

    // The engine keeps a pointer to f, not a copy, so f must outlive the call. Tests treat a
    // return of 1 as a written or skipped file and 0 as a failure.
    int Export(const LoadedFileEntry& f) {
        t.engine->currentExportFile = &f;
        return t.engine->ExportFile();
    }
    std::string PathOf(const std::string& relative) const { return t.exportRoot + "/" + relative; }

    CameraTask t;
    // Defaults used by most tests: 3000 bytes starting at source offset 0x1000.
    uint64_t copyFrom = 0x1000;
    int64_t copyLength = 3000;
};

TEST_F(ExportTest, OutputPathsByDateTimesAndRecordOffset) {
    struct Case {
        LoadedFileEntry file;
        std::string fileType;
        std::string path;  // under the export root
    };
    // Each path is the start day's folder, then "start-end#recordOffset" and the file type. A time
    // of 0 gives 1904-01-01 00-00-00. In the midnight case, 3786911970 is 2023-12-31 23-59-30 and
    // the end 60 seconds later falls on 2024-01-01, yet the folder follows the start. The last two
    // cases expect the separators in a hostile type to become underscores, so nothing is written
    // outside the date folder.
    const Case cases[] = {
        {{0, 3702881472u, 3702881700u, 0, 4096, 0}, "mp4",
         "2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4096.mp4"},
        // The same times, another record: another file.
        {{0, 3702881472u, 3702881700u, 0, 4168, 0}, "mp4",
         "2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4168.mp4"},
        // Past midnight: the folder of the first day.
        {{0, 3786911970u, 3786912030u, 0, 0, 0}, "dav", "2023-12-31/2023-12-31 23-59-30-2024-01-01 00-00-30#0.dav"},
        {{0, 0, 0, 0, 72, 0}, "mov", "1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#72.mov"},
        // File types from a task header name nothing outside the date folder.
        {{0, 0, 0, 0, 5, 0}, "../../x", "1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#5_______x"},
        {{0, 0, 0, 0, 6, 0}, "mp4/evil", "1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#6.mp4_evil"},
    };
    // counter2 rises by one on every export, so it is checked after each case.
    int64_t files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        t.engine->task.fileType = c.fileType;
        t.frame.records.clear();
        EXPECT_EQ(Export(c.file), 1);
        EXPECT_EQ(t.frame.LogLines().front(), "Recover: " + PathOf(c.path));
        EXPECT_EQ(fixtures::ReadAll(PathOf(c.path)), t.SourceBytes(int64_t(copyFrom), copyLength));
        EXPECT_EQ(t.engine->progress.counter2, ++files);
    }
    EXPECT_EQ(t.engine->progress.counter1, copyLength * files);
    // Every output landed in its date folder under the root.
    for (const auto& entry : fs::recursive_directory_iterator(t.exportRoot)) {
        // A grandparent equal to the root means each file sits exactly one date folder deep.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.path().parent_path().parent_path(), fs::path(t.exportRoot));
    }
}

TEST_F(ExportTest, ExistingOutputIsSkippedOrOverwritten) {
    const LoadedFileEntry f{0, 3702881472u, 3702881700u, 0, 4096, 0};
    const std::string path = PathOf("2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4096.mp4");
    t.engine->task.fileType = "mp4";
    fs::create_directories(fs::path(path).parent_path());
    fixtures::WriteAll(path, Bytes(10000, 0xEE));

    // The default existingFileMode skips the file. The skip still returns 1, posts one line at
    // kStepExport, counts in counter2 and leaves the old bytes as they were.
    EXPECT_EQ(Export(f), 1);
    EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{"Skip: File exists -> " + path});
    EXPECT_EQ(t.frame.records.back().step, kStepExport);
    EXPECT_EQ(t.engine->progress.counter2, 1);
    EXPECT_EQ(fixtures::ReadAll(path), Bytes(10000, 0xEE));

    t.engine->exportOptions.existingFileMode = 2;
    EXPECT_EQ(Export(f), 1);
    // The new file holds 3000 bytes where the old one held 10000, which shows it was truncated
    // rather than written over in place.
    EXPECT_EQ(fixtures::ReadAll(path), t.SourceBytes(int64_t(copyFrom), copyLength));  // re-created from empty
    EXPECT_EQ(t.engine->progress.counter2, 2);
}

TEST_F(ExportTest, OutputThatCannotBeCreatedIsCountedAndFails) {
    const LoadedFileEntry f{0, 3702881472u, 3702881700u, 0, 4096, 0};
    fixtures::WriteAll(t.dir / "blocker", {1});
    // Creating the date folder under a regular file fails with "Not a directory", and that is
    // reported before anything is written.
    t.engine->exportOptions.exportRoot = t.dir / "blocker";  // a file where the root folder should be
    EXPECT_EQ(Export(f), 0);
    const std::string path = t.dir / "blocker/2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4096.mp4";
    EXPECT_EQ(t.frame.LogLines(),
              std::vector<std::string>{"Error: CreateFile error -> " + path + ": Not a directory; nothing written"});
    EXPECT_EQ(t.frame.records.back().colour, kColourRed);
    EXPECT_EQ(t.engine->progress.counter2, 1);

    t.engine->exportOptions.exportRoot.clear();
    // An empty root also fails, and the failure still counts in counter2.
    EXPECT_EQ(Export(f), 0);
    EXPECT_EQ(t.engine->progress.counter2, 2);
}

// A write that fails part way is a failed export: the partial file goes, no
// checksum and no "Recover" line is logged for it, and its one red line says
// why and how far it came.
TEST_F(ExportTest, FailedWriteRemovesThePartialFileSayingWhy) {
    const LoadedFileEntry f{0, 3702881472u, 3702881700u, 0, 4096, 0};
    t.engine->settings.checksumFlags.fill(1);
    // 200000 bytes cannot fit in a 65536 byte folder, so the write stops after 65536 bytes. Every
    // checksum switch is on, yet no CheckSum line may appear for the removed file.
    copyLength = 200000;
    const fixtures::FullFolder full(65536);
    t.engine->exportOptions.exportRoot = full.Path();
    int result = -1;
    full.Run([&] { result = Export(f); });

    const std::string path = full.Path() + "/2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4096.mp4";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(t.frame.LogLines(), (std::vector<std::string>{"Error: CreateFile error -> " + path + ": " + full.Reason() +
                                                            " after 65536 bytes written; the partial file removed"}));
    EXPECT_EQ(t.frame.records.back().colour, kColourRed);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(t.engine->progress.counter2, 1);
}

TEST_F(ExportTest, ReadOnlyFolderIsAFailureSayingWhy) {
    auto folder = fixtures::SmallMount::ReadOnly();
    // Mounting may be refused on the host, so the test is skipped instead of failing.
    if (!folder) GTEST_SKIP() << "no read-only folder: mounting is refused here";
    const LoadedFileEntry f{0, 3702881472u, 3702881700u, 0, 4096, 0};
    t.engine->exportOptions.exportRoot = folder->Path();
    EXPECT_EQ(Export(f), 0);
    const std::string path = folder->Path() + "/2021-05-03/2021-05-03 10-11-12-2021-05-03 10-15-00#4096.mp4";
    EXPECT_EQ(t.frame.LogLines(),
              (std::vector<std::string>{"Error: CreateFile error -> " + path + ": Read-only file system; nothing written"}));
    EXPECT_EQ(t.frame.records.back().colour, kColourRed);
}

// An analyser that could not write its file says why itself; the engine drops
// the output and reports a failed export.
TEST_F(ExportTest, AnalyserFailureDropsTheOutput) {
    const LoadedFileEntry f{0, 0, 0, 0, 9, 0};
    // The analyser writes 7 bytes, posts its own red line and returns false. The engine must then
    // add no line of its own and remove the partial output.
    ScriptedAnalyser::hooks.exportFile = [](CCameraTaskEngine& e, platform::TaskFile& out) {
        out.Write("partial", 7);
        e.PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "Failed to packed");
        return false;
    };
    EXPECT_EQ(Export(f), 0);
    const std::string path = PathOf("1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#9.mp4");
    EXPECT_EQ(t.frame.LogLines(), (std::vector<std::string>{"Error: Failed to packed"}));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ExportTest, CopiesComeInChunksOfOneMebibyte) {
    struct Case {
        int64_t length;
        bool stopFirst;
        size_t written;  // bytes in the output
        int reads;       // chunks read from the source
    };
    // Reads happen in 1 MiB chunks: 1048576 bytes take one read and 1048577 take two. With
    // stopFlag set, a 1 MiB copy still completes in one read, while the 1048577 byte copy makes no
    // read and writes nothing. Zero and negative lengths read nothing.
    const Case cases[] = {
        {1048576, false, 1048576, 1},
        {1048577, false, 1048577, 2},
        {1048576, true, 1048576, 1},  // the stop flag does not stop a copy of 1 MiB or less
        {1048577, true, 0, 0},        // nor does anything get written after it
        {0, false, 0, 0},
        {-5, false, 0, 0},
    };
    // The counter is static so the captureless lambda can reach it. The hook returns false, so no
    // read fails and reads are only counted.
    static int reads = 0;
    platform::RawDevice::SetFaultHookForTesting([](const std::string&, int64_t, int64_t) { return ++reads, false; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        reads = 0;
        const std::string path = t.dir / "copy.bin";
        platform::TaskFile out;
        ASSERT_TRUE(out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
        t.engine->task.stopFlag = c.stopFirst ? 1 : 0;
        t.engine->CopyDeviceRange(out, 0x20000, c.length, 0);
        out.Close();
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(fixtures::ReadAll(path), t.SourceBytes(0x20000, int64_t(c.written)));
    }
    // Clearing the hook keeps the counting hook out of later tests.
    platform::RawDevice::SetFaultHookForTesting(nullptr);
}

// Bytes past the end of the source or failing reads reach the output as zeros,
// so the file keeps its layout.
TEST_F(ExportTest, UnreadableBytesBecomeZerosAtTheirPlace) {
    const std::string path = t.dir / "copy.bin";
    platform::TaskFile out;
    ASSERT_TRUE(out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
    // The last argument is the output offset. The first call writes at offset 50: 100 real bytes
    // from the end of the image, then 200 zeros past its end, filling 50 to 350. The second call's
    // range runs past UINT64_MAX, so it gives 20 zeros at 400 to 420. The gap from 350 to 400 also
    // reads back as zeros.
    t.engine->CopyDeviceRange(out, uint64_t(t.imageSize) - 100, 300, 50);
    t.engine->CopyDeviceRange(out, UINT64_MAX - 10, 20, 400);
    out.Close();
    Bytes expected(50, 0);
    const Bytes tail = t.SourceBytes(t.imageSize - 100, 100);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.resize(420, 0);
    EXPECT_EQ(fixtures::ReadAll(path), expected);
}

// Export never touches the image.
TEST_F(ExportTest, SourceStaysByteIdentical) {
    const Bytes before = fixtures::ReadAll(t.imagePath);
    // 1200000 bytes take two chunks, and the CRC32 switch makes the output be read again for its
    // checksum.
    copyLength = 1200000;
    t.engine->settings.checksumFlags[2] = 1;
    EXPECT_EQ(Export({0, 1, 2, 0, 0, 0}), 1);
    EXPECT_EQ(fixtures::ReadAll(t.imagePath), before);
}

struct ChecksumCase {
    const char* name;
    std::string content;
    // Indices into settings.checksumFlags. The expected lines follow the header line in the order
    // of the switches.
    std::vector<int> switches;  // positions switched on
    std::vector<std::string> lines;
};

// The lines of an exported file, with the values the DVR checksum run gives.
TEST_F(ExportTest, ChecksumLinesOfTheExportedFile) {
    std::vector<int> all;
    for (int i = 0; i < kChecksumCount; ++i) all.push_back(i);
    const ChecksumCase cases[] = {
        {"abc, every switch", "abc", all,
         {"CRC16 : A8B6", "CRC16CCITT : AEB5", "CRC32 : 352441C2", "FCS16 : 9E25", "FCS32 : 352441C2",
          "GHASH32-3 : 00002286", "GHASH32-5 : 0001A9A6",
          "GOSTHASH : F3134348C44FB1B2A277729E2285EBB5CB5E0F29C975BC753B70497C06A4D51D",
          "HAVAL5-256 : 976CD6254C337969E5913B158392A2921AF16FCA51F5601D486E0A9DE01156E7",
          "MD2 : DA853B0D3F88D99B30283A69E6DED6BB", "MD4 : A448017AAF21D8525FC10AE87AA6729D",
          "MD5 : 900150983CD24FB0D6963F7D28E17F72", "SHA1 : A9993E364706816ABA3E25717850C26C9CD0D89D",
          "SHA256 : BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
          "SHA384 : CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7",
          "SHA512 : DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBB"
          "D454D4423643CE80E2A9AC94FA54CA49F",
          "TIGER : F258C1E88414AB2A527AB541FFC5B8BF935F7B951C132951"}},
        {"123456789, the sums", "123456789", {0, 1, 2, 3, 4, 5, 6},
         {"CRC16 : B4C8", "CRC16CCITT : D64E", "CRC32 : CBF43926", "FCS16 : 906E", "FCS32 : CBF43926",
          "GHASH32-3 : 8DCCB81D", "GHASH32-5 : 43B130DD"}},
        // An empty export is no export: a red line, no values, no file.
        {"empty file", "", {0, 2, 5, 6, 11}, {}},
    };
    // A new record offset in each case gives a new output name, so no case hits the skip path for
    // an existing file.
    uint64_t record = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.Plant(0x4000, Bytes(c.content.begin(), c.content.end()));
        copyFrom = 0x4000;
        copyLength = int64_t(c.content.size());
        t.engine->settings.checksumFlags.fill(0);
        for (int s : c.switches) t.engine->settings.checksumFlags[size_t(s)] = 1;
        t.frame.records.clear();
        const LoadedFileEntry f{0, 0, 0, 0, record++, 0};
        const std::string path =
            PathOf("1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#" + std::to_string(f.recordOffset) + ".mp4");
        std::vector<std::string> expected;
        // With empty content the export returns 0 and leaves no file. Only the "Nothing to write"
        // line is expected, and no checksum header.
        if (c.content.empty()) {
            EXPECT_EQ(Export(f), 0);
            EXPECT_FALSE(fs::exists(path));
            expected.push_back("Error: Nothing to write -> " + path);
        } else {
            ASSERT_EQ(Export(f), 1);
            expected.push_back("Recover: " + path);
            expected.push_back("CheckSum: Getting CheckSum information for this file");
        }
        for (const auto& line : c.lines) expected.push_back("CheckSum: " + line);
        EXPECT_EQ(t.frame.LogLines(), expected);
        // Every record posted during an export carries kStepExport, including the checksum lines.
        for (const auto& r : t.frame.records) EXPECT_EQ(r.step, kStepExport);
    }
}

TEST_F(ExportTest, NoSwitchNoChecksumLine) {
    t.engine->settings.checksumFlags.fill(0);
    t.engine->settings.checksumFlags[3] = 2;  // only exactly 1 switches on
    // Only the "Recover" line is expected: a flag value of 2 does not switch a checksum on.
    ASSERT_EQ(Export({0, 0, 0, 0, 1, 0}), 1);
    EXPECT_EQ(t.frame.LogLines().size(), 1u);
}

// Stop during the run: values over part of a file are not its checksums.
TEST_F(ExportTest, StoppedChecksumRunLogsNoValues) {
    // Index 11 is the MD5 position in the order the checksum lines appear above.
    t.engine->settings.checksumFlags[11] = 1;
    // Stop is requested as soon as the checksum header is posted. Three lines are expected:
    // "Recover", the header, and the stopped line, with no values.
    t.frame.onSend = [this](TaskProgressRecord& r) {
        if (r.text == "Getting CheckSum information for this file") t.engine->RequestStop();
    };
    ASSERT_EQ(Export({0, 0, 0, 0, 1, 0}), 1);
    const auto lines = t.frame.LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "CheckSum: CheckSum stopped");
}

}  // namespace
