/*
 * Checks the UTF-16 HTML task report and the table writer that produces it. ReportTest's fixture
 * gives the engine a source device whose name and serial hold HTML special characters and
 * non-ASCII bytes. It sets TZ to UTC so times format the same on any machine, and it writes the
 * report into the task folder. Expected pages are built from the shared fixture helpers and
 * compared with the decoded UTF-16 bytes; the writer tests cover cell gating, UTF-16 conversion
 * and escaping.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/html_report.h"
#include "common/text_utils.h"
#include "fixtures/export_task_fixture.h"
#include "fixtures/report_page.h"

namespace {

using fixtures::ExportTask;

const std::string& kHead = fixtures::kReportPageHead;
const auto Table = &fixtures::ReportTable;
const auto Th = &fixtures::ReportHeaderRow;
const auto Td = &fixtures::ReportRow;
const auto DecodePage = &fixtures::DecodeUtf16Page;

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tzset makes the new TZ take effect for later local-time formatting.
        setenv("TZ", "UTC", 1);
        tzset();
        auto d = std::make_shared<SourceDevice>();
        d->kind = kSourceKindImage;
        d->name = "disk <A&B> \"x\"";
        // The serial holds é as UTF-8 plus angle brackets; the page escapes the brackets and keeps
        // é.
        d->serial = "SN\xC3\xA9<1>";
        d->number = 2;
        d->size = 1048576;
        t.engine->head.sourceDevice = d;
        // Start and End are shown in 512-byte sectors: 1048576 / 512 = 2048 and (1048576 + 512000)
        // / 512 = 3048.
        t.engine->head.startOffset = 1048576;
        t.engine->head.length = 512000;
        path = t.dir / "Report_x.html";
    }
    ExportTask t;
    std::string path;
};

TEST_F(ReportTest, PageHoldsEscapedTaskInfoResultAndFiles) {
    const uint32_t s = 1556706030;  // 2019-05-01 10:20:30
    auto add = [&](uint8_t ch, int64_t size) {
        ClipFileRecord f{ch, s, s + 60, size, 0, 37};
        // Both channel-1 files use one key, so files must keep duplicate keys for the page to list
        // three.
        t.engine->files.emplace((uint64_t(ch) << 32) | DateNumber(2019, 5, 1), f);
    };
    add(1, 1024);
    add(1, 2048);
    add(4, 1536);
    t.engine->WriteTaskReport(path);

    const auto bytes = ExportTask::ReadFile(path);
    ASSERT_GE(bytes.size(), 4u);
    // The page opens with the little-endian byte-order mark FF FE, then '<' as one two-byte unit.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(bytes[2], '<');
    EXPECT_EQ(bytes[3], 0);

    const std::string start = "2019-05-01 10-20-30", end = "2019-05-01 10-21-30";
    // Channels counts distinct channels, 1 and 4; Size sums 1024 + 2048 + 1536 = 4608 bytes, shown
    // as 4.50 KB.
    const std::string expected =
        kHead + Table("TaskInfo") + Th({"Name", "Description"}) +
        Td({"Name", "disk &lt;A&amp;B&gt; &quot;x&quot;"}) + Td({"Serial", "SN\xC3\xA9&lt;1&gt;"}) +
        Td({"Number", "#2"}) + Td({"Size", "1.00 MB"}) + Td({"Type", "[24]  [ JOOAN ] DVR System"}) +
        Td({"Analysis", "[0] Fast analysis (Fast)"}) + Td({"Start", "2048"}) + Td({"End", "3048"}) +
        "</TABLE><br>\n" + Table("Result") + Th({"Name", "Description"}) + Td({"Channels", "2"}) +
        Td({"Channel", "[1] [4] "}) + Td({"Files", "3"}) + Td({"Size", "4.50 KB"}) + "</TABLE><br>\n" +
        Table("File Information") + Th({"Index", "Channel", "Size", "Start Date", "End Date"}) +
        Td({"1", "1", "1.00 KB", start, end}) + Td({"2", "1", "2.00 KB", start, end}) +
        Td({"3", "4", "1.50 KB", start, end}) + "</TABLE>\n</BODY>\n</HTML>";
    EXPECT_EQ(DecodePage(bytes), expected);
    EXPECT_TRUE(t.frame.log.empty());
}

// With no files the totals are zero, the channel cell is empty and the file table has only its
// header row.
TEST_F(ReportTest, EmptyTaskHasZeroTotalsAndHeaderOnlyFileTable) {
    t.engine->WriteTaskReport(path);
    const std::string page = DecodePage(ExportTask::ReadFile(path));
    EXPECT_NE(page.find(Td({"Channels", "0"}) + Td({"Channel", ""}) + Td({"Files", "0"}) + Td({"Size", "0.00 Bytes"})),
              std::string::npos);
    EXPECT_TRUE(page.ends_with(Table("File Information") + Th({"Index", "Channel", "Size", "Start Date", "End Date"}) +
                               "</TABLE>\n</BODY>\n</HTML>"));
}

// A missing directory makes creation fail: one log line and no file left behind.
TEST_F(ReportTest, UncreatableFileLogsAndWritesNothing) {
    const std::string bad = t.dir / "missing/Report.html";
    t.engine->WriteTaskReport(bad);
    ASSERT_EQ(t.frame.log.size(), 1u);
    EXPECT_EQ(t.frame.log[0], "System: Failed to create report file and check task path");
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST_F(ReportTest, FailedWriteIsReported) {
    // Runs the report under a 64-byte file size limit so its writes fail partway.
    fixtures::WithFileSizeLimit(64, [&] { t.engine->WriteTaskReport(path); });
    ASSERT_EQ(t.frame.log.size(), 1u);
    EXPECT_EQ(t.frame.log[0], "System: Failed to create report file and check task path");
}

// With two columns a third cell is refused; WriteRow(0) writes a plain row and WriteRow(1) a
// header row. AddCell with an index refuses one past the last column, and an accepted index only
// gates, so x goes into the next free cell.
TEST(HtmlTableWriter, CameraCallFormAndCellGating) {
    fixtures::TempDir dir;
    const std::string path = dir / "page.html";
    {
        CHtmlTableWriter w;
        ASSERT_EQ(w.Open(path), 1);
        w.BeginTable(2, "TaskInfo", 0, 50, "CENTER");
        EXPECT_EQ(w.AddCell("a"), 1);
        EXPECT_EQ(w.AddCell("b"), 1);
        EXPECT_EQ(w.AddCell("dropped"), 0);
        w.WriteRow(0);
        EXPECT_EQ(w.AddCell(2, "gated"), 0);
        EXPECT_EQ(w.AddCell(1, "x"), 1);  // the index only gates
        w.WriteRow(1);
    }  // destruction ends the page once
    const std::string page = DecodePage(ExportTask::ReadFile(path));
    EXPECT_EQ(page, kHead +
                        "<TABLE WIDTH=\"50%\" BORDER=0 CELLSPACING=\"0\" ALIGN=\"CENTER\">\n<CAPTION "
                        "ALIGN=\"TOP\"><FONT size=\"5\">TaskInfo</FONT></CAPTION>\n" +
                        Td({"a", "b"}) + Th({"x"}) + "</TABLE>\n</BODY>\n</HTML>");
}

TEST(HtmlTableWriter, Utf16OfNonAsciiAndInvalidBytes) {
    // é becomes U+00E9, the emoji a surrogate pair, and a lone 0xFF byte the replacement character
    // U+FFFD.
    EXPECT_EQ(CHtmlTableWriter::ToUtf16Le("A\xC3\xA9"), std::string("A\0\xE9\0", 4));
    EXPECT_EQ(CHtmlTableWriter::ToUtf16Le("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
    EXPECT_EQ(CHtmlTableWriter::ToUtf16Le("\xFF"), std::string("\xFD\xFF", 2));
    EXPECT_EQ(CHtmlTableWriter::EscapeHtml("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

}  // namespace
