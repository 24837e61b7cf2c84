/*
 * Tests the task commands on the image fixture: New Task, Load Task, Stop and Continue, Report,
 * File Mask, Task Info and Setting, and the refusals they give without a source or a task. Most
 * tests run New Task first and capture what a user sees: the Directory window's day nodes with
 * their rows, the loaded recordings and the log. They compare it after a later command. Dialogs
 * are answered through the fixture's onDialog_ hook, and each worker is awaited by polling IsBusy.
 * Refused or failed commands must leave the open task, its folder and both windows as they were.
 */
#include <QDateTimeEdit>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <random>

#include "frame/bottom_bar.h"
#include "frame/directory_tree_view.h"
#include "frame/mask_dlg.h"
#include "frame/setting_dlg.h"
#include "frame/task_commands.h"
#include "frame/check_tree.h"
#include "sxcctv_frame_fixture.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// What the Directory window shows: every day node with the rows it lists.
using DirectoryView = std::vector<std::pair<QString, std::vector<QStringList>>>;

class TaskCommandsTest : public SxcctvFrameTest {
protected:
    // Goes through the command's QAction, as a menu or toolbar click would; with no action for the
    // id the test fails here.
    void Trigger(int command) {
        QAction* action = frame_->Action(command);
        ASSERT_NE(action, nullptr);
        action->trigger();
    }
    void WaitIdle() { ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); })); }
    // The fixture answers New Task's dialog; the call returns once the analysis worker is idle.
    void NewTask() {
        Trigger(cmd::NewTask);
        WaitIdle();
    }
    // The folder New Task keeps when taskFolder_ is empty, as the expectations below check.
    std::string TaskFolder() const { return work_.File("tasks") + "/sxcctv"; }

    // Selects each day node in turn and takes the four shown columns of its rows.
    DirectoryView Directory() {
        // Selecting a day node starts a worker that refills the file list, so each selection is
        // awaited before its rows are read. Keys join the texts of the root's child and of the day
        // node.
        DirectoryView view;
        QTreeWidget* tree = DirectoryTreeView(*frame_)->Tree();
        // No tree yet gives an empty view.
        if (tree->topLevelItemCount() == 0) return view;
        QTreeWidgetItem* root = tree->topLevelItem(0);
        for (int c = 0; c < root->childCount(); ++c)
            for (int d = 0; d < root->child(c)->childCount(); ++d) {
                QTreeWidgetItem* day = root->child(c)->child(d);
                tree->setCurrentItem(day);
                EXPECT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
                std::vector<QStringList> rows;
                QTreeWidget* list = FileListView(*frame_)->List();
                for (int i = 0; i < list->topLevelItemCount(); ++i) {
                    QStringList r;
                    for (int col = 0; col < 4; ++col) r << list->topLevelItem(i)->text(col);
                    rows.push_back(r);
                }
                view.emplace_back(root->child(c)->text(0) + "/" + day->text(0), rows);
            }
        return view;
    }
    // The loaded recordings as a user sees them.
    std::vector<PlantedRecording> Loaded() {
        std::vector<PlantedRecording> out;
        // Only channel, start, end and total size come from the engine; the last member stays
        // empty.
        for (const auto& [key, f] : frame_->engine.files) out.push_back({f.channel, f.startTime, f.endTime, f.totalSize, {}});
        return out;
    }
    // Every line whose text contains the given text, in log order.
    std::vector<LogLine> LinesOf(const QString& text) {
        std::vector<LogLine> out;
        for (const auto& l : LogLines(*frame_))
            if (l.text.contains(text)) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST_F(TaskCommandsTest, LoadTaskOfAnEarlierFolderGivesTheSameTreeAndList) {
    // The image's bytes before any task, compared at the end to show that no command wrote to the
    // source.
    const auto before = ReadAll(image_.image->Path());
    NewTask();
    const DirectoryView analysed = Directory();
    ASSERT_EQ(analysed.size(), 2u);
    const auto recordings = Loaded();

    // A later run of the program opens the folder against the selected source.
    Restart();
    // "unset" tells a dialog that showed an empty path apart from no dialog at all.
    QString offered = "unset";
    onDialog_ = [&](QDialog& dialog) {
        auto* load = qobject_cast<CLoadDlg*>(&dialog);
        if (!load) return int(QDialog::Rejected);
        offered = load->TaskEdit()->text();
        load->TaskEdit()->clear();
        load->OnOkClicked();  // an empty folder keeps the dialog open
        // OK with no folder keeps Rejected; the test then types the task folder, and OK accepts.
        EXPECT_EQ(load->result(), int(QDialog::Rejected));
        load->TaskEdit()->setText(QString::fromStdString(TaskFolder()));
        load->OnOkClicked();
        return load->result();
    };
    ASSERT_TRUE(frame_->Menu("Task")->actions().contains(frame_->Action(cmd::LoadTask)));
    Trigger(cmd::LoadTask);
    EXPECT_TRUE(offered.isEmpty());  // no task open: nothing to offer
    WaitIdle();
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);
    // The first progress row reads Loaded, and the bottom bar's info rows 3 and 4 show the system
    // and method read from the task.
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Loaded");
    EXPECT_EQ(frame_->BottomBar()->InfoList()->topLevelItem(3)->text(1), "[45]  [ SXCCTV ] DVR System");
    EXPECT_EQ(frame_->BottomBar()->InfoList()->topLevelItem(4)->text(1), "Deep analysis (Slow)");
    EXPECT_EQ(LinesOf("Load Task Started").size(), 1u);
    EXPECT_EQ(LinesOf("Load Task Completed").size(), 1u);
    // The loaded recordings and the tree match what the analysis gave.
    EXPECT_EQ(Loaded(), recordings);
    EXPECT_EQ(Directory(), analysed);

    // Task Info shows the header read and the selected source.
    std::map<int, QString> shown;
    onDialog_ = [&](QDialog& dialog) {
        if (auto* info = qobject_cast<CTaskInfoDlg*>(&dialog))
            for (int id = CTaskInfoDlg::kDeviceName; id <= CTaskInfoDlg::kBlockSize; ++id)
                shown[id] = info->Edit(id)->text();
        return int(QDialog::Rejected);
    };
    Trigger(cmd::TaskInfo);
    // Size and end sector both read the image size in 512-byte sectors; the selection's block size
    // 0x100000 shows as 1048576.
    const std::map<int, QString> want = {
        {CTaskInfoDlg::kDeviceName, QString::fromStdString(image_.image->Path())},
        {CTaskInfoDlg::kSerialNumber, "sxcctv"},
        {CTaskInfoDlg::kDeviceNumber, "#10"},
        {CTaskInfoDlg::kDeviceSize, QString::number(image_.size / 512)},
        {CTaskInfoDlg::kDeviceType, "[45]  [ SXCCTV ] DVR System"},
        {CTaskInfoDlg::kParseType, "[1] Deep analysis (Slow)"},
        {CTaskInfoDlg::kStartSector, "0"},
        {CTaskInfoDlg::kEndSector, QString::number(image_.size / 512)},
        {CTaskInfoDlg::kTaskPath, QString::fromStdString(TaskFolder())},
        {CTaskInfoDlg::kBlockSize, "1048576"},
    };
    EXPECT_EQ(shown, want);

    // The open task's folder is offered the next time.
    onDialog_ = [&](QDialog& dialog) {
        if (auto* load = qobject_cast<CLoadDlg*>(&dialog)) offered = load->TaskEdit()->text();
        return int(QDialog::Rejected);
    };
    // Back to Device view, whose Task menu holds Load Task, before asking again as a user would.
    frame_->OnViewDevice();
    Trigger(cmd::LoadTask);
    EXPECT_EQ(offered, QString::fromStdString(TaskFolder()));
    // The source image is byte for byte as it was.
    EXPECT_EQ(ReadAll(image_.image->Path()), before);
}

