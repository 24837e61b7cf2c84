// What cannot be used says why: a Recover into a folder that cannot take the
// files tells each failed file in red with the system's reason, gives it no
// "Recover" line, and counts what was written and what failed on its last
// line; an empty image chosen is named as empty, not as no choice.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera/frame/camera_panes.h"
#include "camera_frame_fixture.h"
#include "fixtures/small_mounts.h"
#include "frame/check_tree.h"
#include "frame/command_ids.h"

using namespace camera_frame_tests;

namespace {

class CamsalvRecoverFailuresTest : public CameraFrameTest {
protected:
    void RecoverEveryDate() {
        QTreeWidgetItem* root = Camera()->TreePane()->Tree()->topLevelItem(0);
        ASSERT_EQ(root->childCount(), 2);
        CThriTreeCtrl::WriteCheck(root->child(0), 1);
        CThriTreeCtrl::WriteCheck(root->child(1), 1);
        frame_->OnCommand(cmd::RecoverDir);
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    }
    QColor LastColour() { return LogLines(*frame_).back().colour; }
};

}  // namespace

TEST_F(CamsalvRecoverFailuresTest, ReadOnlyFolderFailsEveryFileAndCountsThem) {
    auto folder = fixtures::SmallMount::ReadOnly();
    if (!folder) GTEST_SKIP() << "no read-only folder: mounting is refused here";
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    exportRoot_ = folder->Path();
    RecoverEveryDate();

    EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "Recover Task Completed: 0 of 3 files written, 3 failed"));
    EXPECT_EQ(LastColour(), ColourFromRef(kColourRed));
    for (const PlantedFile& f : PlantedFiles()) {
        const QString path = QString::fromStdString(ExportedPath(f));
        EXPECT_TRUE(Logged(Line("Error", "CreateFile error -> " + path + ": Read-only file system; nothing written")));
        EXPECT_FALSE(Logged(Line("Recover", path)));
    }
}

TEST_F(CamsalvRecoverFailuresTest, FullFolderCountsTheFileThatFitAndThoseThatFailed) {
    // One page: the first file (8 KiB) fails, the second (4 KiB) fits, the
    // third finds no room left.
    const fixtures::FullFolder full(4096);
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    exportRoot_ = full.Path();
    full.Run([this] { RecoverEveryDate(); });

    EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "Recover Task Completed: 1 of 3 files written, 2 failed"));
    EXPECT_EQ(LastColour(), ColourFromRef(kColourRed));
    const QString first = QString::fromStdString(ExportedPath(PlantedFiles()[0]));
    EXPECT_TRUE(Logged(Line("Error", "CreateFile error -> " + first + ": " + QString::fromStdString(full.Reason()) +
                                         " after 4096 bytes written; the partial file removed")));
    EXPECT_FALSE(Logged(Line("Recover", first)));
    EXPECT_TRUE(Logged(Line("Recover", QString::fromStdString(ExportedPath(PlantedFiles()[1])))));
    EXPECT_FALSE(Logged(Line("Recover", QString::fromStdString(ExportedPath(PlantedFiles()[2])))));
    EXPECT_EQ(fixtures::ReadAll(ExportedPath(PlantedFiles()[1])), ImageBytes(PlantedFiles()[1].offset, 4096));
}

namespace {

class CamsalvEmptyImageTest : public CameraFrameTest {
protected:
    CamsalvEmptyImageTest() { imageSize_ = 0; }
};

}  // namespace

TEST_F(CamsalvEmptyImageTest, NewTaskAndLoadTaskSayTheImageIsEmpty) {
    ChooseMethodRow(0);
    const QString line = Line("Error", QString::fromStdString("The image " + imagePath_) +
                                           " is empty (0 bytes): nothing to analyse");
    for (int command : {cmd::NewTask, cmd::LoadTask}) {
        SCOPED_TRACE(command);
        frame_->OnClearLog();
        frame_->OnCommand(command);
        EXPECT_EQ(LogLines(*frame_).back().text, line);
        EXPECT_EQ(LogLines(*frame_).back().colour, ColourFromRef(kColourRed));
        EXPECT_TRUE(dialogs_.isEmpty());
        EXPECT_FALSE(frame_->IsBusy());
    }
}
