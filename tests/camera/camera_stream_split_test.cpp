// Raw streams told apart by their own syntax: a recording is one export
// whatever way its encoder writes it (entropy coding, IDR ids, frame-number
// width, order-count type, where the parameter sets go, intra refresh), and
// two recordings back to back whose boxes are lost are two exports, neither
// holding a picture of the other. H.264 and H.265 alike, intact and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/h264_variants.h"
#include "fixtures/h265_variants.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"
#include "fixtures/video_streams.h"
#include "media/recording_start.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
using fixtures::H264Variant;
using fixtures::H265Variant;
using Sets = H264Variant::Sets;
using Ids = H264Variant::Ids;

namespace {

struct Variant {
    const char* name;
    H264Variant v;
    // Deep Analysis with the recording as its reference: its layout learnt,
    // so a picture's run holds the units before its slice.
    bool learnt = false;
    // Two recordings back to back prove where the second begins: false where
    // nothing in the stream does (an encoder that keeps one IDR id, or an
    // intra-refresh stream's one IDR picture a recording: where the second
    // begins only the group lengths or the keying tell).
    bool apart = true;
    // Not apart, the stream at least shows where the second may begin.
    bool placed = true;
};

// x264 writes 4-bit frame numbers for groups of 10 pictures, and order counts
// of type 2 without B-frames.
const Variant kVariants[] = {
    {"x264 CABAC, sets before every key picture, ids 0 1 0 1", {}},
    {"x264 CABAC, sets once", {.sets = Sets::kOnce}},
    {"CAVLC, P pictures only, 16-bit frame numbers, every IDR id 0, order counts of type 2",
     {.cabac = false, .ids = Ids::kConstant, .frameNumBits = 16, .orderType = 2}, false, false},
    {"CAVLC, 16-bit frame numbers, order counts of type 0, ids counting",
     {.cabac = false, .ids = Ids::kCounting, .frameNumBits = 16, .orderType = 0}},
    {"CAVLC, sets before every second key picture", {.cabac = false, .sets = Sets::kEverySecondKey}},
    {"CAVLC, groups of 16, sets once", {.cabac = false, .gop = 16, .sets = Sets::kOnce}},
    {"CAVLC, the picture set again before every picture, learnt from a reference",
     {.cabac = false, .pictureSetEveryPicture = true},
     true},
    {"x264 intra refresh", {.intraRefresh = true}, false, false},
    {"x264 intra refresh, learnt from a reference", {.intraRefresh = true}, true, false},
    {"x264 intra refresh, sets once", {.intraRefresh = true, .sets = Sets::kOnce}, false, false, false},
    {"x264 intra refresh, sets once, recovery points",
     {.intraRefresh = true, .sets = Sets::kOnce, .recoveryPoints = true}, false, false},
    {"x264 defaults: 3 B-frames, B-pyramid, order counts of type 0", {.bFrames = 3}},
    // IDR pictures at scene cuts as well: groups of 24, 19, 25 and 7
    // pictures, no interval that a short group falls short of. A recording
    // cut short after such groups shows nothing where the next begins.
    {"x264 keying at scene cuts, 320x240",
     {.gop = 25, .frames = 75, .noise = 20, .sceneCuts = true, .width = 320, .height = 240}, false, false, false},
    {"CAVLC, P pictures only, 16-bit frame numbers, every IDR id 0, keying at scene cuts, 320x240",
     {.cabac = false, .gop = 25, .frames = 75, .noise = 20, .ids = Ids::kConstant, .frameNumBits = 16,
      .orderType = 2, .sceneCuts = true, .width = 320, .height = 240},
     false, false, false},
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

// The pictures ffprobe marks key in an MP4 file's video track, by their
// numbers in decoding order.
std::vector<size_t> KeyPictures(const std::string& path) {
    std::vector<size_t> keys;
    std::istringstream lines(fixtures::RunOverFile(
        "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 {in}", path));
    size_t k = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.empty()) continue;
        if (l[0] == 'K') keys.push_back(k);
        ++k;
    }
    return keys;
}

std::vector<std::string> Frames(const std::string& path) { return fixtures::Md5Column(fixtures::VideoFrameMd5(path)); }

// Each picture of an MP4 file as "time md5", its time in pictures of 1/25 s.
std::vector<std::string> Shown(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream lines(fixtures::RunOverFile(
        "ffmpeg -nostdin -loglevel error -i {in} -map 0:v -vf settb=1/25 -f framemd5 -", path));
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> cells;
        std::istringstream row(l);
        for (std::string c; std::getline(row, c, ',');) cells.push_back(c.substr(c.find_first_not_of(' ')));
        if (cells.size() == 6) out.push_back(cells[2] + " " + cells[5]);
    }
    return out;
}

// The frames of every raw stream a deep scan of the card lists and exports
// (with `timed`, each at its presentation time).
std::multiset<std::vector<std::string>> ExportedStreams(CardTask& t, bool timed = false) {
    std::multiset<std::vector<std::string>> out;
    for (const auto& f : t.Run()) {
        if (f.fileClass != 1) continue;
        const std::string path = t.Export(f);
        out.insert(path.empty() ? std::vector<std::string>{} : timed ? Shown(path) : Frames(path));
    }
    return out;
}

// The recordings of a variant table, H.264 or H.265: each writes an MP4
// file of `frames` pictures and its stream in start-code form beside it.
struct Case {
    std::string name;
    Codec codec = Codec::H264;
    int gop = 10;
    bool learnt = false;
    bool apart = true;  // two recordings back to back are told apart by the stream
    std::function<bool(int frames, int noise, const std::string& path)> make;
    int noise = 12;  // the variant's own
    std::string Stream(const std::string& path) const { return path + (codec == Codec::H264 ? ".h264" : ".hevc"); }
};

Case Of(const Variant& c) {
    return {c.name, Codec::H264, c.v.gop, c.learnt, c.apart, [v = c.v](int frames, int noise, const std::string& path) {
                H264Variant w = v;
                w.frames = frames;
                w.noise = noise;
                return fixtures::MakeH264Variant(w, path);
            }, c.v.noise};
}

