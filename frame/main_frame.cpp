/*
 * Implements CMainFrame, the application window. One button table yields the shared actions, the
 * menus and the toolbar. Three child windows (Device, Directory and Log) live in a stacked widget,
 * and the menus are rebuilt whenever the view mode changes. OnCommand routes command ids to
 * handlers or to task helpers. Background work runs on detached threads counted in threads_:
 * StartTaskWorker lets only one task run at a time through busy_, and StopAndWaitWorkers raises
 * the stop flags and pumps events until the count reaches zero. Workers reach the UI only through
 * RunOnUiThread, which blocks until the UI thread has run their function; task progress arrives
 * through Send and is shown in the bottom bar and the log.
 */
#include "frame/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QUrl>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/text_utils.h"
#include "frame/about_dlg.h"
#include "frame/bottom_bar.h"
#include "frame/find_code_dlg.h"
#include "frame/child_window.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/commands.h"
#include "frame/export_dlg.h"
#include "frame/log_view.h"
#include "frame/device_pane.h"
#include "frame/system_method_panes.h"
#include "frame/new_task_dlg.h"
#include "frame/preview_dlg.h"
#include "frame/setting_dlg.h"
#include "frame/task_commands.h"
#include "frame/toolbar_icon.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");
const QString kNoTaskText = QStringLiteral("Please create a new task first");

// Toolbar buttons in their order.
const ButtonDef kButtons[] = {
    {cmd::LoadImage, "Load Image", 0x2e7d32, "IMG"}, {cmd::Refresh, "Refresh", 0x00838f, "\u21bb"},
    {cmd::NewTask, "New Task", 0x1565c0, "+"},       {cmd::LoadTask, "Load Task", 0x4527a0, "\u21e7"},
    {cmd::FindCode, "Find Code", 0x6a1b9a, "?"},     {cmd::TaskInfo, "Task Info", 0x0277bd, "i"},
    {cmd::RecoverDir, "Recover Dir", 0x2e7d32, "\u21e9"}, {cmd::Continue, "Continue", 0x00695c, "\u25b6"},
    {cmd::FileMask, "File Mask", 0xef6c00, "\u25a6"},  {cmd::Report, "Report", 0x5d4037, "\u2261"},
    {cmd::Stop, "Stop", 0xc62828, "\u25a0"},           {cmd::Setting, "Setting", 0x546e7a, "\u2699"},
    {cmd::View, "View", 0x37474f, "\u25a4"},           {cmd::About, "About", 0x1976d2, "A"},
    {cmd::Exit, "Exit", 0xb71c1c, "\u2715"},
};

// Steady-clock seconds truncated to 32 bits; ShowSpeed uses only the difference between two
// readings.
uint32_t MonotonicSeconds() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Hooks the caller leaves empty get defaults here: the selection comes from the Device window,
// Find Code runs the frame's own dialog, and updates show CUpdateDlg. The toolbar, bottom bar and
// preview are created later, in OnCreate.
CMainFrame::CMainFrame(FrameHooks hooks, const AnalyserSlotTable* slotTable, QWidget* parent)
    : QMainWindow(parent), engine(slotTable), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("DVR"));
    stack_ = new QStackedWidget;
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The preview bar docks at the right of the child windows, above the bottom bar.
    centralRow_ = new QHBoxLayout;
    centralRow_->setContentsMargins(0, 0, 0, 0);
    centralRow_->setSpacing(0);
    centralRow_->addWidget(stack_, 1);
    layout->addLayout(centralRow_, 1);
    setCentralWidget(central);
    CreateMenus();
    if (!hooks_.selectionProvider) hooks_.selectionProvider = [this] { return CurrentTaskSelection(); };
    findCodeJob_ = std::make_unique<FindCodeJob>(this);
    if (!hooks_.findCode)
        hooks_.findCode = [this](const TaskSelection& t) {
            DeviceSelection d;
            // Fields are copied one by one; const_pointer_cast removes the const with which the
            // task holds its device.
            d.source = std::const_pointer_cast<SourceDevice>(t.device);
            d.startSector = t.startSector;
            d.sectorCount = t.sectorCount;
            d.blockSize = t.blockSize;
            d.byteOffset = t.byteOffset;
            return RunFindCodeFor(*findCodeJob_, d);
        };
    if (!hooks_.showUpdate)
        hooks_.showUpdate = [this](int current, int latest) {
            CUpdateDlg dialog(current, latest, hooks_.updateServices.webPage, this);
            RunModalDialog(*this, dialog);
        };
}

