// The field trial's reading of a repair log and its checks of a repair: a
// misread range or bound would let a loss pass as named or a late frame as
// within its bound, and each check fails a crafted wrong repair.
#include <gtest/gtest.h>

#include <cmath>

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
    {"maybe_after_last",
     kPath + ": video track may have lost up to 5000 pictures in bytes 700-9000 after the last picture kept, or none: "
             "nothing after them tells",
     {{700, 9000}}, 0, {}, true},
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

// Three packets of equal bytes, the middle one inside a named range, and two
// copies written: the copy missing is the one the line names, in any order
// of the packets; with none named, the file's order holds.
TEST(TrialRanges, EqualPacketsMissingAreTheNamedOnes) {
    const std::vector<ByteRange> named = {{100, 200}};
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {{{0, 17}, {150, 167}, {300, 317}}, {0, 2, 1}},
        {{{150, 167}, {0, 17}, {300, 317}}, {1, 2, 0}},
        {{{0, 17}, {300, 317}, {400, 417}}, {0, 1, 2}},
        {{{90, 101}, {199, 210}, {200, 210}}, {2, 0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(CopiesTakenInOrder(named, c.spans), c.order);
    // Two copies for three packets: the last taken is missing.
    EXPECT_EQ(CopiesTakenInOrder(named, cases[0].spans).back(), 1u);
}

TEST(TrialRanges, OverlapIsHalfOpen) {
    const std::vector<ByteRange> r = {{100, 200}};
    EXPECT_FALSE(Overlaps(r, 200, 300));
    EXPECT_FALSE(Overlaps(r, 50, 100));
    EXPECT_TRUE(Overlaps(r, 199, 300));
    EXPECT_TRUE(Overlaps(r, 50, 101));
}

// What a line tells of losses and silence.
TEST(TrialToldLosses, CountsAndSilenceOfTheLines) {
    const std::vector<std::string> lines = {
        kPath + ": video track lost about 8 pictures (0.32 s) in bytes 95242158-95394519",
        kPath + ": video track lost about 1 picture (0.04 s) in bytes 10-20; the count may be off by up to 0.08 s: 2 "
                "pictures kept among those bytes, with bytes lost after each, may be none of the file's",
        kPath + ": sound track 1 (aac) lost about 17 frames (0.36 s) in bytes 10-20; the sound after them moves with "
                "the pictures, and the count may be off by up to 0.13 s",
        kPath + ": sound track 2 (aac) lost about 2 chunks (0.10 s) in bytes 30-40; the sound after them keeps its time",
        kPath + ": sound track 1 (aac): 0.256 s of silence written in place of sound lost, at 1.000-1.128 s, "
                "3.500-3.628 s and 2 more places of /out/case-7/damaged_repaired.mp4",
        kPath + ": the sound starts about 0.28 s before the first picture kept (the head of the file is lost)",
    };
    const LogFacts f = ReadLog(lines, kPath);
    EXPECT_DOUBLE_EQ(f.soundStart, -0.28);
    EXPECT_TRUE(std::isnan(ReadLog({lines[0]}, kPath).soundStart));
    EXPECT_EQ(f.picturesTold, 9u);
    EXPECT_EQ(f.soundFramesTold, 17u);
    EXPECT_DOUBLE_EQ(f.soundCountOff, 0.13);
    EXPECT_DOUBLE_EQ(f.pictureCountOff, 0.08);
    ASSERT_EQ(f.silence.size(), 1u);
    EXPECT_DOUBLE_EQ(f.silence[0].seconds, 0.256);
    const std::vector<std::pair<double, double>> at = {{1.0, 1.128}, {3.5, 3.628}};
    EXPECT_EQ(f.silence[0].at, at);
    EXPECT_TRUE(f.silence[0].more);
    // The sound count's bound holds for sound, not for the pictures; the
    // pictures' count's bound for their count alone.
    EXPECT_DOUBLE_EQ(BoundAt(f, UINT64_MAX, true), 0.13);
    EXPECT_DOUBLE_EQ(BoundAt(f, UINT64_MAX), 0.0);
}

// A line naming another recording answers for its pictures only where the
// picture it names is the other recording's; the original's pictures it
// answers for are those after the last of its own written before that one.
TEST(TrialOtherRecording, LineAnswersOnlyWhereTrue) {
    const std::vector<std::string> lines = {
        kPath + ": from frame 3 on, the 4 frames are another recording's (its parameter sets differ from the file's): "
                "none of them is counted clean"};
    const LogFacts f = ReadLog(lines, kPath);
    EXPECT_EQ(f.otherFrom, 3u);
    EXPECT_EQ(ReadLog({kPath + ": video track lost about 1 picture (0.04 s) in bytes 1-2"}, kPath).otherFrom, UINT64_MAX);

    const std::vector<std::string> original = {"a", "b", "c", "d", "e", "f"};
    const std::set<std::string> foreign = {"x", "y"};
    struct Row {
        std::vector<std::string> output;
        uint64_t from;
        size_t toldFrom;
    };
    const Row rows[] = {
        {{"a", "b", "c", "x", "y"}, 3, 3},  // d, e, f overwritten
        {{"a", "c", "b", "x", "y"}, 3, 3},  // reordered: the latest of its own counts
        {{"a", "b", "c", "d", "x"}, 3, SIZE_MAX},  // frame 3 is the file's own: the line is untrue
        {{"a", "b", "x"}, 5, SIZE_MAX},            // past the output
    };
    for (const Row& r : rows) EXPECT_EQ(OtherRecordingToldFrom(r.from, r.output, original, foreign), r.toldFrom);
    // A still picture's packets are alike: each stands for the first of
    // the original's not yet taken, not for the last.
    const std::vector<std::string> still = {"a", "s", "s", "s", "b", "s", "s"};
    const Row stillRows[] = {
        {{"a", "s", "s", "x", "y"}, 3, 3},
        {{"a", "s", "s", "s", "b", "x"}, 5, 5},
        {{"a", "s", "x"}, 2, 2},
    };
    for (const Row& r : stillRows) EXPECT_EQ(OtherRecordingToldFrom(r.from, r.output, still, foreign), r.toldFrom);
}

// Four pictures at 25 a second; the output stores them in decoding order.
struct CleanCase {
    const char* name;
    std::vector<Timed> output;           // decoded, at presentation times
    std::vector<double> sampleTimes;     // of the stored pictures, decoding order
    std::vector<uint8_t> counted;        // 1 clean, 2 no error seen
    uint64_t wrong;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class TrialCleanTest : public testing::TestWithParam<CleanCase> {};

const std::vector<Timed> kOriginal = {{"a", 0.0}, {"b", 0.04}, {"c", 0.08}, {"d", 0.12}};

TEST_P(TrialCleanTest, EachCleanPictureIsTheOriginalsAtItsPlace) {
    const CleanCase& c = GetParam();
    // Half a picture either way.
    const std::vector<double> allowed(kOriginal.size(), 0.021);
    EXPECT_EQ(CleanButNotExact(c.counted, c.sampleTimes, kOriginal, c.output, allowed), c.wrong);
}

const CleanCase kCleanCases[] = {
    {"all_right", {{"a", 0.0}, {"b", 0.04}, {"c", 0.08}, {"d", 0.12}}, {0.0, 0.04, 0.08, 0.12}, {1, 1, 1, 1}, 0},
    // As many clean as exact, but the clean ones are the wrong pictures.
    {"counted_clean_wrong_picture",
     {{"a", 0.0}, {"b", 0.04}, {"x", 0.08}, {"y", 0.12}},
     {0.0, 0.04, 0.08, 0.12},
     {0, 0, 1, 1},
     2},
    // Two pictures swapped in time: every frame an original one, none in place.
    {"swapped_in_time", {{"b", 0.0}, {"a", 0.04}, {"c", 0.08}, {"d", 0.12}}, {0.0, 0.04, 0.08, 0.12}, {1, 1, 1, 1}, 2},
    // The same original picture written twice, both counted clean.
    {"written_twice", {{"a", 0.0}, {"a", 0.04}, {"c", 0.08}, {"d", 0.12}}, {0.0, 0.04, 0.08, 0.12}, {1, 1, 1, 1}, 1},
    // Counted clean but never shown.
    {"clean_not_shown", {{"a", 0.0}, {"b", 0.04}}, {0.0, 0.04, 0.08}, {1, 1, 1}, 1},
    // Wrong pictures told only as showing no error, or after a loss.
    {"no_error_seen_is_no_claim", {{"x", 0.0}, {"y", 0.04}}, {0.0, 0.04}, {2, 0}, 0},
    // Verdicts for fewer pictures than stored: the count is wrong as a whole.
    {"verdicts_do_not_fit", {{"a", 0.0}, {"b", 0.04}}, {0.0, 0.04}, {1}, 1},
};

INSTANTIATE_TEST_SUITE_P(Pictures, TrialCleanTest, testing::ValuesIn(kCleanCases),
                         [](const testing::TestParamInfo<CleanCase>& i) { return std::string(i.param.name); });

TEST(TrialSound, EveryPacketOriginalOrInTheSilenceTold) {
    const double frame = 0.1;
    const std::vector<Timed> original = {{"s0", 0.0}, {"s1", 0.1}, {"s2", 0.2}, {"s3", 0.3}};
    // s1 and s2 lost; two packets of silence written in their place.
    const std::vector<Timed> output = {{"s0", 0.0}, {"z", 0.1}, {"z", 0.2}, {"s3", 0.3}};
    struct {
        const char* name;
        std::vector<SilenceTold> told;
        uint64_t wrong;
    } rows[] = {
        {"no line", {}, 2},
        {"named place", {{0.2, {{0.1, 0.3}}, false}}, 0},
        {"place too short", {{0.2, {{0.1, 0.2}}, false}}, 1},
        {"length told too short", {{0.1, {{0.1, 0.3}}, false}}, 1},
        {"more places unlisted", {{0.2, {}, true}}, 0},
        {"unlisted share too short", {{0.3, {{0.5, 0.7}}, true}}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SoundNotOriginal(original, output, frame, r.told), r.wrong);
    }
    // A packet of another recording is never silence.
    const std::vector<Timed> foreign = {{"s0", 0.0}, {"s1", 0.1}, {"s2", 0.2}, {"s3", 0.3}, {"q", 0.4}};
    EXPECT_EQ(SoundNotOriginal(original, foreign, frame, {}), 1u);
}

TEST(TrialSound, FixedSizeSoundBytesOriginalOrSilence) {
    // 16-bit stereo: 4 bytes a sample; the original's sound a ramp, no block of it repeated.
    std::string original;
    for (int i = 0; i < 4096; ++i) original += char(i * 7 % 251 + 1);
    const std::string silence(256, '\0'), text(480, 't');
    std::string noise;
    for (int i = 0; i < 480; ++i) noise += char((i * 131 + 17) * 89 % 256);
    struct {
        const char* name;
        std::string output;
        uint64_t foreign;
    } rows[] = {
        {"the original", original, 0},
        // Sound dropped shifts what follows by whole samples, not by blocks.
        {"a loss closed up", original.substr(0, 1000) + original.substr(1404), 0},
        {"silence in a loss's place", original.substr(0, 1000) + silence + original.substr(1256), 0},
        // Each seam leaves one block that is neither.
        {"silence and a seam", original.substr(0, 1010) + silence + original.substr(1266), 0},
        {"noise kept as sound", original.substr(0, 1024) + noise + original.substr(1024), 480},
        {"noise at the end", original + noise, 480},
        // A block of one byte, as text of one letter, reads as silence: only
        // bytes that vary are judged.
        {"a run of one byte", original.substr(0, 1024) + text, 0},
        {"too short to judge", noise.substr(0, 95), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ForeignSoundBytes(original, r.output, 4), r.foreign);
    }
}

TEST(TrialSound, FixedSizePacketKeptInOrderOrAtItsTime) {
    // 1-byte samples at 100 a second; four packets of 10, the second listed
    // 0.05 s after the first one ends (a gap in the file's own times).
    std::string original;
    for (int i = 0; i < 40; ++i) original += char(i * 7 % 251 + 1);
    const std::vector<Timed> packets = {{"a", 0.0}, {"b", 0.15}, {"c", 0.25}, {"d", 0.35}};
    const std::vector<uint32_t> sizes = {10, 10, 10, 10};
    const std::string gap(5, '\0'), other(10, 'x');
    struct {
        const char* name;
        std::string output;
        double start;
        std::vector<bool> kept;
        std::vector<double> allowed = {};
    } rows[] = {
        {"packed with no gap", original, 0, {true, true, true, true}},
        {"silence where the times leave a gap", original.substr(0, 10) + gap + original.substr(10), 0, {true, true, true, true}},
        {"silence of the wrong length", original.substr(0, 10) + gap + gap.substr(0, 1) + original.substr(10), 0, {true, false, false, false}},
        {"a packet replaced", original.substr(0, 10) + gap + other + original.substr(20), 0, {true, false, true, true}},
        {"the output starting later", gap + original.substr(10), 0.1, {false, true, true, true}},
        {"cut short", original.substr(0, 10) + gap + original.substr(10, 15), 0, {true, true, false, false}},
        // Silence of an estimated length before the last two: they are 0.03 s late.
        {"moved within the bound stated", original.substr(0, 10) + gap + original.substr(10, 10) + gap.substr(0, 3) + original.substr(20),
         0, {true, true, true, true}, {0, 0, 0.05, 0.05}},
        {"moved beyond the bound stated", original.substr(0, 10) + gap + original.substr(10, 10) + gap.substr(0, 3) + original.substr(20),
         0, {true, true, false, false}, {0, 0, 0.02, 0.02}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(FixedSoundKept(original, r.output, packets, sizes, r.start, 100, 1, r.allowed), r.kept);
    }
}

TEST(TrialLossCount, ALossToldMustHaveHappened) {
    struct {
        const char* name;
        uint64_t told, least, most;
        double bound;
        bool holds;
    } rows[] = {
        {"right", 20, 20, 20, 0, true},
        {"touched pictures count either way", 21, 20, 22, 0, true},
        {"none lost, none told", 0, 0, 0, 0, true},
        // Bytes inserted: the pictures continue, whatever the bound says.
        {"none lost, some told", 82, 0, 0, 16.06, false},
        {"off within the bound", 25, 20, 20, 0.2, true},
        {"off beyond the bound", 914, 580, 580, 0.04 * 100, false},
        {"too few beyond the bound", 1, 99, 99, 0.04, false},
        // Pictures left out by other lines are named there, not counted here.
        {"no count told", 0, 5, 5, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(LossCountFault("pictures", r.told, r.least, r.most, r.bound, 0.04).empty(), r.holds);
    }
}

}  // namespace

namespace {

// Samples of 4-byte lengths and units: which refresh the decoder. An H.264 I
// picture without IDR slice or recovery point does not, though a muxer marks
// it as a key.
TEST(RefreshesDecoder, IdrRecoveryPointAndRandomAccessPicturesOnly) {
    struct Sample {
        const char* name;
        std::vector<uint8_t> bytes;
        bool hevc, refreshes;
    };
    const Sample kSamples[] = {
        {"H.264 IDR", {0, 0, 0, 3, 0x65, 0x88, 0x84}, false, true},
        {"H.264 SEI, then IDR", {0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x84}, false, true},
        {"H.264 I slice, not IDR", {0, 0, 0, 3, 0x41, 0x88, 0x84}, false, false},
        {"H.264 user data SEI, then I slice", {0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x41, 0x88, 0x84}, false, false},
        {"H.264 recovery point, then I slice", {0, 0, 0, 3, 0x06, 0x06, 0x01, 0, 0, 0, 3, 0x41, 0x88, 0x84}, false, true},
        {"H.264 length past the sample", {0, 0, 0, 9, 0x65, 0x88, 0x84}, false, false},
        {"H.265 IDR", {0, 0, 0, 3, 0x26, 0x01, 0xAF}, true, true},
        {"H.265 CRA", {0, 0, 0, 3, 0x2A, 0x01, 0xAF}, true, true},
        {"H.265 trailing picture", {0, 0, 0, 3, 0x02, 0x01, 0xD0}, true, false},
        {"empty", {}, false, false},
    };
    for (const Sample& s : kSamples)
        EXPECT_EQ(RefreshesDecoder(s.bytes.data(), s.bytes.size(), s.hevc), s.refreshes) << s.name;
}

}  // namespace
