#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "camera/engine/camera_blackmagic_analyser.h"
#include "camera/engine/camera_camcorder_analyser.h"
#include "camera_test_support.h"
#include "heap_peak.h"
#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr char kCreation[] = "2024-05-06T07:08:09Z";

// An MPEG-2 clip of one of ffmpeg's test pictures with a key frame every 10
// frames: a bare elementary stream, or an MP4 file with the movie header's times set.
std::string Mpeg2Clip(const std::string& dir, const std::string& name, int frames, bool elementary,
                      const std::string& picture = "testsrc") {
    const std::string path = dir + "/" + name + (elementary ? ".m2v" : ".mp4");
    std::string cmd = "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i " + picture +
                      "=size=160x120:rate=25 -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v mpeg2video -bf 0 -g 10 ";
    cmd += elementary ? "-f mpeg2video" : std::string("-metadata creation_time=") + kCreation +
                                              " -movie_timescale 12800 -video_track_timescale 12800 -f mp4";
    cmd += " {out}";
    return fixtures::RunWritingFile(cmd, path) ? path : "";
}

std::string Clip(const std::string& dir, Codec codec, const std::string& name, bool delimiters = false,
                 const std::string& rate = "25") {
    fixtures::ClipOptions o;
    o.codec = codec;
    o.rate = rate;
    o.creationTime = kCreation;
    o.delimiters = delimiters;
    return fixtures::MakeClip(o, dir, name);
}

// How many times the bytes occur in the data.
size_t Occurrences(const Bytes& data, const Bytes& what) {
    size_t n = 0;
    for (auto it = data.begin(); (it = std::search(it, data.end(), what.begin(), what.end())) != data.end(); ++it) ++n;
    return n;
}

// What a rebuilt file exports as: the planted file with its first bytes
// replaced by the headers the export writes (an "ftyp" and the "mdat" header
// after it, or the "mdat" header alone), the "mdat" box running to the end of
// the sample data.
Bytes RebuiltExportOf(Bytes file, bool ftyp) {
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    if (!mdat) return {};
    const uint64_t end = mdat->offset + mdat->size;
    const size_t at = ftyp ? 20 : 0;
    if (ftyp) {
        static const uint8_t kFtyp[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'X', 'A', 'V', 'C',
                                          0, 0, 0, 0,  'X', 'A', 'V', 'C'};
        std::memcpy(file.data(), kFtyp, 20);
    }
    WriteBE32(&file[at], uint32_t(end - at));
    std::memcpy(&file[at + 4], "mdat", 4);
    return file;
}

// An Annex B stream as NAL units behind 4-byte big-endian lengths.
Bytes LengthPrefixed(const Bytes& annexB, uint64_t* withoutDelimiters) {
    Bytes out;
    *withoutDelimiters = 0;
    for (const auto& nal : fixtures::SplitNals(annexB)) {
        out.resize(out.size() + 4);
        WriteBE32(&out[out.size() - 4], uint32_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
        if (((nal[0] >> 1) & 0x3F) != 35) *withoutDelimiters += nal.size() + 4;
    }
    return out;
}

// The listed raw stream and the listed rebuilt file of a card with one of each.
struct Listing {
    LoadedFileEntry raw, rebuilt;
};
Listing OneOfEach(const std::vector<LoadedFileEntry>& files) {
    Listing l;
    EXPECT_EQ(files.size(), 2u);
    for (const auto& f : files) (f.fileClass == 1 ? l.raw : l.rebuilt) = f;
    return l;
}

}  // namespace

TEST(CamcorderAnalyser, TheProgramMakesTheAnalyserOfEachMethod) {
    struct Case {
        uint8_t method;
        const std::type_info& type;
    } cases[] = {{24, typeid(CCamcorderAnalyser)}, {25, typeid(CCamcorderAnalyser)}, {26, typeid(CCamcorderAnalyser)},
                 {41, typeid(CCamcorderAnalyser)}, {42, typeid(CBlackMagicAnalyser)}, {7, typeid(CCameraAnalyser)}};
    for (const auto& c : cases) {
        CCameraTaskEngine engine;
        engine.task.parseMethod = c.method;
        ICameraAnalyser* a = engine.TaskAnalyser(true);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(typeid(*a), c.type) << int(c.method);
    }
    // Each of these rows has a table record of its own for both codes.
    const auto& fixed = DefaultCameraFixedValues();
    const auto table = ReadModelTable(CAMERA_MODELS_PATH, fixed.modelTableOffset, fixed.modelTableKey.data(), 1);
    for (uint16_t method : {24, 25, 26, 41, 42})
        for (uint16_t code : {2, 3}) {
            SignatureList list;
            ASSERT_TRUE(FindModelSignatures(table, method, code, list)) << method;
            const Bytes sequenceHeader = {0, 0, 1, 0xB3};
            EXPECT_EQ(list.front() == sequenceHeader, method != 42) << method;
        }
}

