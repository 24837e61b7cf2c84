#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "engine/task_types.h"

class CTaskEngine;

// A time as a family breaks it down: full year, month 1-12, day 1-31.
struct TimeFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const TimeFields&) const = default;
};

// Breakdowns of the time encodings.
// PackedTime: second bits 0-5, minute 6-11, hour 12-16, day 17-21, month 22-25, year - 2000 26-31.
TimeFields UnpackPackedTime(uint32_t t);
// The WAPA word holds the same fields in the opposite order (year - 2000 in bits 0-5).
uint32_t WapaTimeToPacked(uint32_t word);
// Unix seconds through the local-time conversion (64-bit time value).
TimeFields LocalBreakdown(uint32_t t);
// Unix seconds through the 1970 day calendar, without a time zone.
TimeFields CalendarBreakdown(uint32_t t);
// Microseconds since 1970 to Unix seconds: the low 32 bits of the quotient.
uint32_t MicrosecondsToUnixSeconds(uint64_t microseconds);

// year << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second.
uint64_t MaskTime(const TimeFields& f);
uint64_t PackedMaskTime(uint32_t t);
uint64_t LocalMaskTime(uint32_t t);
uint64_t CalendarMaskTime(uint32_t t);

// Low halves of ClipKey (with hour) and FileDateKey (hour 0).
uint32_t PackedDateHourNumber(uint32_t t);
uint32_t PackedDateNumber(uint32_t t);
uint32_t LocalDateHourNumber(uint32_t t);
uint32_t LocalDateNumber(uint32_t t);
uint32_t CalendarDateHourNumber(uint32_t t);
uint32_t CalendarDateNumber(uint32_t t);

// "%04d-%02d-%02d %02d-%02d-%02d" and "%04d-%02d-%02d" of a breakdown.
std::string DateTimeText(const TimeFields& f);
std::string DateOnlyText(const TimeFields& f);

// Text routines of the dispatch.
std::string PackedTimeText(uint32_t t);
std::string PackedDateText(uint32_t t);
std::string LocalTimeText(uint32_t t);
std::string LocalDateText(uint32_t t);
std::string LocalTimeTextOrUnknown(uint32_t t);  // "unknown" for 0
std::string LocalDateTextOrDate(uint32_t t);     // "Date" for 0

// Plausibility of a frame time: not 0, year from the year start to the year end
// (0 there meaning the current year), month <= 12, day <= 31, hour <= 24,
// minute and second <= 60. Results 1 plausible, 0 not.
int FieldsPlausible(const ScanSettings& settings, const TimeFields& f);
int PackedCheckTime(const ScanSettings& settings, uint32_t t);
int LocalCheckTime(const ScanSettings& settings, uint32_t t);
int CalendarCheckTime(const ScanSettings& settings, uint32_t t);

// The PackedTime of six date bytes (year - yearBase, month, day, hour, minute,
// second) when they are plausible, else 0. A year before 2000 packs as 2000; one
// past 2063 does not fit the packed year and gives 0.
uint32_t PackedFromDateBytes(const ScanSettings& settings, int yearBase, const uint8_t date[6]);

// Seconds elapsed from one breakdown to another on the Gregorian calendar;
// negative when "to" lies before "from". Out-of-range months and days roll over.
int64_t ElapsedSeconds(const TimeFields& from, const TimeFields& to);
int64_t PackedElapsedSeconds(uint32_t from, uint32_t to);

// The longest gap from a recording's start to a joining clip's end.
constexpr int64_t kMaxRecordingGap = 3600;

// 1 when either time is 0 or the clip ends 0 to 3600 s after the recording starts.
int PackedIsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipEnd);
int LocalIsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipEnd);

// The file mask: 1 when the list is empty or the span from start to end
// (MaskTime form) overlaps any range of the list (start < range end and
// range start < end).
int MaskRangesPass(const std::vector<MaskRange>& ranges, uint64_t start, uint64_t end);
// Mask filter of local-time recordings; 1 also when both times are 0.
int LocalInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);
