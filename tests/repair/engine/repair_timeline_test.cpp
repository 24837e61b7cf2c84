// Times of what a repair writes, against the intact original's: pictures and
// sound packets at their presentation times, from the first B-frame clip to
// the ones that lost pictures and sound in the middle or at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/picture_bounds.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

using Timed = TimedPacket;

double StartTime(const std::string& path, const std::string& stream) {
    const std::string s = RunAndRead("ffprobe -v error -select_streams " + stream +
                                     " -show_entries stream=start_time -of csv=p=0 '" + path + "'");
    return std::stod(s);
}

// How many of `original` come back with the same hash within `slack` seconds of their time.
size_t AtTheirTime(const std::vector<Timed>& original, const std::vector<Timed>& repaired, double slack) {
    std::multimap<std::string, double> times;
    for (const Timed& r : repaired) times.insert({r.hash, r.t});
    size_t n = 0;
    for (const Timed& o : original) {
        auto [a, b] = times.equal_range(o.hash);
        for (auto it = a; it != b; ++it)
            if (std::abs(it->second - o.t) <= slack) {
                ++n;
                times.erase(it);
                break;
            }
    }
    return n;
}

struct TimedClip {
    Codec codec = Codec::H264;
    int rate = 30;
    int seconds = 4;
    const char* keys = nullptr;  // H.264: refreshes forced where this expression holds, none else
};

// 640x360 grainy moving pictures at 2 Mbit/s with B-frames (a pyramid on H.264) and 48 kHz AAC
// interleaved, as cameras write them.
std::string MakeClip(const TimedClip& c, const std::string& path, int gop = 0) {
    std::ostringstream cmd;
    // The sound ends a little before the pictures, as a camera stops it.
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration="
        << c.seconds - 0.5 << " -f lavfi -i testsrc=size=640x360:rate=" << c.rate << ":duration=" << c.seconds
        << ",noise=alls=8:allf=t -map 0:a -map 1:v -c:a aac -b:a 64k -pix_fmt yuv420p -b:v 2M ";
    if (gop == 0) gop = 2 * c.rate;
    if (c.codec == Codec::H264 && c.keys != nullptr)
        cmd << "-c:v libx264 -preset veryfast -g 1000 -force_key_frames '" << c.keys
            << "' -forced-idr 1 -bf 3 -x264-params b-pyramid=normal:scenecut=0 ";
    else if (c.codec == Codec::H264)
        cmd << "-c:v libx264 -preset veryfast -g " << gop << " -bf 3 -x264-params b-pyramid=normal ";
    else
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params bframes=3:keyint=" << gop
            << ":log-level=error ";
    cmd << "-f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

struct Repaired {
    RepairOutcome result;
    std::string out;
    std::string log;
};

Repaired Repair(const TempDir& dir, const std::string& damagedPath, const std::string& reference) {
    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    Repaired r;
    r.result = RunRepairJob(job, ListOf(kRepairMp4, {damagedPath}), ListOf(kRepairMp4, {reference}));
    r.out = dir / (fs::path(damagedPath).stem().string() + "_repaired.mp4");
    r.log = sink.Joined();
    return r;
}

struct StartCase {
    const char* name;
    TimedClip clip;
};

class BFrameStartTest : public testing::TestWithParam<StartCase> {};

// A clip with B-frames and its movie header zeroed comes back with every
// picture and sound packet at the original's time, the pictures starting
// where the original's did.
TEST_P(BFrameStartTest, PicturesAndSoundAtTheOriginalsTimes) {
    const StartCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeClip(c.clip, dir / "original.mp4");
    TimedClip refClip = c.clip;
    refClip.seconds = 2;
    const std::string reference = MakeClip(refClip, dir / "reference.mp4");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const std::string damagedPath = dir / "damaged.mp4";
    WriteAll(damagedPath, damaged);
    const Repaired r = Repair(dir, damagedPath, reference);
    ASSERT_EQ(r.result.filesDone, 1) << r.log;
    EXPECT_EQ(PresentedPictures(r.out), r.result.frames) << r.log;

    const auto origPictures = PicturesOf(original);
    const auto outPictures = PicturesOf(r.out);
    ASSERT_EQ(origPictures.size(), size_t(c.clip.rate * c.clip.seconds));
    EXPECT_GE(AtTheirTime(origPictures, outPictures, 0.001) * 100, origPictures.size() * 98) << r.log;
    EXPECT_NEAR(StartTime(r.out, "v:0"), StartTime(original, "v:0"), 0.001);
    const auto origSound = PacketsOf(original, "a:0");
    const auto outSound = PacketsOf(r.out, "a:0");
    EXPECT_EQ(AtTheirTime(origSound, outSound, 0.001), origSound.size()) << r.log;
}

// The same pictures as a raw stream, packed by File Codec: shown at the
// original's times from the start.
TEST_P(BFrameStartTest, RawStreamPackedInDisplayOrder) {
    const StartCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeClip(c.clip, dir / "original.mp4");
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    const bool h264 = c.clip.codec == Codec::H264;
    const std::string raw = dir / (h264 ? "stream.h264" : "stream.h265");
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -loglevel error -y -i '" + original + "' -map 0:v -c copy -bsf:v " +
                         (h264 ? "h264_mp4toannexb -f h264 '" : "hevc_mp4toannexb -f hevc '") + raw + "'"));
    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    ASSERT_EQ(RunCodecJob(job, ListOf(h264 ? kCodecH264 : kCodecH265, {raw})).filesDone, 1) << sink.Joined();
    const std::string out = dir / "stream.mp4";
    const auto origPictures = PicturesOf(original);
    const auto outPictures = PicturesOf(out);
    EXPECT_EQ(outPictures.size(), origPictures.size());
    EXPECT_EQ(PresentedPictures(out), origPictures.size());
    EXPECT_EQ(AtTheirTime(origPictures, outPictures, 0.001), origPictures.size()) << sink.Joined();
    EXPECT_NEAR(StartTime(out, "v:0"), 0.0, 0.001);
}

