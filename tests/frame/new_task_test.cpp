/*
 * Checks the New Task dialog, the New Task command that leads to it, and the export and browse
 * steps, all driven through a frame started with test hooks. The NewTaskTest fixture's hooks read
 * the selection from selection_ and answer detection with foundSystem_. They also count every
 * modal dialog, record the type and device text of any CNewTaskDlg, and then reject it, so no task
 * is ever started. Tests press OK by calling OnOkClicked directly. They then compare the dialog's
 * result, its TaskRecord and the last log line with its colour.
 */
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <filesystem>

#include "common/text_utils.h"
#include "fixtures/test_support.h"
#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/export_dlg.h"
#include "frame/log_view.h"
#include "frame/find_code_dlg.h"
#include "frame/new_task_dlg.h"
#include "frame_fixture.h"

using fixtures::TempDir;

namespace {

// Formats a log line the way the log view does and drops its last two characters, so it matches
// the text field of a LogLine read back from the view.
QString Line(const QString& category, const QString& text) { return LogLineFormat(category, text).chopped(2); }

// Errors are expected in red, "Waring" lines in blue and System lines in the normal colour.
const QColor kRed = ColourFromRef(kColourRed);
const QColor kBlue = ColourFromRef(kColourBlue);
const QColor kBlack = ColourFromRef(kColourNormal);

class NewTaskTest : public FrameTest {
protected:
    // The device is a 512,000,000-byte image numbered 2 with serial WD-123, and it is shared with
    // every dialog built here. The log is cleared after Start, so each test begins with no lines.
    void SetUp() override {
        FrameTest::SetUp();
        device_ = std::make_shared<SourceDevice>();
        device_->kind = kSourceKindImage;
        device_->name = "/cases/disk.img";
        device_->serial = "WD-123";
        device_->number = 2;
        device_->size = 512000000;
        FrameHooks hooks;
        // The lambda reads selection_ at call time, so a case can change the selection just before
        // it runs the command.
        hooks.selectionProvider = [this] { return selection_; };
        hooks.runModal = [this](QDialog& dialog) {
            ++dialogs_;
            if (auto* task = qobject_cast<CNewTaskDlg*>(&dialog)) {
                shownType_ = task->Edit(CNewTaskDlg::kDeviceType)->text();
                shownName_ = task->Edit(CNewTaskDlg::kDeviceName)->text();
            }
            // Rejecting every dialog ends the command without a task. The selection test checks
            // this through the engine head's videoType, which stays 255.
            return int(QDialog::Rejected);
        };
        // An answer of 0 acts as a cancelled detection, and any other value is taken as the
        // detected system.
        hooks.findCode = [this](const TaskSelection&) { return foundSystem_; };
        Start(std::move(hooks));
        // Set after Start, so proposed folders fall under the temporary root, for example
        // <root>/tasks/WD-123.
        frame_->Settings().taskRoot = root_.File("tasks");
        frame_->OnClearLog();
    }

    // The dialog over a whole disk of 1,000,000 sectors with its first values.
    std::unique_ptr<CNewTaskDlg> Dialog(const std::string& serial = "WD-123") {
        device_->serial = serial;
        TaskRecord r;
        r.sourceDevice = device_;
        r.videoType = 45;
        r.parseType = 1;
        r.startOffset = 0;
        r.length = 1000000;
        r.blockSize = 0x100000;
        return std::make_unique<CNewTaskDlg>(frame_, r, frame_);
    }

    // Returns an empty LogLine when the log has no lines, so the comparisons fail instead of
    // reading past the end.
    LogLine LastLine() {
        const auto lines = LogLines(*frame_);
        return lines.empty() ? LogLine{} : lines.back();
    }

    TempDir root_;
    std::shared_ptr<SourceDevice> device_;
    TaskSelection selection_;
    // Counts every dialog passed to runModal, of any class.
    int dialogs_ = 0;
    int foundSystem_ = 0;
    QString shownType_;
    QString shownName_;
};

}  // namespace

