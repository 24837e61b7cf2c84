/*
 * Builds the dialogs that gather a repair or codec job and the program settings. Each job dialog
 * shows one or two qivDragListCtrl tables, filled from the frame's saved file lists; files arrive
 * by drag and drop or through the context menu, and the shared base adds the target-path radios.
 * On Ok, a job dialog clears the frame's lists, collects the checked rows back into them and takes
 * the target path, accepting only when every step passes; the frame then reads targetPath and
 * starts the job. CSettingDlg instead checks four edits against fixed ranges before writing them
 * into the frame's job.
 */
#include "repair/frame/job_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "common/text_utils.h"
#include "platform/task_file.h"
#include "repair/frame/repair_frame.h"

namespace fixsalv {

// Gives the default extension and the open-dialog filter string for a job mode. Any other mode
// gives two empty strings, so AddFiles then passes an empty filter.
std::pair<QString, QString> GetJobFileFilter(uint8_t mode) {
    switch (mode) {
        case kRepairMp4: return {"mp4", "mp4 Files (*.mp4);;All Files (*.*)"};
        case kRepairMov: return {"mov", "mov Files (*.mov);;All Files (*.*)"};
        case kRepair3gp: return {"3gp", "3gp Files (*.3gp);;All Files (*.*)"};
        case kCodecH264: return {"h264", "h264 Files (*.h264);;dav Files (*.dav);;All Files (*.*)"};
        case kCodecH265: return {"h265", "h265 Files (*.h265);;dav Files (*.dav);;All Files (*.*)"};
        default: return {};
    }
}

// Opens the path read-only and stats the open descriptor, so the size belongs to the file that
// actually opened. It returns -1 when open fails or the path is not a regular file, 0 when fstat
// fails, and the byte size otherwise.
int64_t OpenedFileSize(const QString& path) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (known && !S_ISREG(st.st_mode)) return -1;  // a folder opens, but is no file
    return known ? int64_t(st.st_size) : 0;
}

// Three columns: a checkable index, the formatted size and the path, with the path column taking
// the rest of the width. Editing is off, and the viewport also accepts drops because drops land on
// it. Right-clicks emit customContextMenuRequested for the owning dialog to handle.
qivDragListCtrl::qivDragListCtrl(const QString& pathColumn, QWidget* parent) : QTableWidget(0, 3, parent) {
    setHorizontalHeaderLabels({"Index", "File Size", pathColumn});
    setColumnWidth(0, 50);
    setColumnWidth(1, 80);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// Compares the exact path text against every row, so the same file written two different ways
// counts as two. Returns 0 on a duplicate.
int qivDragListCtrl::AcceptFile(const QString& path) const {
    for (int r = 0; r < rowCount(); ++r)
        if (PathAt(r) == path) return 0;
    return 1;
}

// Appends without checks. The index text is the row number at the moment of insertion and is not
// renumbered after later removals. New rows start checked, and a negative size shows as 0 bytes.
void qivDragListCtrl::AddRow(const QString& path, int64_t size) {
    const int row = rowCount();
    insertRow(row);
    auto* index = new QTableWidgetItem(QString::number(row));
    index->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    index->setCheckState(Qt::Checked);
    setItem(row, 0, index);
    setItem(row, 1, new QTableWidgetItem(QString::fromStdString(FormatByteSize(size < 0 ? 0 : size))));
    setItem(row, 2, new QTableWidgetItem(path));
}

// A duplicate is refused silently. Only a path that fails OpenedFileSize is reported through
// onRefused, with the problem text from InputFileProblem.
bool qivDragListCtrl::AddFile(const QString& path) {
    if (!AcceptFile(path)) return false;
    const int64_t size = OpenedFileSize(path);
    if (size < 0) {
        if (onRefused) onRefused(path, platform::InputFileProblem(path.toStdString()));
        return false;
    }
    AddRow(path, size);
    return true;
}

// Walks from the last row down, so removing a row never shifts a row still to be visited.
void qivDragListCtrl::RemoveMarked() {
    for (int r = rowCount() - 1; r >= 0; --r)
        if (Checked(r)) removeRow(r);
}

void qivDragListCtrl::SetAllChecked(bool checked) {
    for (int r = 0; r < rowCount(); ++r) SetChecked(r, checked);
}

// A row with no index item counts as unchecked.
bool qivDragListCtrl::Checked(int row) const { return item(row, 0) && item(row, 0)->checkState() == Qt::Checked; }

void qivDragListCtrl::SetChecked(int row, bool checked) {
    if (item(row, 0)) item(row, 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

QString qivDragListCtrl::PathAt(int row) const { return item(row, 2) ? item(row, 2)->text() : QString(); }

// Each path goes through AddFile, so drops get the same duplicate and open checks as files picked
// in the file dialog.
void qivDragListCtrl::DropFiles(const QStringList& paths) {
    for (const QString& p : paths) AddFile(p);
}

// Only drags that carry URLs are accepted; dragMoveEvent below repeats the test so the drop stays
// accepted while the cursor moves.
void qivDragListCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void qivDragListCtrl::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Non-local URLs are skipped, and the action is accepted even when no file was added.
void qivDragListCtrl::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    DropFiles(paths);
    event->acceptProposedAction();
}

// askFiles defaults to the multi-file open dialog. The radios start from the frame's job: an empty
// TargetPath selects Original Path; otherwise the saved path goes into the edit and Reset Path is
// chosen.
JobDialogBase::JobDialogBase(CMainFrame* frame, uint8_t mode, QWidget* parent)
    : QDialog(parent), frame_(frame), mode_(mode) {
    originalPath = new QRadioButton(
        "Original Path(Repaired files are saved within the original path,The original file will not be overwritten)");
    resetPath = new QRadioButton("Reset Path:");
    pathEdit = new QLineEdit;
    browse = new QPushButton("...");
    askFiles = [this](const QString& filter) { return QFileDialog::getOpenFileNames(this, QString(), QString(), filter); };
    connect(originalPath, &QRadioButton::clicked, this, [this] { SetPathRadios(true); });
    connect(resetPath, &QRadioButton::clicked, this, [this] { SetPathRadios(false); });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, "Please select path");
        if (!dir.isEmpty()) pathEdit->setText(dir);
    });
    SetPathRadios(frame_->job.TargetPath.empty());
    if (!frame_->job.TargetPath.empty()) pathEdit->setText(QString::fromStdString(frame_->job.TargetPath));
}