TEST_F(TaskCommandsTest, LoadTaskRefusesFoldersWithoutAWholeTaskAndLeavesTheWindowAsItWas) {
    // A folder written with another key.
    frame_->Settings().taskKey[0] ^= 0x5A;
    taskFolder_ = QString::fromStdString(work_.File("otherkey"));
    NewTask();
    ASSERT_FALSE(frame_->engine.files.empty());
    frame_->Settings().taskKey[0] ^= 0x5A;
    taskFolder_.clear();
    NewTask();
    const DirectoryView shown = Directory();
    const auto recordings = Loaded();
    ASSERT_FALSE(recordings.empty());

    const std::string good = TaskFolder();
    // Copies the good task folder under a new name, then lets spoil damage the copy; returns the
    // copy's path.
    auto variant = [&](const std::string& name, const std::function<void(const std::string&)>& spoil) {
        const std::string dir = work_.File(name);
        fs::copy(good, dir, fs::copy_options::recursive);
        spoil(dir);
        return dir;
    };
    auto file = [](const std::string& dir, int n) { return dir + "/Attr00" + std::to_string(n) + ".map"; };
    // Fixed seed, so the random case writes the same bytes every run.
    std::mt19937 random(22);
    auto noise = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(random());
        return v;
    };
    const struct {
        std::string folder;
    } cases[] = {
        {work_.File("nothing-here")},
        {work_.File("otherkey")},
        {variant("no-attr3", [&](const std::string& d) { fs::remove(file(d, 3)); })},
        {variant("short-header", [&](const std::string& d) { fs::resize_file(file(d, 1), 100); })},
        {variant("cut-record", [&](const std::string& d) { fs::resize_file(file(d, 4), fs::file_size(file(d, 4)) - 5); })},
        {variant("cut-runs", [&](const std::string& d) { fs::resize_file(file(d, 3), 37); })},
        {variant("random", [&](const std::string& d) {
             // Attr001 gets 256 + 37 * 9 = 589 random bytes, the other three 33 * 24 = 792 each.
             for (int n = 1; n <= 4; ++n) WriteAll(file(d, n), noise(n == 1 ? 256 + 37 * 9 : 33 * 24));
         })},
        {variant("type0", [&](const std::string& d) {
             auto bytes = ReadAll(file(d, 1));
             // Sets the second byte of Attr001 to 0 and leaves the rest of the copy intact.
             bytes[1] = 0;
             WriteAll(file(d, 1), bytes);
         })},
    };
    std::string asked;
    onDialog_ = [&](QDialog& dialog) {
        auto* load = qobject_cast<CLoadDlg*>(&dialog);
        if (!load) return int(QDialog::Rejected);
        load->TaskEdit()->setText(QString::fromStdString(asked));
        load->OnOkClicked();
        return load->result();
    };
    // Each case starts from Device view with an empty log. A refusal must write one red line and
    // leave the open task's folder, system, recordings and tree unchanged.
    for (const auto& c : cases) {
        frame_->OnClearLog();
        frame_->OnViewDevice();
        asked = c.folder;
        Trigger(cmd::LoadTask);
        EXPECT_FALSE(frame_->IsBusy()) << c.folder;
        const auto lines = LogLines(*frame_);
        ASSERT_EQ(lines.size(), 1u) << c.folder;
        EXPECT_EQ(lines[0].text, Line("Error", "Please set the task path")) << c.folder;
        EXPECT_EQ(lines[0].colour, ColourFromRef(kColourRed));
        EXPECT_EQ(frame_->engine.head.taskFolder, good) << c.folder;
        EXPECT_EQ(frame_->engine.head.videoType, 45) << c.folder;
        EXPECT_EQ(Loaded(), recordings) << c.folder;
        EXPECT_EQ(Directory(), shown) << c.folder;
    }
}

