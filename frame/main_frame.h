#pragma once
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "analysers/dispatch_table.h"
#include "devices/device_selection.h"
#include "devices/enumeration.h"
#include "engine/task_engine.h"
#include "frame/task_selection.h"
#include "frame/version_check.h"
#include "platform/message_target.h"

class QAction;
class QDialog;
class QFileDialog;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QToolBar;
class CBottomDlg;
class CChildFrame;
class CPreviewDlg;
class QHBoxLayout;
class CVantorForVideoView;
class QivView1;
namespace dvrsalv {
class qivListBox;
}

// What the frame asks of the outside world; each is replaceable so that tests
// answer questions and control time without a person or a clock.
struct FrameHooks {
    // Fills the device list (the splash worker and Refresh call it).
    std::function<void()> enumerateDevices;
    // Appends the drives found to the frame's device list (start-up and Refresh).
    std::function<void(SourceDeviceList&)> enumerateDrives;
    // The open dialog of Load Image: the chosen files, none when cancelled.
    // Default: a file dialog.
    std::function<QStringList()> askOpenImages;
    // An OK/Cancel question; true for OK. Default: a message box.
    std::function<bool(const QString& caption, const QString& text)> askOkCancel;
    // The save-file dialog of the log; "" when cancelled. Default: a file dialog.
    std::function<QString(const QString& defaultName)> askSavePath;
    // Seconds since some fixed start, for speed and time left. Default: monotonic clock.
    std::function<uint32_t()> tickSeconds;
    // The online version query: 0 and the latest number on success. None: no query
    // (the program sets it; tests ask a local server or nothing).
    std::function<int(int& latest)> queryLatestVersion;
    // The maker's web page of the About box and the update dialog, and the services.
    UpdateServices updateServices;
    // Shows the update dialog (called on the UI thread).
    std::function<void(int current, int latest)> showUpdate;
    // The Device window's selection with the chosen system and method (New Task).
    std::function<TaskSelection()> selectionProvider;
    // The detection dialog run by New Task when no system is chosen: the chosen
    // system, 0 when cancelled.
    std::function<int(const TaskSelection&)> findCode;
    // Runs a modal dialog and returns its result. Default: the dialog's exec().
    std::function<int(QDialog& dialog)> runModal;
    // The folder browser; "" when cancelled. Default: a folder dialog.
    std::function<QString(const QString& title)> browseFolder;
    // Opens a written file (the report) for the user; false when no program could
    // be started for it. Default: the desktop's handler.
    std::function<bool(const QString& path)> openDocument;
    int splashMilliseconds = 2000;
    int versionPollMilliseconds = 500;
};

// The main window of dvrsalv: holds the Device, Directory and Log windows, the
// toolbar, menus and bottom bar, the task engine, the busy flag and the view mode.
struct FindCodeJob;

