// Where another recording of the same settings takes the place of a clip's
// media data from a key picture on (a card that reused the clusters), the
// repair counts clean only what the stream shows is the file's: on proof (the
// encoder's SEI again, IDR ids begun anew) a red line names that recording;
// where keying alone says one may begin (an IDR picture in a stream keyed by
// other key pictures) the pictures after are kept and none counted clean.
// The same encoders' single recordings, scene cuts among them, get neither
// line. x265 in closed groups with its sets and SEI in the movie header alone
// shows nothing at another recording's start: not a row here.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

enum class Told { Nothing, MayBegin, Another };

struct StartCase {
    const char* name;
    const char* video;  // the encoder's arguments
    bool cuts;          // the content cuts to another scene half-way
    bool otherTail;     // another recording from key picture kAt on
    Told told;
};

constexpr int kFrames = 100, kAt = 48;

const char* kX265Open =
    "-c:v libx265 -preset fast -tag:v hvc1 "
    "-x265-params log-level=error:pools=1:frame-threads=1:keyint=12:min-keyint=12:bframes=0";
const char* kX265OpenB =
    "-c:v libx265 -preset fast -tag:v hvc1 "
    "-x265-params log-level=error:pools=1:frame-threads=1:keyint=12:min-keyint=12:bframes=3:b-adapt=0";
const char* kX265Closed =
    "-c:v libx265 -preset fast -tag:v hvc1 "
    "-x265-params log-level=error:pools=1:frame-threads=1:keyint=12:min-keyint=12:open-gop=0:bframes=0";
const char* kX264 = "-c:v libx264 -preset veryfast -threads 1 -g 12 -keyint_min 12 -sc_threshold 0 -bf 0";
const char* kX264Cuts = "-c:v libx264 -preset veryfast -threads 1 -g 12 -bf 2";

const StartCase kCases[] = {
    {"x265_open", kX265Open, false, false, Told::Nothing},
    {"x265_open_cuts", kX265Open, true, false, Told::Nothing},
    {"x265_open_bframes", kX265OpenB, true, false, Told::Nothing},
    {"x265_closed", kX265Closed, true, false, Told::Nothing},
    {"x264", kX264, false, false, Told::Nothing},
    {"x264_cuts", kX264Cuts, true, false, Told::Nothing},
    {"x265_open_other", kX265Open, false, true, Told::MayBegin},
    {"x265_open_bframes_other", kX265OpenB, false, true, Told::MayBegin},
    {"x264_other", kX264, false, true, Told::Another},
};

// 320x240 25 fps with AAC; `turned`: mirrored and negated, another tone.
std::string Encode(const fs::path& dir, const std::string& name, int frames, const StartCase& c, bool turned) {
    const std::string path = (dir / (name + ".mp4")).string();
    const double seconds = frames / 25.0;
    const std::string look = turned ? ",hflip,negate" : "";
    std::ostringstream video;
    video << "testsrc2=size=320x240:rate=25:duration=" << (c.cuts ? seconds / 2 : seconds)
          << ",noise=alls=12:allf=t:all_seed=7" << look;
    if (c.cuts)
        video << "[a];mandelbrot=size=320x240:rate=25:maxiter=64,trim=duration=" << seconds / 2 << look
              << ",setpts=PTS-STARTPTS[b];[a][b]concat";
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" << (turned ? 660 : 440)
        << ":sample_rate=48000:duration=" << seconds + 0.2 << " -f lavfi -i '" << video.str() << "' -frames:v "
        << frames << " -map 0:a -map 1:v -c:a aac -b:a 64k -pix_fmt yuv420p " << c.video << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

struct Sample {
    uint64_t pos = 0;
    bool key = false;
};

std::vector<Sample> VideoSamples(const std::string& path) {
    std::istringstream in(
        RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 '" + path + "'"));
    std::vector<Sample> out;
    for (std::string line; std::getline(in, line);) {
        Sample s;
        s.pos = std::strtoull(line.c_str(), nullptr, 10);
        s.key = line.find(",K") != std::string::npos;
        out.push_back(s);
    }
    return out;
}

class RecordingStartCountTest : public testing::TestWithParam<StartCase> {};

TEST_P(RecordingStartCountTest, CleanOnlyWhereTheStreamShowsTheFilesOwn) {
    const StartCase& c = GetParam();
    TempDir dir;
    const std::string original = Encode(dir.Path(), "original", kFrames, c, false);
    const std::string reference = Encode(dir.Path(), "reference", 24, c, false);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    size_t at = kAt;
    if (c.otherTail) {
        const std::string other = Encode(dir.Path(), "other", kFrames, c, true);
        ASSERT_FALSE(other.empty()) << "ffmpeg failed";
        const std::vector<Sample> samples = VideoSamples(original);
        ASSERT_EQ(samples.size(), size_t(kFrames));
        // The first key picture from kAt on, in decoding order.
        while (at < samples.size() && !samples[at].key) ++at;
        ASSERT_LT(at, samples.size());
        // The other's media data from its start over the file's from there.
        const Bytes theirs = ReadAll(other);
        const auto [from, end] = MediaSpan(damaged);
        const auto [theirFrom, theirEnd] = MediaSpan(theirs);
        for (uint64_t k = 0; samples[at].pos + k < end && theirFrom + k < theirEnd; ++k)
            damaged[samples[at].pos + k] = theirs[theirFrom + k];
    }
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, DecodedFrameHashes(original), r);
    const std::string all = r.sink.Joined();
    ASSERT_TRUE(fs::exists(r.out)) << all;
    EXPECT_LE(r.result.cleanFrames, r.exact) << all;
    // What is not counted clean for another recording decoded without errors.
    EXPECT_EQ(r.result.withErrors, 0u) << all;

    switch (c.told) {
        case Told::Nothing:
            EXPECT_EQ(all.find("another recording"), std::string::npos) << all;
            EXPECT_EQ(r.exact, size_t(kFrames)) << all;
            EXPECT_EQ(r.result.cleanFrames, uint64_t(kFrames)) << all;
            break;
        case Told::MayBegin:
            EXPECT_NE(all.find("another recording may begin at frame " + std::to_string(at) +
                               " (an IDR picture in a stream keyed by other key"),
                      std::string::npos)
                << all;
            EXPECT_NE(all.find("and the sound among them are kept"), std::string::npos) << all;
            EXPECT_EQ(all.find(" are another recording's"), std::string::npos) << all;
            // The pictures are kept: nothing proves them another's either.
            EXPECT_GT(r.result.frames, uint64_t(at)) << all;
            EXPECT_LE(r.result.cleanFrames, uint64_t(at)) << all;
            break;
        case Told::Another:
            EXPECT_TRUE(r.sink.HasRedLine("from frame " + std::to_string(at) + " on, the ")) << all;
            EXPECT_TRUE(r.sink.HasRedLine(" are another recording's")) << all;
            EXPECT_EQ(all.find("another recording may begin"), std::string::npos) << all;
            EXPECT_LE(r.result.cleanFrames, uint64_t(at)) << all;
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, RecordingStartCountTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