TEST_F(TaskCommandsTest, ContinueAfterAStopReachesTheUninterruptedResult) {
    NewTask();
    const auto uninterrupted = Loaded();
    const DirectoryView shown = Directory();
    ASSERT_EQ(uninterrupted.size(), image_.expected.size());

    // The same task again, stopped at its first progress report.
    answer_ = true;  // reuse the folder
    int readings = 0;
    // OnStop runs from the second call of the tick hook.
    onTick_ = [&] {
        if (++readings == 2) frame_->OnStop();
    };
    frame_->OnClearLog();
    NewTask();
    onTick_ = nullptr;
    const TaskRecord& head = frame_->engine.head;
    // Stopped short of the end, with fewer recordings than the full run.
    ASSERT_LT(head.resumePosition, head.length);
    EXPECT_LT(frame_->engine.files.size(), uninterrupted.size());
    // Both positions are bytes shown as 512-byte sectors: a resumePosition of 1048576 would read
    // sector 2048.
    const QString stopped = QStringLiteral("Analysis stopped at sector %1 of %2; Continue resumes it from there")
                                .arg(head.resumePosition / 512)
                                .arg(head.length / 512);
    const auto lines = LogLines(*frame_);
    std::vector<QString> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    // The stopped line follows the analysis' own lines, in place of its completed line.
    const auto at = std::find(texts.begin(), texts.end(), Line("Parse", stopped));
    ASSERT_NE(at, texts.end());
    ASSERT_NE(at, texts.begin());
    EXPECT_TRUE(at[-1].endsWith(" Rebuilding ...")) << at[-1].toStdString();
    EXPECT_NE(std::find(at, texts.end(), Line("Parse", "Parse Task Completed")), texts.end());
    EXPECT_TRUE(LinesOf("analysis completed").empty());

    ASSERT_TRUE(frame_->Menu("Advance")->actions().contains(frame_->Action(cmd::Continue)));
    const int rows = frame_->BottomBar()->ProgressList()->topLevelItemCount();
    Trigger(cmd::Continue);
    // Continue shows the Log while it runs and the Directory once done.
    EXPECT_EQ(frame_->ViewMode(), kViewLog);
    WaitIdle();
    // Continue adds one progress row, and the first row then reads "Parsed".
    EXPECT_EQ(frame_->BottomBar()->ProgressList()->topLevelItemCount(), rows + 1);
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Parsed");
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);
    EXPECT_EQ(head.resumePosition, head.length);
    // Recordings match the uninterrupted run apart from their ranges; the tree matches fully.
    ExpectRecordingsIgnoringRanges(Loaded(), uninterrupted);
    EXPECT_EQ(Directory(), shown);
    EXPECT_EQ(LinesOf("Analysis stopped").size(), 1u);
    EXPECT_EQ(LinesOf("Deep analysis completed").size(), 1u);  // the continued pass ran to its end
}

