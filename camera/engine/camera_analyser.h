#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/task_file.h"

class CCameraTaskEngine;

// The four jobs the task object gives the analyser of a task. Each analyser
// reads the task object's fields (range, settings, stop flag, source, task
// files) directly.
class ICameraAnalyser {
public:
    virtual ~ICameraAnalyser() = default;
    // A new scan; the task files are open and empty.
    virtual int RunParseJob() = 0;
    // Resumes a stopped scan of the loaded task.
    virtual int RunContinueJob() = 0;
    // Lists the task's files into the task object's LoadedFileMap.
    virtual void LoadResults() = 0;
    // Writes the task object's current export file into out; false when it
    // failed, after the analyser logged why.
    virtual bool ExportFile(platform::TaskFile& out) = 0;
};

enum class CameraAnalyserKind : uint8_t { kDefault = 0, kCamcorder = 1, kBlackMagic = 2 };
constexpr int kCameraAnalyserKinds = 3;

using CameraAnalyserFactory = std::unique_ptr<ICameraAnalyser> (*)(CCameraTaskEngine&);

// What sets one camera program apart from the other: which analyser serves a
// parse method, how to make each analyser, its system and method tables, the
// methods offered per system, its block of the model table, its names.
struct CameraProgramProfile {
    CameraAnalyserKind (*analyserFor)(uint8_t parseMethod) = nullptr;
    std::array<CameraAnalyserFactory, kCameraAnalyserKinds> factories{};
    std::string (*deviceTypeName)(uint8_t row) = nullptr;
    std::string (*parseMethodName)(uint8_t row) = nullptr;
    // The system list shows rows 0 to systemRows - 1.
    int systemRows = 0;
    // The method rows offered for a system, in list order; selectedRow gets the
    // list index selected after the fill (-1 none).
    std::vector<int> (*methodsFor)(int system, int* selectedRow) = nullptr;
    // The length-prefixed block of the model data file that holds the table: 1 or 2.
    int modelTableBlock = 1;
    // The main frame's title.
    const char* titleWord = "";
    // The application name, which also names the single-instance lock.
    const char* programName = "";
};

// camsalv: 42 the BlackMagic analyser; 24, 25, 26 and 41 the camcorder analyser;
// every other method the default analyser.
CameraAnalyserKind CameraAnalyserForMethod(uint8_t parseMethod);
const CameraProgramProfile& CameraProgram();