TEST(CamcorderAnalyser, FrameEndsAtTheNextSignatureInsideTheBytesRead) {
    CardTask t(1 << 20);
    t.New(24, Codec::H264);
    OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
    CCamcorderAnalyser a(*t.engine);
    a.SetSignatureList({{0, 0, 1, 0xB3}, {0, 0, 1, 0}});
    const Bytes key = {0, 0, 1, 0xB3}, picture = {0, 0, 1, 0};
    // A movie header whose children fit: an "mvhd" filling 600 bytes.
    Bytes moov(608, 0);
    WriteBE32(&moov[0], 608);
    std::memcpy(&moov[4], "moov", 4);
    WriteBE32(&moov[8], 600);
    std::memcpy(&moov[12], "mvhd", 4);
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, Bytes>> plants;  // offsets from the frame start
        int64_t window;
        uint32_t videoInfo;
        uint8_t kind;
        int64_t length;
        int64_t read = 0;  // bytes read of the window; 0: all of it
    } cases[] = {
        {"next at 6", {{0, key}, {6, picture}}, 400, 2097152, 1, 6},
        {"closer ones are not looked at", {{0, picture}, {3, key}, {10, key}}, 400, 2097152, 2, 10},
        {"a movie header first ends the search", {{0, key}, {20, moov}, {700, key}}, 800, 2097152, 1, 0},
        {"found behind the window", {{0, key}, {150, picture}}, 100, 2097152, 1, 150},
        {"no read behind a window that fills VideoInfo", {{0, key}, {150, picture}}, 100, 107, 1, 0},
        {"nothing further", {{0, key}}, 400, 2097152, 1, 0},
        {"a step cut short goes on after the bytes read", {{0, key}, {150, picture}}, 400, 2097152, 1, 150, 100},
    };
    const int64_t at = 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.Plant(at, Bytes(4096, 0x55));
        for (const auto& [o, bytes] : c.plants) t.Plant(at + o, bytes);
        t.engine->settings.videoInfo = c.videoInfo;
        // Exactly the bytes read on the heap: nothing past them is compared.
        const int64_t read = c.read ? c.read : c.window;
        const Bytes window = t.SourceBytes(at, read);
        const auto f = a.FindFrameBySignature(at, window.data(), c.window, read);
        EXPECT_EQ(f.length, c.length);
        if (c.length) {
            EXPECT_EQ(f.kind, c.kind);
            EXPECT_EQ(f.start, uint64_t(at));
        }
    }
    // A signature longer than the bytes left is no match.
    const Bytes shortTail = {0, 0, 1};
    EXPECT_FALSE(a.MatchesSignature(shortTail.data(), 3));
    EXPECT_TRUE(a.MatchesSignature(key.data(), 4));
    CloseSourceDevice(t.engine->source);
}

