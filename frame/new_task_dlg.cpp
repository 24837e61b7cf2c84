/*
 * Starts a new analysis task. RunNewTask builds a TaskRecord from the frame's current selection,
 * fills the device rows of the bottom bar and runs CNewTaskDlg. The dialog shows the source,
 * proposes a task folder and checks the typed sector range, block size and file type. On
 * acceptance the dialog's copy of the record turns sectors into byte offsets. RunNewTask then
 * empties the tree and list views, closes the engine's previous task, copies the record in and
 * starts ParseTaskThread on a worker, which parses, loads, builds the tree and passes window
 * updates to the UI thread.
 */
#include "frame/new_task_dlg.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/settings.h"
#include "common/text_utils.h"
#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/dialog_buttons.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/main_frame.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");
const QString kRangeText = QStringLiteral("Set start sector and end sector [ start<end ]");
// Bytes per sector. The dialog takes sectors, the record stores bytes, and the stop message
// divides back.
constexpr int64_t kSectorSize = 512;
// 10 MiB (0xA00000 = 10 × 0x100000), the largest block size Ok accepts.
constexpr int64_t kMaxBlockSize = 0xA00000;
constexpr int kTextField = 255;  // width of the device's name and serial fields

// A digits-only edit read as a signed 64-bit number; an empty edit reads 0.
bool ReadNumber(const QLineEdit* edit, int64_t& value) {
    // The digits validator keeps signs and letters out. toLongLong still fails on a number past
    // the 64-bit range, such as twenty nines, and that makes the read fail.
    const QString text = edit->text().trimmed();
    if (text.isEmpty()) {
        value = 0;
        return true;
    }
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    // On overflow, a positive b gives the largest value and a negative b gives 0, so the end
    // sector shown never wraps.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return r;
}

// Deep scans of these systems need a recorder volume, not a whole disk.
bool NeedsPartition(int videoType) {
    // Only membership in this list is tested. RunNewTask pairs it with the method and the block
    // size to decide on a warning.
    for (int t : {3, 6, 7, 8, 9, 10, 17, 19, 20, 21})
        if (t == videoType) return true;
    return false;
}

bool TaskFilesWritable(const std::string& folder) {
    // The folder itself must allow creating and entering entries. Then each of the four task files
    // that already exists must be a regular file the process may write.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
    for (int i = 0; i < 4; ++i) {
        const std::string path = platform::JoinPath(folder, CTaskMapStore::FileName(CTaskMapStore::FileId(i)));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // made by the analysis
        if (!S_ISREG(st.st_mode) || ::access(path.c_str(), W_OK) != 0) return false;
    }
    return true;
}

void SetInfoRow(CBottomDlg* bar, const char* name, const QString& value) {
    // Every row whose column 0 equals name gets the value in column 1. When no row has that name,
    // nothing is added.
    QTreeWidget* info = bar->InfoList();
    for (int i = 0; i < info->topLevelItemCount(); ++i)
        if (info->topLevelItem(i)->text(0) == QLatin1String(name)) info->topLevelItem(i)->setText(1, value);
}

}  // namespace

QString DeviceFieldText(const std::string& field) {
    // At most kTextField bytes of the field are converted, however long the string is.
    return QString::fromStdString(AnsiToString(field.data(), int(std::min<size_t>(field.size(), kTextField))));
}

QString DeviceSerialText(const SourceDevice* device) {
    const QString serial = device ? DeviceFieldText(device->serial) : QString();
    // A missing device and an empty serial both give "NULL", the text ProposedTaskFolder tests to
    // fall back to the time.
    return serial.isEmpty() ? QStringLiteral("NULL") : serial;
}

void WriteTaskInfoRows(CMainFrame& frame, const SourceDevice& device, int videoType, int parseType) {
    // The numeric system and method are turned into their names before the shared row writer runs.
    WriteInfoRows(frame, device, QString::fromStdString(DvrSystemName(unsigned(videoType))),
                  QString::fromStdString(AnalysisModeName(unsigned(parseType))));
}

void WriteInfoRows(CMainFrame& frame, const SourceDevice& device, const QString& videoType,
                   const QString& parseType) {
    CBottomDlg* bar = frame.BottomBar();
    // Without a bottom bar the rows are skipped quietly.
    if (!bar) return;
    SetInfoRow(bar, "DeviceName", DeviceFieldText(device.name));
    SetInfoRow(bar, "SerialNumber", QStringLiteral("[#%1] [%2]").arg(device.number).arg(DeviceSerialText(&device)));
    SetInfoRow(bar, "DeviceSize", QString::fromStdString(FormatByteSize(device.size)));
    SetInfoRow(bar, "VideoType", videoType);
    SetInfoRow(bar, "ParseType", parseType);
}

