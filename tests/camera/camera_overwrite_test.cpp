// A clip another file was written over inside its media data: each export
// names every picture it does not show as recorded, and no byte of the card
// goes into two exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"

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

// The first 4 KiB boundary of the card from `share` of the media data of
// the clip planted at `at` that cuts a picture past its length fields, with
// more of it after; `cut` gets that picture's number.
uint64_t CutPlace(const std::string& clip, uint64_t at, double share, size_t& cut) {
    const auto mdat = fixtures::FindTopBox(fixtures::ReadAll(clip), "mdat");
    const auto packets = fixtures::FfprobeVideoPackets(clip);
    if (!mdat) return 0;
    const uint64_t end = at + mdat->offset + mdat->size;
    for (uint64_t p = (at + mdat->offset + uint64_t(double(mdat->size) * share) + 4095) / 4096 * 4096; p < end;
         p += 4096)
        for (size_t k = 0; k < packets.size(); ++k) {
            const uint64_t from = at + uint64_t(packets[k].pos), to = from + packets[k].size;
            if (p >= from + 64 && p + 512 <= to) {
                cut = k;
                return p;
            }
        }
    return 0;
}

// Pieces of the bytes, spread over them, that `besides` does not hold.
std::vector<Bytes> Pieces(const Bytes& bytes, const Bytes& besides) {
    std::vector<Bytes> pieces;
    for (size_t from = 0; from + 64 <= bytes.size(); from += bytes.size() / 16) {
        Bytes piece(bytes.begin() + long(from), bytes.begin() + long(from + 64));
        if (ExportsHolding({besides}, piece) == 0) pieces.push_back(std::move(piece));
    }
    return pieces;
}

// A blank 16 MiB card with `clip` planted at `at` and each of `over`
// written at its place after it, set up for `method` in 4 KiB blocks.
void BuildCard(CardTask& t, uint64_t at, const Bytes& clip, const std::vector<std::pair<uint64_t, const Bytes*>>& over,
               uint8_t method) {
    t.Plant(int64_t(at), clip);
    for (const auto& [place, bytes] : over) ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(place), *bytes));
    t.New(method, Codec::H264, 4096);
}

// Whether `path` (the export of a file of class `fileClass`) is the export
// of the overwritten `clip`: all but at most `most` of its pictures decode as
// recorded. If so, every picture that does not, picture `cut` among them, is
// named in its one "Pictures lost" line, and the export is below the top
// class.
void JudgeOverwrittenExport(const CardTask& t, const std::string& clip, const std::string& path, int fileClass,
                            size_t cut, size_t most, bool& isClip) {
    const auto wrong = WrongPictures(clip, path);
    isClip = wrong.size() <= most;
    if (!isClip) return;
    EXPECT_TRUE(wrong.count(cut)) << "picture " << cut << " decodes as recorded";
    const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
    ASSERT_EQ(lines.size(), 1u);
    const std::set<size_t> said = NamedPictures(lines[0]);
    for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
    EXPECT_LT(fileClass, 32);
}

// Each overwrite case runs by every method: deep with a reference, deep with
// the model table, fast.
struct Method {
    const char* what;
    uint8_t method;
    bool reference;
};
const Method kMethods[] = {
    {"deep, a reference", 2, true},
    {"deep, the model table", 16, false},
    {"fast", 1, false},
};

// The encoder set-ups the copy tests run on.
struct Encoder {
    const char* what;
    Codec codec;
    bool inBand;  // sets before every key picture
};
const Encoder kEncoders[] = {
    {"H.264", Codec::H264, false},
    {"H.264, sets before every key picture", Codec::H264, true},
    {"H.265", Codec::H265, false},
};

}  // namespace

