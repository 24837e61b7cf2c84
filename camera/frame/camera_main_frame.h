#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "camera/engine/camera_task_engine.h"
#include "frame/app.h"
#include "frame/main_frame.h"

class QTreeWidgetItem;
class CCameraMainFrame;

namespace camsalv {
class qivListBox;
class QivView4;
class QivView5;
}  // namespace camsalv

// The frame's object the task commands and workers run on: the frame and the
// Directory tree item the file-list fill lists.
struct TaskCommandHost {
    CCameraMainFrame* frame = nullptr;
    QTreeWidgetItem* fillItem = nullptr;
};

// The main window of camsalv and recsalv: the recovery frame with the camera task object
// behind it, the camera panes, no preview and no Find Code.
class CCameraMainFrame : public CMainFrame {
    Q_OBJECT
public:
    // profile: the analysers and tables of the program (camsalv's when null).
    explicit CCameraMainFrame(FrameHooks hooks = {}, const CameraProgramProfile* profile = nullptr,
                              QWidget* parent = nullptr);
    ~CCameraMainFrame() override;

    bool OnCreate() override;

    // WM_TASK_PROGRESS carries a TaskProgressRecord here.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnTaskMessage(TaskProgressRecord* record);
    void ShowParseRow(TaskProgressRecord& r);
    void ShowLoadRow(TaskProgressRecord& r);
    void ShowStreamInfoRow(TaskProgressRecord& r);
    void ShowRebuildRow(TaskProgressRecord& r);
    void ShowExportRow(TaskProgressRecord& r);

    void OnCommand(int id) override;
    void RebuildMenu() override;
    bool TaskOpen() const override { return cameraEngine.task.deviceType != 255; }
    void RequestTaskStop() override { cameraEngine.RequestStop(); }
    void ReleaseTask() override { cameraEngine.ReleaseAnalysers(); }
    QWidget* CreatePane(int index, QWidget* parent) override;
    // Every disk is test-opened while the grid fills; a failure is logged.
    int CheckGridDevice(const SourceDevice& device) override { return cameraEngine.CheckSourceDevice(&device); }
    // A whole disk is read in 512-byte blocks; a partition by its volume kind.
    DeviceSelection SelectDiskRange(std::shared_ptr<SourceDevice> device) const override;
    DeviceSelection SelectPartitionRange(std::shared_ptr<SourceDevice> device,
                                         const PartitionRecord& partition) const override;

    // Starts a worker that holds the busy flag; the user's camera settings go
    // into the task object first. False (logged) while another worker runs.
    bool StartCameraWorker(std::function<void()> work);
    // Refused with a log line while a worker runs: the task holds its device.
    void OnRefreshDevices();
    void OnLoadImageFile();

    camsalv::qivListBox* SystemListBox() const;
    camsalv::qivListBox* MethodListBox() const;
    camsalv::QivView4* TreePane() const;
    camsalv::QivView5* FileListPane() const;

    CameraScanSettings& CameraSettings() { return cameraSettings_; }
    const std::string& ModelDataPath() const { return modelDataPath_; }
    TaskCommandHost& CommandHost() { return *host_; }

    CCameraTaskEngine cameraEngine;

private:

    CameraScanSettings cameraSettings_;
    std::string modelDataPath_;
    std::unique_ptr<TaskCommandHost> host_;
};

// Runs camsalv's frame: the options' hooks with the camera frame in place of dvrsalv's.
std::unique_ptr<CMainFrame> MakeCameraFrame(const FrameHooks& hooks, const CameraProgramProfile* profile);
// The application of a camera program: its own single-instance name, the
// machine's drives, the camera frame with the program's profile.
CVantorForVideoApp::Options CameraAppOptions(const CameraProgramProfile& profile);
// The whole of a camera program's main: its options, the online version check under
// its own name, and the event loop.
int RunCameraProgram(int argc, char** argv, const CameraProgramProfile& profile);
