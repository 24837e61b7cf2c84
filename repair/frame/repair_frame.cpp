/*
 * Builds the main window and runs repair and codec jobs on one worker thread. Toolbar buttons and
 * menu items route command ids to OnCommand, which opens the job dialogs. An accepted dialog has
 * already filled the frame's file lists, and StartJob hands them, with the shared job, to the
 * engine. The engine reports back through BeginStep and Progress, which block until the UI thread
 * has updated the log, bars and step table. Closing or destroying the window sets StopFlag and
 * waits for the worker.
 */
#include "repair/frame/repair_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstring>

#include "common/text_utils.h"
#include "frame/about_dlg.h"
#include "frame/command_ids.h"
#include "frame/log_view.h"
#include "frame/toolbar_icon.h"
#include "platform/task_file.h"
#include "platform/whole_file.h"
#include "repair/engine/repair_engine.h"
#include "repair/frame/job_dialogs.h"

namespace fixsalv {

CBottomDlg::CBottomDlg(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 2, 5, 2);
    fileBar = new QProgressBar(this);
    jobBar = new QProgressBar(this);
    for (auto* bar : {fileBar, jobBar}) {
        bar->setFixedHeight(10);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        layout->addWidget(bar);
    }
    list = new QTableWidget(0, 6, this);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setShowGrid(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setHorizontalHeaderLabels({"Process", "Value", "Value", "Value", "Value", "Value"});
    list->setFixedHeight(80);
    layout->addWidget(list);
}

// Splits the width less 20 pixels evenly over six columns, so 620 gives 100 each; any width under
// 26 gives 10-pixel columns.
void CBottomDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = (width() - 20) / 6;
    for (int c = 0; c < 6; ++c) list->setColumnWidth(c, w > 0 ? w : 10);
}

namespace {

// Toolbar buttons in their order, with their pictures.
const ButtonDef kButtons[] = {
    {cmd::FileRepair, "File Repair", 0x2e7d32, "\u271a"}, {cmd::FileCodec, "File Codec", 0x6a1b9a, "\u21c4"},
    {cmd::SaveLogs, "Save Logs", 0x0277bd, "\u21e9"},     {cmd::ClearLogs, "Clear Logs", 0x757575, "\u232b"},
    {cmd::Setting, "Setting", 0x546e7a, "\u2699"},        {cmd::Stop, "Stop", 0xc62828, "\u25a0"},
    {cmd::About, "About", 0x1976d2, "A"},                 {cmd::Exit, "Exit", 0xb71c1c, "\u2715"},
};

}  // namespace

// Dialogs, the clock, the save path and the exit question go through replaceable function members
// set here. The window covers the primary screen's available area less a twentieth on each side:
// 1920x1040 gives position 96,52 and size 1728x936.
CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
    // Seconds since the epoch, cut to 32 bits; progress uses only differences between two
    // readings.
    tickSeconds = [] { return uint32_t(QDateTime::currentMSecsSinceEpoch() / 1000); };
    askSavePath = [this](const QString& name) {
        return QFileDialog::getSaveFileName(this, QString(), name + ".log", "log Files (*.log);;All Files (*.*)");
    };
    confirmExit = [this](const QString& q) {
        return QMessageBox::question(this, "Exit", q, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    runDialog = [](QDialog& d) { return d.exec(); };
    updateServices.identifier = QStringLiteral("fixsalv");
    showUpdate = [this](int current, int latest) {
        CUpdateDlg dialog(current, latest, updateServices.webPage, this);
        runDialog(dialog);
    };

    toolbar_ = addToolBar("Toolbar");
    toolbar_->setIconSize(QSize(32, 32));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    CreateMenus();
    for (const ButtonDef& b : kButtons) {
        const int id = b.id;
        const QIcon picture = ToolBarIcon(b);
        QAction* a = toolbar_->addAction(picture, QString::fromLatin1(b.text));
        a->setData(id);
        // File Repair and File Codec show their pop-up when clicked instead of sending a command;
        // the format and codec ids come from the menu items inside.
        if (id == cmd::FileRepair || id == cmd::FileCodec) {
            // The button and its arrow open the same menu.
            a->setMenu(id == cmd::FileRepair ? repairMenu_ : codecMenu_);
            if (auto* b = qobject_cast<QToolButton*>(toolbar_->widgetForAction(a)))
                b->setPopupMode(QToolButton::MenuButtonPopup);
            connect(a, &QAction::triggered, this, [this, a] {
                if (auto* b = qobject_cast<QToolButton*>(toolbar_->widgetForAction(a))) b->showMenu();
            });
        } else {
            connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        }
    }
    view_ = new CVantorForVideoView(nullptr, this);
    setCentralWidget(view_);
    bottom_ = new CBottomDlg(this);
    auto* dock = new QToolBar(this);
    dock->setMovable(false);
    dock->addWidget(bottom_);
    addToolBar(Qt::BottomToolBarArea, dock);
    // Called only to create the status bar.
    statusBar();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize area = screen->availableSize();
        const int x = area.width() / 20, y = area.height() / 20;
        setGeometry(x, y, area.width() - 2 * x, area.height() - 2 * y);
    }
    // The working folder; a folder that cannot be made is not reported.
    job.TaskPath = QString::fromStdString(job.TaskPath).trimmed().toStdString();
    platform::CreateDirectories(job.TaskPath);
    job.FrameWindow = this;
    setWindowTitle("Repair-Korvane Video Repair V3.2.8");
    WriteLog("System", QString("Software started [ %1 ]").arg(QString::fromStdString(FormatNowText())),
             kColourNormal);
}