// Clip A (640x360, AAC, its header whole) at 1 MiB of a 16 MiB card; the
// first 64 KiB of clip C, or 4 KiB of zeros (a camera's unwritten cluster),
// written over A from a 4 KiB boundary at 40 % of its media data, inside a
// picture whose length fields stay whole. By each method A's export names
// every picture that does not decode as recorded (the cut one first) and
// holds none of C's bytes; sampled pieces of C lie in one export at most.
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
    const Bytes head(clipC.begin(), clipC.begin() + 65536);
    ASSERT_GT(fixtures::FindTopBox(clipA, "moov")->offset, fixtures::FindTopBox(clipA, "mdat")->offset);
    constexpr uint64_t kAt = 1 << 20;
    size_t cut = 0;
    const uint64_t place = CutPlace(a, kAt, 0.4, cut);
    ASSERT_GT(place, 0u);
    // Pieces of C's bytes to look for; none that A holds too (the encoder's settings text).
    const std::vector<Bytes> pieces = Pieces(head, clipA);
    ASSERT_GE(pieces.size(), 12u);
    const struct {
        const char* what;
        Bytes bytes;
    } overwrites[] = {
        {"C's head", head},
        {"a cluster of zeros", Bytes(4096, 0)},
    };
    for (const auto& o : overwrites) {
        for (const auto& m : kMethods) {
            SCOPED_TRACE(std::string(o.what) + ", " + m.what);
            CardTask t(16 << 20, true);
            ASSERT_NO_FATAL_FAILURE(BuildCard(t, kAt, clipA, {{place, &o.bytes}}, m.method));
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
                bool isA = false;
                ASSERT_NO_FATAL_FAILURE(JudgeOverwrittenExport(t, a, path, f.fileClass, cut, 100, isA));
                if (!isA) continue;
                foundA = true;
                for (const Bytes& p : pieces)
                    EXPECT_EQ(ExportsHolding({exports.back()}, p), 0u) << "C's bytes in A's export";
            }
            EXPECT_TRUE(foundA);
            for (const Bytes& p : pieces) EXPECT_LE(ExportsHolding(exports, p), 1u);
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
    }
}

// A clip of small pictures (160x120, under 4 KiB each) at 1 MiB of a 16 MiB
// card, a cluster of random bytes (seeded) written over it from a 4 KiB
// boundary inside a picture through the next one's length field. The cut
// picture's own length fields read whole and its bytes are not zeros: only
// the next picture, which does not read where it should, shows that the
// overwrite may begin inside it. Each method names it.
TEST(CameraOverwrite, PictureBeforeOneThatDoesNotReadIsNamed) {
    fixtures::TempDir dir;
    const std::string a = dir / "A.MP4", ref = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 150, .width = 160, .height = 120, .gop = 12}, a));
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.bFrames = 0, .frames = 50, .width = 160, .height = 120, .noise = 8, .gop = 12}, ref));
    const Bytes clipA = fixtures::ReadAll(a);
    constexpr uint64_t kAt = 1 << 20;
    // The first 4 KiB boundary from picture 100 on inside a picture, from
    // which the random bytes reach over the next picture's length field.
    const auto packets = fixtures::FfprobeVideoPackets(a);
    size_t cut = 0;
    uint64_t place = 0;
    for (size_t k = 100; k + 1 < packets.size() && place == 0; ++k) {
        const uint64_t from = kAt + uint64_t(packets[k].pos), next = kAt + uint64_t(packets[k + 1].pos);
        const uint64_t p = (from + 64 + 4095) / 4096 * 4096;
        if (p + 64 <= from + packets[k].size && next + 6 <= p + 4096) place = p, cut = k;
    }
    ASSERT_GT(place, 0u);
    std::mt19937 random(94);
    Bytes noise(4096);
    for (uint8_t& b : noise) b = uint8_t(random());
    for (const auto& m : kMethods) {
        SCOPED_TRACE(m.what);
        CardTask t(16 << 20, true);
        ASSERT_NO_FATAL_FAILURE(BuildCard(t, kAt, clipA, {{place, &noise}}, m.method));
        if (m.reference) t.engine->sampleFileList = {ref};
        bool foundA = false;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            bool isA = false;
            ASSERT_NO_FATAL_FAILURE(JudgeOverwrittenExport(t, a, path, f.fileClass, cut, 100, isA));
            foundA = foundA || isA;
        }
        EXPECT_TRUE(foundA);
    }
}

