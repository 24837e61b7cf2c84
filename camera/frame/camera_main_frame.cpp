/*
 * Runs the camera program's main window on top of the shared recovery frame. OnCreate links the
 * camera task engine and the frame. RebuildMenu fills the File, Task and Advance menus for the
 * current view mode, and OnCommand passes commands to the task command functions through the
 * command host. Workers report through Send, which carries a TaskProgressRecord to the UI thread;
 * OnTaskMessage then writes log lines, opens a bottom-bar row for each step and hands each update
 * to that step's Show...Row method. The engine's settings are copied from the frame's camera
 * settings only while no worker runs.
 */
#include "camera/frame/camera_main_frame.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QThread>
#include <QToolBar>

#include "camera/engine/camera_tables.h"
#include "camera/frame/camera_dialogs.h"
#include "camera/frame/camera_panes.h"
#include "camera/frame/camera_task_commands.h"
#include "camera/frame/choice_list.h"
#include "common/text_utils.h"
#include "frame/bottom_bar.h"
#include "frame/child_window.h"
#include "frame/command_ids.h"
#include "frame/new_task_dlg.h"
#include "frame/device_pane.h"
#include "frame/version_check.h"
#include "platform/task_file.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");

QString ByteSizeText(int64_t bytes) { return QString::fromStdString(FormatByteSize(bytes)); }

// Gives the bottom-bar row title for a step. An unlisted step gives null, and OnTaskMessage then
// resets the bar without inserting a row.
const char* StepVerb(uint8_t step) {
    switch (step) {
    case kStepParse: return "Parse";
    case kStepLoad: return "Load";
    case kStepReference: return "Reference";
    case kStepRebuild: return "Rebuild";
    case kStepExport: return "Export";
    default: return nullptr;
    }
}

}  // namespace

// The engine takes the profile, and the window title is read back from the profile the engine
// reports. Find Code is hidden here, again in OnCreate, and on every RebuildMenu.
CCameraMainFrame::CCameraMainFrame(FrameHooks hooks, const CameraProgramProfile* profile, QWidget* parent)
    : CMainFrame(std::move(hooks), &DvrAnalyserSlots(), parent), cameraEngine(profile) {
    setWindowTitle(QString::fromUtf8(cameraEngine.Profile().titleWord));
    // This program has no Find Code.
    if (QAction* a = Action(cmd::FindCode)) a->setVisible(false);
}

CCameraMainFrame::~CCameraMainFrame() {
    // The workers use the camera task object, which goes before the base frame.
    StopAndWaitWorkers();
    // Undoes the link set in OnCreate, and only after StopAndWaitWorkers has returned.
    cameraEngine.task.frameWindow = nullptr;
}

// Setup goes on only when the base frame was created. The command host is made here rather than in
// the constructor, so anything that calls CommandHost needs OnCreate to have run first. The
// program folder goes into both the frame's settings and the engine's own copy. The model data
// path is joined from that folder and the engine's fixed file name, and is shared with the task.
bool CCameraMainFrame::OnCreate() {
    if (!CMainFrame::OnCreate()) return false;
    host_ = std::make_unique<TaskCommandHost>();
    host_->frame = this;
    cameraSettings_.programFolder = Settings().programFolder;
    cameraEngine.settings.programFolder = cameraSettings_.programFolder;
    EnsureDirectory(cameraSettings_.taskRoot);
    cameraEngine.task.frameWindow = this;
    modelDataPath_ = platform::JoinPath(cameraSettings_.programFolder, cameraEngine.fixed.modelDataFileName);
    cameraEngine.task.modelDataPath = modelDataPath_;
    if (QAction* a = Action(cmd::FindCode)) a->setVisible(false);
    return true;
}

// Panes 1 to 4 are the system list, method list, directory tree and file list. The accessors below
// look them up by these same indices, so the two must change together.
QWidget* CCameraMainFrame::CreatePane(int index, QWidget* parent) {
    switch (index) {
    case 1: return new camsalv::QivView2(this, parent);
    case 2: return new camsalv::QivView3(this, parent);
    case 3: return new camsalv::QivView4(this, parent);
    case 4: return new camsalv::QivView5(this, parent);
    default: return CMainFrame::CreatePane(index, parent);
    }
}

// The whole-device selection is kept, except that a selection with a source always reads in
// 512-byte blocks.
DeviceSelection CCameraMainFrame::SelectDiskRange(std::shared_ptr<SourceDevice> device) const {
    DeviceSelection s = SelectWholeDevice(std::move(device));
    if (s.source) s.blockSize = 512;
    return s;
}

