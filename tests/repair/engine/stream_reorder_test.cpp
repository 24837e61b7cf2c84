// An encoder set for B-frames codes busy pictures as P pictures alone and
// still ones with B-frames between: a reference of busy pictures shows no
// reordering, yet the file's still pictures are reordered. Their display
// order comes from the stream, whatever the reference's samples showed.
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct Encoder {
    const char* name;
    const char* options;
};

const Encoder kEncoders[] = {
    {"x264_cavlc_2b", "-c:v libx264 -preset superfast -coder 0 -bf 2"},
    {"x264_cabac_3b", "-c:v libx264 -preset veryfast -bf 3"},
    {"x264_cabac_2b_pyramid", "-c:v libx264 -preset medium -bf 2 -x264-params b-pyramid=normal"},
};

// `busy` seconds of grain (no B-frames chosen), then `still` seconds of one
// grey picture (B-frames chosen), 320x240 25 fps in groups of 12.
std::string Make(const std::string& path, const Encoder& e, int busy, int still) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -filter_complex '"
        << "nullsrc=s=320x240:r=25:d=" << busy << ",geq=random(1)*255:128:128,format=yuv420p[a];";
    if (still > 0)
        cmd << "color=c=gray:s=320x240:r=25:d=" << still << ",format=yuv420p[b];[a][b]concat=n=2:v=1:a=0[v]' ";
    else
        cmd << "[a]null[v]' ";
    cmd << "-map '[v]' " << e.options << " -threads 1 -g 12 -pix_fmt yuv420p -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// True where some packet is shown before one decoded ahead of it.
bool Reordered(const std::string& path) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                                     path + "'"));
    long long last = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const long long pts = std::stoll(line);
        if (pts < last) return true;
        last = pts;
    }
    return false;
}

class StreamReorderTest : public testing::TestWithParam<Encoder> {};

TEST_P(StreamReorderTest, StillPicturesAfterBusyOnesShownInTheirOrder) {
    TempDir dir;
    const std::string original = Make(dir / "original.mp4", GetParam(), 3, 3);
    const std::string reference = Make(dir / "reference.mp4", GetParam(), 2, 0);
    ASSERT_FALSE(original.empty());
    ASSERT_FALSE(reference.empty());
    // The case itself: the reference's samples keep decoding order, the file's do not.
    ASSERT_FALSE(Reordered(reference));
    ASSERT_TRUE(Reordered(original));

    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    ASSERT_EQ(r.result.filesDone, 1) << r.sink.Joined();

    const std::vector<TimedPacket> truth = PicturesOf(original), out = PicturesOf(r.out);
    ASSERT_EQ(truth.size(), 150u);
    EXPECT_EQ(out.size(), truth.size());
    EXPECT_EQ(ExactWithin(truth, out, 0.01), truth.size()) << r.sink.Joined();
}

INSTANTIATE_TEST_SUITE_P(Encoders, StreamReorderTest, testing::ValuesIn(kEncoders),
                         [](const testing::TestParamInfo<Encoder>& i) { return std::string(i.param.name); });

}  // namespace