// A clip B (AAC, its header whole) at 4 MiB of a 16 MiB card, and a copy of
// its first 64 KiB (its boxes and first pictures, as a camera that began the
// file again leaves them) at 1 MiB, before it, or at 8 MiB, after it: deep
// method, H.264 with the encoder's SEI, with sets before every key picture,
// and H.265. The copy is B's bytes: B's pictures come back in B's export
// alone, which is not cut short and is in the top class.
TEST(CameraOverwrite, CopyOfAFilesStartIsNoExportOfItsOwn) {
    fixtures::TempDir dir;
    constexpr uint64_t kClip = 4 << 20;
    for (const auto& e : kEncoders) {
        const std::string b = dir / (std::string(e.codec == Codec::H265 ? "B5" : "B4") + (e.inBand ? "i" : "") + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 0, .frames = 100, .width = 160,
                                              .height = 120, .headersInBand = e.inBand, .gop = 25},
                                             b));
        const Bytes clip = fixtures::ReadAll(b);
        ASSERT_GT(clip.size(), 65536u + 4096u);
        const Bytes head(clip.begin(), clip.begin() + 65536);
        std::set<std::string> pictures;
        for (const auto& h : fixtures::Md5Column(fixtures::VideoFrameMd5(b))) pictures.insert(h);
        for (const uint64_t copyAt : {uint64_t(1) << 20, uint64_t(8) << 20}) {
            SCOPED_TRACE(std::string(e.what) + (copyAt < kClip ? ", the copy before it" : ", the copy after it"));
            CardTask t(16 << 20, true);
            t.Plant(int64_t(kClip), clip);
            t.Plant(int64_t(copyAt), head);
            t.New(16, e.codec, 4096);
            size_t holding = 0;
            for (const auto& f : t.Run()) {
                const std::string path = t.Export(f);
                ASSERT_FALSE(path.empty());
                size_t mine = 0;
                for (const auto& h : fixtures::Md5Column(fixtures::VideoFrameMd5(path))) mine += pictures.count(h);
                if (mine == 0) continue;
                ++holding;
                EXPECT_EQ(mine, pictures.size()) << path;
                EXPECT_EQ(f.fileClass, 32) << path;
                EXPECT_TRUE(LinesWith(t, "File cut short -> " + path).empty()) << path;
            }
            EXPECT_EQ(holding, 1u);
            // Where the walk meets the copy's pictures, a line names them.
            for (const auto& line : LinesWith(t, "Copy of a file's start at bytes ")) {
                const uint64_t from = std::stoull(line.substr(line.find(" at bytes ") + 10));
                EXPECT_TRUE(from >= copyAt && from < copyAt + 4096) << line;
            }
        }
    }
}

// A deleted clip (240 pictures, AAC) that a live photo (a camera's JPEG, or
// an HEIC-like one: an "ftyp" box and its data) was written over from inside
// its picture 55, and after the photo a live clip: by each method the deleted
// clip's export names every picture that does not decode as recorded, the cut
// one too, and the sound that lay there; it holds no byte of the photo or of
// the live clip, which comes back exact in the top class.
TEST(CameraOverwrite, PhotoAndClipOverADeletedClipLeaveItNoByte) {
    fixtures::TempDir dir;
    const std::string d = dir / "D.MP4", e = dir / "E.MP4", jpeg = dir / "P.JPG";
    ASSERT_TRUE(fixtures::MakeCameraClip({.sound = true, .bFrames = 0, .frames = 240, .gop = 60}, d));
    ASSERT_TRUE(fixtures::MakeCameraClip({.sound = true, .bFrames = 0, .frames = 40, .noise = 20}, e));
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 2 {out}",
                                         jpeg));
    // An HEIC-like photo: its "ftyp" box, then random data.
    Bytes heicData(60000);
    for (size_t k = 0; k < heicData.size(); ++k) heicData[k] = uint8_t((k * 2654435761u) >> 13);
    const Bytes heic = fixtures::Cat({fixtures::Mp4Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1',
                                                                 'h', 'e', 'i', 'c'}),
                                      fixtures::Mp4Box("mdat", heicData)});
    const Bytes clipD = fixtures::ReadAll(d), clipE = fixtures::ReadAll(e);
    constexpr uint64_t kAt = 1 << 20;
    size_t cut = 0;
    const uint64_t place = CutPlace(d, kAt, 0.23, cut);
    ASSERT_GT(place, 0u);
    const auto frames = fixtures::VideoFrameMd5(d);
    ASSERT_EQ(frames.size(), 240u);
    const struct {
        const char* what;
        Bytes photo;
    } photos[] = {{"JPEG", fixtures::ReadAll(jpeg)}, {"HEIC-like", heic}};
    for (const auto& ph : photos) {
        ASSERT_GT(ph.photo.size(), 4096u);
        const uint64_t clipAt = (place + ph.photo.size() + 4095) / 4096 * 4096;
        ASSERT_LT(clipAt + clipE.size(), kAt + fixtures::FindTopBox(clipD, "moov")->offset);
        const std::vector<Bytes> photoPieces = Pieces(ph.photo, clipD), clipPieces = Pieces(clipE, clipD);
        ASSERT_GE(photoPieces.size(), 12u);
        for (const uint8_t method : {16, 1}) {
            SCOPED_TRACE(std::string(ph.what) + (method == 1 ? ", fast" : ", deep"));
            CardTask t(16 << 20, true);
            ASSERT_NO_FATAL_FAILURE(BuildCard(t, kAt, clipD, {{place, &ph.photo}, {clipAt, &clipE}}, method));
            const auto files = t.Run();
            std::vector<Bytes> exports;
            bool foundD = false, foundE = false;
            for (const auto& f : files) {
                const std::string path = t.Export(f);
                ASSERT_FALSE(path.empty());
                exports.push_back(fixtures::ReadAll(path));
                if (fixtures::VideoFrameMd5(path) == fixtures::VideoFrameMd5(e)) {
                    foundE = true;
                    EXPECT_EQ(f.fileClass, 32);
                    continue;
                }
                bool isD = false;
                ASSERT_NO_FATAL_FAILURE(JudgeOverwrittenExport(t, d, path, f.fileClass, cut, 200, isD));
                if (!isD) continue;
                foundD = true;
                ExpectSoundOfAnotherFileLine(t, path);
            }
            EXPECT_TRUE(foundD);
            EXPECT_TRUE(foundE);
            for (const Bytes& p : photoPieces) EXPECT_EQ(ExportsHolding(exports, p), 0u) << "the photo exported";
            for (const Bytes& p : clipPieces) EXPECT_LE(ExportsHolding(exports, p), 1u);
        }
    }
}