// x265's streams: 10 pictures a group, B-frames where said.
const struct HevcVariant {
    const char* name;
    H265Variant v;
} kHevcVariants[] = {
    {"x265 closed groups, sets before every key picture", {.openGop = false}},
    {"x265 open groups (CRA pictures), sets before every key picture", {}},
    {"x265 closed groups, sets once", {.openGop = false, .setsOnce = true}},
    {"x265 open groups, sets once", {.setsOnce = true}},
    {"x265 closed groups, 2 slices", {.openGop = false, .slices = 2}},
    {"x265 open groups, 2 slices, 10-bit", {.slices = 2, .bitDepth = 10}},
    {"x265 closed groups, 10-bit, groups of 16", {.openGop = false, .bitDepth = 10, .gop = 16}},
    {"x265 closed groups, 3 B-frames", {.openGop = false, .bFrames = 3}},
    {"x265 open groups, 3 B-frames", {.bFrames = 3}},
    // Counts run on across CRA pictures: in 72 pictures (of the one-export
    // case) those of 6 bits go round their range.
    {"x265 open groups, 3 B-frames, order counts of 6 bits", {.frames = 72, .bFrames = 3, .orderBits = 6}},
};

Case Of(const HevcVariant& c) {
    // x265's SEI before a recording's first picture is what tells two apart.
    return {c.name, Codec::H265, c.v.gop, false, c.v.info, [v = c.v](int frames, int noise, const std::string& path) {
                H265Variant w = v;
                w.frames = frames;
                w.noise = noise;
                return fixtures::MakeH265Variant(w, path);
            }, c.v.noise};
}

// The recording of a variant, its movie header zeroed, alone on a card: one
// export, every picture at its own time, no line of a file cut short.
void ExpectOneExport(const Variant& c, const std::string& path) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixtures::MakeH264Variant(c.v, path));
    if (c.v.sceneCuts) {
        // Groups of three lengths or more.
        const auto keys = KeyPictures(path);
        std::set<size_t> lengths;
        for (size_t k = 1; k < keys.size(); ++k) lengths.insert(keys[k] - keys[k - 1]);
        EXPECT_GE(lengths.size(), 3u);
    }
    const Bytes file = Lost(path, false);
    ASSERT_FALSE(file.empty());
    CardTask t(2 << 20);
    t.New(c.learnt ? 2 : 3, Codec::H264, 512);
    if (c.learnt) t.engine->sampleFileList = {path};
    t.Plant(65536, file);
    EXPECT_EQ(ExportedStreams(t, true), (std::multiset<std::vector<std::string>>{Shown(path)}));
    EXPECT_TRUE(LinesWith(t, "File cut short").empty());
}

}  // namespace

TEST(CameraStreamSplit, EachEncoderVariantIsOneExport) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants) ExpectOneExport(c, dir / (std::to_string(&c - kVariants) + ".MP4"));
}

TEST(CameraStreamSplit, EachH265VariantIsOneExport) {
    fixtures::TempDir dir;
    for (const HevcVariant& h : kHevcVariants) {
        const Case c = Of(h);
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(&h - kHevcVariants) + ".MP4");
        ASSERT_TRUE(c.make(h.v.frames, 12, path));
        const Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        CardTask t(2 << 20);
        t.New(3, Codec::H265, 512);
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t, true), (std::multiset<std::vector<std::string>>{Shown(path)}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    }
}

// Each video packet of an MP4 file in decoding order as "time md5", its
// presentation time in pictures of 1/25 s.
std::vector<std::string> PacketsShown(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream lines(
        fixtures::RunOverFile("ffmpeg -nostdin -loglevel error -i {in} -map 0:v -c copy -f framemd5 -", path));
    long long num = 0, den = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("#tb 0:", 0) == 0) std::sscanf(l.c_str(), "#tb 0: %lld/%lld", &num, &den);
        if (l.empty() || l[0] == '#' || den == 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(l);
        for (std::string c; std::getline(row, c, ',');) cells.push_back(c.substr(c.find_first_not_of(' ')));
        if (cells.size() == 6) out.push_back(std::to_string(std::stoll(cells[2]) * num * 25 / den) + " " + cells[5]);
    }
    return out;
}

// A recording's bytes with its movie header zeroed and `lost` picture (if
// any) zeroed too, planted on the task's card and scanned with the model table
// (or, given one, learnt from `reference`): the paths of the raw streams exported.
std::vector<std::string> ExportedStreamPaths(CardTask& t, const std::string& path, Codec codec, int lost = -1,
                                             const std::string& reference = "") {
    Bytes file = Lost(path, false);
    if (file.empty()) return {};
    if (lost >= 0) {
        const auto pictures = fixtures::FfprobeVideoPackets(path);
        if (size_t(lost) >= pictures.size()) return {};
        const auto& p = pictures[size_t(lost)];
        std::fill(file.begin() + p.pos, file.begin() + p.pos + p.size, 0);
    }
    t.New(reference.empty() ? 3 : 2, codec, 512);
    if (!reference.empty()) t.engine->sampleFileList = {reference};
    t.Plant(65536, file);
    std::vector<std::string> exported;
    for (const auto& f : t.Run())
        if (f.fileClass == 1) exported.push_back(t.Export(f));
    return exported;
}

// Groups of 40 with B-frames, the second IDR picture lost: its group's
// counts, read on from the first group's, are not shown among that group's
// pictures. Every picture of the first group at its own time.
TEST(CameraStreamSplit, AGroupWhoseIdrPictureIsLostIsShownAfterTheGroupBefore) {
    fixtures::TempDir dir;
    const std::string path = dir / "L.MP4";
    ASSERT_TRUE(fixtures::MakeH265Variant({.openGop = false, .gop = 40, .frames = 80, .bFrames = 3}, path));
    ASSERT_EQ(fixtures::FfprobeVideoPackets(path).size(), 80u);
    // In decoding order the first group's 40 pictures come before the second IDR picture.
    CardTask t(2 << 20);
    const std::vector<std::string> paths = ExportedStreamPaths(t, path, Codec::H265, 40);
    ASSERT_EQ(paths.size(), 1u);
    const std::vector<std::string> exported = PacketsShown(paths[0]), original = PacketsShown(path);
    ASSERT_EQ(exported.size(), 79u);
    EXPECT_EQ(std::vector<std::string>(exported.begin(), exported.begin() + 40),
              std::vector<std::string>(original.begin(), original.begin() + 40));
}

namespace {

// ffprobe's key flag of each video packet of an MP4 file, in decoding order.
std::vector<bool> KeyFlags(const std::string& path) {
    std::vector<bool> out;
    std::istringstream lines(fixtures::RunOverFile(
        "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 {in}", path));
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) out.push_back(l[0] == 'K');
    return out;
}

