/*
 * Feeds TaskProgressRecord messages straight to the camera window and checks the bottom bar's
 * progress list, its cells and the log. A step-start record inserts a row for a known step, and
 * step-update records fill that row's columns. Some updates log a line and clear the fields they
 * logged, so a repeated record does not log again. The fixture's tick_ and engine fields make the
 * speeds, totals and counts predictable.
 */
#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QTreeWidget>

#include "camera_frame_fixture.h"
#include "frame/bottom_bar.h"
#include "frame/command_ids.h"

using namespace camera_frame_tests;

namespace {

class CamsalvProgressTest : public CameraFrameTest {
protected:
    // The record goes by address and is handled during Send, so the test can then read the fields
    // the handler cleared.
    void Send(TaskProgressRecord& r) { Camera()->Send(platform::WM_TASK_PROGRESS, reinterpret_cast<uintptr_t>(&r), 0); }
    void StartStep(uint8_t step, int64_t range = 100) {
        TaskProgressRecord r;
        r.kind = kProgressStepStart;
        r.step = step;
        r.range = range;
        Send(r);
    }
    QString Cell(int column) { return frame_->BottomBar()->ProgressText(column); }
};

TEST_F(CamsalvProgressTest, StepStartsInsertOneRowPerStepNewestFirst) {
    QTreeWidget* list = frame_->BottomBar()->ProgressList();
    const int before = list->topLevelItemCount();
    struct Case {
        uint8_t step;
        const char* verb;  // null: no row
    } cases[] = {{kStepParse, "Parse"}, {kStepLoad, "Load"},      {kStepReference, "Reference"},
                 {kStepRebuild, "Rebuild"}, {kStepExport, "Export"}, {9, nullptr}};
    int rows = before;
    for (const Case& c : cases) {
        StartStep(c.step);
        if (c.verb) ++rows;
        ASSERT_EQ(list->topLevelItemCount(), rows) << int(c.step);
        if (c.verb) {
            EXPECT_EQ(Cell(0), c.verb);
            for (int col = 1; col <= 5; ++col) EXPECT_EQ(Cell(col), "0");
        }
    }
    // The older rows stay below.
    EXPECT_EQ(list->topLevelItem(1)->text(0), "Rebuild");
}

TEST_F(CamsalvProgressTest, ParseRowShowsCountersSpeedAndLogsEachTimePairOnce) {
    Camera()->cameraEngine.task.start = 0;
    // The task is 4 MiB and 1 MiB is parsed after 2 ticks. The speed is 1 MiB / 2 = 512 KB/S, and
    // the time left is 3 MiB / 512 KB/S = 6 seconds.
    Camera()->cameraEngine.task.length = 4 << 20;
    tick_ = 1000;
    StartStep(kStepParse);
    TaskProgressRecord r;
    r.kind = kProgressStepUpdate;
    r.step = kStepParse;
    r.title = "Parse";
    r.counter3 = 1 << 20;
    r.counter1 = 2048;
    r.counter2 = 5;
    // Same second as the start: no speed, no time left; one time missing: no line.
    r.firstTime = kJuly1;
    Send(r);
    EXPECT_EQ(Cell(1), "1.00 MB");
    EXPECT_EQ(Cell(2), "2.00 KB");
    EXPECT_EQ(Cell(3), "5");
    EXPECT_EQ(Cell(4), "0");
    // With only firstTime set, no time line is logged and firstTime is kept for a later record.
    EXPECT_EQ(r.firstTime, kJuly1);
    // Two seconds later with both times: speed, time left, one line, times cleared.
    tick_ = 1002;
    r.lastTime = kJuly1 + 60;
    Send(r);
    EXPECT_EQ(Cell(4), "512.00 KB/S");
    EXPECT_EQ(Cell(5), "6 Seconds");
    // Logging the pair clears both times, so the third Send finds none and the line is counted
    // once.
    EXPECT_EQ(r.firstTime, 0u);
    EXPECT_EQ(r.lastTime, 0u);
    Send(r);
    EXPECT_EQ(CountLogged(Line("Parse", "2021-07-01 00-00-00 -->  2021-07-01 00-01-00")), 1);
}

TEST_F(CamsalvProgressTest, ReferenceRowLogsTheStreamLineByCode) {
    Camera()->cameraEngine.sampleFileList = {"a.mp4", "b.mp4"};
    StartStep(kStepReference);
    struct Case {
        uint8_t code;
        const char* name;
    } cases[] = {{1, "JPEG"}, {2, "H264"}, {3, "H265"}, {7, "Unknown"}};
    for (const Case& c : cases) {
        TaskProgressRecord r;
        r.kind = kProgressStepUpdate;
        r.step = kStepReference;
        r.title = "Reference";
        r.position = 1;
        r.reference = {c.code, 1920, 1080, 30, 1000, 5000, 150, 12};
        Send(r);
        // Cell 1 shows position against the two sample files, and cell 2 shows the reference's
        // last field, 12.
        EXPECT_EQ(Cell(1), "1 / 2");
        EXPECT_EQ(Cell(2), "12");
        EXPECT_TRUE(Logged(Line("Reference", QStringLiteral("Code:%1  Width:1920 Height:1080 Fps:30 Scale:1000 "
                                                            "Duration:5000 Frames:150")
                                                 .arg(QString::fromLatin1(c.name)))))
            << c.name;
    }
}

TEST_F(CamsalvProgressTest, ExportRowLogsItsTextOnceAndNothingWhenEmpty) {
    Camera()->cameraEngine.exportFileTotal = 3;
    Camera()->cameraEngine.exportByteTotal = 3 << 20;
    StartStep(kStepExport);
    TaskProgressRecord r;
    r.kind = kProgressStepUpdate;
    r.step = kStepExport;
    r.title = "Recover";
    r.counter1 = 1 << 20;
    r.counter2 = 0;
    const int lines = int(LogLines(*frame_).size());
    Send(r);
    // An update with empty text adds no log line.
    EXPECT_EQ(int(LogLines(*frame_).size()), lines);
    EXPECT_EQ(Cell(1), "1 / 3");
    EXPECT_EQ(Cell(2), "1.00 MB / 3.00 MB");
    EXPECT_EQ(frame_->BottomBar()->ProgressBar()->value(), 1);
    r.text = "/out/file.MP4";
    Send(r);
    // The handler logs the text and then clears it in the record, so the line is logged only once.
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(CountLogged(Line("Recover", "/out/file.MP4")), 1);
}

TEST_F(CamsalvProgressTest, MenuAndToolbarFollowTheViewWithoutFindCode) {
    frame_->OnCommand(cmd::ViewDevice);
    // FindCode stays hidden in both views. Device view shows New Task with an empty Advance menu,
    // and Directory view shows Report with three Advance actions.
    EXPECT_FALSE(frame_->Action(cmd::FindCode)->isVisible());
    EXPECT_TRUE(frame_->Action(cmd::NewTask)->isVisible());
    EXPECT_FALSE(frame_->Action(cmd::Report)->isVisible());
    EXPECT_TRUE(frame_->Menu("Advance")->actions().isEmpty());
    frame_->OnCommand(cmd::ViewDirectory);
    EXPECT_FALSE(frame_->Action(cmd::FindCode)->isVisible());
    EXPECT_FALSE(frame_->Action(cmd::NewTask)->isVisible());
    EXPECT_TRUE(frame_->Action(cmd::Report)->isVisible());
    EXPECT_EQ(frame_->Menu("Advance")->actions().size(), 3);
}

}  // namespace
