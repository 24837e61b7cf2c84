// A picture far larger than the reference's (a still scene that starts to
// move), then a few sound frames, then a key picture whose length field is
// garbage: the large picture is the file's own and comes back, with the sound
// after it; the same picture with random bytes after its slice header does
// not, on every encoder variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/repair_trial_checks.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct Variant {
    const char* name;
    const char* video;  // ffmpeg's video options
};

const Variant kVariants[] = {
    {"CAVLC, 2 B-frames", "-preset ultrafast -x264-params cabac=0 -bf 2"},
    {"CABAC, 2 B-frames", "-preset veryfast -bf 2"},
    {"CAVLC, no B-frames", "-preset ultrafast -x264-params cabac=0 -bf 0"},
};

// 3 s of still bars, then 1 s of a calm moving picture, AAC beside it.
std::string MakeClip(const std::string& path, const Variant& v, double seconds) {
    const std::string cmd =
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
        "sample_rate=48000:duration=5 -f lavfi -i 'smptebars=size=320x180:rate=30:duration=3,format=yuv420p[s0];"
        "mandelbrot=size=320x180:rate=30:maxiter=64,trim=duration=1,format=yuv420p,setpts=PTS-STARTPTS[s1];"
        "[s0][s1]concat=n=2' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest -pix_fmt yuv420p -threads 1 "
        "-c:v libx264 " + std::string(v.video) + " -g 50 -sc_threshold 0 -b:v 1M -maxrate 1M -bufsize 2M -t " +
        std::to_string(seconds) + " -f mp4 '" + path + "'";
    return RunQuiet(cmd) ? path : std::string();
}

TEST(PictureBeforeDamage, LargePictureBeforeAGarbageKeyLengthIsKeptOnlyWhenItDecodes) {
    TempDir dir;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        const std::string original = MakeClip(dir / "original.mp4", v, 4);
        const std::string reference = MakeClip(dir / "reference.mp4", v, 2);
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        uint32_t largest = 0;
        for (const TimedPacket& p : PacketsOf(reference, "v:0")) largest = std::max(largest, p.size);
        const Bytes bytes = ReadAll(original);
        const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
        const std::vector<TimedPacket> sound = PacketsOf(original, "a:0");
        // The key picture of the moving part, and the picture stored before it.
        size_t k = 1;
        while (k < video.size() && !(video[k].key && video[k].t > 3.0)) ++k;
        ASSERT_LT(k, video.size());
        const TimedPacket& big = video[k - 1];
        ASSERT_GT(big.size, 4 * largest) << "the picture before the key is not large";
        ASSERT_EQ(ReadBE32(bytes.data() + big.pos) + 4, big.size) << "more than one unit";
        size_t between = 0;
        for (const TimedPacket& a : sound) between += a.pos > big.pos && a.pos < video[k].pos ? 1 : 0;
        ASSERT_GE(between, 1u) << "no sound between the large picture and the key";

        std::mt19937 rng(7);
        Bytes damaged = bytes;
        WriteBE32(damaged.data() + video[k].pos, uint32_t(rng()) | 0x01000000u);
        ZeroMovieHeader(damaged);
        // The large picture with random bytes from its fifteenth byte on, its length kept.
        Bytes random = damaged;
        for (size_t i = size_t(big.pos) + 14; i < size_t(big.pos) + big.size; ++i) random[i] = uint8_t(rng());

        for (const bool intact : {true, false}) {
            SCOPED_TRACE(intact ? "intact picture" : "random picture");
            CheckedRepair r;
            RepairChecked(dir.Path(), intact ? "intact" : "random", intact ? damaged : random, reference, {}, r);
            ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << r.sink.Joined();
            std::multiset<std::string> out;
            const Bytes repaired = ReadAll(r.out);
            for (const TimedPacket& p : PacketsOf(r.out, "v:0")) out.insert(p.hash);
            EXPECT_EQ(out.count(big.hash), intact ? 1u : 0u) << r.sink.Joined();
            // Every picture stored before it comes back.
            for (size_t i = 0; i + 1 < k; ++i) EXPECT_GE(out.count(video[i].hash), 1u) << "picture " << i;
            // No picture of its size or more that is not the file's.
            std::set<std::string> own;
            for (const TimedPacket& p : video) own.insert(p.hash);
            for (const TimedPacket& p : PacketsOf(r.out, "v:0"))
                if (p.size > 2 * largest) EXPECT_EQ(own.count(p.hash), 1u) << p.size << " bytes\n" << r.sink.Joined();
            if (!intact) continue;
            // The sound stored between it and the key comes back too.
            std::string kept;
            for (const TimedPacket& p : PacketsOf(r.out, "a:0"))
                kept.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
            for (const TimedPacket& a : sound)
                if (a.pos > big.pos && a.pos < video[k].pos)
                    EXPECT_NE(kept.find(std::string(reinterpret_cast<const char*>(bytes.data()) + a.pos, a.size)),
                              std::string::npos)
                        << "sound at " << a.pos << "\n" << r.sink.Joined();
            EXPECT_NE(r.sink.Joined().find("bytes " + std::to_string(video[k].pos) + "-"), std::string::npos)
                << r.sink.Joined();
        }
    }
}

}  // namespace

