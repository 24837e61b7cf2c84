// A fragmented clip whose bytes from a key picture on are another recording
// of the same settings from its start (a card that reused the clusters):
// that recording's first fragment numbers from 1 again at decode time 0,
// written inside the file's fragment or over it from its header. Every
// fragment of it is named and left out, none of its pictures is written,
// and the file's pictures before it all come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct TailCase {
    const char* name;
    const char* video;  // the encoder's arguments
    bool sound;
    bool separate;  // each track in fragments of its own
    bool atHeader;  // written from the key picture's fragment header, else from the picture's first byte
    // Pictures of each recording: from a header, enough that the other's
    // numbers run past the file's last.
    int frames;
};

constexpr int kAt = 20;

const char* kX264 = "-c:v libx264 -preset veryfast -threads 1 -g 25 -keyint_min 25 -sc_threshold 0 -bf 0";
const char* kX264B = "-c:v libx264 -preset veryfast -threads 1 -g 12 -keyint_min 12 -sc_threshold 0 -bf 2";
const char* kX265 =
    "-c:v libx265 -preset fast -tag:v hvc1 "
    "-x265-params log-level=error:pools=1:frame-threads=1:keyint=12:min-keyint=12:open-gop=0:bframes=0";
const char* kX265B =
    "-c:v libx265 -preset fast -tag:v hvc1 "
    "-x265-params log-level=error:pools=1:frame-threads=1:keyint=25:min-keyint=25:open-gop=0:bframes=3:b-adapt=0";

const TailCase kCases[] = {
    {"x264_sound_inside", kX264, true, false, false, 60},
    {"x264_bframes_separate_header", kX264B, true, true, true, 100},
    {"x265_sound_separate_inside", kX265, true, true, false, 60},
    {"x265_bframes_inside", kX265B, false, false, false, 60},
    {"x264_bframes_header", kX264B, false, false, true, 100},
};

// 320x240 25 fps, fragmented at each key picture; `turned`: mirrored and
// negated, another tone.
std::string Encode(const fs::path& dir, const std::string& name, int frames, const TailCase& c, bool turned) {
    const std::string path = (dir / (name + ".mp4")).string();
    const double seconds = frames / 25.0;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    if (c.sound)
        cmd << "-f lavfi -i sine=frequency=" << (turned ? 660 : 440) << ":sample_rate=48000:duration=" << seconds + 0.2
            << " ";
    cmd << "-f lavfi -i 'testsrc2=size=320x240:rate=25:duration=" << seconds << ",noise=alls=12:allf=t:all_seed=7"
        << (turned ? ",hflip,negate" : "") << "' -frames:v " << frames << " ";
    if (c.sound) cmd << "-map 0:a -map 1:v -c:a aac -b:a 64k ";
    cmd << "-pix_fmt yuv420p " << c.video << " -movflags +frag_keyframe+empty_moov"
        << (c.separate ? "+separate_moof" : "") << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

std::vector<uint64_t> FragmentHeaders(const Bytes& file) {
    std::vector<uint64_t> out;
    for (const TopBox& b : TopBoxes(file))
        if (b.type == "moof") out.push_back(b.offset);
    return out;
}

class OtherTailFragmentTest : public testing::TestWithParam<TailCase> {};

TEST_P(OtherTailFragmentTest, IsLeftOutAndTheFilesPicturesBeforeItKept) {
    const TailCase& c = GetParam();
    TempDir dir;
    const std::string original = Encode(dir.Path(), "original", c.frames, c, false);
    const std::string other = Encode(dir.Path(), "other", c.frames, c, true);
    const std::string reference = Encode(dir.Path(), "reference", 25, c, false);
    ASSERT_FALSE(original.empty() || other.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes theirs = ReadAll(other);
    const std::vector<TimedPacket> samples = PacketsOf(original, "v:0");
    ASSERT_EQ(samples.size(), size_t(c.frames));
    size_t key = kAt;
    while (key < samples.size() && !samples[key].key) ++key;
    ASSERT_LT(key, samples.size());
    uint64_t at = uint64_t(samples[key].pos);
    if (c.atHeader) {
        const std::vector<uint64_t> headers = FragmentHeaders(damaged);
        const auto after = std::upper_bound(headers.begin(), headers.end(), at);
        ASSERT_NE(after, headers.begin());
        at = *(after - 1);
    }
    const std::vector<uint64_t> theirHeaders = FragmentHeaders(theirs);
    ASSERT_FALSE(theirHeaders.empty());
    const uint64_t from = theirHeaders.front();
    for (uint64_t k = 0; at + k < damaged.size() && from + k < theirs.size(); ++k) damaged[at + k] = theirs[from + k];
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));

    const std::vector<std::string> hashes = DecodedFrameHashes(original), otherHashes = DecodedFrameHashes(other);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, hashes, r);
    const std::string all = r.sink.Joined();
    ASSERT_TRUE(fs::exists(r.out)) << all;
    EXPECT_NE(all.find("a fragment of another recording, sequence number 1, at bytes " + std::to_string(at) + "-"),
              std::string::npos)
        << all;
    const std::vector<std::string> got = DecodedFrameHashes(r.out);
    const std::set<std::string> own(hashes.begin(), hashes.end());
    for (const std::string& h : got) {
        const bool theirsOnly =
            !own.count(h) && std::find(otherHashes.begin(), otherHashes.end(), h) != otherHashes.end();
        EXPECT_FALSE(theirsOnly) << "a picture of the other recording\n" << all;
    }
    // The pictures in decoding order before the key picture are the groups
    // before it, shown before it too.
    for (size_t i = 0; i < key; ++i)
        EXPECT_NE(std::find(got.begin(), got.end(), hashes[i]), got.end()) << "picture " << i << "\n" << all;
    EXPECT_EQ(got.size(), key) << all;
    EXPECT_LE(r.result.cleanFrames, r.exact) << all;
    EXPECT_NE(all.find("video track may have lost up to"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, OtherTailFragmentTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
