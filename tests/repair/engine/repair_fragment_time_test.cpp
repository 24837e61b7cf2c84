// Fragmented clips whose fragment headers state times one field of which is
// wrong, or whose first sound packet is longer than the rest: every picture
// and sound sample that comes back plays at its original time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// x264 320x240 at 25 fps in groups of 25 with B-frames, 1 s fragments, each
// track's decode time in a version-1 "tfdt" box; `sound` is the lavfi source
// and codec options of the sound track.
bool MakeFragmented(const std::string& path, double seconds, int bFrames, const std::string& sound,
                    const std::string& format) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" << seconds
        << " " << sound << " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf " << bFrames
        << " -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -f " << format
        << " '" << path << "'";
    return RunQuiet(cmd.str());
}

// The child boxes of [at, end): offset and type.
std::vector<std::pair<size_t, std::string>> Children(const Bytes& b, size_t at, size_t end) {
    std::vector<std::pair<size_t, std::string>> out;
    while (end - at >= 8) {
        const size_t size = ReadBE32(b.data() + at);
        if (size < 8 || size > end - at) break;
        out.push_back({at, std::string(b.begin() + long(at + 4), b.begin() + long(at + 8))});
        at += size;
    }
    return out;
}

// Of the `index`-th fragment header, the video track's (track 1) "tfdt" box
// and its samples (offset and size in the file; data offsets from the
// header, as default-base-is-moof writes them).
struct VideoFragment {
    size_t moof = 0, end = 0, tfdt = 0;
    std::vector<std::pair<size_t, size_t>> samples;
};
VideoFragment VideoOf(const Bytes& b, size_t index) {
    VideoFragment v;
    const std::vector<TopBox> top = TopBoxes(b);
    size_t seen = 0;
    for (size_t i = 0; i + 1 < top.size(); ++i) {
        if (top[i].type != "moof" || top[i + 1].type != "mdat" || seen++ != index) continue;
        v.moof = top[i].offset;
        v.end = top[i + 1].offset + top[i + 1].size;
        for (const auto& [traf, type] : Children(b, v.moof + 8, v.moof + top[i].size)) {
            if (type != "traf") continue;
            size_t tfhd = 0, trun = 0, tfdt = 0;
            for (const auto& [at, t] : Children(b, traf + 8, traf + ReadBE32(b.data() + traf))) {
                if (t == "tfhd") tfhd = at;
                if (t == "trun") trun = at;
                if (t == "tfdt") tfdt = at;
            }
            if (tfhd == 0 || trun == 0 || ReadBE32(b.data() + tfhd + 12) != 1) continue;
            v.tfdt = tfdt;
            const uint32_t flags = ReadBE32(b.data() + trun + 8) & 0xFFFFFF;
            const uint32_t count = ReadBE32(b.data() + trun + 12);
            size_t q = trun + 16, place = v.moof;
            if (flags & 0x1) place += size_t(int32_t(ReadBE32(b.data() + q))), q += 4;
            if (flags & 0x4) q += 4;
            const size_t each = 4 * ((flags & 0x100 ? 1 : 0) + (flags & 0x200 ? 1 : 0) + (flags & 0x400 ? 1 : 0) +
                                     (flags & 0x800 ? 1 : 0));
            for (uint32_t k = 0; k < count && (flags & 0x200); ++k) {
                const size_t size = ReadBE32(b.data() + q + k * each + (flags & 0x100 ? 4 : 0));
                v.samples.push_back({place, size});
                place += size;
            }
        }
        break;
    }
    return v;
}