TEST_F(TaskCommandsTest, CommandsThatNeedATaskRefuseWithoutOne) {
    const QString none = Line("Waring", "Please create a new task first");
    // Each command refuses with one blue line, switches to Log and starts no worker; Device view
    // is restored before the next.
    for (int command : {cmd::Continue, cmd::Report, cmd::FileMask, cmd::TaskInfo}) {
        frame_->OnClearLog();
        frame_->OnCommand(command);
        const auto lines = LogLines(*frame_);
        ASSERT_EQ(lines.size(), 1u) << command;
        EXPECT_EQ(lines[0].text, none) << command;
        EXPECT_EQ(lines[0].colour, ColourFromRef(kColourBlue));
        EXPECT_EQ(frame_->ViewMode(), kViewLog);
        EXPECT_FALSE(frame_->IsBusy());
        frame_->OnViewDevice();
    }
    // Load Task needs a source first; no dialog opens.
    selection_.device = nullptr;
    int dialogs = 0;
    onDialog_ = [&](QDialog&) { return ++dialogs, int(QDialog::Rejected); };
    frame_->OnClearLog();
    Trigger(cmd::LoadTask);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(LogLines(*frame_).back().text, Line("Error", "Please choose a device in the tree on the left"));
}

TEST_F(TaskCommandsTest, ReportWritesAnHtmlPageWithEveryLoadedRecordingAndOpensIt) {
    NewTask();
    ASSERT_EQ(frame_->engine.files.size(), image_.expected.size());
    frame_->OnClearLog();
    Trigger(cmd::Report);
    WaitIdle();
    ASSERT_EQ(opened_.size(), 1);
    const QString path = opened_[0];
    // The report lies in the task folder, named Report_ with the date and the time, dashes between
    // their parts, and .html.
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(QString::fromStdString(TaskFolder())) +
                                   "/Report_\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.html$")
                    .match(path)
                    .hasMatch())
        << path.toStdString();
    const auto bytes = ReadAll(path.toStdString());
    ASSERT_GT(bytes.size(), 2u);
    // FF FE opens the file as the UTF-16LE byte order mark; the rest is read as UTF-16 code units,
    // half as many as the remaining bytes.
    ASSERT_EQ(bytes[0], 0xFF);
    ASSERT_EQ(bytes[1], 0xFE);
    const QString html = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data() + 2),
                                            qsizetype((bytes.size() - 2) / 2));
    QTextDocument doc;
    doc.setHtml(html);
    std::vector<QTextTable*> tables;
    for (QTextFrame* f : doc.rootFrame()->childFrames())
        if (auto* t = qobject_cast<QTextTable*>(f)) tables.push_back(t);
    // Three top-level tables; the third lists the files, with a header row and then one row per
    // recording, in five columns.
    ASSERT_EQ(tables.size(), 3u);
    QTextTable* files = tables[2];
    ASSERT_EQ(files->rows(), int(image_.expected.size()) + 1);
    ASSERT_EQ(files->columns(), 5);
    // Selects from the cell's first to its last cursor position and trims, giving the cell's text.
    auto cell = [](QTextTable* t, int r, int c) {
        QTextTableCell x = t->cellAt(r, c);
        QTextCursor from = x.firstCursorPosition();
        from.setPosition(x.lastCursorPosition().position(), QTextCursor::KeepAnchor);
        return from.selectedText().trimmed();
    };
    // Row 0 is the header; rows follow engine.files order, and columns 1, 3 and 4 are checked for
    // channel, start and end.
    int row = 1;
    for (const auto& [key, f] : frame_->engine.files) {
        EXPECT_EQ(cell(files, row, 1), QString::number(f.channel));
        EXPECT_EQ(cell(files, row, 3), QString::fromStdString(frame_->engine.FormatFileTime(f.startTime)));
        EXPECT_EQ(cell(files, row, 4), QString::fromStdString(frame_->engine.FormatFileTime(f.endTime)));
        ++row;
    }
    // The second table's row 3, column 1 holds the recording count.
    EXPECT_EQ(cell(tables[1], 3, 1), QString::number(image_.expected.size()));
    std::vector<QString> texts;
    for (const auto& l : LogLines(*frame_)) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<QString>{Line("Report", "Log Report Task Started"),
                                           Line("Report", "Report written to " + path),
                                           Line("Report", "Log Report Task Completed")}));
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);  // the command changes no window

    // No browser starts: a blue line names the page, which stays written.
    browserStarts_ = false;
    frame_->OnClearLog();
    Trigger(cmd::Report);
    WaitIdle();
    ASSERT_EQ(opened_.size(), 2);
    const QString second = opened_[1];
    EXPECT_TRUE(QFileInfo::exists(second));
    const auto lines = LogLines(*frame_);
    texts.clear();
    for (const auto& l : lines) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<QString>{Line("Report", "Log Report Task Started"),
                                           Line("Report", "Report written to " + second),
                                           Line("Report", "No browser could be started for the report " + second),
                                           Line("Report", "Log Report Task Completed")}));
    EXPECT_EQ(lines[2].colour, ColourFromRef(kColourBlue));
    browserStarts_ = true;

    // A folder that cannot take the report: its failure line, nothing opened, no completion.
    const std::string blocker = work_.File("blocker");
    WriteAll(blocker, {1});
    frame_->engine.head.taskFolder = blocker + "/task";
    frame_->OnClearLog();
    Trigger(cmd::Report);
    WaitIdle();
    EXPECT_EQ(opened_.size(), 2);
    texts.clear();
    for (const auto& l : LogLines(*frame_)) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<QString>{Line("Report", "Log Report Task Started"),
                                           Line("System", "Failed to create report file and check task path")}));

    // While a worker runs, the Report refusal has its own text.
    frame_->SetBusy(true);
    frame_->OnClearLog();
    Trigger(cmd::Report);
    EXPECT_EQ(LogLines(*frame_).back().text,
              Line("Waring", "Other tasks are in progress,please wait for other tasks to completed"));
    frame_->SetBusy(false);
}

