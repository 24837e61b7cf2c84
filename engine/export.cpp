#include "engine/task_engine.h"

// Placeholder until the export lands.
int CTaskEngine::ExportFile() { return -1; }
int CTaskEngine::CreateOutputFile(platform::TaskFile&) { return -1; }
void CTaskEngine::CopyDeviceRange(platform::TaskFile&, uint64_t, int64_t) {}
void CTaskEngine::ResetExportCounters() {}
