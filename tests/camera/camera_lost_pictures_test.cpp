// Exports whose pictures are missing or may not decode as recorded name every
// one of them, by number and seconds, in their line and in the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "camera/engine/camera_lost_pictures.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/report_page.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

// `file` as a camcorder leaves it when its power fails: the media data box's
// size 0 and no movie header after it. `mediaAt` is where that box begins.
void CutAsUnfinished(fixtures::Bytes& file, uint64_t& mediaAt) {
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    const auto moov = fixtures::FindTopBox(file, "moov");
    ASSERT_TRUE(mdat && moov && moov->offset > mdat->offset && mdat->headerSize == 8);
    std::fill_n(file.begin() + long(mdat->offset), 4, uint8_t(0));
    file.resize(size_t(moov->offset));
    mediaAt = mdat->offset;
}

}  // namespace

// Two clips of a two-channel recorder written at once on a FAT32 card of
// 4 KiB clusters, their clusters interleaved 8 at a time, deep method: each
// clip comes back, and each export from a movie header names every picture of its clip that it does not
// show as recorded (missing, or taken from the other clip's clusters), and
// names no more pictures than the clip has; the report lists it. A doorbell's
// H.265 clip (15 fps, a key picture every 4 s, AAC at 16 kHz) beside another;
// an H.264 pair.
TEST(CameraLostPictures, InterleavedClipsNameEveryPictureNotAsRecorded) {
    const struct {
        const char* what;
        Codec codec;
        CameraClip first, second;
    } cards[] = {
        {"doorbell H.265", Codec::H265,
         {.codec = Codec::H265, .sound = true, .bFrames = 0, .frames = 150, .rateNum = 15, .gop = 60},
         {.codec = Codec::H265, .sound = true, .bFrames = 0, .frames = 120, .noise = 16, .rateNum = 15, .gop = 60}},
        {"H.264", Codec::H264,
         {.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 100},
         {.codec = Codec::H264, .bFrames = 0, .frames = 90, .noise = 16}},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string a = dir / "A.MP4", b = dir / "B.MP4";
        ASSERT_TRUE(fixtures::MakeCameraClip(c.first, a));
        ASSERT_TRUE(fixtures::MakeCameraClip(c.second, b));
        constexpr int64_t kCard = 34 << 20;
        CardTask t(kCard);
        fixtures::FatCard fat(t.imagePath, kCard, 8);
        ASSERT_TRUE(fat.ok());
        const uint64_t end = fat.WriteInterleaved(fat.DataStart() + (1 << 20), fixtures::ReadAll(a),
                                                  fixtures::ReadAll(b), 8 * fat.ClusterSize());
        t.New(16, c.codec, fat.ClusterSize());
        t.engine->task.length = end + (1 << 20);
        const auto files = t.Run();
        size_t index = 0, named = 0;
        bool exportedA = false, exportedB = false;
        for (const auto& f : files) {
            ++index;
            if (f.fileClass == 1) continue;
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            // The clip it is rebuilt from: the one it shows more pictures of.
            const auto wrongA = WrongPictures(a, path), wrongB = WrongPictures(b, path);
            const size_t picturesA = fixtures::VideoFrameMd5(a).size(), picturesB = fixtures::VideoFrameMd5(b).size();
            const bool isA = picturesA - wrongA.size() >= picturesB - wrongB.size();
            const auto& wrong = isA ? wrongA : wrongB;
            (isA ? exportedA : exportedB) = true;
            const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
            ASSERT_LE(lines.size(), 1u);
            const std::set<size_t> said = lines.empty() ? std::set<size_t>{} : NamedPictures(lines[0]);
            for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named: " << path;
            if (!said.empty()) {
                EXPECT_LT(*said.rbegin(), isA ? picturesA : picturesB);
            }
            if (lines.empty()) continue;
            ++named;
            const std::string report = t.dir / ("Report_" + std::to_string(index) + ".html");
            ASSERT_TRUE(t.engine->WriteTaskReport(report));
            const std::string page = fixtures::DecodeUtf16Page(fixtures::ReadAll(report));
            const std::string text = lines[0].substr(lines[0].find(path) + path.size() + 2);
            EXPECT_NE(page.find(fixtures::ReportRow({std::to_string(index), "Exported with pictures lost", text})),
                      std::string::npos);
        }
        // The card costs pictures: at least one export names them. Each
        // clip has an export: none is left out without a line.
        EXPECT_GE(named, 1u);
        EXPECT_TRUE(exportedA && exportedB);
    }
}

