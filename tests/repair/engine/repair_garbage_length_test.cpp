// Random bytes over a QuickTime movie of H.264, G.711 and a text track: a
// length read from them never makes a picture of what follows, so every
// picture ffmpeg decodes with the movie header intact comes back as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

constexpr int kRate = 25;

// 320x240 grainy pictures in groups of 25, mu-law sound, a text cue a second.
std::string MakeClip(const std::string& dir, const std::string& name, int frames) {
    const std::string path = dir + "/" + name + ".mov";
    const double seconds = double(frames + 2) / kRate;
    const std::string cues = dir + "/" + name + ".srt";
    {
        std::ofstream srt(cues);
        for (int s = 0; s * kRate < frames; ++s)
            srt << s + 1 << "\n00:00:" << (s < 10 ? "0" : "") << s << ",000 --> 00:00:" << (s + 1 < 10 ? "0" : "")
                << s + 1 << ",000\nposition " << s * 7919 << " north " << s * 104729 << "\n\n";
    }
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        << "sine=frequency=440:sample_rate=8000:samples_per_frame=640:duration=" << seconds
        << " -f lavfi -i testsrc=size=320x240:rate=" << kRate << ":duration=" << seconds
        << ",noise=alls=12:allf=t -i '" << cues << "' -map 1:v -map 0:a -map 2:s -frames:v " << frames
        << " -c:a pcm_mulaw -ac 1 -c:s mov_text -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 3M -g 25 -bf 0 "
        << "-sc_threshold 0 -f mov '" << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

// Pictures of `decoded` equal to an original picture shown within `slack`
// seconds of their time, each original picture counted once.
size_t ExactAtTheirTimes(const std::vector<TimedPacket>& original, const std::vector<TimedPacket>& decoded,
                         double slack) {
    return ExactWithin(original, decoded, slack + 0.25 / kRate);
}

struct Shared {
    TempDir dir;
    std::string original, reference;
    Bytes bytes;
    std::vector<TimedPacket> video;
    std::vector<TimedPacket> pictures;
    uint32_t referenceLargest = 0;
    uint64_t mediaFrom = 0, mediaTo = 0;
};

class GarbageLengthTest : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared;
        shared_->original = MakeClip(shared_->dir.Str(), "original", 200);
        shared_->reference = MakeClip(shared_->dir.Str(), "reference", 50);
        if (shared_->original.empty() || shared_->reference.empty()) return;
        shared_->bytes = ReadAll(shared_->original);
        shared_->video = PacketsOf(shared_->original, "v:0");
        shared_->pictures = PicturesOf(shared_->original);
        for (const TimedPacket& p : PacketsOf(shared_->reference, "v:0"))
            shared_->referenceLargest = std::max(shared_->referenceLargest, p.size);
        std::tie(shared_->mediaFrom, shared_->mediaTo) = MediaSpan(shared_->bytes);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    using Repaired = WrittenRepair;
    // Repairs `damaged` with its movie header zeroed, from the reference.
    Repaired Repair(Bytes damaged, const std::string& name) {
        ZeroMovieHeader(damaged);
        return RepairWrittenMov(shared_->dir.Path(), name, damaged, shared_->reference);
    }

    static Shared* shared_;
};
Shared* GarbageLengthTest::shared_ = nullptr;