// Keeps the two radios exclusive by hand and enables the edit and browse button only for Reset
// Path.
void JobDialogBase::SetPathRadios(bool original) {
    originalPath->setChecked(original);
    resetPath->setChecked(!original);
    pathEdit->setEnabled(!original);
    browse->setEnabled(!original);
}

// The file dialog is shown even when list is null, and its answer is then dropped. Otherwise each
// chosen path goes through AddFile.
void JobDialogBase::AddFiles(qivDragListCtrl* list) {
    const QStringList paths = askFiles(GetJobFileFilter(mode_).second);
    if (!list) return;
    for (const QString& p : paths) list->AddFile(p);
}

// Every checked path is kept, even one that cannot be used. Only positive sizes add to TotalBytes,
// which is added to rather than set, so callers clear the frame's lists first. Example: checked
// files of 0 and 5 bytes give TotalBytes 5 and true; two empty files give false.
bool JobDialogBase::Collect(qivDragListCtrl* list, RepairFileList& files, uint8_t mode, bool& unusable) {
    files.Mode = mode;
    unusable = false;
    for (int r = 0; r < list->rowCount(); ++r) {
        if (!list->Checked(r)) continue;
        const QString path = list->PathAt(r);
        const int64_t size = OpenedFileSize(path);
        if (size > 0) files.TotalBytes += size;
        files.Paths.push_back(path.toStdString());
        // A non-empty problem text marks the file unusable and logs it, but collection goes on so
        // that every bad file is named.
        if (const std::string problem = platform::InputFileProblem(path.toStdString()); !problem.empty()) {
            frame_->WriteLog("Error", "Cannot use " + path + ": it " + QString::fromStdString(problem), kColourRed);
            unusable = true;
        }
    }
    // The result depends on bytes alone; OnOk reads unusable only to decide whether to add its own
    // request for files.
    return files.TotalBytes > 0;
}

// Sets the list's refusal hook, replacing any earlier one, so AddFile's refusals appear in the
// frame's log in red.
void JobDialogBase::SayRefusals(qivDragListCtrl* list) {
    list->onRefused = [this](const QString& path, const std::string& problem) {
        frame_->WriteLog("Error", "Cannot add " + path + ": it " + QString::fromStdString(problem), kColourRed);
    };
}

// With Original Path chosen, targetPath is left empty; the frame stores it into job.TargetPath, so
// the next dialog starts on Original Path again. Otherwise an empty edit logs `missing` and the
// dialog stays open.
bool JobDialogBase::TakeTargetPath(const QString& missing) {
    if (originalPath->isChecked()) {
        targetPath.clear();
        return true;
    }
    targetPath = pathEdit->text();
    if (!targetPath.isEmpty()) return true;
    frame_->WriteLog("System", missing, kColourRed);
    return false;
}