// Whether each picture of a stream in start-code form, in decoding order, is
// one a player may start at, by its first slice's unit type: H.264 IDR, H.265
// IDR, CRA or BLA.
std::vector<bool> StartPictures(const Case& c, const std::string& path) {
    std::vector<bool> out;
    const bool hevc = c.codec == Codec::H265;
    for (const auto& nal : fixtures::SplitNals(fixtures::ReadAll(c.Stream(path)))) {
        if (nal.size() < 3) continue;
        const int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        const bool slice = hevc ? type <= 21 && (type <= 9 || type >= 16) : type == 1 || type == 5;
        // first_mb_in_slice 0 (ue "1"), or first_slice_segment_in_pic_flag.
        const bool first = (nal[hevc ? 2 : 1] & 0x80) != 0;
        if (slice && first) out.push_back(hevc ? type >= 16 : type == 5);
    }
    return out;
}

}  // namespace

// A packed raw stream's sync samples are the pictures a player may start at,
// those the original's muxer marked key among them: B-frames and pictures
// after an intra-refresh recovery point (a roll group's, not a sync sample's)
// are not. Every picture at its own time.
TEST(CameraStreamSplit, OnlyPicturesAPlayerMayStartAtAreSyncSamples) {
    fixtures::TempDir dir;
    const Case cases[] = {
        Of(Variant{"x264 defaults: 3 B-frames", {.bFrames = 3}}),
        Of(Variant{"x264 intra refresh", {.intraRefresh = true}}),
        Of(HevcVariant{"x265 open groups, 3 B-frames", {.bFrames = 3}}),
        Of(HevcVariant{"x265 closed groups", {.openGop = false}}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(&c - cases) + ".MP4");
        ASSERT_TRUE(c.make(40, 12, path));
        const std::vector<bool> starts = StartPictures(c, path), original = KeyFlags(path);
        ASSERT_EQ(starts.size(), 40u);
        ASSERT_EQ(original.size(), 40u);
        // More than one start a stream, each a key picture of the original.
        ASSERT_GT(std::count(starts.begin(), starts.end(), true), c.name.find("refresh") != std::string::npos ? 0 : 1);
        for (size_t k = 0; k < starts.size(); ++k) EXPECT_TRUE(!starts[k] || original[k]) << k;
        CardTask t(2 << 20);
        const std::vector<std::string> exported = ExportedStreamPaths(t, path, c.codec);
        ASSERT_EQ(exported.size(), 1u);
        EXPECT_EQ(KeyFlags(exported[0]), starts);
        EXPECT_EQ(Shown(exported[0]), Shown(path));
    }
}

// An intra-refresh recording whose only IDR picture is lost has no picture a
// player may start at: its sync table lists its first picture alone, since a
// file with no sync table would mark every picture.
TEST(CameraStreamSplit, AStreamWithNoStartPictureListsOnlyItsFirst) {
    fixtures::TempDir dir;
    const std::string path = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeH264Variant({.intraRefresh = true, .frames = 40}, path));
    // Learnt from the recording, a picture's run holds the sets before it:
    // the stream begins at the first refresh picture.
    CardTask t(2 << 20);
    const std::vector<std::string> exported = ExportedStreamPaths(t, path, Codec::H264, 0, path);
    ASSERT_EQ(exported.size(), 1u);
    ASSERT_GE(KeyFlags(exported[0]).size(), 30u);
    // The one track's "stss" box: its entry count, then the sample numbers.
    const Bytes e = fixtures::ReadAll(exported[0]);
    const std::string tag = "stss";
    const auto at = std::search(e.begin(), e.end(), tag.begin(), tag.end());
    ASSERT_NE(at, e.end());
    const size_t p = size_t(at - e.begin()) + 8;
    ASSERT_LE(p + 8, e.size());
    EXPECT_EQ(ReadBE32(&e[p]), 1u);
    EXPECT_EQ(ReadBE32(&e[p + 4]), 1u);
}

namespace {

// ffprobe's place, size and key flag of each video packet of an MP4 file,
// in file order (decoding order).
struct Packet {
    int64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};
std::vector<Packet> VideoPackets(const std::string& path) {
    std::vector<Packet> out;
    std::istringstream lines(fixtures::RunOverFile(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size,flags -of csv=p=0 {in}", path));
    for (std::string l; std::getline(lines, l);) {
        Packet p;
        char flags[8] = {};
        if (std::sscanf(l.c_str(), "%u,%lld,%7s", &p.size, reinterpret_cast<long long*>(&p.pos), flags) == 3)
            out.push_back({p.pos, p.size, flags[0] == 'K'});
    }
    std::sort(out.begin(), out.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
    return out;
}

// One recording of three groups, made as the variant's other tests make it
// (the same encode), its movie header zeroed and damaged as a card damages
// it: two sectors zeroed inside its second group, or its second key picture
// lost (the whole sample, sets and all). Still one raw stream listed and
// exported: no rule splits a recording because pictures are missing.
void ExpectDamagedOneExport(const Case& c, const std::string& dir, int tag) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/D" + std::to_string(tag) + ".MP4";
    ASSERT_TRUE(c.make(c.gop * 3, c.noise, path));
    const Bytes file = Lost(path, false);
    const auto pictures = VideoPackets(path);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(pictures.size(), size_t(c.gop * 3));
    const auto& middle = pictures[size_t(c.gop + c.gop / 2)];
    // An intra-refresh stream's one IDR picture is its only key: there, the
    // refresh picture a group on.
    std::vector<size_t> keys;
    for (size_t k = 0; k < pictures.size(); ++k)
        if (pictures[k].key) keys.push_back(k);
    const auto& key = pictures[keys.size() >= 2 ? keys[1] : size_t(c.gop)];
    const struct {
        const char* what;
        int64_t from, to;
    } damages[] = {
        {"two sectors zeroed inside a group", middle.pos / 512 * 512, middle.pos / 512 * 512 + 1024},
        {"a key picture lost", key.pos, key.pos + key.size},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes damaged = file;
        std::fill(damaged.begin() + long(d.from), damaged.begin() + long(d.to), 0);
        CardTask t(2 << 20);
        t.New(c.learnt ? 2 : 3, c.codec, 512);
        if (c.learnt) t.engine->sampleFileList = {path};
        t.Plant(65536, damaged);
        size_t streams = 0;
        for (const auto& f : t.Run())
            if (f.fileClass == 1) {
                ++streams;
                EXPECT_FALSE(t.Export(f).empty());
            }
        EXPECT_EQ(streams, 1u);
    }
}

}  // namespace

TEST(CameraStreamSplit, EachDamagedH264VariantIsOneExport) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants) ExpectDamagedOneExport(Of(c), dir.Str(), int(&c - kVariants));
}

