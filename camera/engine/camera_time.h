#pragma once
#include <cstdint>
#include <string>

// Camera times are seconds since 1904-01-01 00:00:00, the time base of MP4
// headers, shown as calendar fields without any time-zone shift.
struct Mp4TimeFields {
    int64_t year = 1904;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const Mp4TimeFields&) const = default;
};

Mp4TimeFields BreakDownMp4Time(uint64_t seconds);
// "%04d-%02d-%02d %02d-%02d-%02d"
std::string FormatMp4DateTime(uint64_t seconds);
// "%04d-%02d-%02d"
std::string FormatMp4Date(uint64_t seconds);
// The DateNumber of the day the time falls on (1904-01-01 for time 0).
uint32_t Mp4DateNumber(uint32_t seconds);