// The device field shows "[#number] [serial] [name]". The proposed task path is the task root
// joined to the serial.
TEST_F(NewTaskTest, DialogShowsTheSelectionAndProposesTheSerialFolder) {
    auto dlg = Dialog();
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kDeviceName)->text(), "[#2] [WD-123] [/cases/disk.img]");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kDeviceType)->text(), "[45]  [ SXCCTV ] DVR System");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kParseType)->text(), "[1] Deep analysis (Slow)");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kStartSector)->text(), "0");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kEndSector)->text(), "1000000");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kBlockSize)->text(), "1048576");
    EXPECT_EQ(dlg->FileTypeCombo()->count(), 6);
    EXPECT_EQ(dlg->FileTypeCombo()->currentText(), "dav");
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kTaskPath)->text(), QString::fromStdString(root_.File("tasks") + "/WD-123"));

    // No serial: NULL is shown and the folder is named after the local time.
    auto unnamed = Dialog("");
    EXPECT_EQ(unnamed->Edit(CNewTaskDlg::kDeviceName)->text(), "[#2] [NULL] [/cases/disk.img]");
    const QString path = unnamed->Edit(CNewTaskDlg::kTaskPath)->text();
    // The root is escaped because temporary paths may hold regex metacharacters. Only the
    // timestamp part, YYYY-MM-DD HH-MM-SS, is matched as a pattern.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::escape(QString::fromStdString(root_.File("tasks") + "/")) +
                                   "\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$")
                    .match(path)
                    .hasMatch())
        << path.toStdString();
}