TEST(CameraStreamSplit, EachDamagedH265VariantIsOneExport) {
    fixtures::TempDir dir;
    for (const HevcVariant& c : kHevcVariants) ExpectDamagedOneExport(Of(c), dir.Str(), int(&c - kHevcVariants));
}

// Sound between two pictures whose last bytes read as a set behind its
// length: a sequence set's type with the forbidden bit set (AAC bytes on a
// card did so). No set: the recording stays one export, every picture in it.
TEST(CameraStreamSplit, SoundThatEndsLikeASetSplitsNothing) {
    fixtures::TempDir dir;
    const struct {
        Case c;
        Bytes unit;
    } cases[] = {
        {Of(Variant{"x264 CABAC, sets once", {.sets = Sets::kOnce}}),
         {0xA7, 0x80, 0x07, 0xE8, 0xC0, 0x00, 0x00, 0x00, 0x7A, 0x4C, 0x80, 0xF4, 0x60, 0x00, 0x70}},
        {Of(Variant{"x264 CAVLC, sets before every key picture", {.cabac = false}}),
         {0xA7, 0x80, 0x07, 0xE8, 0xC0, 0x00, 0x00, 0x00, 0x7A, 0x4C, 0x80, 0xF4, 0x60, 0x00, 0x70}},
        {Of(HevcVariant{"x265 closed groups, sets once", {.openGop = false, .setsOnce = true}}),
         {0xC2, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3C, 0xA0}},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n].c;
        const Bytes& unit = cases[n].unit;
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(n) + "S.MP4");
        ASSERT_TRUE(c.make(40, 12, path));
        Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        // The sound right before a picture that is not a key picture, in the middle.
        const auto pictures = fixtures::FfprobeVideoPackets(path);
        const auto keys = KeyPictures(path);
        size_t at = 0;
        for (size_t k = pictures.size() / 2; k < pictures.size() && at == 0; ++k)
            if (std::count(keys.begin(), keys.end(), k) == 0 &&
                pictures[k].pos >= pictures[k - 1].pos + int64_t(pictures[k - 1].size + unit.size() + 4))
                at = size_t(pictures[k].pos);
        ASSERT_GT(at, 0u);
        Bytes fake = {0, 0, 0, uint8_t(unit.size())};
        fake.insert(fake.end(), unit.begin(), unit.end());
        std::copy(fake.begin(), fake.end(), file.begin() + long(at - fake.size()));
        CardTask t(2 << 20);
        t.New(3, c.codec, 512);
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(c.Stream(path))}));
    }
}

// Sound right after a picture whose bytes read as the head of one unit whose
// length reaches over the next pictures (into the middle of a later one): a
// run of that unit alone, the pictures inside it borne out, is no picture.
// The recording's raw stream holds its own pictures and no other bytes.
TEST(CameraStreamSplit, AUnitHeadInSoundReachingOverPicturesIsNoPicture) {
    fixtures::TempDir dir;
    const Case cases[] = {
        Of(Variant{"x264 CABAC, sets once", {.sets = Sets::kOnce}}),
        Of(Variant{"x264 CAVLC, sets before every key picture", {.cabac = false}}),
        Of(HevcVariant{"x265 closed groups, sets once", {.openGop = false, .setsOnce = true}}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(&c - cases) + "U.MP4");
        ASSERT_TRUE(c.make(40, 12, path));
        Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        // Sound before a picture that is not a key picture, in the middle,
        // and the next picture right after that one.
        const auto pictures = VideoPackets(path);
        size_t k = 0;
        for (size_t n = pictures.size() / 3; n + 6 < pictures.size() && k == 0; ++n)
            if (!pictures[n].key && pictures[n + 1].pos == pictures[n].pos + pictures[n].size &&
                pictures[n].pos >= pictures[n - 1].pos + int64_t(pictures[n - 1].size) + 16)
                k = n;
        ASSERT_GT(k, 0u);
        // The unit head: a length to the middle of the picture four on, and the
        // head of the picture's own first unit.
        const int64_t at = pictures[k - 1].pos + pictures[k - 1].size;
        const int64_t end = pictures[k + 4].pos + pictures[k + 4].size / 2;
        const uint32_t length = uint32_t(end - at - 4);
        const uint8_t fake[] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                file[size_t(pictures[k].pos) + 4], file[size_t(pictures[k].pos) + 5]};
        std::copy(std::begin(fake), std::end(fake), file.begin() + at);
        CardTask t(2 << 20);
        t.New(3, c.codec, 512);
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(c.Stream(path))}));
    }
}

namespace {

// Two recordings of each variant back to back, the first's movie header
// zeroed and the second's "ftyp", "free", "mdat" header and movie header
// zeroed: the first ends half way through a group. Where the stream proves
// the second's start (its IDR id cannot follow the first's, the encoder's
// SEI again), two exports, each one recording's pictures exactly. Where only
// the group lengths or the keying tell (the second's IDR picture ends a group
// short, or comes in a stream keyed by CRA or refresh pictures), one export of
// both, whose log names the picture where the second may begin. (The runs
// that the model table finds begin at an intra-refresh stream's slices: the
// sets before its refresh pictures are read where they lie before the run.)
void ExpectTwoExports(const Case& c, const std::string& dir, int tag, int firstPictures = 0) {
    SCOPED_TRACE(c.name);
    const std::string a = dir + "/A" + std::to_string(tag) + ".MP4", b = dir + "/B" + std::to_string(tag) + ".MP4";
    const int first = firstPictures > 0 ? firstPictures : c.gop * 2 + c.gop / 2;
    ASSERT_TRUE(c.make(first, 12, a));
    ASSERT_TRUE(c.make(30, 24, b));
    const Bytes aBytes = Lost(a, false), bBytes = Lost(b, true);
    ASSERT_FALSE(aBytes.empty() || bBytes.empty());
    CardTask t(2 << 20);
    t.New(c.learnt ? 2 : 3, c.codec, 512);
    if (c.learnt) t.engine->sampleFileList = {a};
    t.Plant(65536, aBytes);
    t.Plant(65536 + int64_t(aBytes.size()), bBytes);
    const auto exported = ExportedStreams(t);
    if (c.apart) {
        EXPECT_EQ(exported, (std::multiset<std::vector<std::string>>{Frames(c.Stream(a)), Frames(c.Stream(b))}));
        return;
    }
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported.begin()->size(), Frames(c.Stream(a)).size() + Frames(c.Stream(b)).size());
    const auto place = LinesWith(t, "another recording may begin at its picture " + std::to_string(first) + " ");
    EXPECT_EQ(place.size(), 1u);
    EXPECT_TRUE(LinesWith(t, "File cut short").empty());
}

}  // namespace