// The worker is stopped and joined while FrameWindow still points here; only then is the pointer
// cleared.
CMainFrame::~CMainFrame() {
    job.StopFlag = 1;
    JoinJob();
    job.FrameWindow = nullptr;
}

// A plain join could hang, because the worker waits in BlockingQueuedConnection calls that only
// this thread can serve. The loop pumps events in 20 ms slices while Busy is set, then joins.
void CMainFrame::JoinJob() {
    // The worker's messages are delivered on this thread while it is waited for.
    while (worker_.joinable() && job.Busy) QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (worker_.joinable()) worker_.join();
}

// Each line is prefixed with its category and a dotted leader. With MaxLines 1000 and 1000 lines
// shown, the first line goes before the new one is added, so the count stays 1000. The logLines_ >
// 0 test keeps an empty view from being trimmed when MaxLines is 0 or less.
void CMainFrame::WriteLog(const QString& category, const QString& text, uint32_t colour) {
    // One old line goes per new line, so a lowered limit keeps the log's length.
    if (logLines_ >= job.MaxLines && logLines_ > 0) {
        view_->RemoveFirstLine();
        --logLines_;
    }
    view_->AppendLine(category + " : .............................." + text, ColourFromRef(colour));
    ++logLines_;
}

// Runs the query on a detached thread with copies of the function and a QPointer, so the window
// may close in the meantime. A failing query, or a version not above kProgramVersion, shows
// nothing.
void CMainFrame::StartUpdateCheck() {
    if (!queryLatestVersion) return;
    std::thread([query = queryLatestVersion, frame = QPointer<CMainFrame>(this)] {
        int latest = 0;
        if (query(latest) != 0 || latest <= kProgramVersion) return;
        // Runs on the UI thread, where the guard is safe to read.
        QMetaObject::invokeMethod(qApp, [frame, latest] {
            if (frame && frame->showUpdate) frame->showUpdate(kProgramVersion, latest);
        });
    }).detach();
}

void CMainFrame::ClearJobLists() {
    corruptFiles.Clear();
    referenceFiles.Clear();
    packetFiles.Clear();
}

// Every item calls OnCommand with its id. Format ids from Mp4Repair to Gp3Repair and the two codec
// ids become checkable and are kept in checkItems_ for UpdateChecks; the range test needs the
// format ids to be consecutive.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const char* text) {
    QAction* a = menu->addAction(QString::fromLatin1(text), this, [this, id] { OnCommand(id); });
    a->setData(id);
    const bool format = id >= cmd::Mp4Repair && id <= cmd::Gp3Repair;
    const bool codec = id == cmd::H264Codec || id == cmd::H265Codec;
    if (format || codec) {
        a->setCheckable(true);
        checkItems_.push_back(a);
    }
    return a;
}

// formats and codecs each run twice, once for the toolbar pop-ups and once for the menu bar. Each
// format and codec id therefore has two checkable actions, and UpdateChecks sets both.
void CMainFrame::CreateMenus() {
    auto formats = [this](QMenu* menu) {
        AddCommand(menu, cmd::Mp4Repair, "MP4 Repair");
        AddCommand(menu, cmd::MovRepair, "MOV Repair");
        AddCommand(menu, cmd::Gp3Repair, "3GP Repair");
        return menu;
    };
    auto codecs = [this](QMenu* menu) {
        AddCommand(menu, cmd::H264Codec, "H264 Codec");
        AddCommand(menu, cmd::H265Codec, "H265 Codec");
        return menu;
    };
    // The pop-ups under the File Repair and File Codec buttons.
    repairMenu_ = formats(new QMenu(QStringLiteral("Repair"), this));
    codecMenu_ = codecs(new QMenu(QStringLiteral("Codec"), this));

    QMenuBar* bar = menuBar();
    auto popup = [&](const char* title) {
        barMenus_.push_back(bar->addMenu(QString::fromLatin1(title)));
        return barMenus_.back();
    };
    formats(popup("Repair"));
    codecs(popup("Codec"));
    QMenu* logs = popup("Logs");
    AddCommand(logs, cmd::SaveLogs, "Save Logs");
    AddCommand(logs, cmd::ClearLogs, "Clear Logs");
    AddCommand(popup("Task"), cmd::Stop, "Stop");
    AddCommand(popup("Setting"), cmd::Setting, "Setting");
    AddCommand(popup("Help"), cmd::About, "Korvane Video Repair");
}

