#pragma once
#include <cstdint>

#include "frame/command_ids.h"

// Log colours (COLORREF values, 0x00BBGGRR).
constexpr uint32_t kColourNormal = 0;
constexpr uint32_t kColourRed = 0x0000FF;