bool AnalysisWasStopped(const CTaskEngine& engine) { return engine.ScanStopped(); }

void LogAnalysisStopped(CMainFrame& frame) {
    const TaskRecord& h = frame.engine.head;
    frame.WriteLog(QStringLiteral("Parse"),
                   QStringLiteral("Analysis stopped at sector %1 of %2; Continue resumes it from there")
                       .arg(h.resumePosition / kSectorSize)
                       .arg((h.startOffset + h.length) / kSectorSize),
                   kColourNormal);
}

void LogIfNothingFound(CMainFrame& frame) {
    // Recordings a setting left out have their own line from the load.
    if (frame.engine.files.empty() && frame.engine.loadTally.found == 0)
        frame.WriteLog(QStringLiteral("Parse"), QStringLiteral("No recordings were found"), kColourNormal);
}

CNewTaskDlg::CNewTaskDlg(CMainFrame* frame, const TaskRecord& record, QWidget* parent)
    : QDialog(parent), frame_(frame), record_(record) {
    setWindowTitle(QStringLiteral("NewTask"));
    setModal(true);
    auto* grid = new QGridLayout(this);
    // One validator, parented to the dialog, serves all three numeric edits.
    auto digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    // Each edit gets the object name "edit<id>", a label in the given column and the edit in the
    // next. It is registered in edits_ under id, where Edit and the handlers look it up.
    auto addEdit = [&](int id, const char* label, int row, int column, bool readOnly) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("edit%1").arg(id));
        edit->setReadOnly(readOnly);
        grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, column);
        grid->addWidget(edit, row, column + 1);
        edits_[id] = edit;
        return edit;
    };
    addEdit(kDeviceName, "DeviceName:", 0, 0, true);
    grid->addWidget(edits_[kDeviceName], 0, 1, 1, 5);
    addEdit(kDeviceType, "DevieType:", 1, 0, true);
    grid->addWidget(edits_[kDeviceType], 1, 1, 1, 5);
    addEdit(kParseType, "ParseType:", 2, 0, true);
    grid->addWidget(new QLabel(QStringLiteral("FileType:"), this), 2, 2);
    fileType_ = new QComboBox(this);
    fileType_->setObjectName(QStringLiteral("combo16111"));
    grid->addWidget(fileType_, 2, 3, 1, 3);

    addEdit(kTaskPath, "TaskPath:", 3, 0, false);
    grid->addWidget(edits_[kTaskPath], 3, 1, 1, 3);
    auto* hint = new QLabel(QStringLiteral("> 100GB"), this);
    hint->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    grid->addWidget(hint, 3, 4);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAutoDefault(false);
    grid->addWidget(browse, 3, 5);

    addEdit(kStartSector, "StartSector:", 4, 0, false)->setValidator(digits);
    addEdit(kEndSector, "EndSector:", 4, 2, false)->setValidator(digits);
    addEdit(kBlockSize, "BlockSize:", 4, 4, false)->setValidator(digits);

    QPushButton* ok = nullptr;
    QHBoxLayout* buttons = MakeOkCancelRow(this, &ok);
    grid->addLayout(buttons, 5, 0, 1, 6);

    connect(browse, &QPushButton::clicked, this, &CNewTaskDlg::OnBrowse);
    connect(ok, &QPushButton::clicked, this, &CNewTaskDlg::OnOkClicked);
    // Fills the edits only after every edit and the combo box exist.
    OnInitDialog();
}

QLineEdit* CNewTaskDlg::Edit(int id) const {
    auto it = edits_.find(id);
    // Null for an id that was never registered. The handlers index edits_ directly, so they use
    // only registered ids.
    return it == edits_.end() ? nullptr : it->second;
}

void CNewTaskDlg::OnInitDialog() {
    const SourceDevice* device = record_.sourceDevice.get();
    const QString serial = DeviceSerialText(device);
    const QString name = device ? DeviceFieldText(device->name) : QString();
    edits_[kDeviceName]->setText(
        QStringLiteral("[#%1] [%2] [%3]").arg(device ? device->number : 0).arg(serial, name));
    // Still sectors here.
    edits_[kStartSector]->setText(QString::number(record_.startOffset));
    // The end sector shown is start plus length, saturated so that a huge length cannot wrap it.
    edits_[kEndSector]->setText(QString::number(SaturatingAdd(record_.startOffset, record_.length)));
    edits_[kBlockSize]->setText(QString::number(record_.blockSize));
    record_.frameWindow = frame_;
    edits_[kDeviceType]->setText(QString::fromStdString(DvrSystemName(record_.videoType)));
    edits_[kParseType]->setText(QStringLiteral("[%1] %2")
                                    .arg(record_.parseType)
                                    .arg(QString::fromStdString(AnalysisModeName(record_.parseType))));
    fileType_->addItems({QStringLiteral("dav"), QStringLiteral("mp4"), QStringLiteral("avi"), QStringLiteral("h264"),
                         QStringLiteral("h265"), QStringLiteral("mts")});
    fileType_->setCurrentIndex(0);
    edits_[kTaskPath]->setText(ProposedTaskFolder(frame_->Settings().taskRoot, serial, FormatNowText()));
}