// Returns the first bar menu whose title matches exactly, or null.
QMenu* CMainFrame::Menu(const QString& title) const {
    for (QMenu* m : barMenus_)
        if (m->title() == title) return m;
    return nullptr;
}

// Ids up to Gp3Repair are treated as formats, and their offset from Mp4Repair is compared with
// repairFormat_; the other ids are compared by their offset from H264Codec with codec_.
void CMainFrame::UpdateChecks() {
    for (QAction* a : checkItems_) {
        const int id = a->data().toInt();
        a->setChecked(id <= cmd::Gp3Repair ? id - cmd::Mp4Repair == repairFormat_ : id - cmd::H264Codec == codec_);
    }
}

void CMainFrame::OnCommand(int id) {
    switch (id) {
        case cmd::Mp4Repair: OpenRepairJob(kRepairMp4); break;
        case cmd::MovRepair: OpenRepairJob(kRepairMov); break;
        case cmd::Gp3Repair: OpenRepairJob(kRepair3gp); break;
        case cmd::H264Codec: OpenCodecJob(kCodecH264); break;
        case cmd::H265Codec: OpenCodecJob(kCodecH265); break;
        case cmd::SaveLogs: OnSaveLogs(); break;
        case cmd::ClearLogs: OnClearLogs(); break;
        case cmd::Stop: OnStop(); break;
        case cmd::Setting: {
            CSettingDlg dlg(this, this);
            runDialog(dlg);
            break;
        }
        case cmd::About: {
            qivAboutDlg dialog(updateServices.identifier, updateServices.webPage, this);
            runDialog(dialog);
            break;
        }
        case cmd::Exit: close(); break;
        default: break;
    }
}

static const QString kBusyLine = "Other tasks are in progress, please wait for other tasks to completed";

// The chosen format is recorded and checked even when a job is running and the dialog is refused.
// On accept, the dialog's OnOk has already refilled the frame's lists, so only the target path is
// copied before the job starts.
void CMainFrame::OpenRepairJob(uint8_t mode) {
    repairFormat_ = mode;
    UpdateChecks();
    if (IsBusy()) {
        WriteLog("Waring", kBusyLine, kColourBlue);
        return;
    }
    CRepairDlg dlg(this, mode, this);
    if (runDialog(dlg) != QDialog::Accepted) return;
    job.TargetPath = dlg.targetPath.toStdString();
    StartJob(false);
}

// codec_ holds the offset from kCodecH264, matching the offset test in UpdateChecks.
void CMainFrame::OpenCodecJob(uint8_t mode) {
    codec_ = mode - kCodecH264;
    UpdateChecks();
    if (IsBusy()) {
        WriteLog("Waring", kBusyLine, kColourBlue);
        return;
    }
    CPacketDlg dlg(this, mode, this);
    if (runDialog(dlg) != QDialog::Accepted) return;
    job.TargetPath = dlg.targetPath.toStdString();
    StartJob(true);
}

// Joins any previous worker first, because assigning to a std::thread that is still joinable calls
// std::terminate. The worker reads the frame's lists by reference.
void CMainFrame::StartJob(bool codec) {
    if (worker_.joinable()) worker_.join();
    job.Busy = 1;  // set before the worker starts so no second job slips in
    worker_ = std::thread([this, codec] {
        if (codec)
            RunCodecJob(job, packetFiles);
        else
            RunRepairJob(job, corruptFiles, referenceFiles);
    });
}

// Writes the log as UTF-16 little-endian with no byte order mark, the low byte of each character
// first: 'A' becomes 41 00.
void CMainFrame::OnSaveLogs() {
    if (IsBusy()) {
        WriteLog("Waring", kBusyLine, kColourBlue);
        return;
    }
    const QString path = askSavePath(QString::fromStdString(FormatNowText()));
    if (path.isEmpty()) return;
    const QString text = view_->Text();
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    // A short write is a failure, never "successed"; the line says why.
    int error = 0;
    if (!platform::WriteWholeFile(QFile::encodeName(path).toStdString(), bytes.constData(), bytes.size(), error)) {
        WriteLog("Error",
                 "Create log file failed,please check the file pathname: " + QString::fromLocal8Bit(std::strerror(error)),
                 kColourRed);
        return;
    }
    WriteLog("Save", "Save log file successed", kColourNormal);
}