// Row 0 of the system list is never taken as a pick: only rows above 0 set videoType, while any
// selected method row, 0 included, sets parseType. Without a selection, both keep TaskSelection's
// defaults.
TaskSelection CMainFrame::CurrentTaskSelection() const {
    TaskSelection t;
    const DeviceSelection d = GetDeviceSelection();
    t.device = d.source;
    t.startSector = d.startSector;
    t.sectorCount = d.sectorCount;
    t.blockSize = d.blockSize;
    t.byteOffset = d.byteOffset;
    if (dvrsalv::qivListBox* systems = SystemList(); systems && systems->CurrentRow() > 0)
        t.videoType = systems->CurrentRow();
    if (dvrsalv::qivListBox* methods = MethodList(); methods && methods->CurrentRow() >= 0)
        t.parseType = methods->CurrentRow();
    return t;
}

CMainFrame::~CMainFrame() {
    // No worker may outlive the objects it uses.
    StopAndWaitWorkers();
    // The engine's pointer back to the window is cleared only after every counted thread has
    // finished.
    engine.head.frameWindow = nullptr;
    qApp->removeEventFilter(this);
}

// Runs after the constructor. It builds the toolbar from the actions that CreateMenus made and
// adds the bottom bar and preview to the layouts made there. The engine's window pointer is set
// before the update-check thread starts.
bool CMainFrame::OnCreate() {
    // Toolbar at the top, flat, no gripper, no tool tips.
    toolBar_ = addToolBar(QStringLiteral("Toolbar"));
    toolBar_->setObjectName(QStringLiteral("toolBar"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->setIconSize(QSize(32, 32));
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    CreateToolBarButtons();

    // statusBar() creates the status bar on its first call.
    statusBar();

    bottom_ = new CBottomDlg(this, centralWidget());
    static_cast<QVBoxLayout*>(centralWidget()->layout())->addWidget(bottom_);
    preview_ = new CPreviewDlg(this, centralWidget());
    centralRow_->addWidget(preview_);
    preview_->hide();
    bottom_->hide();

    InitModulePaths();

    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the window is placed within 1024 x 768.
    const QRect placed = PlaceWindow(screen ? screen->availableGeometry().size() : QSize(1024, 768));
    move(placed.topLeft());
    resize(placed.size());

    EnsureDirectory(settings_.taskRoot);
    engine.head.frameWindow = this;
    // An application-wide filter lets eventFilter see key events for every widget, including those
    // of this window.
    qApp->installEventFilter(this);
    StartThread([this] { UpdateCheckThread(); });
    return true;
}

// Each action is created once here and shared by the toolbar, the menus and the View popup, so
// enabling, checking or hiding it affects every place at once. Only About gets a longer menu text;
// its icon text stays the short button text.
void CMainFrame::CreateMenus() {
    for (const ButtonDef& b : kButtons) {
        const QString text = b.id == cmd::About ? QStringLiteral("About Software") : QString::fromLatin1(b.text);
        auto* a = new QAction(ToolBarIcon(b), text, this);
        a->setData(b.id);
        a->setIconText(QString::fromLatin1(b.text));
        connect(a, &QAction::triggered, this, [this, id = b.id] { OnCommand(id); });
        actions_[b.id] = a;
    }
    // The three view actions are checkable and have no toolbar button; ApplyViewChecks keeps their
    // checks in step with viewMode_.
    for (auto [id, text] : {std::pair{cmd::ViewDevice, "Device"}, std::pair{cmd::ViewDirectory, "Directory"},
                            std::pair{cmd::ViewLog, "Log"}}) {
        auto* a = new QAction(QString::fromLatin1(text), this);
        a->setData(id);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, id = id] { OnCommand(id); });
        actions_[id] = a;
    }
    QMenuBar* bar = menuBar();
    fileMenu_ = bar->addMenu(QStringLiteral("File"));
    taskMenu_ = bar->addMenu(QStringLiteral("Task"));
    advanceMenu_ = bar->addMenu(QStringLiteral("Advance"));
    settingMenu_ = bar->addMenu(QStringLiteral("Setting"));
    viewMenu_ = bar->addMenu(QStringLiteral("View"));
    helpMenu_ = bar->addMenu(QStringLiteral("Help"));
    // File, Task and Advance stay empty until RebuildMenu fills them for the current view.
    settingMenu_->addAction(actions_[cmd::Setting]);
    for (int id : {cmd::ViewDevice, cmd::ViewDirectory, cmd::ViewLog}) viewMenu_->addAction(actions_[id]);
    helpMenu_->addAction(actions_[cmd::About]);
    viewPopup_ = new QMenu(QStringLiteral("VIEW"), this);
    for (int id : {cmd::ViewDevice, cmd::ViewDirectory, cmd::ViewLog}) viewPopup_->addAction(actions_[id]);
}

