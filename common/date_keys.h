#pragma once
#include <cstdint>
#include <string>

// Day and hour keys of the loaded file lists and of the directory tree.
// DateHourNumber: year << 14 | month << 10 | day << 5 | hour; DateNumber the same with hour 0.
inline uint32_t DateHourNumber(int year, int month, int day, int hour) {
    return (uint32_t(year) << 14) | (uint32_t(month) << 10) | (uint32_t(day) << 5) | uint32_t(hour);
}
inline uint32_t DateNumber(int year, int month, int day) { return DateHourNumber(year, month, day, 0); }

// "%04d-%02d-%02d" of the date number in the low 32 bits of key; "Date" when they are 0.
std::string FormatDateKey(uint64_t key);