// Resets the line count together with the view, so WriteLog's limit counts from zero again.
void CMainFrame::OnClearLogs() {
    view_->Clear();
    logLines_ = 0;
}

// JobStart records the start time for rate estimates and sets the job bar's range, and FileStart
// sets the file bar's range; other kinds are ignored.
void CMainFrame::OnTaskMessage(const RepairProgressRecord& r) {
    switch (r.Kind) {
        case kProgressLog:
            WriteLog("System", QString::fromStdString(r.Text), r.Colour);
            break;
        case kProgressJobStart:
            jobStartSecond_ = tickSeconds();
            bottom_->jobBar->setRange(0, int(uint32_t(r.Range)));
            bottom_->jobBar->setValue(0);
            break;
        case kProgressFileStart:
            bottom_->fileBar->setRange(0, int(uint32_t(r.Range)));
            bottom_->fileBar->setValue(0);
            break;
        case kProgressBytes:
            ShowRepairProgress(r);
            break;
        default:
            break;
    }
}

// Writes only into row 0; values sent before BeginStep has added that row are dropped.
static void SetCell(QTableWidget* list, int column, const QString& text) {
    if (list->rowCount() == 0) return;
    auto* item = list->item(0, column);
    if (!item) list->setItem(0, column, item = new QTableWidgetItem);
    item->setText(text);
}

// Bars advance in whole MiB of FileBytes and JobBytes, and SubKind 1 selects the second count and
// total. Example: 50,000,000 bytes after 10 s gives 5,000,000 B/s, and with a total of 100,000,000
// the remaining 50,000,000 bytes go to FormatDuration as 10. The rate is at least 1, and nothing
// is shown in the first second.
void CMainFrame::ShowRepairProgress(const RepairProgressRecord& r) {
    bottom_->fileBar->setValue(int(uint32_t(r.FileBytes / 1048576)));
    bottom_->jobBar->setValue(int(uint32_t(r.JobBytes / 1048576)));
    const bool one = r.SubKind == 1;
    const int64_t count = one ? job.FileCount1 : job.FileCount0;
    SetCell(bottom_->list, 1, QString("%1 / %2").arg(r.FileIndex + 1).arg(count));
    const uint32_t elapsed = tickSeconds() - jobStartSecond_;
    if (elapsed != 0 && r.JobBytes > 0) {
        int64_t rate = r.JobBytes / int64_t(elapsed);
        if (rate == 0) rate = 1;
        SetCell(bottom_->list, 2, QString::fromStdString(FormatByteSize(rate)) + "/S");
        const int64_t total = one ? job.ByteTotal1 : job.ByteTotal0;
        const int64_t left = std::max<int64_t>(0, total - r.JobBytes);
        SetCell(bottom_->list, 3, QString::fromStdString(FormatDuration(left / rate)));
    }
}

// Engine side: each message is handled on the UI thread before the worker goes on.
void CMainFrame::BeginStep(const std::string& name) {
    // Empties the step table and starts a single row holding the step name; later progress cells
    // go into this row.
    QMetaObject::invokeMethod(
        this,
        [this, name] {
            QTableWidget* list = bottom_->list;
            list->setRowCount(0);
            list->insertRow(0);
            list->setItem(0, 0, new QTableWidgetItem(QString::fromStdString(name)));
        },
        Qt::BlockingQueuedConnection);
}

// Capturing record by reference works because the blocking call returns only after OnTaskMessage
// has run. Calling this from the UI thread itself would block forever.
void CMainFrame::Progress(const RepairProgressRecord& record) {
    QMetaObject::invokeMethod(this, [this, &record] { OnTaskMessage(record); }, Qt::BlockingQueuedConnection);
}

// forceClose_ skips the question. Once the user confirms, the job is told to stop, the worker is
// joined while events keep flowing, and the job is reset before the window closes; declining
// leaves everything running.
void CMainFrame::closeEvent(QCloseEvent* event) {
    const QString q = IsBusy() ? QString::fromUtf8("Other tasks are in progress,do you want to force exit？")
                               : QString::fromUtf8("Do you want to exit the program？");
    if (!forceClose_ && !confirmExit(q)) {
        event->ignore();
        return;
    }
    job.StopFlag = 1;
    JoinJob();
    job.Reset();
    event->accept();
}

}  // namespace fixsalv
