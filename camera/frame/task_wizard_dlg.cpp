/*
 * Builds the New Task wizard. Page 1 edits the range, block size, file type, stream code and task
 * folder; page 2, the reference-video list, is reached only when the record's parse method is 2,
 * because only then does the button start as "Next >>". OnNext keys on that button text: on page 1
 * it checks the folder and range and swaps pages; on the final step it checks again, builds a
 * byte-based copy of the record, asks before any overwrite, then stores the record and the sample
 * paths and accepts. The drag list admits a file only through AcceptFile.
 */
#include "camera/frame/task_wizard_dlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <fcntl.h>
#include <unistd.h>

#include "camera/frame/camera_main_frame.h"
#include "common/text_utils.h"
#include "frame/command_ids.h"
#include "frame/new_task_dlg.h"
#include "platform/task_file.h"

namespace camsalv {

namespace {

// Upper limit for the block size read from page 1, checked after the multiple-of-512 rule.
constexpr int64_t kMaxBlock = 0xA00000;

// Surrounding spaces are trimmed, so " 2048 " reads as 2048. Empty or non-numeric text returns
// false.
bool ReadNumber(const QLineEdit* edit, int64_t& value) {
    bool ok = false;
    value = edit->text().trimmed().toLongLong(&ok);
    return ok;
}

// The first box of an MP4, MOV or 3GP file names one of these types.
bool StartsLikeMovie(const QString& path, bool& readable) {
    readable = false;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[8] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got < 0) return false;
    readable = true;
    if (got < 8) return false;
    const QByteArray type(reinterpret_cast<const char*>(head + 4), 4);
    for (const char* t : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
        if (type == t) return true;
    return false;
}

}  // namespace

// Column 0 holds the row number and the check box. Drops must be enabled on the viewport too,
// because drag events arrive there.
qivDragListCtrl::qivDragListCtrl(CCameraMainFrame* frame, QWidget* parent) : QTreeWidget(parent), frame_(frame) {
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Index"), QStringLiteral("File")});
    setColumnWidth(0, 50);
    setRootIsDecorated(false);
    setAllColumnsShowFocus(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
}

QStringList qivDragListCtrl::Paths() const {
    QStringList out;
    for (int i = 0; i < topLevelItemCount(); ++i) out << topLevelItem(i)->text(1);
    return out;
}

// Checks run in this order: too short to hold an extension, wrong extension when quiet, already
// listed (exact case), the platform's file problem, wrong extension, and wrong first box. Only the
// last four log. The problem text is matched by its start, since rfind at position 0 tests a
// prefix.
bool qivDragListCtrl::AcceptFile(const QString& path, bool quietOnExtension) {
    auto refuse = [&](const QString& why) {
        frame_->WriteLog(QStringLiteral("Error"), QStringLiteral("Reference file refused (%1): %2").arg(why, path),
                         kColourRed);
        return false;
    };
    if (path.size() <= 4) return false;
    const QString ext = path.right(4).toLower();
    const bool movieName =
        ext == QLatin1String(".mp4") || ext == QLatin1String(".mov") || ext == QLatin1String(".3gp");
    if (!movieName && quietOnExtension) return false;
    if (Paths().contains(path, Qt::CaseSensitive)) return false;
    // What is wrong with the file itself is told first; a pipe or a device is not
    // opened for reading, which could wait for ever.
    const std::string problem = platform::InputFileProblem(QFile::encodeName(path).toStdString());
    if (problem.rfind("is a folder", 0) == 0) return refuse(QStringLiteral("a folder, not a file"));
    if (problem.rfind("is not a regular file", 0) == 0) return refuse(QStringLiteral("not a regular file"));
    if (problem.rfind("is empty", 0) == 0) return refuse(QStringLiteral("empty, 0 bytes"));
    if (!problem.empty()) return refuse(QStringLiteral("cannot be read"));
    if (!movieName) return refuse(QStringLiteral("not an MP4, MOV or 3GP file"));
    bool readable = false;
    if (!StartsLikeMovie(path, readable))
        return refuse(readable ? QStringLiteral("not an MP4, MOV or 3GP file") : QStringLiteral("cannot be read"));
    return true;
}

bool qivDragListCtrl::AddPath(const QString& path, bool quietOnExtension) {
    if (!AcceptFile(path, quietOnExtension)) return false;
    // The number is the row count before the insert, so rows are numbered from 0 in the order they
    // are added.
    auto* row = new QTreeWidgetItem(this, {QString::number(topLevelItemCount()), path});
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Checked);
    return true;
}

void qivDragListCtrl::DropPaths(const QStringList& paths) {
    // Each path is cut to 4096 characters. Dropped files are not quiet, so a wrong extension is
    // logged.
    for (const QString& p : paths) AddPath(p.left(4096));
}

// A drag is accepted only when it carries URLs; dragMoveEvent repeats the test, otherwise the drop
// would be refused while the pointer moves.
void qivDragListCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void qivDragListCtrl::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// URLs that are not local files are dropped without a log entry, and the action is accepted even
// when no file is taken.
void qivDragListCtrl::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    DropPaths(paths);
    event->acceptProposedAction();
}