// Samples of `want` at the times `got` has them: of those `got` holds that
// `want` holds too (by hash), how many lie elsewhere than there; and of
// `want`'s with time in none of `spared`, how many `got` lacks.
struct TimeCheck {
    size_t moved = 0, missing = 0;
};
TimeCheck AtTheirTimes(const std::vector<TimedPacket>& want, const std::vector<TimedPacket>& got,
                       const std::vector<std::pair<double, double>>& spared) {
    std::multimap<std::string, double> times;
    for (const TimedPacket& p : want) times.insert({p.hash, p.t});
    auto at = [&](const std::string& hash, double t) {
        auto [a, b] = times.equal_range(hash);
        for (auto i = a; i != b; ++i)
            if (std::abs(i->second - t) < 0.0015) return true;
        return false;
    };
    TimeCheck c;
    std::multimap<std::string, double> given;
    for (const TimedPacket& p : got) {
        given.insert({p.hash, p.t});
        if (times.count(p.hash) > 0 && !at(p.hash, p.t)) ++c.moved;
    }
    for (const TimedPacket& p : want) {
        bool spare = false;
        for (const auto& [from, to] : spared) spare = spare || (p.t >= from && p.t < to);
        if (spare) continue;
        bool found = false;
        auto [a, b] = given.equal_range(p.hash);
        for (auto i = a; i != b; ++i) found = found || std::abs(i->second - p.t) < 0.0015;
        c.missing += found ? 0 : 1;
    }
    return c;
}

enum class Damage { None, Pictures, Whole };
enum class Field { Lowered, TopSet, TopOne };

struct TimeFieldCase {
    const char* name;
    Damage damage;  // of fragment 5 (4.0-5.0 s)
    Field field;    // fragment 6's video decode time
};

class FragmentTimeFieldTest : public testing::TestWithParam<TimeFieldCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -map 0:v -map 1:a -c:a aac -ac 1 -b:a 64k";
        made_ = MakeFragmented(dir_->File("original.mp4"), 8, 2, sound, "mp4") &&
                MakeFragmented(dir_->File("reference.mp4"), 3, 2,
                               "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -map 0:v -map 1:a -c:a aac "
                               "-ac 1 -b:a 64k",
                               "mp4");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static bool made_;
};
TempDir* FragmentTimeFieldTest::dir_ = nullptr;
bool FragmentTimeFieldTest::made_ = false;

// Fragment 6's video "tfdt" lowered by a second, or its top byte set (it
// then reads as no time, or as one far ahead); its sequence number follows
// fragment 5's. The fragment is the file's own: its pictures and sound come
// back at their times, a line names the field, and what fragment 5 lost
// (its pictures 4-23, or all of it) is all that is missing.
TEST_P(FragmentTimeFieldTest, OwnFragmentKeptAtItsTime) {
    const TimeFieldCase& c = GetParam();
    ASSERT_TRUE(made_) << "ffmpeg failed";
    const std::string original = dir_->File("original.mp4");
    Bytes damaged = ReadAll(original);
    const VideoFragment five = VideoOf(damaged, 4), six = VideoOf(damaged, 5);
    ASSERT_EQ(five.samples.size(), 25u);
    ASSERT_NE(six.tfdt, 0u);
    ASSERT_EQ(damaged[six.tfdt + 8], 1);  // version 1: 64 bits
    uint8_t* time = damaged.data() + six.tfdt + 12;
    if (c.field == Field::Lowered) {
        const uint64_t lowered = ReadBE64(time) - 12800;  // a second of the video's scale
        for (int i = 0; i < 8; ++i) time[i] = uint8_t(lowered >> (56 - 8 * i));
    }
    if (c.field == Field::TopSet) time[0] = 0xFF;
    if (c.field == Field::TopOne) time[0] = 0x01;
    std::mt19937 random(5);
    auto scramble = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) damaged[i] = uint8_t(random());
    };
    if (c.damage == Damage::Pictures)
        for (size_t k = 4; k < 24; ++k) scramble(five.samples[k].first, five.samples[k].first + five.samples[k].second);
    if (c.damage == Damage::Whole) scramble(five.moof, five.end);
    ZeroMovieHeader(damaged);

    CheckedRepair r;
    RepairChecked(dir_->Path(), c.name, damaged, dir_->File("reference.mp4"), {}, r);
    const std::string all = r.sink.Joined();
    ASSERT_TRUE(fs::exists(r.out)) << all;
    EXPECT_EQ(all.find("another recording"), std::string::npos) << all;
    EXPECT_NE(all.find("fragment 6 at bytes " + std::to_string(six.moof) + "-"), std::string::npos) << all;
    EXPECT_NE(all.find("decode time (tfdt) of its track 1"), std::string::npos) << all;
    // Fragment 5's pictures are shown from 4.0 s, after the B-frames' delay.
    const std::vector<std::pair<double, double>> lost =
        c.damage == Damage::None ? std::vector<std::pair<double, double>>{} : std::vector<std::pair<double, double>>{{4.0, 5.2}};
    const TimeCheck pictures = AtTheirTimes(PicturesOf(original), PicturesOf(r.out), lost);
    EXPECT_EQ(pictures.moved, 0u) << all;
    EXPECT_EQ(pictures.missing, 0u) << all;
    // Fragment 5's sound lies after its pictures: random pictures leave it whole.
    const std::vector<std::pair<double, double>> soundLost =
        c.damage == Damage::Whole ? std::vector<std::pair<double, double>>{{3.95, 5.05}} : std::vector<std::pair<double, double>>{};
    const TimeCheck sound = AtTheirTimes(PacketsOf(original, "a:0"), PacketsOf(r.out, "a:0"), soundLost);
    EXPECT_EQ(sound.moved, 0u) << all;
    EXPECT_EQ(sound.missing, 0u) << all;
}