TEST(CamcorderAnalyser, RebuildsMoviesAsPlantedAndCopiesRawStreamsFromKeyFrames) {
    fixtures::TempDir clips;
    const std::string moviePath = Mpeg2Clip(clips.Str(), "movie", 30, false);
    const std::string streamPath = Mpeg2Clip(clips.Str(), "stream", 25, true);
    ASSERT_FALSE(moviePath.empty());
    ASSERT_FALSE(streamPath.empty());
    const Bytes movie = fixtures::ReadAll(moviePath);
    const Bytes stream = fixtures::ReadAll(streamPath);
    // A frame per sequence header and per picture.
    const size_t frames = Occurrences(stream, {0, 0, 1, 0xB3}) + Occurrences(stream, {0, 0, 1, 0});
    for (uint8_t method : {24, 25, 26, 41}) {
        SCOPED_TRACE(int(method));
        CardTask t;
        t.New(method, Codec::H264);
        t.Plant(65536, movie);
        const int64_t at = (2 << 20) + 100;
        t.Plant(at, stream);
        t.Plant(at + int64_t(stream.size()), {0, 0, 1, 0xB3});  // a next stream ends the last frame
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        const Listing l = OneOfEach(t.Run());

        // The movie: every sample but the last has a frame, all but the last two chain.
        EXPECT_EQ(l.rebuilt.fileClass, FileStateClassOf(28, 30));
        EXPECT_EQ(l.rebuilt.size, movie.size());
        EXPECT_EQ(t.engine->FormatFileDateTime(l.rebuilt.startTime), "2024-05-06 07-08-09");
        EXPECT_EQ(t.engine->FormatFileDateTime(l.rebuilt.endTime), "2024-05-06 07-08-10");
        const std::string out = t.Export(l.rebuilt);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(fixtures::ReadAll(out), RebuiltExportOf(movie, true));
        EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);

        // The stream: from its first key frame to the next stream, as planted.
        EXPECT_EQ(l.raw.size, stream.size());
        EXPECT_EQ(l.raw.startTime, 0u);
        t.engine->settings.packedOutput = 0;
        const std::string copy = t.Export(l.raw);
        ASSERT_FALSE(copy.empty());
        EXPECT_NE(copy.find("/1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#"), std::string::npos) << copy;
        EXPECT_EQ(fixtures::ReadAll(copy), stream);
        EXPECT_EQ(fixtures::FfprobeFrameCount(copy, Codec::H264, "mpegvideo"), 25);
        fs::remove(copy);
        // Packed: one H.265 track of a sample per frame, with the movie's geometry.
        t.engine->settings.packedOutput = 1;
        const std::string packed = t.Export(l.raw);
        ASSERT_FALSE(packed.empty());
        auto info = fixtures::FfprobeVideoStream(packed);
        EXPECT_EQ(info["codec_name"], "hevc");
        EXPECT_EQ(info["nb_frames"], std::to_string(frames));
        EXPECT_EQ(info["width"], "160");
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

TEST(CamcorderAnalyser, RebuildsSamplesThatBeginWithADelimiter) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, "xavc", true);
    ASSERT_FALSE(path.empty());
    const Bytes movie = fixtures::ReadAll(path);
    CardTask t;
    t.New(24, Codec::H264);
    t.Plant(65536, movie);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fileClass, FileStateClassOf(28, 30));
    const std::string out = t.Export(files[0]);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fixtures::ReadAll(out), RebuiltExportOf(movie, true));
    EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);
}

