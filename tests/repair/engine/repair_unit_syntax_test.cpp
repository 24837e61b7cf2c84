// Repairs where what a picture is comes from the stream's own syntax, not from
// what a short reference happened to hold: pictures far larger than any of
// the reference's, a clip whose content turns to noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct Packet {
    int64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};

std::vector<Packet> VideoPackets(const std::string& path) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=size,pos,flags "
                                     "-of csv=p=0 '" + path + "'"));
    std::vector<Packet> out;
    for (std::string line; std::getline(in, line);) {
        long long size = 0, pos = 0;
        char flags[16] = {};
        if (std::sscanf(line.c_str(), "%lld,%lld,%15s", &size, &pos, flags) >= 2)
            out.push_back({pos, uint32_t(size), flags[0] == 'K'});
    }
    return out;
}

// A clip of `frames` pictures at 25 a second in groups of 25, with AAC:
// a test pattern, turning to heavy noise from picture `noiseFrom` (none when
// it is not below `frames`), as a camera's view changes.
std::string MakeClip(const std::string& path, int frames, int noiseFrom, bool hevc, const std::string& size) {
    const double seconds = (frames + 2) / 25.0;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y "
        << "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=" << seconds << " "
        << "-f lavfi -i \"testsrc=size=" << size << ":rate=25:duration=" << seconds;
    if (noiseFrom < frames) cmd << ",noise=alls=90:allf=t+u:enable='gte(n," << noiseFrom << ")'";
    cmd << "\" -map 1:v -map 0:a -c:a aac -b:a 32k -frames:v " << frames << " -pix_fmt yuv420p ";
    if (hevc)
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error:keyint=25:min-keyint=25:bframes=0:crf=20 ";
    else
        cmd << "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 ";
    cmd << "-f mp4 '" << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

struct Outcome {
    RepairOutcome result;
    CollectingSink sink;
    std::string out;
};

void Repair(const TempDir& dir, Bytes damaged, const std::string& reference, Outcome& r) {
    ZeroMovieHeader(damaged);
    const std::string path = dir / "damaged.mp4";
    WriteAll(path, damaged);
    CRepairJob job;
    job.FrameWindow = &r.sink;
    r.result = RunRepairJob(job, ListOf(kRepairMp4, {path}), ListOf(kRepairMp4, {reference}));
    r.out = dir / "damaged_repaired.mp4";
}

// Damage laid over one picture of the first group, away from the large ones.
enum class Damage { None, BitFlip, RandomBytes };

struct LargeCase {
    const char* name;
    bool hevc;
    Damage damage;
    const char* size;
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargePictureTest : public testing::TestWithParam<LargeCase> {};

// The clip turns to noise at its third group: its key picture and those
// after it are many times the reference's largest. Each is a picture of
// the stream all the same: every picture of the noise comes back exact,
// and no line names a loss there; damage elsewhere is named where it lies.
TEST_P(LargePictureTest, PicturesLargerThanTheReferencesComeBack) {
    const LargeCase& c = GetParam();
    TempDir dir;
    const int frames = 100, noiseFrom = 50;
    const std::string original = MakeClip(dir / "original.mp4", frames, noiseFrom, c.hevc, c.size);
    const std::string reference = MakeClip(dir / "reference.mp4", 25, 25, c.hevc, c.size);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<Packet> video = VideoPackets(original), shorter = VideoPackets(reference);
    ASSERT_EQ(video.size(), size_t(frames));
    ASSERT_TRUE(video[noiseFrom].key);
    uint32_t largest = 0;
    for (const Packet& p : shorter) largest = std::max(largest, p.size);
    ASSERT_GE(video[noiseFrom].size, 3 * largest) << "the noise's key picture is not large enough to show the fault";

    Bytes damaged = ReadAll(original);
    const Packet& hit = video[12];
    if (c.damage == Damage::BitFlip) damaged[size_t(hit.pos) + hit.size / 2] ^= 0x10;
    if (c.damage == Damage::RandomBytes) {
        uint32_t x = 99;
        for (uint32_t b = hit.size / 4; b < hit.size; ++b) {
            x = x * 1103515245u + 12345u;
            damaged[size_t(hit.pos) + b] = uint8_t(x >> 16);
        }
    }
    Outcome r;
    Repair(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    const std::vector<std::string> hashes = DecodedFrameHashes(original), got = DecodedFrameHashes(r.out);
    EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, hashes)) << all;
    // Every picture of the noise, at its place after the others.
    ASSERT_GE(got.size(), size_t(frames - noiseFrom)) << all;
    const std::vector<std::string> tail(got.end() - (frames - noiseFrom), got.end());
    EXPECT_EQ(tail, std::vector<std::string>(hashes.begin() + noiseFrom, hashes.end())) << all;
    for (const auto& [text, colour] : r.sink.lines) {
        unsigned long long a = 0, b = 0;
        const size_t at = text.find("bytes ");
        if (at == std::string::npos || std::sscanf(text.c_str() + at, "bytes %llu-%llu", &a, &b) != 2) continue;
        EXPECT_LT(b, uint64_t(video[noiseFrom].pos)) << "a loss named among the noise's pictures: " << text;
    }
    if (c.damage == Damage::None) {
        EXPECT_EQ(r.result.filesDone, 1) << all;
        EXPECT_EQ(got, hashes) << all;
        EXPECT_EQ(r.result.cleanFrames, uint64_t(frames)) << all;
        EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
        EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    }
}

const LargeCase kLargeCases[] = {
    {"H264Intact", false, Damage::None, "320x240"},
    {"H264BitFlipEarlier", false, Damage::BitFlip, "320x240"},
    {"H264RandomBytesEarlier", false, Damage::RandomBytes, "320x240"},
    {"H265Intact", true, Damage::None, "320x240"},
    {"H265RandomBytesEarlier", true, Damage::RandomBytes, "320x240"},
};

INSTANTIATE_TEST_SUITE_P(NoiseClips, LargePictureTest, testing::ValuesIn(kLargeCases),
                         [](const testing::TestParamInfo<LargeCase>& i) { return std::string(i.param.name); });

// Stored packets of the first video track, as hashes of their bytes.
std::vector<std::string> PacketHashes(const std::string& path) {
    std::istringstream in(RunAndRead("ffmpeg -nostdin -v error -i '" + path +
                                     "' -map 0:v:0 -c copy -f framemd5 - 2>/dev/null"));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// Inside the noise's key picture, far larger than any of the reference's,
// bytes that read as a chain of pictures (copies of pictures 10-13, lengths
// and all), as a large picture's data may by chance. The chain does not
// continue the key picture (its frame numbers are not the next), so its
// length is no garbage: every picture is written as stored and no line
// names a loss.
TEST(LargePicture, AChainInsideThatDoesNotContinueItIsNoGarbage) {
    TempDir dir;
    const int frames = 100, noiseFrom = 50;
    const std::string original = MakeClip(dir / "original.mp4", frames, noiseFrom, false, "320x240");
    const std::string reference = MakeClip(dir / "reference.mp4", 25, 25, false, "320x240");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<Packet> video = VideoPackets(original);
    ASSERT_EQ(video.size(), size_t(frames));
    Bytes bytes = ReadAll(original);
    const size_t chainFrom = size_t(video[10].pos), chainTo = size_t(video[14].pos);
    const Packet& key = video[noiseFrom];
    // The key picture's last unit is its slice; the chain goes in its middle.
    const size_t at = size_t(key.pos) + key.size / 2;
    ASSERT_LT(chainTo - chainFrom, key.size / 3);
    std::copy(bytes.begin() + long(chainFrom), bytes.begin() + long(chainTo), bytes.begin() + long(at));
    const std::string changed = dir / "changed.mp4";
    WriteAll(changed, bytes);
    const std::vector<std::string> stored = PacketHashes(changed);
    ASSERT_EQ(stored.size(), size_t(frames));
    Outcome r;
    Repair(dir, bytes, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(PacketHashes(r.out), stored) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, DecodedFrameHashes(changed))) << all;
}

}  // namespace
