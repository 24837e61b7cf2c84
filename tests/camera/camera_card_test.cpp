// Deep analysis of FAT32 camera cards holding real clips: deleted with their
// tables wiped, cut mid-recording, two recordings interleaved. Every result is
// checked frame for frame against the clip it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "common/bytes.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kCardSize = 34 << 20;
constexpr uint32_t kCluster = 512;
constexpr uint8_t kMethod = 16;

struct Clip {
    std::string name;
    CameraClip options;
    std::string path;
    std::vector<std::string> frames;  // framemd5 of the decoded video
    std::vector<std::string> sound;   // framemd5 of the sound packets
};

bool Make(Clip& c, const std::string& dir) {
    c.path = dir + "/" + c.name;
    if (!fixtures::MakeCameraClip(c.options, c.path)) return false;
    c.frames = fixtures::VideoFrameMd5(c.path);
    c.sound = fixtures::SoundPacketMd5(c.path);
    return !c.frames.empty() && c.sound.empty() != c.options.sound;
}

struct Export {
    LoadedFileEntry entry;
    std::string path;
    std::vector<std::string> frames, sound;
};

std::vector<Export> ExportAll(CardTask& t, const std::vector<LoadedFileEntry>& files, bool rebuilt) {
    std::vector<Export> out;
    for (const auto& f : files) {
        if ((f.fileClass != 1) != rebuilt) continue;
        Export e{f, t.Export(f), {}, {}};
        EXPECT_FALSE(e.path.empty());
        if (e.path.empty()) continue;
        e.frames = fixtures::VideoFrameMd5(e.path);
        e.sound = fixtures::SoundPacketMd5(e.path);
        out.push_back(std::move(e));
    }
    return out;
}

const Export* SameAs(const std::vector<Export>& exports, const Clip& c) {
    for (const auto& e : exports)
        if (e.frames == c.frames && e.sound == c.sound) return &e;
    return nullptr;
}

}  // namespace

namespace {

struct Card {
    Codec codec;
    std::vector<Clip> clips;
};

// Clips copied to a card, deleted and their allocation tables zeroed: each
// comes back whole, every frame and sound packet as recorded, graded complete;
// the card is read only.
void ExpectDeletedClipsBack(Card card) {
    fixtures::TempDir dir;
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    uint64_t end = 0;  // of the clips on the card
    for (auto& c : card.clips) {
        ASSERT_TRUE(Make(c, dir.Str())) << c.name;
        ASSERT_TRUE(fat.Copy(c.path, c.name));
        const int64_t at = fat.FileOffset(c.name);
        ASSERT_GT(at, 0);
        end = std::max<uint64_t>(end, uint64_t(at) + fs::file_size(c.path));
    }
    for (auto& c : card.clips) ASSERT_TRUE(fat.Delete(c.name));
    ASSERT_TRUE(fat.ZeroTables());
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);

