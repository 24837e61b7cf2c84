// Fragmented QuickTime clips with fixed-size sound, each track in fragments
// of its own, where another recording's sound (a tone of the same format)
// lies over one of the file's sound fragments and its header: no header
// lists those bytes, and their values cannot tell them from the file's.
// They are left out, named, and the file's pictures all come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct UnlistedCase {
    const char* name;
    const char* codec;
    int rate, channels;
};

// x264 320x240 25 fps in groups of 25, 1 s fragments, a tone of `tone` Hz.
bool MakeClip(const std::string& path, double seconds, int tone, const UnlistedCase& c) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" << seconds
        << " -f lavfi -i sine=frequency=" << tone << ":sample_rate=" << c.rate << ":duration=" << seconds
        << " -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 "
           "-pix_fmt yuv420p -c:a "
        << c.codec << " -ac " << c.channels
        << " -movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f mov '" << path << "'";
    return RunQuiet(cmd.str());
}

std::string SoundBytes(const std::string& path) {
    return RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -c copy -f data -");
}

// Blocks of 32 bytes of `out` found in `theirs` and nowhere in `ours`.
size_t ForeignBlocks(const std::string& out, const std::string& ours, const std::string& theirs) {
    std::set<std::string_view> own, other;
    for (size_t at = 0; at + 32 <= ours.size(); ++at) own.insert(std::string_view(ours).substr(at, 32));
    for (size_t at = 0; at + 32 <= theirs.size(); ++at) other.insert(std::string_view(theirs).substr(at, 32));
    size_t found = 0;
    for (size_t at = 0; at + 32 <= out.size(); at += 32) {
        const std::string_view b = std::string_view(out).substr(at, 32);
        found += other.count(b) && !own.count(b) ? 1 : 0;
    }
    return found;
}

class UnlistedSoundTest : public testing::TestWithParam<UnlistedCase> {};

TEST_P(UnlistedSoundTest, AnotherRecordingsSoundLeftOutAndNamed) {
    const UnlistedCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mov"), other = dir.File("other.mov"),
                      reference = dir.File("reference.mov");
    ASSERT_TRUE(MakeClip(original, 4, 440, c) && MakeClip(other, 4, 620, c) && MakeClip(reference, 2, 440, c))
        << "ffmpeg failed";
    const std::string ours = SoundBytes(original), theirs = SoundBytes(other);
    ASSERT_GT(theirs.size(), 20000u);
    Bytes damaged = ReadAll(original);
    const std::vector<TimedPacket> pictures = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    ASSERT_EQ(pictures.size(), 100u);
    // The second fragment that holds sound, from its header on.
    size_t from = 0, to = 0;
    const std::vector<TopBox> top = TopBoxes(damaged);
    size_t seen = 0;
    for (size_t i = 0; i + 1 < top.size() && to == 0; ++i) {
        if (top[i].type != "moof" || top[i + 1].type != "mdat") continue;
        const size_t a = size_t(top[i + 1].offset), z = size_t(top[i + 1].offset + top[i + 1].size);
        const bool holds = std::any_of(sound.begin(), sound.end(),
                                       [&](const TimedPacket& p) { return size_t(p.pos) >= a && size_t(p.pos) < z; });
        if (holds && seen++ == 1) from = size_t(top[i].offset), to = z;
    }
    ASSERT_GT(to, from);
    ASSERT_LE(to - from, theirs.size());
    std::copy(theirs.begin(), theirs.begin() + long(to - from), damaged.begin() + long(from));
    ZeroMovieHeader(damaged);
    const std::string input = dir.File("damaged.mov");
    WriteAll(input, damaged);

    CollectingSink sink;
    CRepairJob job;
    job.FrameWindow = &sink;
    RunRepairJob(job, ListOf(kRepairMov, {input}), ListOf(kRepairMov, {reference}));
    const std::string all = sink.Joined(), out = dir.File("damaged_repaired.mov");
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_EQ(ForeignBlocks(SoundBytes(out), ours, theirs), 0u) << all;
    // A line names the damaged bytes.
    bool named = false;
    for (const auto& [line, colour] : sink.lines)
        for (size_t b = line.find("bytes "); b != std::string::npos; b = line.find("bytes ", b + 1)) {
            const size_t dash = line.find('-', b);
            if (b + 6 >= line.size() || !std::isdigit(uint8_t(line[b + 6])) || dash == std::string::npos ||
                dash + 1 >= line.size() || !std::isdigit(uint8_t(line[dash + 1])))
                continue;
            const size_t a = std::stoull(line.substr(b + 6)), z = std::stoull(line.substr(dash + 1));
            named = named || (a < to && from < z);
        }
    EXPECT_TRUE(named) << all;
    // The pictures outside the damage all come back.
    std::set<std::string> got;
    for (const TimedPacket& p : PacketsOf(out, "v:0")) got.insert(p.hash);
    for (size_t i = 0; i < pictures.size(); ++i)
        if (size_t(pictures[i].pos) + pictures[i].size <= from || size_t(pictures[i].pos) >= to)
            EXPECT_TRUE(got.count(pictures[i].hash)) << "picture " << i << "\n" << all;
}

const UnlistedCase kUnlistedCases[] = {
    {"Pcm16Stereo48k", "pcm_s16le", 48000, 2},
    {"Pcm16Mono8k", "pcm_s16le", 8000, 1},
    {"MuLawMono8k", "pcm_mulaw", 8000, 1},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, UnlistedSoundTest, testing::ValuesIn(kUnlistedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
