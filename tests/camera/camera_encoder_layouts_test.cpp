// Deep scans of raw card images holding clips in the layouts real encoders
// write: several slices a picture, HRD timing SEI, access unit delimiters with
// B-frames, AAC sound interleaved. Every rebuilt clip is checked frame for frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

namespace {

struct Layout {
    const char* name;
    Codec codec;
    std::string encoder;  // ffmpeg's video options
};

const std::string kX264 = "-c:v libx264 -preset veryfast -g 12 ";
const std::string kX265 = "-c:v libx265 -preset ultrafast -tag:v hvc1 ";

const Layout kPlain264{"x264 plain", Codec::H264, kX264 + "-bf 0"};
const Layout kSlices264{"x264 slices=4", Codec::H264, kX264 + "-x264-params slices=4"};
const Layout kHrd264{"x264 nal-hrd=cbr", Codec::H264,
                     kX264 + "-threads 1 -b:v 300k -maxrate 300k -bufsize 300k -x264-params nal-hrd=cbr"};
const Layout kAud264{"x264 aud=1 bf=3", Codec::H264, kX264 + "-bf 3 -x264-params aud=1"};
const Layout kPlain265{"x265 plain", Codec::H265, kX265 + "-x265-params keyint=12:log-level=error"};
const Layout kHrd265{"x265 hrd", Codec::H265,
                     kX265 + "-b:v 300k -x265-params pools=1:frame-threads=1:keyint=12:hrd=1:vbv-maxrate=300:vbv-bufsize=300:log-level=error"};
const Layout kAud265{"x265 aud=1 bframes=3", Codec::H265,
                     kX265 + "-x265-params keyint=12:aud=1:bframes=3:log-level=error"};
const Layout kSlicesAud265{"x265 slices=4 aud=1", Codec::H265,
                           kX265 + "-x265-params keyint=12:slices=4:aud=1:log-level=error"};
const Layout kSlices265{"x265 slices=4", Codec::H265, kX265 + "-x265-params keyint=12:slices=4:log-level=error"};


// Two seconds of 320x240 video with AAC sound interleaved, as an MP4 file;
// "" when ffmpeg failed.
std::string MakeClip(const std::string& dir, const std::string& name, const Layout& l, const char* pattern,
                     const char* size = "320x240") {
    const std::string path = dir + "/" + name + ".mp4";
    const std::string cmd =
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2.2 "
        "-f lavfi -i " + std::string(pattern) + "=size=" + size +
        ":rate=25:duration=2.2 -frames:v 50 -map 0:a -map 1:v -c:a aac -b:a 24k -pix_fmt yuv420p " + l.encoder +
        " -f mp4 {out}";
    return fixtures::RunWritingFile(cmd, path) ? path : "";
}

// The MD5 of every decoded video frame, in order.
std::vector<std::string> FrameMd5(const std::string& path) {
    const std::string text =
        fixtures::RunOverFile("ffmpeg -nostdin -v error -i {in} -map 0:v:0 -f framemd5 - 2>/dev/null", path);
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] != '#') frames.push_back(line.substr(line.rfind(',') + 1));
        at = end + 1;
    }
    return frames;
}

// A raw card of random bytes with the clips planted whole at cluster starts
// (with random clusters between them); the offset of each clip.
std::vector<int64_t> PlantAmongJunk(CardTask& t, const std::vector<Bytes>& clips) {
    std::mt19937 random(38);
    Bytes junk(size_t(t.imageSize));
    for (auto& b : junk) b = uint8_t(random());
    t.Plant(0, junk);
    std::vector<int64_t> at;
    int64_t pos = 3 * 4096;
    for (const Bytes& c : clips) {
        at.push_back(pos);
        t.Plant(pos, c);
        pos = (pos + int64_t(c.size()) + 4096 - 1) / 4096 * 4096 + 5 * 4096;
    }
    EXPECT_LE(pos, t.imageSize);
    return at;
}

struct Rebuilt {
    FileRecord record;
    LoadedFileEntry entry;
};

std::vector<Rebuilt> RebuiltFiles(CardTask& t, const std::vector<LoadedFileEntry>& files) {
    std::vector<Rebuilt> out;
    for (const auto& f : files)
        if (auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset)); r && r->IsRebuilt())
            out.push_back({*r, f});
    return out;
}

size_t Located(const FileRecord& r) {
    size_t n = 0;
    for (const auto& s : r.samples) n += s.sourceOffset != kSampleNotLocated;
    return n;
}

}  // namespace

