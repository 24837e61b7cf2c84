// A clip another file was written over inside its media data: each export
// names every picture it does not show as recorded, and no byte of the card
// goes into two exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

namespace {

// How many of the exports hold the piece somewhere.
size_t ExportsHolding(const std::vector<Bytes>& exports, const Bytes& piece) {
    size_t n = 0;
    for (const Bytes& e : exports)
        n += std::string_view(reinterpret_cast<const char*>(e.data()), e.size())
                 .find(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())) !=
             std::string_view::npos;
    return n;
}

}  // namespace

// Clip A (640x360, AAC, its header whole) at 1 MiB of a 16 MiB card; the
// first 64 KiB of clip C written over A from a 4 KiB boundary at 40 % of its
// media data, inside a picture whose length fields stay whole. By each method
// A's export names every picture that does not decode as recorded (the cut one
// first) and holds none of C's bytes; sampled pieces of C lie in one export at
// most.
TEST(CameraOverwrite, PictureCutInsideIsNamedAndTheOverwriteLiesInOneExport) {
    fixtures::TempDir dir;
    const std::string a = dir / "A.MP4", c = dir / "C.MP4", ref = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.sound = true, .bFrames = 0, .frames = 150, .width = 640, .height = 360, .gop = 75}, a));
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.sound = true, .bFrames = 0, .frames = 100, .width = 640, .height = 360, .noise = 20, .gop = 75}, c));
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.sound = true, .bFrames = 0, .frames = 50, .width = 640, .height = 360, .noise = 8, .gop = 75}, ref));
    const Bytes clipA = fixtures::ReadAll(a), clipC = fixtures::ReadAll(c);
    ASSERT_GT(clipC.size(), 65536u);
    const Bytes over(clipC.begin(), clipC.begin() + 65536);
    const auto mdat = fixtures::FindTopBox(clipA, "mdat");
    ASSERT_TRUE(mdat);
    ASSERT_TRUE(fixtures::FindTopBox(clipA, "moov")->offset > mdat->offset);
    constexpr uint64_t kAt = 1 << 20;
    // The first 4 KiB boundary from 40 % of the media data that cuts a
    // picture past its length fields, with more of it after.
    const auto packets = fixtures::FfprobeVideoPackets(a);
    ASSERT_EQ(packets.size(), 150u);
    uint64_t place = 0;
    size_t cut = 0;
    for (uint64_t p = (kAt + mdat->offset + mdat->size * 2 / 5 + 4095) / 4096 * 4096; !place; p += 4096) {
        ASSERT_LT(p, kAt + mdat->offset + mdat->size);
        for (size_t k = 0; k < packets.size(); ++k) {
            const uint64_t from = kAt + uint64_t(packets[k].pos), to = from + packets[k].size;
            if (p >= from + 64 && p + 512 <= to) {
                place = p;
                cut = k;
            }
        }
    }
    ASSERT_LT(place + over.size(), kAt + mdat->offset + mdat->size);
    // Pieces of C's bytes to look for, spread over what was written; none
    // that A holds too (the encoder's settings text).
    std::vector<Bytes> pieces;
    for (size_t from = 0; from + 64 <= over.size(); from += over.size() / 16) {
        Bytes piece(over.begin() + long(from), over.begin() + long(from + 64));
        if (ExportsHolding({clipA}, piece) == 0) pieces.push_back(std::move(piece));
    }
    ASSERT_GE(pieces.size(), 12u);
    const struct {
        const char* what;
        uint8_t method;
        bool reference;
    } methods[] = {
        {"deep, a reference", 2, true},
        {"deep, the model table", 16, false},
        {"fast", 1, false},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m.what);
        CardTask t(16 << 20, true);
        t.Plant(int64_t(kAt), clipA);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(place), over));
        t.New(m.method, Codec::H264, 4096);
        if (m.reference) t.engine->sampleFileList = {ref};
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        const auto files = t.Run();
        std::vector<Bytes> exports;
        bool foundA = false;
        for (const auto& f : files) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            exports.push_back(fixtures::ReadAll(path));
            // A's export: the one that shows most of its pictures.
            const auto wrong = WrongPictures(a, path);
            if (wrong.size() > 100) continue;
            foundA = true;
            EXPECT_TRUE(wrong.count(cut)) << "picture " << cut << " decodes as recorded";
            const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
            ASSERT_EQ(lines.size(), 1u);
            const std::set<size_t> said = NamedPictures(lines[0]);
            for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
            EXPECT_LT(f.fileClass, 32);
            for (const Bytes& p : pieces)
                EXPECT_EQ(ExportsHolding({exports.back()}, p), 0u) << "C's bytes in A's export";
        }
        EXPECT_TRUE(foundA);
        for (const Bytes& p : pieces) EXPECT_LE(ExportsHolding(exports, p), 1u);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}