// Turns a partition's byte range into 512-byte sectors and picks a block size from the volume
// geometry. Kinds 1 and 7 keep the first sector and use the cluster size; kinds 2 to 4 start at
// cluster zero when it lies before the end. Example: a partition at byte 1048576 of 2097152 bytes
// gives sectors 2048 to 6144; kind 2 with offset 1572864 and 4096-byte clusters moves the start to
// 3072, giving block 4096 and a count of 3072.
DeviceSelection CCameraMainFrame::SelectPartitionRange(std::shared_ptr<SourceDevice> device,
                                                       const PartitionRecord& partition) const {
    DeviceSelection s;
    // No device, a negative start or a size of zero or less gives a selection with no source.
    if (!device || partition.start < 0 || partition.size <= 0) return s;
    const int64_t deviceSectors = device->size / 512;
    int64_t first = partition.start / 512;
    int64_t end = first + partition.size / 512;
    uint32_t block = 512;
    if (const VolumeGeometry* g = partition.geometry.get()) {
        const int kind = g->volumeKind;
        if ((kind == 1 || kind == 7) && g->clusterSize > 0) {
            block = g->clusterSize;
        } else if ((kind == 2 || kind == 3 || kind == 4) && g->clusterSize > 0 && g->clusterZeroOffset >= 0 &&
                   g->clusterZeroOffset / 512 < end) {
            first = g->clusterZeroOffset / 512;
            block = g->clusterSize;
        }
    }
    // Never past the device's end.
    end = std::min(end, deviceSectors);
    // An empty or inverted range, such as a partition that starts past the device's end, also
    // gives no source.
    if (first >= end) return s;
    s.source = std::move(device);
    s.startSector = first;
    s.sectorCount = end - first;
    s.blockSize = block;
    // byteOffset stays at the partition's own start even when the first sector moved to cluster
    // zero.
    s.byteOffset = partition.start;
    return s;
}

// Each pane lookup returns null when the child window for its view mode does not exist or its pane
// is of another type, so callers must check the result.
camsalv::qivListBox* CCameraMainFrame::SystemListBox() const {
    CChildFrame* c = Child(kViewDevice);
    auto* pane = c ? qobject_cast<camsalv::QivView2*>(c->Pane(1)) : nullptr;
    return pane ? pane->List() : nullptr;
}

camsalv::qivListBox* CCameraMainFrame::MethodListBox() const {
    CChildFrame* c = Child(kViewDevice);
    auto* pane = c ? qobject_cast<camsalv::QivView3*>(c->Pane(2)) : nullptr;
    return pane ? pane->List() : nullptr;
}

camsalv::QivView4* CCameraMainFrame::TreePane() const {
    CChildFrame* c = Child(kViewDirectory);
    return c ? qobject_cast<camsalv::QivView4*>(c->Pane(3)) : nullptr;
}

camsalv::QivView5* CCameraMainFrame::FileListPane() const {
    CChildFrame* c = Child(kViewDirectory);
    return c ? qobject_cast<camsalv::QivView5*>(c->Pane(4)) : nullptr;
}

// Menus are cleared and refilled for the view mode. The actions' own visibility is also set, so
// any other place that shows these actions follows the same device / non-device split.
void CCameraMainFrame::RebuildMenu() {
    QMenu* file = Menu(QStringLiteral("File"));
    QMenu* task = Menu(QStringLiteral("Task"));
    QMenu* advance = Menu(QStringLiteral("Advance"));
    file->clear();
    task->clear();
    advance->clear();
    const bool device = ViewMode() == kViewDevice;
    if (device) {
        for (int id : {cmd::LoadImage, cmd::Refresh, cmd::Exit}) file->addAction(Action(id));
        for (int id : {cmd::NewTask, cmd::LoadTask}) task->addAction(Action(id));
    } else {
        file->addAction(Action(cmd::RecoverDir));
        for (int id : {cmd::TaskInfo, cmd::Stop}) task->addAction(Action(id));
        for (int id : {cmd::Continue, cmd::FileMask, cmd::Report}) advance->addAction(Action(id));
    }
    for (int id : {cmd::LoadImage, cmd::Refresh, cmd::NewTask, cmd::LoadTask, cmd::Exit}) Action(id)->setVisible(device);
    for (int id : {cmd::TaskInfo, cmd::Continue, cmd::RecoverDir, cmd::FileMask, cmd::Report, cmd::Stop})
        Action(id)->setVisible(!device);
    Action(cmd::FindCode)->setVisible(false);
    // The view actions are indexed by mode 0 to 2, as Child(mode) and ViewMode() are. A view with
    // no child window is disabled, and only the current mode is checked.
    const int ids[] = {cmd::ViewDevice, cmd::ViewDirectory, cmd::ViewLog};
    for (int mode = 0; mode < 3; ++mode) {
        Action(ids[mode])->setEnabled(Child(mode) != nullptr);
        Action(ids[mode])->setChecked(ViewMode() == mode);
    }
}

