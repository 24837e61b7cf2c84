/*
 * Checks the text and day-number conversions of seconds counted from 1904-01-01 against a table of
 * known dates. Both the engine's file formatters and the free MP4 formatters are run. The
 * date-only form must match the first ten characters of the date-time text. One test changes the
 * process time zone and restores it afterwards, so results must not depend on the local zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "camera/engine/camera_task_engine.h"
#include "camera/engine/camera_time.h"
#include "common/date_keys.h"

namespace {

struct TimeCase {
    uint64_t seconds;
    const char* dateTime;
};

// Seconds since 1904-01-01, across leap days, century rules and the u32 end.
const TimeCase kTimeCases[] = {
    {0, "1904-01-01 00-00-00"},
    {86400, "1904-01-02 00-00-00"},
    {5097600, "1904-02-29 00-00-00"},
    {5183999, "1904-02-29 23-59-59"},
    {5184000, "1904-03-01 00-00-00"},
    {2082844800, "1970-01-01 00-00-00"},
    {3034672496, "2000-02-29 12-34-56"},
    {3702881472, "2021-05-03 10-11-12"},
    {3786911999, "2023-12-31 23-59-59"},
    {3786912000, "2024-01-01 00-00-00"},
    {4294967295, "2040-02-06 06-28-15"},
    {6190387199, "2100-02-28 23-59-59"},
    {6190387200, "2100-03-01 00-00-00"},
    {15657411723, "2400-02-29 01-02-03"},
    {255485145599, "9999-12-31 23-59-59"},
};

TEST(CameraTime, DateTimeAndDateTextsOnThe1904Base) {
    CCameraTaskEngine task;
    for (const auto& c : kTimeCases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(task.FormatFileDateTime(c.seconds), c.dateTime);
        // FormatFileDate takes 32 bits, so only rows up to 4294967295 (2040-02-06) are checked
        // there.
        if (c.seconds <= UINT32_MAX) {
            EXPECT_EQ(task.FormatFileDate(uint32_t(c.seconds)), std::string(c.dateTime, 10));
        }
    }
}

TEST(CameraTime, TextsIgnoreTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied now because a later setenv may overwrite the string getenv returned; a null old means
    // TZ was unset.
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    // 3786912000 is 2024-01-01 00:00 in UTC; if local time were used, this +5:30 zone would give
    // 05-30-00.
    EXPECT_EQ(FormatMp4DateTime(3786912000), "2024-01-01 00-00-00");
    EXPECT_EQ(FormatMp4Date(3786911999), "2023-12-31");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The far end of a 64-bit count gives a text, not a crash.
TEST(CameraTime, LargestCountsStillFormat) {
    EXPECT_FALSE(FormatMp4DateTime(UINT64_MAX).empty());
    EXPECT_FALSE(FormatMp4Date(UINT64_MAX).empty());
}

TEST(CameraTime, DateNumbersKeyTheStartDay) {
    EXPECT_EQ(Mp4DateNumber(0), DateNumber(1904, 1, 1));
    EXPECT_EQ(Mp4DateNumber(3702881472), DateNumber(2021, 5, 3));
    EXPECT_EQ(Mp4DateNumber(3786911999), DateNumber(2023, 12, 31));
    EXPECT_EQ(CCameraTaskEngine::FormatDateKey(DateNumber(2021, 5, 3)), "2021-05-03");
    // Day number 0 yields the placeholder text "Date" rather than a calendar day.
    EXPECT_EQ(CCameraTaskEngine::FormatDateKey(0), "Date");
}

}  // namespace
