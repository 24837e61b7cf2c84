/*
 * Checks the HTML task report that the camera engine writes. The fixture gives the task a source
 * device whose name and serial carry markup and non-ASCII bytes. Each test loads files into the
 * engine, calls WriteTaskReport, and compares the decoded UTF-16 page with rows built by the
 * report fixtures. The page must escape outside text, list an earlier day first, keep sector and
 * size figures from wrapping, and show an empty file table for a task with no files. When the
 * report cannot be created or written, a single red error line is logged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "fixtures/image_tools.h"
#include "fixtures/report_page.h"

namespace {

using camera_tests::CameraTask;
using fixtures::kReportPageHead;
using fixtures::ReportHeaderRow;
using fixtures::ReportRow;
using fixtures::ReportTable;

// Both failure tests expect exactly this one log line.
const std::string kReportFailed = "Error: Failed to create report file and check task path";

// A loaded task whose source carries texts from outside: a device name and
// serial with markup in them.
class CameraReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of the task's device is edited, so the fixture's own device object is left
        // unchanged.
        auto d = std::make_shared<SourceDevice>(*t.device);
        d->name = "card <script>alert(1)</script> & \"x\"";
        // The serial mixes UTF-8 bytes, which must pass through unchanged, with angle brackets,
        // which must be escaped.
        d->serial = "SN\xC3\xA9<1>";
        d->number = 3;
        d->size = 1048576;
        // The 42 reappears as the ParseMethod row, and the other two values match StartSectors
        // 2048 and EndSectors 3048 below: 1048576/512 = 2048 and 2048 + 512000/512 = 3048.
        t.NewTask(42, 1048576, 512000);
        // Set after NewTask so the task reports the edited device.
        t.engine->task.source = d;
        path = t.dir / "Report_2024-01-01 00-00-00.html";
    }

    // Decodes the UTF-16 file so the page can be compared with the narrow strings the fixtures
    // build.
    std::string Page() const { return fixtures::DecodeUtf16Page(fixtures::ReadAll(path)); }

    CameraTask t;
    std::string path;
};

// How stamps 3702881472 and 3702881700 print in the report; they are 228 seconds apart, and
// 10-11-12 plus 3 minutes 48 gives 10-15-00.
const std::string kStart = "2021-05-03 10-11-12", kEnd = "2021-05-03 10-15-00";

TEST_F(CameraReportTest, PageHoldsTheEscapedTaskInfoAndOneRowPerFile) {
    // Sizes 1024 + 2048 + 1536 = 4608 bytes give the Size row 4.50 KB, and the file with the
    // earlier day becomes row 1.
    t.engine->AddLoadedFile({0x84, 3702881472u, 3702881700u, 1024, 37, 57});
    t.engine->AddLoadedFile({0x80, 3702881472u, 3702881700u, 2048, 0, 37});
    t.engine->AddLoadedFile({1, 3034672496u, 3034672556u, 1536, 94, 49});  // an earlier day comes first
    t.engine->WriteTaskReport(path);

    const auto bytes = fixtures::ReadAll(path);
    ASSERT_GE(bytes.size(), 2u);
    // 0xFF 0xFE is the little-endian UTF-16 byte order mark.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    // Each device text arrives with <, >, & and " replaced by entities, while the UTF-8 bytes in
    // the serial are kept.
    const std::string expected =
        kReportPageHead + ReportTable("TaskInfo") + ReportHeaderRow({"Name", "Description"}) +
        ReportRow({"DeviceName", "card &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;"}) +
        ReportRow({"DeviceSerial", "SN\xC3\xA9&lt;1&gt;"}) + ReportRow({"DeviceNumber", "#3"}) +
        ReportRow({"DeviceType", "[5]  [ GoPro ] Digital Cameras System"}) + ReportRow({"StreamCode", "H265"}) +
        ReportRow({"ParseMethod", "[42]  BlackMagic(MP4)"}) + ReportRow({"StartSectors", "2048"}) +
        ReportRow({"EndSectors", "3048"}) + ReportRow({"BlockSize", "2097152"}) +
        ReportRow({"DeviceSize", "1.00 MB"}) + ReportRow({"Files", "3"}) + ReportRow({"Size", "4.50 KB"}) +
        "</TABLE><br>\n" + ReportTable("File Information") +
        ReportHeaderRow({"Index", "Size", "Start Date", "End Date"}) +
        ReportRow({"1", "1.50 KB", "2000-02-29 12-34-56", "2000-02-29 12-35-56"}) +
        ReportRow({"2", "1.00 KB", kStart, kEnd}) + ReportRow({"3", "2.00 KB", kStart, kEnd}) +
        "</TABLE>\n</BODY>\n</HTML>";
    EXPECT_EQ(Page(), expected);
    // A successful write logs nothing.
    EXPECT_TRUE(t.frame.LogLines().empty());
}

// An HTML parser reads the page back: the outside texts come out as cell text,
// none of them as markup.
TEST_F(CameraReportTest, PageParsesAsHtmlWithTheOutsideTextsAsText) {
    // The check runs xmllint through the shell, so it is skipped rather than failed where that
    // tool is absent.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    t.engine->AddLoadedFile({0x80, 3702881472u, 3702881700u, 2048, 0, 37});
    t.engine->WriteTaskReport(path);
    const std::string xpath = "xmllint --html --xpath ";
    const std::string file = " '" + path + "'";
    // The page must parse as HTML without errors before its content is queried.
    EXPECT_EQ(std::system(("xmllint --html --noout" + file + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'string(//title)'" + file), "Video Log Report\n");
    // No script element appears, even though the device name contains a script tag.
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'count(//script)'" + file), "0\n");
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'count(//table)'" + file), "2\n");
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'count(//td)'" + file), "28\n");  // 12 rows of 2 cells, one row of 4
    // A cell's text runs to the row's line break; xmllint ends its answer with another.
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'string((//td)[2])'" + file),
              "card <script>alert(1)</script> & \"x\"\n\n");
    // Cell 4 is the DeviceSerial value and reads back as the original bytes, not as entities.
    EXPECT_EQ(fixtures::RunAndRead(xpath + "'string((//td)[4])'" + file), "SN\xC3\xA9<1>\n\n");
}

TEST_F(CameraReportTest, TaskWithoutFiles) {
    // Stream code 0 and device type 255 have no name, so the rows show Unknown and an empty cell.
    t.engine->task.streamCode = 0;
    t.engine->task.deviceType = 255;
    t.engine->task.start = 0;
    // Start 0 and a length of 1048576 bytes give sectors 0 to 1048576/512 = 2048.
    t.engine->task.length = 1048576;
    t.engine->WriteTaskReport(path);
    const std::string page = Page();
    for (const auto& row : {ReportRow({"DeviceType", ""}), ReportRow({"StreamCode", "Unknown"}),
                            ReportRow({"StartSectors", "0"}) + ReportRow({"EndSectors", "2048"}),
                            ReportRow({"Files", "0"}) + ReportRow({"Size", "0.00 Bytes"})})
        EXPECT_NE(page.find(row), std::string::npos) << row;
    // With no files, the file table keeps its header row and closes right after it.
    EXPECT_TRUE(page.ends_with(ReportTable("File Information") +
                               ReportHeaderRow({"Index", "Size", "Start Date", "End Date"}) +
                               "</TABLE>\n</BODY>\n</HTML>"));
}

// Ranges and sizes from a task header keep inside their numbers.
TEST_F(CameraReportTest, HostileRangeAndSizesStayInRange) {
    // The expected EndSectors is the two sector counts added: (2^64 - 512)/512 = 2^55 - 1 plus
    // floor((2^64 - 1)/512) = 2^55 - 1 gives 2^56 - 2, with no wrap.
    t.engine->task.start = UINT64_MAX - 511;
    t.engine->task.length = UINT64_MAX;
    // Two files of the largest size; their total must still print within the EB unit, as 8.00 EB.
    t.engine->AddLoadedFile({0x80, 0, 0, UINT64_MAX, 0, 37});
    t.engine->AddLoadedFile({0x80, 0, 0, UINT64_MAX, 57, 37});
    t.engine->WriteTaskReport(path);
    const std::string page = Page();
    EXPECT_NE(page.find(ReportRow({"StartSectors", "36028797018963967"})), std::string::npos);
    EXPECT_NE(page.find(ReportRow({"EndSectors", "72057594037927934"})), std::string::npos);
    EXPECT_NE(page.find(ReportRow({"Size", "8.00 EB"})), std::string::npos);
}

TEST_F(CameraReportTest, UncreatableFileLogsAndWritesNothing) {
    // The missing directory makes the file impossible to create.
    const std::string bad = t.dir / "missing/Report.html";
    t.engine->WriteTaskReport(bad);
    EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{kReportFailed});
    // The failure line is logged in red.
    EXPECT_EQ(t.frame.records.back().colour, kColourRed);
    // Nothing is left behind at the bad path.
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST_F(CameraReportTest, FailedWriteIsReported) {
    // A 64-byte file size limit lets the file be created but makes the longer page fail to write,
    // which must log the same line.
    fixtures::WithFileSizeLimit(64, [&] { t.engine->WriteTaskReport(path); });
    EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{kReportFailed});
}

}  // namespace
