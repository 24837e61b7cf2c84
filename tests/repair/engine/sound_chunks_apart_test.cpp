// 16-bit PCM stored in chunks, a picture between each two. One small
// picture between two chunks overwritten with another recording's PCM:
// bytes that read as sound like the chunks around them, and a shift of the
// chunk before by the picture's length reads as sound too (by two bytes on
// stereo it only swaps the channels). The chunks are never stored side by
// side, so the chunk before starts where the picture before it ends and the
// loss lies between the two chunks: every byte of the file's sound comes
// back at its place, and the line names the picture's bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct ApartCase {
    const char* name;
    int channels;
    int bFrames;
};

void PrintTo(const ApartCase& c, std::ostream* os) { *os << c.name; }

// Still bars (pictures of a few bytes) beside pink noise, as a camera's MOV.
bool MakeClip(const std::string& path, double seconds, int seed, const ApartCase& c) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i smptebars=size=320x240:rate=25:duration="
        << seconds << " -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=" << seed
        << ":sample_rate=48000:duration=" << seconds
        << " -map 0:v -map 1:a -c:v libx264 -threads 1 -preset ultrafast -g 50 -bf " << c.bFrames
        << " -pix_fmt yuv420p -c:a pcm_s16le -ac " << c.channels << " -f mov '" << path << "'";
    return RunQuiet(cmd.str());
}

std::string SoundBytes(const std::string& path) {
    return RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -c copy -f data -");
}

class SoundChunksApartTest : public testing::TestWithParam<ApartCase> {};

TEST_P(SoundChunksApartTest, SoundAroundAPictureOverwrittenWithPcmKeepsItsBytes) {
    const ApartCase& c = GetParam();
    TempDir dir;
    const std::string original = dir.File("original.mov"), other = dir.File("other.mov"),
                      reference = dir.File("reference.mov");
    ASSERT_TRUE(MakeClip(original, 4, 1, c) && MakeClip(other, 2, 9, c) && MakeClip(reference, 2, 1, c))
        << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const std::vector<TimedPacket> pictures = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    // A picture past the first group whose bytes lie between two chunks of sound.
    auto soundEndsAt = [&](int64_t at) {
        for (const TimedPacket& p : sound)
            if (p.pos + p.size == at) return true;
        return false;
    };
    auto soundStartsAt = [&](int64_t at) {
        for (const TimedPacket& p : sound)
            if (p.pos == at) return true;
        return false;
    };
    size_t hit = 0;
    for (size_t i = 60; i < pictures.size() && hit == 0; ++i)
        if (!pictures[i].key && pictures[i].size < 64 && soundEndsAt(pictures[i].pos) &&
            soundStartsAt(pictures[i].pos + pictures[i].size))
            hit = i;
    ASSERT_NE(hit, 0u) << "no small picture between two chunks of sound";
    const TimedPacket& p = pictures[hit];
    // The other recording's sound, from the middle of its first chunk.
    const std::vector<TimedPacket> otherSound = PacketsOf(other, "a:0");
    ASSERT_FALSE(otherSound.empty());
    const Bytes theirs = ReadAll(other);
    const size_t from = size_t(otherSound[0].pos) + 1024;
    ASSERT_LE(from + p.size, theirs.size());
    std::copy(theirs.begin() + long(from), theirs.begin() + long(from + p.size), damaged.begin() + long(p.pos));
    ZeroMovieHeader(damaged);

    const WrittenRepair r = RepairWrittenMov(dir.Path(), "damaged", damaged, reference);
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    const std::string got = SoundBytes(r.path), want = SoundBytes(original);
    EXPECT_EQ(got.size(), want.size()) << r.log;
    EXPECT_TRUE(got == want) << "the sound written is not the file's own\n" << r.log;
    std::ostringstream named;
    named << "bytes " << p.pos << "-" << p.pos + p.size << " skipped";
    EXPECT_NE(r.log.find(named.str()), std::string::npos) << named.str() << "\n" << r.log;
    EXPECT_EQ(r.log.find("of silence written"), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundChunksApartTest,
                         testing::Values(ApartCase{"StereoNoBFrames", 2, 0}, ApartCase{"StereoThreeBFrames", 2, 3},
                                         ApartCase{"MonoThreeBFrames", 1, 3}),
                         [](const testing::TestParamInfo<ApartCase>& i) { return std::string(i.param.name); });

}  // namespace
