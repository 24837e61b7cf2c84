// The judge of a picture after which nothing reads, against the plain way
// (every picture kept): on every encoder variant, no intact picture decoded
// on its own is judged broken, B and P pictures without their references
// included; the same pictures with their bytes from a third on replaced by
// random bytes are judged broken in most cases (where not, the picture
// stays, as it would without the judge).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/reference_reader.h"
#include "repair/engine/slice_data_judge.h"

using namespace fixtures;

namespace {

struct Encoder {
    const char* name;
    const char* video;  // ffmpeg's video options
};

const Encoder kEncoders[] = {
    {"x264 High, 3 B-frames in a pyramid", "-c:v libx264 -preset veryfast -g 12 -bf 3 -x264-params b-pyramid=normal"},
    {"x264 Baseline", "-c:v libx264 -preset ultrafast -profile:v baseline -g 12"},
    {"x264 Main, CAVLC, 2 B-frames", "-c:v libx264 -preset veryfast -profile:v main -coder 0 -g 12 -bf 2"},
    {"x264 weighted prediction, 4 references", "-c:v libx264 -preset veryfast -g 12 -x264-params weightp=2:ref=4"},
    {"x264 four slices a picture", "-c:v libx264 -preset veryfast -g 12 -bf 2 -x264-params slices=4"},
    {"x264 interlaced", "-c:v libx264 -preset veryfast -g 12 -bf 2 -x264-params interlaced=1:tff=1"},
    {"x264 intra refresh", "-c:v libx264 -preset veryfast -bf 0 -x264-params intra-refresh=1:keyint=12"},
    {"x264 4:4:4 with scaling lists", "-c:v libx264 -preset veryfast -g 12 -bf 2 -x264-params cqm=jvt"},
};

TEST(SliceDataJudge, IntactPicturesOfEveryEncoderAreWholeAndRandomTailsBroken) {
    TempDir dir;
    for (const Encoder& e : kEncoders) {
        SCOPED_TRACE(e.name);
        const std::string clip = dir / "clip.mp4";
        const std::string pixels = std::string(e.video).find("cqm") != std::string::npos ? "yuv444p" : "yuv420p";
        ASSERT_TRUE(RunQuiet("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:"
                             "duration=1,noise=alls=12:allf=t " + std::string(e.video) + " -pix_fmt " + pixels +
                             " -f mp4 '" + clip + "'"));
        const Bytes file = ReadAll(clip);
        const std::vector<uint8_t> moov = MoovOf(file);
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(ReadReferenceMovie(moov.data(), moov.size(), file.size(), movie, error)) << error;
        SliceDataJudge judge(movie.video);
        std::mt19937 rng{11};
        size_t pictures = 0, broken = 0;
        for (const TimedPacket& p : PacketsOf(clip, "v:0")) {
            ++pictures;
            std::vector<uint8_t> picture(file.begin() + p.pos, file.begin() + p.pos + p.size);
            EXPECT_EQ(judge.Judge(picture.data(), picture.size()), SliceDataJudge::Verdict::Whole)
                << "picture " << pictures - 1 << " of " << p.size << " bytes";
            for (size_t i = picture.size() / 3; i < picture.size(); ++i) picture[i] = uint8_t(rng());
            broken += judge.Judge(picture.data(), picture.size()) == SliceDataJudge::Verdict::Broken ? 1 : 0;
        }
        EXPECT_EQ(pictures, 25u);
        EXPECT_GE(broken * 4, pictures * 3) << broken << " of " << pictures;
    }
}

}  // namespace
