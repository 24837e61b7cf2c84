// Grades of files found on FAT32 camera cards: an intact clip is in the top
// class whatever its codec, box order or method; a clip whose samples had to be
// chosen among several, or whose pieces were joined on trust, is below it.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kCardSize = 34 << 20;
constexpr uint8_t kTopClass = 32;

struct Clip {
    std::string name;
    CameraClip options;
    std::string path;
    std::vector<std::string> frames;
    std::vector<std::string> sound;
};

bool Make(Clip& c, const std::string& dir) {
    c.path = dir + "/" + c.name;
    if (!fixtures::MakeCameraClip(c.options, c.path)) return false;
    c.frames = fixtures::VideoFrameMd5(c.path);
    c.sound = fixtures::SoundPacketMd5(c.path);
    return !c.frames.empty();
}

// The file of a rebuilt or fast-path record whose export decodes to the clip.
const LoadedFileEntry* ExportedAs(CardTask& t, const std::vector<LoadedFileEntry>& files, const Clip& c) {
    for (const auto& f : files) {
        if (t.engine->task.parseMethod != 1) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (!r || !r->IsRebuilt()) continue;
        }
        const std::string out = t.Export(f);
        if (out.empty()) continue;
        const bool same = fixtures::VideoFrameMd5(out) == c.frames && fixtures::SoundPacketMd5(out) == c.sound;
        fs::remove(out);
        if (same) return &f;
    }
    return nullptr;
}

}  // namespace

// Intact clips (moov last and moov first, H.264 and H.265, with sound and
// B-frames) copied to a card and deleted: every method lists each in the top
// class, and its export is the clip frame for frame.
TEST(CameraGrades, IntactClipsAreInTheTopClassThroughEveryMethod) {
    for (Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(codec == Codec::H264 ? "h264" : "h265");
        fixtures::TempDir dir;
        std::vector<Clip> clips = {{"A.MP4", {.codec = codec, .sound = true, .bFrames = 2, .frames = 40}, {}, {}, {}},
                                   {"B.MOV", {.codec = codec, .mov = true, .sound = true, .moovFirst = true,
                                              .bFrames = 0, .frames = 36}, {}, {}, {}}};
        for (auto& c : clips) ASSERT_TRUE(Make(c, dir.Str())) << c.name;
        // References: one of the same settings, and four of several.
        std::vector<std::string> references;
        for (int k = 0; k < 4; ++k) {
            Clip r{"R" + std::to_string(k) + (k % 2 ? ".MOV" : ".MP4"),
                   {.codec = codec, .mov = k % 2 == 1, .sound = k < 2, .moovFirst = k >= 2, .bFrames = k % 3,
                    .frames = 20, .noise = 12 + 2 * k},
                   {}, {}, {}};
            ASSERT_TRUE(Make(r, dir.Str()));
            references.push_back(r.path);
        }
        struct Method {
            const char* name;
            uint8_t method;
            std::vector<std::string> references;
        } methods[] = {
            {"method 0", 0, {}},
            {"method 1", 1, {}},
            {"method 2, one reference", 2, {references[0]}},
            {"method 2, four references", 2, references},
            {"method 3", 3, {}},
        };
        for (const auto& m : methods) {
            SCOPED_TRACE(m.name);
            CardTask t(kCardSize);
            fixtures::FatCard fat(t.imagePath, kCardSize);
            ASSERT_TRUE(fat.ok());
            for (auto& c : clips) ASSERT_TRUE(fat.Copy(c.path, c.name));
            for (auto& c : clips) ASSERT_TRUE(fat.Delete(c.name));
            ASSERT_TRUE(fat.ZeroTables());
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            t.New(m.method, codec, 512);
            t.engine->sampleFileList = m.references;
            const auto files = t.Run();
            for (const auto& c : clips) {
                SCOPED_TRACE(c.name);
                const LoadedFileEntry* f = ExportedAs(t, files, c);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(int(f->fileClass), int(kTopClass));
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
    }
}

namespace {

// Reads of the image that touch [gBadFrom, gBadTo) fail, as on a bad sector.
int64_t gBadFrom = 0, gBadTo = 0;
bool FailBadRange(const std::string&, int64_t offset, int64_t length) {
    return offset < gBadTo && offset + length > gBadFrom;
}

size_t SameFrames(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    const auto g = fixtures::Md5Column(got), w = fixtures::Md5Column(want);
    size_t n = 0;
    for (size_t k = 0; k < std::min(g.size(), w.size()); ++k) n += g[k] == w[k];
    return n;
}

}  // namespace

TEST(CameraGrades, UnreadableRangeProbe) {
    fixtures::TempDir dir;
    Clip c{"U.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 150}, {}, {}, {}};
    ASSERT_TRUE(Make(c, dir.Str()));
    const auto packets = fixtures::FfprobeVideoPackets(c.path);
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(c.path, c.name));
    const int64_t at = fat.FileOffset(c.name);
    ASSERT_TRUE(fat.Delete(c.name));
    ASSERT_TRUE(fat.ZeroTables());
    gBadFrom = (at + packets[70].pos + packets[70].size + 511) / 512 * 512;
    gBadTo = gBadFrom + 32768;
    std::printf("at %lld bad %lld size %lld\n", (long long)at, (long long)gBadFrom, (long long)fs::file_size(c.path));
    platform::RawDevice::SetFaultHookForTesting(FailBadRange);
    t.New(16, Codec::H264, 512);
    const auto files = t.Run();
    for (const auto& f : files) {
        const std::string out = t.Export(f);
        std::printf("class %d size %llu -> %s frames %zu same %zu sound %zu/%zu\n", f.fileClass,
                    (unsigned long long)f.size, out.c_str(), fixtures::VideoFrameMd5(out).size(),
                    SameFrames(fixtures::VideoFrameMd5(out), c.frames), fixtures::SoundPacketMd5(out).size(),
                    c.sound.size());
    }
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    for (auto& l : t.frame.LogLines()) std::printf("%s\n", l.c_str());
}
