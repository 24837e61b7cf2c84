#pragma once
// File Codec: a raw H.264 or H.265 stream (start codes) packed into an MP4.
#include <cstdint>
#include <string>

#include "repair/engine/engine_report.h"

// 1 packed, 0 nothing or failed, -1 stopped.
int PackFile(const std::string& path, uint8_t mode, int index, int64_t& jobBytes, CRepairJob& job, Reporter& rep);