// A clip cut by power loss ("ftyp", an "mdat" of size 0 and its pictures, no
// movie header: 1280x720 at 30 fps with B-frames and AAC) whose first 128 KiB
// cluster, its key picture 0, lies 6.4 MB before the rest, another clip of the
// camera between (its movie header gives the sets): each picture of the clip
// is exported as recorded or named, none both.
TEST(CameraOverwrite, PicturesBeforeAStreamsFirstKeyPictureAreNamed) {
    fixtures::TempDir dir;
    const std::string p = dir / "P.MP4", in = dir / "I.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.sound = true, .bFrames = 2, .frames = 90, .width = 1280, .height = 720,
                                          .rateNum = 30, .gop = 30},
                                         p));
    ASSERT_TRUE(fixtures::MakeCameraClip({.sound = true, .bFrames = 2, .frames = 30, .width = 1280, .height = 720,
                                          .noise = 14, .rateNum = 30, .gop = 30},
                                         in));
    Bytes clip = fixtures::ReadAll(p);
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    const auto moov = fixtures::FindTopBox(clip, "moov");
    ASSERT_TRUE(mdat && moov);
    ASSERT_GT(moov->offset, mdat->offset);
    clip.resize(moov->offset);
    std::fill(clip.begin() + long(mdat->offset), clip.begin() + long(mdat->offset) + 4, 0);
    constexpr uint64_t kCluster = 128 << 10, kAt = 1 << 20, kRest = kAt + 50 * kCluster;
    CardTask t(16 << 20, true);
    ASSERT_LT(kRest + clip.size(), uint64_t(t.imageSize));
    t.Plant(int64_t(kAt), Bytes(clip.begin(), clip.begin() + kCluster));
    t.Plant(int64_t(kAt + 4 * kCluster), fixtures::ReadAll(in));
    t.Plant(int64_t(kRest), Bytes(clip.begin() + kCluster, clip.end()));
    t.New(16, Codec::H264, kCluster);
    const auto files = t.Run();
    std::set<std::string> recorded;
    for (const auto& h : fixtures::Md5Column(fixtures::VideoFrameMd5(p))) recorded.insert(h);
    ASSERT_EQ(recorded.size(), 90u);
    std::set<std::string> right;
    size_t named = 0;
    for (const auto& f : files) {
        const std::string path = t.Export(f);
        ASSERT_FALSE(path.empty());
        for (const auto& h : fixtures::Md5Column(fixtures::VideoFrameMd5(path)))
            if (recorded.count(h)) right.insert(h);
        for (const auto& line : LinesWith(t, "Pictures lost -> " + path + ": ")) {
            const std::string text = line.substr(line.find(path) + path.size() + 2);
            named += std::stoul(text);
        }
        named += LinesWith(t, "Picture left out -> " + path + ": ").size();
    }
    EXPECT_GE(right.size(), 60u);
    EXPECT_EQ(right.size() + named, recorded.size());
}