TEST(CameraStreamSplit, TwoRecordingsOfEachCabacVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (c.v.cabac && c.placed) ExpectTwoExports(Of(c), dir.Str(), int(&c - kVariants));
}

TEST(CameraStreamSplit, TwoRecordingsOfEachRewrittenCavlcVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (!c.v.cabac && c.v.frameNumBits != 0 && c.placed) ExpectTwoExports(Of(c), dir.Str(), int(&c - kVariants));
}

TEST(CameraStreamSplit, TwoRecordingsOfEachOtherCavlcVariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants)
        if (!c.v.cabac && c.v.frameNumBits == 0 && c.placed) ExpectTwoExports(Of(c), dir.Str(), int(&c - kVariants));
}

TEST(CameraStreamSplit, TwoRecordingsOfEachClosedGroupH265VariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const HevcVariant& c : kHevcVariants)
        if (!c.v.openGop) ExpectTwoExports(Of(c), dir.Str(), int(&c - kHevcVariants));
}

TEST(CameraStreamSplit, TwoRecordingsOfEachOpenGroupH265VariantAreTwoExports) {
    fixtures::TempDir dir;
    for (const HevcVariant& c : kHevcVariants)
        if (c.v.openGop) ExpectTwoExports(Of(c), dir.Str(), int(&c - kHevcVariants));
}

// x264 writes its own SEI (its version and options) before a stream's first
// picture only: every variant with it there is one export.
TEST(CameraStreamSplit, EachEncoderVariantWithItsSeiIsOneExport) {
    fixtures::TempDir dir;
    for (const Variant& c : kVariants) {
        Variant w = c;
        w.v.info = H264Variant::Info::kFirst;
        ExpectOneExport(w, dir / (std::to_string(&c - kVariants) + "F.MP4"));
    }
}

// A stream that repeats the encoder's SEI before every IDR picture or every
// second one is one export too.
TEST(CameraStreamSplit, AStreamThatRepeatsItsEncodersSeiIsOneExport) {
    fixtures::TempDir dir;
    using Info = H264Variant::Info;
    const Variant kinds[] = {
        {"x264 CABAC, sets before every key picture", {.frames = 60}},
        {"x264 CABAC, sets once", {.frames = 60, .sets = Sets::kOnce}},
        {"x264 CAVLC, sets before every key picture", {.cabac = false, .frames = 60}},
        {"CAVLC, P pictures only, 16-bit frame numbers, every IDR id 0",
         {.cabac = false, .frames = 60, .ids = Ids::kConstant, .frameNumBits = 16, .orderType = 2}},
    };
    for (const Info info : {Info::kEveryKey, Info::kEverySecondKey})
        for (const Variant& c : kinds) {
            SCOPED_TRACE(info == Info::kEveryKey ? "its SEI before every IDR picture"
                                                 : "its SEI before every second IDR picture");
            Variant w = c;
            w.v.info = info;
            ExpectOneExport(w, dir / (std::to_string(int(info) * 10 + int(&c - kinds)) + "R.MP4"));
        }
}

// Two x264 recordings back to back whose first ends on a whole group (three
// groups of 10 pictures), each with x264's SEI before its first picture: the
// second's SEI, after two IDR pictures without one, shows where it begins.
// Two exports, each one recording's pictures.
TEST(CameraStreamSplit, TwoRecordingsEndingOnAWholeGroupAreTwoExportsByTheEncodersSei) {
    fixtures::TempDir dir;
    using Info = H264Variant::Info;
    const Variant kinds[] = {
        {"x264 CABAC, sets before every key picture", {.info = Info::kFirst}},
        {"x264 CABAC, sets once", {.sets = Sets::kOnce, .info = Info::kFirst}},
        {"x264 CAVLC, sets before every key picture", {.cabac = false, .info = Info::kFirst}},
        {"x264 CAVLC, sets once", {.cabac = false, .sets = Sets::kOnce, .info = Info::kFirst}},
    };
    for (const Variant& c : kinds) ExpectTwoExports(Of(c), dir.Str(), 100 + int(&c - kinds), c.v.gop * 3);
}


// Three x264 recordings back to back (320x240, groups of 25, each with
// x264's SEI and sets before its first picture), the first of one group or
// two: the SEI again, where the next key pictures show the stream does not
// send it that often, begins each. A short first clip stops no later split.
TEST(CameraStreamSplit, EachRecordingAfterAShortFirstClipIsAnExport) {
    fixtures::TempDir dir;
    for (const int first : {25, 50}) {
        SCOPED_TRACE("a first recording of " + std::to_string(first) + " pictures");
        const int counts[] = {first, 100, 100};
        std::vector<std::string> paths;
        CardTask t(16 << 20);
        t.New(3, Codec::H264, 512);
        int64_t at = 65536;
        for (int k = 0; k < 3; ++k) {
            const std::string path = dir / (std::to_string(first) + "_" + std::to_string(k) + ".MP4");
            H264Variant v{.gop = 25, .frames = counts[k], .noise = 10 + 6 * k, .info = H264Variant::Info::kFirst,
                          .width = 320, .height = 240};
            ASSERT_TRUE(fixtures::MakeH264Variant(v, path));
            const Bytes bytes = Lost(path, k > 0);
            ASSERT_FALSE(bytes.empty());
            t.Plant(at, bytes);
            at += int64_t(bytes.size());
            paths.push_back(path);
        }
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{
                                          Frames(paths[0] + ".h264"), Frames(paths[1] + ".h264"),
                                          Frames(paths[2] + ".h264")}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    }
}

namespace {

// ffmpeg's list of times that forces key pictures at these pictures (25 a second).
std::string KeyTimes(const std::vector<size_t>& pictures) {
    std::string out;
    for (size_t p : pictures) {
        char t[32];
        std::snprintf(t, sizeof t, "%s%.2f", out.empty() ? "" : ",", double(p) / 25);
        out += t;
    }
    return out;
}

}  // namespace

