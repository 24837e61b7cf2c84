/*
 * Tests the time helpers used by the analysers. Packed words hold year - 2000 at bit 26, then
 * month, day, hour, minute and second; they convert to texts, date keys and mask times, and a Wapa
 * word converts into one. A zone-free day calendar is checked against gmtime_r, while the Local
 * functions follow TZ, set per scope by ScopedTimeZone. Further tests pin plausibility against
 * year bounds, the 3600 s same-recording rule in packed and Unix forms, and the mask-range time
 * filter.
 */
#include "analysers/time_codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "engine/task_engine.h"

namespace {

// Fields are shifted but not masked: the year takes 6 bits (2000..2063), month 4, day 5, hour 5,
// minute 6, second 6.
uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
    return uint32_t(year - 2000) << 26 | uint32_t(month) << 22 | uint32_t(day) << 17 | uint32_t(hour) << 12 |
           uint32_t(minute) << 6 | uint32_t(second);
}

// Sets TZ for one scope and restores the previous value.
class ScopedTimeZone {
public:
    // tzset makes the C library reread TZ, so later local-time calls see the new zone.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset, so the destructor unsets it again instead of setting an empty
    // value.
    std::optional<std::string> old_;
};

ScanSettings Years(int start, int end) {
    ScanSettings s;
    s.yearStart = start;
    s.yearEnd = end;
    return s;
}

TEST(PackedTime, BreaksDownIntoFieldsKeysAndTexts) {
    const uint32_t t = 0x4D2D7B5E;
    EXPECT_EQ(UnpackPackedTime(t), (TimeFields{2019, 4, 22, 23, 45, 30}));
    EXPECT_EQ(t, Packed(2019, 4, 22, 23, 45, 30));
    EXPECT_EQ(PackedTimeText(t), "2019-04-22 23-45-30");
    EXPECT_EQ(PackedDateText(t), "2019-04-22");
    // Shifting out the 12 time bits leaves year - 2000 at bit 14; adding 2000 << 14 = 32768000
    // makes the full-year date-hour key.
    EXPECT_EQ(PackedDateHourNumber(t), (t >> 12) + 32768000u);
    EXPECT_EQ(PackedDateHourNumber(t), DateHourNumber(2019, 4, 22, 23));
    EXPECT_EQ(PackedDateNumber(t), DateNumber(2019, 4, 22));
    EXPECT_EQ(PackedMaskTime(t), MaskTime({2019, 4, 22, 23, 45, 30}));
    // Mask time keeps the full year at bit 26, so it equals the packed word plus 2000 << 26 =
    // 0x1F40000000.
    EXPECT_EQ(PackedMaskTime(t), uint64_t(t) + 0x1F40000000ull);
    // Time 0 is year 2000 with month and day 0.
    EXPECT_EQ(PackedTimeText(0), "2000-00-00 00-00-00");
    EXPECT_EQ(PackedDateText(0), "2000-00-00");
    // The largest fields still format fully.
    EXPECT_EQ(PackedTimeText(0xFFFFFFFFu), "2063-15-31 31-63-63");
}

TEST(PackedTime, WapaWordHoldsTheFieldsInReverseOrder) {
    // Wapa puts year - 2000 in bits 0..5, then month at 6, day at 10, hour at 15, minute at 20 and
    // second at 26.
    const uint32_t wapa = 19u | 4u << 6 | 22u << 10 | 23u << 15 | 45u << 20 | 30u << 26;
    EXPECT_EQ(WapaTimeToPacked(wapa), Packed(2019, 4, 22, 23, 45, 30));
    EXPECT_EQ(WapaTimeToPacked(0), 0u);
}

