// A Recover into a folder that cannot take the files: each failed file is
// told in red with the system's reason, gets no "Recover" line, and the last
// line counts what was written and what failed.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera/frame/camera_panes.h"
#include "camera_frame_fixture.h"
#include "fixtures/small_mounts.h"
#include "frame/check_tree.h"
#include "frame/command_ids.h"
#include "frame/commands.h"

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