// A photo (a noisy 1280x960 JPEG) written from a sector before a deleted
// clip over the clip's head (its first 48 KiB), or from a sector inside a
// deleted clip over its last pictures and movie header (its first 96 KiB; an
// H.265 stream, where the photo's head reads as a unit's length and header):
// deep method with a reference, no export holds a byte of the photo, and each
// picture of the clip not exported as recorded is named: the rebuilt file's
// by number, the stream's last one as lying in the photo.
TEST(CameraOverwrite, PhotoOverAClipsHeadOrTailGoesIntoNoExport) {
    fixtures::TempDir dir;
    const std::string jpeg = dir / "P.JPG";
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x960 -vf "
                                         "noise=alls=30:all_seed=7 -frames:v 1 -q:v 2 -f image2 -c:v mjpeg {out}",
                                         jpeg));
    const Bytes full = fixtures::ReadAll(jpeg);
    ASSERT_GT(full.size(), 98304u);
    const struct {
        const char* what;
        Codec codec;
        bool overHead;  // else over its tail and movie header
        size_t bytes;   // of the photo
    } cases[] = {
        {"H.264, from before the clip over its head", Codec::H264, true, 49152},
        {"H.265, from before the clip over its head", Codec::H265, true, 49152},
        {"H.265, from inside the clip over its tail", Codec::H265, false, 98304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes photo(full.begin(), full.begin() + long(c.bytes));
        const std::string d = dir / "D.MP4", ref = dir / "R.MP4";
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = c.codec, .sound = true, .bFrames = 0, .frames = 100, .gop = 25}, d));
        ASSERT_TRUE(fixtures::MakeCameraClip(
            {.codec = c.codec, .sound = true, .bFrames = 0, .frames = 50, .noise = 8, .gop = 25}, ref));
        const Bytes clip = fixtures::ReadAll(d);
        constexpr uint64_t kAt = 1 << 20;
        const auto moov = fixtures::FindTopBox(clip, "moov");
        ASSERT_TRUE(moov && moov->offset + moov->size == clip.size());
        // Over the head: 8 KiB before the clip on. Over the tail: from the first
        // sector after a picture past 70 % of the clip that no picture crosses
        // (its sound after it), over the movie header.
        uint64_t place = kAt - 8192;
        if (!c.overHead) {
            const auto packets = fixtures::FfprobeVideoPackets(d);
            for (size_t k = packets.size() * 7 / 10; k + 1 < packets.size() && place < kAt; ++k) {
                const uint64_t sector = (kAt + uint64_t(packets[k].pos) + packets[k].size + 511) / 512 * 512;
                if (kAt + uint64_t(packets[k + 1].pos) > sector + 64) place = sector;
            }
            ASSERT_GT(place, kAt);
        }
        ASSERT_GT(place + photo.size(), c.overHead ? kAt + 16384 : kAt + clip.size());
        const std::vector<Bytes> pieces = Pieces(photo, clip);
        ASSERT_GE(pieces.size(), 12u);
        CardTask t(16 << 20, true);
        t.Plant(int64_t(kAt), clip);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(place), photo));
        t.New(2, c.codec, 4096);
        t.engine->sampleFileList = {ref};
        bool found = false;
        std::vector<Bytes> exports;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            exports.push_back(fixtures::ReadAll(path));
            const auto wrong = WrongPictures(d, path);
            if (wrong.size() > 80) continue;
            found = true;
            if (c.overHead) {
                ASSERT_NE(f.fileClass, 1);
                const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
                ASSERT_EQ(lines.size(), 1u);
                const std::set<size_t> said = NamedPictures(lines[0]);
                for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
            } else {
                ASSERT_EQ(f.fileClass, 1);
                EXPECT_EQ(LinesWith(t, "Picture left out -> " + path + ": its last picture").size(), 1u);
            }
        }
        EXPECT_TRUE(found);
        for (const Bytes& p : pieces) EXPECT_EQ(ExportsHolding(exports, p), 0u) << "the photo exported";
    }
}