TEST(MaskTimeForm, PutsEachFieldInItsBits) {
    EXPECT_EQ(MaskTime({2019, 4, 22, 23, 45, 30}),
              (2019ull << 26) | (4ull << 22) | (22ull << 17) | (23ull << 12) | (45ull << 6) | 30ull);
    // Later times give larger values across every field.
    EXPECT_LT(MaskTime({2019, 12, 31, 23, 59, 59}), MaskTime({2020, 1, 1, 0, 0, 0}));
    EXPECT_LT(MaskTime({2020, 1, 31, 23, 59, 59}), MaskTime({2020, 2, 1, 0, 0, 0}));
}

TEST(DayCalendar, MatchesTheGregorianCalendarWithoutZone) {
    struct Case {
        uint32_t t;
        TimeFields want;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},   // 2000 is a leap year by the 400 rule
        {4107542400u, {2100, 3, 1, 0, 0, 0}},  // 2100 is not
        {1555976730, {2019, 4, 22, 23, 45, 30}},
        {0xFFFFFFFFu, {2106, 2, 7, 6, 28, 15}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalendarBreakdown(c.t), c.want) << c.t;
        EXPECT_EQ(CalendarMaskTime(c.t), MaskTime(c.want)) << c.t;
    }
    EXPECT_EQ(CalendarDateHourNumber(1555976730), DateHourNumber(2019, 4, 22, 23));
    EXPECT_EQ(CalendarDateNumber(1555976730), DateNumber(2019, 4, 22));
    // The calendar agrees with the library's UTC conversion across the whole range,
    // and at every turn of a year.
    auto agrees = [](uint64_t v) {
        const std::time_t tt = std::time_t(v);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        const TimeFields want{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        ASSERT_EQ(CalendarBreakdown(uint32_t(v)), want) << v;
    };
    // Steps of 9999991 sample the whole 32-bit range at uneven points.
    for (uint64_t v = 0; v <= 0xFFFFFFFFull; v += 9999991) agrees(v);
    for (int year = 1971; year <= 2106; ++year) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mday = 1;
        // timegm reads tm as UTC, so newYear is the first second of that year regardless of TZ.
        const uint64_t newYear = uint64_t(timegm(&tm));
        agrees(newYear - 1);
        if (newYear <= 0xFFFFFFFFull) agrees(newYear);
    }
    EXPECT_EQ(MicrosecondsToUnixSeconds(1555976730ull * 1000000 + 999999), 1555976730u);
    // Division by 10^6 is followed by a cut to 32 bits: 2^32 + 5 seconds becomes 5.
    EXPECT_EQ(MicrosecondsToUnixSeconds((1ull << 32) * 1000000 + 5000000), 5u);
}

TEST(LocalTime, TextsAndKeysUnderUtc) {
    ScopedTimeZone tz("UTC0");
    struct Case {
        uint32_t t;
        const char* time;
        const char* date;
        const char* timeOrUnknown;
        const char* dateOrDate;
    };
    // Time 0 gives the epoch in the plain texts but "unknown" and "Date" in the OrUnknown and
    // OrDate forms.
    const Case cases[] = {
        {0, "1970-01-01 00-00-00", "1970-01-01", "unknown", "Date"},
        {1555976730, "2019-04-22 23-45-30", "2019-04-22", "2019-04-22 23-45-30", "2019-04-22"},
        {0xFFFFFFFFu, "2106-02-07 06-28-15", "2106-02-07", "2106-02-07 06-28-15", "2106-02-07"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocalTimeText(c.t), c.time);
        EXPECT_EQ(LocalDateText(c.t), c.date);
        EXPECT_EQ(LocalTimeTextOrUnknown(c.t), c.timeOrUnknown);
        EXPECT_EQ(LocalDateTextOrDate(c.t), c.dateOrDate);
    }
    EXPECT_EQ(LocalDateHourNumber(1555976730), DateHourNumber(2019, 4, 22, 23));
    EXPECT_EQ(LocalDateNumber(1555976730), DateNumber(2019, 4, 22));
    // Both name the same instant, so local mask time under UTC equals the packed form's.
    EXPECT_EQ(LocalMaskTime(1555976730), PackedMaskTime(0x4D2D7B5E));
}

