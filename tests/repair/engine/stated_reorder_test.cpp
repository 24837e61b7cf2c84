// A group's key frame and the picture after it lost (zeroed), and the next
// picture's count damaged to one no picture before the loss carries, below
// theirs (as bytes of something else read as a slice do). The sequence set
// states how many pictures a decoder may hold back; a count that would show
// a picture before more of those decoded ahead of it than that is no order
// to sort by. Sorted among them, it pushes every picture of the group before
// the loss one place or more late.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/order_count.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct ReorderCase {
    const char* name;
    const char* codec;  // encoder and its B-frame options
    int group;
    bool last;  // the last group's key frame, else one in the middle
};

void PrintTo(const ReorderCase& c, std::ostream* os) { *os << c.name; }

class StatedReorderTest : public testing::TestWithParam<ReorderCase> {};

TEST_P(StatedReorderTest, PicturesBeforeTheLossKeepTheirTimes) {
    const ReorderCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mp4"), reference = dir.File("reference.mp4");
    ASSERT_TRUE(MakeMovingBars(original, 4, c.codec, c.group) && MakeMovingBars(reference, 2, c.codec, c.group))
        << "ffmpeg failed";
    const std::vector<TimedPacket> packets = PacketsOf(original, "v:0");
    ASSERT_FALSE(packets.empty());
    // A key frame with three pictures after it in its group, the last or
    // one past the middle.
    size_t hit = 0;
    for (size_t i = packets.size() / 2; i + 4 < packets.size(); ++i)
        if (packets[i].key) {
            hit = i;
            if (!c.last) break;
        }
    ASSERT_NE(hit, 0u);
    for (size_t i = hit + 1; i <= hit + 3; ++i) ASSERT_FALSE(packets[i].key) << "group too short after " << hit;
    ASSERT_LT(packets[hit + 2].t, packets[hit + 1].t) << "the picture after the key frame's next is not shown before it";
    Bytes damaged = ReadAll(original);
    const uint64_t from = packets[hit].pos, to = packets[hit + 1].pos + packets[hit + 1].size;
    ASSERT_EQ(uint64_t(packets[hit].pos + packets[hit].size), uint64_t(packets[hit + 1].pos)) << "sound between";
    std::fill(damaged.begin() + long(from), damaged.begin() + long(to), 0);
    // The next picture's count one step of the counts' range below its own:
    // the same length, odd where the encoder's counts are even.
    const bool hevc = std::string(c.codec).find("265") != std::string::npos;
    std::array<ParameterSetList, 3> sets;
    VideoSetsOf(damaged, hevc, sets);
    const size_t sps = hevc ? 1 : 0;
    SliceOrderCounts counts(hevc, sets[sps].entries, sets[sps + 1].entries);
    ASSERT_GT(counts.Range(), 0u);
    const TimedPacket& next = packets[hit + 2];
    std::vector<uint8_t> changed;
    for (uint32_t below = 1; below < 8 && changed.size() != next.size; ++below) {
        changed.clear();
        ASSERT_TRUE(counts.RaiseSample(damaged.data() + next.pos, next.size, 4, counts.Range() - below, changed));
    }
    ASSERT_EQ(changed.size(), size_t(next.size)) << "no count below of the same length";
    std::copy(changed.begin(), changed.end(), damaged.begin() + long(next.pos));
    ZeroMovieHeader(damaged);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined(), out = r.out;
    ASSERT_TRUE(fs::exists(out)) << log;
    // Every picture decoded before the loss, in decoding order, at its own time.
    const std::vector<TimedPacket> got = PacketsOf(out, "v:0");
    ASSERT_GE(got.size(), hit) << log;
    const double start = got.front().t - packets.front().t;
    for (size_t k = 0; k < hit; ++k) {
        ASSERT_EQ(got[k].hash, packets[k].hash) << "picture " << k << "\n" << log;
        EXPECT_NEAR(got[k].t - start, packets[k].t, 0.001) << "picture " << k << " (the key frame lost " << hit << ")\n"
                                                          << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, StatedReorderTest,
    testing::Values(
        ReorderCase{"X264ThreeBPyramidLast", "-c:v libx264 -preset medium -bf 3 -x264-params b-pyramid=normal", 12, true},
        ReorderCase{"X264ThreeBPyramidMiddle", "-c:v libx264 -preset medium -bf 3 -x264-params b-pyramid=normal", 12,
                    false},
        ReorderCase{"X264TwoBFlatLast", "-c:v libx264 -preset veryfast -coder 0 -bf 2 -x264-params b-pyramid=none", 25,
                    true},
        ReorderCase{"X265ThreeBLast",
                    "-c:v libx265 -tag:v hvc1 -x265-params log-level=error:bframes=3:pools=1:frame-threads=1", 12,
                    true}),
    [](const testing::TestParamInfo<ReorderCase>& i) { return std::string(i.param.name); });

}  // namespace
