#pragma once
// recsalv: camsalv's frame and engine with the drive-recorder and
// law-enforcement-recorder tables, two analysers and the second block of the
// model table.
#include <cstdint>
#include <string>
#include <vector>

#include "camera/engine/camera_analyser.h"

namespace recsalv {

constexpr int kSystemRows = 63;
constexpr int kMethodRows = 20;
// The method served by the camcorder analyser; every other one by the default analyser.
constexpr uint8_t kCamcorderMethod = 14;

// A row's text begins with its number in square brackets and two blanks; rows
// outside a table give "".
std::string DeviceTypeName(uint8_t row);   // rows 0 to 62
std::string ParseMethodName(uint8_t row);  // rows 0 to 19
// The method rows offered for a system, in list order, and the list index
// selected after the fill (-1 none).
std::vector<int> MethodsFor(int system, int* selectedRow);
CameraAnalyserKind AnalyserForMethod(uint8_t parseMethod);

}  // namespace recsalv

// The profile of recsalv. Its two analysers are camsalv's default and
// camcorder analysers, taken from camsalv's profile.
const CameraProgramProfile& RecorderProgram();