class CMainFrame : public QMainWindow, public platform::MessageTarget {
    Q_OBJECT
public:
    explicit CMainFrame(FrameHooks hooks = {}, const AnalyserSlotTable* slotTable = &DvrAnalyserSlots(),
                        QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Toolbar, status bar, bottom bar, placement, task root, engine messages and
    // the version check. False when a bar could not be made.
    virtual bool OnCreate();

    // platform::MessageTarget: WM_TASK_PROGRESS from any thread, handled on the UI thread.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnTaskMessage(TaskStatusRecord* record);
    void ShowParseProgress(TaskStatusRecord& record);
    void ShowRecoverProgress(TaskStatusRecord& record);
    void ShowFileCount(TaskStatusRecord& record);

    // The one log writer; callable from any thread.
    void WriteLog(const QString& category, const QString& text, uint32_t colour);
    int LogLineCount() const { return logLineCount_; }
    void OnClearLog();

    // One entry for every command id.
    virtual void OnCommand(int id);
    virtual void RebuildMenu();
    void OnViewDevice();
    void OnViewDirectory();
    void OnViewLog();
    void OnViewMenu();
    void OnClose();
    void OnStop();
    void OnRefresh();
    void OnLoadImage();
    // Fills the device list through the hooks (the splash worker and Refresh).
    void EnumerateSources();
    // Logs the device list's notes (drives that could not be opened, tables cut
    // short) once the Log window exists; until then they wait in the list.
    // At start-up they are written without leaving the Device window.
    void LogDeviceNotes(bool bringLogForward = true);
    // The selected row of the device grid as a range of the device; all zero
    // when no row (or no listed device) is selected.
    DeviceSelection GetDeviceSelection() const;
    // The device, system and method chosen in the Device window, for New Task.
    TaskSelection CurrentTaskSelection() const;
    // Panes of the Device window; null before it exists.
    QivView1* DevicePane() const;
    dvrsalv::qivListBox* SystemList() const;
    dvrsalv::qivListBox* MethodList() const;

    // Child windows.
    int ViewMode() const { return viewMode_; }
    void SetViewMode(int mode) { viewMode_ = mode; }
    CChildFrame* Child(int mode) const;
    void SetChild(int mode, CChildFrame* child);
    // Creates the child window for the current view mode (the new-document step).
    CChildFrame* NewChild();
    void ActivateChild(int mode);
    CVantorForVideoView* LogView() const;

    // Workers. StartTaskWorker raises the busy flag itself (test-and-set) before the
    // worker starts and the worker clears it at its end; when the flag is already
    // up, the refusal is logged and nothing starts.
    bool StartTaskWorker(std::function<void()> work);
    // A tracked thread that does not hold the busy flag.
    void StartThread(std::function<void()> work);
    int RunningThreads() const { return threads_.load(); }
    // Sets the stop flag and waits, handling UI events, until no worker runs.
    void StopAndWaitWorkers();
    bool IsBusy() const { return busy_.load() != 0; }
    void SetBusy(bool busy) { busy_.store(busy ? 1 : 0); }
    virtual bool TaskOpen() const { return engine.head.videoType != 255; }
    // Variation points of a program built on this frame: the task object's stop
    // request and release, and the panes of the child windows (0 to 4).
    virtual void RequestTaskStop() { engine.RequestStop(); }
    virtual void ReleaseTask() { engine.CloseTask(); }
    virtual QWidget* CreatePane(int index, QWidget* parent);
    // What the device grid shows in a disk row's type column while it fills.
    virtual int CheckGridDevice(const SourceDevice&) { return 0; }
    // The range and block size New Task gets for a selected disk or partition.
    virtual DeviceSelection SelectDiskRange(std::shared_ptr<SourceDevice> device) const {
        return SelectWholeDevice(std::move(device));
    }
    virtual DeviceSelection SelectPartitionRange(std::shared_ptr<SourceDevice> device,
                                                 const PartitionRecord& partition) const {
        return SelectPartition(std::move(device), partition);
    }
    // The user's settings (UI thread). Each task worker works on the copy in the
    // engine, taken when it starts, so a change never reaches a running worker.
    ScanSettings& Settings() { return settings_; }
    // Runs fn on the UI thread and returns when it is done.
    void RunOnUiThread(const std::function<void()>& fn);

    // x = W/20, y = H/20, width W - 2x, height H - 2y.
    static QRect PlaceWindow(const QSize& workArea);
    // 0 created, 1 existed already, -1 not created.
    static int EnsureDirectory(const std::string& path);
    void InitModulePaths();

    QAction* Action(int id) const;
    QMenu* Menu(const QString& title) const;
    QMenu* ViewPopup() const { return viewPopup_; }
    QToolBar* ToolBar() const { return toolBar_; }
    CBottomDlg* BottomBar() const { return bottom_; }
    CPreviewDlg* PreviewBar() const { return preview_; }
    // The bar of the detection dialog (kinds 10 and 11); null while there is none.
    void SetDetectionBar(QProgressBar* bar) { detectionBar_ = bar; }
    // The Find Code command's context (its dialog), made with the window.
    FindCodeJob& FindCode() { return *findCodeJob_; }
    const QString& ProgramFilePath() const { return programFilePath_; }
    uint32_t StartTick() const { return startTick_; }

    bool Ask(const QString& caption, const QString& text);
    // Opens a written file (a report) for the user (UI thread); false when no
    // program could be started for it.
    bool OpenDocument(const QString& path);
    // From a report worker: logs where the report was written.
    void LogReportWritten(const QString& path);
    // From a report worker: opens the report; when no program starts for it, a
    // line names the file so the user can open it by hand.
    void OpenReport(const QString& path);
    QString AskSavePath(const QString& defaultName);
    QStringList AskOpenImages();
    // The Load Image dialog: several files, "img" by default, IMG, DSK and All Files.
    static void PrepareOpenImageDialog(QFileDialog& dialog);
    const FrameHooks& Hooks() const { return hooks_; }

    // Swallows the Tab key for every widget of this window.
    bool eventFilter(QObject* watched, QEvent* event) override;

    CTaskEngine engine;
    // Drives and images; rows of the device grid refer to them by id.
    SourceDeviceList devices;

protected:
    void closeEvent(QCloseEvent* event) override;
    // A step starts now: the speed and time left count from here.
    void MarkStepStart();
    // Speed and time left of a step into two columns of the progress list.
    void ShowSpeed(int64_t done, int64_t total, int speedColumn, int leftColumn);

private:
    void CreateToolBarButtons();
    void CreateMenus();
    void UpdateCheckThread();
    void WriteLogOnUi(const QString& category, const QString& text, uint32_t colour,
                      bool bringLogForward = true);
    // Hidden with the Device and Log windows; shown with the Directory window while a preview runs.
    void NotifyPreviewBarRule();
    void ApplyViewChecks();
    void LogNoTask();

    FrameHooks hooks_;
    ScanSettings settings_;
    std::atomic<int> busy_{0};
    int logLineCount_ = 0;
    int viewMode_ = -1;
    uint32_t startTick_ = 0;
    QString programFilePath_;
    CChildFrame* children_[3] = {};
    std::atomic<bool> logReady_{false};

    QStackedWidget* stack_ = nullptr;
    QHBoxLayout* centralRow_ = nullptr;
    CBottomDlg* bottom_ = nullptr;
    CPreviewDlg* preview_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    std::map<int, QAction*> actions_;
    QMenu* fileMenu_ = nullptr;
    QMenu* taskMenu_ = nullptr;
    QMenu* advanceMenu_ = nullptr;
    QMenu* settingMenu_ = nullptr;
    QMenu* viewMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QMenu* viewPopup_ = nullptr;
    QProgressBar* detectionBar_ = nullptr;

    std::atomic<int> threads_{0};
    std::atomic<bool> closing_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    bool exitConfirmed_ = false;
    std::unique_ptr<FindCodeJob> findCodeJob_;
};