namespace {

// Bytes inserted inside a picture near the end of a busy clip, a little
// before its end: the walk reads the picture to the length its header gives,
// which ends inside the inserted bytes, and nothing reads after it up to the
// picture's own tail.
// The picture is written as read; its bytes are named with the damage, as is
// every picture of the file that does not come back as it is stored.
struct InsideClip {
    const char* name;
    const char* video;  // ffmpeg's video options
    bool text;          // text inserted, else random bytes
};

void PrintTo(const InsideClip& c, std::ostream* os) { *os << c.name; }

const InsideClip kInside[] = {
    {"H264_Random", "-c:v libx264 -preset veryfast -bf 2 -g 50 -sc_threshold 0", false},
    {"H264_Text", "-c:v libx264 -preset veryfast -bf 2 -g 50 -sc_threshold 0", true},
    {"H265_Random",
     "-c:v libx265 -preset fast -tag:v hvc1 -x265-params "
     "log-level=error:pools=1:frame-threads=1:keyint=50:min-keyint=50:open-gop=0:bframes=3",
     false},
    {"H265_Text",
     "-c:v libx265 -preset fast -tag:v hvc1 -x265-params "
     "log-level=error:pools=1:frame-threads=1:keyint=50:min-keyint=50:open-gop=0:bframes=3",
     true},
};

std::string MakeBusyClip(const InsideClip& c, const std::string& path, int seconds) {
    const std::string cmd = "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                            "'testsrc2=size=320x240:rate=25:duration=" +
                            std::to_string(seconds) + ",noise=alls=40:allf=t:all_seed=3,format=yuv420p' -threads 1 " +
                            c.video + " -f mp4 {out}";
    return RunWritingFile(cmd, path) ? path : std::string();
}

class InsideLastPictureTest : public testing::TestWithParam<InsideClip> {};

TEST_P(InsideLastPictureTest, PictureHoldingTheInsertIsNamed) {
    const InsideClip& c = GetParam();
    TempDir dir;
    const std::string original = MakeBusyClip(c, dir / "original.mp4", 4);
    const std::string reference = MakeBusyClip(c, dir / "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    ASSERT_EQ(video.size(), 100u);
    // Inside the largest of pictures 80-95, 300 bytes before its end.
    size_t k = 80;
    for (size_t i = 81; i < 96; ++i)
        if (video[i].size > video[k].size) k = i;
    ASSERT_GT(video[k].size, 600u);
    const size_t at = size_t(video[k].pos) + video[k].size - 300;
    Bytes insert(30000);
    if (c.text) {
        const std::string words = "The quick brown fox jumps over the lazy dog, and the dog does not mind it. ";
        for (size_t i = 0; i < insert.size(); ++i) insert[i] = uint8_t(words[i % words.size()]);
    } else {
        std::mt19937 rng(31);
        for (uint8_t& b : insert) b = uint8_t(rng());
    }
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    damaged.insert(damaged.begin() + long(at), insert.begin(), insert.end());

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << log;
    std::vector<std::string> lines;
    for (const auto& [l, colour] : r.sink.lines) lines.push_back(l);
    const trial::LogFacts facts = trial::ReadLog(lines, dir / "damaged.mp4");
    std::multiset<std::string> written;
    for (const TimedPacket& p : PacketsOf(r.out, "v:0")) written.insert(p.hash);
    size_t missing = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const TimedPacket& p = video[i];
        if (const auto it = written.find(p.hash); it != written.end()) {
            written.erase(it);
            continue;
        }
        ++missing;
        // Where it lies in the damaged file; of the picture the insert
        // splits, its head.
        const size_t from = size_t(p.pos) + (size_t(p.pos) >= at ? insert.size() : 0);
        const size_t to = size_t(p.pos) >= at ? from + p.size : std::min(size_t(p.pos) + p.size, at);
        EXPECT_TRUE(trial::Overlaps(facts.named, from, to)) << "picture " << i << " at " << p.pos << "\n" << log;
    }
    EXPECT_GE(missing, 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, InsideLastPictureTest, testing::ValuesIn(kInside),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The file's tail from right after a picture far larger than the
// reference's replaced by a JPEG: nothing reads after that picture. Its bytes are all there,
// so it comes back as stored, counted after a loss and named with the damage;
// the same picture with random bytes from its fifteenth byte on does not come
// back, on every encoder variant.
TEST(PictureBeforeDamage, LargeLastPictureBeforeAJpegComesBackNamed) {
    TempDir dir;
    const std::string jpeg = dir / "tail.jpg";
    ASSERT_TRUE(RunQuiet("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 '" +
                         jpeg + "'"));
    const Bytes tail = ReadAll(jpeg);
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        const std::string original = MakeClip(dir / "original.mp4", v, 4);
        const std::string reference = MakeClip(dir / "reference.mp4", v, 2);
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        uint32_t largest = 0;
        for (const TimedPacket& p : PacketsOf(reference, "v:0")) largest = std::max(largest, p.size);
        const Bytes bytes = ReadAll(original);
        const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
        // The largest picture of the moving part that is not its key: the file ends there.
        size_t k = 1;
        while (k < video.size() && !(video[k].key && video[k].t > 3.0)) ++k;
        ASSERT_LT(k, video.size());
        size_t end = k + 1;
        for (size_t i = k + 1; i < video.size(); ++i)
            if (!video[i].key && video[i].size > video[end].size) end = i;
        ASSERT_LT(end, video.size());
        const TimedPacket& last = video[end];
        ASSERT_GT(last.size, 2 * largest) << "the last picture is not large";
        ASSERT_EQ(ReadBE32(bytes.data() + last.pos) + 4, last.size) << "more than one unit";

        Bytes damaged(bytes.begin(), bytes.begin() + last.pos + last.size);
        damaged.insert(damaged.end(), tail.begin(), tail.end());
        Bytes random = damaged;
        std::mt19937 rng(5);
        for (size_t i = size_t(last.pos) + 14; i < size_t(last.pos) + last.size; ++i) random[i] = uint8_t(rng());

        for (const bool intact : {true, false}) {
            SCOPED_TRACE(intact ? "intact picture" : "random picture");
            CheckedRepair r;
            RepairChecked(dir.Path(), intact ? "intact" : "random", intact ? damaged : random, reference, {}, r);
            const std::string log = r.sink.Joined();
            ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << log;
            const std::vector<TimedPacket> out = PacketsOf(r.out, "v:0");
            size_t at = out.size();
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].hash == last.hash) at = i;
            // Every picture stored before it comes back.
            std::multiset<std::string> written;
            for (const TimedPacket& p : out) written.insert(p.hash);
            for (size_t i = 0; i < end; ++i)
                EXPECT_GE(written.count(video[i].hash), 1u) << "picture " << i << "\n" << log;
            if (!intact) {
                EXPECT_EQ(at, out.size()) << log;
                continue;
            }
            ASSERT_LT(at, out.size()) << log;
            ASSERT_EQ(r.result.counted.size(), 1u);
            ASSERT_EQ(r.result.counted[0].size(), out.size());
            EXPECT_NE(r.result.counted[0][at], 1) << "counted clean\n" << log;
            std::vector<std::string> lines;
            for (const auto& [l, colour] : r.sink.lines) lines.push_back(l);
            const trial::LogFacts facts = trial::ReadLog(lines, dir / "intact.mp4");
            EXPECT_TRUE(trial::Overlaps(facts.named, size_t(last.pos), size_t(last.pos) + last.size)) << log;
        }
    }
}

}  // namespace
