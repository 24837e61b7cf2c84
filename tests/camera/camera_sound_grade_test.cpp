// Grades count the sound of a clip as well as its pictures: a clip whose
// pictures all lie where its header says but whose last sound packets are read
// from another file's bytes is not in the top class.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

constexpr int64_t kCardSize = 34 << 20;
constexpr uint8_t kTopClass = 32;

// ffprobe's position and size of every packet of the first sound stream, ascending.
std::vector<fixtures::PacketPlace> SoundPackets(const std::string& path) {
    std::vector<fixtures::PacketPlace> packets;
    std::istringstream in(fixtures::RunOverFile("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size "
                                                "-of compact=p=0 {in}", path));
    std::string line;
    while (std::getline(in, line)) {
        fixtures::PacketPlace p;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            if (field.rfind("pos=", 0) == 0) p.pos = std::atoll(field.c_str() + 4);
            if (field.rfind("size=", 0) == 0) p.size = uint32_t(std::atoll(field.c_str() + 5));
        }
        if (p.size > 0) packets.push_back(p);
    }
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    return packets;
}

}  // namespace

// A clip with sound lasting past its last picture, on a card in two pieces:
// the first ends after the last picture and a few sound packets, another
// clip follows it, and the rest of the sound (with the movie header of a
// clip that keeps it last) lies after that. Every picture is placed exactly,
// so only the sound tells the file is not whole. The same clip in one piece
// stays in the top class.
TEST(CameraSoundGrades, TrailingSoundReadFromAnotherFileKeepsTheClipBelowTheTopClass) {
    fixtures::TempDir dir;
    const CameraClip base{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 15, .width = 640,
                          .height = 360};
    CameraClip first = base;
    first.moovFirst = true;
    // The clip's bytes, its pictures' hashes and where its first piece ends:
    // at the first sector border after the last picture.
    struct Source {
        Bytes bytes;
        std::vector<std::string> frames;
        uint64_t cut = 0;
    } clipLast, clipFirst;
    for (auto [options, s] : {std::pair{base, &clipLast}, std::pair{first, &clipFirst}}) {
        const std::string path = dir / (s == &clipLast ? "L.MP4" : "F.MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip(options, path));
        s->bytes = fixtures::ReadAll(path);
        s->frames = fixtures::Md5Column(fixtures::VideoFrameMd5(path));
        const auto video = fixtures::FfprobeVideoPackets(path);
        ASSERT_FALSE(video.empty());
        s->cut = (uint64_t(video.back().pos) + video.back().size + 511) / 512 * 512;
        size_t after = 0;
        for (const auto& p : SoundPackets(path)) after += uint64_t(p.pos) >= s->cut;
        ASSERT_GE(after, 2u);
        ASSERT_LT(s->cut, s->bytes.size());
    }
    const std::string foreignPath = dir / "O.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .bFrames = 0, .frames = 4, .width = 640,
                                          .height = 360, .noise = 20},
                                         foreignPath));
    const Bytes foreign = fixtures::ReadAll(foreignPath);
    // One card per layout, scanned by each method in turn.
    struct Card {
        const char* name;
        const Source* clip;
        bool moved;
        std::vector<uint8_t> methods;
    } cards[] = {
        {"header last, sound moved", &clipLast, true, {0, 1, 3}},
        {"header first, sound moved", &clipFirst, true, {0, 1}},
        {"header last, in one piece", &clipLast, false, {3}},
        {"header first, in one piece", &clipFirst, false, {0, 1}},
    };
    for (const Card& c : cards) {
        SCOPED_TRACE(c.name);
        const Bytes& clip = c.clip->bytes;
        const uint64_t cut = c.clip->cut;
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        ASSERT_TRUE(fat.ok());
        const uint64_t at = fat.DataStart() + (1 << 20);
        if (c.moved) {
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), Bytes(clip.begin(), clip.begin() + cut)));
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at + cut), foreign));
            const uint64_t rest = (at + cut + foreign.size() + 4095) / 4096 * 4096;
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(rest), Bytes(clip.begin() + cut, clip.end())));
        } else {
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), clip));
        }
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        for (uint8_t method : c.methods) {
            SCOPED_TRACE("method " + std::to_string(method));
            t.New(method, Codec::H264, 512);
            t.engine->task.length = at + (2 << 20);
            t.engine->exportOptions.existingFileMode = 2;
            const auto files = t.Run();
            // The listed file whose pictures are the clip's, frame for frame.
            const LoadedFileEntry* found = nullptr;
            for (const auto& f : files) {
                // Raw streams and the other clip are not looked at.
                if ((f.fileClass == 1 && method != 1) || f.size * 2 < clip.size()) continue;
                const std::string out = t.Export(f);
                if (!out.empty() && fixtures::Md5Column(fixtures::VideoFrameMd5(out)) == c.clip->frames) found = &f;
            }
            ASSERT_NE(found, nullptr);
            if (c.moved) {
                EXPECT_LT(int(found->fileClass), int(kTopClass));
            } else {
                EXPECT_EQ(int(found->fileClass), int(kTopClass));
            }
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}