// A clip B (AAC, its header whole) at 4 MiB of a 16 MiB card, and a copy of
// its first 64 or 256 KiB (less than half of it) written before it that runs on
// over B's own start (an overwrite of the file before B that did not stop at
// B): every byte of B
// lies on the card, its head in the copy. Deep method, H.264 with sets once or
// before every key picture, and H.265: B's pictures come back in one export,
// and every one of them not as recorded there is named.
TEST(CameraOverwrite, CopyOfAFilesHeadOverItsOwnStartLeavesItOneExport) {
    fixtures::TempDir dir;
    constexpr uint64_t kB = 4 << 20;
    for (const auto& e : kEncoders) {
        const std::string b = dir / (std::string(e.codec == Codec::H265 ? "B5" : "B4") + (e.inBand ? "i" : "") + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 2, .frames = 175, .width = 160,
                                              .height = 120, .noise = 40, .headersInBand = e.inBand, .gop = 25},
                                             b));
        const Bytes clip = fixtures::ReadAll(b);
        const auto frames = fixtures::VideoFrameMd5(b);
        const std::set<std::string> pictures(frames.begin(), frames.end());
        size_t copies = 0;
        for (const uint64_t copy : {uint64_t(64) << 10, uint64_t(256) << 10}) {
            if (clip.size() <= 2 * copy) continue;
            ++copies;
            const Bytes head(clip.begin(), clip.begin() + long(copy));
            SCOPED_TRACE(std::string(e.what) + ", " + std::to_string(copy >> 10) + " KiB");
            CardTask t(16 << 20, true);
            t.Plant(int64_t(kB), clip);
            t.Plant(int64_t(kB - copy * 3 / 8), head);
            t.New(16, e.codec, 512);
            size_t holding = 0;
            for (const auto& f : t.Run()) {
                const std::string path = t.Export(f);
                ASSERT_FALSE(path.empty());
                const auto got = fixtures::VideoFrameMd5(path);
                if (std::none_of(got.begin(), got.end(), [&](const auto& h) { return pictures.count(h); }))
                    continue;
                ++holding;
                const std::set<size_t> wrong = WrongPictures(b, path);
                if (wrong.empty()) continue;
                const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
                ASSERT_EQ(lines.size(), 1u) << path;
                const std::set<size_t> said = NamedPictures(lines[0]);
                for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
            }
            EXPECT_EQ(holding, 1u);
        }
        EXPECT_GE(copies, 1u);
    }
}

