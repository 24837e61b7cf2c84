/*
 * Carries out the camera task commands of the main frame. Each Run function checks on the UI
 * thread that no other task is busy and, where needed, that a task is open. It then asks through a
 * modal dialog, checks busy again, sets up the frame's camera engine and hands the long work to a
 * worker through StartCameraWorker. The thread functions parse, load, report, list files or
 * recover on that worker and make every widget change through RunOnUiThread. The loaded file map,
 * keyed by date, joins the steps: a parse or load fills it, the Directory tree and the file list
 * are built from it, and ChosenFiles turns the tree's ticks or the list's marks back into entries
 * of it for recovery.
 */
#include "camera/frame/camera_task_commands.h"

#include <QLineEdit>
#include <QTreeWidget>
#include <algorithm>
#include <set>

#include "camera/engine/camera_tables.h"
#include "camera/frame/camera_dialogs.h"
#include "camera/frame/camera_main_frame.h"
#include "camera/frame/camera_panes.h"
#include "camera/frame/choice_list.h"
#include "camera/frame/task_wizard_dlg.h"
#include "common/text_utils.h"
#include "frame/bottom_bar.h"
#include "frame/command_ids.h"
#include "frame/export_dlg.h"
#include "frame/new_task_dlg.h"
#include "frame/task_commands.h"
#include "frame/check_tree.h"
#include "platform/task_file.h"