// The menus are rebuilt after every camera command so they match whatever the command changed.
// Unlisted ids go to the base frame and return before that rebuild.
void CCameraMainFrame::OnCommand(int id) {
    switch (id) {
    case cmd::Refresh: OnRefreshDevices(); break;
    case cmd::LoadImage: OnLoadImageFile(); break;
    case cmd::NewTask: camsalv::RunNewTask(*host_); break;
    case cmd::LoadTask: camsalv::RunLoadTask(*host_); break;
    case cmd::Continue: camsalv::RunContinue(*host_); break;
    case cmd::FileMask: camsalv::RunFileMask(*host_); break;
    case cmd::Report: camsalv::RunReport(*host_); break;
    case cmd::RecoverDir: camsalv::RunRecover(*host_, camsalv::RecoverChoice::DirectoryTree); break;
    case cmd::RecoverMarked: camsalv::RunRecover(*host_, camsalv::RecoverChoice::MarkedRows); break;
    // Task info needs an open task, meaning a device type other than 255; otherwise only a log
    // line is written.
    case cmd::TaskInfo:
        if (!TaskOpen()) {
            WriteLog(QStringLiteral("Waring"), QStringLiteral("Please create a new task first"), kColourBlue);
        } else {
            camsalv::CTaskInfoDlg dialog(this, this);
            RunModalDialog(*this, dialog);
        }
        break;
    case cmd::Setting: {
        camsalv::CSettingDlg dialog(this, this);
        RunModalDialog(*this, dialog);
        break;
    }
    case cmd::FindCode: break;
    default: CMainFrame::OnCommand(id); return;
    }
    RebuildMenu();
}

// While a worker runs, the copy is left as it is, and StartTaskWorker decides whether the new work
// is refused.
bool CCameraMainFrame::StartCameraWorker(std::function<void()> work) {
    // Only the UI thread writes the task's copy, and only while no worker runs.
    if (!IsBusy()) cameraEngine.settings = cameraSettings_;
    return StartTaskWorker(std::move(work));
}

void CCameraMainFrame::OnRefreshDevices() {
    // A running task reads its device through the grid's list: no refill now.
    if (IsBusy()) {
        WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    OnRefresh();
}

void CCameraMainFrame::OnLoadImageFile() {
    if (IsBusy()) {
        WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    OnLoadImage();
}

// Only WM_TASK_PROGRESS with a non-null record is handled; anything else returns 0. The lambda
// captures result and the record by reference, so this relies on RunOnUiThread running it before
// returning.
intptr_t CCameraMainFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::WM_TASK_PROGRESS || wParam == 0) return 0;
    auto* record = reinterpret_cast<TaskProgressRecord*>(wParam);
    intptr_t result = 0;
    RunOnUiThread([&] { result = OnTaskMessage(record); });
    return result;
}

// A step start resets the bar to the record's range and, for a known step, adds a row whose five
// counters read 0. An update goes to its step's row method, and an unknown step only moves the
// bar. The result is always 0.
intptr_t CCameraMainFrame::OnTaskMessage(TaskProgressRecord* record) {
    TaskProgressRecord& r = *record;
    CBottomDlg* bar = BottomBar();
    switch (r.kind) {
    case kProgressLogLine:
        WriteLog(QString::fromStdString(r.title), QString::fromStdString(r.text), static_cast<uint32_t>(r.colour));
        break;
    case kProgressStepStart:
        MarkStepStart();
        bar->SetBarRange(r.range);
        bar->SetBarPos(0);
        if (const char* verb = StepVerb(r.step)) {
            bar->InsertProgressRow(QString::fromLatin1(verb));
            for (int c = 1; c <= 5; ++c) bar->SetProgressText(c, QStringLiteral("0"));
        }
        break;
    case kProgressStepUpdate:
        switch (r.step) {
        case kStepParse: ShowParseRow(r); break;
        case kStepLoad: ShowLoadRow(r); break;
        case kStepReference: ShowStreamInfoRow(r); break;
        case kStepRebuild: ShowRebuildRow(r); break;
        case kStepExport: ShowExportRow(r); break;
        default: bar->SetBarPos(r.position); break;
        }
        break;
    default: break;
    }
    return 0;
}

// Columns 1 and 2 show counter3 and counter1 as byte sizes, and column 3 shows counter2 as a
// number. The speed in columns 4 and 5 uses counter3 less the task start, against the task length.
void CCameraMainFrame::ShowParseRow(TaskProgressRecord& r) {
    CBottomDlg* bar = BottomBar();
    bar->SetBarPos(r.position);
    bar->SetProgressText(1, ByteSizeText(r.counter3));
    bar->SetProgressText(2, ByteSizeText(r.counter1));
    bar->SetProgressText(3, QString::number(r.counter2));
    const CameraTaskRecord& t = cameraEngine.task;
    ShowSpeed(r.counter3 - static_cast<int64_t>(t.start), static_cast<int64_t>(t.length), 4, 5);
    // The time pair is logged once: both times are zeroed afterwards, so the same record does not
    // log it again. If either time is zero, nothing is logged.
    if (r.firstTime != 0 && r.lastTime != 0) {
        WriteLog(QString::fromStdString(r.title),
                 QStringLiteral("%1 -->  %2")
                     .arg(QString::fromStdString(cameraEngine.FormatFileDateTime(r.firstTime)),
                          QString::fromStdString(cameraEngine.FormatFileDateTime(r.lastTime))),
                 kColourNormal);
        r.firstTime = 0;
        r.lastTime = 0;
    }
}

