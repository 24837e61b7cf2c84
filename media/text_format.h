#pragma once
// printf-style formatting into a string, for log lines and descriptions.
#include <string>

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