const StartCase kStartCases[] = {
    {"H264Pyramid30p", {Codec::H264, 30, 4}},
    {"H265BFrames60p", {Codec::H265, 60, 3}},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, BFrameStartTest, testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// GroupEnd: zeros over the last three pictures before the last key frame.
enum class Loss { Middle, KeyFrame, SoundOnly, CutInLastPicture, GroupEnd };

struct LossCase {
    const char* name;
    TimedClip clip;
    int gop;
    Loss loss;
};

// Garbage over [from, to) of the file.
void Scribble(Bytes& file, uint64_t from, uint64_t to) {
    uint32_t x = 4242;
    for (uint64_t i = from; i < to && i < file.size(); ++i) {
        x = x * 1103515245u + 12345u;
        file[i] = uint8_t(x >> 16);
    }
}

// The first number after `before` in the first log line holding both parts; -1 if none.
double NumberAfter(const std::string& log, const std::string& part, const std::string& before) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) == std::string::npos) continue;
        const size_t at = line.find(before, line.find(part));
        if (at == std::string::npos) continue;
        return std::stod(line.substr(at + before.size()));
    }
    return -1;
}

// The clip, and as its reference its first two seconds, copied rather than
// encoded again.
void MakeClipAndReference(const TimedClip& clip, int gop, const TempDir& dir, std::string& original,
                          std::string& reference) {
    original = MakeClip(clip, dir / "original.mp4", gop);
    reference = dir / "reference.mp4";
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -loglevel error -y -i '" + original + "' -c copy -t 2 '" + reference + "'"));
}

class LossTimelineTest : public testing::TestWithParam<LossCase> {};

