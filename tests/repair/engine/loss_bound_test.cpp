// Every loss told, with a bound that holds whatever the pictures lost
// showed: a still picture's group takes a few hundred bytes where a busy
// one takes hundreds of kilobytes, so the rate of the pictures kept says
// nothing of how many pictures lost bytes held. And sound lost whole
// beside pictures that lost nothing comes back at its own time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "log_facts_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

// Random bytes, the same every run.
Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

// 640x360 25 fps x264 in closed groups of 25, no B-frames, made of 4 s
// parts: "busy" (a grainy moving pattern), "still" (one grey picture),
// "pattern" (the moving pattern, no grain); AAC mono beside it where asked.
std::string MakeParts(const std::string& path, const std::vector<std::string>& parts, bool sound) {
    std::ostringstream graph;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "busy")
            graph << "testsrc2=s=640x360:r=25:d=4,noise=alls=40:allf=t+u:all_seed=" << 11 + i << ",format=yuv420p";
        else if (parts[i] == "still")
            graph << "color=c=gray:s=640x360:r=25:d=4,format=yuv420p";
        else
            graph << "testsrc=s=640x360:r=25:d=4,format=yuv420p";
        graph << "[v" << i << "];";
    }
    for (size_t i = 0; i < parts.size(); ++i) graph << "[v" << i << "]";
    graph << "concat=n=" << parts.size() << ":v=1:a=0[v]";
    const int seconds = int(parts.size()) * 4;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    if (sound) cmd << "-f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=5:sample_rate=48000:duration=" << seconds << " ";
    cmd << "-filter_complex '" << graph.str() << "' -map '[v]' " << (sound ? "-map 0:a -c:a aac -ac 1 -b:a 64k " : "")
        << "-c:v libx264 -threads 1 -preset veryfast -b:v 1500k -g 25 -keyint_min 25 -bf 0 "
           "-x264-params scenecut=0:open-gop=0 -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// Of the items of `original` whose hash is theirs alone (not a still
// picture), outside [lostFrom, lostTo) s, the farthest that one in `out`
// lies from its time, and how many are missing from `out`.
double FarthestUnique(const std::vector<TimedPacket>& original, const std::vector<TimedPacket>& out, size_t& missing,
                      double lostFrom = 0, double lostTo = 0) {
    std::map<std::string, int> seen;
    for (const TimedPacket& p : original) ++seen[p.hash];
    std::map<std::string, double> at;
    for (const TimedPacket& p : out) at[p.hash] = p.t;
    double farthest = 0;
    missing = 0;
    for (const TimedPacket& p : original) {
        if (seen[p.hash] != 1 || (p.t >= lostFrom - 1e-6 && p.t < lostTo - 1e-6)) continue;
        const auto it = at.find(p.hash);
        if (it == at.end()) {
            ++missing;
            continue;
        }
        farthest = std::max(farthest, std::abs(it->second - p.t));
    }
    return farthest;
}

