#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "camera/engine/camera_task_types.h"

class QTreeWidgetItem;
struct TaskCommandHost;
class CCameraMainFrame;

namespace camsalv {

// 1 when a device, a system row and a method row are chosen (the record takes
// them); else 0 after the log line.
int CheckTaskSelection(TaskCommandHost& host, CameraTaskRecord& record);

void RunNewTask(TaskCommandHost& host);
void ParseTaskThread(TaskCommandHost& host, bool resume);
void RunLoadTask(TaskCommandHost& host);
void LoadTaskThread(TaskCommandHost& host);
void RunContinue(TaskCommandHost& host);
void RunFileMask(TaskCommandHost& host);
void RunReport(TaskCommandHost& host);
void ReportTaskThread(TaskCommandHost& host);

// Refuses while busy, else lists the files of a date node on a worker.
void StartFillFileList(TaskCommandHost& host, QTreeWidgetItem* item);
void FillFileListThread(TaskCommandHost& host);
// Rebuilds the tree from the loaded file map; callable from a worker.
void BuildDirectoryTree(TaskCommandHost& host);
// The five column texts of a loaded file's row.
QStringList FileRowTexts(const CCameraMainFrame& frame, int index, const LoadedFileEntry& entry);

enum class RecoverChoice { DirectoryTree, MarkedRows };
void RunRecover(TaskCommandHost& host, RecoverChoice choice);
// The loaded files a choice stands for, in map or row order (UI thread).
std::vector<const LoadedFileEntry*> ChosenFiles(TaskCommandHost& host, RecoverChoice choice);
void RecoverTaskThread(TaskCommandHost& host, const std::vector<const LoadedFileEntry*>& files);

}  // namespace camsalv