// 64 KiB of seeded random bytes at one of ten places over the media data:
// no fewer exact pictures at their times than ffmpeg decodes from the same
// file with its movie header intact, less those the bytes touch; no picture
// longer than twice the reference's largest that is not an original one.
TEST_P(GarbageLengthTest, RandomBytesCostOnlyThePicturesTheyTouch) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    ASSERT_EQ(s.pictures.size(), 200u);
    const int place = GetParam();
    const uint64_t span = s.mediaTo - s.mediaFrom - (64 << 10);
    const uint64_t from = s.mediaFrom + span * uint64_t(2 * place + 1) / 20 + uint64_t(place) * 131;
    const uint64_t to = from + (64 << 10);
    Bytes damaged = s.bytes;
    std::mt19937 rng(uint32_t(1000 + place));
    for (uint64_t i = from; i < to; ++i) damaged[i] = uint8_t(rng());

    // ffmpeg with the movie header intact.
    const std::string intact = s.dir / ("intact" + std::to_string(place) + ".mov");
    WriteAll(intact, damaged);
    const size_t ffmpegExact = ExactAtTheirTimes(s.pictures, PicturesOf(intact), 0);
    size_t touched = 0;
    for (const TimedPacket& p : s.video) touched += uint64_t(p.pos) < to && uint64_t(p.pos) + p.size > from ? 1 : 0;

    // Ours at their times, within the bound the log states.
    const Repaired r = Repair(damaged, "damaged" + std::to_string(place));
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    const double stated = LargestAfter(r.log, "may be off by up to ");
    const size_t ours = ExactAtTheirTimes(s.pictures, PicturesOf(r.path), stated);
    EXPECT_GE(ours + touched, ffmpegExact) << "ours " << ours << " within " << stated << " s, ffmpeg " << ffmpegExact
                                           << ", touched " << touched << "\n" << r.log;
    std::set<std::string> originals;
    for (const TimedPacket& p : s.video) originals.insert(p.hash);
    for (const TimedPacket& p : PacketsOf(r.path, "v:0"))
        EXPECT_TRUE(p.size <= 2 * s.referenceLargest || originals.count(p.hash) > 0)
            << "a picture of " << p.size << " bytes at " << p.t << " s\n" << r.log;
}

INSTANTIATE_TEST_SUITE_P(TenPlaces, GarbageLengthTest, testing::Range(0, 10));

// Random bytes over 15 pictures and the sound between them: every picture
// out is an original one, every group after them is out whole, and the
// loss is named.
TEST_F(GarbageLengthTest, RandomBytesOverFifteenPictures) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    const size_t first = 60;
    const uint64_t from = uint64_t(s.video[first].pos), to = uint64_t(s.video[first + 15].pos);
    Bytes damaged = s.bytes;
    std::mt19937 rng(15);
    for (uint64_t i = from; i < to; ++i) damaged[i] = uint8_t(rng());

    const Repaired r = Repair(damaged, "fifteen");
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    std::multiset<std::string> out;
    for (const TimedPacket& p : PacketsOf(r.path, "v:0")) {
        EXPECT_TRUE(std::any_of(s.video.begin(), s.video.end(), [&](const TimedPacket& o) { return o.hash == p.hash; }))
            << "a picture of " << p.size << " bytes at " << p.t << " s is not an original one\n" << r.log;
        out.insert(p.hash);
    }
    bool whole = false;
    for (size_t i = 0; i < s.video.size(); ++i) {
        if (i < first) {
            EXPECT_EQ(out.count(s.video[i].hash), 1u) << "picture " << i << " before the damage";
            continue;
        }
        whole = whole || (i >= first + 15 && s.video[i].key);
        if (whole) {
            EXPECT_EQ(out.count(s.video[i].hash), 1u) << "picture " << i << " of a whole group\n" << r.log;
        }
    }
    EXPECT_NE(r.log.find("lost"), std::string::npos) << r.log;
}

