// The walk reads the damaged file through a refilled window: whatever the
// window's size, it hands out the same bytes and finds the same pictures and
// audio frames.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>

#include "media/mp4_boxes.h"
#include "fixtures/image_tools.h"
#include "fixtures/test_support.h"
#include "media/audio_frames.h"
#include "media/mapped_file.h"
#include "repair/engine/media_walker.h"
#include "media/reference_reader.h"

using namespace fixtures;

namespace {

TEST(FileWindow, HandsOutTheFilesBytesWhereverAndHoweverLongTheRequest) {
    TempDir dir;
    std::vector<uint8_t> bytes(100000);
    std::mt19937 rng(7);
    for (auto& b : bytes) b = uint8_t(rng());
    const std::string path = dir / "data.bin";
    WriteAll(path, bytes);
    MappedFile file(path);
    ASSERT_TRUE(file.opened());
    FileWindow window(file, 8192);
    struct Read {
        size_t keep, at, n;
    };
    const Read reads[] = {
        {0, 0, 1},          // first fill
        {0, 100, 8000},     // inside it
        {0, 8190, 200},     // across its end, the start kept
        {5000, 9000, 4000}, // forward, keeping less than all
        {0, 50, 10},        // a glance back before the window
        {0, 90000, 10},     // and far ahead of it
        {0, 20000, 9000},   // longer than the window: from the mapping
        {0, 30000, 0},      // nothing
        {30000, 40000, 8192},
        {30000, 33000, 100},  // behind what was read, before what was kept
        {0, 91000, 5000},   // far ahead, too long for a glance
        {0, 99990, 10},     // the last bytes, in the window
    };
    uint64_t generation = window.generation();
    for (const Read& r : reads) {
        SCOPED_TRACE(r.at);
        window.Keep(r.keep);
        const uint8_t* p = window.At(r.at, r.n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::equal(p, p + r.n, bytes.begin() + std::ptrdiff_t(r.at)));
    }
    EXPECT_GT(window.generation(), generation);
    EXPECT_TRUE(SameBytes(path, bytes));
}

// A 4 s 160x120 H.264 clip with AAC interleaved, `bFrames` B-frames in a row at most.
bool MakeSoundClip(const std::string& path, int bFrames) {
    return RunQuiet("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:"
                    "duration=4 -f lavfi -i testsrc=size=160x120:rate=25:duration=4 -map 0:a -map 1:v -c:a aac "
                    "-b:a 32k -c:v libx264 -preset veryfast -g 25 -bf " +
                    std::to_string(bFrames) + " -pix_fmt yuv420p -f mp4 '" + path + "'");
}

// The clip's movie header read as a reference's, and its media data box.
void ReadClip(const uint8_t* d, size_t n, TopBoxPlace& mdat, ReferenceMovie& movie) {
    TopBoxPlace moov;
    ASSERT_TRUE(FindTopLevelBox(d, n, mp4type::kMoov, moov));
    ASSERT_TRUE(FindTopLevelBox(d, n, BoxType("mdat"), mdat));
    std::string error;
    ASSERT_TRUE(ReadReferenceMovie(d + moov.offset, moov.size, n, movie, error)) << error;
}

// Calls of the walk, with the bytes they were given.
class Recorder : public MediaSink {
public:
    bool Video(const uint8_t* p, size_t size, bool key, bool idr) override {
        calls.push_back({'v', key, idr, std::vector<uint8_t>(p, p + size)});
        return true;
    }
    bool Audio(const uint8_t* p, size_t size) override {
        calls.push_back({'a', false, false, std::vector<uint8_t>(p, p + size)});
        return true;
    }
    void Reached(size_t) override {}
    struct Call {
        char kind;
        bool key, idr;
        std::vector<uint8_t> bytes;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

TEST(MediaWalker, SmallWindowWalksAsAWholeFileWindow) {
    TempDir dir;
    // H.264 with B-frames and sound interleaved, its header zeroed after reading it.
    const std::string clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeSoundClip(clip, 3));
    MappedFile file(clip);
    ASSERT_TRUE(file.opened());
    TopBoxPlace mdat;
    ReferenceMovie movie;
    ASSERT_NO_FATAL_FAILURE(ReadClip(file.data(), file.size(), mdat, movie));
    ASSERT_TRUE(movie.audio.Aac());
    NalLayout layout(NalCodec::H264);
    for (const auto& pps : movie.video.parameterSets[1].entries) layout.LearnPictureSet(pps.data(), pps.size());
    WalkSettings settings;
    settings.lengthSize = movie.video.lengthSize;
    settings.maxNal = 0x200000;
    settings.maxAudioRun = 64 << 10;
    const std::atomic<int32_t> stop{0};