CTaskPage1Dlg::CTaskPage1Dlg(CCameraMainFrame* frame, const CameraTaskRecord& r, QWidget* parent)
    : QWidget(parent), frame_(frame) {
    auto* form = new QFormLayout(this);
    // The pattern allows an optional minus sign and digits, and also empty text. A negative or
    // empty value therefore reaches CheckRange, which refuses it.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]*")), this);
    auto add = [&](int id, const char* label, const QString& text, bool readOnly) {
        auto* e = new QLineEdit(text, this);
        e->setObjectName(QStringLiteral("edit%1").arg(id));
        e->setReadOnly(readOnly);
        if (!readOnly && id != kTaskPath) e->setValidator(digits);
        edits_[id] = e;
        form->addRow(QString::fromLatin1(label), e);
        return e;
    };
    const SourceDevice* d = r.source.get();
    const CCameraTaskEngine& engine = frame->cameraEngine;
    // With no source device the number shows as 0 and the name as empty.
    add(kDeviceName, "DeviceName:",
        QStringLiteral("[#%1] [%2] [%3]")
            .arg(d ? d->number : 0)
            .arg(DeviceSerialText(d), d ? DeviceFieldText(d->name) : QString()),
        true);
    add(kDeviceType, "DevieType:", QString::fromStdString(engine.Profile().deviceTypeName(r.deviceType)), true);
    add(kParseType, "ParseType:", QString::fromStdString(engine.Profile().parseMethodName(r.parseMethod)), true);
    add(kStartSector, "StartSector:", QString::number(r.start), false);
    // The end is shown as start plus length; OnNext turns end minus start back into a length.
    add(kEndSector, "EndSector:", QString::number(r.start + r.length), false);
    add(kBlockSize, "BlockSize:", QString::number(r.blockSize), false);
    fileType_ = new QComboBox(this);
    fileType_->addItems({QStringLiteral("MP4"), QStringLiteral("MOV"), QStringLiteral("3GP")});
    form->addRow(QStringLiteral("FileType:"), fileType_);
    codeType_ = new QComboBox(this);
    codeType_->addItems({QStringLiteral("H264"), QStringLiteral("H265")});
    form->addRow(QStringLiteral("CodeType:"), codeType_);
    // The task path has no validator; the text is proposed from the task root, the device serial
    // and the current time.
    auto* path = new QLineEdit(
        ProposedTaskFolder(frame->CameraSettings().taskRoot, DeviceSerialText(d), FormatNowText()), this);
    path->setObjectName(QStringLiteral("edit%1").arg(kTaskPath));
    edits_[kTaskPath] = path;
    auto* row = new QHBoxLayout;
    row->addWidget(path, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    row->addWidget(browse);
    form->addRow(QStringLiteral("TaskPath:"), row);
    form->addRow(new QLabel(QStringLiteral("> 100GB"), this));
    connect(browse, &QPushButton::clicked, this, &CTaskPage1Dlg::OnBrowse);
}

// Returns null for an id that has no edit.
QLineEdit* CTaskPage1Dlg::Edit(int id) const {
    auto it = edits_.find(id);
    return it == edits_.end() ? nullptr : it->second;
}

void CTaskPage1Dlg::OnBrowse() {
    const QString path = BrowseForFolder(*frame_, this);
    // An empty result, such as a cancelled dialog, leaves the current path unchanged.
    if (!path.isEmpty()) edits_[kTaskPath]->setText(path);
}

CTaskPage2Dlg::CTaskPage2Dlg(CCameraMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new qivDragListCtrl(frame, this);
    list_->setObjectName(QStringLiteral("list16115"));
    layout->addWidget(list_);
    // The list of the previous deep task comes back, every row checked.
    for (const std::string& p : frame->cameraEngine.sampleFileList) {
        // These rows are added directly, without AcceptFile and its checks.
        auto* row = new QTreeWidgetItem(list_, {QString::number(list_->topLevelItemCount()), QString::fromStdString(p)});
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Checked);
    }
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { MenuAt(pos)->popup(list_->viewport()->mapToGlobal(pos)); });
}