// One x264 recording of 250 pictures whose group lengths change: a camera
// keyed every second that dropped a picture (keys at 0, 25, 50, 74, 99 ...),
// one whose rate fell from 30 to 25 (keyed every 30 pictures, then every
// 25), and one whose IDR pictures are forced at 0, 100 and 200 among open
// groups with B-frames. Group lengths are no proof of another recording: one
// export, every picture at its own time, none told cut short; where a group
// ends short of those before it, or an IDR picture comes among open groups'
// key pictures, a line names the picture and second where another recording
// may begin.
TEST(CameraStreamSplit, ARecordingWhoseGroupsChangeLengthIsOneExport) {
    fixtures::TempDir dir;
    std::vector<size_t> dropped = {0, 25, 50};
    for (size_t k = 74; k < 250; k += 25) dropped.push_back(k);
    std::vector<size_t> slower = {0, 30, 60};
    for (size_t k = 90; k < 250; k += 25) slower.push_back(k);
    const struct {
        const char* name;
        std::string encode;
        std::vector<size_t> keys;  // the IDR pictures ffprobe must find, none to skip the check
        std::vector<int> places;   // the pictures the lines name
    } cases[] = {
        {"keyed by time, a picture dropped",
         "libx264 -preset veryfast -g 1000 -keyint_min 1000 -sc_threshold 0 -bf 0 -force_key_frames " +
             KeyTimes(dropped) + " -x264-params repeat-headers=1",
         dropped, {74}},
        {"keyed by time, the rate falling from 30 to 25",
         "libx264 -preset veryfast -g 1000 -keyint_min 1000 -sc_threshold 0 -bf 0 -force_key_frames " +
             KeyTimes(slower) + " -x264-params repeat-headers=1",
         slower, {115}},
        {"open groups, 2 B-frames, IDR pictures forced at 0, 100 and 200",
         "libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -force_key_frames 0,4,8 "
         "-forced-idr 1 -x264-params repeat-headers=1:open-gop=1",
         {}, {100, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(&c - cases) + ".MP4");
        ASSERT_TRUE(fixtures::EncodeVariant(c.encode, "h264", 10, 12, 8, path));
        if (!c.keys.empty()) {
            ASSERT_EQ(KeyPictures(path), c.keys);
        }
        const Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        CardTask t(4 << 20);
        t.New(3, Codec::H264, 512);
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t, true), (std::multiset<std::vector<std::string>>{Shown(path)}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
        const auto lines = LinesWith(t, "another recording may begin");
        ASSERT_EQ(lines.size(), c.places.size());
        for (size_t k = 0; k < lines.size(); ++k) {
            char when[64];
            std::snprintf(when, sizeof when, "at its picture %d (%.2f s)", c.places[k], c.places[k] / 25.0);
            EXPECT_NE(lines[k].find(when), std::string::npos) << lines[k];
        }
    }
}

namespace {

// The units of a stream in start-code form with the sets before its
// `key`-th key picture (0 the first) sent in reverse order.
std::vector<std::vector<uint8_t>> SetsReversedAt(const std::string& stream, bool hevc, int key) {
    auto units = fixtures::SplitNals(fixtures::ReadAll(stream));
    auto isSet = [&](const std::vector<uint8_t>& u) {
        const int type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
    };
    int seen = -1;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].empty() || !isSet(units[i])) continue;
        size_t j = i;
        while (j < units.size() && !units[j].empty() && isSet(units[j])) ++j;
        if (++seen == key) {
            std::reverse(units.begin() + long(i), units.begin() + long(j));
            break;
        }
        i = j;
    }
    return units;
}

}  // namespace