TEST(BlackMagicAnalyser, RebuildsMoviesFromTheirMdatAndPacksNalStreams) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H265, "movie");
    ASSERT_FALSE(path.empty());
    const Bytes movie = fixtures::ReadAll(path);
    const auto& units = fixtures::TestStream(Codec::H265, 30, 10);
    ASSERT_EQ(units.size(), 30u);
    uint64_t unitBytes = 0;
    const Bytes stream = LengthPrefixed(fixtures::Concat(units, 0, units.size()), &unitBytes);
    CardTask t;
    t.New(42, Codec::H265);
    t.Plant(65536, movie);
    t.Plant((2 << 20) + 100, stream);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    const Listing l = OneOfEach(t.Run());

    EXPECT_EQ(l.rebuilt.fileClass, FileStateClassOf(29, 30));
    EXPECT_EQ(t.engine->FormatFileDate(l.rebuilt.startTime), "2024-05-06");
    const std::string out = t.Export(l.rebuilt);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fixtures::ReadAll(out), RebuiltExportOf(movie, false));
    EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);

    // Every unit but the delimiters, each whole with its length field.
    EXPECT_EQ(l.raw.size, unitBytes);
    for (uint8_t packedOutput : {1, 0}) {
        SCOPED_TRACE(int(packedOutput));
        t.engine->settings.packedOutput = packedOutput;
        const std::string packed = t.Export(l.raw);
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(fixtures::FfprobeVideoStream(packed)["codec_name"], "hevc");
        EXPECT_EQ(fixtures::FfprobeDecodedFrames(packed), 30);
        fs::remove(packed);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

TEST(BlackMagicAnalyser, FramesAreUnitsBehindAPlausibleLength) {
    CardTask t(1 << 20);
    t.New(42, Codec::H265);
    auto unit = [](uint32_t length, Bytes header, size_t total) {
        Bytes b(std::max(total, 4 + header.size()), 0x55);
        WriteBE32(b.data(), length);
        std::copy(header.begin(), header.end(), b.begin() + 4);
        b.resize(total);
        return b;
    };
    // Length 0 and a length past VideoInfo are no frames.
    t.Plant(4096, unit(0, {0x26, 0x01}, 16));
    t.Plant(8192, unit(0xFFFFFFF0u, {0x26, 0x01}, 16));
    // A unit inside a frame, 16 bytes on, is a frame of its own.
    Bytes outer = unit(60, {0x26, 0x01}, 64);
    const Bytes inner = unit(8, {0x02, 0x01}, 12);
    std::copy(inner.begin(), inner.end(), outer.begin() + 16);
    t.Plant(12288, outer);
    // A unit shorter than the step into a frame: the one right after it is found.
    Bytes pair = unit(7, {0x44, 0x01}, 11);
    const Bytes slice = unit(20, {0x26, 0x01}, 24);
    pair.insert(pair.end(), slice.begin(), slice.end());
    t.Plant(16384, pair);
    // A signature whose bytes would reach past the card's end.
    t.Plant(t.imageSize - 5, {0, 0, 0, 9, 0x26});
    // A unit whose length runs past the card's end.
    t.Plant(t.imageSize - 4096, unit(5000, {0x26, 0x01}, 16));
    t.Run();
    const std::vector<FragmentRecord> found = Fragments(t);
    const std::vector<FragmentRecord> expected = {{0, 12288, 64}, {0, 12288 + 16, 12}, {0, 16384, 11}, {0, 16384 + 11, 24}};
    EXPECT_EQ(found, expected);
}

TEST(CamcorderAnalyser, HostileCardsEndCleanlyAndStayUnchanged) {
    fixtures::TempDir clips;
    const Bytes movies[] = {fixtures::ReadAll(Mpeg2Clip(clips.Str(), "m", 30, false)),
                            fixtures::ReadAll(Clip(clips.Str(), Codec::H265, "h"))};
    for (const Bytes& m : movies) ASSERT_GT(m.size(), 4096u);
    for (uint8_t method : {24, 42}) {
        SCOPED_TRACE(int(method));
        CardTask t(3 << 20);
        uint32_t x = 777;
        Bytes card(3 << 20);
        for (auto& b : card) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        auto put = [&](size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), card.begin() + long(at)); };
        // Frame starts everywhere, lengths far past the card, a movie header
        // whose children reach past it, and signatures cut by the card's end.
        for (size_t at = 4096; at < 65536; at += 700) put(at, {0, 0, 1, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF, 0x26, 0x01});
        put(70000, {0x00, 0x20, 0x00, 0x00, 'm', 'o', 'o', 'v', 0xFF, 0xFF, 0xFF, 0xF0, 't', 'r', 'a', 'k'});
        put(80000, {0x7F, 0xFF, 0xFF, 0xFF, 0x26, 0x01});
        // Movies cut short: inside the sample data, and inside the movie header
        // at the card's end.
        for (size_t k = 0; k < 2; ++k) {
            const Bytes& m = movies[k];
            put(size_t(1 << 20) + k * 65536, Bytes(m.begin(), m.begin() + long(m.size() / 3)));
            const Bytes cut(m.begin(), m.end() - 200);
            put(card.size() - cut.size() - k * 300000, cut);
        }
        put(card.size() - 10, {0, 0, 1, 0xB3, 0, 0, 1, 0, 0, 0});
        put(card.size() - 3, {0, 0, 1});
        fixtures::WriteAll(t.imagePath, card);
        t.New(method, Codec::H265);
        t.engine->settings.packedSize = 4096;  // many small raw streams
        const auto files = t.Run();
        for (uint8_t packedOutput : {1, 0}) {
            t.engine->settings.packedOutput = packedOutput;
            for (const auto& f : files) {
                const std::string out = t.Export(f);
                if (!out.empty()) fs::remove(out);
            }
        }
        EXPECT_TRUE(fixtures::SameBytes(t.imagePath, card));
    }
}

