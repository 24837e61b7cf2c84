// Much of a group lost (its bytes zeroed) from a few pictures after its key
// frame: past the loss a picture is kept, and the pictures decoded after
// it that are shown before it are left out with their time kept (their
// counts, read against those before the loss, repeat them). Their
// places stay: the picture kept is shown after them, at its own time, not
// in the place of the first of them.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "common/sequence_set.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct LeftOutCase {
    const char* name;
    const char* codec;  // encoder and its B-frame options
};

void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }

class LeftOutOrderTest : public testing::TestWithParam<LeftOutCase> {};

TEST_P(LeftOutOrderTest, PictureKeptIsShownAtItsTime) {
    const LeftOutCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mp4"), reference = dir.File("reference.mp4");
    ASSERT_TRUE(MakeMovingBars(original, 6, c.codec, 100) && MakeMovingBars(reference, 2, c.codec, 100))
        << "ffmpeg failed";
    const std::vector<TimedPacket> packets = PacketsOf(original, "v:0");
    // Pictures 7 on lost up to a picture before which the two decoded after
    // it are shown, within the first group. Its count, read modulo the
    // range against those before the loss, lies just above theirs, and the
    // next one's is one of theirs: the pictures after it are left out.
    std::array<ParameterSetList, 3> sets;
    VideoSetsOf(ReadAll(original), false, sets);
    ASSERT_FALSE(sets[0].entries.empty());
    SequenceFacts facts;
    ASSERT_TRUE(ReadSequenceFacts(2, sets[0].entries[0].data(), sets[0].entries[0].size(), facts));
    const int64_t wrap = int64_t(1) << facts.orderBits;
    auto count = [&](size_t i) { return (2 * std::llround((packets[i].t - packets[0].t) * 25)) % wrap; };
    std::set<int64_t> before;
    for (size_t i = 0; i < 7; ++i) before.insert(count(i));
    size_t kept = 0, key = 8;
    while (key < packets.size() && !packets[key].key) ++key;
    ASSERT_LT(key, packets.size());
    for (size_t i = 8; i + 2 < key && kept == 0; ++i)
        if (packets[i + 1].t < packets[i].t && packets[i + 2].t < packets[i].t && count(i) > *before.rbegin() &&
            count(i) - *before.rbegin() < wrap / 2 && before.count(count(i + 1)) > 0)
            kept = i;
    ASSERT_NE(kept, 0u) << "no picture in the first group whose count lies so";
    Bytes damaged = ReadAll(original);
    std::fill(damaged.begin() + long(packets[7].pos), damaged.begin() + long(packets[kept].pos), 0);
    ZeroMovieHeader(damaged);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined(), out = r.out;
    ASSERT_TRUE(fs::exists(out)) << log;
    // The pictures before the loss at their own times; the one kept after it
    // as far before the next key frame as in the file.
    const std::vector<TimedPacket> got = PacketsOf(out, "v:0");
    ASSERT_FALSE(got.empty()) << log;
    std::map<std::string, size_t> index;
    for (size_t k = 0; k < packets.size(); ++k) index.emplace(packets[k].hash, k);
    const double start = got.front().t - packets.front().t;
    double keptAt = -1, nextKeyAt = -1;
    for (const TimedPacket& p : got) {
        const auto i = index.find(p.hash);
        if (i == index.end()) continue;
        if (i->second < 7) {
            EXPECT_NEAR(p.t - start, packets[i->second].t, 0.001) << "picture " << i->second << "\n" << log;
        }
        if (i->second == kept) keptAt = p.t;
        if (i->second > kept && packets[i->second].key && nextKeyAt < 0) nextKeyAt = p.t;
    }
    ASSERT_GE(keptAt, 0) << "the picture after the loss was not kept\n" << log;
    ASSERT_GE(nextKeyAt, 0) << log;
    // Against the next key frame, whose time carries the same estimate.
    EXPECT_NEAR(nextKeyAt - keptAt, packets[key].t - packets[kept].t, 0.001) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, LeftOutOrderTest,
    testing::Values(LeftOutCase{"TwoBPyramid", "-c:v libx264 -preset medium -bf 2 -x264-params b-adapt=0:b-pyramid=normal"}),
    [](const testing::TestParamInfo<LeftOutCase>& i) { return std::string(i.param.name); });

}  // namespace
