#pragma once
// The job dialogs of the repair program and their drop-file lists.
#include <QDialog>
#include <QTableWidget>
#include <functional>

#include "repair/engine/repair_job.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace fixsalv {

class CMainFrame;

// Default extension and file filter of the file dialog by job mode.
std::pair<QString, QString> GetJobFileFilter(uint8_t mode);
// Size of a file opened for reading; -1 when it does not open or is no file.
int64_t OpenedFileSize(const QString& path);

// A check-box list of files ("Index", "File Size", path) that takes dropped files.
class qivDragListCtrl : public QTableWidget {
    Q_OBJECT
public:
    qivDragListCtrl(const QString& pathColumn, QWidget* parent = nullptr);
    // 1 when the path is not yet in column 2.
    int AcceptFile(const QString& path) const;
    // Appends the file when it is new and opens; false otherwise.
    bool AddFile(const QString& path);
    // A row as the dialog refills it: size 0 when the file does not open.
    void AddRow(const QString& path, int64_t size);
    void RemoveMarked();
    void SetAllChecked(bool checked);
    bool Checked(int row) const;
    void SetChecked(int row, bool checked);
    QString PathAt(int row) const;
    void DropFiles(const QStringList& paths);
    // Told of each new path that AddFile refuses, with what is wrong with it.
    std::function<void(const QString& path, const std::string& problem)> onRefused;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// Target-path radios, path edit and browse button shared by both job dialogs.
class JobDialogBase : public QDialog {
    Q_OBJECT
public:
    JobDialogBase(CMainFrame* frame, uint8_t mode, QWidget* parent);
    uint8_t Mode() const { return mode_; }
    QRadioButton* originalPath;
    QRadioButton* resetPath;
    QLineEdit* pathEdit;
    QPushButton* browse;
    QString targetPath;
    // Replaced by tests: the multi-file open dialog.
    std::function<QStringList(const QString& filter)> askFiles;
    // The context-menu commands 32775..32778 on a list.
    void AddFiles(qivDragListCtrl* list);

protected:
    void SetPathRadios(bool original);
    // Fills `files` from the checked rows; false when they add up to 0 bytes.
    // Each checked file that cannot be used gets a line saying why, and sets `unusable`.
    bool Collect(qivDragListCtrl* list, ::RepairFileList& files, uint8_t mode, bool& unusable);
    // Lines for the files a list refuses to add.
    void SayRefusals(qivDragListCtrl* list);
    // Step of OnOk after the lists: false when the reset path is empty.
    bool TakeTargetPath(const QString& missing);
    void Fill(qivDragListCtrl* list, const ::RepairFileList& files);
    void ShowMenu(qivDragListCtrl* list, const QPoint& at);

    CMainFrame* frame_;
    uint8_t mode_;
};

class CRepairDlg : public JobDialogBase {
    Q_OBJECT
public:
    CRepairDlg(CMainFrame* frame, uint8_t mode, QWidget* parent = nullptr);
    qivDragListCtrl* corruptList;
    qivDragListCtrl* referenceList;
    int listSelector = -1;
    qivDragListCtrl* Selected() const { return listSelector == 0 ? corruptList : referenceList; }
    void OnAddFiles();
    void OnRemoveFiles() { Selected()->RemoveMarked(); }
    void OnMarkAll() { Selected()->SetAllChecked(true); }
    void OnCancelMarked() { Selected()->SetAllChecked(false); }
    void OnOk();
};

class CPacketDlg : public JobDialogBase {
    Q_OBJECT
public:
    CPacketDlg(CMainFrame* frame, uint8_t mode, QWidget* parent = nullptr);
    qivDragListCtrl* packetList;
    void OnOk();
};

class CSettingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSettingDlg(CMainFrame* frame, QWidget* parent = nullptr);
    QLineEdit* taskPath;
    QLineEdit* maxLines;
    QLineEdit* metaloop;
    QLineEdit* videoInfo;
    void OnOk();

private:
    CMainFrame* frame_;
};

}  // namespace fixsalv