void CMainFrame::CreateToolBarButtons() {
    for (const ButtonDef& b : kButtons) toolBar_->addAction(actions_[b.id]);
    // MenuButtonPopup puts the popup on the button's arrow, while a click on the button itself
    // still triggers cmd::View.
    if (auto* button = qobject_cast<QToolButton*>(toolBar_->widgetForAction(actions_[cmd::View]))) {
        button->setMenu(viewPopup_);
        button->setPopupMode(QToolButton::MenuButtonPopup);
    }
    for (QAction* a : toolBar_->actions())
        if (QWidget* w = toolBar_->widgetForAction(a)) w->setToolTip(QString());
}

QAction* CMainFrame::Action(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

// Matches the exact title; an unknown title gives nullptr.
QMenu* CMainFrame::Menu(const QString& title) const {
    for (QMenu* m : {fileMenu_, taskMenu_, advanceMenu_, settingMenu_, viewMenu_, helpMenu_})
        if (m->title() == title) return m;
    return nullptr;
}

// The three command menus are cleared and refilled for the mode: the Device view gets image,
// task-creation and Find Code items, and the other views get the task items. The toolbar shows the
// same split by hiding the other group's buttons; Setting, View and About are in neither list and
// always stay visible.
void CMainFrame::RebuildMenu() {
    static const int kDeviceItems[] = {cmd::LoadImage, cmd::Refresh, cmd::NewTask,
                                       cmd::LoadTask,  cmd::FindCode, cmd::Exit};
    static const int kTaskItems[] = {cmd::TaskInfo, cmd::Continue, cmd::RecoverDir,
                                     cmd::FileMask, cmd::Report,   cmd::Stop};
    fileMenu_->clear();
    taskMenu_->clear();
    advanceMenu_->clear();
    const bool device = viewMode_ == kViewDevice;
    if (device) {
        for (int id : {cmd::LoadImage, cmd::Refresh, cmd::Exit}) fileMenu_->addAction(actions_[id]);
        for (int id : {cmd::NewTask, cmd::LoadTask}) taskMenu_->addAction(actions_[id]);
        advanceMenu_->addAction(actions_[cmd::FindCode]);
    } else {
        fileMenu_->addAction(actions_[cmd::RecoverDir]);
        for (int id : {cmd::TaskInfo, cmd::Stop}) taskMenu_->addAction(actions_[id]);
        for (int id : {cmd::Continue, cmd::FileMask, cmd::Report}) advanceMenu_->addAction(actions_[id]);
    }
    for (int id : kDeviceItems) actions_[id]->setVisible(device);
    for (int id : kTaskItems) actions_[id]->setVisible(!device);
    ApplyViewChecks();
}

// A view action is enabled only once its child window has been registered with SetChild, and it is
// checked only for the current mode.
void CMainFrame::ApplyViewChecks() {
    const int ids[] = {cmd::ViewDevice, cmd::ViewDirectory, cmd::ViewLog};
    for (int mode = 0; mode < 3; ++mode) {
        QAction* a = actions_[ids[mode]];
        a->setEnabled(children_[mode] != nullptr);
        a->setChecked(viewMode_ == mode);
    }
}

// Any mode outside 0 to 2 gives nullptr.
CChildFrame* CMainFrame::Child(int mode) const { return mode >= 0 && mode < 3 ? children_[mode] : nullptr; }

// Registering the Log child sets logReady_, which UpdateCheckThread polls before writing its start
// line.
void CMainFrame::SetChild(int mode, CChildFrame* child) {
    if (mode < 0 || mode >= 3) return;
    children_[mode] = child;
    if (mode == kViewLog && child) logReady_.store(true);
}

CChildFrame* CMainFrame::NewChild() {
    auto* child = new CChildFrame(this, stack_);
    stack_->addWidget(child);
    return child;
}

void CMainFrame::ActivateChild(int mode) {
    if (CChildFrame* c = Child(mode)) stack_->setCurrentWidget(c);
}

CVantorForVideoView* CMainFrame::LogView() const {
    return children_[kViewLog] ? children_[kViewLog]->LogView() : nullptr;
}

// Each view handler does nothing until its child exists. The Device view hides the bottom bar;
// Directory and Log show it without or with the log buttons and select tab 0 or 1.
void CMainFrame::OnViewDevice() {
    if (!children_[kViewDevice]) return;
    viewMode_ = kViewDevice;
    RebuildMenu();
    bottom_->hide();
    ActivateChild(kViewDevice);
    NotifyPreviewBarRule();
}

void CMainFrame::OnViewDirectory() {
    if (!children_[kViewDirectory]) return;
    viewMode_ = kViewDirectory;
    RebuildMenu();
    bottom_->ShowLogButtons(false);
    ActivateChild(kViewDirectory);
    bottom_->show();
    NotifyPreviewBarRule();
    bottom_->SelectTab(0);
}

void CMainFrame::OnViewLog() {
    if (!children_[kViewLog]) return;
    viewMode_ = kViewLog;
    RebuildMenu();
    bottom_->ShowLogButtons(true);
    ActivateChild(kViewLog);
    bottom_->show();
    NotifyPreviewBarRule();
    bottom_->SelectTab(1);
}

// The preview bar can be visible only in the Directory view while a preview is active. Leaving
// that view hides it; entering it with no active preview leaves its visibility unchanged.
void CMainFrame::NotifyPreviewBarRule() {
    if (!preview_) return;
    if (viewMode_ != kViewDirectory)
        preview_->hide();
    else if (preview_->PreviewActive())
        preview_->show();
}

// Refreshes the checks before opening, then shows the popup under the View button, or at the
// window's corner when there is no button.
void CMainFrame::OnViewMenu() {
    ApplyViewChecks();
    QWidget* button = toolBar_ ? toolBar_->widgetForAction(actions_[cmd::View]) : nullptr;
    const QPoint at = button ? button->mapToGlobal(QPoint(0, button->height())) : mapToGlobal(QPoint(0, 0));
    viewPopup_->popup(at);
}

void CMainFrame::LogNoTask() { WriteLog(QStringLiteral("Waring"), kNoTaskText, kColourBlue); }

// ApplyViewChecks runs after every command id, handled or not. RecoverDir and TaskInfo check
// TaskOpen first; TaskInfo also switches to the Log view before writing the warning there.
void CMainFrame::OnCommand(int id) {
    switch (id) {
    case cmd::LoadImage: OnLoadImage(); break;
    case cmd::Refresh: OnRefresh(); break;
    case cmd::RecoverDir:
        if (!TaskOpen())
            LogNoTask();
        else
            RunRecover(*this, RecoverSelection::DirectoryTree);
        break;
    case cmd::NewTask: RunNewTask(*this); break;
    case cmd::LoadTask: RunLoadTask(*this); break;
    case cmd::Exit: OnClose(); break;
    case cmd::TaskInfo:
        if (!TaskOpen()) {
            OnViewLog();
            LogNoTask();
        } else {
            CTaskInfoDlg dialog(this, this);
            RunModalDialog(*this, dialog);
        }
        break;
    case cmd::Report: RunReport(*this); break;
    case cmd::Continue: RunContinue(*this); break;
    case cmd::FileMask: RunFileMask(*this); break;
    case cmd::Setting: {
        CSettingDlg dialog(this, this);
        RunModalDialog(*this, dialog);
        break;
    }
    case cmd::Stop: OnStop(); break;
    case cmd::View: OnViewMenu(); break;
    case cmd::ViewDevice: OnViewDevice(); break;
    case cmd::ViewDirectory: OnViewDirectory(); break;
    case cmd::ViewLog: OnViewLog(); break;
    case cmd::SaveLog:
        // Ignored when there is no Log view.
        if (CVantorForVideoView* v = LogView()) v->SaveLog();
        break;
    case cmd::ClearLog: OnClearLog(); break;
    case cmd::About: {
        qivAboutDlg dialog(hooks_.updateServices.identifier, hooks_.updateServices.webPage, this);
        RunModalDialog(*this, dialog);
        break;
    }
    case cmd::ID_APP_ABOUT: {
        CAboutDlg dialog(this);
        RunModalDialog(*this, dialog);
        break;
    }
    case cmd::PreviewPause:
        if (preview_) preview_->OnPause();
        break;
    case cmd::PreviewStop:
        if (preview_) preview_->OnStop();
        break;
    case cmd::FindCode: RunFindCode(*findCodeJob_); break;
    default: break;
    }
    ApplyViewChecks();
}

void CMainFrame::OnStop() { RequestTaskStop(); }

// Indexes 0 to 3 give the four numbered panes; any other index, negatives included, gives
// QivView5.
QWidget* CMainFrame::CreatePane(int index, QWidget* parent) {
    switch (index) {
    case 0: return new QivView1(this, parent);
    case 1: return new QivView2(this, parent);
    case 2: return new QivView3(this, parent);
    case 3: return new QivView4(this, parent);
    default: return new QivView5(this, parent);
    }
}

// Both hooks are optional. Notes collected in the device list during enumeration are then logged
// as errors.
void CMainFrame::EnumerateSources() {
    if (hooks_.enumerateDrives) hooks_.enumerateDrives(devices);
    if (hooks_.enumerateDevices) hooks_.enumerateDevices();
    LogDeviceNotes();
}

// Runs on the UI thread. Without a Log view, the notes are not taken from the device list at all.
void CMainFrame::LogDeviceNotes(bool bringLogForward) {
    RunOnUiThread([this, bringLogForward] {
        if (!LogView()) return;
        for (const std::string& note : devices.TakeNotes())
            WriteLogOnUi(QStringLiteral("Error"), QString::fromStdString(note), kColourRed, bringLogForward);
    });
}

void CMainFrame::OnRefresh() {
    // The grid goes first; a task or worker keeps its own share of its device.
    QivView1* pane = DevicePane();
    if (pane) pane->Grid()->DeleteAll();
    devices.Clear(0);
    EnumerateSources();
    // The grid is refilled only after the new enumeration is complete.
    if (pane) pane->FillDeviceGrid();
}

void CMainFrame::OnLoadImage() {
    if (QivView1* pane = DevicePane()) pane->LoadImageFile();
}

QivView1* CMainFrame::DevicePane() const {
    CChildFrame* c = Child(kViewDevice);
    return c ? qobject_cast<QivView1*>(c->Pane(0)) : nullptr;
}

dvrsalv::qivListBox* CMainFrame::SystemList() const {
    CChildFrame* c = Child(kViewDevice);
    auto* pane = c ? qobject_cast<QivView2*>(c->Pane(1)) : nullptr;
    return pane ? pane->List() : nullptr;
}

dvrsalv::qivListBox* CMainFrame::MethodList() const {
    CChildFrame* c = Child(kViewDevice);
    auto* pane = c ? qobject_cast<QivView3*>(c->Pane(2)) : nullptr;
    return pane ? pane->List() : nullptr;
}

// Only the first selected row counts. A top-level row carries a device id and selects the whole
// disk. A child row carries a partition index, and its parent carries the device id. A missing
// link, an unknown id or an out-of-range index gives an empty selection.
DeviceSelection CMainFrame::GetDeviceSelection() const {
    QivView1* pane = DevicePane();
    if (!pane) return {};
    const CSuperGridCtrl* grid = pane->Grid();
    const int row = grid->GetNextItem(-1, kRowSelected);
    const CTreeItem* item = row >= 0 ? grid->GetItemData(row) : nullptr;
    if (!item || !item->itemInfo) return {};
    // Rows name their device by id: a row left from an earlier list finds nothing.
    if (!item->parentItem) return SelectDiskRange(devices.FindById(static_cast<uint64_t>(item->itemInfo->userData)));
    const CTreeItem* parent = item->parentItem;
    if (!parent->itemInfo) return {};
    std::shared_ptr<SourceDevice> device = devices.FindById(static_cast<uint64_t>(parent->itemInfo->userData));
    const int64_t index = item->itemInfo->userData;
    if (!device || index < 0 || static_cast<uint64_t>(index) >= device->partitions.size()) return {};
    return SelectPartitionRange(device, *std::next(device->partitions.begin(), index));
}

// Ask, OpenDocument, AskOpenImages and AskSavePath defer to their hook when it is set. Here Ok is
// the default button, and only Ok returns true.
bool CMainFrame::Ask(const QString& caption, const QString& text) {
    if (hooks_.askOkCancel) return hooks_.askOkCancel(caption, text);
    return QMessageBox::question(this, caption, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) ==
           QMessageBox::Ok;
}

bool CMainFrame::OpenDocument(const QString& path) {
    if (hooks_.openDocument) return hooks_.openDocument(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void CMainFrame::LogReportWritten(const QString& path) {
    WriteLog(QStringLiteral("Report"), QStringLiteral("Report written to %1").arg(path), kColourNormal);
}

// OpenDocument runs on the UI thread even when called from a worker. Capturing by reference is
// sound because RunOnUiThread waits for the call to finish. A failed open only logs a notice.
void CMainFrame::OpenReport(const QString& path) {
    bool opened = false;
    RunOnUiThread([&] { opened = OpenDocument(path); });
    if (!opened)
        WriteLog(QStringLiteral("Report"), QStringLiteral("No browser could be started for the report %1").arg(path),
                 kColourBlue);
}

// With no hook, a modal dialog picks one or more existing files; cancelling gives an empty list.
QStringList CMainFrame::AskOpenImages() {
    if (hooks_.askOpenImages) return hooks_.askOpenImages();
    QFileDialog dialog(this);
    PrepareOpenImageDialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

void CMainFrame::PrepareOpenImageDialog(QFileDialog& dialog) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setDefaultSuffix(QStringLiteral("img"));
    // "*" is what "*.*" means to the user: every file, with or without a dot in its name.
    dialog.setNameFilters({QStringLiteral("IMG Files (*.img)"), QStringLiteral("DSK Files (*.dsk)"),
                           QStringLiteral("All Files (*)")});
}

// Returns an empty string when the dialog is cancelled or nothing is selected.
QString CMainFrame::AskSavePath(const QString& defaultName) {
    if (hooks_.askSavePath) return hooks_.askSavePath(defaultName);
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("log"));
    dialog.setNameFilters({QStringLiteral("log Files (*.log)"), QStringLiteral("All Files (*)")});
    dialog.selectFile(defaultName);
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

// Both Exit and the window's close button end here. The question is worded more strongly while a
// task runs, and Cancel changes nothing. On OK, the workers are stopped and waited for before the
// task is released, and exitConfirmed_ lets the following close() pass closeEvent.
void CMainFrame::OnClose() {
    const QString text = IsBusy() ? QStringLiteral("Other tasks are in progress,do you want to force exit\uFF1F")
                                  : QStringLiteral("Do you want to exit the program\uFF1F");
    if (!Ask(QStringLiteral("Exit"), text)) return;
    // The task's objects are released only once no worker uses them.
    StopAndWaitWorkers();
    ReleaseTask();
    exitConfirmed_ = true;
    close();
}

// Any close not confirmed by OnClose is refused and turned into the OnClose question.
void CMainFrame::closeEvent(QCloseEvent* event) {
    if (exitConfirmed_) {
        event->accept();
        return;
    }
    event->ignore();
    OnClose();
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The Tab key never moves the focus in this window.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // ShortcutOverride is swallowed too, so no shortcut can claim Tab. Keys aimed at other
        // top-level windows, such as dialogs, pass through.
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && widget && widget->window() == this)
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// On the UI thread the function runs at once. From another thread it is queued to the frame's
// thread, and the caller blocks until it has run, so callers may capture locals by reference.
// StopAndWaitWorkers pumps events while it waits, so such calls from exiting workers can still
// complete.
void CMainFrame::RunOnUiThread(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(this, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

// compare_exchange_strong moves busy_ from 0 to 1 only when no task runs, so two callers can never
// both start. A closing frame or a running task gets the busy warning and false. busy_ drops back
// to 0 only after the work and its captures are destroyed.
bool CMainFrame::StartTaskWorker(std::function<void()> work) {
    int idle = 0;
    if (closing_.load() || !busy_.compare_exchange_strong(idle, 1)) {
        WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return false;
    }
    // Only this (UI) thread writes the engine's copy, and only while no worker runs.
    engine.settings = settings_;
    StartThread([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        busy_.store(0);
    });
    return true;
}

// Each thread started here is counted before it runs and then detached, so the count is the only
// way to know it has finished. The work is destroyed before the count drops, so its captures do
// not outlive StopAndWaitWorkers.
void CMainFrame::StartThread(std::function<void()> work) {
    threads_.fetch_add(1);
    std::thread([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        // The last touch of the frame: once the count drops, it may be gone.
        threads_.fetch_sub(1);
    }).detach();
}

// closing_ is set under waitMutex_, so a thread between checking the flag and waiting cannot miss
// the notify, and UpdateCheckThread wakes at once. The loop then runs until the count is zero,
// pumping events for up to 20 ms per round so workers blocked in RunOnUiThread can finish.
void CMainFrame::StopAndWaitWorkers() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        closing_.store(true);
    }
    waitCv_.notify_all();
    while (threads_.load() > 0) {
        // Raised again each round: an operation that starts by clearing the flag
        // must still see it.
        RequestTaskStop();
        if (preview_) preview_->Player().stopFlag.store(1);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs on its own thread. A version newer than kProgramVersion shows the update dialog on the UI
// thread; a non-zero query result or a missing hook shows nothing. The thread then waits for the
// Log child or for closing, waking every versionPollMilliseconds, and writes the start line only
// if the log exists.
void CMainFrame::UpdateCheckThread() {
    int latest = 0;
    if (hooks_.queryLatestVersion && hooks_.queryLatestVersion(latest) == 0 && latest > kProgramVersion &&
        hooks_.showUpdate)
        RunOnUiThread([this, latest] { hooks_.showUpdate(kProgramVersion, latest); });
    {
        std::unique_lock<std::mutex> lock(waitMutex_);
        while (!logReady_.load() && !closing_.load())
            waitCv_.wait_for(lock, std::chrono::milliseconds(hooks_.versionPollMilliseconds));
    }
    if (!logReady_.load()) return;
    WriteLog(QStringLiteral("System"),
             QStringLiteral("Software started [ %1 ]").arg(QString::fromStdString(FormatNowText())), kColourNormal);
}

// Leaves one twentieth of the area as a margin on each side. Example: 1920 x 1080 gives x 96, y 54
// and a 1728 x 972 window.
QRect CMainFrame::PlaceWindow(const QSize& area) {
    const int x = area.width() / 20;
    const int y = area.height() / 20;
    return QRect(x, y, area.width() - 2 * x, area.height() - 2 * y);
}

// Returns 1 when the directory already exists, 0 when it is created, and -1 for an empty path or a
// failure (for example, a file with that name). Errors go to ec instead of throwing.
int CMainFrame::EnsureDirectory(const std::string& path) {
    std::error_code ec;
    if (path.empty()) return -1;
    if (std::filesystem::is_directory(path, ec)) return 1;
    if (std::filesystem::create_directories(path, ec) && !ec) return 0;
    return -1;
}

// The folder is everything before the last '/', the separator Qt uses in this path on every
// platform; without one, the folder is empty. The engine's copy gets it now, and StartTaskWorker
// later replaces that copy with settings_, which holds the same value.
void CMainFrame::InitModulePaths() {
    programFilePath_ = QCoreApplication::applicationFilePath();
    const int slash = programFilePath_.lastIndexOf(QLatin1Char('/'));
    settings_.programFolder = slash < 0 ? std::string() : programFilePath_.left(slash).toStdString();
    engine.settings.programFolder = settings_.programFolder;
}

void CMainFrame::WriteLog(const QString& category, const QString& text, uint32_t colour) {
    // One call is one piece of work on the UI thread, so lines never interleave.
    RunOnUiThread([&] { WriteLogOnUi(category, text, colour); });
}

// The log is brought forward only when bringLogForward is set and the colour is non-zero. At the
// limit, the oldest line goes before the new one is added, so the count stays at maxLines, and
// updates are off so both changes repaint once. Without a Log view, the line is dropped and the
// count is unchanged.
void CMainFrame::WriteLogOnUi(const QString& category, const QString& text, uint32_t colour,
                              bool bringLogForward) {
    if (bringLogForward && colour != 0 && viewMode_ != kViewLog) OnViewLog();
    CVantorForVideoView* view = LogView();
    if (!view) return;
    QWidget* control = view->TextControl();
    control->setUpdatesEnabled(false);
    if (logLineCount_ >= settings_.maxLines) {
        view->RemoveFirstLine();
        --logLineCount_;
    }
    QString line = LogLineFormat(category, text);
    line.chop(2);  // the control keeps lines as blocks; the CR LF comes back on save
    view->AppendLine(line, ColourFromRef(colour));
    control->setUpdatesEnabled(true);
    ++logLineCount_;
}

// The count is reset even without a Log view, so trimming starts over.
void CMainFrame::OnClearLog() {
    if (CVantorForVideoView* view = LogView()) view->Clear();
    logLineCount_ = 0;
}

// Only WM_TASK_PROGRESS with a non-null record is handled; anything else returns 0. The record is
// processed on the UI thread while the sender waits, so the handlers' writes back into it, such as
// clearing the range or recover fields, are seen by the sender.
intptr_t CMainFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::WM_TASK_PROGRESS || wParam == 0) return 0;
    auto* record = reinterpret_cast<TaskStatusRecord*>(wParam);
    intptr_t result = 0;
    RunOnUiThread([&] { result = OnTaskMessage(record); });
    return result;
}

// Start records set the bar range from value and reset the position. Detection records go to
// detectionBar_ only when one is set, and their casts keep only the low 32 bits of value.
intptr_t CMainFrame::OnTaskMessage(TaskStatusRecord* record) {
    TaskStatusRecord& r = *record;
    switch (r.kind) {
    case kStatusLog:
        WriteLog(QStringLiteral("System"), QString::fromStdString(r.text), r.failure ? kColourRed : kColourNormal);
        break;
    case kStatusPassStart:
        MarkStepStart();
        bottom_->SetBarRange(r.value);
        bottom_->SetBarPos(0);
        break;
    case kStatusScanProgress: ShowParseProgress(r); break;
    case kStatusExportProgress: ShowRecoverProgress(r); break;
    case kStatusLoadStart:
        bottom_->SetBarRange(r.value);
        bottom_->SetBarPos(0);
        break;
    case kStatusLoadProgress: ShowFileCount(r); break;
    case kStatusDetectStart:
        if (detectionBar_) {
            detectionBar_->setRange(0, static_cast<int32_t>(static_cast<uint64_t>(r.value)));
            detectionBar_->setValue(1);
        }
        break;
    case kStatusDetectProgress:
        if (detectionBar_) detectionBar_->setValue(static_cast<int32_t>(static_cast<uint64_t>(r.value)));
        break;
    default: break;
    }
    return 0;
}

namespace {
QString ByteSizeText(int64_t bytes) { return QString::fromStdString(FormatByteSize(bytes)); }
// Values the engine sends are counts and positions; the products wrap rather than overflow.
int64_t Times512(int64_t sectors) { return static_cast<int64_t>(static_cast<uint64_t>(sectors) * 512u); }
}  // namespace

// Takes the tick from the hook when one is set, otherwise from the steady clock.
void CMainFrame::MarkStepStart() { startTick_ = hooks_.tickSeconds ? hooks_.tickSeconds() : MonotonicSeconds(); }

// Speed is bytes per whole second since MarkStepStart, with a minimum of 1; time left is the
// remaining bytes divided by it. Nothing is shown within the first second or before any progress.
// Example: 300 MiB of 1000 MiB done after 10 s gives 30 MiB/S and 700 / 30 = 23 s left.
void CMainFrame::ShowSpeed(int64_t done, int64_t total, int speedColumn, int leftColumn) {
    const uint32_t now = hooks_.tickSeconds ? hooks_.tickSeconds() : MonotonicSeconds();
    const int64_t elapsed = static_cast<uint32_t>(now - startTick_);
    if (elapsed == 0 || done <= 0) return;
    int64_t speed = done / elapsed;
    if (speed == 0) speed = 1;
    const int64_t left = total - done > 0 ? total - done : 0;
    bottom_->SetProgressText(speedColumn, ByteSizeText(speed) + QStringLiteral("/S"));
    bottom_->SetProgressText(leftColumn, QString::fromStdString(FormatDuration(left / speed)));
}

// The bar takes value. Columns 1 to 5 show the sector position in bytes, bytes, files, speed and
// time left, and speed counts only the bytes past the head's start offset against its length. A
// time-range line is logged after 0x6400000 bytes once a range with a non-zero start exists; its
// fields are then reset in the shared record so the next window starts empty.
void CMainFrame::ShowParseProgress(TaskStatusRecord& r) {
    bottom_->SetBarPos(r.value);
    bottom_->SetProgressText(1, ByteSizeText(Times512(r.sectors)));
    bottom_->SetProgressText(2, ByteSizeText(r.bytes));
    bottom_->SetProgressText(3, QString::number(r.fileCount));
    ShowSpeed(Times512(r.sectors) - engine.head.startOffset, engine.head.length, 4, 5);
    if (r.bytesSinceRangeLine >= 0x6400000 && r.latest >= r.earliest && r.earliest != 0) {
        WriteLog(QStringLiteral("Parse"),
                 QStringLiteral("%1 -->  %2")
                     .arg(QString::fromStdString(engine.FormatFileTime(r.earliest)),
                          QString::fromStdString(engine.FormatFileTime(r.latest))),
                 kColourNormal);
        r.bytesSinceRangeLine = 0;
        r.earliest = 0;
        r.latest = 0;
    }
}

void CMainFrame::ShowRecoverProgress(TaskStatusRecord& r) {
    // The bar position is in units of 0x100000 bytes. File numbers are one-based, so a fileCount
    // of 0 reads "1 / total".
    bottom_->SetBarPos(r.bytes / 0x100000);
    bottom_->SetProgressText(1, QStringLiteral("%1 / %2").arg(r.fileCount + 1).arg(engine.exportTotalFiles));
    bottom_->SetProgressText(2, ByteSizeText(r.bytes) + QStringLiteral(" / ") + ByteSizeText(engine.exportTotalBytes));
    ShowSpeed(r.bytes, engine.exportTotalBytes, 3, 4);
    // A pending recover line is logged once and then cleared in the shared record.
    if (!r.recoverLine.empty()) {
        WriteLog(QStringLiteral("Recover"), QString::fromStdString(r.recoverLine), kColourNormal);
        r.recoverLine.clear();
    }
}

// Used for loading: bytes, files and sectors go in columns 1 to 3, and the speed and time-left
// columns are blanked.
void CMainFrame::ShowFileCount(TaskStatusRecord& r) {
    bottom_->SetBarPos(r.value);
    bottom_->SetProgressText(1, ByteSizeText(r.bytes));
    bottom_->SetProgressText(2, QString::number(r.fileCount));
    bottom_->SetProgressText(3, QString::number(r.sectors));
    bottom_->SetProgressText(4, QString());
    bottom_->SetProgressText(5, QString());
}