    auto walk = [&](size_t capacity, Recorder& out) {
        AacFrames aac(movie.audio.config, movie.audio.channels);
        EXPECT_TRUE(aac.Ready());
        FileWindow window(file, capacity);
        MediaWalker walker(window, mdat.offset + mdat.size, layout, settings, &aac, stop);
        return walker.Walk(mdat.offset + mdat.header, out);
    };
    Recorder whole, small;
    const WalkResult a = walk(64 << 20, whole);
    const WalkResult b = walk(4096, small);
    size_t pictures = 0, frames = 0;
    for (const auto& c : whole.calls) (c.kind == 'v' ? pictures : frames)++;
    EXPECT_EQ(pictures, 100u);
    EXPECT_GT(frames, 50u);
    EXPECT_TRUE(whole.calls == small.calls);
    EXPECT_EQ(a.skipped, b.skipped);
    EXPECT_EQ(a.audioLeftOut, b.audioLeftOut);
}

// A Stop while the walk searches past damaged bytes: the bytes it searched
// are named skipped, those it never read are not, and the walk ends at once.
TEST(MediaWalker, StopDuringTheSearchLeavesTheRestUnread) {
    TempDir dir;
    const std::string clip = dir / "clip.mp4";
    ASSERT_TRUE(MakeSoundClip(clip, 0));
    const std::vector<uint8_t> bytes = ReadAll(clip);
    TopBoxPlace mdat;
    ReferenceMovie movie;
    ASSERT_NO_FATAL_FAILURE(ReadClip(bytes.data(), bytes.size(), mdat, movie));
    // 8 MiB of random bytes before picture 50.
    std::istringstream packets(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" +
                                          clip + "'"));
    std::vector<size_t> pictures;
    for (std::string line; std::getline(packets, line);)
        if (!line.empty()) pictures.push_back(std::stoul(line));
    ASSERT_EQ(pictures.size(), 100u);
    const size_t begin = mdat.offset + mdat.header, middle = pictures[50];
    const size_t garbage = size_t(8) << 20;
    std::vector<uint8_t> data(bytes.begin(), bytes.begin() + std::ptrdiff_t(middle));
    std::mt19937 rng(5);
    for (size_t i = 0; i < garbage; ++i) data.push_back(uint8_t(rng()));
    data.insert(data.end(), bytes.begin() + std::ptrdiff_t(middle), bytes.begin() + std::ptrdiff_t(mdat.offset + mdat.size));
    const std::string path = dir / "damaged.bin";
    WriteAll(path, data);
    MappedFile file(path);
    ASSERT_TRUE(file.opened());
    NalLayout layout(NalCodec::H264);
    for (const auto& pps : movie.video.parameterSets[1].entries) layout.LearnPictureSet(pps.data(), pps.size());
    layout.Learn(NalFacts{1, true, false, false, true, false, false, 0});
    layout.Learn(NalFacts{5, true, true, true, true, false, false, 0});
    WalkSettings settings;
    settings.lengthSize = movie.video.lengthSize;
    settings.maxNal = 0x200000;
    settings.maxAudioRun = 64 << 10;
    AacFrames aac(movie.audio.config, movie.audio.channels);
    ASSERT_TRUE(aac.Ready());
    // Stop is pressed once the picture before the damage is given: the walk
    // is then searching the damaged bytes.
    std::atomic<int32_t> stop{0};
    struct StopAfter : Recorder {
        size_t place = 0, last = 0;
        std::atomic<int32_t>* stop = nullptr;
        void Place(size_t at) override { place = at; }
        bool Video(const uint8_t* p, size_t size, bool key, bool idr) override {
            if (place == last) *stop = 1;
            return Recorder::Video(p, size, key, idr);
        }
        std::vector<std::pair<size_t, size_t>> lost;
        void Lost(size_t from, size_t to) override { lost.push_back({from, to}); }
    } out;
    out.stop = &stop;
    out.last = pictures[49];
    FileWindow window(file, 4 << 20);
    MediaWalker walker(window, data.size(), layout, settings, &aac, stop);
    const WalkResult w = walker.Walk(begin, out);
    ASSERT_EQ(stop.load(), 1) << "no picture before the damage was given";
    EXPECT_TRUE(w.stopped);
    EXPECT_GT(w.unreadFrom, middle);
    EXPECT_LT(w.unreadFrom, middle + garbage);
    for (const WalkLoss& l : w.losses) EXPECT_LE(l.to, w.unreadFrom) << l.from << "-" << l.to;
    for (const auto& [from, to] : out.lost) EXPECT_LE(to, w.unreadFrom) << from << "-" << to;
    EXPECT_LE(w.skipped, w.unreadFrom - pictures[49]);
}

// Data tracks of any number: the walk tries at most a few shapes at a
// place, tracks of one shape once, so its work on bytes that hold a key
// after every unit grows with the bytes, not with the tracks.
TEST(MediaWalker, WorkOnDataSamplesIsBoundedWhateverTheTracks) {
    TempDir dir;
    // Access unit delimiters, every second one followed by a key, the
    // others by bytes of no kind: no size of a sample is followed by what
    // reads, and every size is tried.
    auto walk = [&](size_t bytes, int tracks, bool distinct) {
        std::vector<uint8_t> data;
        std::mt19937 rng(11);
        while (data.size() < bytes) {
            data.insert(data.end(), {0, 0, 0, 2, 0x09, 0xF0, 'T', 'L', 'M', 'Y'});
            data.insert(data.end(), 12, 'A');
            for (int i = 0; i < 44; ++i) data.push_back(uint8_t(rng()));
            data.insert(data.end(), {0, 0, 0, 2, 0x09, 0xF0, 0xFF});
            for (int i = 0; i < 49; ++i) data.push_back(uint8_t(rng()));
        }
        const std::string path = dir / "data.bin";
        WriteAll(path, data);
        MappedFile file(path);
        EXPECT_TRUE(file.opened());
        NalLayout layout(NalCodec::H264);
        WalkSettings settings;
        settings.maxNal = 0x200000;
        for (int k = 0; k < tracks; ++k) {
            WalkData d;
            d.smallest = 40;
            d.largest = 50;
            d.key = {{0, 'T'}, {1, 'L'}, {2, 'M'}, {3, 'Y'}};
            // Tracks of as many shapes as there are places of the bytes all share.
            if (distinct) d.key.push_back({uint8_t(4 + k % 12), 'A'});
            settings.data.push_back(d);
        }
        const std::atomic<int32_t> stop{0};
        FileWindow window(file, 1 << 20);
        MediaWalker walker(window, data.size(), layout, settings, nullptr, stop);
        Recorder out;
        return walker.Walk(0, out).work;
    };
    const uint64_t one = walk(100000, 1, false);
    EXPECT_LE(walk(100000, 256, false), one + one / 2);
    EXPECT_LE(walk(100000, 1024, true), 10 * one);
    EXPECT_LE(walk(200000, 256, true), 20 * one);
}

}  // namespace

