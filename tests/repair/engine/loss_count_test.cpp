// How many pictures a loss took, told by the stream before its bytes: bytes
// inserted into a whole clip take none, a cut inside a picture takes that
// picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "common/bytes.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/text_format.h"
#include "repair/engine/repair_engine.h"
#include "log_facts_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct LossClip {
    const char* name;
    bool hevc = false;
    int seconds = 4;
    int gop = 250;  // the encoder's longest group
    bool closed = false;  // every group of `gop` pictures, from a refresh
    int bFrames = 3;      // H.264; none: frame numbers of 4 bits, order counts that follow them
};

// 640x360 grainy moving pictures at 25 fps with B-frames, AAC sound
// interleaved as a camera writes it.
std::string MakeClip(const LossClip& c, const std::string& path, int seconds, int soundSeed = 7) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=" << soundSeed << ":"
        << "sample_rate=48000:duration=" << seconds << " -f lavfi -i 'testsrc=size=640x360:rate=25:duration=" << seconds
        << ",noise=alls=10:allf=t' -map 1:v -map 0:a -ac 1 -pix_fmt yuv420p -c:a aac -b:a 96k ";
    if (c.hevc)
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -crf 26 -x265-params log-level=error:bframes=3:keyint="
            << c.gop << (c.closed ? ":min-keyint=" + std::to_string(c.gop) + ":scenecut=0:open-gop=0" : "") << " ";
    else
        cmd << "-c:v libx264 -preset veryfast -b:v 3000k -bf " << c.bFrames << " -g " << c.gop
            << (c.closed ? " -sc_threshold 0" : "") << " ";
    cmd << "-f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// Random bytes, the same every run.
