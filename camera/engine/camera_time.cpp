/*
 * Turns camera times, counted in seconds from 1904-01-01, into calendar fields, formatted date
 * strings and the DateNumber of their day. It does this by counting whole days from a year that
 * begins on 1 March.
 */
#include "camera/engine/camera_time.h"

#include <cinttypes>
#include <cstdio>

#include "common/date_keys.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0000-03-01 to 1904-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDay1904 = 695361;

// Calendar date of a day counted from 0000-03-01 (years begin in March, so the
// leap day is the last day of a year).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    // Each 400-year era has 146097 days. doe is the day within the era, yoe the year within it,
    // doy the day from 1 March, and mp the month counted from March. For example, day 0 gives era
    // 0, doy 0, mp 0, so 0000-03-01. The input is never negative here, so truncating division is
    // exact.
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

Mp4TimeFields BreakDownMp4Time(uint64_t seconds) {
    Mp4TimeFields f;
    // For example, 86400 seconds is whole day 1 plus kDay1904 with rest 0, so 1904-01-02 00:00:00.
    const uint64_t rest = seconds % kSecondsPerDay;
    CivilFromDays(int64_t(seconds / kSecondsPerDay) + kDay1904, f.year, f.month, f.day);
    f.hour = int(rest / 3600);
    f.minute = int(rest % 3600 / 60);
    f.second = int(rest % 60);
    return f;
}

std::string FormatMp4DateTime(uint64_t seconds) {
    const Mp4TimeFields f = BreakDownMp4Time(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d-%02d-%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buf;
}

std::string FormatMp4Date(uint64_t seconds) {
    const Mp4TimeFields f = BreakDownMp4Time(seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d", f.year, f.month, f.day);
    return buf;
}

// The input is 32 bits, so the days it can reach end about 136 years after 1904.
uint32_t Mp4DateNumber(uint32_t seconds) {
    const Mp4TimeFields f = BreakDownMp4Time(seconds);
    return DateNumber(int(f.year), f.month, f.day);
}