QMenu* CTaskPage2Dlg::MenuAt(const QPoint&) {
    auto* menu = new QMenu(QStringLiteral("Reference"), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("Add Files")), &QAction::triggered, this, &CTaskPage2Dlg::OnAddFiles);
    connect(menu->addAction(QStringLiteral("Remove Files")), &QAction::triggered, this, &CTaskPage2Dlg::OnRemoveFiles);
    connect(menu->addAction(QStringLiteral("Mark All")), &QAction::triggered, this, &CTaskPage2Dlg::OnMarkAll);
    connect(menu->addAction(QStringLiteral("Unmark All")), &QAction::triggered, this, &CTaskPage2Dlg::OnUnmarkAll);
    return menu;
}

void CTaskPage2Dlg::OnAddFiles() {
    const QString title = QStringLiteral("Please select stream file path");
    // When the frame provides a browseFolder hook, the hook picks the folder instead of the
    // dialog.
    QString folder = frame_->Hooks().browseFolder ? frame_->Hooks().browseFolder(title)
                                                  : QFileDialog::getExistingDirectory(this, title);
    if (folder.isEmpty()) return;
    // A trailing slash is dropped, but a lone "/" is kept.
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    AddFolderFiles(folder);
}

void CTaskPage2Dlg::AddFolderFiles(const QString& folder) {
    // Links are not followed, so a folder that links to itself ends.
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) files << it.next();
    files.sort();
    for (const QString& f : files) list_->AddPath(f, true);
}

void CTaskPage2Dlg::OnRemoveFiles() {
    // Counting down means that removing a row does not shift the rows still to be visited. Checked
    // rows are removed, not selected ones.
    for (int i = list_->topLevelItemCount() - 1; i >= 0; --i)
        if (list_->topLevelItem(i)->checkState(0) == Qt::Checked) delete list_->takeTopLevelItem(i);
}

void CTaskPage2Dlg::OnMarkAll() {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) list_->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void CTaskPage2Dlg::OnUnmarkAll() {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) list_->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

CTaskWizardDlg::CTaskWizardDlg(CCameraMainFrame* frame, const CameraTaskRecord& record, QWidget* parent)
    : QDialog(parent), frame_(frame), record_(record) {
    setWindowTitle(QStringLiteral("Task"));
    auto* layout = new QVBoxLayout(this);
    page1_ = new CTaskPage1Dlg(frame, record_, this);
    page2_ = new CTaskPage2Dlg(frame, this);
    layout->addWidget(page1_, 1);
    layout->addWidget(page2_, 1);
    page2_->hide();
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    front_ = new QPushButton(QStringLiteral("<< Front"), this);
    front_->setAutoDefault(false);
    // OnNext tells the two steps apart by this text. front_ is not auto-default, so Enter goes to
    // next_.
    next_ = new QPushButton(record_.parseMethod == 2 ? QStringLiteral("Next >>") : QStringLiteral("Ok"), this);
    next_->setDefault(true);
    row->addWidget(front_);
    row->addWidget(next_);
    layout->addLayout(row);
    front_->hide();
    record_.frameWindow = frame;
    connect(next_, &QPushButton::clicked, this, &CTaskWizardDlg::OnNext);
    connect(front_, &QPushButton::clicked, this, &CTaskWizardDlg::OnFront);
    resize(560, 420);
}

