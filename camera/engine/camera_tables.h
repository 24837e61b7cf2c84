#pragma once
#include <cstdint>
#include <string>

// The system and method tables of camsalv. A row's text begins with its number
// in square brackets and two blanks; rows outside a table give "".
std::string DeviceTypeName(uint8_t row);   // rows 0 to 41
std::string ParseMethodName(uint8_t row);  // rows 0 to 48
