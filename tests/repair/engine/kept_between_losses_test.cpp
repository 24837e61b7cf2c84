// A fragment of pictures lost whole, with the header of the sound fragment
// after it: the walk takes a run of sound bytes for a picture between the
// bytes lost. The next fragment's header states the time lost, less the
// picture kept, which may be none of the file's: the count says how far off
// it may be.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "common/bytes.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "log_facts_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Still pictures after one of noise, x264 ultrafast in groups of 25 with no
// B-frames, 16-bit sound, each track in 1 s fragments of its own.
bool MakeClip(const std::string& path, double seconds) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
           "sample_rate=48000:duration="
        << seconds + 1
        << " -f lavfi -i 'testsrc2=size=640x360:rate=25:duration=0.04,noise=alls=60:allf=t,format=yuv420p,setsar=1,"
           "setpts=PTS-STARTPTS[s0];smptebars=size=640x360:rate=25:duration="
        << seconds
        << ",format=yuv420p,setsar=1,setpts=PTS-STARTPTS[s1];[s0][s1]concat=n=2[out0]' -map 1:v -map 0:a -c:a "
           "pcm_s16le -ac 2 -shortest -pix_fmt yuv420p -threads 1 -c:v libx264 -preset ultrafast -x264-params cabac=1 "
           "-tag:v avc1 -g 25 -bf 0 -b:v 2M -maxrate 2M -bufsize 4M -movflags "
           "+frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -t "
        << seconds << " -f mov '" << path << "'";
    return RunQuiet(cmd.str());
}

TEST(KeptBetweenLosses, CountOfAFragmentLostIsBoundedForThePictureKeptAmongIt) {
    TempDir dir;
    const std::string original = dir.File("original.mov"), reference = dir.File("reference.mov");
    ASSERT_TRUE(MakeClip(original, 4)) << "ffmpeg failed";
    ASSERT_TRUE(MakeClip(reference, 2)) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    // The second fragment of pictures: moof, mdat (its 25 pictures), then
    // the sound's moof and mdat.
    const std::vector<TopBox> top = TopBoxes(damaged);
    size_t moofs = 0, pictures = 0;
    for (size_t i = 0; i + 3 < top.size() && pictures == 0; ++i)
        if (top[i].type == "moof" && ++moofs == 3) pictures = i + 1;
    ASSERT_GT(pictures, 0u);
    ASSERT_EQ(top[pictures].type, "mdat");
    ASSERT_EQ(top[pictures + 1].type, "moof");
    const size_t from = top[pictures].offset + 8, to = from + 6110;
    ASSERT_GT(to, top[pictures + 2].offset + 8);
    std::mt19937 random(4150);
    for (size_t i = from; i < to; ++i) damaged[i] = uint8_t(random());
    ZeroMovieHeader(damaged);

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string all = r.sink.Joined();
    ASSERT_TRUE(fs::exists(r.out) || fs::exists(dir.File("damaged_repaired.mov"))) << all;
    const trial::LogFacts facts = FactsOf(r.sink, dir.File("damaged.mp4"));
    ASSERT_GT(facts.picturesTold, 0u) << all;
    // The 25 pictures of the fragment, whatever the picture kept holds.
    EXPECT_EQ(trial::LossCountFault("pictures", facts.picturesTold, 25, 25,
                                    trial::BoundAt(facts, UINT64_MAX) + facts.pictureCountOff, 0.04),
              "")
        << all;
}

}  // namespace
