#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The system and method tables of camsalv. A row's text begins with its number
// in square brackets and two blanks; rows outside a table give "".
std::string DeviceTypeName(uint8_t row);   // rows 0 to 41
std::string ParseMethodName(uint8_t row);  // rows 0 to 48

constexpr int kCameraSystemRows = 42;
// The method rows the method list offers for a system, in list order, and the
// list index selected after the fill (-1 none).
std::vector<int> CameraMethodsFor(int system, int* selectedRow);