void CCameraMainFrame::ShowLoadRow(TaskProgressRecord& r) {
    BottomBar()->SetBarPos(r.position);
    BottomBar()->SetProgressText(1, QString::number(r.counter3));
    BottomBar()->SetProgressText(2, ByteSizeText(r.counter4));
}

// Column 1 shows the position against the sample file count, for example 3 / 10. Every update also
// logs the stream facts, with codes 1 to 3 named and any other code shown as Unknown.
void CCameraMainFrame::ShowStreamInfoRow(TaskProgressRecord& r) {
    CBottomDlg* bar = BottomBar();
    bar->SetBarPos(r.position);
    const ReferenceFacts& f = r.reference;
    bar->SetProgressText(1, QStringLiteral("%1 / %2").arg(r.position).arg(cameraEngine.sampleFileList.size()));
    bar->SetProgressText(2, QString::number(f.signatureCount));
    const char* code = f.code == 1 ? "JPEG" : f.code == 2 ? "H264" : f.code == 3 ? "H265" : "Unknown";
    WriteLog(QString::fromStdString(r.title),
             QStringLiteral("Code:%1  Width:%2 Height:%3 Fps:%4 Scale:%5 Duration:%6 Frames:%7")
                 .arg(QString::fromLatin1(code))
                 .arg(f.width)
                 .arg(f.height)
                 .arg(f.fps)
                 .arg(f.scale)
                 .arg(f.duration)
                 .arg(f.frames),
             kColourNormal);
}

void CCameraMainFrame::ShowRebuildRow(TaskProgressRecord& r) {
    BottomBar()->SetBarPos(r.position);
    BottomBar()->SetProgressText(1, ByteSizeText(r.counter1));
    BottomBar()->SetProgressText(2, QString::number(r.counter2));
    BottomBar()->SetProgressText(3, QString::number(r.counter3));
}

// The bar position is the exported byte count in whole MiB, so 5242880 bytes puts the bar at 5;
// the step's range has to be in the same unit for the bar to fill. Column 1 shows counter2 + 1, so
// index 0 reads as 1 / total.
void CCameraMainFrame::ShowExportRow(TaskProgressRecord& r) {
    CBottomDlg* bar = BottomBar();
    bar->SetBarPos(r.counter1 / 1048576);
    bar->SetProgressText(1, QStringLiteral("%1 / %2").arg(r.counter2 + 1).arg(cameraEngine.exportFileTotal));
    bar->SetProgressText(2, ByteSizeText(r.counter1) + QStringLiteral(" / ") +
                                ByteSizeText(static_cast<int64_t>(cameraEngine.exportByteTotal)));
    ShowSpeed(r.counter1, static_cast<int64_t>(cameraEngine.exportByteTotal), 3, 4);
    // The text is logged once and then cleared, as the parse step does with its time pair.
    if (!r.text.empty()) {
        WriteLog(QString::fromStdString(r.title), QString::fromStdString(r.text), kColourNormal);
        r.text.clear();
    }
}

std::unique_ptr<CMainFrame> MakeCameraFrame(const FrameHooks& hooks, const CameraProgramProfile* profile) {
    return std::make_unique<CCameraMainFrame>(hooks, profile);
}

// makeFrame keeps a reference to profile, so the profile must outlive the options and the
// application built from them.
CVantorForVideoApp::Options CameraAppOptions(const CameraProgramProfile& profile) {
    CVantorForVideoApp::Options options;
    options.title = profile.programName;
    options.hooks.enumerateDrives = [](SourceDeviceList& list) { EnumerateDrives(list); };
    options.makeFrame = [&profile](const CVantorForVideoApp::Options& o) { return MakeCameraFrame(o.hooks, &profile); };
    return options;
}

// If InitInstance fails, the program ends with 0 before the event loop starts.
int RunCameraProgram(int argc, char** argv, const CameraProgramProfile& profile) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(profile.programName));
    CVantorForVideoApp::Options options = CameraAppOptions(profile);
    options.hooks.updateServices.identifier = QString::fromUtf8(profile.programName);
    options.hooks.queryLatestVersion = OnlineVersionQuery(options.hooks.updateServices);
    CVantorForVideoApp theApp(std::move(options));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
