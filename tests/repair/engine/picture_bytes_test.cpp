// A camcorder's QuickTime movie (H.264 with B-frames, 16-bit big-endian PCM,
// a timecode track), its movie header zeroed: random bytes over a run of
// pictures, or a piece of a JPEG inserted inside a picture, never come out
// as a picture; the pictures and sound around them come back at their times,
// and every byte count a line states is the bytes it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

constexpr double kFrame = 1001.0 / 30000;

// 640x360 grainy pictures at 29.97 a second, groups of 15 with two B-frames,
// stereo PCM and a timecode track, as a camcorder writes them.
std::string MakeClip(const std::string& dir, const std::string& name, double seconds) {
    const std::string path = dir + "/" + name + ".mov";
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30000/1001:duration="
        << seconds << ",noise=alls=10:allf=t -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" << seconds
        << " -map 0:v -map 1:a -c:v libx264 -threads 2 -preset veryfast -b:v 8M -g 15 -bf 2 -pix_fmt yuv420p"
        << " -c:a pcm_s16be -ac 2 -timecode 01:00:00\\;00 -f mov '" << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

// Decoded pictures of `out` equal to an original picture shown within
// `slack` seconds of its time, each original picture counted once.
size_t AtTheirTimes(const std::vector<TimedPacket>& original, const std::vector<TimedPacket>& out, double slack) {
    return ExactWithin(original, out, slack + kFrame / 4);
}

// The largest "may be off by up to" the log states; 0 where none.
double StatedBound(const std::string& log) { return LargestAfter(log, "may be off by up to "); }

struct Named {
    uint64_t from = 0, to = 0;
    std::string what;
};

// Every "bytes A-B ... (N bytes)" line: N is the bytes it names. The ranges
// named skipped are returned.
std::vector<Named> CheckedRanges(const std::string& log) {
    std::vector<Named> ranges;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(": bytes ");
        if (at == std::string::npos) continue;
        unsigned long long from = 0, to = 0, n = 0;
        if (std::sscanf(line.c_str() + at, ": bytes %llu-%llu", &from, &to) != 2) continue;
        const size_t open = line.rfind(" (");
        if (open == std::string::npos || std::sscanf(line.c_str() + open, " (%llu bytes)", &n) != 1) continue;
        EXPECT_EQ(n, to - from) << line;
        ranges.push_back({from, to, line.substr(line.find(' ', at + 8) + 1)});
    }
    return ranges;
}

struct Shared {
    TempDir dir;
    std::string original, reference;
    Bytes bytes, zeroed;
    std::vector<TimedPacket> video, sound, pictures;
};

class PictureBytesTest : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared;
        shared_->original = MakeClip(shared_->dir.Str(), "original", 10);
        shared_->reference = MakeClip(shared_->dir.Str(), "reference", 4);
        if (shared_->original.empty() || shared_->reference.empty()) return;
        shared_->bytes = ReadAll(shared_->original);
        shared_->zeroed = shared_->bytes;
        ZeroMovieHeader(shared_->zeroed);
        shared_->video = PacketsOf(shared_->original, "v:0");
        shared_->sound = PacketsOf(shared_->original, "a:0");
        shared_->pictures = PicturesOf(shared_->original);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    using Repaired = WrittenRepair;
    // Repairs `damaged` (its movie header zeroed) from the reference.
    Repaired Repair(const Bytes& damaged, const std::string& name) {
        return RepairWrittenMov(shared_->dir.Path(), name, damaged, shared_->reference);
    }
    // Every stored picture of the output is one of the original's.
    static void OnlyOriginalPictures(const Repaired& r) {
        std::set<std::string> originals;
        for (const TimedPacket& p : shared_->video) originals.insert(p.hash);
        for (const TimedPacket& p : PacketsOf(r.path, "v:0"))
            EXPECT_TRUE(originals.count(p.hash) > 0) << "a picture of " << p.size << " bytes that is no original one\n"
                                                     << r.log;
    }

    static Shared* shared_;
};
Shared* PictureBytesTest::shared_ = nullptr;