Bytes Noise(size_t n) {
    Bytes b(n);
    uint32_t x = 2024;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

struct Repaired {
    std::string log, out;
    int done = 0;
};

Repaired Repair(const TempDir& dir, const Bytes& damaged, const std::string& reference) {
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    return {r.sink.Joined(), r.out, r.result.filesDone + r.result.filesPartial};
}

// Of `original`'s items, how many are in `repaired` (by hash, each used
// once) further than `within` seconds from their time, and how many are
// missing.
std::pair<size_t, size_t> Misplaced(const std::vector<TimedPacket>& original, const std::vector<TimedPacket>& repaired,
                                    double within) {
    size_t far = 0, missing = 0;
    for (const auto& [o, move] : NearestMoves(original, repaired, missing)) far += std::abs(move) > within ? 1 : 0;
    return {far, missing};
}

// A clip and a shorter reference of the same settings, the clip's stored
// pictures, and its bytes with the movie header zeroed.
struct Clips {
    std::string original, reference;
    std::vector<TimedPacket> video;
    Bytes damaged;
};
void MakeClips(const LossClip& c, const TempDir& dir, int referenceSeconds, Clips& out) {
    out.original = MakeClip(c, dir / "original.mp4", c.seconds);
    out.reference = MakeClip(c, dir / "reference.mp4", referenceSeconds);
    ASSERT_FALSE(out.original.empty() || out.reference.empty()) << "ffmpeg failed";
    out.video = PacketsOf(out.original, "v:0");
    out.damaged = ReadAll(out.original);
    ZeroMovieHeader(out.damaged);
}

class LossCountTest : public testing::TestWithParam<LossClip> {};

// 4 MiB of random bytes inserted after picture 50 of a whole clip: the
// picture after them continues the one before, so no picture is told lost,
// and every picture and sound packet plays at its time. Those bytes could
// hold whole ranges of the counts: a bound is stated only beside the line
// that says so ("0 or ... pictures").
TEST_P(LossCountTest, InsertedBytesLoseNoPicture) {
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(GetParam(), dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    ASSERT_GT(video.size(), 60u);
    const size_t at = size_t(video[50].pos) + video[50].size;
    const Bytes noise = Noise(4 << 20);
    damaged.insert(damaged.begin() + long(at), noise.begin(), noise.end());
    const Repaired r = Repair(dir, damaged, reference);
    ASSERT_EQ(r.done, 1) << r.log;
    EXPECT_EQ(r.log.find("video track lost about"), std::string::npos);
    if (r.log.find("video track lost 0 or ") == std::string::npos) {
        EXPECT_EQ(r.log.find("may be off by up to"), std::string::npos);
    }
    const double frame = 1.0 / 25;
    const auto [farPictures, missingPictures] = Misplaced(PicturesOf(original), PicturesOf(r.out), frame / 2);
    EXPECT_EQ(farPictures, 0u);
    EXPECT_EQ(missingPictures, 0u);
    // Sound packets the walk could not take back beside the bytes are named, as many as are missing.
    const auto [farSound, missingSound] = Misplaced(PacketsOf(original, "a:0"), PacketsOf(r.out, "a:0"), frame);
    EXPECT_EQ(farSound, 0u);
    const std::string soundLost = "(mp4a) lost about ";
    const size_t named = r.log.find(soundLost);
    EXPECT_EQ(missingSound, named == std::string::npos ? 0 : std::stoul(r.log.substr(named + soundLost.size())));
    if (HasFailure()) ADD_FAILURE() << r.log;
}

// Bytes where pictures' counts go on from those before to those after: 16
// pictures lost (frame numbers of 4 bits, a whole range of them), or bytes
// put between two pictures.
struct RangeCase {
    const char* name;
    size_t lost = 0;      // pictures overwritten with random bytes from picture 40
    size_t inserted = 0;  // else bytes put in after picture 40
    bool zeros = false;   // of them: zeros, else random
    bool whole = false;   // the bytes could hold a whole range of counts
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class WholeRangeTest : public testing::TestWithParam<RangeCase> {};

// Where the bytes could hold a whole range of the counts, the counts cannot
// tell none lost from a range lost: a line says "0 or 16 pictures", the
// time after the bytes is bounded by the range, no count says "lost about"
// and each picture counted clean is the original's within that bound. Where
// the bytes are far too few, nothing was lost and no line says otherwise.
TEST_P(WholeRangeTest, CountsThatGoOnTellNoneOrWholeRanges) {
    const RangeCase& c = GetParam();
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(LossClip{"H264", false, 6, 250, false, 0}, dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    constexpr size_t kAt = 40, kRange = 16;
    ASSERT_GT(video.size(), kAt + kRange + 40);
    size_t from = size_t(video[kAt].pos), to = from;
    if (c.lost > 0) {
        to = size_t(video[kAt + c.lost].pos);
        const Bytes noise = Noise(to - from);
        std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    } else {
        from = to = size_t(video[kAt].pos) + video[kAt].size;
        const Bytes bytes = c.zeros ? Bytes(c.inserted, 0) : Noise(c.inserted);
        damaged.insert(damaged.begin() + long(from), bytes.begin(), bytes.end());
    }
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_FALSE(r.out.empty()) << log;
    EXPECT_EQ(log.find("video track lost about"), std::string::npos) << log;
    const std::string either = Format("video track lost 0 or %zu pictures", kRange);
    const std::string multiple = Format("video track lost 0 or a multiple of %zu up to", kRange);
    const bool told = log.find(either) != std::string::npos || log.find(multiple) != std::string::npos;
    EXPECT_EQ(told, c.whole) << log;
    const double frame = 1.0 / 25;
    const trial::LogFacts facts = FactsOf(r.sink, dir / "damaged.mp4");
    const double bound = trial::BoundAt(facts, UINT64_MAX);
    if (c.whole)
        EXPECT_GE(bound + 1e-9, double(c.lost) * frame) << log;
    else
        EXPECT_EQ(bound, 0.0) << log;
    // Each picture counted clean is the original's, within the stated bound
    // of its time after the bytes.
    const auto pictures = PicturesOf(original), outPictures = PicturesOf(r.out);
    std::vector<trial::Timed> want, got;
    for (const TimedPacket& p : pictures) want.push_back({p.hash, p.t});
    for (const TimedPacket& p : outPictures) got.push_back({p.hash, p.t});
    std::vector<double> times, allowed;
    for (const TimedPacket& p : PacketsOf(r.out, "v:0")) times.push_back(p.t);
    for (const TimedPacket& p : pictures) allowed.push_back(frame / 2 + (p.t + 1e-6 >= video[kAt].t ? bound : 0));
    ASSERT_EQ(r.result.counted.size(), 1u);
    EXPECT_EQ(trial::CleanButNotExact(r.result.counted[0], times, want, got, allowed), 0u) << log;
    if (!c.whole) {
        // Nothing was lost: every picture at its time.
        const auto [far, missing] = Misplaced(pictures, outPictures, frame / 2);
        EXPECT_EQ(far, 0u) << log;
        EXPECT_EQ(missing, 0u) << log;
    }
}

const RangeCase kRangeCases[] = {
    {"SixteenPicturesLost", 16, 0, false, true},
    {"SixteenZeroBytes", 0, 16, true, false},
    // A range of 16 pictures takes no more than 16 of the fewest bytes a
    // picture takes (a picture whose blocks are all skipped): 8192 bytes
    // could hold many, whatever the pictures kept weigh.
    {"RandomBytesThatCouldHoldRanges", 0, 8192, false, true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, WholeRangeTest, testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The clip cut inside a picture (its last key picture, most of it before the
// cut; or a picture after it, a little of it before the cut, its bytes read
// as sound that does not decode): that picture alone is told lost, its bytes
// named once, whatever they would hold of others.
TEST_P(LossCountTest, CutInsideKeyPictureIsThatPicture) {
    const LossClip& c = GetParam();
    TempDir dir;
    LossClip keyed = c;
    keyed.gop = 25;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(keyed, dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    // The last key picture at about 60 % of the clip.
    size_t key = video.size() * 6 / 10;
    while (key > 0 && !video[key].key) --key;
    ASSERT_TRUE(video[key].key && key > 25);
    struct Cut {
        const char* name;
        size_t picture;
        int percent;  // of its bytes before the cut
    };
    for (const Cut& cut : {Cut{"key picture", key, 93}, Cut{"picture after the key", key + 2, 28}}) {
        SCOPED_TRACE(cut.name);
        const TimedPacket& p = video[cut.picture];
        const Bytes file(damaged.begin(), damaged.begin() + long(size_t(p.pos) + size_t(p.size) * size_t(cut.percent) / 100));
        const Repaired r = Repair(dir, file, reference);
        ASSERT_EQ(r.done, 1) << r.log;
        const std::string line = "video track lost about 1 picture (";
        const size_t at = r.log.find(line);
        ASSERT_NE(at, std::string::npos) << r.log;
        const std::string range = std::to_string(p.pos) + "-" + std::to_string(file.size());
        const std::string told = r.log.substr(at, r.log.find('\n', at) - at);
        EXPECT_NE(told.find(" in bytes " + range), std::string::npos) << r.log;
        EXPECT_EQ(told.find(range), told.rfind(range)) << "the range named twice\n" << r.log;
        // Every picture before the cut is written.
        std::vector<TimedPacket> before;
        for (const TimedPacket& v : video)
            if (v.pos < p.pos) before.push_back(v);
        EXPECT_EQ(Misplaced(before, PacketsOf(r.out, "v:0"), 1.0 / 25).second, 0u) << r.log;
    }
}

// A small clip (320x240, x264 CABAC, 2 B-frames, groups of 12, AAC stereo
// beside each picture) cut a quarter into one of six pictures stored after
// two thirds of it: the bytes left of it read as sound that does not decode
// and as a picture cut; it alone is told lost, its bytes named once.
TEST(CutInsidePicture, BesideSoundIsOnePictureNamedOnce) {
    TempDir dir;
    auto make = [&](const std::string& path, int seconds) {
        const std::string cmd =
            "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
            "sample_rate=48000:duration=" + std::to_string(seconds + 1) +
            " -f lavfi -i 'mandelbrot=size=320x240:rate=30:maxiter=64,trim=duration=" + std::to_string(seconds) +
            ",format=yuv420p,setpts=PTS-STARTPTS' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest "
            "-pix_fmt yuv420p -threads 1 -c:v libx264 -preset medium -g 12 -bf 2 -b:v 1M -maxrate 1M -bufsize 2M "
            "-f mp4 {out}";
        return RunWritingFile(cmd, path) ? path : std::string();
    };
    const std::string original = make(dir / "original.mp4", 7), reference = make(dir / "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const uint64_t end = MediaSpan(damaged).second;
    size_t first = 0;
    while (first < video.size() && uint64_t(video[first].pos) < end * 2 / 3) ++first;
    ASSERT_LT(first + 6, video.size());
    for (size_t i = first; i < first + 6; ++i) {
        const TimedPacket& p = video[i];
        SCOPED_TRACE("picture " + std::to_string(i));
        const Bytes file(damaged.begin(), damaged.begin() + long(size_t(p.pos) + p.size / 4));
        const Repaired r = Repair(dir, file, reference);
        ASSERT_EQ(r.done, 1) << r.log;
        const std::string line = "video track lost about ";
        const size_t at = r.log.find(line);
        ASSERT_NE(at, std::string::npos) << r.log;
        EXPECT_EQ(std::stoul(r.log.substr(at + line.size())), 1u) << r.log;
        const std::string range = std::to_string(p.pos) + "-" + std::to_string(file.size());
        const std::string told = r.log.substr(at, r.log.find('\n', at) - at);
        EXPECT_EQ(told.find(range), told.rfind(range)) << "the range named twice\n" << r.log;
    }
}

// Text or random bytes in place of the movie header after the media data:
// nothing after them tells whether they held pictures, so no count says
// they were lost; a line says how many they could have held, or none, and
// every picture comes back at its time.
TEST_P(LossCountTest, BytesAfterLastPictureAreNoCountedLoss) {
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(GetParam(), dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    const size_t end = size_t(MediaSpan(damaged).second);
    ASSERT_GT(end, 0u);
    std::string text;
    while (text.size() < 20000) text += "The meeting is moved to Thursday at ten; bring the signed forms and the keys. ";
    for (const Bytes& tail : {Bytes(text.begin(), text.end()), Noise(60000)}) {
        Bytes file(damaged.begin(), damaged.begin() + long(end));
        file.insert(file.end(), tail.begin(), tail.end());
        const Repaired r = Repair(dir, file, reference);
        ASSERT_EQ(r.done, 1) << r.log;
        EXPECT_EQ(r.log.find("video track lost about"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("video track may have lost up to "), std::string::npos) << r.log;
        const auto [far, missing] = Misplaced(PicturesOf(original), PicturesOf(r.out), 1.0 / 50);
        EXPECT_EQ(far + missing, 0u) << r.log;
    }
}

// 320x240 25 fps x264 groups of 25, fixed-size sound beside the pictures
// in a QuickTime movie: a still grey picture (a few bytes each) or grainy
// moving pictures.
struct TailCase {
    const char* name;
    bool still;
    const char* sound;  // codec and its options
    int rate;
    int bytesPerSecond;  // of that sound
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

std::string MakeTail(const TailCase& c, const std::string& path, int seconds) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=4:"
        << "sample_rate=" << c.rate << ":duration=" << seconds << " -f lavfi -i "
        << (c.still ? "color=c=gray:s=320x240:r=25:d=" : "testsrc2=s=320x240:r=25:d=") << seconds
        << (c.still ? "" : ",noise=alls=30:allf=t") << " -map 1:v -map 0:a " << c.sound
        << " -pix_fmt yuv420p -c:v libx264 -threads 1 -preset veryfast -bf 0 -g 25 -f mov {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

class OpenTailTest : public testing::TestWithParam<TailCase> {};

// Random bytes from a picture two seconds in to the end of the media data:
// the line for the bytes after the last picture kept states no more
// pictures than the sound beside them would play in those bytes, a second
// or two more, and never fewer than the pictures that lay there, however
// few bytes each took.
TEST_P(OpenTailTest, BoundIsTheSoundsTimeInThoseBytes) {
    const TailCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeTail(c, dir / "original.mov", 8);
    const std::string reference = MakeTail(c, dir / "reference.mov", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    ASSERT_EQ(video.size(), 200u);
    Bytes damaged = ReadAll(original);
    const size_t end = size_t(MediaSpan(damaged).second), from = size_t(video[50].pos);
    ASSERT_GT(end, from);
    const Bytes noise = Noise(end - from);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    ZeroMovieHeader(damaged);
    const std::string input = dir / "damaged.mov";
    WriteAll(input, damaged);
    CollectingSink sink;
    CRepairJob job;
    job.TargetPath = dir.Path();
    job.FrameWindow = &sink;
    RunRepairJob(job, ListOf(kRepairMov, {input}), ListOf(kRepairMov, {reference}));
    const std::string log = sink.Joined();
    size_t lay = 0;
    for (const TimedPacket& p : video) lay += size_t(p.pos) >= from ? 1 : 0;
    const size_t at = log.find("video track may have lost up to ");
    ASSERT_NE(at, std::string::npos) << log;
    const uint64_t most = std::strtoull(log.c_str() + at + 32, nullptr, 10);
    EXPECT_GE(most, lay) << log;
    // No more than the sound would play in those bytes, and its runs lie
    // within a second and a half of the pictures beside them.
    const double seconds = double(end - from) / c.bytesPerSecond + 2 * 1.5;
    EXPECT_LE(most, uint64_t(seconds * 25) + 1) << log;
}

const TailCase kTailCases[] = {
    {"StillPcm16", true, "-c:a pcm_s16le -ac 2", 48000, 192000},
    {"BusyPcm16", false, "-c:a pcm_s16le -ac 1", 48000, 96000},
    {"StillPcm16Mono8k", true, "-c:a pcm_s16le -ac 1", 8000, 16000},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, OpenTailTest, testing::ValuesIn(kTailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that reused the clusters of a clip's tail for another recording of
// the same device, the file ending inside that recording's first picture
// (the encoder's information before its key slice): how many of the clip's
// pictures its bytes took the place of is not known, so no count is stated
// for them, only how many they could have held; every picture before it is
// written.
class OtherRecordingCutTest : public testing::TestWithParam<LossClip> {};

TEST_P(OtherRecordingCutTest, LossBeforeItIsNoCount) {
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(GetParam(), dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    // The other recording's first picture, in place of the clip's key picture at about 70 %.
    const std::vector<TimedPacket> other = PacketsOf(reference, "v:0");
    ASSERT_FALSE(other.empty());
    const TimedPacket first = *std::min_element(other.begin(), other.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    size_t k = video.size() * 7 / 10;
    while (k > 0 && !video[k].key) --k;
    ASSERT_TRUE(video[k].key && k > 25);
    const Bytes theirs = ReadAll(reference);
    const size_t at = size_t(video[k].pos), kept = size_t(first.size) * 6 / 10;
    damaged.resize(at);
    damaged.insert(damaged.end(), theirs.begin() + long(first.pos), theirs.begin() + long(first.pos + kept));
    const Repaired r = Repair(dir, damaged, reference);
    ASSERT_EQ(r.done, 1) << r.log;
    EXPECT_EQ(r.log.find("video track lost about"), std::string::npos) << r.log;
    const std::string most = "video track may have lost up to ";
    const size_t told = r.log.find(most);
    ASSERT_NE(told, std::string::npos) << r.log;
    uint64_t upTo = 0;
    size_t p = told + most.size();
    ASSERT_TRUE(trial::ReadNumber(r.log, p, upTo));
    size_t after = 0;
    for (const TimedPacket& v : video) after += v.pos >= video[k].pos ? 1 : 0;
    EXPECT_GE(upTo, after) << r.log;
    std::vector<TimedPacket> before;
    for (const TimedPacket& v : video)
        if (v.pos < video[k].pos) before.push_back(v);
    EXPECT_EQ(Misplaced(before, PacketsOf(r.out, "v:0"), 1.0 / 25).second, 0u) << r.log;
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, OtherRecordingCutTest,
                         testing::Values(LossClip{"H264NoBFrames", false, 4, 25, true, 0},
                                         LossClip{"H264ThreeBFrames", false, 4, 25, true, 3},
                                         LossClip{"H264Open", false, 4, 50, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same card, the other recording's media data written from its start:
// its first sound packet lies before its first picture, in the place of the
// clip's key picture. Sound stored after the clip's last picture before that
// recording's information SEI is not shown to be the clip's: no packet of
// the other recording is written as sound, and each of the clip's sound
// packets before it is written or lies in a range a line names.
// The file ends inside that recording's information SEI (`keep` bytes of
// its first picture) or inside its key slice (`keep` 0: 60 % of it).
struct OtherCut {
    const char* name;
    LossClip clip;
    size_t keep = 0;
};
class OtherRecordingFirstSoundTest : public testing::TestWithParam<OtherCut> {};

TEST_P(OtherRecordingFirstSoundTest, ItsFirstSoundIsNotTheFiles) {
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(GetParam().clip, dir, 2, clips));
    auto& [original, reference, video, damaged] = clips;
    const std::string other = MakeClip(GetParam().clip, dir / "other.mp4", 2, 8);
    ASSERT_FALSE(other.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> theirVideo = PacketsOf(other, "v:0"), theirSound = PacketsOf(other, "a:0");
    ASSERT_FALSE(theirVideo.empty() || theirSound.empty());
    const auto byPos = [](const TimedPacket& a, const TimedPacket& b) { return a.pos < b.pos; };
    const TimedPacket first = *std::min_element(theirVideo.begin(), theirVideo.end(), byPos);
    const int64_t from = std::min_element(theirSound.begin(), theirSound.end(), byPos)->pos;
    ASSERT_LT(from, first.pos) << "the other recording's sound does not come first";
    size_t k = video.size() * 7 / 10;
    while (k > 0 && !video[k].key) --k;
    ASSERT_TRUE(video[k].key && k > 25);
    const Bytes theirs = ReadAll(other);
    const size_t at = size_t(video[k].pos);
    damaged.resize(at);
    const size_t keep = GetParam().keep > 0 ? GetParam().keep : size_t(first.size) * 6 / 10;
    damaged.insert(damaged.end(), theirs.begin() + long(from), theirs.begin() + long(size_t(first.pos) + keep));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << r.sink.Joined();
    std::vector<std::string> lines;
    for (const auto& [text, colour] : r.sink.lines) lines.push_back(text);
    const trial::LogFacts facts = trial::ReadLog(lines, dir / "damaged.mp4");
    std::multiset<std::string> ours;
    for (const TimedPacket& p : PacketsOf(original, "a:0")) ours.insert(p.hash);
    size_t foreign = 0;
    for (const TimedPacket& p : PacketsOf(r.out, "a:0")) {
        const auto it = ours.find(p.hash);
        if (it == ours.end())
            ++foreign;
        else
            ours.erase(it);
    }
    EXPECT_EQ(foreign, 0u) << r.sink.Joined();
    std::multiset<std::string> written;
    for (const TimedPacket& p : PacketsOf(r.out, "a:0")) written.insert(p.hash);
    size_t unnamed = 0;
    for (const TimedPacket& p : PacketsOf(original, "a:0")) {
        if (size_t(p.pos) >= at) continue;
        if (const auto it = written.find(p.hash); it != written.end()) {
            written.erase(it);
            continue;
        }
        bool named = false;
        for (const trial::ByteRange& b : facts.named) named = named || (b.from <= uint64_t(p.pos) && uint64_t(p.pos) + p.size <= b.to);
        unnamed += named ? 0 : 1;
    }
    EXPECT_EQ(unnamed, 0u) << r.sink.Joined();
    std::vector<TimedPacket> before;
    for (const TimedPacket& v : video)
        if (v.pos < video[k].pos) before.push_back(v);
    EXPECT_EQ(Misplaced(before, PacketsOf(r.out, "v:0"), 1.0 / 25).second, 0u) << r.sink.Joined();
}

// Without B-frames, so that the muxer writes a recording's first sound
// packet before its first picture.
INSTANTIATE_TEST_SUITE_P(FfmpegClips, OtherRecordingFirstSoundTest,
                         testing::Values(OtherCut{"InItsSlice", LossClip{"", false, 4, 25, true, 0}},
                                         OtherCut{"InItsSei", LossClip{"", false, 4, 25, true, 0}, 200},
                                         OtherCut{"InItsSliceOpenGroups", LossClip{"", false, 5, 25, false, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child box of `type` in [from, to) of `b`; false where none reads.
bool Child(const Bytes& b, size_t from, size_t to, const char* type, size_t& at, size_t& size) {
    for (at = from; to - at >= 8;) {
        size = ReadBE32(b.data() + at);
        if (size < 8 || size > to - at) return false;
        if (std::equal(type, type + 4, b.begin() + long(at + 4))) return true;
        at += size;
    }
    return false;
}

// `extra` entries of zero bytes put at the end of the sample table of the
// fragment header before the `nth` media data box of track 1 (the
// pictures), as a device lists samples it never wrote; the boxes around
// them grow to hold them, and the data offsets follow the data.
bool AddZeroEntries(Bytes& file, size_t nth, uint32_t extra) {
    size_t seen = 0;
    for (const TopBox& box : TopBoxes(file)) {
        if (box.type != "moof") continue;
        const size_t moof = size_t(box.offset), end = moof + size_t(box.size);
        size_t traf = 0, trafSize = 0, tfhd = 0, tfhdSize = 0, trun = 0, trunSize = 0;
        if (!Child(file, moof + 8, end, "traf", traf, trafSize) ||
            !Child(file, traf + 8, traf + trafSize, "tfhd", tfhd, tfhdSize) ||
            !Child(file, traf + 8, traf + trafSize, "trun", trun, trunSize) || ReadBE32(file.data() + tfhd + 12) != 1 ||
            seen++ != nth)
            continue;
        const uint32_t flags = ReadBE32(file.data() + trun + 8) & 0xFFFFFF;
        const uint32_t count = ReadBE32(file.data() + trun + 12);
        if (!(flags & 0x200) || count == 0) return false;
        size_t each = 0;
        for (const uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u}) each += flags & f ? 4 : 0;
        // Each a copy of the last entry with its size 0.
        const size_t last = trun + trunSize - each;
        const size_t sizeAt = last + (flags & 0x100 ? 4 : 0);
        Bytes entry(file.begin() + long(last), file.begin() + long(last + each));
        std::fill(entry.begin() + long(sizeAt - last), entry.begin() + long(sizeAt - last + 4), 0);
        Bytes added;
        for (uint32_t i = 0; i < extra; ++i) added.insert(added.end(), entry.begin(), entry.end());
        const uint32_t grow = uint32_t(added.size());
        for (const size_t at : {moof, traf, trun}) WriteBE32(file.data() + at, ReadBE32(file.data() + at) + grow);
        WriteBE32(file.data() + trun + 12, count + extra);
        if (flags & 0x1) WriteBE32(file.data() + trun + 16, ReadBE32(file.data() + trun + 16) + grow);
        file.insert(file.begin() + long(trun + trunSize), added.begin(), added.end());
        // Headers after it that state where their data lies in the file.
        for (const TopBox& later : TopBoxes(file)) {
            size_t f = 0, fSize = 0, h = 0, hSize = 0;
            if (later.type != "moof" || later.offset <= moof ||
                !Child(file, size_t(later.offset) + 8, size_t(later.offset + later.size), "traf", f, fSize) ||
                !Child(file, f + 8, f + fSize, "tfhd", h, hSize) || !(ReadBE32(file.data() + h + 8) & 0x1))
                continue;
            const uint64_t base = ReadBE64(file.data() + h + 16) + grow;
            WriteBE32(file.data() + h + 16, uint32_t(base >> 32));
            WriteBE32(file.data() + h + 20, uint32_t(base));
        }
        return true;
    }
    return false;
}

// A fragmented clip whose fragment header lists a thousand samples of zero
// bytes after its own, ten of its pictures overwritten: the loss is told as
// those pictures, exactly where the header counts them, else within one with
// a bound that covers the count's error (a bound that holds for any content:
// the bytes could hold many still pictures).
TEST(LossCountFragments, ZeroByteEntriesAreNoPictures) {
    TempDir dir;
    const std::string original = dir / "original.mp4", reference = dir / "reference.mp4";
    for (const auto& [path, seconds] : {std::pair{original, 6}, std::pair{reference, 2}}) {
        ASSERT_TRUE(RunWritingFile(
            "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=7:"
            "sample_rate=48000:duration=" + std::to_string(seconds) + " -f lavfi -i 'testsrc=size=640x360:rate=25:"
            "duration=" + std::to_string(seconds) + ",noise=alls=10:allf=t' -map 1:v -map 0:a -ac 1 -pix_fmt yuv420p "
            "-c:a aac -b:a 96k -c:v libx264 -preset veryfast -b:v 3000k -bf 3 -g 25 -sc_threshold 0 "
            "-movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f mp4 {out}", path))
            << "ffmpeg failed";
    }
    const auto video = PacketsOf(original, "v:0");
    ASSERT_GT(video.size(), 100u);
    Bytes damaged = ReadAll(original);
    // Pictures 80 to 89 in decoding order, in the fourth second's fragment.
    constexpr size_t kFirst = 80, kLost = 10;
    Bytes noise = Noise(size_t(video[kFirst + kLost].pos - video[kFirst].pos));
    std::copy(noise.begin(), noise.end(), damaged.begin() + video[kFirst].pos);
    ASSERT_TRUE(AddZeroEntries(damaged, 3, 1000));
    ZeroMovieHeader(damaged);
    const Repaired r = Repair(dir, damaged, reference);
    ASSERT_EQ(r.done, 1) << r.log;
    const std::string line = "video track lost about ";
    const size_t at = r.log.find(line);
    ASSERT_NE(at, std::string::npos) << r.log;
    const double told = double(std::stoul(r.log.substr(at + line.size())));
    EXPECT_NEAR(told, double(kLost), 1.0) << r.log;
    // The fragment's header lists its pictures: counted from it, the count is
    // exact; an estimate states a bound that covers its error.
    const std::string bound = "may be off by up to ";
    const size_t b = r.log.find(bound);
    if (b == std::string::npos)
        EXPECT_EQ(told, double(kLost)) << r.log;
    else
        EXPECT_GE(std::stod(r.log.substr(b + bound.size())) + 1e-9, std::abs(told - double(kLost)) / 25) << r.log;
}

class GroupLossTest : public testing::TestWithParam<LossClip> {};

// Random bytes over four groups of 50 pictures, from 40 % of a 20 s clip,
// repaired from a 3 s reference: the groups' length and the
// order counts of the pictures after the loss tell how many it took, the
// bytes only how many whole groups; every picture and sound packet after it
// that is written plays at its time.
TEST_P(GroupLossTest, GroupsAndCountsTellTheLoss) {
    TempDir dir;
    Clips clips;
    ASSERT_NO_FATAL_FAILURE(MakeClips(GetParam(), dir, 3, clips));
    auto& [original, reference, video, damaged] = clips;
    ASSERT_GT(video.size(), 400u);
    // From the picture stored at 40 % over the next 200 in the file.
    const size_t first = video.size() * 4 / 10, from = size_t(video[first].pos);
    const Bytes noise = Noise(size_t(video[first + 200].pos) - from);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    double lost = 0;
    for (const TimedPacket& p : video) lost += size_t(p.pos) < from + noise.size() && size_t(p.pos) + p.size > from;
    const Repaired r = Repair(dir, damaged, reference);
    ASSERT_EQ(r.done, 1) << r.log;
    const std::string line = "video track lost about ";
    const size_t at = r.log.find(line);
    ASSERT_NE(at, std::string::npos) << r.log;
    EXPECT_NEAR(std::stod(r.log.substr(at + line.size())), lost, 1.0);
    // The pictures from the first key picture after the bytes on: those of
    // the group whose key picture they took are left out.
    auto key = std::find_if(video.begin(), video.end(),
                            [&](const TimedPacket& p) { return p.key && size_t(p.pos) >= from + noise.size(); });
    ASSERT_TRUE(key != video.end());
    std::vector<TimedPacket> after;
    for (const TimedPacket& p : PicturesOf(original))
        if (p.t >= key->t - 1e-6) after.push_back(p);
    const auto [far, missing] = Misplaced(after, PicturesOf(r.out), 1.0 / 25);
    EXPECT_EQ(far, 0u);
    EXPECT_EQ(missing, 0u);
    std::vector<TimedPacket> sound;
    for (const TimedPacket& p : PacketsOf(original, "a:0"))
        if (size_t(p.pos) >= from + noise.size()) sound.push_back(p);
    EXPECT_EQ(Misplaced(sound, PacketsOf(r.out, "a:0"), 1.0 / 25).first, 0u);
    if (HasFailure()) ADD_FAILURE() << "lost " << lost << "\n" << r.log;
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, GroupLossTest,
                         testing::Values(LossClip{"H264", false, 20, 50, true}, LossClip{"H265", true, 20, 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 320x240 25 fps in groups of 25: 4 s of one grey picture, then 16 s of a
// test pattern whose key pictures are ten to forty times its others; AAC
// mono beside it where asked.
struct KeyClip {
    const char* name;
    const char* codec;
    bool sound;
};

std::string MakeKeyClip(const KeyClip& c, const std::string& path, bool reference) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    if (c.sound) cmd << "-f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=9:sample_rate=48000:duration=20 ";
    if (reference)
        cmd << "-filter_complex 'testsrc=s=320x240:r=25:d=3,format=yuv420p[v]' ";
    else
        cmd << "-filter_complex 'color=c=gray:s=320x240:r=25:d=4,format=yuv420p[a];"
               "testsrc=s=320x240:r=25:d=16,format=yuv420p[b];[a][b]concat=n=2:v=1:a=0[v]' ";
    cmd << "-map '[v]' " << (c.sound ? "-map 0:a -c:a aac -ac 1 -b:a 32k -shortest " : "") << "-threads 1 " << c.codec
        << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

void PrintTo(const KeyClip& c, std::ostream* os) { *os << c.name; }

class KeyLossTest : public testing::TestWithParam<KeyClip> {};

// Random bytes over seven groups of the pattern, after a still part whose
// groups take a few hundred bytes: each group lost held its key picture, so
// the bytes held as many pictures as whole groups of the pattern take, not
// as many as its other pictures alone take. The count told is within a tenth
// of the pictures lost, and the pictures after the loss play within as much
// of their time.
TEST_P(KeyLossTest, EveryGroupLostHeldItsKeyPicture) {
    const KeyClip& c = GetParam();
    TempDir dir;
    const std::string original = MakeKeyClip(c, dir / "original.mp4", false);
    const std::string reference = MakeKeyClip(c, dir / "reference.mp4", true);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    ASSERT_EQ(video.size(), 500u);
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const auto [mdat, end] = MediaSpan(damaged);
    const size_t from = size_t(mdat + (end - mdat) * 4 / 10), to = size_t(mdat + (end - mdat) * 8 / 10);
    const Bytes noise = Noise(to - from);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    double lost = 0;
    for (const TimedPacket& p : video) lost += size_t(p.pos) < to && size_t(p.pos) + p.size > from;
    ASSERT_GT(lost, 150.0);
    const Repaired r = Repair(dir, damaged, reference);
    ASSERT_EQ(r.done, 1) << r.log;
    const std::string line = "video track lost about ";
    const size_t at = r.log.find(line);
    ASSERT_NE(at, std::string::npos) << r.log;
    const double told = std::stod(r.log.substr(at + line.size()));
    EXPECT_NEAR(told, lost, lost / 10) << r.log;
    // The pictures from the first key picture after the bytes on.
    auto key = std::find_if(video.begin(), video.end(), [&](const TimedPacket& p) { return p.key && size_t(p.pos) >= to; });
    ASSERT_TRUE(key != video.end());
    std::vector<TimedPacket> after;
    for (const TimedPacket& p : PicturesOf(original))
        if (p.t >= key->t - 1e-6) after.push_back(p);
    const auto [far, missing] = Misplaced(after, PicturesOf(r.out), (lost / 10 + 0.5) / 25);
    EXPECT_EQ(far, 0u) << r.log;
    EXPECT_EQ(missing, 0u) << r.log;
}

const KeyClip kKeyClips[] = {
    {"H264", "-c:v libx264 -preset veryfast -g 25 -bf 0", false},
    {"H264BFrames", "-c:v libx264 -preset veryfast -g 25", false},
    {"H264Sound", "-c:v libx264 -preset veryfast -g 25 -bf 0", true},
    {"H265", "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error:keyint=25:bframes=3", false},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, KeyLossTest, testing::ValuesIn(kKeyClips),
                         [](const auto& info) { return std::string(info.param.name); });

// Closed groups of 12 at 30 fps, no sound: a still grey picture or the
// moving pattern, x264 (or x265) with `bFrames` B-frames.
struct RefreshCase {
    const char* name;
    bool still;
    int bFrames;
    bool cabac;
    bool hevc = false;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

std::string MakeGroups(const RefreshCase& c, const std::string& path, int seconds) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        << (c.still ? "color=c=gray:s=640x360:r=30:d=" : "testsrc=s=640x360:r=30:d=") << seconds
        << " -pix_fmt yuv420p ";
    if (c.hevc)
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error:keyint=12:min-keyint=12:"
            << "scenecut=0:open-gop=0:pools=1:bframes=" << c.bFrames;
    else
        cmd << "-c:v libx264 -threads 1 -preset veryfast -bf " << c.bFrames << " -g 12 -keyint_min 12 -sc_threshold 0"
            << (c.cabac ? "" : " -coder 0");
    cmd << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

class RefreshGapTest : public testing::TestWithParam<RefreshCase> {};

// A predicted picture lost a few pictures before a refresh, its bytes
// random: the counts after it are too few to place it among pictures still
// to come, but the refresh ends the run, so its count is missing and the
// loss is told. Its time goes in: the last picture plays when the
// original's does, within the bound stated.
TEST_P(RefreshGapTest, CountMissingBeforeARefreshIsALoss) {
    const RefreshCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeGroups(c, dir / "original.mp4", 4);
    const std::string reference = MakeGroups(c, dir / "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    // The second group: the last picture shown after every one decoded
    // before it that leaves three or more pictures before the next key.
    size_t key = 1;
    while (key < video.size() && !video[key].key) ++key;
    size_t next = key + 1;
    while (next < video.size() && !video[next].key) ++next;
    ASSERT_LT(next, video.size());
    size_t lost = 0;
    for (size_t i = key + 1; i + 3 < next; ++i) {
        bool last = true;
        for (size_t j = key; j < i; ++j) last = last && video[j].t < video[i].t;
        if (last) lost = i;
    }
    ASSERT_GT(lost, 0u);
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const size_t from = size_t(video[lost].pos), to = from + video[lost].size;
    const Bytes noise = Noise(to - from);
    std::copy(noise.begin(), noise.end(), damaged.begin() + long(from));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_TRUE(std::filesystem::exists(r.out)) << log;
    const trial::LogFacts facts = FactsOf(r.sink, dir / "damaged.mp4");
    const double frame = 1.0 / 30, bound = trial::BoundAt(facts, UINT64_MAX);
    EXPECT_GT(facts.picturesTold, 0u) << log;
    EXPECT_EQ(trial::LossCountFault("pictures", facts.picturesTold, 1, 1, bound, frame), "") << log;
    double last = 0, outLast = 0;
    for (const TimedPacket& p : video) last = std::max(last, p.t);
    for (const TimedPacket& p : PacketsOf(r.out, "v:0")) outLast = std::max(outLast, p.t);
    EXPECT_LE(std::abs(outLast - last), bound + frame / 2) << log;
}

const RefreshCase kRefreshCases[] = {
    {"StillTwoB", true, 2, true},
    {"StillTwoBCavlc", true, 2, false},
    {"StillThreeB", true, 3, true},
    {"PatternTwoB", false, 2, true},
    {"PatternThreeB", false, 3, true},
    {"H265StillThreeB", true, 3, true, true},
    {"H265PatternThreeB", false, 3, true, true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, RefreshGapTest, testing::ValuesIn(kRefreshCases),
                         [](const auto& info) { return std::string(info.param.name); });

const LossClip kClips[] = {
    {"H264", false},
    {"H265", true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, LossCountTest, testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