TEST_F(TaskCommandsTest, FileMaskWithTwoDisjointRangesKeepsExactlyTheOverlappingRecordings) {
    NewTask();
    const auto all = Loaded();
    ASSERT_EQ(all.size(), 4u);
    // One range inside the second recording, one inside the fourth; they do not meet.
    const std::pair<uint32_t, uint32_t> ranges[] = {{all[1].startTime + 1, all[1].startTime + 2},
                                                    {all[3].endTime - 2, all[3].endTime - 1}};
    ASSERT_LT(ranges[0].second, ranges[1].first);
    std::vector<PlantedRecording> want;
    for (const auto& r : all)
        for (const auto& [from, to] : ranges)
            if (r.startTime < to && from < r.endTime) {
                want.push_back(r);
                break;
            }
    // At least two pass and at least one is left out, so the mask both keeps and drops.
    ASSERT_GE(want.size(), 2u);
    ASSERT_LT(want.size(), all.size());

    onDialog_ = [&](QDialog& dialog) {
        auto* mask = qobject_cast<CMaskDlg*>(&dialog);
        if (!mask) return int(QDialog::Rejected);
        for (const auto& [from, to] : ranges) {
            // fromSecsSinceEpoch gives local time, the form the pickers show.
            mask->StartPicker()->setDateTime(QDateTime::fromSecsSinceEpoch(from));
            mask->EndPicker()->setDateTime(QDateTime::fromSecsSinceEpoch(to));
            mask->OnAddRange();
        }
        mask->OnOkClicked();
        return mask->result();
    };
    ASSERT_TRUE(frame_->Menu("Advance")->actions().contains(frame_->Action(cmd::FileMask)));
    frame_->OnClearLog();
    Trigger(cmd::FileMask);
    WaitIdle();
    EXPECT_EQ(Loaded(), want);
    ASSERT_EQ(frame_->engine.fileMask.size(), 2u);
    // The stored first range reads back as the picker time it came from.
    EXPECT_EQ(CMaskDlg::FormatRangeTime(frame_->engine.fileMask[0].start),
              QDateTime::fromSecsSinceEpoch(ranges[0].first).toString("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(frame_->BottomBar()->ProgressText(0), "Masked");
    std::vector<QString> texts;
    for (const auto& l : LogLines(*frame_)) texts.push_back(l.text);
    EXPECT_EQ(texts.front(), Line("Mask", "File Mask Task Started"));
    EXPECT_EQ(texts.back(), Line("Mask", "File Mask Task Completed"));
    // What the ranges leave out is counted.
    const QString outside = QStringLiteral("4 recordings were found; %1 lie outside the time ranges of the File Mask "
                                           "and are not listed")
                                .arg(all.size() - want.size());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), Line("System", outside)), 1);

    // The tree holds only the days of what passed; reopening shows the ranges.
    size_t listed = 0;
    for (const auto& [day, rows] : Directory()) listed += rows.size();
    // The tree lists only the recordings that passed.
    EXPECT_EQ(listed, want.size());
    int shownRows = -1;
    onDialog_ = [&](QDialog& dialog) {
        if (auto* mask = qobject_cast<CMaskDlg*>(&dialog)) shownRows = mask->List()->topLevelItemCount();
        return int(QDialog::Rejected);
    };
    Trigger(cmd::FileMask);
    // Reopening shows the two stored ranges; Cancel keeps the mask and the list.
    EXPECT_EQ(shownRows, 2);
    EXPECT_EQ(Loaded(), want);  // Cancel changes nothing

    // A Load Task starts without a mask.
    onDialog_ = [&](QDialog& dialog) {
        auto* load = qobject_cast<CLoadDlg*>(&dialog);
        // OK on the folder the dialog offers reloads the open task, which clears the mask and
        // brings all four recordings back.
        if (load) load->OnOkClicked();
        return dialog.result();
    };
    Trigger(cmd::LoadTask);
    WaitIdle();
    EXPECT_TRUE(frame_->engine.fileMask.empty());
    EXPECT_EQ(Loaded(), all);
}

