#include "engine/task_engine.h"

// Placeholder until the checksums land.
void ComputeChecksums(CTaskEngine&, const std::string&) {}
