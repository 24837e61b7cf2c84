// Deep analysis of FAT32 camera cards holding real clips: deleted with their
// tables wiped, cut mid-recording, two recordings interleaved. Every result is
// checked frame for frame against the clip it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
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

// Clips copied to a card, deleted and their allocation tables zeroed: each
// comes back whole, every frame and sound packet as recorded, graded complete;
// the card is read only.
TEST(CameraCards, DeletedClipsComeBackFrameForFrameAndGradedComplete) {
    struct Card {
        Codec codec;
        std::vector<Clip> clips;
    } cards[] = {
        {Codec::H264,
         {{"A.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2}, {}, {}, {}},
          {"B.MOV", {.codec = Codec::H264, .mov = true, .bFrames = 0, .frames = 46}, {}, {}, {}},
          {"C.MP4", {.codec = Codec::H264, .sound = true, .moovFirst = true, .bFrames = 3, .frames = 54}, {}, {}, {}}}},
        {Codec::H265,
         {{"D.MP4", {.codec = Codec::H265, .sound = true, .bFrames = 2}, {}, {}, {}},
          {"E.MOV", {.codec = Codec::H265, .mov = true, .sound = true, .moovFirst = true, .frames = 46}, {}, {}, {}}}},
    };
    for (auto& card : cards) {
        SCOPED_TRACE(card.codec == Codec::H264 ? "h264 card" : "h265 card");
        fixtures::TempDir dir;
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        ASSERT_TRUE(fat.ok());
        for (auto& c : card.clips) {
            ASSERT_TRUE(Make(c, dir.Str())) << c.name;
            ASSERT_TRUE(fat.Copy(c.path, c.name));
        }
        for (auto& c : card.clips) ASSERT_TRUE(fat.Delete(c.name));
        ASSERT_TRUE(fat.ZeroTables());
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);

        t.New(kMethod, card.codec, kCluster);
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
}