// Each '/', '.' and line break in the serial becomes '_'. For example, "../../etc" has six such
// characters in front, so it yields "______etc". The serial "NULL" takes the timestamp argument as
// the folder name instead.
TEST(ProposedTaskFolder, SerialAndImageNamesBecomeOneSafeName) {
    const struct {
        const char* serial;
        const char* folder;
    } cases[] = {
        {"WD-123", "/root/WD-123"},       {"a/b", "/root/a_b"},           {"../../etc", "/root/______etc"},
        {"..", "/root/__"},               {".", "/root/_"},               {"disk.", "/root/disk_"},
        {"x\ny", "/root/x_y"},            {"NULL", "/root/2021-07-01 12-00-00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProposedTaskFolder("/root", QString::fromUtf8(c.serial), "2021-07-01 12-00-00"), c.folder)
            << c.serial;
}

TEST_F(NewTaskTest, OkChecksPathRangeBlockSizeAndFileType) {
    // The same range message covers a bad start/end pair and a refused block size.
    const QString range = "Set start sector and end sector [ start<end ]";
    // A regular file here means blocker/sub cannot be created as a directory.
    const std::string blocker = root_.File("file");
    fixtures::WriteAll(blocker, {1});
    // Block sizes of 1000, 0, empty and 10486272 (512 above the accepted 10485760) are refused.
    // 18014398509481983 sectors is 2^54 − 1, and × 512 still fits in int64. One sector more is
    // 2^54, and × 512 reaches 2^63, which is refused.
    const struct {
        std::string path;
        const char* start;
        const char* end;
        const char* block;
        const char* fileType;  // null: the combo is emptied
        QString error;         // empty: accepted
    } cases[] = {
        {"", "0", "1000000", "1048576", "dav", "Please set task path"},
        {root_.File("cases/."), "0", "1000000", "1048576", "dav", "Please set task path"},
        {root_.File("a"), "5", "5", "1048576", "dav", range},
        {root_.File("a"), "6", "5", "1048576", "dav", range},
        {root_.File("a"), "0", "10", "1000", "dav", range},
        {root_.File("a"), "0", "10", "0", "dav", range},
        {root_.File("a"), "0", "10", "", "dav", range},
        {root_.File("a"), "0", "10", "10486272", "dav", range},
        // Sector numbers whose byte values do not fit 64 bits.
        {root_.File("a"), "0", "18014398509481984", "512", "dav", range},
        {root_.File("a"), "0", "99999999999999999999", "512", "dav", range},
        {root_.File("a"), "0", "10", "512", nullptr, "Set File Type (package format)"},
        // A folder that cannot be made keeps the dialog open.
        {blocker + "/sub", "0", "10", "512", "dav", "Failed to create task file and check task path"},
        {root_.File("b"), "0", "10", "512", "dav", ""},
        {root_.File("c"), "0", "18014398509481983", "10485760", "mp4", ""},
    };
    for (const auto& c : cases) {
        // Each case gets an empty log and a fresh dialog, so LastLine belongs to this case alone.
        frame_->OnClearLog();
        auto dlg = Dialog();
        dlg->Edit(CNewTaskDlg::kTaskPath)->setText(QString::fromStdString(c.path));
        dlg->Edit(CNewTaskDlg::kStartSector)->setText(c.start);
        dlg->Edit(CNewTaskDlg::kEndSector)->setText(c.end);
        dlg->Edit(CNewTaskDlg::kBlockSize)->setText(c.block);
        if (c.fileType)
            dlg->FileTypeCombo()->setCurrentText(c.fileType);
        else
            dlg->FileTypeCombo()->clear();
        dlg->OnOkClicked();
        SCOPED_TRACE(c.path + " " + c.start + ".." + c.end + " / " + c.block);
        // When accepted, no line is logged, the folder is created on disk, and the record carries
        // the folder and the chosen file type.
        if (c.error.isEmpty()) {
            EXPECT_EQ(dlg->result(), QDialog::Accepted);
            EXPECT_TRUE(LogLines(*frame_).empty());
            EXPECT_TRUE(std::filesystem::is_directory(c.path));
            EXPECT_EQ(dlg->Record().taskFolder, c.path);
            EXPECT_EQ(dlg->Record().fileType, c.fileType);
        } else {
            EXPECT_EQ(dlg->result(), QDialog::Rejected);
            EXPECT_EQ(LastLine().text, Line("Error", c.error));
            EXPECT_EQ(LastLine().colour, kRed);
            // The dialog keeps what was typed.
            EXPECT_EQ(dlg->Edit(CNewTaskDlg::kStartSector)->text(), c.start);
        }
    }
}

TEST_F(NewTaskTest, AcceptedSectorsBecomeBytes) {
    auto dlg = Dialog();
    dlg->Edit(CNewTaskDlg::kTaskPath)->setText(QString::fromStdString(root_.File("disk")));
    dlg->OnOkClicked();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    const TaskRecord& r = dlg->Record();
    EXPECT_EQ(r.startOffset, 0);
    EXPECT_EQ(r.length, 512000000);
    EXPECT_EQ(r.blockSize, 0x100000u);
    EXPECT_EQ(r.frameWindow, frame_);

    auto part = Dialog();
    part->Edit(CNewTaskDlg::kTaskPath)->setText(QString::fromStdString(root_.File("part")));
    part->Edit(CNewTaskDlg::kStartSector)->setText("2048");
    part->Edit(CNewTaskDlg::kEndSector)->setText("4096");
    part->OnOkClicked();
    EXPECT_EQ(part->Record().startOffset, 2048 * 512);
    EXPECT_EQ(part->Record().resumePosition, 2048 * 512);
    EXPECT_EQ(part->Record().length, 2048 * 512);
}

// A proposed folder that already exists leads to an overwrite question. Answering no leaves the
// dialog rejected, and the same dialog accepts on a second OK once the answer is yes.
TEST_F(NewTaskTest, ExistingFolderAsksAndCancelKeepsTheDialogOpen) {
    std::filesystem::create_directories(root_.File("tasks/WD-123"));
    auto dlg = Dialog();
    answer_ = false;
    dlg->OnOkClicked();
    EXPECT_EQ(asked_, QStringList{"System|Do you want to overwrite previous task,ok->overwrite"});
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    answer_ = true;
    dlg->OnOkClicked();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(NewTaskTest, SelectionRefusalsEndTheCommandBeforeTheDialog) {
    // Builds a selection of the 1,000,000-sector disk with the given system and method.
    auto disk = [this](int system, int method) { return TaskSelection{device_, 0, 1000000, 0x100000, 0, system, method}; };
    // Images of 0 and 100 bytes, as Load Image lists them: nothing to analyse, and the line says why.
    auto image = [](int64_t size) {
        auto d = std::make_shared<SourceDevice>();
        d->kind = kSourceKindImage;
        d->name = "/cases/card.img";
        d->size = size;
        // size / 512 whole sectors: both the 0-byte and the 100-byte image give 0 sectors, yet
        // each gets its own message.
        return TaskSelection{d, 0, size / 512, 0x100000, 0, 45, 0};
    };
    // In order, the cases are: no device, an empty range, empty and sub-sector images, no method,
    // detection cancelled or answered with 45, and system 6 with methods 1 and 0. Only method 1
    // warns.
    const struct {
        TaskSelection selection;
        int found;             // answer of the detection dialog
        QString line;          // last log line; empty: none
        QColor colour;
        int dialogs;           // New Task dialogs opened
        QString shownType;
    } cases[] = {
        {TaskSelection{}, 0, Line("Error", "Please choose a device in the tree on the left"), kRed, 0, ""},
        {TaskSelection{device_, 0, 0, 0x100000, 0, 45, 0}, 0,
         Line("Error", "The selected part of /cases/disk.img holds no sector: nothing to analyse"), kRed, 0, ""},
        {image(0), 0, Line("Error", "The image /cases/card.img is empty (0 bytes): nothing to analyse"), kRed, 0, ""},
        {image(100), 0,
         Line("Error", "The image /cases/card.img holds 100 bytes, less than one sector: nothing to analyse"), kRed, 0,
         ""},
        {disk(45, -1), 0, Line("Error", "Please choose the parsing method in the list on the right"), kRed, 0, ""},
        // No system: the detection dialog decides; cancelling it ends silently.
        {disk(0, 0), 0, "", kBlack, 0, ""},
        {disk(0, 0), 45, "", kBlack, 1, "[45]  [ SXCCTV ] DVR System"},
        // Deep analysis of a WFS system on a whole disk warns and goes on.
        {disk(6, 1), 0, Line("Waring", "Please choose partition in the tree on the left"), kBlue, 1,
         "[6]  [ WFS(0x01) ] DVR System"},
        {disk(6, 0), 0, "", kBlack, 1, "[6]  [ WFS(0x01) ] DVR System"},
    };
    for (const auto& c : cases) {
        frame_->OnClearLog();
        // Counters and captured text are reset, because the hooks accumulate across cases.
        dialogs_ = 0;
        shownType_.clear();
        selection_ = c.selection;
        foundSystem_ = c.found;
        frame_->OnCommand(cmd::NewTask);
        SCOPED_TRACE(c.line.toStdString() + " / system " + std::to_string(c.selection.videoType));
        EXPECT_EQ(dialogs_, c.dialogs);
        EXPECT_EQ(shownType_, c.shownType);
        if (c.line.isEmpty()) {
            EXPECT_TRUE(LogLines(*frame_).empty());
        } else {
            EXPECT_EQ(LastLine().text, c.line);
            EXPECT_EQ(LastLine().colour, c.colour);
        }
        // A cancelled dialog leaves the engine without a task.
        EXPECT_EQ(frame_->engine.head.videoType, 255);
        EXPECT_FALSE(frame_->IsBusy());
    }
    // The info rows show the last selection that reached the dialog.
    QTreeWidget* info = frame_->BottomBar()->InfoList();
    EXPECT_EQ(info->topLevelItem(0)->text(1), "/cases/disk.img");
    EXPECT_EQ(info->topLevelItem(1)->text(1), "[#2] [WD-123]");
    EXPECT_EQ(info->topLevelItem(2)->text(1), "488.28 MB");
    EXPECT_EQ(info->topLevelItem(4)->text(1), "Fast analysis (Fast)");
}

// This test rebuilds the frame with hooks that set no findCode. Detection therefore goes through
// runModal as a real CFindCodeDlg.
TEST_F(NewTaskTest, WithoutASystemTheFindCodeDialogIsAsked) {
    FrameHooks hooks;
    hooks.selectionProvider = [this] { return TaskSelection{device_, 0, 100, 0x100000, 0, 0, 0}; };
    bool findCode = false;
    hooks.runModal = [&](QDialog& dialog) {
        findCode = qobject_cast<CFindCodeDlg*>(&dialog) != nullptr;
        return ++dialogs_, int(QDialog::Rejected);
    };
    // The running frame is dropped first, so Start can build a new one with these hooks.
    app_.reset();
    Start(std::move(hooks));
    frame_->OnClearLog();
    frame_->OnCommand(cmd::NewTask);
    // Row 0 is the highlighted row at start-up: detection is asked, and its cancel ends New Task.
    EXPECT_EQ(dialogs_, 1);
    EXPECT_TRUE(findCode);
    // Work can still be running after OnCommand returns. The last line is read only once the frame
    // is no longer busy, and it reports that the source device could not be accessed.
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    EXPECT_EQ(LastLine().text, Line("System", "Failed to access the source device"));
}

// The dialog starts from engine.exportOptions: existingFileMode 2 checks Overwrite. Accepting
// gives Mode 1 for Skip and 2 for Overwrite. An empty folder is refused with a System line in the
// normal colour, not a red error.
TEST_F(NewTaskTest, ExportDialogKeepsItsValuesAndChecksTheFolder) {
    frame_->engine.exportOptions.exportRoot = "/exports/last";
    frame_->engine.exportOptions.existingFileMode = 2;
    CExportDlg dlg(frame_, frame_);
    EXPECT_EQ(dlg.PathEdit()->text(), "/exports/last");
    EXPECT_TRUE(dlg.OverwriteButton()->isChecked());

    const struct {
        QString path;
        bool skip;
        int result;
        uint8_t mode;
    } cases[] = {
        {"", true, QDialog::Rejected, 0},
        {"/exports/a", true, QDialog::Accepted, 1},
        {"/exports/b", false, QDialog::Accepted, 2},
    };
    for (const auto& c : cases) {
        frame_->OnClearLog();
        CExportDlg d(frame_, frame_);
        d.PathEdit()->setText(c.path);
        (c.skip ? d.SkipButton() : d.OverwriteButton())->setChecked(true);
        d.OnOkClicked();
        EXPECT_EQ(d.result(), c.result) << c.path.toStdString();
        if (c.result == QDialog::Accepted) {
            EXPECT_EQ(d.Folder(), c.path);
            EXPECT_EQ(d.Mode(), c.mode);
            EXPECT_TRUE(LogLines(*frame_).empty());
        } else {
            EXPECT_EQ(LastLine().text, Line("System", "Please set the file save path"));
            EXPECT_EQ(LastLine().colour, kBlack);
        }
    }

    // A fresh engine offers skip and no folder.
    frame_->engine.exportOptions = ExportOptions{};
    CExportDlg fresh(frame_, frame_);
    EXPECT_TRUE(fresh.SkipButton()->isChecked());
    EXPECT_TRUE(fresh.PathEdit()->text().isEmpty());
}

TEST_F(NewTaskTest, BrowseDropsTheFinalSlashAndCancelKeepsThePath) {
    QString answer;
    FrameHooks hooks;
    // An empty answer means the folder picker was cancelled.
    hooks.browseFolder = [&](const QString& title) {
        EXPECT_EQ(title, "Please select path");
        return answer;
    };
    app_.reset();
    Start(std::move(hooks));
    auto dlg = Dialog();
    const QString proposed = dlg->Edit(CNewTaskDlg::kTaskPath)->text();
    // A cancelled browse leaves the proposed path as it was.
    dlg->OnBrowse();
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kTaskPath)->text(), proposed);
    answer = "/media/cases/";
    dlg->OnBrowse();
    // The trailing slash of "/media/cases/" is dropped.
    EXPECT_EQ(dlg->Edit(CNewTaskDlg::kTaskPath)->text(), "/media/cases");
    answer = "/";
    CExportDlg recover(frame_, frame_);
    recover.OnBrowse();
    // A lone "/" is kept as it is.
    EXPECT_EQ(recover.PathEdit()->text(), "/");
}