// After a loss of pictures, sound or both, what follows keeps its original
// time (or a line says by how much it may be off), and the loss lines count
// what was lost.
TEST_P(LossTimelineTest, WhatFollowsALossKeepsItsTime) {
    const LossCase& c = GetParam();
    TempDir dir;
    std::string original, reference;
    ASSERT_NO_FATAL_FAILURE(MakeClipAndReference(c.clip, c.gop, dir, original, reference));
    const auto origVideo = PacketsOf(original, "v:0");
    const auto origSound = PacketsOf(original, "a:0");
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const double seconds = c.clip.seconds;
    uint64_t from = 0, to = 0;
    switch (c.loss) {
        case Loss::Middle: {
            // About a second of the file's media, pictures and sound, from 40 % of its time.
            for (const Timed& p : origVideo) {
                if (from == 0 && p.t >= 0.4 * seconds) from = uint64_t(p.pos);
                if (to == 0 && p.t >= 0.4 * seconds + 1) to = uint64_t(p.pos);
            }
            break;
        }
        case Loss::KeyFrame: {
            // 64 KiB from a key frame two thirds into the clip.
            const auto flags = RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 '" +
                                          original + "'");
            std::istringstream in(flags);
            std::vector<uint64_t> keys;
            for (std::string line; std::getline(in, line);)
                if (line.find('K') != std::string::npos) keys.push_back(std::stoull(line));
            ASSERT_GE(keys.size(), 4u);
            from = keys[keys.size() * 2 / 3];
            to = from + (64 << 10);
            break;
        }
        case Loss::SoundOnly: {
            // The sound packets of about a second from 40 %, the pictures between them whole.
            for (const Timed& p : origSound)
                if (p.t >= 0.4 * seconds && p.t < 0.4 * seconds + 1) Scribble(damaged, uint64_t(p.pos), uint64_t(p.pos) + p.size);
            break;
        }
        case Loss::GroupEnd: {
            size_t key = 0;
            for (size_t i = 3; i < origVideo.size(); ++i)
                if (origVideo[i].key) key = i;
            ASSERT_GT(key, 0u);
            from = uint64_t(origVideo[key - 3].pos);
            to = uint64_t(origVideo[key].pos);
            std::fill(damaged.begin() + std::ptrdiff_t(from), damaged.begin() + std::ptrdiff_t(to), uint8_t(0));
            break;
        }
        case Loss::CutInLastPicture: {
            Timed last;
            for (const Timed& p : origVideo)
                if (p.pos > last.pos) last = p;
            for (const Timed& p : origSound) ASSERT_LT(p.pos, last.pos) << "sound after the last picture";
            from = uint64_t(last.pos) + 900;
            to = damaged.size();
            damaged.resize(from);
            break;
        }
    }
    if (c.loss == Loss::Middle || c.loss == Loss::KeyFrame) Scribble(damaged, from, to);
    const std::string damagedPath = dir / "damaged.mp4";
    WriteAll(damagedPath, damaged);
    const Repaired r = Repair(dir, damagedPath, reference);
    ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << r.log;
    // Every picture written is shown.
    EXPECT_EQ(PresentedPictures(r.out), r.result.frames) << r.log;

    // What was really lost: packets of the original the output does not
    // hold, less the pictures left out after a lost key frame (named apart).
    std::multiset<std::string> outVideoPackets, outSoundPackets;
    for (const Timed& p : PacketsOf(r.out, "v:0")) outVideoPackets.insert(p.hash);
    for (const Timed& p : PacketsOf(r.out, "a:0")) outSoundPackets.insert(p.hash);
    size_t picturesLost = 0, soundLost = 0;
    double lossTime = 1e9;
    std::vector<bool> soundMissing;
    for (const Timed& p : origVideo) {
        const auto it = outVideoPackets.find(p.hash);
        if (it != outVideoPackets.end()) {
            outVideoPackets.erase(it);
            continue;
        }
        ++picturesLost;
        lossTime = std::min(lossTime, p.t);
    }
    double leftOut = 0;
    if (const size_t at = r.log.find(" frames of a group that lost its key frame dropped"); at != std::string::npos)
        leftOut = std::stod(r.log.substr(r.log.rfind(": ", at) + 2));
    picturesLost -= std::min(picturesLost, size_t(leftOut));
    for (const Timed& p : origSound) {
        const auto it = outSoundPackets.find(p.hash);
        soundMissing.push_back(it == outSoundPackets.end());
        if (it != outSoundPackets.end()) {
            outSoundPackets.erase(it);
            continue;
        }
        ++soundLost;
        lossTime = std::min(lossTime, p.t);
    }
    ASSERT_GT(picturesLost + soundLost, 0u);
    const double stated = std::max(0.0, NumberAfter(r.log, "may be off by up to", "may be off by up to "));
    const double frame = 1.0 / c.clip.rate, aacFrame = 1024.0 / 48000;

    // Pictures and sound after the loss, at their time.
    const auto origPictures = PicturesOf(original);
    const auto outPictures = PicturesOf(r.out);
    std::vector<Timed> picturesAfter, soundAfter;
    for (const Timed& p : origPictures)
        if (p.t > lossTime) picturesAfter.push_back(p);
    for (size_t i = 0; i < origSound.size(); ++i)
        if (origSound[i].t > lossTime && !soundMissing[i]) soundAfter.push_back(origSound[i]);
    const auto outSound = PacketsOf(r.out, "a:0");
    if (c.loss != Loss::CutInLastPicture) {
        // Found at all, then found at their time.
        const size_t foundPictures = AtTheirTime(picturesAfter, outPictures, 1e9);
        EXPECT_GE(foundPictures * 2, picturesAfter.size() - picturesLost) << r.log;
        EXPECT_EQ(AtTheirTime(picturesAfter, outPictures, frame + stated + 0.001), foundPictures) << r.log;
        EXPECT_EQ(AtTheirTime(soundAfter, outSound, aacFrame + stated + 0.001), soundAfter.size()) << r.log;
    }
    // And before it, at their time too.
    EXPECT_EQ(AtTheirTime(std::vector<Timed>(origSound.begin(), origSound.begin() + 20), outSound, 0.001), 20u) << r.log;

    // The loss lines count what was lost, within 10 % or the bound stated.
    const auto near = [&](double counted, size_t real, double unit) {
        return std::abs(counted - double(real)) <= std::max({1.0, 0.1 * double(real), stated / unit + 1});
    };
    const double countedPictures = NumberAfter(r.log, "video track lost about", "lost about ");
    const double countedSound = NumberAfter(r.log, "sound track 1 (mp4a) lost about", "lost about ");
    if (picturesLost > 0) {
        EXPECT_TRUE(near(countedPictures, picturesLost, frame)) << countedPictures << " for " << picturesLost << "\n" << r.log;
        // Where no key frame was lost, within the bound stated, not a picture more.
        if (c.loss == Loss::GroupEnd) {
            EXPECT_LE(std::abs(countedPictures - double(picturesLost)), std::floor(stated / frame + 1e-6))
                << countedPictures << " for " << picturesLost << "\n" << r.log;
        }
    } else {
        EXPECT_EQ(countedPictures, -1) << r.log;
    }
    if (soundLost > 0) {
        EXPECT_TRUE(near(countedSound, soundLost, aacFrame)) << countedSound << " for " << soundLost << "\n" << r.log;
    } else {
        EXPECT_EQ(countedSound, -1) << r.log;
    }
}