void CNewTaskDlg::LogError(const QString& text) { frame_->WriteLog(QStringLiteral("Error"), text, kColourRed); }

void CNewTaskDlg::OnBrowse() {
    const QString path = BrowseForFolder(*frame_, this);
    // A cancelled browse returns "" and leaves the typed path as it was.
    if (!path.isEmpty()) edits_[kTaskPath]->setText(path);
}

void CNewTaskDlg::OnOkClicked() {
    const QString folder = edits_[kTaskPath]->text();
    // A trailing dot is refused; ProposedTaskFolder turns such a dot into '_' so that its own
    // proposal passes.
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('.'))) {
        LogError(QStringLiteral("Please set task path"));
        return;
    }
    int64_t start = 0, end = 0, block = 0;
    const bool read = ReadNumber(edits_[kStartSector], start) && ReadNumber(edits_[kEndSector], end) &&
                      ReadNumber(edits_[kBlockSize], block);
    // The sector numbers must still fit once they are bytes.
    constexpr int64_t kMaxSector = std::numeric_limits<int64_t>::max() / kSectorSize;
    // Example: start 0, end 2048 and block 1048576 pass, and later become offset 0 and length
    // 1048576 bytes. Empty edits read 0, so an empty end fails start >= end and an empty block
    // fails block <= 0. The block must be a whole number of sectors and no more than
    // kMaxBlockSize.
    if (!read || start < 0 || start >= end || end > kMaxSector || block <= 0 || block % kSectorSize != 0 ||
        block > kMaxBlockSize) {
        LogError(kRangeText);
        return;
    }
    const QString fileType = fileType_->currentText();
    if (fileType.isEmpty()) {
        LogError(QStringLiteral("Set File Type (package format)"));
        return;
    }
    // From here the record holds bytes. resumePosition starts at the range's start so the analysis
    // begins there, and the stop flag is lowered for the new run.
    record_.startOffset = start * kSectorSize;
    record_.resumePosition = start * kSectorSize;
    record_.length = (end - start) * kSectorSize;
    record_.blockSize = uint32_t(block);
    record_.stopFlag.store(0);
    record_.frameWindow = frame_;
    record_.taskFolder = folder.toStdString();
    record_.fileType = fileType.toStdString();

    // A result of 1 asks whether to overwrite, and a negative result ends in the error below.
    // Answering No keeps the dialog open with the path still editable.
    const int made = CMainFrame::EnsureDirectory(record_.taskFolder);
    if (made == 1 && !frame_->Ask(QStringLiteral("System"),
                                  QStringLiteral("Do you want to overwrite previous task,ok->overwrite")))
        return;
    // No task can be written where no folder can be made, or where its task
    // files cannot be written: say so now, while the path can still be changed.
    if (made < 0 || !TaskFilesWritable(record_.taskFolder)) {
        LogError(QStringLiteral("Failed to create task file and check task path"));
        return;
    }
    accept();
}

int RunModalDialog(CMainFrame& frame, QDialog& dialog) {
    // A runModal hook, when the frame has one, gives the result in place of exec.
    if (frame.Hooks().runModal) return frame.Hooks().runModal(dialog);
    return dialog.exec();
}

