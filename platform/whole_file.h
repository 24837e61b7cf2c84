#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Creates (or truncates) the file and writes the n bytes to it. On failure the
// file is removed and false returned with `error` set to the system's error number.
bool WriteWholeFile(const std::string& path, const void* bytes, int64_t n, int& error);

}  // namespace platform
