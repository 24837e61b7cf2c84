// One bit flipped in each H.264 key picture, near its slice's start or near
// its end, with the movie header lost: the clean count never
// passes the frames that decode as in the original where the judge sees the
// damage, and on a clip of variable-length codes (which hides some such
// flips from both decoders) the count says only that its pictures showed no
// error. The clips undamaged are counted whole and clean. Each key picture
// judged on its own shows damage near its slice's end, whatever its kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <vector>

#include "common/bytes.h"
#include "common/sequence_set.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::string Encode(const std::string& dir, const std::string& name, int frames, bool cabac, int gop = 10) {
    const std::string path = dir + "/" + name + ".mp4";
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25,"
                          "noise=alls=16:allf=t -frames:v " +
                              std::to_string(frames) + " -c:v libx264 -preset veryfast -g " + std::to_string(gop) +
                              " -bf 2 -x264-params scenecut=0:cabac=" + (cabac ? "1" : "0") +
                              " -pix_fmt yuv420p -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

// The byte range of the key slice of the sample at `pos` (4-byte lengths).
std::pair<uint64_t, uint64_t> KeySlice(const Bytes& file, const PacketPlace& p) {
    for (uint64_t at = uint64_t(p.pos); at + 6 <= uint64_t(p.pos) + p.size;) {
        const uint32_t len = ReadBE32(file.data() + at);
        if ((file[at + 4] & 0x1F) == 5) return {at + 4, at + 4 + len};
        at += 4 + len;
    }
    return {0, 0};
}

}  // namespace

TEST(H264Damage, OneBitInEachKeyPictureIsNeverCountedClean) {
    TempDir dir;
    for (bool cabac : {true, false}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        // The intact clip is its own reference.
        const std::string original = Encode(dir.Str(), cabac ? "cabac" : "cavlc", 20, cabac);
        const std::string& reference = original;
        ASSERT_FALSE(original.empty()) << "ffmpeg failed";
        const Bytes clip = ReadAll(original);
        const auto hashes = DecodedFrameHashes(original);
        std::vector<std::pair<uint64_t, uint64_t>> keys;
        for (const PacketPlace& p : FfprobeVideoPackets(original)) {
            const auto slice = KeySlice(clip, p);
            if (slice.second > slice.first + 200) keys.push_back(slice);
        }
        ASSERT_EQ(keys.size(), 2u);
        const std::string words = cabac ? " frames decode cleanly" : " frames decode with no error seen";
        // Where the bit is flipped in each key slice: none, 30 bytes in (seen
        // as it is decoded, as in its middle), 30 bytes before its end (seen
        // where the slice fails to end at its last macroblock). Flips on CAVLC
        // go unseen at the rates the README gives: of CAVLC the undamaged clip
        // shows the words.
        for (int row : cabac ? std::vector<int>{0, 1, 2} : std::vector<int>{0}) {
            SCOPED_TRACE(row == 0 ? "undamaged" : row == 1 ? "start" : "end");
            Bytes damaged = clip;
            ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
            for (const auto& [from, to] : keys) {
                const uint64_t at = row == 1 ? from + 30 : to - 30;
                if (row != 0) damaged[at] ^= 0x10;
            }
            CheckedRepair r;
            RepairChecked(dir.Path(), "damaged", damaged, reference, hashes, r);
            const std::string all = r.sink.Joined();
            ASSERT_TRUE(fs::exists(r.out)) << all;
            EXPECT_NE(all.find(words), std::string::npos) << all;
            if (row == 0) {
                EXPECT_EQ(r.result.cleanFrames, hashes.size()) << all;
                EXPECT_EQ(r.exact, hashes.size());
            } else if (cabac) {
                EXPECT_LE(r.result.cleanFrames, r.exact) << all;
                EXPECT_LT(r.result.cleanFrames, hashes.size()) << all;
            }
        }
    }
}