// Refills a list from saved paths through AddRow, skipping AddFile's duplicate and open checks. A
// file that no longer opens shows 0 bytes.
void JobDialogBase::Fill(qivDragListCtrl* list, const RepairFileList& files) {
    for (const auto& p : files.Paths) {
        const QString path = QString::fromStdString(p);
        list->AddRow(path, OpenedFileSize(path));
    }
}

// Runs a blocking menu at the click point. The position arrives in viewport coordinates, hence the
// viewport's mapToGlobal.
void JobDialogBase::ShowMenu(qivDragListCtrl* list, const QPoint& at) {
    QMenu menu(this);
    menu.addAction("Add Files", this, [this, list] { AddFiles(list); });
    menu.addAction("Remove Files", this, [list] { list->RemoveMarked(); });
    menu.addAction("Mark All", this, [list] { list->SetAllChecked(true); });
    menu.addAction("Cancel Marked", this, [list] { list->SetAllChecked(false); });
    menu.exec(list->viewport()->mapToGlobal(at));
}

// Moves the dialog's radios, edit and browse button into a new group box, so it is called once per
// dialog.
static QWidget* TargetBox(JobDialogBase* d) {
    auto* box = new QGroupBox("Target Path");
    auto* grid = new QGridLayout(box);
    grid->addWidget(d->originalPath, 0, 0, 1, 3);
    grid->addWidget(d->resetPath, 1, 0);
    grid->addWidget(d->pathEdit, 1, 1);
    grid->addWidget(d->browse, 1, 2);
    return box;
}

// Ok runs the given callback instead of accept, so the callback decides when the dialog closes;
// Cancel rejects.
static QHBoxLayout* OkCancel(QDialog* d, const std::function<void()>& ok) {
    auto* row = new QHBoxLayout;
    auto* okButton = new QPushButton("Ok");
    auto* cancel = new QPushButton("Cancel");
    row->addStretch();
    row->addWidget(okButton);
    row->addWidget(cancel);
    QObject::connect(okButton, &QPushButton::clicked, d, ok);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
    return row;
}

// Both lists are refilled from the frame before their refusal hooks are set. Each list's context
// menu records which list it came from in listSelector before showing the menu, so the OnXxx
// commands act on that list.
CRepairDlg::CRepairDlg(CMainFrame* frame, uint8_t mode, QWidget* parent) : JobDialogBase(frame, mode, parent) {
    setWindowTitle(mode == kRepairMp4   ? "MP4 File Repair"
                   : mode == kRepairMov ? "MOV File Repair"
                   : mode == kRepair3gp ? "3GP File Repair"
                                        : "File Repair");
    corruptList = new qivDragListCtrl("Corrupt Files");
    referenceList = new qivDragListCtrl("Reference Files");
    auto* lists = new QHBoxLayout;
    lists->addWidget(corruptList);
    lists->addWidget(referenceList);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(TargetBox(this));
    layout->addLayout(lists);
    layout->addLayout(OkCancel(this, [this] { OnOk(); }));
    resize(968, 562);
    Fill(corruptList, frame_->corruptFiles);
    Fill(referenceList, frame_->referenceFiles);
    SayRefusals(corruptList);
    SayRefusals(referenceList);
    connect(corruptList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        listSelector = 0;
        ShowMenu(corruptList, at);
    });
    connect(referenceList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        listSelector = 1;
        ShowMenu(referenceList, at);
    });
}

// listSelector 0 picks the corrupt list and 1 the reference list. The initial -1 passes null, so
// AddFiles shows the dialog and keeps nothing.
void CRepairDlg::OnAddFiles() {
    AddFiles(listSelector == 0 ? corruptList : listSelector == 1 ? referenceList : nullptr);
}

// Both lists must collect a positive byte total and the target path must be set before accept. A
// failed list clears the frame's lists again, so no half-filled job remains, and the dialog stays
// open.
void CRepairDlg::OnOk() {
    frame_->ClearJobLists();
    bool unusable = false;
    // Files checked that cannot be used have said why; the request to add
    // files is for a list with none.
    if (!Collect(corruptList, frame_->corruptFiles, mode_, unusable)) {
        frame_->ClearJobLists();
        if (!unusable)
            frame_->WriteLog("Error", "Please add corrupt files and check item in the left_list", kColourRed);
        return;
    }
    // This second Collect resets unusable, so the hint below depends only on the reference list.
    if (!Collect(referenceList, frame_->referenceFiles, mode_, unusable)) {
        frame_->ClearJobLists();
        if (!unusable)
            frame_->WriteLog("Error", "Please add reference files and check item in the right_list", kColourRed);
        return;
    }
    if (!TakeTargetPath("Please set repair file path")) return;
    accept();
}