const LossCase kLossCases[] = {
    {"H264PyramidMiddle", {Codec::H264, 30, 6}, 60, Loss::Middle},
    {"H265BFramesMiddle", {Codec::H265, 60, 6}, 120, Loss::Middle},
    {"H264PyramidKeyFrame", {Codec::H264, 30, 6}, 30, Loss::KeyFrame},
    {"H265BFramesKeyFrame", {Codec::H265, 60, 3}, 30, Loss::KeyFrame},
    {"H264PyramidSoundOnly", {Codec::H264, 30, 5}, 60, Loss::SoundOnly},
    {"H264PyramidCutInLastPicture", {Codec::H264, 30, 3}, 60, Loss::CutInLastPicture},
    // Groups of 29 and 30 pictures: the one the loss ends is 29 long after
    // three of 30, so the group spacing leaves its length open by one.
    {"H264GroupsOf29And30EndLost",
     {Codec::H264, 30, 6, "expr:eq(n,0)+eq(n,29)+eq(n,59)+eq(n,89)+eq(n,119)+eq(n,148)"}, 0, Loss::GroupEnd},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, LossTimelineTest, testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes lost at the head of a file whose time nothing else tells: the
// pictures and sound kept start at the first key frame kept, and a line
// bounds how far they lie from their time; the bound holds, and it is no
// wider than those bytes could hold and the pictures left out could play.
struct HeadCase {
    const char* name;
    TimedClip clip;
    int gop;
    int pictures;  // from the first, the file's first key frame among them
    bool zeros;
};

class HeadLossTest : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadLossTest, PicturesAfterALostHeadWithinTheStatedBound) {
    const HeadCase& c = GetParam();
    TempDir dir;
    std::string original, reference;
    ASSERT_NO_FATAL_FAILURE(MakeClipAndReference(c.clip, c.gop, dir, original, reference));
    const auto origVideo = PacketsOf(original, "v:0");
    ASSERT_GT(origVideo.size(), size_t(c.pictures));
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    uint64_t from = UINT64_MAX, to = 0;
    for (int i = 0; i < c.pictures; ++i) {
        from = std::min<uint64_t>(from, uint64_t(origVideo[i].pos));
        to = std::max<uint64_t>(to, uint64_t(origVideo[i].pos) + origVideo[i].size);
    }
    if (c.zeros)
        std::fill(damaged.begin() + long(from), damaged.begin() + long(to), 0);
    else
        Scribble(damaged, from, to);
    const std::string damagedPath = dir / "damaged.mp4";
    WriteAll(damagedPath, damaged);
    const Repaired r = Repair(dir, damagedPath, reference);
    ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << r.log;