// A picture whose length field was overwritten to reach exactly to the
// start of a picture further on: what follows it reads well, yet units,
// sound and text begin inside it. Only that picture is lost, and named.
TEST_F(GarbageLengthTest, ForgedLengthEndingAtAPicture) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    const size_t k = 110;
    ASSERT_FALSE(s.video[k].key);
    ASSERT_EQ(ReadBE32(s.bytes.data() + s.video[k].pos) + 4, s.video[k].size) << "more than one unit";
    // Pictures swallowed: within twice the reference's largest, and far beyond it.
    for (const size_t swallowed : {size_t(2), size_t(40)}) {
        SCOPED_TRACE(swallowed);
        const uint64_t at = uint64_t(s.video[k].pos);
        const uint64_t forged = uint64_t(s.video[k + swallowed].pos) - at - 4;
        EXPECT_EQ(forged > 2 * s.referenceLargest, swallowed == 40);
        Bytes damaged = s.bytes;
        WriteBE32(damaged.data() + at, uint32_t(forged));
        const Repaired r = Repair(damaged, "forged" + std::to_string(swallowed));
        ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
        std::multiset<std::string> out;
        for (const TimedPacket& p : PacketsOf(r.path, "v:0")) out.insert(p.hash);
        size_t missing = 0;
        for (size_t i = 0; i < s.video.size(); ++i)
            if (i != k && out.count(s.video[i].hash) == 0) ++missing;
        EXPECT_EQ(missing, 0u) << r.log;
        EXPECT_EQ(out.count(s.video[k].hash), 0u);
        EXPECT_EQ(out.size(), s.video.size() - 1) << r.log;
        EXPECT_NE(r.log.find("skipped"), std::string::npos) << r.log;
    }
}

// A length that swallows a picture, the sound chunk after it and the next
// picture, whose header was overwritten, up to an intact picture further on:
// the walk resumes at that picture, and the sound line names the chunk among
// the bytes it stepped over. Every other chunk comes out.
TEST_F(GarbageLengthTest, SoundInBytesAGarbageLengthHeld) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> chunks = PacketsOf(s.original, "a:0");
    // A P picture with a chunk right after it, then two pictures.
    size_t k = 100, chunk = 0;
    auto chunkAt = [&](int64_t pos) {
        for (size_t i = 0; i < chunks.size(); ++i)
            if (chunks[i].pos == pos) return i;
        return SIZE_MAX;
    };
    for (; k < 150; ++k) {
        chunk = chunkAt(s.video[k].pos + s.video[k].size);
        if (!s.video[k].key && !s.video[k + 1].key && chunk != SIZE_MAX &&
            chunks[chunk].pos + chunks[chunk].size == s.video[k + 1].pos &&
            s.video[k + 1].pos + s.video[k + 1].size == s.video[k + 2].pos)
            break;
    }
    ASSERT_LT(k, 150u) << "no picture followed by a chunk and two pictures";
    ASSERT_EQ(ReadBE32(s.bytes.data() + s.video[k].pos) + 4, s.video[k].size) << "more than one unit";
    const uint64_t at = uint64_t(s.video[k].pos);
    const uint64_t forged = uint64_t(s.video[k + 3].pos) - at - 4;
    ASSERT_LE(forged, 2 * s.referenceLargest);
    Bytes damaged = s.bytes;
    WriteBE32(damaged.data() + at, uint32_t(forged));
    std::mt19937 rng(3);
    for (int64_t i = 0; i < 16; ++i) damaged[size_t(s.video[k + 1].pos + i)] = uint8_t(rng());

    const Repaired r = Repair(damaged, "swallowedSound");
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    const auto named = NamedLost(r.sink, "sound track 1 (ulaw)");
    // About the one chunk.
    const size_t line = r.log.find("(ulaw) lost about ");
    ASSERT_NE(line, std::string::npos) << r.log;
    EXPECT_LE(std::atoi(r.log.c_str() + line + 18), 2) << r.log;
    const Bytes repaired = ReadAll(r.path);
    std::string sound;
    for (const TimedPacket& p : PacketsOf(r.path, "a:0"))
        sound.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
    for (size_t i = 0; i < chunks.size(); ++i) {
        const size_t from = size_t(chunks[i].pos), to = from + chunks[i].size;
        const bool lost = std::any_of(named.begin(), named.end(),
                                      [&](const std::pair<size_t, size_t>& n) { return n.first <= from && n.second >= to; });
        if (i == chunk) {
            EXPECT_TRUE(lost) << "chunk " << i << " at " << from << "\n" << r.log;
            continue;
        }
        EXPECT_NE(sound.find(std::string(reinterpret_cast<const char*>(s.bytes.data()) + from, chunks[i].size)),
                  std::string::npos)
            << "chunk " << i << " at " << from << "\n" << r.log;
    }
}

}  // namespace
