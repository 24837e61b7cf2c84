/*
 * Implements the frame's task commands. Load Task, Continue, Report and File Mask each have a Run
 * function on the UI thread. Each one refuses while the frame is busy, and all but Load refuse
 * while no task is open; then it starts a worker through StartTaskWorker. The workers call the
 * engine and send every widget change back through RunOnUiThread via the small helpers below.
 * CLoadDlg asks for a task folder, and CInfoRowsDlg with CTaskInfoDlg shows the open task's header
 * as read-only labelled rows.
 */
#include "frame/task_commands.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text_utils.h"
#include "engine/settings.h"
#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/dialog_buttons.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/main_frame.h"
#include "frame/mask_dlg.h"
#include "frame/new_task_dlg.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");
const QString kNoTaskText = QStringLiteral("Please create a new task first");

// category is converted as Latin-1, so only plain ASCII names belong here; the colour defaults to
// kColourNormal.
void LogLine(CMainFrame& frame, const char* category, const QString& text, uint32_t colour = kColourNormal) {
    frame.WriteLog(QString::fromLatin1(category), text, colour);
}

// The tree nodes and list rows name entries of the loaded file map: they go first.
void ClearDirectory(CMainFrame& frame) {
    frame.RunOnUiThread([&frame] {
        if (QivView4* tree = DirectoryTreeView(frame)) tree->DeleteAllItems();
        if (QivView5* list = FileListView(frame)) list->DeleteAllItems();
    });
}

// Called at the end of each worker with the finished verb, such as Loaded.
void SetTopRowVerb(CMainFrame& frame, const QString& verb) {
    frame.RunOnUiThread([&frame, &verb] { frame.BottomBar()->SetProgressText(0, verb); });
}

void InsertRow(CMainFrame& frame, const QString& verb) {
    frame.RunOnUiThread([&frame, &verb] { frame.BottomBar()->InsertProgressRow(verb); });
}

void ResetBar(CMainFrame& frame) {
    frame.RunOnUiThread([&frame] { frame.BottomBar()->SetBarPos(0); });
}

void ShowDirectory(CMainFrame& frame) {
    frame.RunOnUiThread([&frame] { frame.OnCommand(cmd::ViewDirectory); });
}

}  // namespace

