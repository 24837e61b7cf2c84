#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>

#include "digests/checksum_algorithms.h"
#include "fixtures/family_task_run.h"
#include "fixtures/sxcctv_image.h"
#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/export_dlg.h"
#include "frame/file_list_view.h"
#include "frame/log_view.h"
#include "frame/new_task_dlg.h"
#include "frame/check_tree.h"
#include "frame_fixture.h"
#include "sxcctv_frame_fixture.h"

using namespace fixtures;

namespace {


// The investigator's road through the program: an SXCCTV image chosen in the
// Device window, New Task, the tree by channel and day, marks, Recover.
class MainRoadTest : public SxcctvFrameTest {};

}  // namespace

TEST_F(MainRoadTest, NewTaskTreeMarksAndRecoverGiveThePlantedRecordings) {
    const auto before = ReadAll(image_.image->Path());
    const auto& want = image_.expected;  // channel 1: [0], [1]; channel 2: [2], [3]

    frame_->OnCommand(cmd::NewTask);
    EXPECT_EQ(proposedFolder_, QString::fromStdString(work_.File("tasks") + "/sxcctv"));
    // The worker holds the busy flag from the moment the command returns.
    ASSERT_TRUE(frame_->IsBusy());
    frame_->OnCommand(cmd::NewTask);
    frame_->OnCommand(cmd::RecoverDir);
    FileListView(*frame_)->OnCommand(cmd::RecoverMarked);
    EXPECT_EQ(dialogs_, QStringList{"NewTask"});
    const QString busy = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");
    EXPECT_EQ(CountLogged(Line("Waring", busy)), 3);

    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy() && Logged(Line("Parse", "Parse Task Completed")); }));
    EXPECT_TRUE(Logged(Line("Parse", "Parse Task Started")));
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Parsed");
    EXPECT_EQ(frame_->BottomBar()->InfoList()->topLevelItem(1)->text(1), "[#10] [sxcctv]");
    EXPECT_EQ(frame_->BottomBar()->InfoList()->topLevelItem(3)->text(1), "[45]  [ SXCCTV ] DVR System");
    EXPECT_EQ(frame_->engine.head.taskFolder, work_.File("tasks") + "/sxcctv");
    ASSERT_EQ(frame_->engine.files.size(), want.size());

    // The tree: root expanded, one node per channel, one per day.
    CThriTreeCtrl* tree = DirectoryTreeView(*frame_)->Tree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    EXPECT_EQ(root->text(0), "File Directory");
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 2);
    QTreeWidgetItem* channel1 = root->child(0);
    QTreeWidgetItem* channel2 = root->child(1);
    EXPECT_EQ(channel1->text(0), "Channel1");
    EXPECT_EQ(channel2->text(0), "Channel2");
    ASSERT_EQ(channel1->childCount(), 1);
    ASSERT_EQ(channel2->childCount(), 1);
    EXPECT_EQ(channel1->child(0)->text(0), "2021-07-01");
    channel1->setExpanded(true);
    channel2->setExpanded(true);

    // A channel node fills nothing; its day node lists its two recordings.
    tree->setCurrentItem(channel1);
    EXPECT_FALSE(frame_->IsBusy());
    tree->setCurrentItem(channel1->child(0));
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    QTreeWidget* list = FileListView(*frame_)->List();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "1");
    EXPECT_EQ(list->topLevelItem(0)->text(2), "2021-07-01 12-00-00");
    EXPECT_EQ(list->topLevelItem(0)->text(3), QString::fromStdString(frame_->engine.FormatFileTime(want[0].endTime)));
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);

    // Recover Marked: only the second row of channel 1.
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    Recover(cmd::RecoverMarked);
    const std::string marked = OutputPath(want[1]);
    EXPECT_EQ(ReadAll(marked), Planted(want[1]));
    EXPECT_FALSE(std::filesystem::exists(OutputPath(want[0])));
    EXPECT_TRUE(Logged(Line("Recover", QString::fromStdString(marked))));
    EXPECT_TRUE(Logged(Line("System", QString::fromStdString("MD5 : " + Md5Hex(Planted(want[1]))))));
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Recovered");

    // Recover Dir: the box of channel 2 checks its day; channel 1 stays out.
    const QRect box = tree->StateIconRect(channel2);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_EQ(CThriTreeCtrl::CheckState(channel2->child(0)), 1);
    EXPECT_EQ(CThriTreeCtrl::CheckState(root), 2);
    Recover(cmd::RecoverDir);
    EXPECT_EQ(shownFolder_, QString::fromStdString(exportRoot_));  // the last folder is offered again
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(ReadAll(OutputPath(want[i])), Planted(want[i])) << i;
        EXPECT_TRUE(Logged(Line("System", QString::fromStdString("MD5 : " + Md5Hex(Planted(want[i]))))));
    }
    EXPECT_FALSE(std::filesystem::exists(OutputPath(want[0])));

    // Skip leaves an existing file as it is; overwrite writes it again.
    WriteAll(OutputPath(want[2]), {1, 2, 3});
    Recover(cmd::RecoverDir);
    EXPECT_TRUE(Logged(Line("System", QString::fromStdString("Skiped -> " + OutputPath(want[2])))));
    EXPECT_EQ(ReadAll(OutputPath(want[2])), (std::vector<uint8_t>{1, 2, 3}));
    overwrite_ = true;
    Recover(cmd::RecoverDir);
    EXPECT_EQ(ReadAll(OutputPath(want[2])), Planted(want[2]));
    EXPECT_EQ(frame_->engine.exportOptions.existingFileMode, 2);

    EXPECT_EQ(ReadAll(image_.image->Path()), before);
}

TEST_F(MainRoadTest, SecondNewTaskOnTheSourceAsksBeforeReusingItsFolder) {
    frame_->OnCommand(cmd::NewTask);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    ASSERT_EQ(frame_->engine.files.size(), image_.expected.size());

    // Cancel in the question keeps the dialog open: nothing changes.
    answer_ = false;
    frame_->OnCommand(cmd::NewTask);
    EXPECT_EQ(asked_, QStringList{"System|Do you want to overwrite previous task,ok->overwrite"});
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_EQ(frame_->engine.files.size(), image_.expected.size());
    EXPECT_EQ(DirectoryTreeView(*frame_)->Tree()->topLevelItemCount(), 1);

    // OK analyses again in the same folder.
    answer_ = true;
    frame_->OnCommand(cmd::NewTask);
    EXPECT_TRUE(frame_->IsBusy());
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_EQ(frame_->engine.files.size(), image_.expected.size());
    EXPECT_EQ(frame_->BottomBar()->ProgressList()->topLevelItemCount(), 2);
}