TEST(CamcorderAnalyser, StoppedScanContinuesAndListsFilesOfBothRuns) {
    fixtures::TempDir clips;
    // Two different recordings: the samples of one never line up with the other's.
    struct Case {
        uint8_t method;
        Codec codec;
        std::string first, second;
    } cases[] = {
        {24, Codec::H264, Mpeg2Clip(clips.Str(), "a", 30, false), Mpeg2Clip(clips.Str(), "b", 20, false, "testsrc2")},
        {42, Codec::H265, Clip(clips.Str(), Codec::H265, "c"), Clip(clips.Str(), Codec::H265, "d", false, "30")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.method));
        ASSERT_FALSE(c.first.empty());
        ASSERT_FALSE(c.second.empty());
        CardTask t;
        t.New(c.method, c.codec);
        t.Plant(65536, fixtures::ReadAll(c.first));
        t.Plant(3 << 20, fixtures::ReadAll(c.second));
        ExpectStoppedScanContinues(t);
    }
}

// A card of tiny frames back to back to its end: for BlackMagic 6-byte units
// (a length field of 2 and a slice's two header bytes), for a camcorder a
// sequence header's frame and then 8-byte picture frames. The task files stay
// far below the card (a record for a stretch of frames of one length, not 16
// bytes a frame: 2.67 times the card before), the records still give every
// frame at its place, and one raw stream lists them all, copied as planted.
TEST(CamcorderAnalyser, TinyFramesCostTheCardNotTheFrames) {
    constexpr int64_t kCard = 4 << 20;
    struct Case {
        uint8_t method;
        Codec codec;
        Bytes key, frame;  // the first frame, and every one after it
    } cases[] = {
        {42, Codec::H264, {0, 0, 0, 2, 0x65, 0x88}, {0, 0, 0, 2, 0x41, 0x9A}},
        {24, Codec::H264, {0, 0, 1, 0xB3, 1, 2, 3, 4}, {0, 0, 1, 0, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.method));
        CardTask t(kCard, true);
        Bytes frames = c.key;
        while (frames.size() + c.frame.size() <= size_t(kCard)) frames.insert(frames.end(), c.frame.begin(), c.frame.end());
        t.Plant(0, frames);
        t.New(c.method, c.codec, 4096);
        t.engine->settings.packedOutput = 0;
        const auto files = t.Run();

        int64_t taskFiles = 0;
        for (const char* name : {"Attr001.map", "Attr002.map", "Attr003.map", "Attr004.map"})
            taskFiles += int64_t(fs::file_size(t.TaskFile(name))) - (name[6] == '1' ? 256 : 0);
        EXPECT_LE(taskFiles, kCard / 1024);
        uint64_t next = 0;
        size_t given = 0;
        bool inPlace = true;
        VisitFragments(t, [&](const FragmentRecord& r) {
            const Bytes& expected = given == 0 ? c.key : c.frame;
            inPlace = inPlace && r.offset == next && r.length == expected.size();
            next = r.offset + r.length;
            ++given;
        });
        // A camcorder's frame ends at the next signature: the card's last has none.
        const Bytes found(frames.begin(), frames.end() - (c.method == 24 ? long(c.frame.size()) : 0));
        EXPECT_TRUE(inPlace);
        EXPECT_EQ(next, found.size());
        EXPECT_EQ(given, 1 + (found.size() - c.key.size()) / c.frame.size());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].size, found.size());
        if (c.method == 24) {
            EXPECT_EQ(fixtures::ReadAll(t.Export(files[0])), found);
        }
    }
}

// The scan and rebuild of a card of such frames hold no more at 8 MiB than
// twice what they hold at 2 MiB (the camcorder's reads fill a few MiB first).
TEST(CamcorderAnalyser, TinyFramesAreScannedInFlatMemory) {
    const struct {
        uint8_t method;
        Bytes key, frame;
    } cases[] = {
        {42, {0, 0, 0, 2, 0x65, 0x88}, {0, 0, 0, 2, 0x41, 0x9A}},
        {24, {0, 0, 1, 0xB3, 1, 2, 3, 4}, {0, 0, 1, 0, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.method));
        auto peak = [&](int64_t size) {
            CardTask t(size, true);
            Bytes frames = c.key;
            while (frames.size() + c.frame.size() <= size_t(size)) frames.insert(frames.end(), c.frame.begin(), c.frame.end());
            t.Plant(0, frames);
            t.New(c.method, Codec::H264, 4096);
            t.engine->settings.packedOutput = 0;
            return PeakHeld([&] { t.Run(); });
        };
        const int64_t small = peak(2 << 20), large = peak(8 << 20);
        ASSERT_GT(small, 0);
        EXPECT_LE(large, 2 * small) << small << " bytes at 2 MiB, " << large << " at 8 MiB";
    }
}