    t.New(kMethod, card.codec, kCluster);
    // The scan reads the card up to a MiB past the clips.
    t.engine->task.length = end + (1 << 20);
    const auto files = t.Run();
    const auto rebuilt = ExportAll(t, files, true);
    EXPECT_EQ(rebuilt.size(), card.clips.size());
    for (const auto& c : card.clips) {
        SCOPED_TRACE(c.name);
        const Export* e = SameAs(rebuilt, c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->entry.fileClass, 32);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

}  // namespace

TEST(CameraCards, DeletedH264ClipsComeBackFrameForFrameAndGradedComplete) {
    ExpectDeletedClipsBack(
        {Codec::H264,
         {{"A.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2}, {}, {}, {}},
          {"B.MOV", {.codec = Codec::H264, .mov = true, .bFrames = 0, .frames = 46}, {}, {}, {}},
          {"C.MP4", {.codec = Codec::H264, .sound = true, .moovFirst = true, .bFrames = 3, .frames = 54}, {}, {}, {}}}});
}

TEST(CameraCards, DeletedH265ClipsComeBackFrameForFrameAndGradedComplete) {
    ExpectDeletedClipsBack(
        {Codec::H265,
         {{"D.MP4", {.codec = Codec::H265, .sound = true, .bFrames = 2}, {}, {}, {}},
          {"E.MOV", {.codec = Codec::H265, .mov = true, .sound = true, .moovFirst = true, .frames = 46}, {}, {}, {}}}});
}

namespace {

std::vector<std::string> AnnexBFrameMd5(const std::string& path) {
    return fixtures::Md5Column(fixtures::VideoFrameMd5(path));
}

}  // namespace

// A card pulled mid-recording: the clip's sample data ends after frame `kept`
// and it has no movie header; a unit of frame 6 holds bytes that read as the
// start of a unit running past the frame's end. Beside it an intact clip of
// the same encoder (its movie header gives the stream's parameter sets) and two
// recordings interleaved in 256 KiB runs.
TEST(CameraCards, CutRecordingKeepsEveryFrameAndInterleavedClipsAreNotGradedComplete) {
    fixtures::TempDir dir;
    Clip intact{"F.MP4", {.sound = true, .bFrames = 0, .frames = 40}, {}, {}, {}};
    Clip cut{"X.MP4", {.sound = true, .bFrames = 0, .frames = 60, .noise = 20}, {}, {}, {}};
    Clip first{"P1.MP4", {.sound = true, .bFrames = 2, .frames = 60, .noise = 16}, {}, {}, {}};
    Clip second{"P2.MOV", {.mov = true, .bFrames = 2, .frames = 70, .noise = 14}, {}, {}, {}};
    for (Clip* c : {&intact, &cut, &first, &second}) ASSERT_TRUE(Make(*c, dir.Str())) << c->name;

    // The recording as the card holds it: up to the end of frame `kept`.
    constexpr size_t kFalseStartFrame = 6, kept = 44;
    const auto packets = fixtures::FfprobeVideoPackets(cut.path);
    ASSERT_GT(packets.size(), kept);
    Bytes recording = fixtures::ReadAll(cut.path);
    recording.resize(size_t(packets[kept].pos + packets[kept].size));
    const auto& six = packets[kFalseStartFrame];
    const auto& seven = packets[kFalseStartFrame + 1];
    ASSERT_GT(six.size, 1000u);
    // A length reaching 1000 bytes past the frame's end, then the header bytes
    // of the next frame's unit.
    const size_t at = size_t(six.pos + six.size / 2);
    const uint32_t falseLength = uint32_t(six.pos + six.size - int64_t(at)) + 1000 - 4;
    recording[at] = uint8_t(falseLength >> 24), recording[at + 1] = uint8_t(falseLength >> 16);
    recording[at + 2] = uint8_t(falseLength >> 8), recording[at + 3] = uint8_t(falseLength);
    recording[at + 4] = recording[size_t(seven.pos) + 4], recording[at + 5] = recording[size_t(seven.pos) + 5];
    const std::string recordingPath = dir / "X-cut.MP4";
    fixtures::WriteAll(recordingPath, recording);

    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(intact.path, intact.name));
    ASSERT_TRUE(fat.Copy(recordingPath, cut.name));
    // The pair from the first MiB after both clips; the scan reads up to a MiB past it.
    uint64_t clipsEnd = 0;
    for (const auto& [name, path] : {std::pair{intact.name, intact.path}, std::pair{cut.name, recordingPath}}) {
        const int64_t at = fat.FileOffset(name);
        ASSERT_GT(at, 0);
        clipsEnd = std::max<uint64_t>(clipsEnd, uint64_t(at) + fs::file_size(path));
    }
    const uint64_t pairAt = ((clipsEnd >> 20) + 2) << 20;
    const uint64_t pairEnd =
        fat.WriteInterleaved(pairAt, fixtures::ReadAll(first.path), fixtures::ReadAll(second.path), 256 << 10);
    ASSERT_TRUE(fat.Delete(intact.name));
    ASSERT_TRUE(fat.Delete(cut.name));
    ASSERT_TRUE(fat.ZeroTables());
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);