    // The bound every picture and sound packet kept is held to.
    const double stated = NumberAfter(r.log, "the pictures and sound may be off by up to", "by up to ");
    ASSERT_GE(stated, 0) << r.log;
    const double frame = 1.0 / c.clip.rate, aacFrame = 1024.0 / 48000;
    const auto origPictures = PicturesOf(original), outPictures = PicturesOf(r.out);
    const size_t found = AtTheirTime(origPictures, outPictures, 1e9);
    EXPECT_GE(found + size_t(c.clip.rate) * 2, origPictures.size()) << r.log;
    EXPECT_EQ(AtTheirTime(origPictures, outPictures, frame / 2 + stated + 0.001), found) << r.log;
    const auto origSound = PacketsOf(original, "a:0"), outSound = PacketsOf(r.out, "a:0");
    EXPECT_EQ(AtTheirTime(origSound, outSound, aacFrame + stated + 0.001), AtTheirTime(origSound, outSound, 1e9)) << r.log;
    // No wider than the pictures left out before the first kept and those
    // the bytes lost could hold at the fewest bytes a picture takes (a still
    // picture's run takes far fewer than the pictures kept), with the sound
    // the walk lost beside them.
    const double shift = origPictures.size() > found ? double(origPictures.size() - found) * frame : 0;
    const double held = double(MostPicturesIn(to - from, c.clip.codec == Codec::H265, 4)) * frame;
    EXPECT_LE(stated, shift + 1.02 * held + 2 * frame) << r.log;
}

