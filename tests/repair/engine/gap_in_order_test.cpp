// Bytes of something else inserted inside a picture of a group with
// B-frames: that picture is lost, and the time put in for its bytes is an
// estimate far above the one picture. The pictures decoded after it that
// its order shows before a picture decoded ahead of the loss have their
// places told by their counts: they keep their own times, and the time
// estimated goes after the pictures of that order. Put in before them, it
// shows them after the picture they come before, and late.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct GapCase {
    const char* name;
    const char* codec;  // encoder and its B-frame options
    uint32_t inserted;  // random bytes put inside the picture
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class GapInOrderTest : public testing::TestWithParam<GapCase> {};

TEST_P(GapInOrderTest, PicturesShownBeforeThoseAheadKeepTheirTimes) {
    const GapCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mp4"), reference = dir.File("reference.mp4");
    // Groups of 25 that end in a B-frame.
    ASSERT_TRUE(MakeMovingBars(original, 4, c.codec, 25) && MakeMovingBars(reference, 2, c.codec, 25))
        << "ffmpeg failed";
    const std::vector<TimedPacket> packets = PacketsOf(original, "v:0");
    // A picture past the middle whose next one decoded, the last of its
    // group, is shown before a picture decoded ahead of it.
    size_t hit = 0;
    for (size_t i = packets.size() / 2; i + 2 < packets.size() && hit == 0; ++i) {
        if (packets[i].key || packets[i + 1].key || !packets[i + 2].key) continue;
        for (size_t k = i - 1; k > 0 && !packets[k].key && hit == 0; --k)
            if (packets[k].t > packets[i + 1].t) hit = i;
    }
    ASSERT_NE(hit, 0u) << "no picture shown before one decoded ahead of the one before it";
    // Those decoded after the hit picture and shown before one decoded ahead of it.
    double ahead = 0;
    for (size_t k = 0; k < hit; ++k) ahead = std::max(ahead, packets[k].t);
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const auto mdat = FindTopBox(damaged, "mdat");
    ASSERT_TRUE(mdat.has_value() && mdat->headerSize == 8);
    const uint64_t at = packets[hit].pos + packets[hit].size / 2;
    Bytes noise(c.inserted);
    uint32_t x = 12345;
    for (uint8_t& v : noise) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    damaged.insert(damaged.begin() + long(at), noise.begin(), noise.end());
    Bytes size;
    PutBE32(size, uint32_t(mdat->size + c.inserted));
    std::copy(size.begin(), size.end(), damaged.begin() + long(mdat->offset));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined(), out = r.out;
    ASSERT_TRUE(fs::exists(out)) << log;
    const std::vector<TimedPacket> got = PacketsOf(out, "v:0");
    ASSERT_FALSE(got.empty()) << log;
    std::map<std::string, double> written;
    for (const TimedPacket& p : got) written.emplace(p.hash, p.t);
    const double start = got.front().t - packets.front().t;
    size_t checked = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
        if (k == hit || (k > hit && packets[k].t >= ahead)) continue;
        const auto w = written.find(packets[k].hash);
        ASSERT_NE(w, written.end()) << "picture " << k << " not written\n" << log;
        checked += k > hit ? 1 : 0;
        EXPECT_NEAR(w->second - start, packets[k].t, 0.001) << "picture " << k << " (the one lost " << hit << ")\n" << log;
    }
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, GapInOrderTest,
    testing::Values(GapCase{"UltrafastThreeB", "-c:v libx264 -preset ultrafast -coder 0 -bf 3", 6144},
                    GapCase{"ThreeBPyramid", "-c:v libx264 -preset medium -bf 3 -x264-params b-adapt=0:b-pyramid=normal",
                            6144},
                    GapCase{"H265ThreeB",
                            "-c:v libx265 -tag:v hvc1 -x265-params log-level=error:bframes=3:b-adapt=0:pools=1:frame-threads=1",
                            6144}),
    [](const testing::TestParamInfo<GapCase>& i) { return std::string(i.param.name); });

}  // namespace