const TimeFieldCase kTimeFieldCases[] = {
    {"Lowered", Damage::None, Field::Lowered},
    {"LoweredAfterPicturesLost", Damage::Pictures, Field::Lowered},
    {"LoweredAfterFragmentLost", Damage::Whole, Field::Lowered},
    {"TopSetAfterPicturesLost", Damage::Pictures, Field::TopSet},
    {"TopOneAfterFragmentLost", Damage::Whole, Field::TopOne},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, FragmentTimeFieldTest, testing::ValuesIn(kTimeFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fragmented clip with B-frames and no sound, intact but for its movie
// header, or cut short: its first picture is shown as late as its fragment
// header's composition offset says, so every picture kept is at its time.
TEST(FragmentStartTest, PicturesWithoutSoundAtTheirTimes) {
    struct Row {
        int bFrames;
        double cutAt;  // of the file's length; 0: whole
    };
    TempDir dir;
    const std::string reference = dir.File("reference.mp4");
    for (const Row& row : {Row{2, 0}, Row{3, 0}, Row{2, 0.7}}) {
        SCOPED_TRACE(testing::Message() << row.bFrames << " B-frames, cut at " << row.cutAt);
        const std::string original = dir.File("original.mp4");
        ASSERT_TRUE(MakeFragmented(original, 5, row.bFrames, "", "mp4") &&
                    MakeFragmented(reference, 2, row.bFrames, "", "mp4"))
            << "ffmpeg failed";
        Bytes damaged = ReadAll(original);
        ZeroMovieHeader(damaged);
        if (row.cutAt > 0) damaged.resize(size_t(double(damaged.size()) * row.cutAt));
        CheckedRepair r;
        RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        const std::vector<TimedPacket> got = PicturesOf(r.out);
        EXPECT_GE(got.size(), row.cutAt > 0 ? 60u : 125u) << r.sink.Joined();
        const TimeCheck shown = AtTheirTimes(PicturesOf(original), got, {{row.cutAt > 0 ? 2.4 : 99, 99}});
        EXPECT_EQ(shown.moved, 0u) << r.sink.Joined();
    }
}

// Each track in fragments of its own, with B-frames and fixed-size sound;
// the header of the sound's first fragment and its data overwritten (text,
// or zeros): the pictures' own header still says when the first picture is
// shown, counted from the muxer's zero as without sound, so every picture
// is at its time.
TEST(FragmentStartTest, PicturesAtTheirTimesWithoutTheFirstSoundHeader) {
    struct Row {
        int bFrames;
        bool text;
    };
    TempDir dir;
    for (const Row& row : {Row{2, true}, Row{3, false}, Row{3, true}}) {
        SCOPED_TRACE(testing::Message() << row.bFrames << " B-frames, " << (row.text ? "text" : "zeros"));
        auto make = [&](const std::string& path, double seconds) {
            std::ostringstream cmd;
            cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration="
                << seconds << " -f lavfi -i anoisesrc=sample_rate=8000:amplitude=0.5:seed=3:duration=" << seconds
                << " -map 0:v -map 1:a -c:a pcm_s16le -c:v libx264 -preset veryfast -threads 1 -g 25 -keyint_min 25 "
                   "-sc_threshold 0 -bf "
                << row.bFrames
                << " -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f mov '"
                << path << "'";
            return RunQuiet(cmd.str());
        };
        const std::string original = dir.File("original.mov"), reference = dir.File("reference.mov");
        ASSERT_TRUE(make(original, 4) && make(reference, 2)) << "ffmpeg failed";
        Bytes damaged = ReadAll(original);
        // The second fragment header is the sound's first; its data follows it.
        const auto boxes = Children(damaged, 0, damaged.size());
        size_t moofs = 0, from = 0, to = 0;
        for (size_t i = 0; i + 1 < boxes.size() && to == 0; ++i)
            if (boxes[i].second == "moof" && ++moofs == 2 && boxes[i + 1].second == "mdat")
                from = boxes[i].first, to = i + 2 < boxes.size() ? boxes[i + 2].first : damaged.size();
        ASSERT_GT(to, from);
        const std::string text = "Minutes of the meeting: the budget is agreed, the report is due on Friday. ";
        for (size_t i = from; i < to; ++i) damaged[i] = row.text ? uint8_t(text[(i - from) % text.size()]) : 0;
        ZeroMovieHeader(damaged);
        const std::string input = dir.File("damaged.mov");
        WriteAll(input, damaged);
        CollectingSink sink;
        CRepairJob job;
        job.TargetPath = dir.Path();
        job.FrameWindow = &sink;
        RunRepairJob(job, ListOf(kRepairMov, {input}), ListOf(kRepairMov, {reference}));
        const std::string out = dir.File("damaged_repaired.mov");
        ASSERT_TRUE(fs::exists(out)) << sink.Joined();
        const TimeCheck shown = AtTheirTimes(PicturesOf(original), PicturesOf(out), {});
        EXPECT_EQ(shown.moved + shown.missing, 0u) << sink.Joined();
        fs::remove(out);
    }
}

// Each track in fragments of its own, a key picture forced right after the
// first, so that a second fragment of pictures comes before the sound's
// first; intact but for the movie header. The sound's first header still
// tells how much longer its first packet lasts: every packet of sound, and
// every picture, at its time.
TEST(FragmentStartTest, SoundAfterASecondFragmentOfPictures) {
    struct Row {
        const char* sound;  // lavfi source options and codec
        const char* format;
        int bFrames;
    };
    TempDir dir;
    for (const Row& row : {Row{"-c:a aac -b:a 96k", "mp4", 3}, Row{"-c:a aac -b:a 96k", "mp4", 0},
                           Row{"-c:a aac -ac 2 -b:a 128k", "mp4", 2}}) {
        SCOPED_TRACE(testing::Message() << row.sound << ", " << row.bFrames << " B-frames");
        auto make = [&](const std::string& path, double seconds) {
            std::ostringstream cmd;
            cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration="
                << seconds << " -f lavfi -i anoisesrc=sample_rate=48000:amplitude=0.5:seed=3:duration=" << seconds
                << " -map 0:v -map 1:a " << row.sound << " -c:v libx264 -preset veryfast -threads 1 -g 25 "
                << "-keyint_min 25 -sc_threshold 0 -force_key_frames 0,0.04 -bf " << row.bFrames
                << " -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f "
                << row.format << " '" << path << "'";
            return RunQuiet(cmd.str());
        };
        const std::string ext = std::string(".") + row.format;
        const std::string original = dir.File("original" + ext), reference = dir.File("reference" + ext);
        ASSERT_TRUE(make(original, 3) && make(reference, 2)) << "ffmpeg failed";
        Bytes damaged = ReadAll(original);
        ZeroMovieHeader(damaged);
        const std::string input = dir.File("damaged" + ext);
        WriteAll(input, damaged);
        CollectingSink sink;
        CRepairJob job;
        job.TargetPath = dir.Path();
        job.FrameWindow = &sink;
        const bool mov = std::string(row.format) == "mov";
        RunRepairJob(job, ListOf(mov ? kRepairMov : kRepairMp4, {input}), ListOf(mov ? kRepairMov : kRepairMp4, {reference}));
        const std::string out = dir.File("damaged_repaired" + ext);
        ASSERT_TRUE(fs::exists(out)) << sink.Joined();
        const TimeCheck pictures = AtTheirTimes(PicturesOf(original), PicturesOf(out), {});
        EXPECT_EQ(pictures.moved + pictures.missing, 0u) << sink.Joined();
        const TimeCheck sound = AtTheirTimes(PacketsOf(original, "a:0"), PacketsOf(out, "a:0"), {});
        EXPECT_EQ(sound.moved + sound.missing, 0u) << sink.Joined();
        fs::remove(out);
    }
}

// The sound of `path` decoded to 16-bit mono samples at `rate`, gaps in its
// times filled with silence, from time 0.
std::string SoundSamples(const std::string& path, int rate) {
    return RunAndRead("ffmpeg -nostdin -v error -copyts -i '" + path +
                      "' -map 0:a:0 -af aresample=async=1:min_hard_comp=0.0001:first_pts=0 -f s16le -ac 1 -ar " +
                      std::to_string(rate) + " -");
}

struct FixedSoundCase {
    const char* name;
    const char* codec;
    int rate;
    double seconds;       // of sound; the pictures last 2 s (a first packet of 2048 samples: 4 s)
    bool longFirst;       // the first packet holds 2048 samples, the rest 1024
};

class FragmentFixedSoundTest : public testing::TestWithParam<FixedSoundCase> {};

// A fragmented QuickTime clip of fixed-size sound, intact but for its movie
// header: every sound sample comes back at its time (the first packet lasts
// as long as its bytes, and the gap its listed duration leaves after it is
// the file's own), nothing is told lost, and every picture is at its time.
TEST_P(FragmentFixedSoundTest, SoundAtItsTimeNothingToldLost) {
    const FixedSoundCase& c = GetParam();
    TempDir dir;
    const double pictures = c.longFirst ? 4 : 2;
    auto sound = [&](double seconds, int seed) {
        std::ostringstream s;
        const std::string noise = "anoisesrc=sample_rate=" + std::to_string(c.rate) + ":amplitude=0.5:seed=";
        if (c.longFirst)
            s << "-f lavfi -i " << noise << seed << " -f lavfi -i " << noise << seed + 1
              << " -filter_complex '[1:a]asetnsamples=n=2048,atrim=end_sample=2048[x];[2:a]asetnsamples=n=1024,"
                 "atrim=end_sample="
              << int(seconds * c.rate) - 2048 << "[y];[x][y]concat=n=2:v=0:a=1[a]' -map 0:v -map '[a]'";
        else
            s << "-f lavfi -i " << noise << seed << ":duration=" << seconds << " -map 0:v -map 1:a";
        s << " -c:a " << c.codec;
        return s.str();
    };
    const std::string original = dir.File("original.mov"), reference = dir.File("reference.mov");
    ASSERT_TRUE(MakeFragmented(original, pictures, c.longFirst ? 3 : 2, sound(c.seconds, 3), "mov") &&
                MakeFragmented(reference, 3, c.longFirst ? 3 : 2, sound(3, 7), "mov"))
        << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const std::string input = dir.File("damaged.mov");
    WriteAll(input, damaged);
    CollectingSink sink;
    CRepairJob job;
    job.FrameWindow = &sink;
    RunRepairJob(job, ListOf(kRepairMov, {input}), ListOf(kRepairMov, {reference}));
    const std::string all = sink.Joined(), out = dir.File("damaged_repaired.mov");
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;

    const TimeCheck shown = AtTheirTimes(PicturesOf(original), PicturesOf(out), {});
    EXPECT_EQ(shown.moved + shown.missing, 0u) << all;
    // Sample for sample at the same place; where the file's times leave a
    // gap, silence (A-law's is 8 from zero).
    const std::string want = SoundSamples(original, c.rate), got = SoundSamples(out, c.rate);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size()) << all;
    size_t differ = 0;
    for (size_t i = 0; i + 1 < want.size() && i + 1 < got.size(); i += 2) {
        const int a = int16_t(uint8_t(want[i]) | uint8_t(want[i + 1]) << 8);
        const int b = int16_t(uint8_t(got[i]) | uint8_t(got[i + 1]) << 8);
        differ += std::abs(a - b) > 8 ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << all;
}

const FixedSoundCase kFixedSoundCases[] = {
    {"MuLawFirstPacketLonger", "pcm_mulaw", 8000, 4, true},
    {"Pcm16FirstPacketLonger", "pcm_s16le", 8000, 4, true},
    {"Pcm16", "pcm_s16le", 48000, 2, false},
    {"Pcm16SoundLonger", "pcm_s16le", 8000, 3, false},
    {"ALaw", "pcm_alaw", 8000, 2, false},
    {"ALawSoundLonger", "pcm_alaw", 8000, 3, false},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, FragmentFixedSoundTest, testing::ValuesIn(kFixedSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fragmented clip's set-up: B-frames, the sound's encoder options, the container.
struct FragmentClipCase {
    const char* name;
    int bFrames;
    const char* sound;
    const char* format;
};

// Bytes inserted inside a picture a few pictures before the end of its
// fragment's media data, running past the end its box states (each track
// in fragments of its own, as a camera writes them): the time put in for
// the loss goes in before the pictures after it, never between a picture
// and the B-frames decoded after it: every picture that comes back is
// shown in the original's order, those after the loss all equally late.
class InsertedAcrossFragmentEndTest : public testing::TestWithParam<FragmentClipCase> {};

TEST_P(InsertedAcrossFragmentEndTest, PicturesKeepTheirOrder) {
    const FragmentClipCase& c = GetParam();
    TempDir dir;
    const std::string ext = std::string(".") + c.format;
    const std::string original = dir.File("original" + ext), reference = dir.File("reference" + ext);
    for (const auto& [path, seconds] : {std::pair{original, 6}, std::pair{reference, 2}}) {
        std::ostringstream cmd;
        cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30:duration="
            << seconds << " -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=48000:duration=" << seconds
            << " -map 0:v -map 1:a " << c.sound << " -ac 2 -threads 1 -c:v libx264 -preset ultrafast -g 25 -bf "
            << c.bFrames << " -pix_fmt yuv420p -movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f "
            << c.format << " '" << path << "'";
        ASSERT_TRUE(RunQuiet(cmd.str())) << "ffmpeg failed";
    }
    Bytes damaged = ReadAll(original);
    // The picture four before the last of the third media data box of pictures.
    std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    std::sort(video.begin(), video.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    std::vector<std::vector<TimedPacket>> boxes;
    uint64_t boxEnd = 0;
    for (const TimedPacket& v : video) {
        if (uint64_t(v.pos) >= boxEnd) {
            boxEnd = 0;
            for (const TopBox& b : TopBoxes(damaged))
                if (b.type == "mdat" && b.offset <= uint64_t(v.pos) && uint64_t(v.pos) < b.offset + b.size) boxEnd = b.offset + b.size;
            ASSERT_NE(boxEnd, 0u);
            boxes.emplace_back();
        }
        boxes.back().push_back(v);
    }
    ASSERT_GE(boxes.size(), 4u);
    ASSERT_GE(boxes[2].size(), 10u);
    const TimedPacket hit = boxes[2][boxes[2].size() / 2];
    std::string text;
    while (text.size() < (120 << 10)) text += "The meeting is moved to Thursday at ten; bring the signed forms and the keys. ";
    damaged.insert(damaged.begin() + long(hit.pos + hit.size / 2), text.begin(), text.end());
    ZeroMovieHeader(damaged);

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string all = r.sink.Joined();
    // Fixed-size sound is written in a QuickTime file.
    const std::string out = fs::exists(r.out) ? r.out : dir.File("damaged_repaired.mov");
    ASSERT_TRUE(fs::exists(out)) << all;
    // The original's pictures the output shows, in the output's order of showing.
    std::map<std::string, size_t> index;
    const std::vector<TimedPacket> want = PicturesOf(original);
    for (size_t i = 0; i < want.size(); ++i) index.emplace(want[i].hash, i);
    std::vector<TimedPacket> got = PicturesOf(out);
    std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    size_t shown = 0, outOfOrder = 0, last = 0;
    std::set<long> late;  // frames, of each picture shown
    for (const TimedPacket& p : got) {
        const auto it = index.find(p.hash);
        if (it == index.end()) continue;
        if (shown++ > 0 && it->second < last) ++outOfOrder;
        last = it->second;
        late.insert(std::lround((p.t - want[it->second].t) * 30));
    }
    EXPECT_GT(shown, want.size() * 3 / 4) << all;
    EXPECT_EQ(outOfOrder, 0u) << all;
    // Those before the loss at their time, those after it one time later.
    EXPECT_LE(late.size(), 2u) << all;
}

const FragmentClipCase kInsertedCases[] = {
    {"Pcm16TwoBFrames", 2, "-c:a pcm_s16le", "mov"},
    {"Pcm16ThreeBFrames", 3, "-c:a pcm_s16le", "mov"},
    {"AacTwoBFrames", 2, "-c:a aac -b:a 96k", "mp4"},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, InsertedAcrossFragmentEndTest, testing::ValuesIn(kInsertedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each track in fragments of its own; text written from the tenth picture
// of the first fragment up to the header of the sixth (the third of sound),
// taking both earlier sound fragments' headers with it. The sound fragments
// kept follow each other by their numbers: the first of them plays at the
// time its header states, silence before it, and so does all sound after.
class SoundFragmentAfterHeadTest : public testing::TestWithParam<FragmentClipCase> {};

TEST_P(SoundFragmentAfterHeadTest, SoundAtItsStatedTime) {
    const FragmentClipCase& c = GetParam();
    TempDir dir;
    const std::string ext = std::string(".") + c.format;
    const std::string original = dir.File("original" + ext), reference = dir.File("reference" + ext);
    for (const auto& [path, seconds] : {std::pair{original, 6}, std::pair{reference, 2}}) {
        std::ostringstream cmd;
        cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration="
            << seconds << " -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=4:sample_rate=48000:duration=" << seconds
            << " -map 0:v -map 1:a " << c.sound << " -ac 1 -threads 1 -c:v libx264 -preset veryfast -g 25 -bf "
            << c.bFrames << " -pix_fmt yuv420p -movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f "
            << c.format << " '" << path << "'";
        ASSERT_TRUE(RunQuiet(cmd.str())) << "ffmpeg failed";
    }
    Bytes damaged = ReadAll(original);
    const VideoFragment first = VideoOf(damaged, 0);
    ASSERT_GE(first.samples.size(), 20u);
    size_t moofs = 0, sixth = 0;
    for (const TopBox& b : TopBoxes(damaged))
        if (b.type == "moof" && ++moofs == 6) sixth = b.offset;
    ASSERT_GT(sixth, first.samples[9].first);
    const std::string text = "It was a bright cold day in April, and the clocks were striking thirteen. ";
    for (size_t i = first.samples[9].first; i < sixth; ++i) damaged[i] = uint8_t(text[i % text.size()]);
    ZeroMovieHeader(damaged);

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string all = r.sink.Joined();
    // Fixed-size sound is written in a QuickTime file.
    const std::string out = fs::exists(r.out) ? r.out : dir.File("damaged_repaired.mov");
    ASSERT_TRUE(fs::exists(out)) << all;
    const TimeCheck shown = AtTheirTimes(PicturesOf(original), PicturesOf(out), {{0.3, 3.2}});
    EXPECT_EQ(shown.moved + shown.missing, 0u) << all;
    // The sixth fragment's sound starts at 2 s: from a little after it the
    // sound is the original's at its place (within a sample at 8 kHz: an
    // edit in the movie's scale may move a track by less than that).
    const int rate = 8000;
    const std::string want = SoundSamples(original, rate), got = SoundSamples(out, rate);
    auto sample = [](const std::string& s, size_t i) {
        return 2 * i + 1 < s.size() ? int16_t(uint8_t(s[2 * i]) | uint8_t(s[2 * i + 1]) << 8) : 0;
    };
    const size_t from = size_t(2.2 * rate), to = size_t(5.5 * rate);
    ASSERT_GT(want.size(), 2 * to);
    ASSERT_GT(got.size(), 2 * to + 200) << all;
    double loud = 0;
    for (size_t i = from; i < to; ++i) loud += std::abs(sample(want, i));
    int best = 0;
    double least = HUGE_VAL;
    for (int off = -80; off <= 80; ++off) {
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += std::abs(sample(want, i) - sample(got, size_t(long(i) + off)));
        if (sum < least) least = sum, best = off;
    }
    EXPECT_LE(std::abs(best), 1) << all;
    EXPECT_LT(least, loud / 4) << all;
}

const FragmentClipCase kSoundFragmentCases[] = {
    {"Pcm16TwoBFrames", 2, "-c:a pcm_s16le", "mov"},
    {"Pcm16NoBFrames", 0, "-c:a pcm_s16le", "mov"},
    {"AacTwoBFramesMov", 2, "-c:a aac -b:a 96k", "mov"},
    {"AacNoBFramesMp4", 0, "-c:a aac -b:a 96k", "mp4"},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, SoundFragmentAfterHeadTest, testing::ValuesIn(kSoundFragmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One picture inside the fourth fragment (both tracks in one header), its
// bytes random: the fragment's header lists its pictures, so the line says
// the one picture lost, with no estimate, whatever the next fragment's time
// says in frames of a reference whose last picture lasts longer; every
// other picture keeps its time.
class OnePictureInFragmentTest : public testing::TestWithParam<FragmentClipCase> {};

TEST_P(OnePictureInFragmentTest, LossToldExactly) {
    const FragmentClipCase& c = GetParam();
    TempDir dir;
    const std::string ext = std::string(".") + c.format;
    const std::string original = dir.File("original" + ext), reference = dir.File("reference" + ext);
    for (const auto& [path, seconds] : {std::pair{original, 6}, std::pair{reference, 2}}) {
        std::ostringstream cmd;
        cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration="
            << seconds << " -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=6:sample_rate=48000:duration=" << seconds
            << " -map 0:v -map 1:a " << c.sound << " -ac 1 -threads 1 -c:v libx264 -preset veryfast -g 25 -bf "
            << c.bFrames << " -pix_fmt yuv420p -movflags +frag_keyframe+empty_moov+default_base_moof -f " << c.format
            << " '" << path << "'";
        ASSERT_TRUE(RunQuiet(cmd.str())) << "ffmpeg failed";
    }
    Bytes damaged = ReadAll(original);
    const VideoFragment fourth = VideoOf(damaged, 3);
    ASSERT_EQ(fourth.samples.size(), 25u);
    const auto [at, size] = fourth.samples[13];
    std::mt19937 random(13);
    for (size_t i = at; i < at + size; ++i) damaged[i] = uint8_t(random());
    ZeroMovieHeader(damaged);

    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string all = r.sink.Joined();
    const std::string out = fs::exists(r.out) ? r.out : dir.File("damaged_repaired.mov");
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_NE(all.find("video track lost about 1 picture (0.04 s) in bytes "), std::string::npos) << all;
    EXPECT_EQ(all.find("may be off by up to"), std::string::npos) << all;
    // Pictures that refer to the lost one may decode differently up to the
    // next key frame; none moves.
    const TimeCheck shown = AtTheirTimes(PicturesOf(original), PicturesOf(out), {{3.4, 4.1}});
    EXPECT_EQ(shown.moved + shown.missing, 0u) << all;
}

const FragmentClipCase kOnePictureCases[] = {
    {"AacMovNoBFrames", 0, "-c:a aac -b:a 64k", "mov"},
    {"AacMovTwoBFrames", 2, "-c:a aac -b:a 64k", "mov"},
    {"AacMp4TwoBFrames", 2, "-c:a aac -b:a 64k", "mp4"},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, OnePictureInFragmentTest, testing::ValuesIn(kOnePictureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