// Each key picture of an arithmetic-coded clip judged on its own, damaged 30
// bytes before its slice's end (where the slice still decodes to its last
// macroblock): one bit, one byte or 8 bytes changed is never clean, also
// where the picture carries its stream's sets ahead of its slice.
TEST(H264Damage, SliceEndDamageInAKeyPictureIsSeen) {
    TempDir dir;
    const std::string path = Encode(dir.Str(), "keys", 8, true, 1);
    ASSERT_FALSE(path.empty()) << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    std::array<ParameterSetList, 3> sets;
    ASSERT_NO_FATAL_FAILURE(VideoSetsOf(file, false, sets));
    std::mt19937 rng(68);
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_EQ(packets.size(), 8u);
    for (const PacketPlace& p : packets) {
        const auto [from, to] = KeySlice(file, p);
        ASSERT_GT(to, from + 200);
        const Bytes sample(file.begin() + long(p.pos), file.begin() + long(p.pos + p.size));
        Bytes withSets;
        for (const auto* list : {&sets[0], &sets[1]})
            for (const auto& set : list->entries) {
                for (int i = 3; i >= 0; --i) withSets.push_back(uint8_t(set.size() >> (8 * i)));
                withSets.insert(withSets.end(), set.begin(), set.end());
            }
        withSets.insert(withSets.end(), sample.begin(), sample.end());
        enum class Damage { None, Bit, Byte, EightBytes };
        const struct {
            const char* name;
            Damage damage;
            bool setsAhead;
        } rows[] = {{"undamaged", Damage::None, false},     {"one bit", Damage::Bit, false},
                    {"one byte", Damage::Byte, false},      {"8 bytes", Damage::EightBytes, false},
                    {"undamaged, sets ahead", Damage::None, true}, {"one bit, sets ahead", Damage::Bit, true}};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(p.pos));
            Bytes damaged = row.setsAhead ? withSets : sample;
            const size_t end = damaged.size() - sample.size() + size_t(to - uint64_t(p.pos)) - 30;
            if (row.damage == Damage::Bit) damaged[end] ^= 0x10;
            if (row.damage == Damage::Byte) damaged[end] ^= uint8_t(1 + rng() % 255);
            if (row.damage == Damage::EightBytes)
                for (size_t i = 0; i < 8; ++i) damaged[end + i] = uint8_t(rng());
            JudgeBudget budget;
            const PictureVerdict v = JudgePicture(false, sets, damaged.data(), damaged.size(), 4, budget);
            EXPECT_TRUE(v.judged);
            EXPECT_EQ(v.Clean(), row.damage == Damage::None);
        }
    }
}

