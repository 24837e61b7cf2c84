// A Stop is reported as a stop: a stopped scan that listed nothing is not
// "no files found", and a stopped recover counts the files it wrote and is
// not followed by "Completed".
#include <gtest/gtest.h>

#include <filesystem>

#include "camera_frame_fixture.h"
#include "camera/frame/camera_panes.h"
#include "fixtures/test_support.h"
#include "frame/command_ids.h"
#include "frame/check_tree.h"

using namespace camera_frame_tests;

namespace {

class CamsalvStopLinesTest : public CameraFrameTest {};

const QString kNoFiles = QStringLiteral("No files found,Please contact the developer");
const QString kStoppedScan = QStringLiteral("Scan stopped before any file was found; Continue resumes it");

}  // namespace

TEST_F(CamsalvStopLinesTest, ScanThatListsNothingSaysWhetherItWasStopped) {
    // The scan finds nothing: the load lists nothing.
    FakeState().findNothing = true;
    ChooseMethodRow(0);
    FakeState().holdScan = true;
    frame_->OnCommand(cmd::NewTask);
    ASSERT_TRUE(WaitUntil([] { return FakeState().scanRunning.load(); }));
    frame_->OnCommand(cmd::Stop);
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(FakeState().sawStop.load());
    EXPECT_TRUE(Logged(Line("Parse", kStoppedScan)));
    EXPECT_FALSE(Logged(Line("Parse", kNoFiles)));
    EXPECT_TRUE(Logged(Line("Parse", "Parse Task Completed")));

    // The same scan run to its end in a new task folder: nothing found.
    FakeState().holdScan = false;
    taskFolder_ = QString::fromStdString(work_.File("tasks/card2"));
    RunNewTaskAndWait();
    EXPECT_EQ(CountLogged(Line("Parse", kNoFiles)), 1);
    EXPECT_EQ(CountLogged(Line("Parse", kStoppedScan)), 1);
}

TEST_F(CamsalvStopLinesTest, StoppedRecoverCountsTheFilesWritten) {
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    CThriTreeCtrl* tree = Camera()->TreePane()->Tree();
    QTreeWidgetItem* root = tree->topLevelItem(0);
    ASSERT_EQ(root->childCount(), 2);
    CThriTreeCtrl::WriteCheck(root->child(0), 1);
    CThriTreeCtrl::WriteCheck(root->child(1), 1);
    // The first file exists and is skipped; Stop comes with the second: one
    // file written, two looked at, three chosen.
    const std::string first = ExportedPath(PlantedFiles()[0]);
    std::filesystem::create_directories(std::filesystem::path(first).parent_path());
    fixtures::WriteAll(first, {1});
    FakeState().stopAfterExports = 1;
    frame_->OnCommand(cmd::RecoverDir);
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Recover", "Recover Task Stopped: 1 of 3 files written")));
    EXPECT_FALSE(Logged(Line("Recover", "Recover Task Completed")));
    EXPECT_EQ(FakeState().exports.load(), 1);

    // Run to its end: completed.
    FakeState().stopAfterExports = 0;
    frame_->OnCommand(cmd::RecoverDir);
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Recover", "Recover Task Completed")));
}