namespace camsalv {

namespace {

const QString kNoTask = QStringLiteral("Please create a new task first");

void Log(CCameraMainFrame& frame, const char* category, const QString& text, uint32_t colour = kColourNormal) {
    frame.WriteLog(QString::fromLatin1(category), text, colour);
}

// Returns true after a blue warning line when the frame reports a task in progress. Callers return
// at once on true, and they test again after each modal dialog because another task may have
// started while the dialog was open.
bool RefuseBusy(CCameraMainFrame& frame) {
    if (!frame.IsBusy()) return false;
    Log(frame, "Waring", QStringLiteral("Other tasks are in progress, please wait for other tasks to completed"),
        kColourBlue);
    return true;
}

// Returns true after a blue warning when no task is open; the file mask, continue, report and
// recover commands need one.
bool RefuseNoTask(CCameraMainFrame& frame) {
    if (frame.TaskOpen()) return false;
    Log(frame, "Waring", kNoTask, kColourBlue);
    return true;
}

// Clears the Directory tree and the file list on the UI thread, so a worker can call it too; a
// missing pane is skipped.
void EmptyDirectoryPanes(CCameraMainFrame& frame) {
    frame.RunOnUiThread([&] {
        if (QivView4* tree = frame.TreePane()) tree->DeleteAllItems();
        if (QivView5* list = frame.FileListPane()) list->DeleteAllItems();
    });
}

// Sets the bottom bar's progress back to 0 on the UI thread once a worker's run ends.
void ProgressBarToZero(CCameraMainFrame& frame) {
    frame.RunOnUiThread([&] { frame.BottomBar()->SetBarPos(0); });
}

// Tree and Directory view after a load; false when nothing was listed.
bool ShowLoadedFiles(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    // An empty map leaves the panes as they are and lets the caller decide what to log.
    if (frame.cameraEngine.loadedFiles.empty()) return false;
    BuildDirectoryTree(host);
    // Switches to the Directory view by sending the frame its own view command on the UI thread.
    frame.RunOnUiThread([&] { frame.OnCommand(cmd::ViewDirectory); });
    return true;
}

QString RowText(const qivListBox* list) {
    // Gives an empty string when the list is null or has no selected row, and RowNumber then gives
    // 0.
    const int row = list ? list->CurSel() : -1;
    return row >= 0 ? list->item(row)->text() : QString();
}

}  // namespace

// Fills the record from three sources in order: the selection provider (device, start sector,
// sector count, block size), the selected system row and the selected method row. A missing piece
// stops with a red log line and 0, and the record keeps whatever was filled before that point.
int CheckTaskSelection(TaskCommandHost& host, CameraTaskRecord& record) {
    CCameraMainFrame& frame = *host.frame;
    const TaskSelection sel = frame.Hooks().selectionProvider();
    // A device with zero or negative sectors counts as no selection; EmptySelectionText gets the
    // device pointer, which may be null.
    if (!sel.device || sel.sectorCount <= 0) {
        Log(frame, "Error", QString::fromStdString(EmptySelectionText(sel.device.get())), kColourRed);
        return 0;
    }
    record.source = sel.device;
    record.start = static_cast<uint64_t>(sel.startSector);
    record.length = static_cast<uint64_t>(sel.sectorCount);
    record.blockSize = sel.blockSize;
    const qivListBox* systems = frame.SystemListBox();
    if (!systems || systems->CurSel() < 0) {
        Log(frame, "Error", QStringLiteral("Please choose camera system in the list on the center"), kColourRed);
        return 0;
    }
    // The system is the number in the row's brackets: a row "[3] ..." gives deviceType 3. The cast
    // keeps only the low 8 bits.
    record.deviceType = static_cast<uint8_t>(RowNumber(RowText(systems)));
    const qivListBox* methods = frame.MethodListBox();
    if (!methods || methods->CurSel() < 0) {
        Log(frame, "Error", QStringLiteral("Please choose the parsing method in the list on the right"), kColourRed);
        return 0;
    }
    record.parseMethod = static_cast<uint8_t>(RowNumber(RowText(methods)));
    return 1;
}

// Only an accepted wizard replaces the engine's task and starts a fresh parse; a cancelled wizard
// returns the frame to the device view.
void RunNewTask(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame)) return;
    CameraTaskRecord record;
    if (!CheckTaskSelection(host, record)) return;
    WriteInfoRows(frame, *record.source, RowText(frame.SystemListBox()), RowText(frame.MethodListBox()));
    record.modelDataPath = frame.ModelDataPath();
    // A block size of 512 only adds a warning to choose a partition; the task still goes on.
    if (record.blockSize == 512)
        Log(frame, "Waring", QStringLiteral("Please select a partition to parse"), kColourBlue);
    CTaskWizardDlg wizard(&frame, record, &frame);
    if (RunModalDialog(frame, wizard) != QDialog::Accepted) {
        frame.OnViewDevice();
        return;
    }
    // The wizard's folder question may have taken time: test again.
    if (RefuseBusy(frame)) return;
    // The panes are emptied and the engine's analysers released before the wizard's record becomes
    // the engine's task.
    EmptyDirectoryPanes(frame);
    frame.cameraEngine.ReleaseAnalysers();
    frame.OnViewLog();
    frame.cameraEngine.task = wizard.Record();
    // A mask narrowed on the last task would hide files of this one.
    frame.cameraEngine.fileStateMask = kAllFileClasses;
    // Parse method 2 also takes the wizard's sample file list.
    if (wizard.Record().parseMethod == 2) frame.cameraEngine.sampleFileList = wizard.SampleFiles();
    frame.StartCameraWorker([&host] { ParseTaskThread(host, false); });
}

// Runs on the worker. It starts a fresh parse, or with resume empties the panes and continues the
// parse, then loads the results into the file map and shows them. The log line at the end and the
// progress reset run whatever the parse found.
void ParseTaskThread(TaskCommandHost& host, bool resume) {
    CCameraMainFrame& frame = *host.frame;
    CCameraTaskEngine& task = frame.cameraEngine;
    Log(frame, "Parse", QStringLiteral("Parse Task Started"));
    if (resume) {
        EmptyDirectoryPanes(frame);
        task.ContinueParse();
    } else {
        task.StartParse();
    }
    // Loading clears the stop flag: a stopped scan is told apart before it.
    const bool stopped = task.StopRequested();
    task.LoadTask();
    // Files the File Mask hides have their own line from the load.
    if (!ShowLoadedFiles(host) && task.loadTally.found == 0) {
        if (stopped)
            Log(frame, "Parse", QStringLiteral("Scan stopped before any file was found; Continue resumes it"));
        else
            Log(frame, "Parse", QStringLiteral("No files found,Please contact the developer"), kColourRed);
    }
    Log(frame, "Parse", QStringLiteral("Parse Task Completed"));
    ProgressBarToZero(frame);
}