struct StillCase {
    const char* name;
    std::vector<std::string> parts;
    size_t lostPart;  // the part whose bytes are random, from its first picture to its last
    bool sound;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class StillLossTest : public testing::TestWithParam<StillCase> {};

// The bytes of a part of few bytes a picture (still, or a calm pattern
// between busy ones) random: a line tells the pictures lost, and every
// picture after them plays within the bound the log states of its time,
// however far the pictures kept would put them.
TEST_P(StillLossTest, LossIsToldAndItsBoundHolds) {
    const StillCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeParts(dir / "original.mp4", c.parts, c.sound);
    const std::string reference = MakeParts(dir / "reference.mp4", {"busy"}, c.sound);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    ASSERT_EQ(video.size(), c.parts.size() * 100);
    const TimedPacket& first = video[c.lostPart * 100];
    const TimedPacket& last = video[c.lostPart * 100 + 99];
    const size_t from = size_t(first.pos), to = size_t(last.pos) + last.size;
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const Bytes noise = Noise(to - from, 93);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_TRUE(std::filesystem::exists(r.out)) << log;
    const trial::LogFacts facts = FactsOf(r.sink, dir / "damaged.mp4");
    // Told: pictures lost where kept pictures lie on both sides, else the
    // time before the first key frame kept.
    const bool told = log.find("video track lost") != std::string::npos ||
                      log.find("they start at the first key frame kept") != std::string::npos;
    EXPECT_TRUE(told) << log;
    const double bound = trial::BoundAt(facts, UINT64_MAX);
    EXPECT_GT(bound, 0.0) << log;
    const double frame = 1.0 / 25;
    size_t missing = 0;
    const double lostFrom = first.t, lostTo = last.t + frame;
    const double farthest = FarthestUnique(PicturesOf(original), PicturesOf(r.out), missing, lostFrom, lostTo);
    EXPECT_EQ(missing, 0u) << log;
    EXPECT_LE(farthest, bound + frame / 2) << log;
    if (c.sound) {
        // The sound that lay in those bytes is named lost.
        EXPECT_NE(log.find("(mp4a) lost"), std::string::npos) << log;
        size_t lostSound = 0;
        const auto sound = PacketsOf(original, "a:0");
        // Sound packets are stored up to a packet apart from the pictures beside them.
        const double soundFarthest = FarthestUnique(sound, PacketsOf(r.out, "a:0"), lostSound, lostFrom - 0.1, lostTo + 0.1);
        EXPECT_LE(soundFarthest, trial::BoundAt(facts, UINT64_MAX, true) + frame) << log;
    }
}

const StillCase kStillCases[] = {
    {"StillBetweenBusy", {"busy", "still", "busy"}, 1, false},
    {"StillBetweenBusyWithSound", {"busy", "still", "busy"}, 1, true},
    {"StillHeadBeforeBusy", {"still", "busy", "busy"}, 0, false},
    {"PatternBetweenBusy", {"busy", "pattern", "busy"}, 1, false},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, StillLossTest, testing::ValuesIn(kStillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 640x360 25 fps x264, groups of 50, no B-frames, AAC 48 kHz mono stored
// in chunks of about a second, sound and pictures by turns.
std::string MakeChunked(const std::string& path, int seconds, int seed) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25:d=" << seconds
        << ",noise=alls=10:allf=t:all_seed=" << seed << " -f lavfi -i anoisesrc=sample_rate=48000:amplitude=0.3:seed="
        << seed << ":d=" << seconds
        << " -c:v libx264 -threads 1 -preset veryfast -bf 0 -g 50 -pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k "
           "-chunk_duration 1000000 -chunk_size 8000000 -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// The chunk of sound that holds 5.0 s random, the pictures whole: the sound
// after it comes back at its own time, within a frame, and the count of
// frames lost is within the bound its line states; no line says the sound
// keeps its time where it does not.
TEST(SoundChunkLoss, SoundAfterALostChunkKeepsItsOwnTime) {
    TempDir dir;
    const std::string original = MakeChunked(dir / "original.mp4", 10, 61);
    const std::string reference = MakeChunked(dir / "reference.mp4", 3, 62);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    std::vector<TimedPacket> sound = PacketsOf(original, "a:0");
    std::sort(sound.begin(), sound.end(), [](const TimedPacket& a, const TimedPacket& b) { return a.pos < b.pos; });
    ASSERT_GT(sound.size(), 400u);
    size_t i = 0;
    for (size_t k = 0; k < sound.size(); ++k)
        if (std::abs(sound[k].t - 5.0) < std::abs(sound[i].t - 5.0)) i = k;
    size_t a = i, e = i;
    while (a > 0 && size_t(sound[a - 1].pos) + sound[a - 1].size == size_t(sound[a].pos)) --a;
    while (e + 1 < sound.size() && size_t(sound[e].pos) + sound[e].size == size_t(sound[e + 1].pos)) ++e;
    const size_t lost = e - a + 1;
    ASSERT_GT(lost, 20u);
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const size_t from = size_t(sound[a].pos), to = size_t(sound[e].pos) + sound[e].size;
    const Bytes noise = Noise(to - from, 5);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_TRUE(std::filesystem::exists(r.out)) << log;
    const double aacFrame = 1024.0 / 48000;
    size_t missing = 0;
    EXPECT_LE(FarthestUnique(sound, PacketsOf(r.out, "a:0"), missing), aacFrame / 2) << log;
    EXPECT_EQ(missing, lost) << log;
    const trial::LogFacts facts = FactsOf(r.sink, dir / "damaged.mp4");
    EXPECT_LE(std::abs(double(facts.soundFramesTold) - double(lost)) * aacFrame, facts.soundCountOff + 1e-9) << log;
    // Every picture at its time.
    size_t missingPictures = 0;
    EXPECT_LE(FarthestUnique(PicturesOf(original), PicturesOf(r.out), missingPictures), 0.02) << log;
    EXPECT_EQ(missingPictures, 0u) << log;
}

// Pictures far larger than the reference's largest (lossless grain against
// a clean reference), each with AAC mono after it, whose frames often open
// with bytes that read as a unit of several megabytes: every picture is one
// whatever its size, as its slice reads against the sets and sound follows.
TEST(LargePictures, LargerThanTheReferenceAllowsAreKeptWhereSoundFollows) {
    TempDir dir;
    auto make = [&](const std::string& name, int seconds, const char* grain) {
        std::ostringstream cmd;
        cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.001:seed=3:"
            << "sample_rate=48000:duration=" << seconds << " -f lavfi -i 'testsrc2=s=320x240:r=25:d=" << seconds << grain
            << "' -map 1:v -map 0:a -c:v libx264 -threads 1 -preset ultrafast -qp 0 -g 25 -bf 0 -pix_fmt yuv420p "
               "-c:a aac -ac 1 -b:a 96k -f mp4 {out}";
        const std::string path = dir / name;
        return RunWritingFile(cmd.str(), path) ? path : std::string();
    };
    const std::string original = make("original.mp4", 5, ",noise=alls=100:allf=t+u:all_seed=4");
    const std::string reference = make("reference.mp4", 2, "");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    CheckedRepair r;
    // The frames are decoded once a file, the exact ones counted from those.
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_TRUE(std::filesystem::exists(r.out)) << log;
    EXPECT_EQ(r.result.frames, 125u) << log;
    const std::vector<TimedPacket> pictures = PicturesOf(original), repaired = PicturesOf(r.out);
    std::map<std::string, int> left;
    for (const TimedPacket& p : pictures) ++left[p.hash];
    size_t exact = 0;
    for (const TimedPacket& p : repaired) exact += left[p.hash]-- > 0 ? 1 : 0;
    EXPECT_EQ(exact, 125u) << log;
    EXPECT_EQ(log.find(" lost"), std::string::npos) << log;
    EXPECT_EQ(log.find("skipped, "), std::string::npos) << log;
    size_t missing = 0;
    EXPECT_LE(FarthestUnique(pictures, repaired, missing), 0.02) << log;
    EXPECT_EQ(missing, 0u) << log;
    EXPECT_LE(FarthestUnique(PacketsOf(original, "a:0"), PacketsOf(r.out, "a:0"), missing), 0.01) << log;
    EXPECT_EQ(missing, 0u) << log;
}

}  // namespace