namespace {

struct GroupVariant {
    const char* what;
    fixtures::CameraClip clip;
    bool leading;  // the key picture's group is open: pictures shown before it refer to the group before
};

// The clip of each variant at 1 MiB of an 8 MiB card; zeros written over the
// last picture shown before its second key picture (from a sector inside it,
// its length fields whole, up to 4 KiB and never into the key picture). By
// the fast and the deep method the export names every picture that does not
// decode as recorded, and none past the key picture's group.
void ExpectLossBeforeAKeyPictureNamed(const GroupVariant& v) {
    SCOPED_TRACE(v.what);
    fixtures::TempDir dir;
    constexpr uint64_t kAt = 1 << 20;
    const std::string a = dir / "A.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(v.clip, a));
    const auto order = DecodingOrder(a);
    const auto packets = fixtures::FfprobeVideoPackets(a);
    ASSERT_EQ(order.size(), packets.size());
    size_t key = 1;
    while (key < order.size() && !order[key].key) ++key;
    ASSERT_LT(key, order.size());
    size_t next = key + 1;
    while (next < order.size() && !order[next].key) ++next;
    // The picture shown last of those decoded before the key picture: the
    // one pictures shown before the key refer to.
    size_t hit = 0;
    for (size_t k = 0; k < key; ++k)
        if (order[k].shown > order[hit].shown) hit = k;
    const uint64_t from = kAt + uint64_t(packets[hit].pos), keyAt = kAt + uint64_t(packets[key].pos);
    const uint64_t place = (from + 64 + 511) / 512 * 512;
    ASSERT_LT(place + 512, from + packets[hit].size);
    const Bytes zeros(size_t(std::min<uint64_t>(4096, (keyAt - place) / 512 * 512)), 0);
    bool leading = false;  // a picture decoded after the key picture but shown before it
    for (size_t k = key + 1; k < next; ++k) leading |= order[k].shown < order[key].shown;
    ASSERT_EQ(leading, v.leading);
    for (const uint8_t method : {uint8_t(1), uint8_t(16)}) {
        SCOPED_TRACE(method == 1 ? "fast" : "deep");
        CardTask t(8 << 20, true);
        t.Plant(int64_t(kAt), fixtures::ReadAll(a));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(place), zeros));
        t.New(method, v.clip.codec, 4096);
        bool found = false;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            const auto wrong = WrongPictures(a, path);
            if (wrong.size() > order.size() / 2) continue;
            found = true;
            EXPECT_TRUE(wrong.count(order[hit].shown)) << "the picture written over decodes as recorded";
            const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
            ASSERT_EQ(lines.size(), 1u);
            // The line numbers pictures in decoding order.
            std::set<size_t> said;
            for (const size_t k : NamedPictures(lines[0])) {
                EXPECT_LT(k, next) << lines[0];
                if (k < order.size()) said.insert(order[k].shown);
            }
            for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named: " << lines[0];
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace

// In open groups the pictures decoded after a key picture but shown before it
// refer to the group before: a loss there reaches them, and they are named
// with it. Closed groups and a clip without B-pictures name no more.
TEST(CameraOverwrite, LossBeforeAKeyPictureReachesThePicturesShownBeforeItH264) {
    const GroupVariant variants[] = {
        {"open groups, 2 B-pictures, AAC", {.sound = true, .bFrames = 2, .frames = 50, .gop = 24, .openGop = true}, true},
        {"open groups, 3 B-pictures",
         {.bFrames = 3, .frames = 50, .width = 160, .height = 120, .gop = 24, .openGop = true}, true},
        {"closed groups, 2 B-pictures, AAC", {.sound = true, .bFrames = 2, .frames = 50, .gop = 24}, false},
        {"no B-pictures", {.bFrames = 0, .frames = 50, .gop = 25}, false},
    };
    for (const auto& v : variants) ASSERT_NO_FATAL_FAILURE(ExpectLossBeforeAKeyPictureNamed(v));
}

// The same for H.265 (x265's groups are open).
TEST(CameraOverwrite, LossBeforeAKeyPictureReachesThePicturesShownBeforeItH265) {
    const GroupVariant variants[] = {
        {"2 B-pictures, AAC",
         {.codec = Codec::H265, .sound = true, .bFrames = 2, .frames = 50, .width = 160, .height = 120, .noise = 40,
          .gop = 24},
         true},
        {"3 B-pictures",
         {.codec = Codec::H265, .bFrames = 3, .frames = 50, .width = 160, .height = 120, .noise = 40, .gop = 24}, true},
    };
    for (const auto& v : variants) ASSERT_NO_FATAL_FAILURE(ExpectLossBeforeAKeyPictureNamed(v));
}

// A live clip A (AAC, its header whole) at 1 MiB of a 16 MiB card and a
// recording B whose movie header is zeroed (a raw stream) at 4 MiB, with a
// copy of A's first 16 KiB (its boxes and first pictures) written over B from
// a 4 KiB boundary near its middle. Deep method, H.264 with sets before every
// key picture (B's stream carries its own) and H.265: the copy's boxes are
// A's, so B's pictures come back in one export that shows none of A's; A
// comes back whole in the top class, and the line naming the copy begins at
// its first box.
TEST(CameraOverwrite, CopyOfAFilesHeadInsideARawStreamLeavesItOneExport) {
    fixtures::TempDir dir;
    const Encoder encoders[] = {kEncoders[1], kEncoders[2]};
    constexpr uint64_t kA = 1 << 20, kB = 4 << 20;
    for (const auto& e : encoders) {
        SCOPED_TRACE(e.what);
        const std::string h = e.codec == Codec::H265 ? "5" : e.inBand ? "4i" : "4";
        const std::string a = dir / ("A" + h + ".MP4"), b = dir / ("B" + h + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 0, .frames = 50, .width = 160,
                                              .height = 120, .noise = 2, .headersInBand = e.inBand, .gop = 25},
                                             a));
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 2, .frames = 150, .width = 160,
                                              .height = 120, .noise = 40, .headersInBand = e.inBand, .gop = 25},
                                             b));
        const Bytes clipA = fixtures::ReadAll(a);
        Bytes clipB = fixtures::ReadAll(b);
        const auto moov = fixtures::FindTopBox(clipB, "moov");
        ASSERT_TRUE(moov.has_value());
        std::fill_n(clipB.begin() + long(moov->offset), moov->size, uint8_t(0));
        ASSERT_GT(clipA.size(), 4 * 4096u);
        ASSERT_GT(clipB.size(), 16 * 4096u);
        const Bytes head(clipA.begin(), clipA.begin() + 4096);
        const uint64_t copyAt = (kB + clipB.size() / 2) / 4096 * 4096;
        std::set<std::string> picturesA, picturesB;
        for (const auto& x : fixtures::Md5Column(fixtures::VideoFrameMd5(a))) picturesA.insert(x);
        for (const auto& x : fixtures::Md5Column(fixtures::VideoFrameMd5(b))) picturesB.insert(x);
        CardTask t(16 << 20, true);
        t.Plant(int64_t(kA), clipA);
        t.Plant(int64_t(kB), clipB);
        t.Plant(int64_t(copyAt), head);
        t.New(16, e.codec, 512);
        size_t holdingA = 0, holdingB = 0;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            size_t ofA = 0, ofB = 0;
            for (const auto& x : fixtures::Md5Column(fixtures::VideoFrameMd5(path))) {
                ofA += picturesA.count(x);
                ofB += picturesB.count(x);
            }
            holdingA += ofA > 0;
            holdingB += ofB > 0;
            if (ofA > 0) {
                EXPECT_EQ(ofB, 0u) << path;
                EXPECT_EQ(ofA, picturesA.size()) << path;
                EXPECT_EQ(f.fileClass, 32) << path;
            }
        }
        EXPECT_EQ(holdingA, 1u);
        EXPECT_EQ(holdingB, 1u);
        const auto lines = LinesWith(t, "Copy of a file's start at bytes " + std::to_string(copyAt) + "-");
        EXPECT_EQ(lines.size(), 1u);
    }
}