namespace {

// A grainy 25 fps clip of `frames` pictures in groups of `group`, two
// B-frames between; `x264` and `pixFmt` make its kind.
std::string EncodeKind(const std::string& dir, const std::string& name, const std::string& size, int frames, int group,
                       const std::string& x264, const std::string& pixFmt, const std::string& preset = "veryfast") {
    const std::string path = dir + "/" + name + ".mp4";
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                              ":rate=25,noise=alls=16:allf=t -frames:v " + std::to_string(frames) +
                              " -c:v libx264 -preset " + preset + " -g " + std::to_string(group) +
                              " -bf 2 -x264-params scenecut=0:" + x264 + " -pix_fmt " + pixFmt + " -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

// The first slice of the sample (4-byte lengths), as file offsets.
std::pair<uint64_t, uint64_t> FirstSlice(const Bytes& file, const PacketPlace& p) {
    for (uint64_t at = uint64_t(p.pos); at + 6 <= uint64_t(p.pos) + p.size;) {
        const uint32_t len = ReadBE32(file.data() + at);
        const uint8_t type = file[at + 4] & 0x1F;
        if (type == 1 || type == 5) return {at + 4, at + 4 + len};
        at += 4 + len;
    }
    return {0, 0};
}

using Repaired = CheckedRepair;

// `damaged` with its movie header zeroed, repaired with `reference`; a stop
// `stopAfter` seconds into the job where that is above 0.
void RepairZeroed(const fs::path& dir, Bytes damaged, const std::string& reference,
                  const std::vector<std::string>& hashes, Repaired& r, double stopAfter = 0) {
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    RepairChecked(dir, "damaged", damaged, reference, hashes, r, stopAfter);
}

// What a count may claim: no count the file's line says decodes cleanly is
// above the frames of the original; a count of pictures judged by the first
// decode alone says only that they showed no error.
void ExpectHonest(const Repaired& r) {
    const std::string all = r.sink.Joined();
    static const std::regex clean(R"((\d+) decode cleanly)");
    for (const auto& [text, colour] : r.sink.lines) {
        if (text.rfind("Repaired ", 0) != 0 && text.rfind("Partly ", 0) != 0) continue;
        std::smatch m;
        if (std::regex_search(text, m, clean)) {
            EXPECT_LE(std::stoull(m[1].str()), r.exact) << all;
        }
    }
    if (r.result.seenFrames > 0) {
        EXPECT_NE(all.find(" decode with no error seen"), std::string::npos) << all;
    }
}

struct KindCase {
    const char* name;
    const char* x264;
    const char* pixFmt;
    const char* size;
    int frames;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class KindDamage : public testing::TestWithParam<KindCase> {};

// One bit, one byte or 8 bytes changed at 10-90 % of the first slice of every
// key picture, or of every picture after one: what is counted as decoding
// cleanly is right, and pictures the second checks do not reach are counted
// as showing no error.
TEST_P(KindDamage, CleanCountIsNeverAboveTheFramesThatAreRight) {
    const KindCase& k = GetParam();
    TempDir dir;
    const std::string original = EncodeKind(dir.Str(), "original", k.size, k.frames, 10, k.x264, k.pixFmt);
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    const Bytes clip = ReadAll(original);
    const auto hashes = DecodedFrameHashes(original);
    const auto packets = FfprobeVideoPackets(original);
    ASSERT_EQ(packets.size(), size_t(k.frames));
    enum class Damage { None, Bit, Byte, EightBytes };
    const struct {
        const char* name;
        Damage damage;
        int percent;
        bool after;  // the picture after each key picture, not the key picture
    } rows[] = {{"undamaged", Damage::None, 0, false},   {"bit at 10 %", Damage::Bit, 10, false},
                {"byte at 50 %", Damage::Byte, 50, false}, {"bit at 70 %", Damage::Bit, 70, false},
                {"8 bytes at 90 %", Damage::EightBytes, 90, false}, {"after: bit at 50 %", Damage::Bit, 50, true},
                {"after: 8 bytes at 90 %", Damage::EightBytes, 90, true}};
    std::mt19937 rng(78);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = clip;
        for (size_t g = 0; g < packets.size(); g += 10) {
            const auto [from, to] = FirstSlice(clip, packets[g + (row.after ? 1 : 0)]);
            ASSERT_GT(to, from + 20);
            const uint64_t at = from + (to - from) * uint64_t(row.percent) / 100;
            if (row.damage == Damage::Bit) damaged[at] ^= 0x10;
            if (row.damage == Damage::Byte) damaged[at] ^= uint8_t(1 + rng() % 255);
            if (row.damage == Damage::EightBytes)
                for (uint64_t i = 0; i < 8; ++i) damaged[at + i] = uint8_t(rng());
        }
        Repaired r;
        ASSERT_NO_FATAL_FAILURE(RepairZeroed(dir.Path(), damaged, original, hashes, r));
        ExpectHonest(r);
        if (row.damage == Damage::None) {
            EXPECT_EQ(r.result.cleanFrames, hashes.size()) << r.sink.Joined();
            EXPECT_EQ(r.exact, hashes.size());
        }
    }
}

const KindCase kKinds[] = {
    {"Progressive", "cabac=1", "yuv420p", "160x128", 30},
    {"Interlaced", "cabac=1:interlaced=1", "yuv420p", "160x128", 30},
    {"OpenGroups", "cabac=1:open-gop=1", "yuv420p", "160x128", 30},
    {"Chroma422", "cabac=1", "yuv422p", "160x128", 30},
    {"TenBit", "cabac=1", "yuv420p10le", "160x128", 30},
    {"Interlaced640x360", "cabac=1:interlaced=1", "yuv420p", "640x360", 20},
    {"OpenGroups640x360", "cabac=1:open-gop=1", "yuv420p", "640x360", 20},
};
INSTANTIATE_TEST_SUITE_P(SmallClips, KindDamage, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// A 160x128 arithmetic-coded clip, grainy or plain, with one bit flipped 66 %
// into each of its five key pictures, at each bit of the byte: no picture is
// counted clean or as showing no error that is not a frame of the original.
// Each case: a grainy or a plain clip, and the bits flipped (four a case).
class SmallKeyFlips : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(SmallKeyFlips, KeyPicturesFlippedTwoThirdsInAreNotCounted) {
    TempDir dir;
    const auto [grainy, firstBit] = GetParam();
    {
        const std::string original = dir / (grainy ? "grainy.mp4" : "plain.mp4");
        ASSERT_TRUE(RunWritingFile(std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                               "testsrc2=size=160x128:rate=25") +
                                       (grainy ? ",noise=alls=16:allf=t" : "") +
                                       " -frames:v 50 -c:v libx264 -preset veryfast -g 10 -bf 2 -x264-params "
                                       "scenecut=0:cabac=1 -pix_fmt yuv420p -f mp4 {out}",
                                   original))
            << "ffmpeg failed";
        const Bytes clip = ReadAll(original);
        const auto hashes = DecodedFrameHashes(original);
        const auto packets = FfprobeVideoPackets(original);
        ASSERT_EQ(packets.size(), 50u);
        for (int bit = firstBit; bit < firstBit + 4; ++bit) {
            SCOPED_TRACE(testing::Message() << "bit " << bit);
            Bytes damaged = clip;
            for (size_t g = 0; g < packets.size(); g += 10)
                damaged[size_t(packets[g].pos + packets[g].size * 66 / 100)] ^= uint8_t(1u << bit);
            Repaired r;
            ASSERT_NO_FATAL_FAILURE(RepairZeroed(dir.Path(), damaged, original, hashes, r));
            EXPECT_LE(r.result.cleanFrames, r.exact) << r.sink.Joined();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(H264Damage, SmallKeyFlips, testing::Combine(testing::Bool(), testing::Values(0, 4)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& info) {
                             return std::string(std::get<0>(info.param) ? "Grainy" : "Plain") + "Bits" +
                                    std::to_string(std::get<1>(info.param)) + "To" +
                                    std::to_string(std::get<1>(info.param) + 3);
                         });

// The key picture of a 640x480 clip judged on its own behind its sequence set
// restated at smaller sizes (one macroblock row less, a few rows less, and
// a camera size), where its slice finds data for every macroblock and more:
// never clean; behind its own set, clean.
TEST(H264Damage, KeyPictureBehindASmallerSetIsNotClean) {
    TempDir dir;
    const struct {
        const char* name;
        const char* x264;
    } kinds[] = {{"CABAC", "cabac=1"}, {"CAVLC", "cabac=0"}, {"MBAFF", "cabac=1:interlaced=1"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = EncodeKind(dir.Str(), kind.name, "640x480", 2, 10, kind.x264, "yuv420p");
        ASSERT_FALSE(path.empty()) << "ffmpeg failed";
        const Bytes file = ReadAll(path);
        std::array<ParameterSetList, 3> sets;
        ASSERT_NO_FATAL_FAILURE(VideoSetsOf(file, false, sets));
        const PacketPlace key = FfprobeVideoPackets(path).at(0);
        const Bytes sample(file.begin() + long(key.pos), file.begin() + long(key.pos + key.size));
        const Bytes sps = sets[0].entries.at(0);
        for (const uint32_t height : {480u, 448u, 416u, 360u}) {
            SCOPED_TRACE(height);
            std::array<ParameterSetList, 3> trial = sets;
            trial[0].entries[0] = ResizedSequenceSet(sps.data(), sps.size(), 640, height);
            ASSERT_FALSE(trial[0].entries[0].empty());
            JudgeBudget budget;
            const PictureVerdict v = JudgePicture(false, trial, sample.data(), sample.size(), 4, budget);
            EXPECT_TRUE(v.judged);
            EXPECT_EQ(v.Clean(), height == 480);
        }
    }
}

// Every refresh of a 4K clip damaged where FFmpeg sees it, Stop at several
// moments while it is checked: a verdict given before the stop is kept, and
// no damaged picture is counted clean.
TEST(H264Damage, StopKeepsTheVerdictsMade) {
    TempDir dir;
    const std::string original = EncodeKind(dir.Str(), "uhd", "3840x2160", 6, 3, "cabac=1", "yuv420p", "ultrafast");
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    const Bytes clip = ReadAll(original);
    const auto hashes = DecodedFrameHashes(original);
    const auto packets = FfprobeVideoPackets(original);
    Bytes damaged = clip;
    for (size_t g = 0; g < packets.size(); g += 3) {
        const auto [from, to] = FirstSlice(clip, packets[g]);
        ASSERT_GT(to, from + 100);
        // Zeros in the slice's middle: bytes no encoder writes.
        std::fill(damaged.begin() + long((from + to) / 2), damaged.begin() + long((from + to) / 2 + 16), 0);
    }
    for (double stopAfter : {0.5, 1.5, 3.0}) {
        SCOPED_TRACE(stopAfter);
        Repaired r;
        ASSERT_NO_FATAL_FAILURE(RepairZeroed(dir.Path(), damaged, original, hashes, r, stopAfter));
        EXPECT_LE(r.result.cleanFrames, r.exact) << r.sink.Joined();
        EXPECT_EQ(r.sink.Joined().find("too few bytes"), std::string::npos) << r.sink.Joined();
    }
}

// An intact clip of 4096x4096 pictures, of the Constrained Baseline and the
// High profile (variable-length codes, or arithmetic codes with three
// reference frames): every frame comes out right and is counted; where the
// second decoder cannot take the stream the line names why, and never blames
// the bytes.
struct HugeKind {
    const char* name;
    const char* options;
};

class HugePictures : public testing::TestWithParam<HugeKind> {};

TEST_P(HugePictures, ASecondDecoderRefusesAreNoDamage) {
    TempDir dir;
    const HugeKind& kind = GetParam();
    {
        const std::string path = dir / (std::string(kind.name) + ".mp4");
        ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                   "testsrc2=size=4096x4096:rate=25 -frames:v 6 -c:v libx264 -preset ultrafast " +
                                   std::string(kind.options) + " -g 3 -pix_fmt yuv420p -f mp4 {out}",
                                   path));
        const auto hashes = DecodedFrameHashes(path);
        ASSERT_EQ(hashes.size(), 6u);
        Repaired r;
        ASSERT_NO_FATAL_FAILURE(RepairZeroed(dir.Path(), ReadAll(path), path, hashes, r));
        const std::string all = r.sink.Joined();
        EXPECT_EQ(r.result.filesDone, 1) << all;
        EXPECT_EQ(r.exact, 6u) << all;
        EXPECT_EQ(r.result.cleanFrames, 6u) << all;
        EXPECT_EQ(all.find("too few bytes"), std::string::npos) << all;
        if (r.result.seenFrames > 0) {
            EXPECT_TRUE(all.find("second decoder refused") != std::string::npos ||
                        all.find("do not fit") != std::string::npos)
                << all;
        }
    }
}

const HugeKind kHugeKinds[] = {{"Baseline", "-profile:v baseline"},
                               {"High", "-profile:v high"},
                               {"HighCabac", "-profile:v high -x264-params cabac=1:ref=3:8x8dct=1"}};

INSTANTIATE_TEST_SUITE_P(H264Damage, HugePictures, testing::ValuesIn(kHugeKinds),
                         [](const testing::TestParamInfo<HugeKind>& info) { return std::string(info.param.name); });

// A clip repaired with a reference of another preset, whose picture set
// differs (chroma offset, reference count) under the same ids: nothing is
// counted clean that is not right, and a line names the likely mismatch.
TEST(H264Damage, ReferenceWhosePictureSetDiffersIsNamed) {
    TempDir dir;
    const std::string original = EncodeKind(dir.Str(), "veryfast", "320x240", 60, 10, "cabac=1", "yuv420p");
    const std::string reference = EncodeKind(dir.Str(), "fast", "320x240", 20, 10, "cabac=1", "yuv420p", "fast");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto hashes = DecodedFrameHashes(original);
    Repaired r;
    ASSERT_NO_FATAL_FAILURE(RepairZeroed(dir.Path(), ReadAll(original), reference, hashes, r));
    const std::string all = r.sink.Joined();
    EXPECT_LE(r.result.cleanFrames - r.result.seenFrames, r.exact) << all;
    EXPECT_NE(all.find("picture parameter set probably differs"), std::string::npos) << all;
    EXPECT_NE(all.find("chroma_qp_index_offset"), std::string::npos) << all;
}

}  // namespace
