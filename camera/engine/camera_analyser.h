#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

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

// What a camera program gives its task object: which analyser serves a parse
// method, how to make each analyser, and its system and method tables.
struct CameraProgramProfile {
    CameraAnalyserKind (*analyserFor)(uint8_t parseMethod) = nullptr;
    std::array<CameraAnalyserFactory, kCameraAnalyserKinds> factories{};
    std::string (*deviceTypeName)(uint8_t row) = nullptr;
    std::string (*parseMethodName)(uint8_t row) = nullptr;
};

// camsalv: 42 the BlackMagic analyser; 24, 25, 26 and 41 the camcorder analyser;
// every other method the default analyser.
CameraAnalyserKind CameraAnalyserForMethod(uint8_t parseMethod);
const CameraProgramProfile& CameraProgram();

// Stands in for an analyser class this build does not have yet: writes the task
// header when a scan starts and finds nothing.
class CPlaceholderAnalyser : public ICameraAnalyser {
public:
    explicit CPlaceholderAnalyser(CCameraTaskEngine& task) : task_(task) {}
    int RunParseJob() override;
    int RunContinueJob() override { return 0; }
    void LoadResults() override {}
    bool ExportFile(platform::TaskFile&) override { return false; }

private:
    CCameraTaskEngine& task_;
};