TEST(LocalTime, FollowsTheMachineZoneAndIsRestored) {
    {
        // JST-9 is nine hours ahead of UTC, so time 0 reads as 09-00-00 and the date moves on a
        // day.
        ScopedTimeZone tz("JST-9");
        EXPECT_EQ(LocalTimeText(0), "1970-01-01 09-00-00");
        EXPECT_EQ(LocalTimeText(1555976730), "2019-04-23 08-45-30");
        EXPECT_EQ(LocalDateText(1555976730), "2019-04-23");
        EXPECT_EQ(LocalDateTextOrDate(1555976730), "2019-04-23");
        // Time 0 stays "unknown" in any zone.
        EXPECT_EQ(LocalTimeTextOrUnknown(0), "unknown");
        EXPECT_EQ(LocalDateHourNumber(1555976730), DateHourNumber(2019, 4, 23, 8));
        EXPECT_EQ(LocalMaskTime(1555976730), MaskTime({2019, 4, 23, 8, 45, 30}));
        // The day calendar takes no zone.
        EXPECT_EQ(CalendarBreakdown(1555976730), (TimeFields{2019, 4, 22, 23, 45, 30}));
    }
    // After the inner scope the previous TZ is back; UTC0 is then set for the final check.
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(LocalTimeText(0), "1970-01-01 00-00-00");
}