// A clip broken once on a blank card of 512-byte blocks, inside its last
// picture past the picture's first unit's head: 32 KiB of another file
// (bytes with no zero among them, as compressed data holds) lie between its
// two pieces, and read on as the picture's last unit. Deep method: nothing
// after that picture shows where its bytes go on, so the clip's export names
// it, and every other picture that does not decode as recorded.
TEST(CameraLostPictures, LastPictureRunningPastItsRunIsNamed) {
    const struct {
        const char* what;
        fixtures::CameraClip clip;
    } clips[] = {
        {"x264, 3 B-pictures, AAC", {.sound = true, .bFrames = 3, .frames = 60, .gop = 12}},
        {"x264, no B-pictures", {.bFrames = 0, .frames = 60, .gop = 25}},
        {"x265, 2 B-pictures, AAC", {.codec = Codec::H265, .sound = true, .bFrames = 2, .frames = 60, .noise = 30}},
    };
    std::mt19937 random(94);
    std::vector<uint8_t> other(32 << 10);
    for (uint8_t& x : other) x = uint8_t(1 + random() % 255);
    constexpr uint64_t kAt = 1 << 20;
    for (const auto& c : clips) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string a = dir / "A.MP4";
        ASSERT_TRUE(fixtures::MakeCameraClip(c.clip, a));
        const auto clip = fixtures::ReadAll(a);
        const auto packets = fixtures::FfprobeVideoPackets(a);
        ASSERT_FALSE(packets.empty());
        const uint64_t from = uint64_t(packets.back().pos), to = from + packets.back().size;
        const uint64_t cut = (to - 64) / 512 * 512;
        ASSERT_GE(cut, from + 64);
        CardTask t(8 << 20, true);
        t.Plant(int64_t(kAt), std::vector<uint8_t>(clip.begin(), clip.begin() + long(cut)));
        t.Plant(int64_t(kAt + cut), other);
        t.Plant(int64_t(kAt + cut + other.size()), std::vector<uint8_t>(clip.begin() + long(cut), clip.end()));
        t.New(16, c.clip.codec, 512);
        bool found = false;
        for (const auto& f : t.Run()) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            const auto wrong = WrongPictures(a, path);
            if (wrong.size() > packets.size() / 2) continue;
            found = true;
            const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
            ASSERT_EQ(lines.size(), 1u);
            // The line numbers pictures in decoding order.
            const auto order = DecodingOrder(a);
            ASSERT_EQ(order.size(), packets.size());
            std::set<size_t> said;
            for (const size_t k : NamedPictures(lines[0]))
                if (k < order.size()) said.insert(order[k].shown);
            EXPECT_TRUE(said.count(order.back().shown)) << lines[0];
            for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named: " << lines[0];
        }
        EXPECT_TRUE(found);
    }
}