CPacketDlg::CPacketDlg(CMainFrame* frame, uint8_t mode, QWidget* parent) : JobDialogBase(frame, mode, parent) {
    setWindowTitle(mode == kCodecH264 ? "H264 Codec" : mode == kCodecH265 ? "H265 Codec" : "File Codec");
    packetList = new qivDragListCtrl("Files");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(TargetBox(this));
    layout->addWidget(packetList);
    layout->addLayout(OkCancel(this, [this] { OnOk(); }));
    resize(968, 562);
    Fill(packetList, frame_->packetFiles);
    SayRefusals(packetList);
    connect(packetList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowMenu(packetList, at); });
}

// Follows the same steps as CRepairDlg::OnOk, with a single list.
void CPacketDlg::OnOk() {
    frame_->ClearJobLists();
    bool unusable = false;
    if (!Collect(packetList, frame_->packetFiles, mode_, unusable)) {
        frame_->ClearJobLists();
        if (!unusable) frame_->WriteLog("Error", "Please add files and check item in the list", kColourRed);
        return;
    }
    if (!TakeTargetPath("Please set packet file path")) return;
    accept();
}

// Shows the frame's job settings. The task path edit is read-only and changes only through the
// browse button. The digits-only validator keeps the three number edits free of signs, so none of
// them holds a negative value.
CSettingDlg::CSettingDlg(CMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle("Setting");
    taskPath = new QLineEdit(QString::fromStdString(frame->job.TaskPath));
    taskPath->setReadOnly(true);
    maxLines = new QLineEdit(QString::number(frame->job.MaxLines));
    metaloop = new QLineEdit(QString::number(frame->job.Metaloop));
    videoInfo = new QLineEdit(QString::number(frame->job.VideoInfo));
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
    for (auto* e : {maxLines, metaloop, videoInfo}) e->setValidator(digits);
    auto* browse = new QPushButton("...");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, "Please select path");
        if (!dir.isEmpty()) taskPath->setText(dir);
    });
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("TaskPath:"), 0, 0);
    grid->addWidget(taskPath, 0, 1);
    grid->addWidget(browse, 0, 2);
    grid->addWidget(new QLabel("MaxLines:"), 1, 0);
    grid->addWidget(maxLines, 1, 1);
    grid->addWidget(new QLabel("Metaloop:"), 2, 0);
    grid->addWidget(metaloop, 2, 1);
    grid->addWidget(new QLabel("VideoInfo:"), 3, 0);
    grid->addWidget(videoInfo, 3, 1);
    grid->addLayout(OkCancel(this, [this] { OnOk(); }), 4, 0, 1, 3);
}

// An empty or unparsable edit counts as 0 and so fails any range that needs at least 1; an entry
// too long for a 64-bit value also fails to parse and becomes 0. Checks stop at the first failure:
// MaxLines 500 with Metaloop 0 reports only the MaxLines range.
void CSettingDlg::OnOk() {
    auto number = [](QLineEdit* e) {
        bool ok = false;
        const qlonglong v = e->text().toLongLong(&ok);
        return ok ? v : 0;
    };
    const qlonglong lines = number(maxLines), loop = number(metaloop), info = number(videoInfo);
    const char* refusal = nullptr;
    if (lines < 1000 || lines > 100000)
        refusal = "MaxLine>=1000 and MaxLine<=100000";
    else if (loop < 1 || loop > 64)
        refusal = "Metaloop>=1 and Metaloop<=64";
    else if (info > 536870912)
        refusal = "streaminfo<=536870912";
    else if (taskPath->text().isEmpty())
        refusal = "Please set Mempath";
    if (refusal) {
        frame_->WriteLog("Error", refusal, kColourRed);
        return;
    }
    // Values are written only after all checks pass, and the ranges above keep each one within
    // int32.
    frame_->job.MaxLines = int32_t(lines);
    frame_->job.Metaloop = int32_t(loop);
    frame_->job.VideoInfo = int32_t(info);
    frame_->job.TaskPath = taskPath->text().toStdString();
    accept();
}

}  // namespace fixsalv