    t.New(kMethod, Codec::H264, kCluster);
    t.engine->task.length = pairEnd + (1 << 20);
    t.engine->settings.packedOutput = 0;
    const auto files = t.Run();
    const auto rebuilt = ExportAll(t, files, true);
    const Export* f = SameAs(rebuilt, intact);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->entry.fileClass, 32);
    // Each of the pair comes back as recorded, or below the top class.
    EXPECT_EQ(rebuilt.size(), 3u);
    for (const auto& e : rebuilt) {
        if (&e == f) continue;
        const bool right = (e.frames == first.frames && e.sound == first.sound) ||
                           (e.frames == second.frames && e.sound == second.sound);
        if (!right) {
            EXPECT_LT(e.entry.fileClass, 32) << e.path;
        }
    }

    // The raw stream of the recording: every frame up to the cut, in order.
    const auto original = fixtures::Md5Column(cut.frames);
    bool found = false;
    for (const auto& s : files) {
        if (s.fileClass != 1) continue;
        const std::string path = t.Export(s);
        ASSERT_FALSE(path.empty());
        const auto frames = AnnexBFrameMd5(path);
        if (frames.empty() || frames[0] != original[0]) continue;
        found = true;
        ASSERT_EQ(frames.size(), kept + 1);
        // Frame 6 carries the changed bytes; those before it are as recorded.
        for (size_t k = 0; k < kFalseStartFrame; ++k) EXPECT_EQ(frames[k], original[k]) << k;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

namespace {

struct PulledCase {
    const char* what;
    CameraClip pulled;
    std::vector<CameraClip> beside;
    std::string packedWith;  // "stream", "header" or "" for none
    std::string rate;        // of the packed file
};

// A dash camera's clip pulled at 60 % (a MOV whose movie header was still to
// come), on a card with other clips of the same codec or none. Its raw stream
// is packed with the parameter sets it carries, or those of a header whose sets
// fit its slices, at that header's exact rate; with none that fit it goes out
// unpacked with a red line, never as a file packed with another clip's sets and
// never as an empty file counted as exported.
void ExpectPulledClipPacked(const std::vector<PulledCase>& cases) {
    for (const PulledCase& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string pulledPath = dir / "PULLED.MOV";
        ASSERT_TRUE(fixtures::MakeCameraClip(c.pulled, pulledPath));
        Bytes recording = fixtures::ReadAll(pulledPath);
        ASSERT_TRUE(fixtures::FindTopBox(recording, "moov")->offset > fixtures::FindTopBox(recording, "mdat")->offset);
        recording.resize(recording.size() * 6 / 10);
        const auto packets = fixtures::FfprobeVideoPackets(pulledPath);
        size_t whole = 0;  // frames wholly in what was written
        while (whole < packets.size() && packets[whole].pos + packets[whole].size <= int64_t(recording.size())) ++whole;
        ASSERT_GT(whole, 4u);

        // The clips one after another from 64 KiB on, each at a cluster start.
        CardTask t(8 << 20);
        uint64_t at = 65536;
        for (size_t k = 0; k < c.beside.size(); ++k) {
            const std::string otherPath = dir / ("C" + std::to_string(k) + ".MP4");
            ASSERT_TRUE(fixtures::MakeCameraClip(c.beside[k], otherPath));
            const Bytes bytes = fixtures::ReadAll(otherPath);
            t.Plant(int64_t(at), bytes);
            at = (at + bytes.size() + 65535) / 65536 * 65536;
        }
        ASSERT_LT(at + recording.size(), uint64_t(8 << 20));
        t.Plant(int64_t(at), recording);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);

        t.New(kMethod, Codec::H264, kCluster);
        const auto files = t.Run();
        // The pictures are compared only where the stream is packed.
        const auto original = c.packedWith.empty() ? std::vector<std::string>()
                                                   : fixtures::Md5Column(fixtures::VideoFrameMd5(pulledPath));
        int streams = 0, matched = 0;
        for (const auto& f : files) {
            if (f.fileClass != 1) continue;
            ++streams;
            t.frame.records.clear();
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());  // the stream is kept in every case
            EXPECT_GT(fs::file_size(path), 0u);
            const auto unpacked = LinesWith(t, "written unpacked");
            if (c.packedWith.empty()) {
                EXPECT_EQ(unpacked.size(), 1u) << path;
                continue;
            }
            const auto frames = AnnexBFrameMd5(path);
            if (frames.empty() || frames[0] != original[0]) continue;  // another stream of the card
            ++matched;
            ASSERT_GE(frames.size() + 1, whole);
            for (size_t k = 0; k < frames.size() && k < whole; ++k) EXPECT_EQ(frames[k], original[k]) << k;
            const auto stream = fixtures::FfprobeVideoStream(path);
            EXPECT_TRUE(unpacked.empty());
            EXPECT_EQ(stream.at("codec_tag_string"), "avc1");
            EXPECT_EQ(stream.at("width"), std::to_string(c.pulled.width));
            EXPECT_EQ(stream.at("height"), std::to_string(c.pulled.height));
            EXPECT_EQ(stream.at("r_frame_rate"), c.rate);
        }
        EXPECT_GE(streams, 1);
        if (!c.packedWith.empty()) {
            EXPECT_EQ(matched, 1);
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

}  // namespace

TEST(CameraCards, PulledClipIsPackedWithParameterSetsThatFitIt) {
    ExpectPulledClipPacked({
        {"1080p with its own sets beside a 720p clip",
         {.mov = true, .bFrames = 0, .frames = 20, .width = 1920, .height = 1080, .noise = 8, .rateNum = 30,
          .headersInBand = true},
         {{.bFrames = 0, .frames = 20, .width = 1280, .height = 720, .noise = 8, .rateNum = 30}},
         "stream",
         "30/1"},
        {"without sets of its own beside an intact clip of its settings at 29.97",
         {.mov = true, .bFrames = 0, .frames = 40, .noise = 14, .rateNum = 30000, .rateDen = 1001},
         // another recording (other noise): its pictures are not the pulled clip's bytes
         {{.bFrames = 0, .frames = 30, .noise = 13, .rateNum = 30000, .rateDen = 1001}},
         "header",
         "30000/1001"},
    });
}

TEST(CameraCards, PulledClipWithoutSetsThatFitGoesOutUnpacked) {
    ExpectPulledClipPacked({
        {"1080p without sets of its own beside a 720p clip whose sets have the same ids",
         {.mov = true, .bFrames = 0, .frames = 20, .width = 1920, .height = 1080, .noise = 8, .rateNum = 30},
         {{.bFrames = 0, .frames = 20, .width = 1280, .height = 720, .noise = 8, .rateNum = 30}},
         "",
         ""},
        {"without sets of its own and no header on the card",
         {.mov = true, .bFrames = 0, .frames = 40, .noise = 14, .rateNum = 30},
         {},
         "",
         ""},
    });
}

namespace {

Bytes Unit(uint32_t length, uint8_t h0, uint8_t h1, size_t total) {
    Bytes b(4, 0);
    WriteBE32(b.data(), length);
    b.push_back(h0);
    b.push_back(h1);
    b.resize(total, 0x55);
    return b;
}

}  // namespace

// A run is taken only when all of its units lie on the card.
TEST(DeepScanRuns, RunsEndOnTheCard) {
    CardTask t(1 << 20);
    t.New(kMethod, Codec::H264);
    OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
    CCameraAnalyser a(*t.engine);
    a.SetSignatureList({{0x41, 0x9A}, {0x06, 0x05, 0x65, 0x88}});
    const int64_t end = t.imageSize;
    struct Case {
        const char* name;
        int64_t at;
        Bytes bytes;
        int64_t length;  // 0: no run
    } cases[] = {
        {"one unit ending at the card's end", end - 100, Unit(96, 0x41, 0x9A, 100), 100},
        {"one unit a byte past it", end - 100, Unit(97, 0x41, 0x9A, 100), 0},
        {"one unit far past it", end - 100, Unit(0x100000, 0x41, 0x9A, 100), 0},
        {"the last of two units past it", end - 200,
         fixtures::JoinedBytes({Unit(10, 0x06, 0x05, 14), Unit(500, 0x65, 0x88, 186)}), 0},
        {"two units ending at the card's end", end - 200,
         fixtures::JoinedBytes({Unit(10, 0x06, 0x05, 14), Unit(182, 0x65, 0x88, 186)}), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.Plant(c.at, c.bytes);
        const Bytes window = t.SourceBytes(c.at, end - c.at);
        const auto run = a.FindNalRun(c.at, window.data(), int64_t(window.size()));
        EXPECT_EQ(run.next >= 0 ? run.length : 0, c.length);
    }
    CloseSourceDevice(t.engine->source);
}

// The scan goes on inside the last unit of each run. A run found there is a
// pattern of that unit's bytes when a run begins where the unit ends; when
// none does and the run found inside is followed by another, the first unit's
// length was wrong and the runs inside are the stream; a run of that one unit
// alone is then no picture (bytes that read as a unit head, as sound does).
TEST(DeepScanRuns, RunsInsideTheLastUnitOfARun) {
    const Bytes realFrame = [] {
        Bytes f = Unit(996, 0x41, 0x9A, 1000);
        const Bytes falseStart = Unit(2000, 0x41, 0x9A, 6);
        std::copy(falseStart.begin(), falseStart.end(), f.begin() + 500);
        return f;
    }();
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<FragmentRecord> runs;  // offsets from the planted bytes
    } cases[] = {
        {"a false start inside a frame", fixtures::JoinedBytes({realFrame, Unit(296, 0x41, 0x9A, 300)}),
         {{0, 0, 1000}, {0, 1000, 300}}},
        {"frames inside a unit whose length is wrong",
         fixtures::JoinedBytes({Unit(60000, 0x41, 0x9A, 100), Unit(296, 0x41, 0x9A, 300), Unit(196, 0x41, 0x9A, 200),
                                Bytes(2000, 0x55)}),
         {{0, 100, 300}, {0, 400, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(1 << 20);
        t.New(kMethod, Codec::H264);
        const int64_t at = 200000;
        t.Plant(at, c.bytes);
        OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
        t.OpenFreshTaskFiles();
        CCameraAnalyser a(*t.engine);
        a.SetSignatureList({{0x41, 0x9A}});
        a.DeepScan();
        auto runs = Fragments(t);
        for (auto& r : runs) r.offset -= uint64_t(at);
        EXPECT_EQ(runs, c.runs);
        CloseSourceDevice(t.engine->source);
    }
}

// A unit far longer than a picture (above half the largest unit) is taken only
// when a run begins where it ends; a run that a file's "ftyp" box lies inside
// is not units of one file and is dropped, the runs after the box are kept.
TEST(DeepScanRuns, LongUnitsChainAndNoRunCoversAFileHeader) {
    const Bytes ftyp = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<FragmentRecord> runs;  // offsets from the planted bytes
    } cases[] = {
        {"a long unit that no run follows", Unit(100000, 0x41, 0x9A, 100004), {}},
        {"a long unit that a run follows",
         fixtures::JoinedBytes({Unit(100000, 0x41, 0x9A, 100004), Unit(296, 0x41, 0x9A, 300)}),
         {{0, 0, 100004}, {0, 100004, 300}}},
        {"a unit over a file's header",
         fixtures::JoinedBytes({Unit(5000, 0x41, 0x9A, 1024), ftyp, Bytes(5004 - 1024 - 24, 0x55),
                                Unit(296, 0x41, 0x9A, 300)}),
         {{0, 5004, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(1 << 20);
        t.New(kMethod, Codec::H264);
        t.engine->settings.videoInfo = 0x20000;
        const int64_t at = 200704;  // a sector start
        t.Plant(at, c.bytes);
        OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
        t.OpenFreshTaskFiles();
        CCameraAnalyser a(*t.engine);
        a.SetSignatureList({{0x41, 0x9A}});
        a.DeepScan();
        auto runs = Fragments(t);
        for (auto& r : runs) r.offset -= uint64_t(at);
        EXPECT_EQ(runs, c.runs);
        CloseSourceDevice(t.engine->source);
    }
}