// Which pictures a line names, and why: a picture lost spreads to those
// decoded after it up to the next key picture, never past it; seconds from
// the clip's timing.
TEST(CameraLostPictures, LossSpreadsToTheNextKeyPictureOnly) {
    using S = PictureState;
    constexpr S W = S::kWhole, N = S::kNotFound, D = S::kDoubtful;
    const struct {
        const char* what;
        std::vector<S> states;
        std::vector<uint32_t> keys;
        std::string text;
        std::vector<uint32_t> leading = {};  // shown before the key picture decoded last before them
    } cases[] = {
        {"all whole", {W, W, W}, {1}, ""},
        {"a key lost costs its group", {N, W, W, W, W, W}, {1, 4},
         "3 of its 6 pictures may not be as recorded: pictures 0-2 (0.00-0.60 s); 1 not found on the card (their "
         "place filled from the bytes around it, zeros where those are another file's), 2 decoded after such a "
         "picture, before the next key picture"},
        {"a doubtful picture inside a group", {W, W, D, W, W, W}, {1, 5},
         "2 of its 6 pictures may not be as recorded: pictures 2-3 (0.40-0.80 s); 1 placed without certainty, 1 "
         "decoded after such a picture, before the next key picture"},
        {"every picture a key", {W, N, W, D}, {},
         "2 of its 4 pictures may not be as recorded: pictures 1 (0.20-0.40 s), 3 (0.60-0.80 s); 1 not found on the "
         "card (their place filled from the bytes around it, zeros where those are another file's), 1 placed "
         "without certainty"},
        {"a loss before an open group's key reaches the pictures shown before it", {W, N, W, W, W, W, W}, {1, 4},
         "4 of its 7 pictures may not be as recorded: pictures 1-2 (0.20-0.60 s), 4-5 (0.80-1.20 s); 1 not found on "
         "the card (their place filled from the bytes around it, zeros where those are another file's), 3 decoded "
         "after such a picture, before the next key picture",
         {5, 6}},
        {"a key's leading pictures after a whole group are whole", {W, W, W, W, W, N, W}, {1, 4},
         "2 of its 7 pictures may not be as recorded: pictures 5-6 (1.00-1.40 s); 1 not found on the card (their "
         "place filled from the bytes around it, zeros where those are another file's), 1 decoded after such a "
         "picture, before the next key picture",
         {5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LostPicturesText(SpreadPictureLoss(c.states, c.keys, c.leading), 5, 1), c.text);
    }
}

// An x264 clip of open groups (medium preset, 2 B-pictures, AAC) whose head
// is zeroed on a blank card from its start to past its first picture, the
// IDR picture: deep method, header after the data. With the encoder's SEI
// kept, each later group's intra picture carries a recovery point and
// decoding starts again there; with it dropped (a camera that writes no SEI)
// a decoder meets no IDR picture or recovery point again and shows none of
// the pictures after the loss. Either way the export names every picture
// that does not decode as recorded; with the SEI kept, not the last group.
TEST(CameraLostPictures, OpenGroupsWithoutRecoveryPointsNameThePicturesAfterALostIdr) {
    fixtures::TempDir dir;
    constexpr uint64_t kAt = 1 << 20;
    for (const bool seiKept : {true, false}) {
        SCOPED_TRACE(seiKept ? "the encoder's SEI kept" : "the encoder's SEI dropped");
        const std::string a = dir / (seiKept ? "A.MP4" : "B.MP4");
        ASSERT_TRUE(fixtures::RunWritingFile(
            std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                        "-f lavfi -i sine=frequency=500:sample_rate=16000:duration=2 -map 0:v -map 1:a "
                        "-vf noise=alls=12:allf=t -pix_fmt yuv420p -threads 1 -c:v libx264 -preset medium -g 12 -bf 2 "
                        "-x264-params scenecut=0:open-gop=1 ") +
                (seiKept ? "" : "-bsf:v filter_units=remove_types=6 ") + "-c:a aac -b:a 24k -f mp4 {out}",
            a));
        const auto packets = fixtures::FfprobeVideoPackets(a);
        ASSERT_EQ(packets.size(), 50u);
        fixtures::Bytes clip = fixtures::ReadAll(a);
        const uint64_t lost = (uint64_t(packets[0].pos) + packets[0].size + 511) / 512 * 512;
        ASSERT_LT(lost, uint64_t(packets[1].pos) + packets[1].size);
        std::fill(clip.begin(), clip.begin() + long(lost), uint8_t(0));
        CardTask t(8 << 20, true);
        t.Plant(int64_t(kAt), clip);
        t.New(16, Codec::H264, 512);
        const auto files = t.Run();
        ASSERT_EQ(files.size(), 1u);
        const std::string path = t.Export(files[0]);
        ASSERT_FALSE(path.empty());
        const auto wrong = WrongPictures(a, path);
        const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
        ASSERT_EQ(lines.size(), 1u);
        const auto order = DecodingOrder(a);
        ASSERT_EQ(order.size(), packets.size());
        std::set<size_t> said;
        for (const size_t k : NamedPictures(lines[0]))
            if (k < order.size()) said.insert(order[k].shown);
        for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named: " << lines[0];
        if (seiKept) {
            EXPECT_FALSE(said.count(order.back().shown)) << lines[0];
        } else {
            EXPECT_TRUE(wrong.count(order.back().shown));
        }
    }
}

