#pragma once
#include <QDialog>
#include <map>

#include "engine/task_types.h"

class QComboBox;
class QLineEdit;
class CMainFrame;
class CTaskEngine;

// Confirms a new task: shows the source, system and method, proposes the task
// folder, and takes the sector range, block size and file type.
class CNewTaskDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDeviceName = 16101;
    static constexpr int kDeviceType = 16102;
    static constexpr int kParseType = 16103;
    static constexpr int kStartSector = 16104;
    static constexpr int kEndSector = 16105;
    static constexpr int kTaskPath = 16106;
    static constexpr int kBlockSize = 16110;

    // record: start and length in sectors; the dialog's copy holds bytes once accepted.
    CNewTaskDlg(CMainFrame* frame, const TaskRecord& record, QWidget* parent = nullptr);

    void OnBrowse();
    // Checks the values; on success stores them and ends the dialog with Accepted.
    void OnOkClicked();

    const TaskRecord& Record() const { return record_; }
    QLineEdit* Edit(int id) const;
    QComboBox* FileTypeCombo() const { return fileType_; }

private:
    void OnInitDialog();
    void LogError(const QString& text);

    CMainFrame* frame_;
    TaskRecord record_;
    std::map<int, QLineEdit*> edits_;
    QComboBox* fileType_ = nullptr;
};

// The command: selection, info rows, dialog, then the parse worker.
void RunNewTask(CMainFrame& frame);
// 1 when the record holds a source region, a system and a method; 0 when New Task ends.
int BuildTaskRecordFromSelection(CMainFrame& frame, TaskRecord& record);
// The worker body: parse, load, tree, Directory window.
void ParseTaskThread(CMainFrame& frame);

// The device's name or serial field as text; the serial is "NULL" when empty.
QString DeviceFieldText(const std::string& field);
QString DeviceSerialText(const SourceDevice* device);
// Column 1 of the bottom bar's information list for a task on the device.
void WriteTaskInfoRows(CMainFrame& frame, const SourceDevice& device, int videoType, int parseType);
// The same rows with the system and method texts given.
void WriteInfoRows(CMainFrame& frame, const SourceDevice& device, const QString& videoType, const QString& parseType);
// After an analysis: stopped before the end of its range, with the stop flag up.
bool AnalysisWasStopped(const CTaskEngine& engine);
// Where the analysis stopped, and that Continue goes on from there.
void LogAnalysisStopped(CMainFrame& frame);
// Says so when the load left no recording.
void LogIfNothingFound(CMainFrame& frame);

// Runs a dialog modally through the frame's hook.
int RunModalDialog(CMainFrame& frame, QDialog& dialog);
// The folder browser of the task and export dialogs: "" when cancelled; a final
// "/" is dropped.
QString BrowseForFolder(CMainFrame& frame, QWidget* owner);
// The task folder proposed for a source: the task root joined with the serial
// number made one safe name, or with the local time when the serial is "NULL".
QString ProposedTaskFolder(const std::string& taskRoot, const QString& serial, const std::string& nowText);
