#pragma once
#include <cstdint>
#include <string>

// Where Recover writes and what it does with a file that exists.
struct ExportOptions {
    uint8_t existingFileMode = 1;  // 1 skip, 2 overwrite
    std::string exportRoot;
};
