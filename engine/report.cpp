#include "engine/task_engine.h"

// Placeholder until the report lands.
void CTaskEngine::WriteTaskReport(const std::string&) {}
