/*
 * Tests the text formatting helpers with tables of inputs and expected strings: byte sizes and
 * durations in growing units, local time text, fixed-size character fields converted to UTF-8, and
 * single path components made safe to use as file names.
 */
#include "common/text_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Sizes are divided by 1024 while one more unit fits. Negative sizes are never scaled, as -4096
// shows.
TEST(TextUtils, ByteSizeTable) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // 1048575 stays in KB because the unit is picked before rounding: 1048575 / 1024 = 1023.999,
    // printed as 1024.00. INT64_MAX / 2^60 is just under 8 and rounds to 8.00 EB.
    const Case cases[] = {
        {0, "0.00 Bytes"},
        {1, "1.00 Bytes"},
        {1023, "1023.00 Bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {int64_t(1) << 40, "1.00 TB"},
        {int64_t(1) << 50, "1.00 PB"},
        {int64_t(1) << 60, "1.00 EB"},
        {INT64_MAX, "8.00 EB"},
        {-5, "-5.00 Bytes"},
        {-4096, "-4096.00 Bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(TextUtils, DurationTable) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // Under 60 seconds the text is a whole number. Minutes, hours and days get one decimal, so
    // 3599 s is 59.98 minutes, printed as 60.0. Negative values stay in seconds.
    const Case cases[] = {
        {0, "0 Seconds"},        {59, "59 Seconds"},    {60, "1.0 Minutes"}, {90, "1.5 Minutes"},
        {3599, "60.0 Minutes"},  {3600, "1.0 Hours"},   {86399, "24.0 Hours"}, {86400, "1.0 Days"},
        {-3, "-3 Seconds"},      {172800, "2.0 Days"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(TextUtils, LocalTimeText) {
    // ctest runs with TZ=UTC; 2021-03-05 14:07:09 UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatLocalTimeText(1614953229), "2021-03-05 14-07-09");
    EXPECT_EQ(FormatLocalTimeText(0), "1970-01-01 00-00-00");
    // The clock value is unknown, so only the 19-character length and separator positions are
    // checked: '-' at 4 and 13, a space at 10.
    const std::string now = FormatNowText();
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now[13], '-');
}

TEST(TextUtils, AnsiFieldStopsAtFirstZero) {
    // A zeroed field holds no text, so the result is empty.
    std::array<char, 255> field{};
    EXPECT_EQ(AnsiToString(field.data(), 255), "");
    std::memcpy(field.data(), "ST1000", 6);
    EXPECT_EQ(AnsiToString(field.data(), 255), "ST1000");
    // Only byteCount bytes are read even without a terminator.
    EXPECT_EQ(AnsiToString("ABCDEF", 3), "ABC");
    // A null pointer and a zero count both give an empty string rather than a read.
    EXPECT_EQ(AnsiToString(nullptr, 10), "");
    EXPECT_EQ(AnsiToString("abc", 0), "");
}

TEST(TextUtils, AnsiConvertsLatin1AndKeepsUtf8) {
    // 0xE9 alone is Latin-1 e-acute; as UTF-8 it is C3 A9.
    EXPECT_EQ(AnsiToString("caf\xE9", 4), "caf\xC3\xA9");
    EXPECT_EQ(AnsiToString("caf\xC3\xA9", 5), "caf\xC3\xA9");
    // A UTF-8 sequence cut by the field end is not valid UTF-8: read as Latin-1.
    EXPECT_EQ(AnsiToString("a\xC3\xA9", 2), "a\xC3\x83");
}

}  // namespace

namespace {

// Path separators, control characters and runs of dots become underscores one for one, so the
// length is kept. A single dot inside a name stays. An empty name becomes one underscore.
TEST(TextUtils, SafePathComponentTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"2019-05-01", "2019-05-01"}, {"a.dav", "a.dav"},   {"..", "__"},         {".", "_"},
        {"", "_"},                    {"a/b\\c", "a_b_c"},  {"../../etc", "______etc"}, {"x\ty\x7f", "x_y_"},
        {"a...b", "a___b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SafePathComponent(in), out) << in;
}

}  // namespace
