/*
 * Tests the frame's log: the line format and colour conversion, which colours bring the log window
 * forward, the line limit, saving to UTF-16LE with a byte order mark and the ways saving fails,
 * clearing, and writes from several threads. LogTest starts the frame and clears the log, so each
 * test counts from zero. Lines are read back through LogLines, whose text lacks the CR LF that
 * LogLineFormat ends with, hence chopped(2).
 */
#include <QFile>
#include <QTextEdit>

#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/log_view.h"
#include "fixtures/small_mounts.h"
#include "frame_fixture.h"

// The category is left-justified to eight characters, then come " : ", 30 dots, the text and CR
// LF. "Parse" becomes "Parse    : ", and a longer category is kept whole with no padding.
TEST(LogLineFormat, CategoryPaddedToEightThenThirtyDots) {
    const QString dots(30, '.');
    const struct {
        QString category, text, line;
    } cases[] = {
        {"Parse", "Parse Task Started", "Parse    : " + dots + "Parse Task Started\r\n"},
        {"Waring", "x", "Waring   : " + dots + "x\r\n"},
        {"Recover", "", "Recover  : " + dots + "\r\n"},
        {"LongCategory", "t", "LongCategory : " + dots + "t\r\n"},  // never cut
        {"", "t", "         : " + dots + "t\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogLineFormat(c.category, c.text), c.line) << c.category.toStdString();
    // The value is read as 0x00BBGGRR, so 0xFF0000 is blue and 0x0000FF is red.
    EXPECT_EQ(ColourFromRef(0xFF0000), QColor(0, 0, 255));
    EXPECT_EQ(ColourFromRef(0x0000FF), QColor(255, 0, 0));
}

class LogTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        Start();
        frame_->OnClearLog();
    }
    QString Text() const { return frame_->LogView()->Text(); }
};

