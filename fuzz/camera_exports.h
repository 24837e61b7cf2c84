#pragma once
// What the camera fuzz targets do with a loaded task: export its first files.
#include "camera/engine/camera_task_engine.h"

namespace fuzzing {

inline void ExportFirstFiles(CCameraTaskEngine& engine, int most) {
    int exported = 0;
    for (const auto& [key, file] : engine.loadedFiles) {
        if (++exported > most) break;
        engine.currentExportFile = &file;
        engine.ExportFile();
    }
    engine.currentExportFile = nullptr;
}

}  // namespace fuzzing