void CTaskWizardDlg::LogError(const QString& text) { frame_->WriteLog(QStringLiteral("Error"), text, kColourRed); }

bool CTaskWizardDlg::CheckFolder() {
    const QString folder = page1_->Edit(CTaskPage1Dlg::kTaskPath)->text();
    // This also refuses a path ending in "." or "..".
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('.'))) {
        LogError(QStringLiteral("Please set task task path"));
        return false;
    }
    return true;
}

// Example: start 100, end 300 and block 4096 pass. Block 1000 fails as not a multiple of 512, and
// end equal to start fails. The end limit keeps end times 512 inside int64_t.
bool CTaskWizardDlg::CheckRange(int64_t& start, int64_t& end, int64_t& block) {
    const bool read = ReadNumber(page1_->Edit(CTaskPage1Dlg::kStartSector), start) &&
                      ReadNumber(page1_->Edit(CTaskPage1Dlg::kEndSector), end) &&
                      ReadNumber(page1_->Edit(CTaskPage1Dlg::kBlockSize), block);
    // Sectors past what a byte offset can hold are refused as well.
    if (!read || start < 0 || start >= end || end > INT64_MAX / 512 || block <= 0 || block % 512 != 0 ||
        block > kMaxBlock) {
        LogError(QStringLiteral("startsec < endsec and blocksize > 0 and blocksize%512 == 0"));
        return false;
    }
    return true;
}

void CTaskWizardDlg::OnNext() {
    int64_t start = 0, end = 0, block = 0;
    if (next_->text() == QLatin1String("Next >>")) {
        if (!CheckFolder() || !CheckRange(start, end, block)) return;
        front_->show();
        setWindowTitle(QStringLiteral("Add Sample Videos"));
        next_->setText(QStringLiteral("Ok"));
        page1_->hide();
        page2_->show();
        return;
    }
    // The list must be non-empty only for method 2.
    if (record_.parseMethod == 2 && page2_->List()->topLevelItemCount() == 0) {
        LogError(QStringLiteral("Please right-click or drag files to the list"));
        return;
    }
    // The range is checked again because page 1 may be the only page, or the user may have gone
    // back to it.
    if (!CheckFolder() || !CheckRange(start, end, block)) return;
    // Working on a copy means that declining the overwrite leaves record_ as it was.
    CameraTaskRecord r = record_;
    r.taskFolder = page1_->Edit(CTaskPage1Dlg::kTaskPath)->text().toStdString();
    r.fileType = page1_->FileType()->currentText().toStdString();
    // H265 maps to 3 and any other choice maps to 2.
    r.streamCode = page1_->CodeType()->currentText() == QLatin1String("H265") ? 3 : 2;
    // Sectors become bytes: start 100 and end 300 give start 51200 and length 102400, and resuming
    // begins at the start.
    r.start = uint64_t(start) * 512;
    r.resumePosition = r.start;
    r.length = uint64_t(end - start) * 512;
    r.blockSize = uint32_t(block);
    r.stopFlag.store(0);
    r.frameWindow = frame_;
    // When EnsureDirectory returns 1, the frame asks first; declining keeps the dialog open.
    if (CMainFrame::EnsureDirectory(r.taskFolder) == 1 &&
        !frame_->Ask(QStringLiteral("System"), QStringLiteral("Do you want to overwrite previous task,ok->overwrite")))
        return;
    record_ = r;
    samples_.clear();
    // Paths returns every row whatever its check box, so unchecked rows are taken as well.
    if (record_.parseMethod == 2)
        for (const QString& p : page2_->List()->Paths()) samples_.push_back(p.toStdString());
    accept();
}

void CTaskWizardDlg::OnFront() {
    front_->hide();
    setWindowTitle(QStringLiteral("Task"));
    next_->setText(QStringLiteral("Next >>"));
    page1_->show();
    page2_->hide();
}

// Runs when the window is closed, for example from its title bar; QDialog::closeEvent then rejects
// the dialog.
void CTaskWizardDlg::closeEvent(QCloseEvent* event) {
    frame_->OnViewDevice();
    QDialog::closeEvent(event);
}

}  // namespace camsalv