TEST_F(TaskCommandsTest, MaskDialogRowsAddRemoveAndOk) {
    NewTask();
    CMaskDlg dlg(frame_, frame_);
    auto add = [&](const char* from, const char* to) {
        dlg.StartPicker()->setDateTime(QDateTime::fromString(from, "yyyy-MM-dd HH:mm:ss"));
        dlg.EndPicker()->setDateTime(QDateTime::fromString(to, "yyyy-MM-dd HH:mm:ss"));
        dlg.OnAddRange();
    };
    // Cases run in order on one dialog. Equal or reversed bounds are refused, and a repeat of a
    // row is refused naming that row's index. Sharing one bound or overlapping is accepted.
    const struct {
        const char* from;
        const char* to;
        int rows;          // rows afterwards
        const char* line;  // the line logged, "" none
    } cases[] = {
        {"2021-03-05 08:00:00", "2021-03-05 08:00:00", 0, "Start DateTime < End DateTime"},
        {"2021-03-05 09:00:00", "2021-03-05 08:00:00", 0, "Start DateTime < End DateTime"},
        {"2021-03-05 08:00:00", "2021-03-05 09:00:00", 1, ""},
        {"2021-03-05 08:00:00", "2021-03-05 09:00:00", 1, "Date list index[0] already exists"},
        {"2021-03-05 08:00:00", "2021-03-05 10:00:00", 2, ""},  // one bound shared
        {"2021-03-05 08:30:00", "2021-03-05 09:30:00", 3, ""},  // overlapping
        {"2021-03-06 08:00:00", "2021-03-06 09:00:00", 4, ""},
        {"2021-03-05 08:30:00", "2021-03-05 09:30:00", 4, "Date list index[2] already exists"},
    };
    for (const auto& c : cases) {
        frame_->OnClearLog();
        add(c.from, c.to);
        EXPECT_EQ(dlg.List()->topLevelItemCount(), c.rows) << c.from << " " << c.to;
        const auto lines = LogLines(*frame_);
        if (*c.line) {
            ASSERT_EQ(lines.size(), 1u);
            // Refusals are logged under System in the normal colour, not as errors.
            EXPECT_EQ(lines[0].text, Line("System", c.line));
            EXPECT_EQ(lines[0].colour, ColourFromRef(kColourNormal));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_EQ(dlg.List()->topLevelItem(0)->text(0), "2021-03-05 08:00:00");
    EXPECT_EQ(dlg.List()->topLevelItem(0)->text(1), "2021-03-05 09:00:00");

    // Remove Marked with the second and fourth rows marked; the menu only on a row.
    dlg.List()->topLevelItem(1)->setCheckState(0, Qt::Checked);
    dlg.List()->topLevelItem(3)->setCheckState(0, Qt::Checked);
    // MenuAt gives a menu only over a row, and the caller deletes it.
    QMenu* menu = dlg.MenuAt(dlg.List()->visualItemRect(dlg.List()->topLevelItem(0)).center());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Remove Marked");
    menu->actions()[0]->trigger();
    delete menu;
    ASSERT_EQ(dlg.List()->topLevelItemCount(), 2);
    EXPECT_EQ(dlg.List()->topLevelItem(1)->text(0), "2021-03-05 08:30:00");
    dlg.resize(600, 500);
    const QRect last = dlg.List()->visualItemRect(dlg.List()->topLevelItem(1));
    // 20 pixels below the last row there is no row, so no menu.
    EXPECT_EQ(dlg.MenuAt(QPoint(last.left() + 5, last.bottom() + 20)), nullptr);

    // Ok stores the rows in order; with no row it refuses and leaves no mask.
    dlg.OnOkClicked();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    ASSERT_EQ(frame_->engine.fileMask.size(), 2u);
    // Packed calendar fields: year from bit 26, month from 22, day from 17, hour from 12, minute
    // from 6, seconds below; row 1 is 2021-03-05 08:30:00.
    EXPECT_EQ(frame_->engine.fileMask[1].start, uint64_t(2021) << 26 | 3 << 22 | 5 << 17 | 8 << 12 | 30 << 6);
    // The loop below deletes the rows this dialog starts with, leaving its list empty.
    CMaskDlg empty(frame_, frame_);
    while (empty.List()->topLevelItemCount()) delete empty.List()->takeTopLevelItem(0);
    frame_->OnClearLog();
    empty.OnOkClicked();
    EXPECT_NE(empty.result(), int(QDialog::Accepted));
    // The refused OK also leaves engine.fileMask empty.
    EXPECT_TRUE(frame_->engine.fileMask.empty());
    ASSERT_EQ(LogLines(*frame_).size(), 1u);
    EXPECT_EQ(LogLines(*frame_)[0].text, Line("Error", "Please add StartDateTime and EndDateTime to the list "));
    EXPECT_EQ(LogLines(*frame_)[0].colour, ColourFromRef(kColourRed));
}

TEST(MaskRangeTime, RowTextsAndCalendarNumbers) {
    // Same layout: 2021 << 26 | 3 << 22 | 5 << 17 | 8 << 12 | 7 << 6 | 9 formats as 2021-03-05
    // 08:07:09.
    const uint64_t t = uint64_t(2021) << 26 | 3 << 22 | 5 << 17 | 8 << 12 | 7 << 6 | 9;
    EXPECT_EQ(CMaskDlg::FormatRangeTime(t), "2021-03-05 08:07:09");
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"2021-03-05 08:07:09", t},
        {"2021-3-5 8:7:9", t},
        {"0000-00-00 00:00:00", 0},
        {"-03-05 08:07:09", 0},     // a separator opens the text
        {"2021-03-05 08:07", 0},    // one separator missing
        {"2021/03/05 08:07:09", 0},
        {"", 0},
        {"2021-03-05 08:07:09xyz", t},
    };
    // Unpadded numbers parse and text after the seconds is ignored. A leading separator, a missing
    // or different separator, or empty text give 0, as does the all-zero date.
    for (const auto& c : cases) EXPECT_EQ(CMaskDlg::ParseRangeTime(c.text), c.value) << c.text;
}

