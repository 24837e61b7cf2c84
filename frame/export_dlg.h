#pragma once
#include <QDialog>
#include <cstdint>
#include <vector>

#include "engine/task_records.h"

class QLineEdit;
class QRadioButton;
class CMainFrame;

// Asks for the export folder and what to do with files that exist already.
class CExportDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPathEdit = 16701;

    explicit CExportDlg(CMainFrame* frame, QWidget* parent = nullptr);

    void OnBrowse();
    // Checks the folder; on success takes the mode and ends with Accepted.
    void OnOkClicked();

    uint8_t Mode() const { return mode_; }
    const QString& Folder() const { return folder_; }
    QLineEdit* PathEdit() const { return path_; }
    QRadioButton* SkipButton() const { return skip_; }
    QRadioButton* OverwriteButton() const { return overwrite_; }

private:
    void OnInitDialog();

    CMainFrame* frame_;
    uint8_t mode_ = 1;
    QString folder_;
    QRadioButton* skip_;
    QRadioButton* overwrite_;
    QLineEdit* path_;
};

enum class RecoverSelection { DirectoryTree, MarkedRows };

// The body of Recover Dir and Recover Marked, run with a task open.
void RunRecover(CMainFrame& frame, RecoverSelection kind);
// The recordings the selection stands for, in tree or row order.
std::vector<const ClipFileRecord*> RecordingsToRecover(CMainFrame& frame, RecoverSelection kind);
// The last line of a recover run of `chosen` files: "Recover Task Completed"
// when none failed, else with the files written and failed counted; a stopped
// run says so and counts the files written whole.
QString RecoverEndText(bool stopped, size_t written, size_t chosen, size_t failed);
// The worker body: exports the recordings one by one.
void RecoverTaskThread(CMainFrame& frame, const std::vector<const ClipFileRecord*>& recordings);