TEST(Plausibility, YearBoundsFollowTheSettings) {
    const ScanSettings upTo2022 = Years(2010, 2022);
    // EffectiveYearEnd of default settings stands for the current year; the "keeps 2023" case
    // needs it past 2023.
    const int thisYear = ScanSettings{}.EffectiveYearEnd();
    ASSERT_GE(thisYear, 2024);
    const ScanSettings upToNow = Years(2010, 0);
    const ScanSettings from2000 = Years(2000, 2022);
    struct Case {
        const char* what;
        const ScanSettings& settings;
        uint32_t packed;
        int want;
    };
    // Bounds are inclusive whole years. Month must not exceed 12, but hour 24, minute 60 and
    // second 60 still pass, while 25 and 61 fail. Word 0, with month and day 0, fails even with a
    // start year of 2000.
    const Case cases[] = {
        {"last second of the year end", upTo2022, Packed(2022, 12, 31, 23, 59, 59), 1},
        {"first second after the year end", upTo2022, Packed(2023, 1, 1, 0, 0, 0), 0},
        {"first second of the year start", upTo2022, Packed(2010, 1, 1, 0, 0, 0), 1},
        {"before the year start", upTo2022, Packed(2009, 12, 31, 23, 59, 59), 0},
        {"year end 0 takes the current year", upToNow, Packed(thisYear, 6, 1, 0, 0, 0), 1},
        {"year end 0 refuses the next year", upToNow, Packed(thisYear + 1, 1, 1, 0, 0, 0), 0},
        {"year end 0 keeps 2023", upToNow, Packed(2023, 1, 1, 0, 0, 0), 1},
        {"month 13", upTo2022, Packed(2020, 13, 1, 0, 0, 0), 0},
        {"day 31 hour 24 minute 60 second 60", upTo2022, Packed(2020, 12, 31, 24, 60, 60), 1},
        {"hour 25", upTo2022, Packed(2020, 1, 1, 25, 0, 0), 0},
        {"minute 61", upTo2022, Packed(2020, 1, 1, 0, 61, 0), 0},
        {"second 61", upTo2022, Packed(2020, 1, 1, 0, 0, 61), 0},
        {"time 0", from2000, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PackedCheckTime(c.settings, c.packed), c.want) << c.what;

    ScopedTimeZone tz("UTC0");
    struct UnixCase {
        uint32_t t;
        int want;
    };
    // These cases lie on either side of upTo2022's bounds; the Local and Calendar checks agree
    // under UTC.
    const UnixCase unixCases[] = {{1672531199, 1}, {1672531200, 0}, {1262303999, 0}, {1555976730, 1}, {0, 0}};
    for (const UnixCase& c : unixCases) {
        EXPECT_EQ(LocalCheckTime(upTo2022, c.t), c.want) << c.t;
        EXPECT_EQ(CalendarCheckTime(upTo2022, c.t), c.want) << c.t;
    }
    // With year end 0 the calendar check takes a time past 2022 but refuses 4107542400, a time in
    // 2100.
    EXPECT_EQ(CalendarCheckTime(upToNow, 1672531200), 1);
    EXPECT_EQ(CalendarCheckTime(upToNow, 4107542400u), 0);
}

TEST(Plausibility, LocalCheckUsesTheLocalYear) {
    const uint32_t t = 1672529400;  // 2022-12-31 23:30 UTC, 2023-01-01 00:30 in CET
    const ScanSettings upTo2022 = Years(2010, 2022);
    {
        ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
        // The local check uses the CET year, already past the year end; the calendar check uses
        // UTC and passes.
        EXPECT_EQ(LocalCheckTime(upTo2022, t), 0);
        EXPECT_EQ(CalendarCheckTime(upTo2022, t), 1);
    }
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(LocalCheckTime(upTo2022, t), 1);
}

TEST(SameRecording, PackedGapIsElapsedSeconds) {
    CTaskEngine engine;
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t end;
        int64_t gap;
        int same;
    };
    // Gaps are true elapsed seconds across month, year and leap-day turns; one recording needs a
    // gap from 0 to 3600 inclusive. A full year after a date in 2019 is 366 days because 2020
    // holds a leap day.
    const Case cases[] = {
        {"3600 s joins", Packed(2019, 4, 22, 10, 0, 0), Packed(2019, 4, 22, 11, 0, 0), 3600, 1},
        {"3601 s does not", Packed(2019, 4, 22, 10, 0, 0), Packed(2019, 4, 22, 11, 0, 1), 3601, 0},
        {"equal times join", Packed(2019, 4, 22, 10, 0, 0), Packed(2019, 4, 22, 10, 0, 0), 0, 1},
        {"end before start", Packed(2019, 4, 22, 10, 0, 0), Packed(2019, 4, 22, 9, 59, 59), -1, 0},
        {"across a month end", Packed(2019, 1, 31, 23, 59, 30), Packed(2019, 2, 1, 0, 0, 10), 40, 1},
        {"across a month end, 3600 s", Packed(2019, 4, 30, 23, 30, 0), Packed(2019, 5, 1, 0, 30, 0), 3600, 1},
        {"across a month end, 3601 s", Packed(2019, 4, 30, 23, 30, 0), Packed(2019, 5, 1, 0, 30, 1), 3601, 0},
        {"19 days apart", Packed(2019, 1, 13, 10, 0, 0), Packed(2019, 2, 1, 10, 0, 30), 19 * 86400 + 30, 0},
        {"across a year end", Packed(2019, 12, 31, 23, 30, 0), Packed(2020, 1, 1, 0, 10, 0), 2400, 1},
        {"leap day counts", Packed(2020, 2, 28, 23, 30, 0), Packed(2020, 3, 1, 0, 10, 0), 86400 + 2400, 0},
        {"no leap day", Packed(2019, 2, 28, 23, 30, 0), Packed(2019, 3, 1, 0, 10, 0), 2400, 1},
        {"same day, next year", Packed(2019, 4, 22, 10, 0, 0), Packed(2020, 4, 22, 10, 0, 0), 366 * 86400, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackedElapsedSeconds(c.start, c.end), c.gap) << c.what;
        EXPECT_EQ(PackedIsSameRecording(engine, c.start, c.end), c.same) << c.what;
    }
    // A missing time never splits.
    EXPECT_EQ(PackedIsSameRecording(engine, 0, Packed(2019, 4, 22, 10, 0, 0)), 1);
    EXPECT_EQ(PackedIsSameRecording(engine, Packed(2019, 4, 22, 10, 0, 0), 0), 1);
    // Garbage fields roll over instead of failing.
    EXPECT_EQ(PackedElapsedSeconds(Packed(2019, 12, 31, 0, 0, 0), Packed(2019, 13, 1, 0, 0, 0)), 86400);
    EXPECT_EQ(PackedElapsedSeconds(Packed(2019, 3, 0, 0, 0, 0), Packed(2019, 3, 1, 0, 0, 0)), 86400);
}