// A phone's 3GP (H.264 Baseline 320x240 at 15 fps, AAC mono at 8 kHz) and a
// security camera's MP4 (H.264 in 10 s groups, AAC at 8 kHz) recorded at once
// on a FAT32 card of 32 KiB clusters and an exFAT card of 128 KiB clusters,
// their clusters interleaved in 128 KiB runs. By the deep and the fast method,
// each clip has an export, and each names every picture it does not show as
// recorded: the fast method's export of a file whose header lists more than
// its first run holds says which pictures are not there, and is below the top
// class. Judged by one decoder thread: frame threads decode pictures around a
// damaged one differently on each machine.
TEST(CameraLostPictures, ClipsWrittenAtOnceNameEveryPictureNotAsRecordedByBothMethods) {
    fixtures::TempDir dir;
    const std::string phone = dir / "PHONE.3GP", camera = dir / "CAM.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.sound = true, .bFrames = 0, .frames = 150, .rateNum = 15, .gop = 30,
                                          .soundRate = 8000, .baseline = true, .threeGp = true},
                                         phone));
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.sound = true, .bFrames = 0, .frames = 150, .noise = 16, .gop = 250, .soundRate = 8000}, camera));
    const std::string clips[] = {phone, camera};
    size_t pictures[2];
    for (int k = 0; k < 2; ++k) pictures[k] = fixtures::VideoFrameMd5OneThread(clips[k]).size();
    for (const bool exfat : {false, true}) {
        for (const uint8_t method : {uint8_t(16), uint8_t(1)}) {
            SCOPED_TRACE(std::string(exfat ? "exFAT" : "FAT32") + " method " + std::to_string(method));
            const uint32_t cluster = exfat ? 131072 : 32768;
            CardTask t(1 << 20);
            uint64_t at = 0;
            if (exfat) {
                fixtures::ExFatCard card(t.imagePath, 64 << 20, cluster);
                ASSERT_TRUE(card.ok);
                at = card.Cluster(10);
                t.imageSize = 64 << 20;
            } else {
                // mtools' FAT32 wants 65525 clusters: a sparse image of which the task reads the clips' part.
                fixtures::FatCard fat(t.imagePath, int64_t(2200) << 20, int(cluster / 512));
                ASSERT_TRUE(fat.ok());
                ASSERT_EQ(fat.ClusterSize(), cluster);
                at = fat.DataStart() + 10 * cluster;
                t.imageSize = int64_t(2200) << 20;
            }
            t.device->size = uint64_t(t.imageSize);
            const uint64_t end = fixtures::WriteInterleavedAt(t.imagePath, at, fixtures::ReadAll(camera),
                                                              fixtures::ReadAll(phone), 128 << 10);
            t.New(method, Codec::H264, cluster);
            t.engine->task.length = end + (1 << 20);
            bool exported[2] = {false, false};
            for (const auto& f : t.Run()) {
                if (f.fileClass == 1) continue;
                const std::string path = t.Export(f);
                ASSERT_FALSE(path.empty());
                // The clip it comes from: the one it shows more pictures of.
                std::set<size_t> wrong[2];
                for (int k = 0; k < 2; ++k) wrong[k] = WrongPictures(clips[k], path);
                const int c = pictures[0] - wrong[0].size() >= pictures[1] - wrong[1].size() ? 0 : 1;
                exported[c] = true;
                SCOPED_TRACE(clips[c]);
                // A fast file lies in one piece from its media data: here only its first run does.
                if (method == 1) EXPECT_FALSE(wrong[c].empty());
                if (wrong[c].empty()) continue;
                EXPECT_LT(f.fileClass, 32);
                const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
                ASSERT_EQ(lines.size(), 1u);
                const std::set<size_t> said = NamedPictures(lines[0]);
                for (const size_t k : wrong[c]) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
                EXPECT_LT(*said.rbegin(), pictures[c]);
            }
            EXPECT_TRUE(exported[0] && exported[1]);
        }
    }
}

