/*
 * Converts between the time encodings of recordings. These are packed bit-field times with the
 * year counted from 2000, and Unix seconds broken down in the local zone or as plain UTC calendar
 * dates. Each becomes TimeFields, 64-bit mask times for the file mask, date and date-hour numbers,
 * text, plausibility checks and same-recording tests.
 */
#include "analysers/time_codes.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "engine/task_engine.h"

namespace {

// Packed t >> 12 leaves the year offset at bit 14, so adding 2000 << 14 makes it the full year.
constexpr uint32_t kYear2000DateHour = 2000u << 14;   // 32,768,000
// Adding this to a packed time turns the year offset at bit 26 into the full year, the layout
// MaskTime builds.
constexpr uint64_t kYear2000Mask = uint64_t(2000) << 26;  // 0x1F40000000

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int MonthLength(int year, int month) {
    static const int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) return 29;
    // month must be 1 to 12.
    return kLengths[month - 1];
}

// Rounds toward minus infinity: FloorDiv(-1, 12) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the given date; months outside 1-12 roll into
// neighbouring years and day 0 is the last day of the month before.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y += FloorDiv(m - 1, 12);
    // Month 14 becomes month 2 of the next year; month 0 becomes month 12 of the year before.
    m = (m - 1) - 12 * FloorDiv(m - 1, 12) + 1;
    // Years are counted from March, so February's leap day falls at the end of the year.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: March 1st gives 0 and January 1st gives 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Moves the origin from March 1st of year 0 to 1970-01-01: 1970-01-01 gives doe 135080 plus 4
    // eras of 146097, which is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

// The fields are counted as UTC, with no zone applied.
int64_t FieldsToSeconds(const TimeFields& f) {
    return DaysFromCivil(f.year, f.month, f.day) * 86400 + int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 +
           f.second;
}

uint32_t DateHourOf(const TimeFields& f) { return DateHourNumber(f.year, f.month, f.day, f.hour); }
uint32_t DateOf(const TimeFields& f) { return DateNumber(f.year, f.month, f.day); }

// A negative gap, where the clip ends before the recording starts, is never the same recording.
int SameRecordingByGap(int64_t gap) { return gap >= 0 && gap <= kMaxRecordingGap ? 1 : 0; }

}  // namespace

// Bit layout: seconds 0-5, minutes 6-11, hour 12-16, day 17-21, month 22-25, and the year offset
// from 2000 in bits 26-31.
TimeFields UnpackPackedTime(uint32_t t) {
    TimeFields f;
    f.second = int(t & 0x3F);
    f.minute = int((t >> 6) & 0x3F);
    f.hour = int((t >> 12) & 0x1F);
    f.day = int((t >> 17) & 0x1F);
    f.month = int((t >> 22) & 0x0F);
    f.year = int(t >> 26) + 2000;
    return f;
}

// Reverses the field order: the input holds the year in its lowest 6 bits and the seconds in bits
// 26-31.
uint32_t WapaTimeToPacked(uint32_t w) {
    const uint32_t year = w & 0x3F;
    const uint32_t month = (w >> 6) & 0x0F;
    const uint32_t day = (w >> 10) & 0x1F;
    const uint32_t hour = (w >> 15) & 0x1F;
    const uint32_t minute = (w >> 20) & 0x3F;
    const uint32_t second = (w >> 26) & 0x3F;
    return year << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}

TimeFields LocalBreakdown(uint32_t t) {
    const std::time_t v = static_cast<std::time_t>(int64_t(t));
    std::tm tm{};
    TimeFields f;
    // When the breakdown fails, a default TimeFields is returned.
    if (localtime_r(&v, &tm) == nullptr) return f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec;
    return f;
}

namespace {

// Days from 1970-01-01 to January 1st of the year (1970 or later).
uint32_t DaysBeforeYear(int year) {
    auto leapDays = [](int y) { return y / 4 - y / 100 + y / 400; };  // leap years in 1..y
    // For 1973: 365 * 3 plus the leap days in 1..1972 minus those in 1..1969, which is 478 - 477,
    // gives 1096.
    return uint32_t(365 * (year - 1970) + leapDays(year - 1) - leapDays(1969));
}

}  // namespace

// The breakdown is UTC with no zone. For example, t = 366 * 86400 gives days 366, year 1971 with
// 365 days before it, so the date is 1971-01-02 00:00:00.
TimeFields CalendarBreakdown(uint32_t t) {
    uint32_t days = t / 86400;
    const uint32_t rest = t % 86400;
    TimeFields f;
    // A year has at most 366 days, so this year is not past the right one; the
    // loop below takes the step or two that remain.
    f.year = 1970 + int(days / 366);
    days -= DaysBeforeYear(f.year);
    while (days >= uint32_t(IsLeapYear(f.year) ? 366 : 365)) {
        days -= IsLeapYear(f.year) ? 366 : 365;
        ++f.year;
    }
    f.month = 1;
    while (days >= uint32_t(MonthLength(f.year, f.month))) {
        days -= uint32_t(MonthLength(f.year, f.month));
        ++f.month;
    }
    f.day = int(days) + 1;
    f.hour = int(rest / 3600);
    f.minute = int(rest % 3600 / 60);
    f.second = int(rest % 60);
    return f;
}

// Fractions are dropped, and counts past 32 bits keep only their low 32 bits.
uint32_t MicrosecondsToUnixSeconds(uint64_t microseconds) { return uint32_t(microseconds / 1000000u); }

