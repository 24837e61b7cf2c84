// Raw streams told apart by their own syntax: a recording is one export
// whatever way its encoder writes it (entropy coding, IDR ids, frame-number
// width, order-count type, where the parameter sets go, intra refresh), and
// two recordings back to back whose boxes are lost are two exports, neither
// holding a picture of the other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/h264_variants.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
using fixtures::H264Variant;
using Sets = H264Variant::Sets;
using Ids = H264Variant::Ids;

namespace {

struct Variant {
    const char* name;
    H264Variant v;
    // Deep Analysis with the recording as its reference: its layout learnt,
    // so a picture's run holds the units before its slice.
    bool learnt = false;
};

// x264 writes 4-bit frame numbers for groups of 10 pictures, and order counts
// of type 2 without B-frames.
const Variant kVariants[] = {
    {"x264 CABAC, sets before every key picture, ids 0 1 0 1", {}},
    {"x264 CABAC, sets once", {.sets = Sets::kOnce}},
    {"CAVLC, P pictures only, 16-bit frame numbers, every IDR id 0, order counts of type 2",
     {.cabac = false, .ids = Ids::kConstant, .frameNumBits = 16, .orderType = 2}},
    {"CAVLC, 16-bit frame numbers, order counts of type 0, ids counting",
     {.cabac = false, .ids = Ids::kCounting, .frameNumBits = 16, .orderType = 0}},
    {"CAVLC, sets before every second key picture", {.cabac = false, .sets = Sets::kEverySecondKey}},
    {"CAVLC, groups of 16, sets once", {.cabac = false, .gop = 16, .sets = Sets::kOnce}},
    {"CAVLC, the picture set again before every picture, learnt from a reference",
     {.cabac = false, .pictureSetEveryPicture = true},
     true},
    {"x264 intra refresh", {.intraRefresh = true}},
};

// The files' bytes with the movie header zeroed; with `headLost` the bytes
// before the first sample are zeroed too (its "ftyp", "free" and "mdat" header).
Bytes Lost(const std::string& path, bool headLost) {
    Bytes file = fixtures::ReadAll(path);
    const auto moov = fixtures::FindTopBox(file, "moov");
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    if (!moov || !mdat) return {};
    std::fill(file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size), 0);
    if (headLost) std::fill(file.begin(), file.begin() + long(mdat->offset + mdat->headerSize), 0);
    return file;
}

std::vector<std::string> Frames(const std::string& path) { return fixtures::Md5Column(fixtures::VideoFrameMd5(path)); }

// The frames of every raw stream a deep scan of the card lists and exports.
std::multiset<std::vector<std::string>> ExportedStreams(CardTask& t) {
    std::multiset<std::vector<std::string>> out;
    for (const auto& f : t.Run()) {
        if (f.fileClass != 1) continue;
        const std::string path = t.Export(f);
        out.insert(path.empty() ? std::vector<std::string>{} : Frames(path));
    }
    return out;
}

}  // namespace

TEST(CameraStreamSplit, EachEncoderVariantIsOneExport) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(&c - kVariants) + ".MP4");
        ASSERT_TRUE(fixtures::MakeH264Variant(c.v, path));
        const Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        CardTask t(2 << 20);
        t.New(c.learnt ? 2 : 3, Codec::H264, 512);
        if (c.learnt) t.engine->sampleFileList = {path};
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(path + ".h264")}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    }
}

namespace {

// Two recordings of each variant back to back, the first's movie header
// zeroed and the second's "ftyp", "free", "mdat" header and movie header
// zeroed: the first ends half way through a group, so the second's first IDR
// picture comes where the first's frame numbers show its group cut short.
// Two exports, each one recording's pictures exactly. (An intra-refresh
// stream has one IDR picture a recording: nothing in its syntax shows where
// the second begins.)
void ExpectTwoExports(const Variant& c, const std::string& dir) {
    SCOPED_TRACE(c.name);
    H264Variant first = c.v, second = c.v;
    first.frames = c.v.gop * 2 + c.v.gop / 2;
    second.noise = 24;
    const std::string tag = std::to_string(&c - kVariants);
    const std::string a = dir + "/A" + tag + ".MP4", b = dir + "/B" + tag + ".MP4";
    ASSERT_TRUE(fixtures::MakeH264Variant(first, a));
    ASSERT_TRUE(fixtures::MakeH264Variant(second, b));
    const Bytes aBytes = Lost(a, false), bBytes = Lost(b, true);
    ASSERT_FALSE(aBytes.empty() || bBytes.empty());
    CardTask t(2 << 20);
    t.New(c.learnt ? 2 : 3, Codec::H264, 512);
    if (c.learnt) t.engine->sampleFileList = {a};
    t.Plant(65536, aBytes);
    t.Plant(65536 + int64_t(aBytes.size()), bBytes);
    EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(a + ".h264"), Frames(b + ".h264")}));
}

}  // namespace

TEST(CameraStreamSplit, TwoRecordingsOfEachCabacVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (c.v.cabac && !c.v.intraRefresh) ExpectTwoExports(c, dir.Str());
}

TEST(CameraStreamSplit, TwoRecordingsOfEachRewrittenCavlcVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (!c.v.cabac && c.v.frameNumBits != 0) ExpectTwoExports(c, dir.Str());
}

TEST(CameraStreamSplit, TwoRecordingsOfEachOtherCavlcVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (!c.v.cabac && c.v.frameNumBits == 0 && !c.v.intraRefresh) ExpectTwoExports(c, dir.Str());
}
