// Runs of sound between pictures: a run ends where a picture or another
// track's sample begins, and never passes over the start of one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/test_support.h"
#include "media/audio_frames.h"
#include "repair/engine/aac_runs.h"
#include "repair/engine/fixed_chunks.h"
#include "repair/engine/fixed_sound.h"

namespace {

// Places where pictures and samples begin, and nothing else reads.
class Places : public WalkPlaces {
public:
    Places(std::set<size_t> pictures, std::set<size_t> samples, size_t size)
        : pictures_(std::move(pictures)), samples_(std::move(samples)), bytes_(size, 0x11) {}
    Places(std::set<size_t> pictures, std::vector<uint8_t> bytes, size_t border)
        : pictures_(std::move(pictures)), bytes_(std::move(bytes)), border_(border) {}
    const uint8_t* SoundBytes(size_t at, size_t n) override {
        (void)n;
        return bytes_.data() + at;
    }
    bool PictureAt(size_t q) override { return pictures_.count(q) > 0; }
    size_t NextPictureStart(size_t q, size_t limit) override {
        const auto it = pictures_.lower_bound(q);
        return it != pictures_.end() && *it < limit ? *it : limit;
    }
    bool ContinuingPictureAt(size_t q) override { return PictureAt(q); }
    bool SampleAt(size_t q) override { return samples_.count(q) > 0; }
    bool UnitAt(size_t q) override { return PictureAt(q); }
    bool CutUnitAt(size_t) override { return false; }
    bool SampleShapeAt(size_t q) override { return SampleAt(q); }
    bool PlacedSampleAt(size_t) override { return false; }
    size_t NonZeroFrom(size_t q, size_t limit) override {
        while (q < limit && bytes_[q] == 0) ++q;
        return q;
    }
    bool BorderAt(size_t q) override { return border_ != 0 && q < bytes_.size() && q % border_ == 0; }
    bool OtherFrameAt(size_t, size_t) override { return false; }
    bool Halted() override { return false; }
    bool HaltSeen() const override { return false; }

private:
    std::set<size_t> pictures_, samples_;
    std::vector<uint8_t> bytes_;
    size_t border_ = 0;
};

struct RunCase {
    const char* name;
    std::set<size_t> pictures, samples;
    size_t next;                  // where the run from 0 ends
    std::vector<uint32_t> sizes;  // its chunks
};

// The run of chunks from byte 0: where it ends and its chunks, nothing left out.
void ExpectRunFromStart(FixedChunks& chunks, size_t expectedNext, const std::vector<uint32_t>& expectedSizes) {
    size_t next = 0;
    std::vector<uint32_t> sizes;
    uint64_t leftOut = 0;
    ASSERT_TRUE(chunks.Run(0, next, sizes, leftOut));
    EXPECT_EQ(next, expectedNext);
    EXPECT_EQ(sizes, expectedSizes);
    EXPECT_EQ(leftOut, 0u);
}

TEST(FixedChunkRuns, EndAtThePictureOrSampleThatFollowsWhateverSizeIsTriedFirst) {
    // 16-bit stereo, chunks of two packets most often, of one now and then.
    const RunCase cases[] = {
        // A picture whose size is an odd multiple of the one-packet chunk
        // begins inside the larger chunk and ends on its grid: the run of
        // larger chunks would swallow it whole.
        {"picture inside the first larger chunk, ending on its grid", {4096, 40960}, {}, 4096, {4096}},
        {"picture inside the first larger chunk, a sample after it", {4096}, {40960}, 4096, {4096}},
        {"two packets, then a picture", {8192, 50000}, {}, 8192, {8192}},
        {"three packets, then a picture", {12288, 50000}, {}, 12288, {4096, 4096, 4096}},
        {"two packets, then a sample", {50000}, {8192}, 8192, {8192}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Places places(c.pictures, c.samples, 65536);
        FixedChunks chunks(places, 65536, 4, {8192, 4096}, FixedSound::S16LE, 65536);
        ASSERT_NO_FATAL_FAILURE(ExpectRunFromStart(chunks, c.next, c.sizes));
    }
}

// The recording's last chunk, shorter than the reference's, with the last
// picture after it: the run ends where that picture begins, at the end of
// the file's own data or of a fragment's; with no picture after it, the
// chunk runs to the end.
TEST(FixedChunkRuns, TheLastShorterChunkEndsAtTheLastPicture) {
    const struct {
        const char* name;
        bool lastData;
        std::set<size_t> pictures;
        size_t next;                  // where the run from 0 ends
        std::vector<uint32_t> sizes;  // its chunks
    } cases[] = {
        {"the last picture after a 1024-byte chunk", true, {1024}, 1024, {1024}},
        {"the same at a fragment's end", false, {1024}, 1024, {1024}},
        {"no picture after it", true, {}, 1536, {1536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Places places(c.pictures, std::set<size_t>{}, 1536);
        FixedChunks chunks(places, 1536, 4, {8192, 4096}, FixedSound::S16LE, 65536, c.lastData, true);
        ASSERT_NO_FATAL_FAILURE(ExpectRunFromStart(chunks, c.next, c.sizes));
    }
}

// Raw AAC-LC frames, 48 kHz stereo, from an ADTS stream ffmpeg writes.
std::vector<std::vector<uint8_t>> AacFramesMade(const fixtures::TempDir& dir) {
    const std::string path = dir / "sound.aac";
    std::vector<std::vector<uint8_t>> frames;
    if (!fixtures::RunQuiet("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                            "anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=48000:duration=0.5 -ac 2 -c:a aac "
                            "-b:a 128k -f adts '" + path + "'"))
        return frames;
    const std::vector<uint8_t> adts = fixtures::ReadAll(path);
    for (size_t at = 0; at + 7 <= adts.size();) {
        const size_t header = (adts[at + 1] & 1) ? 7 : 9;
        const size_t len = (size_t(adts[at + 3] & 3) << 11) | (size_t(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
        if (len <= header || at + len > adts.size()) break;
        frames.emplace_back(adts.begin() + std::ptrdiff_t(at + header), adts.begin() + std::ptrdiff_t(at + len));
        at += len;
    }
    return frames;
}

// AAC frames, zeros up to a border the data pads to, and a picture whose
// length field (00 04 45 9e) read from two bytes before the border is a
// four-byte slice: the run ends at the border's picture.
TEST(AacRunsPadded, EndAtThePictureOnTheBorderNotAShorterUnitInItsLength) {
    fixtures::TempDir dir;
    const auto frames = AacFramesMade(dir);
    ASSERT_GE(frames.size(), 8u);
    constexpr size_t kBorder = 8192;
    std::vector<uint8_t> bytes;
    for (size_t k = 2; k < 6; ++k) bytes.insert(bytes.end(), frames[k].begin(), frames[k].end());
    const size_t soundEnd = bytes.size();
    ASSERT_LT(soundEnd + 16, kBorder);
    bytes.resize(kBorder, 0);
    const uint8_t picture[] = {0x00, 0x04, 0x45, 0x9e, 0x65, 0x88, 0x82, 0x0d, 0xff, 0xcc};
    bytes.insert(bytes.end(), std::begin(picture), std::end(picture));
    bytes.resize(2 * kBorder, 0x5a);
    AacFrames aac({0x11, 0x90}, 2);
    ASSERT_TRUE(aac.Ready());
    Places places({kBorder - 2, kBorder}, bytes, kBorder);
    AacRuns runs(places, bytes.size(), 0, aac, 0, 0, 64 << 10, 3);
    size_t next = 0;
    std::vector<uint32_t> sizes;
    uint64_t leftOut = 0;
    ASSERT_TRUE(runs.Run(0, next, sizes, leftOut));
    EXPECT_EQ(next, kBorder);
    EXPECT_EQ(sizes.size(), 4u);
    EXPECT_EQ(leftOut, kBorder - soundEnd);
}

// Text of the kinds a card holds beside its clips is told from sound of
// every fixed-size format, loud, quiet and silent, whose bytes may be
// printable in part (quiet G.711 is, on one side of zero).
TEST(FixedSoundBytes, TextIsToldFromSoundOfEveryFormat) {
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
    };
    auto sound = [](const std::string& level, const char* format) {
        return fixtures::RunAndRead("ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=exprs=" + level +
                          "*sin(2*PI*(20+50*t)*t):sample_rate=8000:duration=0.5' -f " + format + " -");
    };
    auto repeat = [](const std::string& line) {
        std::string out;
        for (int i = 0; out.size() < 4000; ++i) out += line + std::to_string(i * 37) + "\r\n";
        return out;
    };
    const std::vector<Case> cases = {
        {"prose", repeat("The meeting was closed at noon and the minutes were approved. "), true},
        {"gps", repeat("$GPRMC,120001,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A,"), true},
        {"log", repeat("{\"time\": \"2024-05-01T10:00:00\", \"speed\": 42, \"event\": \"brake\"}"), true},
        {"s16le loud", sound("0.9", "s16le"), false},
        {"s16be quiet", sound("0.01", "s16be"), false},
        {"u8", sound("0.5", "u8"), false},
        {"mu-law loud", sound("0.9", "mulaw"), false},
        {"mu-law quiet", sound("0.002", "mulaw"), false},
        {"a-law quiet", sound("0.002", "alaw"), false},
        {"a-law negative", sound("-0.004-0.002", "alaw"), false},
        {"mu-law pink noise", fixtures::RunAndRead("ffmpeg -nostdin -v error -f lavfi -i "
                                                   "anoisesrc=color=pink:amplitude=0.3:seed=7:sample_rate=8000:duration=0.5 "
                                                   "-f mulaw -"),
         false},
        {"u8 low tone", sound("0.9", "u8"), false},
        {"silence", std::string(4000, char(0xFF)), false},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.bytes.size(), 2048u) << c.name;
        // Every piece the walk judges on its own: 512 bytes, and a whole chunk.
        for (const size_t n : {size_t(512), size_t(2048)}) {
            const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
            EXPECT_EQ(LooksLikeText(p, n), c.text) << c.name << ", " << n << " bytes";
            EXPECT_EQ(LooksLikeText(p + 1000, n), c.text) << c.name << ", " << n << " bytes from 1000";
        }
    }
}

}  // namespace
