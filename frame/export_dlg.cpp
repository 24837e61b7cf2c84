/*
 * Runs the two Recover commands. RunRecover refuses while the frame is busy and asks for a folder
 * and existing-file mode in CExportDlg, which starts from the engine's export options. It writes
 * the answers back to those options, collects the recordings the selection stands for and hands
 * them to a task worker. RecoverTaskThread then totals their sizes for the status report and
 * exports them one at a time through the engine's currentFile and ExportFile. It ends by logging a
 * summary built by RecoverEndText.
 */
#include "frame/export_dlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <limits>

#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/dialog_buttons.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/main_frame.h"
#include "frame/new_task_dlg.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");

}  // namespace

CExportDlg::CExportDlg(CMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Recover"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Status"), this);
    auto* groupLayout = new QHBoxLayout(group);
    skip_ = new QRadioButton(QStringLiteral("Skip(File Exists)"), group);
    overwrite_ = new QRadioButton(QStringLiteral("Overwrite(File Exists)"), group);
    groupLayout->addWidget(skip_);
    groupLayout->addWidget(overwrite_);
    layout->addWidget(group);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(QStringLiteral("Path:"), this));
    path_ = new QLineEdit(this);
    path_->setObjectName(QStringLiteral("edit16701"));
    pathRow->addWidget(path_, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAutoDefault(false);
    pathRow->addWidget(browse);
    layout->addLayout(pathRow);

    QPushButton* ok = nullptr;
    QHBoxLayout* buttons = MakeOkCancelRow(this, &ok);
    layout->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, &CExportDlg::OnBrowse);
    connect(ok, &QPushButton::clicked, this, &CExportDlg::OnOkClicked);
    OnInitDialog();
}

// Only a non-empty stored root replaces the edit's text; a stored mode of 1 checks Skip and any
// other value checks Overwrite.
void CExportDlg::OnInitDialog() {
    const ExportOptions& options = frame_->engine.exportOptions;
    if (!options.exportRoot.empty()) path_->setText(QString::fromStdString(options.exportRoot));
    (options.existingFileMode == 1 ? skip_ : overwrite_)->setChecked(true);
}

void CExportDlg::OnBrowse() {
    const QString path = BrowseForFolder(*frame_, this);
    if (!path.isEmpty()) path_->setText(path);
}

void CExportDlg::OnOkClicked() {
    folder_ = path_->text();
    // An empty path is logged and the dialog stays open.
    if (folder_.isEmpty()) {
        frame_->WriteLog(QStringLiteral("System"), QStringLiteral("Please set the file save path"), kColourNormal);
        return;
    }
    // 1 stands for Skip and 2 for Overwrite, the same codes OnInitDialog reads from
    // existingFileMode.
    mode_ = skip_->isChecked() ? 1 : 2;
    accept();
}

std::vector<const ClipFileRecord*> RecordingsToRecover(CMainFrame& frame, RecoverSelection kind) {
    std::vector<const ClipFileRecord*> out;
    if (kind == RecoverSelection::MarkedRows) {
        if (QivView5* list = FileListView(frame)) out = list->MarkedRecordings();
        return out;
    }
    QivView4* tree = DirectoryTreeView(frame);
    if (!tree) return out;
    // Each checked day is turned back into its file-map key and every entry under that key is
    // taken, so the order follows the checked days and then the map.
    for (const auto& [channelText, dayText] : tree->CheckedDays()) {
        const auto range = frame.engine.files.equal_range(ParseDateNodeText(channelText, dayText));
        for (auto it = range.first; it != range.second; ++it) out.push_back(&it->second);
    }
    return out;
}

void RunRecover(CMainFrame& frame, RecoverSelection kind) {
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    CExportDlg dialog(&frame, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    // Checked again because a task may have started while the modal dialog was open.
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("Waring"), kBusyText, kColourBlue);
        return;
    }
    frame.engine.exportOptions.existingFileMode = dialog.Mode();
    frame.engine.exportOptions.exportRoot = dialog.Folder().toStdString();
    std::vector<const ClipFileRecord*> recordings = RecordingsToRecover(frame, kind);
    // The list is moved into the worker, which owns it for the whole run.
    frame.StartTaskWorker([&frame, recordings = std::move(recordings)] { RecoverTaskThread(frame, recordings); });
}

QString RecoverEndText(bool stopped, size_t written, size_t chosen, size_t failed) {
    const QString failures = failed > 0 ? QStringLiteral(", %1 failed").arg(failed) : QString();
    // Example: stopped after 3 of 10 with 1 failure gives "Recover Task Stopped: 3 of 10 files
    // written, 1 failed"; with no failures the suffix is empty.
    if (stopped) return QStringLiteral("Recover Task Stopped: %1 of %2 files written%3").arg(written).arg(chosen).arg(failures);
    if (failed == 0) return QStringLiteral("Recover Task Completed");
    return QStringLiteral("Recover Task Completed: %1 of %2 files written%3").arg(written).arg(chosen).arg(failures);
}

void RecoverTaskThread(CMainFrame& frame, const std::vector<const ClipFileRecord*>& recordings) {
    CTaskEngine& engine = frame.engine;
    frame.RunOnUiThread([&frame] { frame.BottomBar()->InsertProgressRow(QStringLiteral("Recovering")); });
    frame.WriteLog(QStringLiteral("Recover"), QStringLiteral("Recover Task Started"), kColourNormal);
    engine.ResetExportCounters();
    int64_t bytes = 0;
    // Example: a running total of 4 and a size of INT64_MAX - 2 give INT64_MAX rather than a
    // negative total; sizes of zero or below are not added.
    for (const ClipFileRecord* r : recordings) {
        // Sizes come from the task files: a bad one must not wrap the total.
        if (r->totalSize > 0)
            bytes = r->totalSize > std::numeric_limits<int64_t>::max() - bytes ? std::numeric_limits<int64_t>::max()
                                                                               : bytes + r->totalSize;
    }
    engine.exportTotalFiles = int64_t(recordings.size());
    engine.exportTotalBytes = bytes;
    engine.status.kind = kStatusPassStart;
    // Reported in units of 0x100000 bytes, rounded down: 5242880 bytes give 5.
    engine.status.value = bytes / 0x100000;
    engine.SendStatus();
    size_t written = 0, failed = 0;
    for (const ClipFileRecord* r : recordings) {
        // Stop is checked before each file, so files after the stop are not attempted and count
        // neither way.
        if (engine.StopRequested()) break;
        engine.currentFile = r;
        const int result = engine.ExportFile();
        // A file that Stop cut short is kept, but not written whole.
        if (result == 0 && !engine.StopRequested()) ++written;
        // A positive result counts as neither written nor failed.
        if (result < 0) ++failed;
    }
    // Cleared so the engine no longer refers to a record of this run.
    engine.currentFile = nullptr;
    frame.WriteLog(QStringLiteral("Recover"),
                   RecoverEndText(engine.StopRequested(), written, recordings.size(), failed),
                   failed > 0 ? kColourRed : kColourNormal);
    // The progress bar is reset whether the run completed or stopped.
    frame.RunOnUiThread([&frame] {
        frame.BottomBar()->SetBarPos(0);
        frame.BottomBar()->SetProgressText(0, QStringLiteral("Recovered"));
    });
}