// Random bytes over 60 pictures and the sound among them, each fill seeded:
// in some a length read in the random bytes, with a header that reads as a
// slice, reaches well into them and nothing reads after it. No such run is
// written as a picture; the pictures before the damage are at their times,
// and each group after it is there within the bound the log states.
TEST_P(PictureBytesTest, RandomBytesOverSixtyPictures) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    ASSERT_EQ(s.video.size(), 300u);
    const size_t first = 120, last = 180;
    const uint64_t from = uint64_t(s.video[first].pos), to = uint64_t(s.video[last].pos);
    Bytes damaged = s.zeroed;
    std::mt19937 rng{uint32_t(GetParam())};
    for (uint64_t i = from; i < to; ++i) damaged[i] = uint8_t(rng());

    const Repaired r = Repair(damaged, "random" + std::to_string(GetParam()));
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    OnlyOriginalPictures(r);
    // Every random byte is named: skipped, or kept as sound that holds noise.
    std::vector<Named> named = CheckedRanges(r.log);
    const std::string noise = "hold noise, not sound";
    for (size_t at = r.log.find(noise); at != std::string::npos; at = r.log.find(noise, at + 1)) {
        unsigned long long a = 0, b = 0;
        const size_t first = r.log.rfind("the first in bytes ", at);
        if (first != std::string::npos && std::sscanf(r.log.c_str() + first, "the first in bytes %llu-%llu", &a, &b) == 2)
            named.push_back({a, b, "noise"});
    }
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.from < b.from; });
    uint64_t covered = from;
    for (const Named& n : named)
        if (n.from <= covered && (n.what == "noise" || n.what.rfind("skipped", 0) == 0)) covered = std::max(covered, n.to);
    EXPECT_GE(covered, to) << "random bytes from " << covered << " not named\n" << r.log;

    // The pictures shown before the first damaged one exactly at their times;
    // those of the groups after the damage within the stated bound.
    const std::vector<TimedPacket> out = PicturesOf(r.path);
    const double shownFrom = s.video[first].t;
    size_t after = last;
    while (!s.video[after].key) ++after;
    std::vector<TimedPacket> before, later;
    for (const TimedPacket& p : s.pictures) {
        if (p.t < shownFrom - 2 * kFrame) before.push_back(p);
        if (p.t >= s.video[after].t) later.push_back(p);
    }
    EXPECT_EQ(AtTheirTimes(before, out, 0), before.size()) << r.log;
    EXPECT_EQ(AtTheirTimes(later, out, StatedBound(r.log)), later.size()) << r.log;
}

// Fills 14, 19 and 29 give such a length.
INSTANTIATE_TEST_SUITE_P(Fills, PictureBytesTest, testing::Values(0, 14, 19, 29));

// 196,608 bytes of a JPEG inserted a third into a B picture, nothing lost:
// the picture holding them is not written with them, the range left out is
// the picture and the inserted bytes, and every other picture and every
// chunk of sound comes back at its time, with no silence put in for sound
// that was not lost.
TEST_F(PictureBytesTest, JpegInsertedInsideAPicture) {
    const Shared& s = *shared_;
    ASSERT_FALSE(s.original.empty() || s.reference.empty()) << "ffmpeg failed";
    const std::string jpeg = s.dir / "still.jpg";
    ASSERT_TRUE(RunQuiet("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "testsrc2=size=1920x1080,noise=alls=30:allf=t -frames:v 1 -q:v 2 '" + jpeg + "'"));
    Bytes still = ReadAll(jpeg);
    ASSERT_GT(still.size(), 196608u);
    still.resize(196608);
    // A picture no other refers to, so that every other one decodes as before.
    size_t k = 200;
    auto referred = [&](size_t i) { return (s.bytes[size_t(s.video[i].pos) + 4] & 0x60) != 0; };
    while (k + 1 < s.video.size() && (referred(k) || s.video[k].size < 10000)) ++k;
    ASSERT_LT(k + 1, s.video.size());
    const uint64_t pictureAt = uint64_t(s.video[k].pos), at = pictureAt + s.video[k].size / 3;
    Bytes damaged = s.zeroed;
    damaged.insert(damaged.begin() + long(at), still.begin(), still.end());

    const Repaired r = Repair(damaged, "jpeg");
    ASSERT_EQ(r.outcome.filesDone + r.outcome.filesPartial, 1) << r.log;
    OnlyOriginalPictures(r);
    // Left out: the inserted bytes, and of the file's own no more than the picture.
    bool named = false;
    for (const Named& n : CheckedRanges(r.log)) {
        if (n.what.rfind("skipped", 0) != 0) continue;
        EXPECT_TRUE(n.from >= pictureAt && n.to <= pictureAt + s.video[k].size + still.size()) << r.log;
        named = named || (n.from <= at && n.to >= at + still.size());
    }
    EXPECT_TRUE(named) << r.log;
    EXPECT_EQ(r.log.find("silence written"), std::string::npos) << r.log;

    // Every other picture at its time; every chunk of sound, byte for byte.
    std::vector<TimedPacket> others;
    for (const TimedPacket& p : s.pictures)
        if (std::abs(p.t - s.video[k].t) > kFrame / 4) others.push_back(p);
    EXPECT_EQ(AtTheirTimes(others, PicturesOf(r.path), 0), others.size()) << r.log;
    const std::vector<TimedPacket> sound = PacketsOf(r.path, "a:0");
    const Bytes repaired = ReadAll(r.path);
    std::string kept;
    for (const TimedPacket& p : sound) kept.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
    for (const TimedPacket& c : s.sound)
        EXPECT_NE(kept.find(std::string(reinterpret_cast<const char*>(s.bytes.data()) + c.pos, c.size)), std::string::npos)
            << "the chunk at " << c.pos << "\n" << r.log;
}

}  // namespace
