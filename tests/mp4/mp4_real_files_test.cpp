// Movie headers that ffmpeg writes, read and compared with what ffprobe
// reports of the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "media/mp4_reader.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"

using namespace fixtures;

namespace {

// One generated clip: the test name, which also names the clip file, and the options handed to
// MakeClip.
struct RealCase {
    const char* name;
    ClipOptions clip;
};

// Builds ClipOptions with the 25 frames per second rate and 12800 time scale most cases share;
// only the NTSC case and the 30 fps H.265 MOV case pass their own.
ClipOptions Clip(Codec codec, Container container, int bFrames, bool audioFirst = false, const char* rate = "25",
              uint32_t timeScale = 12800) {
    ClipOptions s;
    s.codec = codec;
    s.container = container;
    s.bFrames = bFrames;
    s.audioFirst = audioFirst;
    s.rate = rate;
    s.timeScale = timeScale;
    return s;
}

// Each entry becomes one instantiation of RealFileTest named by its first field, so names must
// stay unique and valid as test names.
const RealCase kRealCases[] = {
    {"h264_mp4", Clip(Codec::H264, Container::Mp4, 0)},
    {"h264_mp4_bframes", Clip(Codec::H264, Container::Mp4, 2)},
    {"h264_mov_bframes", Clip(Codec::H264, Container::Mov, 2)},
    {"h264_3gp", Clip(Codec::H264, Container::ThreeGp, 0)},
    {"h264_3gp_bframes", Clip(Codec::H264, Container::ThreeGp, 3)},
    {"h264_mp4_sound_first_ntsc", Clip(Codec::H264, Container::Mp4, 2, true, "30000/1001", 30000)},
    {"h265_mp4", Clip(Codec::H265, Container::Mp4, 0)},
    {"h265_mp4_bframes", Clip(Codec::H265, Container::Mp4, 3)},
    {"h265_mov", Clip(Codec::H265, Container::Mov, 0, false, "30", 90000)},
    {"h265_mov_bframes", Clip(Codec::H265, Container::Mov, 2)},
};

// "30000/1001" -> 29 (whole frames per second).
int32_t WholeRate(const std::string& ratio) {
    const auto slash = ratio.find('/');
    if (slash == std::string::npos) return std::atoi(ratio.c_str());
    // Both sides are parsed as floating point and the quotient is truncated toward zero, not
    // rounded.
    return int32_t(std::atof(ratio.substr(0, slash).c_str()) / std::atof(ratio.substr(slash + 1).c_str()));
}

void ExpectMatchesFfprobe(const CMp4Reader& r, const std::string& path, Codec codec) {
    std::vector<PacketPlace> samples;
    // sampleMap is walked in its own iteration order, so ffprobe must list the packets in that
    // same order, each with equal position and size.
    for (const auto& [pos, size] : r.sampleMap) samples.push_back({pos, size});
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(samples, packets);
    int64_t end = 0;
    // The data end is the furthest byte any packet reaches, taken as a maximum so the check does
    // not depend on packet order.
    for (const auto& p : packets) end = std::max(end, p.pos + int64_t(p.size));
    EXPECT_EQ(r.streamInfo.dataEnd, end);

    auto stream = FfprobeVideoStream(path);
    const StreamInfo& s = r.streamInfo;
    EXPECT_EQ(std::to_string(s.width), stream["width"]);
    EXPECT_EQ(std::to_string(s.height), stream["height"]);
    // ffprobe prints the time base as a fraction, so a time scale of 12800 compares as 1/12800.
    EXPECT_EQ("1/" + std::to_string(s.timeScale), stream["time_base"]);
    EXPECT_EQ(s.frameRate, WholeRate(stream["r_frame_rate"]));
    EXPECT_EQ(std::to_string(s.frameCount), stream["nb_frames"]);
    EXPECT_EQ(s.codec, codec == Codec::H264 ? kMp4CodecH264 : kMp4CodecH265);

    // Parameter sets of the right kinds, in list order.
    const std::vector<int> kinds = codec == Codec::H264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
    // parameterSets[i] may hold only sets of kinds[i]: SPS then PPS for H.264, VPS, SPS and PPS
    // for H.265.
    for (size_t i = 0; i < kinds.size(); ++i) {
        ASSERT_FALSE(r.parameterSets[i].Empty()) << i;
        for (const auto& nal : r.parameterSets[i].entries) {
            // H.264 keeps the NAL type in the low five bits of the first byte; H.265 keeps it in
            // the six bits after the forbidden bit.
            const int type = codec == Codec::H264 ? nal.at(0) & 0x1F : (nal.at(0) >> 1) & 0x3F;
            EXPECT_EQ(type, kinds[i]);
        }
    }
}

class RealFileTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealFileTest, SampleTableAndStreamFactsEqualFfprobe) {
    TempDir dir;
    const std::string path = MakeClip(GetParam().clip, dir.Str(), GetParam().name);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not write the clip";
    const Bytes file = ReadAll(path);
    const Bytes moov = MoovOf(file);
    ASSERT_FALSE(moov.empty());
    CMp4Reader r;
    // The real file length lets the reader check sample offsets against it; 0 means the header
    // parsed.
    ASSERT_EQ(r.ParseMoov(moov.data(), int(moov.size()), int64_t(file.size())), 0);
    ExpectMatchesFfprobe(r, path, GetParam().clip.codec);
    // The header's frame count must equal the frame count the clip was made with.
    EXPECT_EQ(r.streamInfo.frameCount, uint32_t(GetParam().clip.frames));
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, RealFileTest, testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose samples lie past 4 GiB: ffmpeg's small file with its sample
// data moved 5 GiB further (a sparse hole) and its "stco" rewritten as "co64".
TEST(RealFile, ChunkOffsetsPast4GiB) {
    TempDir dir;
    const std::string small = MakeClip(Clip(Codec::H264, Container::Mp4, 2), dir.Str(), "small");
    ASSERT_FALSE(small.empty());
    const Bytes file = ReadAll(small);
    // 5 GiB: every shifted offset exceeds 32 bits, so only a 64-bit chunk offset table can hold
    // them.
    constexpr uint64_t kShift = 5ull << 30;
    const std::string big = dir.File("big.mp4");
    ASSERT_TRUE(WriteShiftedCopy(file, kShift, big));
    const int64_t bigSize = int64_t(std::filesystem::file_size(big));

    const Bytes moov = StcoToCo64(MoovOf(file), kShift);
    ASSERT_GE(BoxOffset(moov, {"moov", "trak", "mdia", "minf", "stbl", "co64"}), 0);
    ASSERT_EQ(BoxOffset(moov, {"moov", "trak", "mdia", "minf", "stbl", "stco"}), -1);
    // The big file must end with the rewritten header byte for byte, so ffprobe reads the same
    // table the reader parses.
    ASSERT_EQ(ReadBytesAt(big, bigSize - int64_t(moov.size()), moov.size()), moov);

    CMp4Reader r;
    ASSERT_EQ(r.ParseMoov(moov.data(), int(moov.size()), bigSize), 0);
    ExpectMatchesFfprobe(r, big, Codec::H264);
    EXPECT_GT(r.sampleMap.begin()->first, int64_t(kShift));

    CMp4Reader plain;
    // The small file's unshifted header gives the reference map.
    ASSERT_EQ(plain.ParseMoov(MoovOf(file).data(), int(MoovOf(file).size()), int64_t(file.size())), 0);
    ASSERT_EQ(plain.sampleMap.size(), r.sampleMap.size());
    // Both maps are walked in step: each shifted position is its plain position plus exactly
    // kShift, and each size is unchanged.
    for (auto a = plain.sampleMap.begin(), b = r.sampleMap.begin(); a != plain.sampleMap.end(); ++a, ++b) {
        EXPECT_EQ(a->first + int64_t(kShift), b->first);
        EXPECT_EQ(a->second, b->second);
    }

    // Read against the small file's length, the same header points past its end.
    EXPECT_EQ(r.ParseMoov(moov.data(), int(moov.size()), int64_t(file.size())), -1);
}

}  // namespace