// The task folder dialog starts at the open task's folder, or at the settings' task root when none
// is set. After the probe accepts the folder, the live engine reads the header, four display
// settings are copied into the frame settings, and a load starts on the worker.
void RunLoadTask(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame)) return;
    const TaskSelection sel = frame.Hooks().selectionProvider();
    if (!sel.device || sel.sectorCount <= 0) {
        Log(frame, "Error", QString::fromStdString(EmptySelectionText(sel.device.get())), kColourRed);
        return;
    }
    CLoadDlg dialog(&frame, &frame);
    const std::string& current = frame.cameraEngine.task.taskFolder;
    dialog.TaskEdit()->setText(QString::fromStdString(current.empty() ? frame.CameraSettings().taskRoot : current));
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    if (RefuseBusy(frame)) return;
    const std::string folder = dialog.Folder().toStdString();
    CCameraTaskEngine& task = frame.cameraEngine;
    // The header goes into a scratch task first: a refused folder leaves the open task as it was.
    CCameraTaskEngine probe(&task.Profile(), task.fixed);
    probe.task.frameWindow = &frame;  // a damaged header says what is wrong
    if (probe.ReadTaskInfo(folder) != 1) {
        Log(frame, "Error", QStringLiteral("Please set the task path"), kColourRed);
        return;
    }
    EmptyDirectoryPanes(frame);
    task.ReleaseAnalysers();
    // Reads the header into the live engine; the result is not checked here because the probe has
    // just accepted the same folder.
    task.ReadTaskInfo(folder);
    task.fileStateMask = kAllFileClasses;
    frame.CameraSettings().maxLines = task.settings.maxLines;
    frame.CameraSettings().metaloop = task.settings.metaloop;
    frame.CameraSettings().videoInfo = task.settings.videoInfo;
    frame.CameraSettings().audioInfo = task.settings.audioInfo;
    frame.OnViewLog();
    WriteInfoRows(frame, *sel.device, QString::fromStdString(task.Profile().deviceTypeName(task.task.deviceType)),
                  QString::fromStdString(task.Profile().parseMethodName(task.task.parseMethod)));
    // The stop flag, the frame, the folder, the device and the model data path are all set before
    // the worker starts, and the worker reads the task from this engine.
    task.task.stopFlag.store(0);
    task.task.frameWindow = &frame;
    task.task.taskFolder = folder;
    // The source is the device selected now, which need not be the device the task was made on.
    task.task.source = sel.device;
    task.task.modelDataPath = frame.ModelDataPath();
    frame.StartCameraWorker([&host] { LoadTaskThread(host); });
}

// Runs on the worker: reloads the file map from the task and shows it, and writes a red line only
// when nothing was listed and the tally found no files.
void LoadTaskThread(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    Log(frame, "Load", QStringLiteral("Load Task Started"));
    frame.cameraEngine.LoadTask();
    if (!ShowLoadedFiles(host) && frame.cameraEngine.loadTally.found == 0)
        Log(frame, "Mount", QStringLiteral("No files mounted,Please contact the developer"), kColourRed);
    ProgressBarToZero(frame);
    Log(frame, "Load", QStringLiteral("Load Task Completed"));
}

// Asks for a file state mask and reloads the open task with it on a worker; the panes are emptied
// first so they show only what the new load lists.
void RunFileMask(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame) || RefuseNoTask(frame)) return;
    CFileMaskDlg dialog(&frame, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    if (RefuseBusy(frame)) return;
    frame.cameraEngine.fileStateMask = dialog.Mask();
    frame.OnViewLog();
    EmptyDirectoryPanes(frame);
    frame.StartCameraWorker([&host] { LoadTaskThread(host); });
}

void RunContinue(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame) || RefuseNoTask(frame)) return;
    frame.OnViewLog();
    // The worker continues the parse, and ParseTaskThread empties the panes itself when it
    // resumes.
    frame.StartCameraWorker([&host] { ParseTaskThread(host, true); });
}

