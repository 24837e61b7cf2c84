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
#include <vector>

#include "common/bytes.h"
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
            const std::string path = dir / "damaged.mp4";
            WriteAll(path, damaged);
            CRepairJob job;
            CollectingSink sink;
            job.FrameWindow = &sink;
            const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMp4, {path}), ListOf(kRepairMp4, {reference}));
            const std::string out = dir / "damaged_repaired.mp4";
            ASSERT_TRUE(fs::exists(out)) << sink.Joined();
            const size_t exact = FramesOfOriginal(out, hashes);
            EXPECT_NE(sink.Joined().find(words), std::string::npos) << sink.Joined();
            if (row == 0) {
                EXPECT_EQ(result.cleanFrames, hashes.size()) << sink.Joined();
                EXPECT_EQ(exact, hashes.size());
            } else if (cabac) {
                EXPECT_LE(result.cleanFrames, exact) << sink.Joined();
                EXPECT_LT(result.cleanFrames, hashes.size()) << sink.Joined();
            }
            fs::remove(out);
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
    const Bytes moov = MoovOf(file);
    bool hevc = true;
    std::array<ParameterSetList, 3> sets;
    ASSERT_TRUE(VideoEntrySets(moov.data(), moov.size(), hevc, sets));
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
