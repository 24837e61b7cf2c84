// The field trial's reading of a repair log and its matching of frames: a
// misread range or bound would let a loss pass as named or a late frame as
// within its bound.
#include <gtest/gtest.h>

#include "bench/repair_trial_checks.h"

using namespace trial;

namespace {

const std::string kPath = "/tmp/case-12-34/damaged-5.mp4";

struct LogCase {
    const char* name;
    std::string line;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t unlisted;
    std::vector<std::pair<uint64_t, double>> bounds;
    bool loss;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class ReadLogTest : public testing::TestWithParam<LogCase> {};

TEST_P(ReadLogTest, RangesBoundsAndLossLines) {
    const LogCase& c = GetParam();
    const LogFacts f = ReadLog({c.line}, kPath);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const ByteRange& r : f.named) ranges.push_back({r.from, r.to});
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(f.unlistedBytes, c.unlisted);
    std::vector<std::pair<uint64_t, double>> bounds;
    for (const StatedBound& b : f.bounds) bounds.push_back({b.from, b.seconds});
    EXPECT_EQ(bounds, c.bounds);
    EXPECT_EQ(!f.lossLines.empty(), c.loss);
}

const LogCase kLogCases[] = {
    {"skip", kPath + ": bytes 6707-8192 skipped, no unit or sound reads there (1485 bytes)", {{6707, 8192}}, 0, {}, true},
    {"list_and_more",
     kPath + ": video track lost about 3 pictures (0.12 s) in bytes 100-200, 300-400 and 2 more ranges",
     {{100, 200}, {300, 400}}, 0, {}, true},
    {"unlisted", kPath + ": 3 more ranges left out, 5000 bytes, not listed", {}, 5000, {}, true},
    {"bound_after_byte",
     kPath + ": the pictures and sound after byte 4096 may be off by up to 0.25 s: the time lost in bytes 10-4096 is "
             "estimated from their size",
     {{10, 4096}}, 0, {{4096, 0.25}}, true},
    {"bound_everywhere",
     kPath + ": the start of the file is lost: the pictures and sound start together at the first key frame kept, and "
             "the sound may be off against the pictures by up to 0.08 s",
     {}, 0, {{0, 0.08}}, true},
    {"nothing_skipped", kPath + ": 0 bytes skipped, 0 resynchronisations", {}, 0, {}, false},
    {"track_not_carried",
     kPath + ": track 3 (meta) left out: only video and sound are carried; 120 of its samples stepped over in the media data",
     {}, 0, {}, false},
    {"digits_in_paths", "Repaired " + kPath + " -> /out/case-12-34/damaged-5_repaired.mp4 (750 frames; 750 decode cleanly)",
     {}, 0, {}, false},
    {"sound_left_out", kPath + ": bytes 10-20 left out, sound that does not split into packets (10 bytes)", {{10, 20}}, 0, {},
     true},
};

INSTANTIATE_TEST_SUITE_P(Lines, ReadLogTest, testing::ValuesIn(kLogCases),
                         [](const testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

TEST(TrialBounds, LossesBeforeAByteAddUp) {
    LogFacts f;
    f.bounds = {{1000, 0.2}, {5000, 0.1}, {0, 0.05}};
    EXPECT_DOUBLE_EQ(BoundAt(f, 999), 0.05);
    EXPECT_DOUBLE_EQ(BoundAt(f, 1000), 0.25);
    EXPECT_DOUBLE_EQ(BoundAt(f, 6000), 0.35);
}

TEST(TrialMatch, EachFrameUsedOnceNearestInTime) {
    // Two equal frames (a still picture) and one the output lacks.
    const std::vector<Timed> original = {{"a", 0.0}, {"s", 1.0}, {"s", 2.0}, {"b", 3.0}};
    const std::vector<Timed> output = {{"a", 0.0}, {"s", 2.04}, {"s", 2.08}, {"s", 2.12}, {"x", 2.5}};
    const auto pairs = MatchByHash(original, output);
    // The third "s" has no original left; "x" none at all; "b" is missing.
    const std::vector<std::pair<size_t, size_t>> expected = {{0, 0}, {1, 2}, {2, 1}};
    EXPECT_EQ(pairs, expected);
}

TEST(TrialRanges, OverlapIsHalfOpen) {
    const std::vector<ByteRange> r = {{100, 200}};
    EXPECT_FALSE(Overlaps(r, 200, 300));
    EXPECT_FALSE(Overlaps(r, 50, 100));
    EXPECT_TRUE(Overlaps(r, 199, 300));
    EXPECT_TRUE(Overlaps(r, 50, 101));
}

}  // namespace