// A deleted clip A (AAC, its header whole) at 1 MiB of a 16 MiB card and a
// recording B whose movie header is zeroed (a raw stream) at 4 MiB, with a
// copy of B's first 16 KiB (its boxes and first pictures) written over A
// from a 4 KiB boundary near its middle. Deep method, H.264 with sets before
// every key picture, and H.265: B's pictures come back in one export, the
// copy in none.
TEST(CameraOverwrite, CopyOfARawStreamsHeadInsideAFileIsNoExportOfItsOwn) {
    fixtures::TempDir dir;
    const struct {
        const char* what;
        Codec codec;
    } encoders[] = {
        {"H.264, sets before every key picture", Codec::H264},
        {"H.265", Codec::H265},
    };
    constexpr uint64_t kA = 1 << 20, kB = 4 << 20;
    for (const auto& e : encoders) {
        SCOPED_TRACE(e.what);
        const std::string h = e.codec == Codec::H265 ? "5" : "4";
        const std::string a = dir / ("A" + h + ".MP4"), b = dir / ("B" + h + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 0, .frames = 100, .width = 160,
                                              .height = 120, .noise = 30, .headersInBand = true, .gop = 25},
                                             a));
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = e.codec, .sound = true, .bFrames = 2, .frames = 100, .width = 160,
                                              .height = 120, .noise = 40, .headersInBand = true, .gop = 25},
                                             b));
        const Bytes clipA = fixtures::ReadAll(a);
        Bytes clipB = fixtures::ReadAll(b);
        const auto moov = fixtures::FindTopBox(clipB, "moov");
        ASSERT_TRUE(moov.has_value());
        std::fill_n(clipB.begin() + long(moov->offset), moov->size, uint8_t(0));
        ASSERT_GT(clipA.size(), 4 * 16384u);
        ASSERT_GT(clipB.size(), 4 * 16384u);
        const Bytes head(clipB.begin(), clipB.begin() + 16384);
        const uint64_t copyAt = (kA + clipA.size() / 2) / 4096 * 4096;
        std::set<std::string> picturesB;
        for (const auto& x : fixtures::Md5Column(fixtures::VideoFrameMd5(b))) picturesB.insert(x);
        CardTask t(16 << 20, true);
        t.Plant(int64_t(kA), clipA);
        t.Plant(int64_t(kB), clipB);
        t.Plant(int64_t(copyAt), head);
        t.New(16, e.codec, 512);
        size_t holdingB = 0;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            size_t ofB = 0;
            for (const auto& x : fixtures::Md5Column(fixtures::VideoFrameMd5(path))) ofB += picturesB.count(x);
            holdingB += ofB > 0;
        }
        EXPECT_EQ(holdingB, 1u);
        // Where the walk meets the copy's pictures (no sample of A placed over them), a line names them.
        for (const auto& line : LinesWith(t, "Copy of a raw stream's start at bytes ")) {
            const uint64_t from = std::stoull(line.substr(line.find(" at bytes ") + 10));
            EXPECT_TRUE(from >= copyAt && from < copyAt + 4096) << line;
        }
    }
}