namespace {

// The built-in tables place every sample of each layout on a card of one
// clip, and the rebuilt file decodes to the original's frames.
void ExpectBuiltInTablesPlaceEverySample(std::initializer_list<const Layout*> layouts) {
    fixtures::TempDir dir;
    for (const Layout* l : layouts) {
        SCOPED_TRACE(l->name);
        const std::string clip = MakeClip(dir.Str(), "clip", *l, "testsrc");
        ASSERT_FALSE(clip.empty());
        const auto original = FrameMd5(clip);
        ASSERT_EQ(original.size(), 50u);
        CardTask t(2 << 20);
        t.New(16, l->codec, 4096);
        PlantAmongJunk(t, {fixtures::ReadAll(clip)});
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        const auto rebuilt = RebuiltFiles(t, t.Run());
        ASSERT_EQ(rebuilt.size(), 1u);
        EXPECT_EQ(Located(rebuilt[0].record), rebuilt[0].record.samples.size());
        const std::string out = t.Export(rebuilt[0].entry);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(FrameMd5(out), original);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

}  // namespace

TEST(CameraEncoderLayouts, BuiltInTablesPlaceEverySampleOfEachH264Layout) {
    ExpectBuiltInTablesPlaceEverySample({&kPlain264, &kSlices264, &kHrd264, &kAud264});
}

TEST(CameraEncoderLayouts, BuiltInTablesPlaceEverySampleOfEachH265Layout) {
    ExpectBuiltInTablesPlaceEverySample({&kPlain265, &kHrd265, &kAud265, &kSlicesAud265});
}

// Four reference files of four layouts, given together, each teach their own
// layout: every clip of the card is rebuilt frame for frame.
TEST(CameraEncoderLayouts, ReferencesOfSeveralLayoutsTogetherFindEveryClip) {
    fixtures::TempDir dir;
    const Layout* layouts[] = {&kPlain264, &kSlices264, &kHrd264, &kAud264};
    std::vector<Bytes> clips;
    std::vector<std::vector<std::string>> originals;
    std::vector<std::string> references;
    for (const Layout* l : layouts) {
        const std::string clip = MakeClip(dir.Str(), std::string("clip") + std::to_string(clips.size()), *l, "testsrc");
        const std::string ref = MakeClip(dir.Str(), std::string("ref") + std::to_string(clips.size()), *l, "testsrc2");
        ASSERT_FALSE(clip.empty());
        ASSERT_FALSE(ref.empty());
        clips.push_back(fixtures::ReadAll(clip));
        originals.push_back(FrameMd5(clip));
        references.push_back(ref);
    }
    CardTask t(4 << 20);
    t.New(2, Codec::H264, 4096);
    t.engine->sampleFileList = references;
    const auto at = PlantAmongJunk(t, clips);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    const auto rebuilt = RebuiltFiles(t, t.Run());
    ASSERT_EQ(rebuilt.size(), clips.size());
    std::vector<bool> found(clips.size(), false);
    for (const auto& r : rebuilt) {
        size_t k = 0;
        while (k < clips.size() && !(r.record.moovOffset >= uint64_t(at[k]) &&
                                     r.record.moovOffset < uint64_t(at[k]) + clips[k].size()))
            ++k;
        ASSERT_LT(k, clips.size());
        SCOPED_TRACE(layouts[k]->name);
        found[k] = true;
        EXPECT_GT(Located(r.record), 0u);
        const std::string out = t.Export(r.entry);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(FrameMd5(out), originals[k]);
    }
    EXPECT_EQ(found, std::vector<bool>(clips.size(), true));
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// Pictures of 160x120 in four slices: the later slices start so close to the
// picture's start that their second header byte is one the built-in tables do
// not hold. They place no sample and the log says to use reference files,
// which then rebuild the clip.
TEST(CameraEncoderLayouts, UnknownLayoutIsLoggedAndAReferenceTeachesIt) {
    fixtures::TempDir dir;
    const std::string clip = MakeClip(dir.Str(), "clip", kSlices264, "testsrc", "160x120");
    const std::string ref = MakeClip(dir.Str(), "ref", kSlices264, "testsrc2", "160x120");
    ASSERT_FALSE(clip.empty());
    ASSERT_FALSE(ref.empty());
    const auto original = FrameMd5(clip);
    for (uint8_t method : {16, 2}) {
        SCOPED_TRACE(int(method));
        CardTask t(2 << 20);
        t.New(method, Codec::H264, 4096);
        t.engine->sampleFileList = {ref};
        PlantAmongJunk(t, {fixtures::ReadAll(clip)});
        const auto rebuilt = RebuiltFiles(t, t.Run());
        const auto lines = t.frame.LogLines();
        const bool told = std::find(lines.begin(), lines.end(),
                                    "Rebuild: Runs of video units were found but no sample of a movie header was "
                                    "placed: the built-in tables do not know this camera's layout; use Deep Analysis "
                                    "(Recommended) with reference files recorded by it") != lines.end();
        if (method == 16) {
            EXPECT_TRUE(rebuilt.empty());
            EXPECT_TRUE(told);
        } else {
            EXPECT_FALSE(told);
            ASSERT_EQ(rebuilt.size(), 1u);
            const std::string out = t.Export(rebuilt[0].entry);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(FrameMd5(out), original);
        }
    }
}