CLoadDlg::CLoadDlg(CMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("LoadTask"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Task:"), this));
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("edit16201"));
    edit_->setMinimumWidth(360);
    row->addWidget(edit_, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAutoDefault(false);
    row->addWidget(browse);
    layout->addLayout(row);
    QPushButton* ok = nullptr;
    layout->addLayout(MakeOkCancelRow(this, &ok));
    connect(browse, &QPushButton::clicked, this, &CLoadDlg::OnBrowse);
    connect(ok, &QPushButton::clicked, this, &CLoadDlg::OnOkClicked);
    // An open task's folder is offered as the starting text, so Ok on an unchanged dialog names
    // that same folder.
    const std::string& current = frame_->engine.head.taskFolder;
    if (!current.empty()) edit_->setText(QString::fromStdString(current));
}

void CLoadDlg::OnBrowse() {
    const QString path = BrowseForFolder(*frame_, this);
    if (!path.isEmpty()) edit_->setText(path);
}

void CLoadDlg::OnOkClicked() {
    folder_ = edit_->text();
    // The text is kept as typed, with no trimming: a folder of spaces passes here and is judged
    // later by CheckTaskFolder.
    if (!folder_.isEmpty()) accept();
}

// An unknown id gives null rather than inserting an entry, as map operator[] would.
QLineEdit* CInfoRowsDlg::Edit(int id) const {
    auto it = edits_.find(id);
    return it == edits_.end() ? nullptr : it->second;
}

void CInfoRowsDlg::AddRows(std::initializer_list<Row> rows, int minimumWidth) {
    // Rows appear in the order given. A repeated id puts both edits on screen, but edits_ keeps
    // only the later one.
    auto* form = new QFormLayout(this);
    for (const Row& r : rows) {
        auto* edit = new QLineEdit(r.text, this);
        // Object names such as edit16601 let each row be found by its control number.
        edit->setObjectName(QStringLiteral("edit%1").arg(r.id));
        edit->setReadOnly(true);
        edit->setMinimumWidth(minimumWidth);
        form->addRow(QString::fromUtf8(r.label), edit);
        edits_[r.id] = edit;
    }
}

CTaskInfoDlg::CTaskInfoDlg(CMainFrame* frame, QWidget* parent) : CInfoRowsDlg(parent) {
    setWindowTitle(QStringLiteral("TaskInfo"));
    setModal(true);
    const TaskRecord& h = frame->engine.head;
    // d may be null. The rows built here then fall back to empty text, #0 and a size of 0, while
    // DeviceSerialText receives the pointer as it is.
    const SourceDevice* d = h.sourceDevice.get();
    // Offsets and lengths are in bytes and are shown as 512-byte sectors. For example, startOffset
    // 1048576 with length 524288 gives StartSector 2048 and EndSector 3072, the sector just past
    // the range.
    AddRows(
        {
            {kDeviceName, "DeviceName\uFF1A", d ? DeviceFieldText(d->name) : QString()},
            {kSerialNumber, "SerialNumber\uFF1A", DeviceSerialText(d)},
            {kDeviceNumber, "DeviceNumber\uFF1A", QStringLiteral("#%1").arg(d ? d->number : 0)},
            {kDeviceType, "DeviceType\uFF1A", QString::fromStdString(DvrSystemName(h.videoType))},
            {kParseType, "ParseType\uFF1A",
             QStringLiteral("[%1] %2").arg(h.parseType).arg(QString::fromStdString(AnalysisModeName(h.parseType)))},
            {kStartSector, "StartSector\uFF1A", QString::number(h.startOffset / 512)},
            // Header values come from a task file: the sum must not overflow.
            {kEndSector, "EndSector\uFF1A", QString::number(int64_t((__int128(h.startOffset) + h.length) / 512))},
            {kBlockSize, "BlockSize\uFF1A", QString::number(h.blockSize)},
            {kDeviceSize, "DeviceSize\uFF1A", QString::number((d ? d->size : 0) / 512)},
            {kTaskPath, "TaskPath\uFF1A", QString::fromStdString(h.taskFolder)},
        },
        320);
}

void RunLoadTask(CMainFrame& frame) {
    if (frame.IsBusy()) {
        LogLine(frame, "Waring", kBusyText, kColourBlue);
        return;
    }
    // Without a selectionProvider hook the selection stays default, with a null device, so the
    // error below asks for a device.
    const FrameHooks& hooks = frame.Hooks();
    const TaskSelection sel = hooks.selectionProvider ? hooks.selectionProvider() : TaskSelection{};
    // Load needs no open task, but it does need a selection holding at least one sector, because
    // the loaded task is bound to the selected device below.
    if (!sel.device || sel.sectorCount <= 0) {
        LogLine(frame, "Error", QString::fromStdString(EmptySelectionText(sel.device.get())), kColourRed);
        return;
    }
    CLoadDlg dialog(&frame, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    // Checked again because the modal dialog runs an event loop, during which another command may
    // have started a job.
    if (frame.IsBusy()) {
        LogLine(frame, "Waring", kBusyText, kColourBlue);
        return;
    }
    const std::string folder = dialog.Folder().toStdString();
    CTaskEngine& engine = frame.engine;
    // Everything is checked before the open task is touched: a folder that does
    // not hold a whole task of this program leaves the window as it was.
    if (!engine.CheckTaskFolder(folder) || !engine.ReadTaskInfo(folder)) {
        LogLine(frame, "Error", QStringLiteral("Please set the task path"), kColourRed);
        return;
    }
    // The views are cleared first, since their rows name entries of the file map that CloseTask
    // releases; the header fields below are then set for the new task.
    ClearDirectory(frame);
    engine.CloseTask();
    frame.OnViewLog();
    // The video and parse types come from engine.head after the folder was read, together with the
    // selected device.
    WriteTaskInfoRows(frame, *sel.device, engine.head.videoType, engine.head.parseType);
    engine.head.stopFlag.store(0);
    engine.head.frameWindow = &frame;
    engine.head.taskFolder = folder;
    engine.head.sourceDevice = sel.device;
    // frame is captured by reference, so the frame must outlive the worker.
    frame.StartTaskWorker([&frame] { LoadTaskThread(frame); });
}

void LoadTaskThread(CMainFrame& frame) {
    // Loads the task, rebuilds the tree from the new map, switches to the directory view and then
    // zeroes the bar; the two log lines bracket the whole job.
    LogLine(frame, "Load", QStringLiteral("Load Task Started"));
    InsertRow(frame, QStringLiteral("Loading"));
    frame.engine.LoadTask();
    BuildDirectoryTree(frame);
    ShowDirectory(frame);
    ResetBar(frame);
    LogLine(frame, "Load", QStringLiteral("Load Task Completed"));
    SetTopRowVerb(frame, QStringLiteral("Loaded"));
}

void RunContinue(CMainFrame& frame) {
    if (frame.IsBusy()) {
        LogLine(frame, "Waring", kBusyText, kColourBlue);
        return;
    }
    frame.OnViewLog();
    if (!frame.TaskOpen()) {
        LogLine(frame, "Waring", kNoTaskText, kColourBlue);
        return;
    }
    frame.StartTaskWorker([&frame] { ContinueTaskThread(frame); });
}

void ContinueTaskThread(CMainFrame& frame) {
    InsertRow(frame, QStringLiteral("Parsing"));
    LogLine(frame, "Parse", QStringLiteral("Parse Task Started"));
    // Cleared before the analysis, since the tree and list name entries of the loaded map and that
    // map is loaded again below.
    ClearDirectory(frame);
    frame.engine.ContinueParse();
    // A stopped analysis is still followed by a load, so whatever was found before the stop is
    // shown.
    if (AnalysisWasStopped(frame.engine)) LogAnalysisStopped(frame);
    frame.engine.LoadTask();
    LogIfNothingFound(frame);
    BuildDirectoryTree(frame);
    ShowDirectory(frame);
    LogLine(frame, "Parse", QStringLiteral("Parse Task Completed"));
    SetTopRowVerb(frame, QStringLiteral("Parsed"));
    ResetBar(frame);
}

void RunReport(CMainFrame& frame) {
    if (frame.IsBusy()) {
        LogLine(frame, "Waring", QStringLiteral("Other tasks are in progress,please wait for other tasks to completed"),
                kColourBlue);
        return;
    }
    if (!frame.TaskOpen()) {
        LogLine(frame, "Waring", kNoTaskText, kColourBlue);
        return;
    }
    frame.StartTaskWorker([&frame] { ReportTaskThread(frame); });
}

void ReportTaskThread(CMainFrame& frame) {
    LogLine(frame, "Report", QStringLiteral("Log Report Task Started"));
    const std::string path =
        platform::JoinPath(frame.engine.head.taskFolder, "Report_" + FormatNowText() + ".html");
    // A report that could not be written has said so; it is neither opened nor
    // reported as done.
    if (!frame.engine.WriteTaskReport(path)) return;
    const QString file = QString::fromStdString(path);
    frame.LogReportWritten(file);
    frame.OpenReport(file);
    LogLine(frame, "Report", QStringLiteral("Log Report Task Completed"));
}

void RunFileMask(CMainFrame& frame) {
    if (frame.IsBusy()) {
        LogLine(frame, "Waring", kBusyText, kColourBlue);
        return;
    }
    if (!frame.TaskOpen()) {
        LogLine(frame, "Waring", kNoTaskText, kColourBlue);
        return;
    }
    // Cancel leaves the open task and its views untouched.
    CMaskDlg dialog(&frame, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    frame.StartTaskWorker([&frame] { MaskTaskThread(frame); });
}

void MaskTaskThread(CMainFrame& frame) {
    InsertRow(frame, QStringLiteral("Masking"));
    LogLine(frame, "Mask", QStringLiteral("File Mask Task Started"));
    // Masking does not analyse again: it clears the views and reloads the existing task. Unlike
    // Load and Continue, it does not switch to the directory view.
    ClearDirectory(frame);
    frame.engine.LoadTask();
    BuildDirectoryTree(frame);
    ResetBar(frame);
    LogLine(frame, "Mask", QStringLiteral("File Mask Task Completed"));
    SetTopRowVerb(frame, QStringLiteral("Masked"));
}
