// A clip with sound whose media data from its key picture 75 on is another
// recording of the same settings from its start (a card that reused the
// clusters): that recording begins with the encoder's SEI again. Its sound
// (AAC frames that parse, PCM or G.711 of the same format) is not the
// file's: none of it is written, a line names the bytes left out, and the
// file's own sound before it all comes back.
#include <gtest/gtest.h>

#include <algorithm>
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

struct OtherSoundCase {
    const char* name;
    const char* codec;  // of the sound
    int rate, channels;
    bool quickTime;  // a QuickTime movie (fixed-size sound), else MP4
};

// x264 320x240 25 fps in groups of 25, no B-frames, a tone of `tone` Hz.
bool MakeClip(const std::string& path, int frames, const char* source, int tone, const OtherSoundCase& c) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i " << source
        << "=size=320x240:rate=25:duration=" << frames / 25.0 << " -f lavfi -i sine=frequency=" << tone
        << ":sample_rate=" << c.rate << ":duration=" << frames / 25.0
        << " -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 "
           "-pix_fmt yuv420p -c:a "
        << c.codec << " -ac " << c.channels << " -f " << (c.quickTime ? "mov" : "mp4") << " '" << path << "'";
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

class OtherRecordingSoundTest : public testing::TestWithParam<OtherSoundCase> {};

TEST_P(OtherRecordingSoundTest, ItsSoundIsLeftOutAndNamed) {
    const OtherSoundCase& c = GetParam();
    TempDir dir;
    const std::string ext = c.quickTime ? ".mov" : ".mp4";
    const std::string original = dir.File("original" + ext), other = dir.File("other" + ext),
                      reference = dir.File("reference" + ext);
    ASSERT_TRUE(MakeClip(original, 150, "testsrc", 440, c) && MakeClip(other, 150, "testsrc2", 620, c) &&
                MakeClip(reference, 50, "testsrc", 440, c))
        << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes theirs = ReadAll(other);
    const std::vector<TimedPacket> pictures = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    ASSERT_EQ(pictures.size(), 150u);
    ASSERT_TRUE(pictures[75].key);
    const auto theirMdat = FindTopBox(theirs, "mdat");
    ASSERT_TRUE(theirMdat);
    // The other's media data from its start over the file's from picture 75 to its end.
    const size_t from = size_t(pictures[75].pos), begin = size_t(theirMdat->offset + theirMdat->headerSize);
    size_t end = from;
    for (const TimedPacket& p : sound) end = std::max(end, size_t(p.pos) + p.size);
    for (const TimedPacket& p : pictures) end = std::max(end, size_t(p.pos) + p.size);
    ASSERT_LE(end - from, theirs.size() - begin);
    std::copy(theirs.begin() + long(begin), theirs.begin() + long(begin + end - from), damaged.begin() + long(from));
    ZeroMovieHeader(damaged);
    const std::string input = dir.File("damaged" + ext);
    WriteAll(input, damaged);

    CollectingSink sink;
    CRepairJob job;
    job.FrameWindow = &sink;
    const int kind = c.quickTime ? kRepairMov : kRepairMp4;
    RunRepairJob(job, ListOf(kind, {input}), ListOf(kind, {reference}));
    const std::string all = sink.Joined(), out = dir.File("damaged_repaired" + ext);
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_TRUE(sink.HasRedLine("are another recording's (the encoder's information SEI")) << all;
    const std::vector<TimedPacket> theirSound = PacketsOf(other, "a:0"), got = PacketsOf(out, "a:0");
    if (c.quickTime) {
        EXPECT_EQ(ForeignBlocks(SoundBytes(out), SoundBytes(original), SoundBytes(other)), 0u) << all;
    } else {
        std::set<std::string> ours, foreign;
        for (const TimedPacket& p : sound) ours.insert(p.hash);
        for (const TimedPacket& p : theirSound)
            if (!ours.count(p.hash)) foreign.insert(p.hash);
        size_t written = 0;
        for (const TimedPacket& p : got) written += foreign.count(p.hash);
        EXPECT_EQ(written, 0u) << all;
    }
    // The bytes left out are named, after the last of the file's pictures.
    std::ostringstream named;
    named << ": the sound in bytes ";
    const size_t at = all.find(named.str());
    ASSERT_NE(at, std::string::npos) << all;
    const size_t a = std::stoull(all.substr(at + named.str().size()));
    EXPECT_GE(a, size_t(pictures[74].pos) + pictures[74].size) << all;
    EXPECT_LT(a, end) << all;
    // The file's sound stored before its last picture before the other's comes back.
    std::multiset<std::string> kept;
    for (const TimedPacket& p : got) kept.insert(p.hash);
    const std::string outSound = c.quickTime ? SoundBytes(out) : std::string();
    for (const TimedPacket& p : sound) {
        if (size_t(p.pos) + p.size > size_t(pictures[74].pos)) continue;
        if (c.quickTime) {
            const std::string bytes(damaged.begin() + long(p.pos), damaged.begin() + long(p.pos + p.size));
            EXPECT_NE(outSound.find(bytes), std::string::npos) << "sound at byte " << p.pos << "\n" << all;
        } else {
            EXPECT_TRUE(kept.count(p.hash)) << "sound at byte " << p.pos << "\n" << all;
        }
    }
}

const OtherSoundCase kOtherSoundCases[] = {
    {"Aac48kMono", "aac", 48000, 1, false},
    {"Pcm16Stereo48k", "pcm_s16le", 48000, 2, true},
    {"MuLawMono8k", "pcm_mulaw", 8000, 1, true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, OtherRecordingSoundTest, testing::ValuesIn(kOtherSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
