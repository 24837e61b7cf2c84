/*
 * Drives the camsalv frame through the fixture from end to end. It runs a New Task over the card
 * image, reads the date tree and file list it fills, then runs Recover Marked, Recover Dir, Report
 * and Task Info. It also covers the deep method's reference checks, the File Mask, exit during a
 * running scan, and refusals when there is no task or no method row. Each test issues commands
 * through frame_->OnCommand, answers modal dialogs through the onDialog_ hook, and waits with
 * WaitUntil until the frame is no longer busy before it reads the log, panes or exported files.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>

#include "camera/frame/camera_dialogs.h"
#include "camera/frame/camera_panes.h"
#include "camera/frame/choice_list.h"
#include "camera/frame/task_wizard_dlg.h"
#include "camera_frame_fixture.h"
#include "frame/bottom_bar.h"
#include "frame/command_ids.h"
#include "frame/device_pane.h"
#include "frame/task_commands.h"
#include "frame/check_tree.h"
#include "frame/tree_list_grid.h"

using namespace camera_frame_tests;

namespace {

// Writes the bytes in binary mode and truncates any earlier content. operator<< on a std::string
// writes all size() characters, so embedded zero bytes survive, and an empty string leaves an
// empty file.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The investigator's road through camsalv: New Task over the card image, the
// tree by date, the file list with its classes, marks, Recover, Report, Task Info.
class CamsalvMainRoadTest : public CameraFrameTest {};

TEST_F(CamsalvMainRoadTest, FastMethodTreeListRecoverReportAndTaskInfo) {
    // The image bytes are taken before anything runs so the last check can prove that the whole
    // road only read the evidence.
    const auto before = fixtures::ReadAll(imagePath_);
    EXPECT_EQ(frame_->windowTitle(), "Cameras");
    ChooseMethodRow(0);  // "[1]  Extract Sample Videos"
    RunNewTaskAndWait();
    EXPECT_EQ(dialogs_, QStringList{"Task"});
    // Method row 0 reaches the fake as method number 1. The deep-method test below expects 2.
    EXPECT_EQ(FakeState().methods, std::vector<uint8_t>{1});
    EXPECT_TRUE(Logged(Line("Parse", "Parse Task Started")));
    EXPECT_TRUE(Logged(Line("Waring", "Please select a partition to parse")));
    const CameraTaskRecord& t = Camera()->cameraEngine.task;
    EXPECT_EQ(t.taskFolder, taskFolder_.toStdString());
    EXPECT_EQ(t.start, 0u);
    // The task covers the whole image: it starts at 0 and its length equals the fixture's image
    // size.
    EXPECT_EQ(t.length, uint64_t(imageSize_));
    EXPECT_EQ(t.deviceType, 0);
    EXPECT_EQ(t.fileType, "MP4");
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);
    // Row 1 of the info list joins the device number and serial number that Task Info shows later
    // ("#7" and "card").
    EXPECT_EQ(frame_->BottomBar()->InfoList()->topLevelItem(1)->text(1), "[#7] [card]");

    // The tree: the root and one node per start date.
    CThriTreeCtrl* tree = Camera()->TreePane()->Tree();
    // One root, with one child per start date of the planted files. Two dates appear for three
    // files.
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    EXPECT_EQ(root->text(0), "File Directory");
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "2021-07-01");
    EXPECT_EQ(root->child(1)->text(0), "2021-07-02");

    // The root lists nothing; the first date lists its two files in map order.
    QTreeWidget* list = Camera()->FileListPane()->List();
    // Selecting the root runs a load that must finish before the list is read, and the root itself
    // lists nothing.
    tree->setCurrentItem(root);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_EQ(list->topLevelItemCount(), 0);
    tree->setCurrentItem(root->child(0));
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy() && list->topLevelItemCount() == 2; }));
    // PlantedFiles()[0] and [1] share the first date. [2] is on the second date, which is used by
    // Recover Dir below.
    const PlantedFile& whole = PlantedFiles()[0];
    const PlantedFile& part = PlantedFiles()[1];
    EXPECT_EQ(list->topLevelItem(0)->text(0), "0");
    EXPECT_EQ(list->topLevelItem(1)->text(0), "1");
    EXPECT_EQ(list->topLevelItem(0)->text(1), "8.00 KB");
    EXPECT_EQ(list->topLevelItem(0)->text(2), "2021-07-01 10-00-00");
    EXPECT_EQ(list->topLevelItem(0)->text(3), "2021-07-01 10-01-00");
    // Completeness classes as pictures: 90-100% and 0-20%.
    EXPECT_EQ(list->topLevelItem(0)->data(0, Qt::UserRole).toInt(), 5);
    // The list stores the completeness class as a picture index in UserRole: 5 for the whole file
    // and 1 for the partial one.
    EXPECT_EQ(list->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 1);

    // Recover Marked of the second row only.
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    // Only row 1 is checked, so only the partial file is written, and its bytes must match the
    // image at its offset and size.
    Camera()->FileListPane()->OnCommand(cmd::RecoverMarked);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Recover", "Recover Task Completed")));
    EXPECT_EQ(fixtures::ReadAll(ExportedPath(part)), ImageBytes(part.offset, part.size));
    EXPECT_FALSE(std::filesystem::exists(ExportedPath(whole)));
    // The progress row for this recover reads "Export" with one file done of one.
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Export");
    EXPECT_EQ(frame_->BottomBar()->ProgressText(1), "1 / 1");

    // Recover Dir with a row marked but no date ticked: nothing is chosen,
    // and the log says so instead of a recover that completes.
    const int dialogs = dialogs_.size();
    frame_->OnCommand(cmd::RecoverDir);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Recover", "no file chosen: tick a date in the tree")));
    EXPECT_EQ(dialogs_.size(), dialogs);

    // Recover Dir of the checked second date.
    CThriTreeCtrl::WriteCheck(root->child(1), 1);
    frame_->OnCommand(cmd::RecoverDir);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    const PlantedFile& other = PlantedFiles()[2];
    EXPECT_EQ(fixtures::ReadAll(ExportedPath(other)), ImageBytes(other.offset, other.size));
    EXPECT_FALSE(std::filesystem::exists(ExportedPath(whole)));

    // Report: written into the task folder and opened.
    frame_->OnCommand(cmd::Report);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Report", "Log Report Task Completed")));
    ASSERT_EQ(opened_.size(), 1);
    EXPECT_TRUE(opened_[0].startsWith(taskFolder_ + "/Report_"));
    EXPECT_TRUE(std::filesystem::exists(opened_[0].toStdString()));
    EXPECT_TRUE(Logged(Line("Report", "Report written to " + opened_[0])));

    // Task Info shows the task.
    std::map<int, QString> info;
    // The loop relies on the edit ids from kDeviceName to kCodeType being contiguous. Returning 0
    // closes the Task Info dialog after its fields are read.
    onDialog_ = [&](QDialog& d) {
        if (auto* dlg = qobject_cast<camsalv::CTaskInfoDlg*>(&d)) {
            for (int id = camsalv::CTaskInfoDlg::kDeviceName; id <= camsalv::CTaskInfoDlg::kCodeType; ++id)
                info[id] = dlg->Edit(id)->text();
            return 0;
        }
        return -1;
    };
    frame_->OnCommand(cmd::TaskInfo);
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kSerialNumber], "card");
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kDeviceNumber], "#7");
    // Device size and end sector both read 2048 with a 512-byte block size, for the fixture's
    // image.
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kDeviceSize], "2048");
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kEndSector], "2048");
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kBlockSize], "512");
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kCodeType], "H264");
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kTaskPath], taskFolder_);
    EXPECT_EQ(info[camsalv::CTaskInfoDlg::kParseType].left(3), "[1]");

    // The evidence is only read.
    EXPECT_EQ(fixtures::ReadAll(imagePath_), before);
}

TEST_F(CamsalvMainRoadTest, DeepMethodTakesOnlyReadableMovieReferences) {
    // ref.mp4 is the only file here that the deep method takes. The test expects it once in
    // sampleFileList even though it is given twice.
    const std::string good = work_.File("ref.mp4");
    // The explicit length of 24 keeps the embedded zero bytes, which a plain const char*
    // constructor would cut at the first zero.
    WriteFile(good, std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24));
    const std::string noise = work_.File("noise.MP4");
    WriteFile(noise, "this is not a movie at all");
    const std::string text = work_.File("notes.txt");
    WriteFile(text, std::string("\0\0\0\x18" "ftyp", 8));
    const std::string missing = work_.File("gone.mov");
    // The list is: a good file twice, noise with an upper-case .MP4 name, notes.txt, and a path
    // that does not exist. Each refusal must log its own reason.
    references_ = {QString::fromStdString(good), QString::fromStdString(good), QString::fromStdString(noise),
                   QString::fromStdString(text), QString::fromStdString(missing)};
    // No method row is chosen here, yet the run records method 2.
    RunNewTaskAndWait();
    EXPECT_EQ(FakeState().methods, std::vector<uint8_t>{2});
    EXPECT_EQ(Camera()->cameraEngine.sampleFileList, std::vector<std::string>{good});
    const QString notMovie = QStringLiteral("Reference file refused (not an MP4, MOV or 3GP file): %1");
    EXPECT_TRUE(Logged(Line("Error", notMovie.arg(QString::fromStdString(noise)))));
    EXPECT_TRUE(Logged(Line("Error", notMovie.arg(QString::fromStdString(text)))));
    EXPECT_TRUE(Logged(Line("Error", QStringLiteral("Reference file refused (cannot be read): %1")
                                         .arg(QString::fromStdString(missing)))));
}

TEST_F(CamsalvMainRoadTest, DeepMethodWithoutReferencesStaysOpen) {
    bool stayedOpen = false;
    onDialog_ = [&](QDialog& d) {
        auto* wizard = qobject_cast<camsalv::CTaskWizardDlg*>(&d);
        if (!wizard) return -1;
        // Page 1 needs a task path before OnNext moves on. The second page is the reference page,
        // whose button reads "Ok".
        wizard->Page1()->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(taskFolder_);
        wizard->OnNext();
        EXPECT_EQ(wizard->NextButton()->text(), "Ok");
        EXPECT_EQ(wizard->windowTitle(), "Add Sample Videos");
        // With an empty reference list, this second OnNext logs an error and leaves the wizard
        // unaccepted. The hook then rejects it to cancel the task.
        wizard->OnNext();
        stayedOpen = wizard->result() != QDialog::Accepted;
        return int(QDialog::Rejected);
    };
    frame_->OnCommand(cmd::NewTask);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(Logged(Line("Error", "Please right-click or drag files to the list")));
    // Cancelled: nothing starts, the Device window comes back.
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_EQ(FakeState().parses.load(), 0);
    EXPECT_EQ(frame_->ViewMode(), kViewDevice);
}

TEST_F(CamsalvMainRoadTest, FileMaskReloadsOnlyTheChosenClasses) {
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    onDialog_ = [&](QDialog& d) {
        auto* mask = qobject_cast<camsalv::CFileMaskDlg*>(&d);
        if (!mask) return -1;
        // All six class boxes start ticked. Unticking boxes 0 to 4 leaves box 5 alone, so the mask
        // becomes 1<<5 = 32.
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(mask->Box(i)->isChecked());
        for (int i = 0; i < 5; ++i) mask->Box(i)->setChecked(false);
        mask->OnOk();
        return int(mask->result());
    };
    frame_->OnCommand(cmd::FileMask);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    // Mask 32 keeps only the whole file, so the tree shrinks to its single date, 2021-07-01.
    EXPECT_EQ(Camera()->cameraEngine.fileStateMask, 32);
    ASSERT_EQ(Camera()->cameraEngine.loadedFiles.size(), 1u);
    QTreeWidgetItem* root = Camera()->TreePane()->Tree()->topLevelItem(0);
    ASSERT_EQ(root->childCount(), 1);
    EXPECT_EQ(root->child(0)->text(0), "2021-07-01");

    // No class at all: the reload lists nothing and says what the mask hides,
    // not that nothing was found.
    onDialog_ = [&](QDialog& d) {
        auto* mask = qobject_cast<camsalv::CFileMaskDlg*>(&d);
        if (!mask) return -1;
        for (int i = 0; i < 6; ++i) mask->Box(i)->setChecked(false);
        mask->OnOk();
        return int(mask->result());
    };
    frame_->OnCommand(cmd::FileMask);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    // With every box unticked the mask is 0. The load must name the three classes present among
    // the three files instead of the mount error.
    EXPECT_EQ(Camera()->cameraEngine.fileStateMask, 0);
    EXPECT_TRUE(Camera()->cameraEngine.loadedFiles.empty());
    EXPECT_TRUE(Logged(Line("Load", "3 files were found; all are in classes the File Mask hides (0-20%, 50-70%, "
                                    "90-100%) and not listed")));
    EXPECT_FALSE(Logged(Line("Mount", "No files mounted,Please contact the developer")));
}

// A File Mask narrowed on one task does not follow the user to the next: a new
// task, or a task loaded from its folder, lists every class again. While a
// narrowed mask hides files, the log counts them by class.
TEST_F(CamsalvMainRoadTest, ANarrowedMaskSaysWhatItHidesAndTheNextTaskShowsEveryClass) {
    const QString kNoFiles = QStringLiteral("No files found,Please contact the developer");
    auto onlyFiftyToSeventy = [&](QDialog& d) {
        auto* mask = qobject_cast<camsalv::CFileMaskDlg*>(&d);
        if (!mask) return -1;
        // Ticks only box 3, which gives mask 1<<3 = 8, the 50-70% class.
        for (int i = 0; i < 6; ++i) mask->Box(i)->setChecked(i == 3);
        mask->OnOk();
        return int(mask->result());
    };
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    ASSERT_EQ(Camera()->cameraEngine.loadedFiles.size(), 3u);
    // Of the three files, two fall in the hidden 0-20% and 90-100% classes. This line must be
    // logged exactly once per narrowing.
    const QString hidesTwo =
        Line("Load", "3 files were found; 2 are in classes the File Mask hides (0-20%, 90-100%) and not listed");

    struct Case {
        const char* name;
        std::function<void()> nextTask;
    };
    const Case cases[] = {
        {"New Task over another folder",
         [&] {
             taskFolder_ = QString::fromStdString(work_.File("tasks/card2"));
             // A null hook lets the fixture answer the New Task wizard as it does by default, with
             // the new folder tasks/card2.
             onDialog_ = nullptr;
             RunNewTaskAndWait();
         }},
        {"Load Task of the first folder",
         [&] {
             // tasks/card is the folder the first task was written to, so loading it brings back
             // the same three files.
             const QString folder = QString::fromStdString(work_.File("tasks/card"));
             onDialog_ = [folder](QDialog& d) {
                 auto* load = qobject_cast<CLoadDlg*>(&d);
                 if (!load) return -1;
                 load->TaskEdit()->setText(folder);
                 load->OnOkClicked();
                 return int(load->result());
             };
             frame_->OnCommand(cmd::LoadTask);
             ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
             ASSERT_TRUE(Logged(Line("Load", "Load Task Completed")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onDialog_ = onlyFiftyToSeventy;
        frame_->OnClearLog();
        frame_->OnCommand(cmd::FileMask);
        ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
        ASSERT_EQ(Camera()->cameraEngine.fileStateMask, 8);
        ASSERT_EQ(Camera()->cameraEngine.loadedFiles.size(), 1u);
        EXPECT_EQ(Camera()->cameraEngine.loadedFiles.begin()->second.fileClass, 8);
        EXPECT_EQ(CountLogged(hidesTwo), 1);

        frame_->OnClearLog();
        c.nextTask();
        // 63 is all six class bits, so the mask narrowed before this task does not carry over.
        EXPECT_EQ(Camera()->cameraEngine.fileStateMask, 63);
        EXPECT_EQ(Camera()->cameraEngine.loadedFiles.size(), 3u);
        EXPECT_FALSE(Logged(Line("Parse", kNoFiles)));
        // No line counting files hidden by the mask may appear after the next task.
        for (const auto& l : LogLines(*frame_)) EXPECT_FALSE(l.text.contains(" found; ")) << l.text.toStdString();
        // The mask dialog of the new task shows every class ticked.
        bool allTicked = false;
        onDialog_ = [&](QDialog& d) {
            auto* mask = qobject_cast<camsalv::CFileMaskDlg*>(&d);
            if (!mask) return -1;
            allTicked = true;
            for (int i = 0; i < 6; ++i) allTicked = allTicked && mask->Box(i)->isChecked();
            // The mask dialog is only inspected and then rejected, so no reload starts.
            return int(QDialog::Rejected);
        };
        frame_->OnCommand(cmd::FileMask);
        EXPECT_TRUE(allTicked);
    }
}

TEST_F(CamsalvMainRoadTest, ExitWhileAScanRunsStopsAndWaitsForTheWorker) {
    // holdScan keeps the fake scan running, so the frame stays busy for the Refresh and Exit
    // commands that follow.
    FakeState().holdScan = true;
    ChooseMethodRow(0);
    frame_->OnCommand(cmd::NewTask);
    ASSERT_TRUE(WaitUntil([] { return FakeState().scanRunning.load(); }));
    ASSERT_TRUE(frame_->IsBusy());
    // The device grid is not refilled under a running task.
    frame_->OnCommand(cmd::Refresh);
    EXPECT_TRUE(Logged(Line("Waring", "Other tasks are in progress, please wait for other tasks to completed")));
    // answer_ says yes to the force-exit question. The checks after it show that Exit waited for
    // the worker: the stop was seen, no thread is left, and the window is hidden.
    answer_ = true;
    frame_->OnCommand(cmd::Exit);
    EXPECT_TRUE(asked_.contains(QStringLiteral("Exit|Other tasks are in progress,do you want to force exit\uFF1F")));
    // The worker has ended before the task was released.
    EXPECT_TRUE(FakeState().sawStop.load());
    EXPECT_EQ(frame_->RunningThreads(), 0);
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_FALSE(frame_->isVisible());
}

TEST_F(CamsalvMainRoadTest, TaskCommandsWithoutATaskAreRefused) {
    // Each of the five commands logs the same refusal once, which gives the count of 5. None opens
    // a dialog or starts a parse.
    for (int id : {cmd::Continue, cmd::FileMask, cmd::Report, cmd::RecoverDir, cmd::TaskInfo})
        frame_->OnCommand(id);
    EXPECT_EQ(CountLogged(Line("Waring", "Please create a new task first")), 5);
    EXPECT_TRUE(dialogs_.isEmpty());
    EXPECT_EQ(FakeState().parses.load(), 0);
}

TEST_F(CamsalvMainRoadTest, NewTaskNeedsAMethodRow) {
    // Canon offers its models with none selected.
    Camera()->SystemListBox()->SetCurSel(1);
    ASSERT_EQ(Camera()->MethodListBox()->count(), 13);
    EXPECT_EQ(Camera()->MethodListBox()->CurSel(), -1);
    frame_->OnCommand(cmd::NewTask);
    EXPECT_TRUE(Logged(Line("Error", "Please choose the parsing method in the list on the right")));
    EXPECT_TRUE(dialogs_.isEmpty());
}

}  // namespace

namespace {

TEST_F(CamsalvMainRoadTest, DeviceGridFillTestOpensEveryDisk) {
    SourceDevice good;
    good.kind = kSourceKindImage;
    good.name = imagePath_;
    good.size = imageSize_;
    // The copy differs only by its name, a path that does not exist. Exactly one error is
    // expected, for that device.
    SourceDevice gone = good;
    gone.name = work_.File("missing.img");
    frame_->devices.Append(good);
    frame_->devices.Append(gone);
    QivView1* pane = frame_->DevicePane();
    ASSERT_NE(pane, nullptr);
    // The grid is emptied first so FillDeviceGrid tries to open every device in the list,
    // including the two just appended.
    pane->Grid()->DeleteAll();
    pane->FillDeviceGrid();
    EXPECT_EQ(CountLogged(Line("Error", "Failed to access the source device")), 1);
}

}  // namespace