const HeadCase kHeadCases[] = {
    {"H264KeyFrameRandom", {Codec::H264, 30, 6}, 30, 1, false},
    {"H264KeyAndMoreZeros", {Codec::H264, 30, 6}, 30, 8, true},
    {"H265KeyFrameRandom", {Codec::H265, 30, 4}, 30, 1, false},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, HeadLossTest, testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// An H.265 clip with three B-frames cut inside one of its last pictures (in
// file order): the pictures decoded before the cut but shown after the
// picture it cut keep their times, the cut one's place left empty.
struct CutCase {
    const char* name;
    const char* preset;  // x265's
    int rate;
    size_t fromEnd;  // the picture cut, counted from the last stored (1)
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutInsidePictureTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutInsidePictureTest, PicturesKeptKeepTheirTimes) {
    const CutCase& c = GetParam();
    TempDir dir;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3"
        << " -f lavfi -i testsrc2=size=320x240:rate=" << c.rate << ":duration=3 -map 0:a -map 1:v -c:a aac -b:a 64k"
        << " -pix_fmt yuv420p -c:v libx265 -preset " << c.preset << " -tag:v hvc1 -x265-params bframes=3:keyint=" << c.rate
        << ":log-level=error -f mp4 {out}";
    const std::string original = dir / "original.mp4";
    ASSERT_TRUE(RunWritingFile(cmd.str(), original)) << "ffmpeg failed";
    const std::string reference = dir / "reference.mp4";
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -loglevel error -y -i '" + original + "' -c copy -t 2 '" + reference + "'"));
    auto stored = PacketsOf(original, "v:0");
    std::sort(stored.begin(), stored.end(), [](const Timed& a, const Timed& b) { return a.pos < b.pos; });
    ASSERT_GT(stored.size(), c.fromEnd);
    const Timed& cut = stored[stored.size() - c.fromEnd];
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    damaged.resize(size_t(cut.pos) + cut.size / 2);
    const std::string damagedPath = dir / "damaged.mp4";
    WriteAll(damagedPath, damaged);
    const Repaired r = Repair(dir, damagedPath, reference);
    ASSERT_EQ(r.result.filesDone, 1) << r.log;
    const auto before = PicturesOf(original), after = PicturesOf(r.out);
    EXPECT_EQ(after.size(), before.size() - c.fromEnd) << r.log;
    std::map<std::string, double> at;
    for (const auto& p : before) at[p.hash] = p.t;
    for (const auto& p : after) {
        ASSERT_EQ(at.count(p.hash), 1u) << r.log;
        EXPECT_NEAR(p.t, at[p.hash], 0.001) << r.log;
    }
}

const CutCase kCutCases[] = {
    {"Ultrafast25SecondLast", "ultrafast", 25, 2},
    {"Ultrafast50ThirdLast", "ultrafast", 50, 3},
    {"Medium25FifthLast", "medium", 25, 5},
    {"Medium50ThirdLast", "medium", 50, 3},
    {"Ultrafast50Last", "ultrafast", 50, 1},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, CutInsidePictureTest, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A QuickTime clip of H.265 with three B-frames and fixed-size sound, cut
// inside the chunk of sound right after a picture that pictures decoded
// after it are shown before: those lie past the cut, and it keeps its time.
struct SoundCutCase {
    const char* name;
    const char* sound;  // ffmpeg's encoder
};

void PrintTo(const SoundCutCase& c, std::ostream* os) { *os << c.name; }

class CutInsideSoundTest : public testing::TestWithParam<SoundCutCase> {};

TEST_P(CutInsideSoundTest, LastPictureKeepsItsTime) {
    const SoundCutCase& c = GetParam();
    TempDir dir;
    auto make = [&](const std::string& path, int seconds) {
        const std::string s = std::to_string(seconds);
        std::ostringstream cmd;
        cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            << "anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=8000:duration=" << s
            << " -f lavfi -i testsrc2=size=320x240:rate=30:duration=" << s << " -map 1:v -map 0:a -c:a " << c.sound
            << " -ac 1 -pix_fmt yuv420p -threads 1 -c:v libx265 -preset superfast -tag:v hvc1 -x265-params "
            << "log-level=error:pools=1:frame-threads=1:keyint=25:min-keyint=25:open-gop=0:bframes=3 -f mov {out}";
        return RunWritingFile(cmd.str(), path);
    };
    const std::string original = dir / "original.mov", reference = dir / "reference.mov";
    ASSERT_TRUE(make(original, 5) && make(reference, 2)) << "ffmpeg failed";
    // Packets in file order, and the first chunk of sound past the middle
    // stored right after a picture shown after the picture decoded next.
    std::vector<Timed> video = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    std::sort(video.begin(), video.end(), [](const Timed& a, const Timed& b) { return a.pos < b.pos; });
    const Bytes file = ReadAll(original);
    size_t cut = 0;
    for (size_t i = 0; i + 1 < video.size() && cut == 0; ++i) {
        const int64_t end = video[i].pos + video[i].size;
        if (end < int64_t(file.size() / 2) || video[i + 1].t > video[i].t) continue;
        for (const Timed& s : sound)
            if (s.pos == end) cut = size_t(s.pos) + s.size / 4;
    }
    ASSERT_GT(cut, 0u) << "no chunk of sound after a reordered picture";
    Bytes damaged = file;
    ZeroMovieHeader(damaged);
    damaged.resize(cut);
    const std::string damagedPath = dir / "damaged.mov";
    WriteAll(damagedPath, damaged);
    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMov, {damagedPath}), ListOf(kRepairMov, {reference}));
    const std::string log = sink.Joined();
    ASSERT_EQ(result.filesDone, 1) << log;
    size_t stored = 0;
    for (const Timed& v : video) stored += size_t(v.pos) + v.size <= cut ? 1 : 0;
    const auto before = PicturesOf(original), after = PicturesOf(dir / "damaged_repaired.mov");
    EXPECT_EQ(after.size(), stored) << log;
    std::map<std::string, double> at;
    for (const auto& p : before) at[p.hash] = p.t;
    for (const auto& p : after) {
        ASSERT_EQ(at.count(p.hash), 1u) << log;
        EXPECT_NEAR(p.t, at[p.hash], 0.001) << log;
    }
}

const SoundCutCase kSoundCutCases[] = {
    {"MuLaw", "pcm_mulaw"},
    {"ALaw", "pcm_alaw"},
    {"Pcm16", "pcm_s16le"},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, CutInsideSoundTest, testing::ValuesIn(kSoundCutCases),
                         [](const auto& info) { return std::string(info.param.name); });