void RunReport(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame) || RefuseNoTask(frame)) return;
    frame.StartCameraWorker([&host] { ReportTaskThread(host); });
}

// Writes an HTML report named Report_ plus the current time text in the task folder. The path is
// logged only when the write succeeds.
void ReportTaskThread(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    Log(frame, "Report", QStringLiteral("Log Report Task Started"));
    const std::string path =
        platform::JoinPath(frame.cameraEngine.task.taskFolder, "Report_" + FormatNowText() + ".html");
    const QString file = QString::fromStdString(path);
    if (frame.cameraEngine.WriteTaskReport(path)) frame.LogReportWritten(file);
    // Opened whatever the report's result.
    frame.OpenReport(file);
    Log(frame, "Report", QStringLiteral("Log Report Task Completed"));
}

void StartFillFileList(TaskCommandHost& host, QTreeWidgetItem* item) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame)) return;
    // The item is kept on the host for the worker, which reads it back only on the UI thread.
    host.fillItem = item;
    frame.StartCameraWorker([&host] { FillFileListThread(host); });
}

QStringList FileRowTexts(const CCameraMainFrame& frame, int index, const LoadedFileEntry& e) {
    const CCameraTaskEngine& task = frame.cameraEngine;
    // The columns are the row index, the formatted size, the start and end times in the task's
    // date format, and the record offset, which is the handle QivView5 reads back from column 4.
    return {QString::number(index), QString::fromStdString(FormatByteSize(static_cast<int64_t>(e.size))),
            QString::fromStdString(task.FormatFileDateTime(e.startTime)),
            QString::fromStdString(task.FormatFileDateTime(e.endTime)), QString::number(e.recordOffset)};
}

void FillFileListThread(TaskCommandHost& host) {
    CCameraMainFrame& frame = *host.frame;
    // The item is read on the UI thread, where the tree lives.
    uint32_t key = 0;
    bool dateNode = false;
    frame.RunOnUiThread([&] {
        if (QivView5* list = frame.FileListPane()) list->DeleteAllItems();
        QivView4* tree = frame.TreePane();
        QTreeWidgetItem* item = host.fillItem;
        // The item must still be in the tree: a rebuild may have removed it.
        if (!tree || !item || item->treeWidget() != tree->Tree() || !item->parent()) return;
        // Only child nodes pass; the "File Directory" root has no parent and lists nothing.
        dateNode = true;
        key = DateNodeKey(item->text(0));
    });
    if (!dateNode) return;
    const LoadedFileMap& files = frame.cameraEngine.loadedFiles;
    // Takes every entry under the date key in map order, and n numbers the rows from 0.
    auto [first, last] = files.equal_range(key);
    int n = 0;
    for (auto it = first; it != last; ++it, ++n) {
        const QStringList texts = FileRowTexts(frame, n, it->second);
        const int image = QivView5::ClassImage(it->second.fileClass);
        // Each row is added by its own UI-thread call, which captures that iteration's texts and
        // image.
        frame.RunOnUiThread([&] {
            if (QivView5* list = frame.FileListPane()) list->AddRow(texts, image);
        });
    }
}

void BuildDirectoryTree(TaskCommandHost& host) {
    host.frame->RunOnUiThread([&] {
        // Build reads the loaded file map on the UI thread; a missing tree pane is skipped.
        if (QivView4* tree = host.frame->TreePane()) tree->Build();
    });
}

// For MarkedRows, each marked handle is matched to the first entry with that record offset, so the
// result follows row order and a handle with no entry is dropped. Otherwise the result is every
// entry whose date key is ticked, in map order, and the set folds any repeated key.
std::vector<const LoadedFileEntry*> ChosenFiles(TaskCommandHost& host, RecoverChoice choice) {
    CCameraMainFrame& frame = *host.frame;
    const LoadedFileMap& files = frame.cameraEngine.loadedFiles;
    std::vector<const LoadedFileEntry*> out;
    if (choice == RecoverChoice::MarkedRows) {
        const QivView5* list = frame.FileListPane();
        if (!list) return out;
        for (uint64_t handle : list->MarkedHandles())
            for (const auto& [key, entry] : files)
                if (entry.recordOffset == handle) {
                    out.push_back(&entry);
                    break;
                }
    } else {
        const QivView4* tree = frame.TreePane();
        if (!tree) return out;
        const std::vector<uint32_t> keys = tree->CheckedDateKeys();
        const std::set<uint32_t> chosen(keys.begin(), keys.end());
        for (const auto& [key, entry] : files)
            if (chosen.count(key)) out.push_back(&entry);
    }
    return out;
}