namespace {

// The parameter sets encoders write read whole; the same sets cut short,
// with a byte more, or claiming the length of a garbage run do not.
TEST(UnitShape, EncodersParameterSetsReadWholeAndNothingElse) {
    struct Encoder {
        const char* name;
        std::string video;  // ffmpeg's video options
        bool hevc;
    };
    const Encoder encoders[] = {
        {"x264 High with B-frames", "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p", false},
        {"x264 Baseline", "-c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p", false},
        {"x264 4:4:4 with scaling lists", "-c:v libx264 -preset veryfast -pix_fmt yuv444p -x264-params cqm=jvt", false},
        {"x265 with B-frames", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params bframes=3:log-level=error -tag:v hvc1",
         true},
        {"x265 with buffering parameters", "-c:v libx265 -preset veryfast -pix_fmt yuv420p -b:v 1M -x265-params "
         "log-level=error:pools=1:frame-threads=1:hrd=1:vbv-bufsize=2000:vbv-maxrate=1000 -tag:v hvc1", true},
    };
    TempDir dir;
    for (const Encoder& e : encoders) {
        SCOPED_TRACE(e.name);
        const std::string clip = dir / "clip.mp4";
        ASSERT_TRUE(RunQuiet("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:"
                             "duration=1 " + e.video + " -f mp4 '" + clip + "'"));
        MappedFile file(clip);
        ASSERT_TRUE(file.opened());
        TopBoxPlace moov;
        ASSERT_TRUE(FindTopLevelBox(file.data(), file.size(), mp4type::kMoov, moov));
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(ReadReferenceMovie(file.data() + moov.offset, moov.size, file.size(), movie, error)) << error;
        const NalCodec codec = e.hevc ? NalCodec::H265 : NalCodec::H264;
        size_t sets = 0;
        for (const auto& list : movie.video.parameterSets) {
            for (const auto& set : list.entries) {
                ++sets;
                EXPECT_EQ(NonVclShape(codec, set.data(), set.size()), UnitShape::Whole) << set.size() << " bytes";
                std::vector<uint8_t> longer = set;
                longer.push_back(0x80);
                EXPECT_EQ(NonVclShape(codec, longer.data(), longer.size()), UnitShape::Broken);
                std::vector<uint8_t> shorter(set.begin(), set.end() - 1);
                EXPECT_EQ(NonVclShape(codec, shorter.data(), shorter.size()), UnitShape::Broken);
                // The first bytes of a unit that claims to run on for 1.87 MB.
                EXPECT_EQ(NonVclShape(codec, set.data(), 1870000), UnitShape::Broken);
            }
        }
        EXPECT_EQ(sets, e.hevc ? 3u : 2u);
    }
}

}  // namespace
