// Random bytes over pictures inside a long group, no key picture among them:
// the pictures after them up to the next key picture are kept with their
// order counts raised, so their samples differ from the file's. The line that
// says so names where they lie in the file and which frames of the output
// they are: every raised sample, lowered back, is one of the file's pictures
// in those bytes, at one of those frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/repair_trial_checks.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/order_count.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct RaisedClip {
    const char* name;
    bool hevc;
    const char* video;  // ffmpeg's video options
};

void PrintTo(const RaisedClip& c, std::ostream* os) { *os << c.name; }

const RaisedClip kClips[] = {
    {"H264_CAVLC_2B", false, "-c:v libx264 -preset medium -x264-params cabac=0 -bf 2 -g 50 -sc_threshold 0"},
    {"H264_CABAC_3B", false, "-c:v libx264 -preset superfast -bf 3 -g 50 -sc_threshold 0"},
};

std::string MakeClip(const RaisedClip& c, const std::string& path, int seconds) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
           "'testsrc2=size=320x240:rate=30:duration="
        << seconds << ",noise=alls=20:allf=t:all_seed=5,format=yuv420p' -threads 1 " << c.video << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

Bytes Noise(size_t n) {
    Bytes b(n);
    uint32_t x = 93;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

class RaisedCountsTest : public testing::TestWithParam<RaisedClip> {};

TEST_P(RaisedCountsTest, LineNamesTheFramesAndBytesRaised) {
    const RaisedClip& c = GetParam();
    TempDir dir;
    const std::string original = MakeClip(c, dir / "original.mp4", 4);
    const std::string reference = MakeClip(c, dir / "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    ASSERT_EQ(video.size(), 120u);
    // Pictures 60-84 of the second group (key pictures at 0, 50, 100) random.
    ASSERT_TRUE(video[50].key && video[100].key);
    for (size_t i = 55; i < 90; ++i) ASSERT_FALSE(video[i].key) << i;
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const size_t from = size_t(video[60].pos), to = size_t(video[85].pos);
    const Bytes noise = Noise(to - from);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << log;
    const std::string line = "order counts of the ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string text = log.substr(at, log.find('\n', at) - at);
    unsigned long long n = 0, first = 0, last = 0, a = 0, b = 0;
    unsigned by = 0, range = 0;
    const bool one = text.find(" picture (frame ") != std::string::npos;
    const int read = one ? std::sscanf(text.c_str(), "order counts of the %llu picture (frame %llu) in bytes %llu-%llu raised by %u (modulo %u)",
                                       &n, &first, &a, &b, &by, &range)
                         : std::sscanf(text.c_str(), "order counts of the %llu pictures (frames %llu-%llu) in bytes %llu-%llu raised by %u (modulo %u)",
                                       &n, &first, &last, &a, &b, &by, &range);
    ASSERT_EQ(read, one ? 6 : 7) << text;
    if (one) last = first;
    ASSERT_EQ(last - first + 1, n) << text;
    ASSERT_GT(range, 0u);

    // The file's pictures in the bytes named: as many as the line says, each
    // found at one of the frames named, lowered back.
    std::vector<const TimedPacket*> inRange;
    for (const TimedPacket& p : video)
        if (size_t(p.pos) >= a && size_t(p.pos) + p.size <= b) inRange.push_back(&p);
    EXPECT_EQ(inRange.size(), n) << text;
    const Bytes out = ReadAll(r.out);
    std::array<ParameterSetList, 3> sets;
    ASSERT_NO_FATAL_FAILURE(VideoSetsOf(out, c.hevc, sets));
    SliceOrderCounts counts(c.hevc, sets[c.hevc ? 1 : 0].entries, sets[c.hevc ? 2 : 1].entries);
    const std::vector<TimedPacket> written = PacketsOf(r.out, "v:0");
    ASSERT_LT(last, written.size());
    std::set<size_t> found;
    const Bytes file = ReadAll(original);
    for (unsigned long long k = first; k <= last; ++k) {
        std::vector<uint8_t> lowered;
        ASSERT_TRUE(counts.RaiseSample(out.data() + written[k].pos, written[k].size, 4, range - by, lowered)) << k;
        for (size_t i = 0; i < inRange.size(); ++i)
            if (lowered.size() == inRange[i]->size &&
                std::equal(lowered.begin(), lowered.end(), file.begin() + inRange[i]->pos))
                found.insert(i);
    }
    EXPECT_EQ(found.size(), inRange.size()) << text << "\n" << log;

    // The trial's reading of the log names every picture changed.
    std::vector<std::string> lines;
    for (const auto& [l, colour] : r.sink.lines) lines.push_back(l);
    const trial::LogFacts facts = trial::ReadLog(lines, dir / "damaged.mp4");
    for (const TimedPacket* p : inRange)
        EXPECT_TRUE(trial::Overlaps(facts.named, size_t(p->pos), size_t(p->pos) + p->size)) << p->pos;
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, RaisedCountsTest, testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