void RunRecover(TaskCommandHost& host, RecoverChoice choice) {
    CCameraMainFrame& frame = *host.frame;
    if (RefuseBusy(frame) || RefuseNoTask(frame)) return;
    // An empty map and an empty choice each get their own red line, and no dialog opens.
    if (frame.cameraEngine.loadedFiles.empty()) {
        Log(frame, "Recover", QStringLiteral("no file to recover: the task found none"), kColourRed);
        return;
    }
    // Nothing chosen is said so, not run as a recover that completes.
    if (ChosenFiles(host, choice).empty()) {
        Log(frame, "Recover",
            choice == RecoverChoice::MarkedRows ? QStringLiteral("no file chosen: mark rows of the file list")
                                                : QStringLiteral("no file chosen: tick a date in the tree"),
            kColourRed);
        return;
    }
    // The shared dialog reads and fills the frame's export options.
    frame.engine.exportOptions = frame.cameraEngine.exportOptions;
    CExportDlg dialog(&frame, &frame);
    if (RunModalDialog(frame, dialog) != QDialog::Accepted) return;
    if (RefuseBusy(frame)) return;
    // Only the dialog's mode and folder are copied back into the camera engine's options.
    frame.cameraEngine.exportOptions.existingFileMode = dialog.Mode();
    frame.cameraEngine.exportOptions.exportRoot = dialog.Folder().toStdString();
    // The choice is read again after the dialog; the vector moves into the lambda, which keeps it
    // alive for RecoverTaskThread.
    std::vector<const LoadedFileEntry*> files = ChosenFiles(host, choice);
    frame.StartCameraWorker([&host, files = std::move(files)] { RecoverTaskThread(host, files); });
}

// Exports the chosen entries in order through the engine's current-file slot and stops before the
// next file once Stop is requested. The totals are set first for the progress: files of 3 MiB and
// 1.5 MiB give exportByteTotal 4718592 and a range of 4 (bytes / 1048576, rounded down).
void RecoverTaskThread(TaskCommandHost& host, const std::vector<const LoadedFileEntry*>& files) {
    CCameraMainFrame& frame = *host.frame;
    CCameraTaskEngine& task = frame.cameraEngine;
    task.ResetExportCounters();
    task.exportFileTotal = files.size();
    uint64_t bytes = 0;
    for (const LoadedFileEntry* f : files) bytes += f->size;
    task.exportByteTotal = bytes;
    Log(frame, "Recover", QStringLiteral("Recover Task Started"));
    task.progress.range = static_cast<int64_t>(bytes / 1048576);
    task.PostStatus(kProgressStepStart, kStepExport, kColourNormal, "Recover", "");
    size_t written = 0;  // files written whole, not skipped, cut by Stop or removed
    size_t failed = 0;   // files not written: they could not be made, or were removed
    for (const LoadedFileEntry* f : files) {
        if (task.StopRequested()) break;
        task.currentExportFile = f;
        const int result = task.ExportFile();
        // Result 1 counts only when the engine reports the file as written, and result 0 counts as
        // failed; any other result counts as neither.
        if (result == 1 && task.exportWritten) ++written;
        if (result == 0) ++failed;
    }
    // Cleared so no entry pointer is left in the engine after the loop.
    task.currentExportFile = nullptr;
    ProgressBarToZero(frame);
    // The end line turns red when any file failed; RecoverEndText gets the stop state, the written
    // count, the total and the failed count.
    Log(frame, "Recover", RecoverEndText(task.StopRequested(), written, files.size(), failed),
        failed > 0 ? kColourRed : kColourNormal);
}

}  // namespace camsalv