TEST(SameRecording, LocalGapIsElapsedSecondsInAnyZone) {
    CTaskEngine engine;
    const uint32_t t = 1616891400;  // 2021-03-28 00:30 UTC: 01:30 CET, an hour before summer time
    struct Case {
        uint32_t start;
        uint32_t end;
        int same;
    };
    const Case cases[] = {
        {t, t + 3600, 1}, {t, t + 3601, 0}, {t, t - 1, 0}, {t, t, 1}, {0, t, 1}, {t, 0, 1}, {0, 0, 1},
        {1590969600, 1591056000, 0},  // a day apart
    };
    // Same-recording checks on Unix times must give the same answers in every zone.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "JST-9"}) {
        ScopedTimeZone tz(zone);
        for (const Case& c : cases)
            EXPECT_EQ(LocalIsSameRecording(engine, c.start, c.end), c.same) << zone << " " << c.start << " " << c.end;
    }
    // Over the switch to summer time the wall clock moves two hours in one.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalTimeText(t), "2021-03-28 01-30-00");
    EXPECT_EQ(LocalTimeText(t + 3600), "2021-03-28 03-30-00");
}

TEST(TimeFilter, KeepsRecordingsThatOverlapAnyRange) {
    ScopedTimeZone tz("UTC0");
    CTaskEngine engine;
    const uint32_t day1 = 1590969600, day2 = 1591056000, day3 = 1591142400;  // 2020-06-01..03 00:00
    // An empty mask keeps every recording.
    EXPECT_EQ(LocalInTimeFilter(engine, day1, day1 + 600), 1) << "empty mask";
    engine.fileMask = {{LocalMaskTime(day1), LocalMaskTime(day1 + 3600)},
                       {LocalMaskTime(day3), LocalMaskTime(day3 + 3600)}};
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t end;
        int keep;
    };
    // Overlap is strict: touching a range at either end does not keep a recording, and spanning
    // one does. Both times 0 are kept.
    const Case cases[] = {
        {"inside the first range", day1 + 60, day1 + 120, 1},
        {"inside the second range only", day3 + 60, day3 + 120, 1},
        {"between the ranges", day2, day2 + 600, 0},
        {"ends where a range starts", day3 - 600, day3, 0},
        {"starts where a range ends", day1 + 3600, day1 + 4000, 0},
        {"spans a range", day1 - 60, day2, 1},
        {"both times 0", 0, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalInTimeFilter(engine, c.start, c.end), c.keep) << c.what;
    // With no ranges, MaskRangesPass passes any pair of times.
    EXPECT_EQ(MaskRangesPass({}, 5, 6), 1);
}

TEST(TimeFilter, ComparesLocalWallClock) {
    CTaskEngine engine;
    const uint32_t t = 1555976730;  // 2019-04-22 23:45:30 UTC, 2019-04-23 08:45:30 in JST
    // The range is written in JST wall-clock terms, so the same Unix times pass only while TZ is
    // JST-9.
    engine.fileMask = {{MaskTime({2019, 4, 23, 8, 0, 0}), MaskTime({2019, 4, 23, 9, 0, 0})}};
    {
        ScopedTimeZone tz("JST-9");
        EXPECT_EQ(LocalInTimeFilter(engine, t, t + 60), 1);
    }
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(LocalInTimeFilter(engine, t, t + 60), 0);
}

}  // namespace
