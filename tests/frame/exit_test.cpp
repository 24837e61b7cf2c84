#include <QGlyphRun>
#include <QTest>
#include <QTextLayout>

#include "frame/commands.h"
#include "frame/log_view.h"
#include "frame_fixture.h"

namespace {

const QString kAskIdle = QString::fromUtf8("Exit|Do you want to exit the program\uFF1F");
const QString kAskBusy = QString::fromUtf8("Exit|Other tasks are in progress,do you want to force exit\uFF1F");

// A worker like an engine scan: reports until the stop flag is raised.
struct ScanLikeWorker {
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    std::atomic<int> reports{0};

    std::function<void()> Body(CMainFrame* frame) {
        return [this, frame] {
            started = true;
            while (!frame->engine.StopRequested()) {
                frame->engine.LogLine("scanning");
                reports.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawStop = true;
        };
    }
};

}  // namespace

TEST_F(FrameTest, ExitQuestionCancelLeavesEverythingOkCloses) {
    Start();
    frame_->engine.head.videoType = 3;
    answer_ = false;
    frame_->OnCommand(cmd::Exit);
    EXPECT_EQ(asked_, QStringList{kAskIdle});
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_EQ(frame_->engine.head.stopFlag.load(), 0);

    // Closing the window asks the same question.
    frame_->close();
    EXPECT_EQ(asked_.size(), 2);
    EXPECT_TRUE(frame_->isVisible());

    answer_ = true;
    frame_->OnCommand(cmd::Exit);
    EXPECT_EQ(asked_.size(), 3);
    EXPECT_FALSE(frame_->isVisible());
}

TEST_F(FrameTest, ExitWithARunningWorkerStopsAndWaitsForIt) {
    Start();
    ScanLikeWorker worker;
    ASSERT_TRUE(frame_->StartTaskWorker(worker.Body(frame_)));
    ASSERT_TRUE(WaitUntil([&] { return worker.reports.load() > 3; }));

    answer_ = false;
    frame_->OnClose();
    EXPECT_EQ(asked_.back(), kAskBusy);
    EXPECT_TRUE(frame_->IsBusy());
    EXPECT_FALSE(worker.sawStop);

    answer_ = true;
    frame_->OnClose();
    EXPECT_EQ(asked_.back(), kAskBusy);
    // The worker has ended before the task was closed and the window went.
    EXPECT_TRUE(worker.sawStop);
    EXPECT_EQ(frame_->RunningThreads(), 0);
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_FALSE(frame_->isVisible());
    // Its lines kept arriving while the frame waited.
    EXPECT_GE(frame_->LogLineCount(), 4);
}

TEST_F(FrameTest, StopRaisesTheFlagWithoutAQuestion) {
    Start();
    ScanLikeWorker worker;
    ASSERT_TRUE(frame_->StartTaskWorker(worker.Body(frame_)));
    ASSERT_TRUE(WaitUntil([&] { return worker.started.load(); }));
    frame_->OnCommand(cmd::ViewLog);
    frame_->OnCommand(cmd::Stop);
    ASSERT_TRUE(WaitUntil([&] { return frame_->RunningThreads() == 0; }));
    EXPECT_TRUE(worker.sawStop);
    EXPECT_TRUE(asked_.isEmpty());
    EXPECT_FALSE(frame_->IsBusy());
}

TEST_F(FrameTest, OnlyOneWorkerStartsTheBusyFlagIsRaisedByTheCommand) {
    Start();
    frame_->OnClearLog();
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    auto body = [&] {
        ran.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The flag is up as soon as the command returns, before the worker runs.
    ASSERT_TRUE(frame_->StartTaskWorker(body));
    EXPECT_TRUE(frame_->IsBusy());
    EXPECT_FALSE(frame_->StartTaskWorker(body));
    const auto lines = LogLines(*frame_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, LogLineFormat("Waring", "Other tasks are in progress, please wait for other tasks to completed")
                                 .chopped(2));
    EXPECT_EQ(lines[0].colour, QColor(0, 0, 255));

    // Many commands at once from several threads: still one worker.
    std::atomic<int> started{0};
    RunOnWorker([&] {
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&] { started.fetch_add(frame_->StartTaskWorker(body) ? 1 : 0); });
        for (auto& t : ts) t.join();
    });
    EXPECT_EQ(started.load(), 0);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return frame_->RunningThreads() == 0; }));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_TRUE(frame_->StartTaskWorker([] {}));
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
}

TEST_F(FrameTest, DestroyingTheProgramWaitsForItsWorkers) {
    Start();
    ScanLikeWorker worker;
    ASSERT_TRUE(frame_->StartTaskWorker(worker.Body(frame_)));
    ASSERT_TRUE(WaitUntil([&] { return worker.reports.load() > 0; }));
    app_.reset();  // a freed frame would be touched by the worker otherwise (ASan)
    EXPECT_TRUE(worker.sawStop);
    EXPECT_TRUE(asked_.isEmpty());
}

TEST_F(FrameTest, FullWidthPunctuationOfTheTextsHasAGlyph) {
    Start();
    // The exit questions end with a full-width question mark; the task labels
    // with a full-width colon. A missing glyph is glyph 0 of the font.
    const QString texts[] = {kAskIdle.section(QLatin1Char('|'), 1), kAskBusy.section(QLatin1Char('|'), 1),
                             QString::fromUtf8("DeviceName\uFF1A")};
    for (const QFont& font : {QApplication::font("QMessageBox"), QApplication::font("QLabel")})
        for (const QString& text : texts) {
            QTextLayout layout(text, font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            int glyphs = 0;
            for (const QGlyphRun& run : layout.glyphRuns())
                for (quint32 glyph : run.glyphIndexes()) {
                    EXPECT_NE(glyph, 0u) << text.toStdString();
                    ++glyphs;
                }
            EXPECT_EQ(glyphs, text.size()) << text.toStdString();
        }
}
