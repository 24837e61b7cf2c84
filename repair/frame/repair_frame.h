#pragma once
// Main window of the repair program: toolbar, log, status panel, the job
// record with its three file lists, and the worker that runs a job.
#include <QMainWindow>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "frame/version_check.h"
#include "repair/engine/repair_job.h"

class QProgressBar;
class QTableWidget;
class QToolBar;
class QMenu;
class QAction;
class CVantorForVideoView;

namespace fixsalv {

constexpr uint32_t kColourNormal = 0;
constexpr uint32_t kColourRed = 255;
constexpr uint32_t kColourBlue = 0xFF0000;

namespace cmd {
constexpr int FileRepair = 1500, FileCodec = 1510, SaveLogs = 1520, ClearLogs = 1521, Stop = 1522, Setting = 1523,
              About = 1524, Exit = 1525;
constexpr int Mp4Repair = 1501, MovRepair = 1502, Gp3Repair = 1503, H264Codec = 1511, H265Codec = 1512;
}  // namespace cmd

// The status panel: bar 1601 (current file), bar 1602 (whole job) and the
// status list 1603 with "Process" and five "Value" columns.
class CBottomDlg : public QWidget {
    Q_OBJECT
public:
    explicit CBottomDlg(QWidget* parent = nullptr);
    QProgressBar* fileBar;
    QProgressBar* jobBar;
    QTableWidget* list;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class CMainFrame : public QMainWindow, private RepairSink {
    Q_OBJECT
public:
    explicit CMainFrame(QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Hooks a test replaces: the seconds clock, the save-file question, the
    // exit question, and how a job dialog is run.
    std::function<uint32_t()> tickSeconds;
    std::function<QString(const QString& defaultName)> askSavePath;
    std::function<bool(const QString& question)> confirmExit;
    std::function<int(QDialog&)> runDialog;
    // The start-up version check: the query (none by default, so nothing goes online
    // unless the program sets it) and the update dialog, shown on the UI thread.
    std::function<int(int& latest)> queryLatestVersion;
    std::function<void(int current, int latest)> showUpdate;
    UpdateServices updateServices;
    // Asks for the latest version on a thread of its own; a newer one shows the update
    // dialog. The thread never touches a frame that has gone.
    void StartUpdateCheck();

    bool IsBusy() const { return job.Busy != 0; }
    void WriteLog(const QString& category, const QString& text, uint32_t colour);
    void ClearJobLists();
    void OnCommand(int id);
    void OpenRepairJob(uint8_t mode);
    void OpenCodecJob(uint8_t mode);
    void OnSaveLogs();
    void OnClearLogs();
    void OnStop() { job.StopFlag = 1; }
    void OnTaskMessage(const RepairProgressRecord& record);
    // Waits for a running job to end.
    void JoinJob();

    CVantorForVideoView* LogView() const { return view_; }
    CBottomDlg* Bottom() const { return bottom_; }
    QToolBar* ToolBar() const { return toolbar_; }
    // The pop-ups of the File Repair and File Codec buttons.
    QMenu* RepairMenu() const { return repairMenu_; }
    QMenu* CodecMenu() const { return codecMenu_; }
    // The menu bar's pop-up of that title; null when there is none.
    QMenu* Menu(const QString& title) const;
    int LogLineCount() const { return logLines_; }
    int RepairFormat() const { return repairFormat_; }
    int CodecChoice() const { return codec_; }

    RepairFileList corruptFiles;
    RepairFileList referenceFiles;
    RepairFileList packetFiles;
    CRepairJob job;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BeginStep(const std::string& name) override;
    void Progress(const RepairProgressRecord& record) override;
    void ShowRepairProgress(const RepairProgressRecord& record);
    void StartJob(bool codec);
    void UpdateChecks();
    // The menu bar and the pop-ups of the File Repair and File Codec buttons.
    void CreateMenus();
    QAction* AddCommand(QMenu* menu, int id, const char* text);

    CVantorForVideoView* view_ = nullptr;
    CBottomDlg* bottom_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QMenu* repairMenu_ = nullptr;
    QMenu* codecMenu_ = nullptr;
    std::vector<QMenu*> barMenus_;
    // Every item that a format or codec check mark can sit on, in both menus.
    std::vector<QAction*> checkItems_;
    int logLines_ = 0;
    uint32_t jobStartSecond_ = 0;
    int repairFormat_ = -1;
    int codec_ = -1;
    std::thread worker_;
    bool forceClose_ = false;
};

}  // namespace fixsalv