// One recording whose encoder sends the same sets again before a key
// picture, once in another order (H.264 and H.265, and an x264 intra-refresh
// stream with its picture set before its sequence set at the refresh picture
// at 10): the same sets are the same, one export of every picture.
TEST(CameraStreamSplit, TheSameSetsInAnotherOrderAreOneRecording) {
    fixtures::TempDir dir;
    const struct {
        const char* name;
        Codec codec;
        std::function<bool(const std::string&)> make;
    } cases[] = {
        {"x264, sets before every key picture", Codec::H264,
         [](const std::string& p) { return fixtures::MakeH264Variant({.frames = 40}, p); }},
        {"x264 intra refresh", Codec::H264,
         [](const std::string& p) { return fixtures::MakeH264Variant({.intraRefresh = true, .frames = 40}, p); }},
        {"x265 closed groups", Codec::H265,
         [](const std::string& p) { return fixtures::MakeH265Variant({.openGop = false, .frames = 40}, p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool hevc = c.codec == Codec::H265;
        const std::string made = dir / (std::to_string(&c - cases) + "o.MP4");
        const std::string path = dir / (std::to_string(&c - cases) + ".MP4");
        ASSERT_TRUE(c.make(made));
        ASSERT_TRUE(fixtures::MuxVariant(SetsReversedAt(made + (hevc ? ".hevc" : ".h264"), hevc, 1),
                                         hevc ? "hevc" : "h264", 40 / 25.0, path));
        const Bytes file = Lost(path, false);
        ASSERT_FALSE(file.empty());
        CardTask t(2 << 20);
        t.New(3, c.codec, 512);
        t.Plant(65536, file);
        EXPECT_EQ(ExportedStreams(t, true), (std::multiset<std::vector<std::string>>{Shown(path)}));
    }
}

namespace {

// The exports of each single recording of a table, with the witness's rules
// as given: every rule may be taken out and nothing changes on them.
std::vector<std::multiset<std::vector<std::string>>> SingleRecordingExports(const std::vector<Case>& cases,
                                                                            const std::string& dir, unsigned rules) {
    RecordingStart::SetRules(rules);
    std::vector<std::multiset<std::vector<std::string>>> out;
    for (const Case& c : cases) {
        const std::string path = dir + "/S" + std::to_string(out.size()) + ".MP4";
        if (!std::filesystem::exists(path) && !c.make(c.gop * 3 + c.gop / 2, 12, path)) {
            out.push_back({});
            continue;
        }
        CardTask t(2 << 20);
        t.New(c.learnt ? 2 : 3, c.codec, 512);
        if (c.learnt) t.engine->sampleFileList = {path};
        t.Plant(65536, Lost(path, false));
        out.push_back(ExportedStreams(t, true));
    }
    RecordingStart::SetRules(RecordingStart::kAllRules);
    return out;
}

void ExpectRulesChangeNothing(const std::vector<Case>& cases) {
    fixtures::TempDir dir;
    const auto with = SingleRecordingExports(cases, dir.Str(), RecordingStart::kAllRules);
    const auto without = SingleRecordingExports(cases, dir.Str(), 0);
    ASSERT_EQ(with.size(), without.size());
    for (size_t k = 0; k < with.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(with[k].size(), 1u);
        EXPECT_EQ(with[k], without[k]);
    }
}

}  // namespace

// Every split rule, on every single recording of the encoder tables (x264's
// and x265's SEI dropped or kept, x265 sending it at every key picture): the
// same exports with the rules as without them.
TEST(CameraStreamSplit, TheSplitRulesChangeNoH264SingleRecording) {
    std::vector<Case> cases;
    for (const Variant& c : kVariants) cases.push_back(Of(c));
    ExpectRulesChangeNothing(cases);
}

TEST(CameraStreamSplit, TheSplitRulesChangeNoH264SingleRecordingWithItsSei) {
    std::vector<Case> cases;
    for (const Variant& c : kVariants) {
        Variant w = c;
        w.v.info = H264Variant::Info::kFirst;
        cases.push_back(Of(w));
    }
    ExpectRulesChangeNothing(cases);
}

TEST(CameraStreamSplit, TheSplitRulesChangeNoH265SingleRecording) {
    std::vector<Case> cases;
    for (const HevcVariant& c : kHevcVariants) {
        HevcVariant w = c;
        w.v.info = (&c - kHevcVariants) % 2 == 1;
        cases.push_back(Of(w));
        if (w.v.info) cases.back().name += ", its SEI kept";
    }
    ExpectRulesChangeNothing(cases);
}

// One recording whose media data header is whole, rebuilt in pieces (the
// rebuild's size bound well below the recording): each piece but the last
// goes on in the next, whose first picture follows its last on the card.
// None is told cut short; each names where its stream goes on; together
// they hold every picture once.
TEST(CameraStreamSplit, ARecordingRebuiltInPiecesIsNotCutShort) {
    fixtures::TempDir dir;
    const std::string path = dir / "P.MP4";
    ASSERT_TRUE(fixtures::MakeH264Variant({.gop = 25, .frames = 100, .noise = 16, .width = 320, .height = 240}, path));
    const Bytes file = Lost(path, false);
    ASSERT_FALSE(file.empty());
    CardTask t(4 << 20);
    t.New(3, Codec::H264, 512);
    t.engine->settings.packedSize = file.size() / 3;
    t.Plant(65536, file);
    const auto exported = ExportedStreams(t);
    ASSERT_GE(exported.size(), 2u);
    size_t pictures = 0;
    for (const auto& e : exported) pictures += e.size();
    EXPECT_EQ(pictures, Frames(path + ".h264").size());
    EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    EXPECT_EQ(LinesWith(t, "Stream continued").size(), exported.size() - 1);
}

// Two recordings written at once: the first (its movie header zeroed) in
// runs of clusters, a short whole clip in the run after its first. The
// first one's raw stream stops where the clip's boxes begin, cut inside a
// picture, and goes on in its next run: the cut picture's units end exactly
// where the next picture begins (past its sound, where it has some). One
// export of every picture as recorded, none told cut short.
TEST(CameraStreamSplit, ARecordingCutByAnotherClipsRunIsOneExport) {
    const struct {
        const char* what;
        Codec codec;
        std::function<bool(const std::string&)> make;
        bool sound;
        uint64_t run;
    } cards[] = {
        {"H.264, no B-frames, sets before every key picture, 128 KiB runs", Codec::H264,
         [](const std::string& p) { return fixtures::MakeH264Variant({.gop = 30, .frames = 150, .noise = 40}, p); },
         true, 128 << 10},
        {"H.264, 2 B-frames, sets before every key picture, 32 KiB runs", Codec::H264,
         [](const std::string& p) {
             return fixtures::MakeH264Variant({.bFrames = 2, .gop = 30, .frames = 150, .noise = 40}, p);
         },
         true, 32 << 10},
        {"H.264, sets once, no sound, 128 KiB runs", Codec::H264,
         [](const std::string& p) {
             return fixtures::MakeH264Variant({.gop = 30, .frames = 150, .noise = 40, .sets = Sets::kOnce}, p);
         },
         false, 128 << 10},
        {"H.264, 2 B-frames, no sound, 32 KiB runs", Codec::H264,
         [](const std::string& p) {
             return fixtures::MakeH264Variant({.bFrames = 2, .gop = 30, .frames = 150, .noise = 40}, p);
         },
         false, 32 << 10},
        {"H.265, 2 B-frames, sets before every key picture, 128 KiB runs", Codec::H265,
         [](const std::string& p) {
             return fixtures::MakeH265Variant({.openGop = false, .gop = 30, .frames = 150, .noise = 40, .bFrames = 2},
                                              p);
         },
         true, 128 << 10},
        {"H.265, sets once, no sound, 32 KiB runs", Codec::H265,
         [](const std::string& p) {
             return fixtures::MakeH265Variant({.openGop = false, .setsOnce = true, .gop = 30, .frames = 150,
                                               .noise = 40},
                                              p);
         },
         false, 32 << 10},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string made = dir / "M.MP4", b = dir / "B.MP4";
        std::string a = made;
        ASSERT_TRUE(c.make(made));
        if (!c.sound) {
            a = dir / "A.MP4";
            ASSERT_TRUE(fixtures::RunWritingFile(
                "ffmpeg -nostdin -loglevel error -y -i '" + made + "' -map 0:v -c copy -f mp4 {out}", a));
        }
        ASSERT_TRUE(c.codec == Codec::H264 ? fixtures::MakeH264Variant({.frames = 10, .noise = 4}, b)
                                           : fixtures::MakeH265Variant({.frames = 10, .noise = 4}, b));
        const Bytes clip = fixtures::ReadAll(b);
        ASSERT_LT(clip.size(), c.run);
        CardTask t(4 << 20);
        fixtures::WriteInterleavedAt(t.imagePath, 1 << 20, Lost(a, false), clip, c.run);
        t.New(3, c.codec, 512);
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(a)}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    }
}

// Two recordings written at once: the first (its movie header zeroed) broken
// off at a cluster start inside the sound after one of its pictures by the
// second's run (a whole clip), its next picture a few bytes into its next
// run. The rest of the sound and the first's sound sizes prove where it goes
// on: one export of every picture as recorded, none told cut short.
TEST(CameraStreamSplit, ARecordingCutInsideItsSoundIsOneExport) {
    const struct {
        const char* what;
        Codec codec;
        std::function<bool(const std::string&)> make;
    } cards[] = {
        {"H.264, no B-frames", Codec::H264,
         [](const std::string& p) { return fixtures::MakeH264Variant({.gop = 30, .frames = 150, .noise = 40}, p); }},
        {"H.264, 2 B-frames", Codec::H264,
         [](const std::string& p) {
             return fixtures::MakeH264Variant({.bFrames = 2, .gop = 25, .frames = 150, .noise = 40}, p);
         }},
        {"H.265, open groups", Codec::H265,
         [](const std::string& p) { return fixtures::MakeH265Variant({.gop = 30, .frames = 150, .noise = 40}, p); }},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string a = dir / "A.MP4", b = dir / "B.MP4";
        ASSERT_TRUE(c.make(a));
        ASSERT_TRUE(c.codec == Codec::H264 ? fixtures::MakeH264Variant({.frames = 10, .noise = 4}, b)
                                           : fixtures::MakeH265Variant({.frames = 10, .noise = 4}, b));
        const Bytes file = Lost(a, false), clip = fixtures::ReadAll(b);
        // The first cluster start past 64 KiB that lies between two pictures.
        const auto pictures = fixtures::FfprobeVideoPackets(a);
        uint64_t cut = 0;
        for (size_t k = 1; k < pictures.size() && cut == 0; ++k) {
            const uint64_t end = uint64_t(pictures[k - 1].pos) + pictures[k - 1].size;
            const uint64_t at = (end + 4095) / 4096 * 4096;
            if (end > (64 << 10) && at < uint64_t(pictures[k].pos)) cut = at;
        }
        ASSERT_GT(cut, 0u);
        CardTask t(4 << 20);
        const int64_t at = 1 << 20, rest = int64_t(at + cut + (clip.size() + 4095) / 4096 * 4096);
        t.Plant(at, Bytes(file.begin(), file.begin() + long(cut)));
        t.Plant(int64_t(at + cut), clip);
        t.Plant(rest, Bytes(file.begin() + long(cut), file.end()));
        t.New(3, c.codec, 512);
        EXPECT_EQ(ExportedStreams(t), (std::multiset<std::vector<std::string>>{Frames(a)}));
        EXPECT_TRUE(LinesWith(t, "File cut short").empty());
    }
}

namespace {

// Single recordings of an encoder table, each followed on the card by a
// short whole clip: the joins across another file's bytes change none of
// their exports.
void ExpectJoinsChangeNothing(const std::vector<Case>& cases) {
    fixtures::TempDir dir;
    auto exports = [&](bool joins) {
        CCameraAnalyser::SetCutPictureJoins(joins);
        std::vector<std::multiset<std::vector<std::string>>> out;
        for (const Case& c : cases) {
            const std::string path = dir / ("S" + std::to_string(out.size()) + ".MP4");
            const std::string clip = dir / ("C" + std::to_string(out.size()) + ".MP4");
            if ((!std::filesystem::exists(path) && !c.make(c.gop * 3 + c.gop / 2, 12, path)) ||
                (!std::filesystem::exists(clip) && !c.make(c.gop, 4, clip))) {
                out.push_back({});
                continue;
            }
            const Bytes file = Lost(path, false);
            CardTask t(2 << 20);
            t.New(c.learnt ? 2 : 3, c.codec, 512);
            if (c.learnt) t.engine->sampleFileList = {path};
            t.Plant(65536, file);
            t.Plant(int64_t((65536 + file.size() + 4095) / 4096 * 4096), fixtures::ReadAll(clip));
            out.push_back(ExportedStreams(t, true));
        }
        CCameraAnalyser::SetCutPictureJoins(true);
        return out;
    };
    const auto with = exports(true), without = exports(false);
    ASSERT_EQ(with.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_FALSE(with[k].empty());
        EXPECT_EQ(with[k], without[k]);
    }
}

}  // namespace

// Every single-recording variant, one a test: the H.264 table, then the H.265 one.
class CutPictureJoinsChangeNothing : public ::testing::TestWithParam<size_t> {};

TEST_P(CutPictureJoinsChangeNothing, OnASingleRecording) {
    const size_t k = GetParam(), h264 = std::size(kVariants);
    ExpectJoinsChangeNothing({k < h264 ? Of(kVariants[k]) : Of(kHevcVariants[k - h264])});
}

INSTANTIATE_TEST_SUITE_P(Encoders, CutPictureJoinsChangeNothing,
                         ::testing::Range<size_t>(0, std::size(kVariants) + std::size(kHevcVariants)));

namespace {

// Recovery-point SEI units (payload type 6) in the video samples of an MP4 file.
size_t RecoveryPointUnits(const std::string& path) {
    const Bytes file = fixtures::ReadAll(path);
    size_t n = 0;
    for (const auto& p : fixtures::FfprobeVideoPackets(path))
        for (uint64_t o = uint64_t(p.pos); o + 6 <= uint64_t(p.pos) + p.size && o + 6 <= file.size();
             o += 4 + ReadBE32(&file[o]))
            n += (file[o + 4] & 0x1F) == 6 && file[o + 5] == 6;
    return n;
}

}  // namespace

// An x264 intra-refresh recording with its recovery-point SEI before each
// refresh picture (the picture set before the sequence set at the one at
// 10), its header lost: one export of every picture at its time, each
// recovery point packed with its picture, and no line of bytes left out.
TEST(CameraStreamSplit, IntraRefreshStreamKeepsItsRecoveryPoints) {
    fixtures::TempDir dir;
    const std::string made = dir / "o.MP4", muxed = dir / "m.MP4", path = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeH264Variant({.intraRefresh = true, .frames = 40, .recoveryPoints = true}, made));
    ASSERT_TRUE(fixtures::MuxVariant(SetsReversedAt(made + ".h264", false, 1), "h264", 40 / 25.0, muxed));
    // No sound: nothing lies between the pictures but their own units.
    ASSERT_EQ(std::system(("timeout 60 ffmpeg -nostdin -loglevel error -y -framerate 25 -f h264 -i '" + muxed +
                           ".h264' -c:v copy -f mp4 '" + path + "'")
                              .c_str()),
              0);
    ASSERT_EQ(RecoveryPointUnits(path), 3u);
    CardTask t(2 << 20);
    t.New(3, Codec::H264, 512);
    t.Plant(65536, Lost(path, false));
    std::vector<std::string> exported;
    for (const auto& f : t.Run()) {
        if (f.fileClass != 1) continue;
        exported.push_back(t.Export(f));
    }
    ASSERT_EQ(exported.size(), 1u);
    ASSERT_FALSE(exported[0].empty());
    EXPECT_EQ(Shown(exported[0]), Shown(path));
    EXPECT_EQ(RecoveryPointUnits(exported[0]), 3u);
    for (const auto& l : LinesWith(t, "left out")) ADD_FAILURE() << l;
}