QString BrowseForFolder(CMainFrame& frame, QWidget* owner) {
    const QString title = QStringLiteral("Please select path");
    QString path = frame.Hooks().browseFolder ? frame.Hooks().browseFolder(title)
                                              : QFileDialog::getExistingDirectory(owner, title);
    // Example: "/data/" becomes "/data", while "/" alone is kept so the root stays a path.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

QString ProposedTaskFolder(const std::string& taskRoot, const QString& serial, const std::string& nowText) {
    std::string name;
    // Compared with the exact text DeviceSerialText writes for a missing serial.
    if (serial != QLatin1String("NULL")) {
        // A serial or an image name is only a name: never a path.
        name = SafePathComponent(serial.toStdString());
        // A name ending in a dot would be refused by the dialog's own check.
        if (name.back() == '.') name.back() = '_';
    } else {
        name = nowText;
    }
    // Example: root "/tasks" gives "/tasks/" followed by the serial as SafePathComponent returned
    // it, or by nowText.
    return QString::fromStdString(taskRoot) + QLatin1Char('/') + QString::fromStdString(name);
}

int BuildTaskRecordFromSelection(CMainFrame& frame, TaskRecord& record) {
    const FrameHooks& hooks = frame.Hooks();
    // Without a selection provider the selection is empty, and the error below is logged.
    const TaskSelection sel = hooks.selectionProvider ? hooks.selectionProvider() : TaskSelection{};
    if (!sel.device || sel.sectorCount <= 0) {
        frame.WriteLog(QStringLiteral("Error"), QString::fromStdString(EmptySelectionText(sel.device.get())), kColourRed);
        return 0;
    }
    record.sourceDevice = sel.device;
    record.startOffset = sel.startSector;
    record.length = sel.sectorCount;
    record.blockSize = sel.blockSize;
    record.selectionOffset = sel.byteOffset;

    // Types 1 to 97 are taken as given. Anything else asks the findCode hook, and a result still
    // outside 1 to 97 ends New Task with no log line.
    int system = sel.videoType >= 1 && sel.videoType <= 97 ? sel.videoType : 0;
    if (system == 0) {
        // Row 0 ("Unknown"): the detection dialog proposes the system.
        system = hooks.findCode ? hooks.findCode(sel) : 0;
        if (system < 1 || system > 97) return 0;
    }
    record.videoType = uint8_t(system);

    // Only methods 0 and 1 are accepted; any other value logs the request to choose one.
    if (sel.parseType != 0 && sel.parseType != 1) {
        frame.WriteLog(QStringLiteral("Error"),
                       QStringLiteral("Please choose the parsing method in the list on the right"), kColourRed);
        return 0;
    }
    record.parseType = uint8_t(sel.parseType);
    return 1;
}

void RunNewTask(CMainFrame& frame) {
    // A worker already running ends the command before the selection is read.
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    TaskRecord record;
    if (!BuildTaskRecordFromSelection(frame, record)) return;

    WriteTaskInfoRows(frame, *record.sourceDevice, record.videoType, record.parseType);
    // Only this combination of method 1, a listed system and a block size of 0x100000 warns. The
    // log view is shown, but the dialog still opens.
    if (record.parseType == 1 && NeedsPartition(record.videoType) && record.blockSize == 0x100000) {
        frame.WriteLog(QStringLiteral("Waring"), QStringLiteral("Please choose partition in the tree on the left"),
                       kColourBlue);
        frame.OnViewLog();
    }

    // The dialog keeps its own record, so the accepted values are read back through Record().
    CNewTaskDlg dialog(&frame, record, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    // Only this thread starts workers; none may have started while the dialog was open.
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    // The rows and nodes name entries of the map that CloseTask empties.
    if (QivView4* tree = DirectoryTreeView(frame)) tree->DeleteAllItems();
    if (QivView5* list = FileListView(frame)) list->DeleteAllItems();
    frame.engine.CloseTask();
    frame.OnViewLog();
    // The engine takes the dialog's record, whose offsets are bytes by now.
    frame.engine.CopyTaskRecord(dialog.Record());
    // The worker captures frame by reference, so the frame must outlive the parse.
    frame.StartTaskWorker([&frame] { ParseTaskThread(frame); });
}

void ParseTaskThread(CMainFrame& frame) {
    // This body runs on the worker: widget changes go through RunOnUiThread, while WriteLog is
    // called directly.
    frame.RunOnUiThread([&frame] { frame.BottomBar()->InsertProgressRow(QStringLiteral("Parsing")); });
    frame.WriteLog(QStringLiteral("Parse"), QStringLiteral("Parse Task Started"), kColourNormal);
    frame.engine.StartParse();
    // A stop logs where to resume, but the load below still runs.
    if (AnalysisWasStopped(frame.engine)) LogAnalysisStopped(frame);
    // Whatever the analysis ended with, what the task files hold is shown.
    frame.engine.LoadTask();
    LogIfNothingFound(frame);
    // The tree is built from what LoadTask left in the engine, before the Directory window is
    // requested on the UI thread.
    BuildDirectoryTree(frame);
    frame.RunOnUiThread([&frame] { frame.OnCommand(cmd::ViewDirectory); });
    frame.WriteLog(QStringLiteral("Parse"), QStringLiteral("Parse Task Completed"), kColourNormal);
    frame.RunOnUiThread([&frame] {
        // Progress row 0 is left reading "Parsed", with the bar reset to 0.
        frame.BottomBar()->SetProgressText(0, QStringLiteral("Parsed"));
        frame.BottomBar()->SetBarPos(0);
    });
}