// Same layout as a packed time but with the full year, so it needs 64 bits. Because the fields are
// in descending significance, comparing two values compares their times.
uint64_t MaskTime(const TimeFields& f) {
    return uint64_t(uint32_t(f.year)) << 26 | uint64_t(uint32_t(f.month)) << 22 | uint64_t(uint32_t(f.day)) << 17 |
           uint64_t(uint32_t(f.hour)) << 12 | uint64_t(uint32_t(f.minute)) << 6 | uint64_t(uint32_t(f.second));
}

uint64_t PackedMaskTime(uint32_t t) { return uint64_t(t) + kYear2000Mask; }
uint64_t LocalMaskTime(uint32_t t) { return MaskTime(LocalBreakdown(t)); }
uint64_t CalendarMaskTime(uint32_t t) { return MaskTime(CalendarBreakdown(t)); }

// Drops minutes and seconds: the hour is in bits 0-4, the day 5-9, the month 10-13 and the full
// year from bit 14.
uint32_t PackedDateHourNumber(uint32_t t) { return (t >> 12) + kYear2000DateHour; }
// Also drops the hour, leaving its 5 bits zero.
uint32_t PackedDateNumber(uint32_t t) { return ((t >> 17) << 5) + kYear2000DateHour; }
uint32_t LocalDateHourNumber(uint32_t t) { return DateHourOf(LocalBreakdown(t)); }
uint32_t LocalDateNumber(uint32_t t) { return DateOf(LocalBreakdown(t)); }
uint32_t CalendarDateHourNumber(uint32_t t) { return DateHourOf(CalendarBreakdown(t)); }
uint32_t CalendarDateNumber(uint32_t t) { return DateOf(CalendarBreakdown(t)); }

std::string DateTimeText(const TimeFields& f) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    return buf;
}

std::string DateOnlyText(const TimeFields& f) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.year, f.month, f.day);
    return buf;
}

std::string PackedTimeText(uint32_t t) { return DateTimeText(UnpackPackedTime(t)); }
std::string PackedDateText(uint32_t t) { return DateOnlyText(UnpackPackedTime(t)); }
std::string LocalTimeText(uint32_t t) { return DateTimeText(LocalBreakdown(t)); }
std::string LocalDateText(uint32_t t) { return DateOnlyText(LocalBreakdown(t)); }
std::string LocalTimeTextOrUnknown(uint32_t t) { return t == 0 ? "unknown" : LocalTimeText(t); }
std::string LocalDateTextOrDate(uint32_t t) { return t == 0 ? "Date" : LocalDateText(t); }

// Only upper bounds are checked for month, day and time, so a month or day of 0 passes, as do hour
// 24 and minute or second 60.
int FieldsPlausible(const ScanSettings& settings, const TimeFields& f) {
    if (f.year < settings.yearStart || f.year > settings.EffectiveYearEnd()) return 0;
    if (f.month > 12 || f.day > 31) return 0;
    if (f.hour > 24 || f.minute > 60 || f.second > 60) return 0;
    return 1;
}

// The time 0 is never plausible.
int PackedCheckTime(const ScanSettings& settings, uint32_t t) {
    return t != 0 && FieldsPlausible(settings, UnpackPackedTime(t)) ? 1 : 0;
}

int LocalCheckTime(const ScanSettings& settings, uint32_t t) {
    return t != 0 && FieldsPlausible(settings, LocalBreakdown(t)) ? 1 : 0;
}

int CalendarCheckTime(const ScanSettings& settings, uint32_t t) {
    return t != 0 && FieldsPlausible(settings, CalendarBreakdown(t)) ? 1 : 0;
}

uint32_t PackedFromDateBytes(const ScanSettings& settings, int yearBase, const uint8_t date[6]) {
    const TimeFields f{yearBase + date[0], date[1], date[2], date[3], date[4], date[5]};
    if (!FieldsPlausible(settings, f)) return 0;
    // A year before 2000 packs as 2000, and a year past 2063 no longer fits in 6 bits and gives 0.
    // For example, yearBase 2000 with date[0] = 24 packs 24 << 26.
    const int year = std::max(f.year, 2000) - 2000;
    if (year > 63) return 0;
    return uint32_t(year) << 26 | uint32_t(f.month) << 22 | uint32_t(f.day) << 17 | uint32_t(f.hour) << 12 |
           uint32_t(f.minute) << 6 | uint32_t(f.second);
}

int64_t ElapsedSeconds(const TimeFields& from, const TimeFields& to) {
    return FieldsToSeconds(to) - FieldsToSeconds(from);
}

int64_t PackedElapsedSeconds(uint32_t from, uint32_t to) {
    return ElapsedSeconds(UnpackPackedTime(from), UnpackPackedTime(to));
}

int PackedIsSameRecording(CTaskEngine&, uint32_t recordingStart, uint32_t clipEnd) {
    // A missing time on either side counts as the same recording.
    if (recordingStart == 0 || clipEnd == 0) return 1;
    return SameRecordingByGap(PackedElapsedSeconds(recordingStart, clipEnd));
}

int LocalIsSameRecording(CTaskEngine&, uint32_t recordingStart, uint32_t clipEnd) {
    if (recordingStart == 0 || clipEnd == 0) return 1;
    // Unix seconds: the elapsed time is the plain difference, whatever the zone does.
    return SameRecordingByGap(int64_t(clipEnd) - int64_t(recordingStart));
}

int MaskRangesPass(const std::vector<MaskRange>& ranges, uint64_t start, uint64_t end) {
    if (ranges.empty()) return 1;
    for (const MaskRange& r : ranges)
        if (start < r.end && r.start < end) return 1;
    return 0;
}

int LocalInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end) {
    // A clip with neither time, or an empty file mask, always passes.
    if ((start == 0 && end == 0) || engine.fileMask.empty()) return 1;
    return MaskRangesPass(engine.fileMask, LocalMaskTime(start), LocalMaskTime(end));
}