TEST_F(LogTest, LinesKeepTheirColoursAndOnlyColouredLinesShowTheLog) {
    const struct {
        const char* category;
        uint32_t colour;
        QColor shown;
        bool bringsLog;
    } cases[] = {
        {"System", kColourNormal, QColor(0, 0, 0), false},
        {"Error", kColourRed, QColor(255, 0, 0), true},
        {"Waring", kColourBlue, QColor(0, 0, 255), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        // Each case starts from the device view. A normal line leaves that view in place, while a
        // red or a blue line switches to the log.
        frame_->OnCommand(cmd::ViewDevice);
        frame_->WriteLog(c.category, "line", c.colour);
        EXPECT_EQ(frame_->ViewMode() == kViewLog, c.bringsLog);
        EXPECT_EQ(frame_->Child(kViewLog)->isVisible(), c.bringsLog);
        ASSERT_FALSE(LogLines(*frame_).empty());
        EXPECT_EQ(LogLines(*frame_).back().colour, c.shown);
        EXPECT_EQ(LogLines(*frame_).back().text, LogLineFormat(c.category, "line").chopped(2));
    }
    EXPECT_EQ(frame_->LogLineCount(), 3);
}

TEST_F(LogTest, OldestLineGoesWhenMaxLinesIsReached) {
    frame_->Settings().maxLines = 1000;
    for (int i = 0; i < 1000; ++i) frame_->WriteLog("System", QString::number(i), 0);
    EXPECT_EQ(frame_->LogLineCount(), 1000);
    frame_->WriteLog("System", "new", 0);
    auto lines = LogLines(*frame_);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(frame_->LogLineCount(), 1000);
    EXPECT_TRUE(lines.front().text.endsWith(".1"));
    EXPECT_TRUE(lines.back().text.endsWith(".new"));
    // A smaller limit takes effect one line at a time.
    frame_->Settings().maxLines = 10;
    // Lowering the limit to 10 does not trim the log at once. This write still removes just one
    // line, so 1000 remain and "2" is first.
    frame_->WriteLog("System", "next", 0);
    EXPECT_EQ(LogLines(*frame_).size(), 1000u);
    EXPECT_TRUE(LogLines(*frame_).front().text.endsWith(".2"));
}

TEST_F(LogTest, SavedLogIsUtf16LittleEndianWithAByteOrderMark) {
    QTemporaryDir dir;
    savePath_ = dir.filePath("saved.log");
    frame_->WriteLog("Parse", "Parse Task Started", 0);
    frame_->WriteLog("Error", "\u00e9\u4e2d", kColourRed);
    frame_->OnCommand(cmd::SaveLog);

    QFile file(savePath_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString expected = LogLineFormat("Parse", "Parse Task Started") + LogLineFormat("Error", "\u00e9\u4e2d");
    QByteArray want("\xFF\xFE", 2);
    // The expected bytes are FF FE, then each UTF-16 code unit low byte first; é becomes E9 00.
    for (QChar c : expected) {
        want.append(char(c.unicode() & 0xFF));
        want.append(char(c.unicode() >> 8));
    }
    EXPECT_EQ(bytes, want);
    // The completion line follows the save and is not in the file.
    EXPECT_EQ(LogLines(*frame_).back().text, LogLineFormat("System", "Save log file Completed").chopped(2));
    EXPECT_EQ(LogLines(*frame_).size(), 3u);
}

TEST_F(LogTest, SaveIsRefusedWhileBusyAndReportsAFileThatCannotBeMade) {
    QTemporaryDir dir;
    savePath_ = dir.filePath("busy.log");
    // While busy, saving is refused with a blue warning and no file is created.
    frame_->SetBusy(true);
    frame_->OnCommand(cmd::SaveLog);
    frame_->SetBusy(false);
    EXPECT_FALSE(QFile::exists(savePath_));
    EXPECT_EQ(LogLines(*frame_).back().text,
              LogLineFormat("Waring", "Other tasks are in progress, please wait for other tasks to completed").chopped(2));
    EXPECT_EQ(LogLines(*frame_).back().colour, QColor(0, 0, 255));

    // A folder that does not exist yields a red error line that ends with the system's reason.
    savePath_ = dir.filePath("missing/folder/x.log");
    frame_->OnCommand(cmd::SaveLog);
    EXPECT_EQ(LogLines(*frame_).back().text,
              LogLineFormat("Error", "Create log file failed,please check the file pathname: No such file or directory")
                  .chopped(2));
    EXPECT_EQ(LogLines(*frame_).back().colour, QColor(255, 0, 0));

    // Cancelled dialog: nothing.
    savePath_.clear();
    const int before = frame_->LogLineCount();
    // An empty path stands for a cancelled dialog: no line is logged and the count stays the same.
    frame_->OnCommand(cmd::SaveLog);
    EXPECT_EQ(frame_->LogLineCount(), before);
}

// A disk that fills while the log is saved: a failure with the system's
// reason, never "Completed", and no file passed off as the log.
TEST_F(LogTest, SaveToAFullDiskIsAFailureSayingWhy) {
    for (int i = 0; i < 200; ++i) frame_->WriteLog("System", QStringLiteral("line %1").arg(i), 0);
    // With 4096 bytes free, the write fails partway. The save must then log the system's reason in
    // red and leave no file at the path.
    const fixtures::FullFolder full(4096);  // the log takes some 20 KB
    savePath_ = QString::fromStdString(full.Path() + "/x.log");
    full.Run([this] { frame_->OnCommand(cmd::SaveLog); });
    EXPECT_EQ(LogLines(*frame_).back().text,
              LogLineFormat("Error", "Create log file failed,please check the file pathname: " +
                                         QString::fromStdString(full.Reason()))
                  .chopped(2))
        << LogLines(*frame_).back().text.toStdString();
    EXPECT_EQ(LogLines(*frame_).back().colour, QColor(255, 0, 0));
    EXPECT_FALSE(QFile::exists(savePath_));
}

TEST_F(LogTest, ClearEmptiesTheLogAndCountsAgainFromOne) {
    frame_->WriteLog("System", "a", 0);
    frame_->WriteLog("System", "b", 0);
    frame_->SetBusy(true);  // clearing does not look at the busy flag
    frame_->OnCommand(cmd::ClearLog);
    frame_->SetBusy(false);
    EXPECT_EQ(frame_->LogLineCount(), 0);
    EXPECT_TRUE(Text().isEmpty());
    // Clearing also resets the line count, so the next line is counted as one.
    frame_->WriteLog("System", "c", 0);
    EXPECT_EQ(frame_->LogLineCount(), 1);
    EXPECT_EQ(Text(), LogLineFormat("System", "c"));
}

// Three threads write 150 lines each. Every line must arrive whole with its own colour, and the
// 450 lines must all be counted.
TEST_F(LogTest, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int kPerThread = 150;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                frame_->WriteLog("System", QString("t%1-%2").arg(t).arg(i), t == 1 ? kColourBlue : 0);
            done.fetch_add(1);
        });
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 3; }));
    for (auto& th : threads) th.join();
    const auto lines = LogLines(*frame_);
    ASSERT_EQ(lines.size(), 3u * kPerThread);
    EXPECT_EQ(frame_->LogLineCount(), 3 * kPerThread);
    for (const auto& l : lines) {
        ASSERT_TRUE(l.text.startsWith("System   : ..............................t")) << l.text.toStdString();
        // Only thread 1 writes in blue, so its lines, and only those, must show blue.
        EXPECT_EQ(l.colour, l.text.contains("..t1-") ? QColor(0, 0, 255) : QColor(0, 0, 0));
    }
}