TEST_F(TaskCommandsTest, AWorkerWorksOnTheSettingsOfItsStartAndSaysWhatTheyHide) {
    // Settings changed while the analysis runs reach the next worker, not this one.
    onDialog_ = [&](QDialog& dialog) {
        auto* s = qobject_cast<CSettingDlg*>(&dialog);
        if (!s) return int(QDialog::Rejected);
        s->Normal()->Edit(CSetNormalDlg::kFileSize)->setText("99999999999");
        s->OnOkClicked();
        return s->result();
    };
    Trigger(cmd::NewTask);
    ASSERT_TRUE(frame_->IsBusy());
    Trigger(cmd::Setting);
    // The new minimum size is stored at once, but the running analysis keeps the settings it
    // started with, so every recording is still listed.
    EXPECT_EQ(frame_->Settings().minFileSize, 99999999999);
    WaitIdle();
    EXPECT_EQ(frame_->engine.files.size(), image_.expected.size());
    EXPECT_TRUE(LinesOf("No recordings were found").empty());

    // The scan found them: the size hides them, and the log says so instead of "none found".
    Trigger(cmd::Continue);
    WaitIdle();
    EXPECT_TRUE(frame_->engine.files.empty());
    EXPECT_TRUE(LinesOf("No recordings were found").empty());
    const QString hidden = QStringLiteral("%1 recordings were found; all are smaller than the FileSize>= setting "
                                          "(99999999999 bytes) and not listed")
                               .arg(image_.expected.size());
    ASSERT_EQ(LinesOf(hidden).size(), 1u);
    EXPECT_EQ(LinesOf(hidden)[0].text, Line("System", hidden));
}