// A camcorder's unfinished MOV (H.264 with B-frames at 29.97 fps, 16-bit
// big-endian stereo PCM, a timecode track; its movie header never written,
// its media data box of size 0) beside a whole clip of the same settings, on
// a FAT32 and an exFAT card, deep method: the raw stream's export holds every
// picture as recorded, those between two sound chunks wider than the join gap
// and the last one included.
TEST(CameraLostPictures, UnfinishedCamcorderMovComesBackWithEveryPicture) {
    fixtures::TempDir dir;
    const std::string whole = dir / "C0001.MOV", recorded = dir / "RECORDED.MOV", cut = dir / "C0002.MOV";
    const CameraClip camcorder{.mov = true, .sound = true, .bFrames = 3, .frames = 90, .width = 640, .height = 360,
                               .rateNum = 30000, .rateDen = 1001, .gop = 15, .camcorderSound = true};
    CameraClip first = camcorder;
    first.frames = 15;
    first.noise = 14;
    ASSERT_TRUE(fixtures::MakeCameraClip(first, whole));
    ASSERT_TRUE(fixtures::MakeCameraClip(camcorder, recorded));
    fixtures::Bytes file = fixtures::ReadAll(recorded);
    uint64_t mediaAt = 0;
    ASSERT_NO_FATAL_FAILURE(CutAsUnfinished(file, mediaAt));
    fixtures::WriteAll(cut, file);
    const size_t pictures = fixtures::VideoFrameMd5OneThread(recorded).size();
    for (const bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "exFAT" : "FAT32");
        const uint32_t cluster = exfat ? 131072 : 32768;
        CardTask t(1 << 20);
        if (exfat) {
            fixtures::ExFatCard card(t.imagePath, 64 << 20, cluster);
            ASSERT_TRUE(card.ok);
            const fixtures::Bytes a = fixtures::ReadAll(whole);
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(card.Cluster(10)), a));
            ASSERT_TRUE(fixtures::WriteBytesAt(
                t.imagePath, int64_t(card.Cluster(10 + (a.size() + cluster - 1) / cluster)), file));
            t.imageSize = 64 << 20;
        } else {
            fixtures::FatCard fat(t.imagePath, int64_t(2200) << 20, int(cluster / 512));
            ASSERT_TRUE(fat.ok());
            ASSERT_TRUE(fat.Copy(whole, "C0001.MOV"));
            ASSERT_TRUE(fat.Copy(cut, "C0002.MOV"));
            t.imageSize = int64_t(2200) << 20;
        }
        t.device->size = uint64_t(t.imageSize);
        t.New(16, Codec::H264, cluster);
        t.engine->task.length = 64 << 20;
        size_t streams = 0;
        for (const auto& f : t.Run()) {
            if (f.fileClass != 1) continue;
            ++streams;
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(fixtures::VideoFrameMd5OneThread(path).size(), pictures);
            EXPECT_EQ(WrongPictures(recorded, path), std::set<size_t>{});
        }
        EXPECT_EQ(streams, 1u);
    }
}

// The fast method pairs a movie header with its file's start and media data:
// a camcorder's unfinished MOV (no movie header, its media data box of size
// 0) gives it nothing to list. Written right before a whole clip of the same
// camera (the same head boxes), the fast method lists the whole clip alone,
// exact and in the top class, and none of the unfinished clip's bytes go into it.
TEST(CameraLostPictures, FastMethodListsNothingFalseBesideAnUnfinishedCamcorderMov) {
    fixtures::TempDir dir;
    const std::string whole = dir / "C0002.MOV", recorded = dir / "RECORDED.MOV";
    const CameraClip camcorder{.mov = true, .sound = true, .bFrames = 3, .frames = 60, .width = 640, .height = 360,
                               .rateNum = 30000, .rateDen = 1001, .gop = 15, .camcorderSound = true};
    CameraClip second = camcorder;
    second.frames = 30;
    second.noise = 14;
    ASSERT_TRUE(fixtures::MakeCameraClip(camcorder, recorded));
    ASSERT_TRUE(fixtures::MakeCameraClip(second, whole));
    fixtures::Bytes cut = fixtures::ReadAll(recorded);
    uint64_t mediaAt = 0;
    ASSERT_NO_FATAL_FAILURE(CutAsUnfinished(cut, mediaAt));
    const fixtures::Bytes clip = fixtures::ReadAll(whole);
    // Pieces of the unfinished clip's media data that the whole clip does not hold.
    std::vector<fixtures::Bytes> pieces;
    for (size_t at = mediaAt + 4096; at + 64 <= cut.size(); at += cut.size() / 24) {
        const fixtures::Bytes piece(cut.begin() + long(at), cut.begin() + long(at + 64));
        if (std::search(clip.begin(), clip.end(), piece.begin(), piece.end()) == clip.end()) pieces.push_back(piece);
    }
    ASSERT_GE(pieces.size(), 12u);
    CardTask t(16 << 20, true);
    constexpr uint64_t kAt = 1 << 20;
    const uint64_t clipAt = (kAt + cut.size() + 32767) / 32768 * 32768;
    t.Plant(int64_t(kAt), cut);
    t.Plant(int64_t(clipAt), clip);
    t.New(1, Codec::H264, 32768);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fileClass, 32);
    const std::string path = t.Export(files[0]);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(WrongPictures(whole, path), std::set<size_t>{});
    const fixtures::Bytes exported = fixtures::ReadAll(path);
    for (const auto& p : pieces)
        EXPECT_EQ(std::search(exported.begin(), exported.end(), p.begin(), p.end()), exported.end())
            << "the unfinished clip's bytes exported";
}
