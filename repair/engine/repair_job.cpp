/*
 * Builds and tears down the job record: the working folder defaults to videoRecovery under HOME,
 * or under /tmp without one, and Reset, also run by the destructor, frees the engine's state and
 * buffer.
 */
#include "repair/engine/repair_job.h"

#include <cstdlib>

#include "repair/engine/engine_state.h"

CRepairJob::CRepairJob() : TaskPath(DefaultRepairTaskPath()) {}

CRepairJob::~CRepairJob() { Reset(); }

void CRepairJob::Reset() {
    Progress.Clear();
    EngineState.reset();
    EngineBuffer.clear();
    EngineBuffer.shrink_to_fit();
}

std::string DefaultRepairTaskPath() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/videoRecovery";
}
