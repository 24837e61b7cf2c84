#pragma once
#include <QDialog>
#include <QString>
#include <initializer_list>
#include <map>

class QLineEdit;
class CMainFrame;

// Asks for the folder of a task analysed earlier.
class CLoadDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTaskEdit = 16201;

    explicit CLoadDlg(CMainFrame* frame, QWidget* parent = nullptr);

    void OnBrowse();
    // An empty folder text keeps the dialog open without a word.
    void OnOkClicked();

    const QString& Folder() const { return folder_; }
    QLineEdit* TaskEdit() const { return edit_; }

private:
    CMainFrame* frame_;
    QString folder_;
    QLineEdit* edit_;
};

// A read-only form of labelled rows, each edit known by its control number: the
// Task Info dialogs of the DVR and camera programs.
class CInfoRowsDlg : public QDialog {
public:
    struct Row {
        int id;
        const char* label;  // UTF-8
        QString text;
    };
    QLineEdit* Edit(int id) const;

protected:
    explicit CInfoRowsDlg(QWidget* parent) : QDialog(parent) {}
    void AddRows(std::initializer_list<Row> rows, int minimumWidth);

private:
    std::map<int, QLineEdit*> edits_;
};

// The open task's parameters, read-only.
class CTaskInfoDlg : public CInfoRowsDlg {
    Q_OBJECT
public:
    static constexpr int kDeviceName = 16601;
    static constexpr int kSerialNumber = 16602;
    static constexpr int kDeviceNumber = 16603;
    static constexpr int kDeviceSize = 16604;
    static constexpr int kDeviceType = 16605;
    static constexpr int kParseType = 16606;
    static constexpr int kStartSector = 16607;
    static constexpr int kEndSector = 16608;
    static constexpr int kTaskPath = 16609;
    static constexpr int kBlockSize = 16610;

    explicit CTaskInfoDlg(CMainFrame* frame, QWidget* parent = nullptr);
};

// Load Task: the selected source, a task folder, then the load worker.
void RunLoadTask(CMainFrame& frame);
void LoadTaskThread(CMainFrame& frame);
// Continue: the open task's analysis from its resume position, then the load.
void RunContinue(CMainFrame& frame);
void ContinueTaskThread(CMainFrame& frame);
// Report: "Report_<local time>.html" in the task folder, then opened.
void RunReport(CMainFrame& frame);
void ReportTaskThread(CMainFrame& frame);
// File Mask: the ranges of CMaskDlg, then the task loaded again under them.
void RunFileMask(CMainFrame& frame);
void MaskTaskThread(CMainFrame& frame);
