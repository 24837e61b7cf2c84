// A picture other pictures are predicted from lost inside its group (its
// bytes zeroed): the pictures decoded after it but shown before it keep
// their own times, and every other picture too. Its count is missing from
// those the pictures after it carry; a writer that counts only the pictures
// it holds shows them one place late. In short groups the next key frame
// ends the counts that tell, a few pictures after the loss.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct AnchorCase {
    const char* name;
    int bFrames;
    const char* pyramid;  // x264's b-pyramid
    int group;            // pictures from one key frame to the next
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

// Still bars, 25 fps, as an MP4 with no sound.
bool MakeClip(const std::string& path, double seconds, const AnchorCase& c) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i smptebars=size=320x240:rate=25:duration="
        << seconds << " -c:v libx264 -threads 1 -preset medium -g " << c.group << " -bf " << c.bFrames
        << " -x264-params b-pyramid=" << c.pyramid << " -pix_fmt yuv420p -f mp4 '" << path << "'";
    return RunQuiet(cmd.str());
}

class LostAnchorOrderTest : public testing::TestWithParam<AnchorCase> {};

TEST_P(LostAnchorOrderTest, PicturesAfterItKeepTheirTimes) {
    const AnchorCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mp4"), reference = dir.File("reference.mp4");
    ASSERT_TRUE(MakeClip(original, 4, c) && MakeClip(reference, 2, c)) << "ffmpeg failed";
    const std::vector<TimedPacket> packets = PacketsOf(original, "v:0");
    // A picture in the middle of the clip that the next one decoded is shown before.
    size_t hit = 0;
    for (size_t i = 60; i + 1 < packets.size() && hit == 0; ++i)
        if (!packets[i].key && packets[i + 1].t < packets[i].t) hit = i;
    ASSERT_NE(hit, 0u) << "no picture shown after the one decoded next";
    Bytes damaged = ReadAll(original);
    std::fill(damaged.begin() + long(packets[hit].pos), damaged.begin() + long(packets[hit].pos + packets[hit].size), 0);
    ZeroMovieHeader(damaged);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined(), out = r.out;
    ASSERT_TRUE(fs::exists(out)) << log;
    // Every picture but the one lost, in decoding order, at its own time.
    const std::vector<TimedPacket> got = PacketsOf(out, "v:0");
    ASSERT_EQ(got.size() + 1, packets.size()) << log;
    const double start = got.front().t - packets.front().t;
    for (size_t k = 0; k < got.size(); ++k) {
        const TimedPacket& want = packets[k < hit ? k : k + 1];
        ASSERT_EQ(got[k].hash, want.hash) << "picture " << k << "\n" << log;
        EXPECT_NEAR(got[k].t - start, want.t, 0.001) << "picture " << k << " (decoded " << (k < hit ? k : k + 1)
                                                      << ", the lost one " << hit << ")\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, LostAnchorOrderTest,
                         testing::Values(AnchorCase{"ThreeBFramesPyramid", 3, "normal", 50},
                                         AnchorCase{"ThreeBFramesFlat", 3, "none", 50},
                                         AnchorCase{"TwoBFramesFlat", 2, "none", 50},
                                         AnchorCase{"TwoBFramesShortGroups", 2, "none", 12},
                                         AnchorCase{"ThreeBFramesPyramidShortGroups", 3, "normal", 12}),
                         [](const testing::TestParamInfo<AnchorCase>& i) { return std::string(i.param.name); });

}  // namespace