TEST_F(TaskCommandsTest, FastAnalysisWithTheDefaultMinimumSizeSaysWhatTheSizeHides) {
    // Back to the default size, which the expected line gives as 524288 bytes; parse type 0
    // selects fast analysis.
    frame_->Settings().minFileSize = ScanSettings{}.minFileSize;
    selection_.parseType = 0;
    NewTask();
    EXPECT_TRUE(frame_->engine.files.empty());
    // loadTally.found counts what the scan found, before the size filter.
    const int64_t found = frame_->engine.loadTally.found;
    ASSERT_GT(found, 1);
    const QString hidden = QStringLiteral("%1 recordings were found; all are smaller than the FileSize>= setting "
                                          "(524288 bytes) and not listed")
                               .arg(found);
    EXPECT_EQ(LinesOf(hidden).size(), 1u);
    EXPECT_TRUE(LinesOf("No recordings were found").empty());
    EXPECT_EQ(LogLines(*frame_).back().text, Line("Parse", "Parse Task Completed"));

    // The same recordings with the size set to 0: every one listed, no line.
    frame_->Settings().minFileSize = 0;
    frame_->OnClearLog();
    // Each New Task here writes to its own folder under tasks.
    taskFolder_ = QString::fromStdString(work_.File("tasks/all"));
    NewTask();
    EXPECT_EQ(int64_t(frame_->engine.files.size()), found);
    EXPECT_TRUE(LinesOf(" found; ").empty());

    // A stretch of the image without recordings: only then "No recordings were found".
    selection_.sectorCount = 8;
    frame_->OnClearLog();
    taskFolder_ = QString::fromStdString(work_.File("tasks/none"));
    NewTask();
    EXPECT_TRUE(frame_->engine.files.empty());
    EXPECT_EQ(frame_->engine.loadTally.found, 0);
    EXPECT_EQ(LinesOf("No recordings were found").size(), 1u);
    EXPECT_TRUE(LinesOf(" found; ").empty());
}

TEST_F(TaskCommandsTest, NewTaskWhoseTaskFilesCannotBeWrittenLeavesTheOpenTask) {
    NewTask();
    const DirectoryView shown = Directory();
    const auto recordings = Loaded();
    // A folder whose task file is a folder: no analysis can write there.
    const std::string blocked = work_.File("blocked");
    // A folder named Attr001.map blocks the task file of that name.
    fs::create_directories(blocked + "/Attr001.map");
    taskFolder_ = QString::fromStdString(blocked);
    answer_ = true;
    frame_->OnClearLog();
    Trigger(cmd::NewTask);
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_EQ(LogLines(*frame_).back().text, Line("Error", "Failed to create task file and check task path"));
    // The open task, its recordings and its tree stay as they were.
    EXPECT_EQ(frame_->engine.head.taskFolder, TaskFolder());
    EXPECT_EQ(Loaded(), recordings);
    EXPECT_EQ(Directory(), shown);
}

// An image of text is no error: it holds no recording, and the task says so.
TEST_F(TaskCommandsTest, AnImageOfTextSaysNoRecordingsWereFound) {
    const std::string text = work_.File("notes.img");
    {
        std::ofstream out(text, std::ios::binary);
        // 4000 lines of 37 bytes make 148000 bytes; the selection covers its 289 whole sectors.
        for (int i = 0; i < 4000; ++i) out << "Notes of the day: nothing to report.\n";
    }
    device_->name = text;
    device_->size = int64_t(fs::file_size(text));
    selection_.sectorCount = device_->size / 512;
    taskFolder_ = QString::fromStdString(work_.File("tasks/text"));
    frame_->OnClearLog();
    NewTask();
    EXPECT_TRUE(frame_->engine.files.empty());
    EXPECT_EQ(LinesOf("No recordings were found").size(), 1u);
    // No line is red: a source without recordings is not an error.
    for (const LogLine& l : LogLines(*frame_)) EXPECT_NE(l.colour, ColourFromRef(kColourRed)) << l.text.toStdString();
    EXPECT_EQ(LogLines(*frame_).back().text, Line("Parse", "Parse Task Completed"));
}
