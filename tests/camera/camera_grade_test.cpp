// Grades of files found on FAT32 camera cards: an intact clip is in the top
// class whatever its codec, box order or method; a clip whose samples had to be
// chosen among several, or whose pieces were joined on trust, is below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"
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

// Every rebuilt or fast-path file exported once, with its decoded frames and sound packets.
struct Exported {
    LoadedFileEntry entry;
    std::vector<std::string> frames, sound;
};

std::vector<Exported> ExportFiles(CardTask& t, const std::vector<LoadedFileEntry>& files) {
    std::vector<Exported> out;
    for (const auto& f : files) {
        if (t.engine->task.parseMethod != 1) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (!r || !r->IsRebuilt()) continue;
        }
        const std::string path = t.Export(f);
        if (path.empty()) continue;
        out.push_back({f, fixtures::VideoFrameMd5(path), fixtures::SoundPacketMd5(path)});
        fs::remove(path);
    }
    return out;
}

// The file whose export decodes to the clip, frame for frame and packet for packet.
const LoadedFileEntry* ExportedAs(const std::vector<Exported>& exports, const Clip& c) {
    for (const auto& e : exports)
        if (e.frames == c.frames && e.sound == c.sound) return &e.entry;
    return nullptr;
}

}  // namespace

namespace {

struct IntactCase {
    const char* name;
    size_t clip;  // 0 movie header last, 1 first
    uint8_t method;
    size_t references;  // the first this many of the four
};

// Intact clips of the codec (moov last and moov first, with sound, with and
// without B-frames) copied to a card and deleted: every method lists the clip
// in the top class, and its export is the clip frame for frame. Each case runs
// on a card of one clip.
void ExpectIntactClipsInTheTopClass(Codec codec, const std::vector<IntactCase>& cases) {
    fixtures::TempDir dir;
    Clip clips[] = {{"A.MP4", {.codec = codec, .sound = true, .bFrames = 2, .frames = 30}, {}, {}, {}},
                    {"B.MOV", {.codec = codec, .mov = true, .sound = true, .moovFirst = true, .bFrames = 0,
                               .frames = 24}, {}, {}, {}}};
    for (auto& c : clips) ASSERT_TRUE(Make(c, dir.Str())) << c.name;
    // References: one of the same settings, and three of others.
    size_t wanted = 0;
    for (const IntactCase& k : cases) wanted = std::max(wanted, k.references);
    std::vector<std::string> references;
    for (int k = 0; k < int(wanted); ++k) {
        references.push_back(dir / ("R" + std::to_string(k) + (k % 2 ? ".MOV" : ".MP4")));
        ASSERT_TRUE(fixtures::MakeCameraClip({.codec = codec, .mov = k % 2 == 1, .sound = k < 2, .moovFirst = k >= 2,
                                              .bFrames = k % 3, .frames = 10, .noise = 12 + 2 * k},
                                             references.back()));
    }
    for (const IntactCase& k : cases) {
        SCOPED_TRACE(k.name);
        const Clip& c = clips[k.clip];
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        ASSERT_TRUE(fat.ok());
        ASSERT_TRUE(fat.Copy(c.path, c.name));
        ASSERT_TRUE(fat.Delete(c.name));
        ASSERT_TRUE(fat.ZeroTables());
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        t.New(k.method, codec, 512);
        // The clip lies in the first MiBs of the data area.
        t.engine->task.length = fat.DataStart() + (3 << 20);
        t.engine->sampleFileList.assign(references.begin(), references.begin() + long(k.references));
        const auto exports = ExportFiles(t, t.Run());
        const LoadedFileEntry* f = ExportedAs(exports, c);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(int(f->fileClass), int(kTopClass));
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

}  // namespace

// Across the two tables every method meets both codecs and both layouts.
TEST(CameraGrades, IntactH264ClipsAreInTheTopClassThroughEveryMethod) {
    ExpectIntactClipsInTheTopClass(Codec::H264, {{"moov last, method 0", 0, 0, 0},
                                                 {"moov first, method 1", 1, 1, 0},
                                                 {"moov last, method 2, one reference", 0, 2, 1},
                                                 {"moov first, method 3", 1, 3, 0}});
}

TEST(CameraGrades, IntactH265ClipsAreInTheTopClassThroughEveryMethod) {
    ExpectIntactClipsInTheTopClass(Codec::H265, {{"moov first, method 0", 1, 0, 0},
                                                 {"moov last, method 1", 0, 1, 0},
                                                 {"moov first, method 2, four references", 1, 2, 4},
                                                 {"moov last, method 3", 0, 3, 0}});
}

// A pro camera's MOV (H.264 4:2:2 10-bit, 24-bit PCM) whose timecode track
// has one 4-byte sample at the head of the media data, before the first
// picture, and the same clip without that track: by the fast and the deep
// method each is in the top class and exports frame for frame.
TEST(CameraGrades, TimecodeSampleBeforeTheFirstPictureKeepsTheTopClass) {
    fixtures::TempDir dir;
    const CameraClip pro{.codec = Codec::H264, .mov = true, .sound = true, .bFrames = 2, .frames = 30,
                         .noise = 12, .proCamera = true};
    Clip clip{"T.MOV", pro, {}, {}, {}};
    ASSERT_TRUE(Make(clip, dir.Str()));
    // The timecode sample lies right after the media data box's header.
    const Bytes bytes = fixtures::ReadAll(clip.path);
    const auto mdat = fixtures::FindTopBox(bytes, "mdat");
    ASSERT_TRUE(mdat.has_value());
    ASSERT_EQ(fixtures::FfprobeVideoPackets(clip.path).at(0).pos, int64_t(mdat->offset + 8 + 4));
    Clip plain{"P.MOV", pro, dir / "P.MOV", {}, {}};
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -nostdin -loglevel error -y -i '" + clip.path +
                                             "' -map 0:v -map 0:a -c copy -write_tmcd 0 -f mov {out}",
                                         plain.path));
    plain.frames = fixtures::VideoFrameMd5(plain.path);
    plain.sound = fixtures::SoundPacketMd5(plain.path);
    ASSERT_EQ(plain.frames, clip.frames);
    CameraClip other = pro;
    other.noise = 20;
    other.frames = 10;
    const std::string reference = dir / "R.MOV";
    ASSERT_TRUE(fixtures::MakeCameraClip(other, reference));
    for (const Clip* c : {&clip, &plain}) {
        for (const uint8_t method : {uint8_t(1), uint8_t(2)}) {
            SCOPED_TRACE(c->name + (method == 1 ? ", fast" : ", deep"));
            FatCardTask t(kCardSize);
            ASSERT_GT(t.Copy(c->path, c->name), 0);
            t.New(method, Codec::H264, 512);
            t.engine->task.length = t.fat.DataStart() + (3 << 20);
            if (method == 2) t.engine->sampleFileList = {reference};
            const auto exports = ExportFiles(t, t.Run());
            const LoadedFileEntry* f = ExportedAs(exports, *c);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(int(f->fileClass), int(kTopClass));
        }
    }
}

// An intact clip and a copy of it with random bytes inside three of its
// pictures (a file saved twice, one copy damaged), on one card in either
// order: by the fast and the deep method the intact one is listed in the top
// class and exports frame for frame; the deep method, whose samples fit both
// copies, says it is rebuilt from the copy that lies with its header.
TEST(CameraGrades, IntactClipBesideADamagedCopyOfItselfIsInTheTopClass) {
    fixtures::TempDir dir;
    Clip clip{"C.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 30}, {}, {}, {}};
    ASSERT_TRUE(Make(clip, dir.Str()));
    Bytes damaged = fixtures::ReadAll(clip.path);
    const auto moov = fixtures::FindTopBox(damaged, "moov");
    ASSERT_TRUE(moov.has_value());
    const auto packets = fixtures::FfprobeVideoPackets(clip.path);
    ASSERT_EQ(packets.size(), 30u);
    std::mt19937 rng(9);
    for (const size_t k : {5u, 12u, 21u}) {
        ASSERT_GT(packets[k].size, 64u);
        for (uint64_t b = 0; b < 16; ++b) damaged[uint64_t(packets[k].pos) + packets[k].size / 2 + b] = uint8_t(rng());
    }
    const std::string damagedPath = dir / "D.MP4";
    fixtures::WriteAll(damagedPath, damaged);
    ASSERT_NE(fixtures::VideoFrameMd5(damagedPath), clip.frames);
    const std::string reference = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 10, .noise = 20},
                                         reference));
    for (const bool damagedFirst : {true, false}) {
        for (const uint8_t method : {uint8_t(1), uint8_t(2)}) {
            SCOPED_TRACE(std::string(damagedFirst ? "damaged copy first" : "intact clip first") +
                         (method == 1 ? ", fast" : ", deep"));
            FatCardTask t(kCardSize);
            const int64_t first = t.Copy(damagedFirst ? damagedPath : clip.path, damagedFirst ? "D.MP4" : "C.MP4");
            const int64_t second = t.Copy(damagedFirst ? clip.path : damagedPath, damagedFirst ? "C.MP4" : "D.MP4");
            ASSERT_GT(first, 0);
            ASSERT_GT(second, 0);
            const uint64_t header = uint64_t(damagedFirst ? second : first) + moov->offset;
            t.New(method, Codec::H264, 512);
            t.engine->task.length = t.fat.DataStart() + (3 << 20);
            if (method == 2) t.engine->sampleFileList = {reference};
            const auto exports = ExportFiles(t, t.Run());
            const LoadedFileEntry* f = ExportedAs(exports, clip);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(int(f->fileClass), int(kTopClass));
            if (method == 2) {
                EXPECT_EQ(LinesWith(t, "Copies: the clip of the movie header at offset " + std::to_string(header) +
                                           " is rebuilt from its own copy")
                              .size(),
                          1u);
            }
        }
    }
}

namespace {

// Reads of the image that touch [gBadFrom, gBadTo) fail, as on a bad sector.
int64_t gBadFrom = 0, gBadTo = 0;
bool FailBadRange(const std::string&, int64_t offset, int64_t length) {
    return offset < gBadTo && offset + length > gBadFrom;
}


}  // namespace

// A clip behind an unreadable range after its 70th frame: the deep scan
// reads around the bad sectors, so every sample before the range is placed
// and exact, the sound is kept, the range is zeros and logged, and the file
// is below the top class.
TEST(CameraGrades, UnreadableRangeKeepsTheSamplesAroundIt) {
    fixtures::TempDir dir;
    Clip c{"U.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 150}, {}, {}, {}};
    ASSERT_TRUE(Make(c, dir.Str()));
    const auto packets = fixtures::FfprobeVideoPackets(c.path);
    ASSERT_EQ(packets.size(), 150u);
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(c.path, c.name));
    const int64_t at = fat.FileOffset(c.name);
    ASSERT_GT(at, 0);
    ASSERT_TRUE(fat.Delete(c.name));
    ASSERT_TRUE(fat.ZeroTables());
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    // From the first sector wholly after the 70th frame, 32 KiB: across a scan step's border.
    gBadFrom = (at + packets[69].pos + packets[69].size + 511) / 512 * 512;
    gBadTo = gBadFrom + 32768;
    platform::RawDevice::SetFaultHookForTesting(FailBadRange);
    t.New(16, Codec::H264, 512);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 1u);
    const std::string out = t.Export(files[0]);
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    ASSERT_FALSE(out.empty());
    EXPECT_LT(int(files[0].fileClass), int(kTopClass));
    // The frames shown before the range are exact (70 less the two B-frames
    // that may wait for a picture after it), and every sound packet is kept.
    const auto got = fixtures::Md5Column(fixtures::VideoFrameMd5(out));
    const auto want = fixtures::Md5Column(c.frames);
    ASSERT_GE(got.size(), 68u);
    for (size_t k = 0; k < 68; ++k) EXPECT_EQ(got[k], want[k]) << k;
    EXPECT_EQ(fixtures::SoundPacketMd5(out).size(), c.sound.size());
    // The sample data is the clip's, but for the range, which is zeros.
    const Bytes clip = fixtures::ReadAll(c.path), rebuilt = fixtures::ReadAll(out);
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    ASSERT_TRUE(mdat.has_value());
    ASSERT_GE(rebuilt.size(), mdat->offset + mdat->size);
    const int64_t badInFile = gBadFrom - at;
    size_t zeros = 0;
    for (size_t k = mdat->offset + mdat->headerSize; k < mdat->offset + mdat->size; ++k) {
        const bool bad = int64_t(k) >= badInFile && int64_t(k) < badInFile + 32768;
        zeros += bad;
        ASSERT_EQ(rebuilt[k], bad ? 0 : clip[k]) << k;
    }
    EXPECT_EQ(zeros, 32768u);
    const auto lines = t.frame.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error: Read error -> " + out + ": unreadable source bytes written as zeros at offset " +
                            std::to_string(gBadFrom) + " length 32768"),
              lines.end());
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

namespace {

using fixtures::ExFatCard;

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// A clip stored in two pieces, its first cluster before another clip and the
// rest after it (FAT32 with 64 KiB clusters, by mtools; exFAT with 32 KiB
// clusters): the samples that cross the first piece's end go on in the second
// piece, and both clips come back frame for frame. The break is certain only
// where one block border bears it out.
void ExpectSampleAcrossAPieceEndContinues(bool exfat) {
    fixtures::TempDir dir;
    Clip c{"C.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 60, .noise = 16}, {}, {}, {}};
    Clip b{"B.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 30, .noise = 10}, {}, {}, {}};
    ASSERT_TRUE(Make(c, dir.Str()));
    ASSERT_TRUE(Make(b, dir.Str()));
    const Bytes clip = fixtures::ReadAll(c.path), other = fixtures::ReadAll(b.path);
    {
        for (uint32_t blockSize : {512u, exfat ? 32768u : 65536u}) {
            SCOPED_TRACE(std::string(exfat ? "exFAT" : "FAT32") + " block " + std::to_string(blockSize));
            CardTask t(kCardSize);
            uint64_t cluster = 0;
            if (exfat) {
                ExFatCard card(t.imagePath, kCardSize, 32768);
                ASSERT_TRUE(card.ok);
                cluster = card.clusterSize;
                const uint64_t first = card.Cluster(20);
                ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(first), Bytes(clip.begin(), clip.begin() + cluster)));
                ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(first + cluster), other));
                ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(first + cluster + RoundUp(other.size(), cluster)),
                                                   Bytes(clip.begin() + cluster, clip.end())));
            } else {
                // mtools wants a FAT32 volume of at least 65525 clusters: 4 GiB, sparse,
                // of which the task reads the part the files lie in.
                constexpr int64_t kFat32Size = int64_t(4200) << 20;
                fixtures::FatCard fat(t.imagePath, kFat32Size, 128);
                ASSERT_TRUE(fat.ok());
                t.imageSize = kFat32Size;
                t.device->size = kFat32Size;
                cluster = fat.ClusterSize();
                ASSERT_EQ(cluster, 65536u);
                const std::string filler = dir / "A.BIN";
                fixtures::WriteAll(filler, Bytes(cluster, 0x5A));
                ASSERT_TRUE(fat.Copy(filler, "A.BIN"));
                ASSERT_TRUE(fat.Copy(b.path, b.name));
                const int64_t hole = fat.FileOffset("A.BIN");
                ASSERT_TRUE(fat.Delete("A.BIN"));
                // The next free cluster unknown, as after a camera's own delete: the
                // clip goes into the first free cluster.
                const Bytes boot = fixtures::ReadBytesAt(t.imagePath, 0, 512);
                ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(ReadLE16(&boot[48])) * 512 + 492,
                                                   Bytes(4, 0xFF)));
                ASSERT_TRUE(fat.Copy(c.path, c.name));
                ASSERT_EQ(fat.FileOffset(c.name), hole);
                ASSERT_TRUE(fat.Delete(c.name));
                ASSERT_TRUE(fat.Delete(b.name));
                ASSERT_TRUE(fat.ZeroTables());
            }
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            t.New(16, Codec::H264, blockSize);
            t.engine->task.length = std::min<uint64_t>(t.engine->task.length, kCardSize);
            const auto exports = ExportFiles(t, t.Run());
            const LoadedFileEntry* fc = ExportedAs(exports, c);
            const LoadedFileEntry* fb = ExportedAs(exports, b);
            ASSERT_NE(fc, nullptr);
            ASSERT_NE(fb, nullptr);
            EXPECT_EQ(int(fb->fileClass), int(kTopClass));
            // With blocks of the cluster size only one border bears the break
            // out; with sectors it was chosen among several.
            if (blockSize == cluster) {
                EXPECT_EQ(int(fc->fileClass), int(kTopClass));
            } else {
                EXPECT_LT(int(fc->fileClass), int(kTopClass));
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
    }
}

}  // namespace

TEST(CameraGrades, SampleAcrossAPieceEndContinuesInTheNextPieceOnFat32) {
    ExpectSampleAcrossAPieceEndContinues(false);
}

TEST(CameraGrades, SampleAcrossAPieceEndContinuesInTheNextPieceOnExFat) {
    ExpectSampleAcrossAPieceEndContinues(true);
}

// Two recordings written at once, in alternating runs of 256 KiB: each is
// rebuilt frame for frame, its samples across run ends going on in its next
// run; the breaks were chosen among several borders, so neither is in the top class.
TEST(CameraGrades, InterleavedClipsAreRebuiltAcrossTheirRuns) {
    fixtures::TempDir dir;
    Clip first{"P1.MP4", {.sound = true, .bFrames = 2, .frames = 60, .noise = 16}, {}, {}, {}};
    Clip second{"P2.MOV", {.mov = true, .bFrames = 2, .frames = 70, .noise = 14}, {}, {}, {}};
    ASSERT_TRUE(Make(first, dir.Str()));
    ASSERT_TRUE(Make(second, dir.Str()));
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    fat.WriteInterleaved(fat.DataStart() + (4 << 20), fixtures::ReadAll(first.path), fixtures::ReadAll(second.path),
                         256 << 10);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(16, Codec::H264, 512);
    const auto exports = ExportFiles(t, t.Run());
    for (const Clip* c : {&first, &second}) {
        SCOPED_TRACE(c->name);
        const LoadedFileEntry* f = ExportedAs(exports, *c);
        ASSERT_NE(f, nullptr);
        EXPECT_LT(int(f->fileClass), int(kTopClass));
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// A 4 KiB block of another clip of the same settings inside the slice of a
// clip's key picture (two files written at once): its units still chain, yet
// the picture does not decode. Through the fast pairing and the deep methods
// the clip is below the top class and one line names the picture, where it
// lies in the file and on the card; the export keeps the card's bytes.
TEST(CameraGrades, ForeignBlockInsideAKeyPictureKeepsTheClipOutOfTheTopClass) {
    fixtures::TempDir dir;
    Clip a{"A.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 30, .width = 640, .height = 360},
           {}, {}, {}};
    Clip b{"B.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 30, .width = 640, .height = 360,
                     .noise = 16},
           {}, {}, {}};
    ASSERT_TRUE(Make(a, dir.Str()));
    ASSERT_TRUE(Make(b, dir.Str()));
    const Bytes clipA = fixtures::ReadAll(a.path), clipB = fixtures::ReadAll(b.path);
    const auto keyA = fixtures::FfprobeVideoPackets(a.path).front();
    const auto keyB = fixtures::FfprobeVideoPackets(b.path).front();
    const auto moov = fixtures::FindTopBox(clipA, "moov");
    ASSERT_TRUE(moov.has_value());

    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(a.path, a.name));
    const int64_t at = fat.FileOffset(a.name);
    ASSERT_GT(at, 0);
    ASSERT_TRUE(fat.Delete(a.name));
    ASSERT_TRUE(fat.ZeroTables());
    // The card block of 4 KiB that lies in the middle of the key picture's
    // bytes, from the middle of the other clip's key picture.
    const int64_t middle = at + keyA.pos + keyA.size / 2;
    const int64_t block = middle / 4096 * 4096;
    ASSERT_GT(block, at + keyA.pos + 1024);
    ASSERT_LT(block + 4096, at + keyA.pos + int64_t(keyA.size));
    ASSERT_GT(keyB.size, 8192u);
    const int64_t fromB = keyB.pos + 2048;
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, block,
                                       Bytes(clipB.begin() + fromB, clipB.begin() + fromB + 4096)));
    const Bytes onCard = fixtures::ReadBytesAt(t.imagePath, at, clipA.size());
    ASSERT_NE(onCard, clipA);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);

    const std::string line = "Damaged picture: the clip of the movie header at offset " +
                             std::to_string(at + int64_t(moov->offset)) + ": the key picture at file offset " +
                             std::to_string(keyA.pos) + " (source offset " + std::to_string(at + keyA.pos) +
                             ") spans blocks and does not decode where it lies: it is not placed with certainty";
    for (uint8_t method : {0, 1, 3}) {
        SCOPED_TRACE("method " + std::to_string(method));
        t.New(method, Codec::H264, 512);
        t.engine->task.length = fat.DataStart() + (3 << 20);
        t.engine->exportOptions.exportRoot = t.exportRoot + "/" + std::to_string(method);
        t.frame.records.clear();
        const auto files = t.Run();
        EXPECT_EQ(LinesWith(t, "Damaged picture"), std::vector<std::string>{line});

        // The clip's export holds the card's bytes of it, the foreign block too.
        size_t found = 0;
        for (const auto& f : files) {
            if (f.fileClass == 1) continue;
            const std::string out = t.Export(f);

            ASSERT_FALSE(out.empty());
            const Bytes got = fixtures::ReadAll(out);
            if (got.size() < clipA.size() ||
                !std::equal(onCard.begin() + long(keyA.pos), onCard.begin() + long(keyA.pos + keyA.size),
                            got.begin() + long(keyA.pos)))
                continue;
            ++found;
            EXPECT_LT(int(f.fileClass), int(kTopClass));
        }
        EXPECT_EQ(found, 1u);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

namespace {

// ffprobe's position, size and key flag of each packet of one stream.
struct StreamPacket {
    uint64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};
std::vector<StreamPacket> StreamPackets(const std::string& path, int stream) {
    const std::string out = fixtures::RunOverFile("ffprobe -v error -select_streams " + std::to_string(stream) +
                                                      " -show_entries packet=pos,size,flags -of csv=p=0:nk=0 {in}",
                                                  path);
    std::vector<StreamPacket> packets;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        StreamPacket p;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "pos") p.pos = std::stoull(value);
            if (key == "size") p.size = uint32_t(std::stoul(value));
            if (key == "flags") p.key = value.find('K') != std::string::npos;
        }
        if (p.size > 0) packets.push_back(p);
    }
    return packets;
}

}  // namespace

// A dash camera's clip with a front (640x360) and a rear (320x240) H.264
// track and sound, on a FAT card. Intact, by the fast and the deep method it
// is in the top class with no damaged picture named. With bits flipped inside
// the key slices of either track, it is below the top class, and the line
// names that track's key pictures and not the other's.
TEST(CameraGrades, DamageInEitherVideoTrackOfADashCameraClipIsNamedAndGraded) {
    fixtures::TempDir dir;
    const std::string original = dir / "DASH.MP4";
    ASSERT_TRUE(fixtures::RunWritingFile(
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=12:allf=t "
        "-f lavfi -i testsrc=size=320x240:rate=25,noise=alls=12:allf=t -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-map 0:v -map 1:v -map 2:a -t 1.2 -c:v libx264 -preset veryfast -g 10 -bf 2 -x264-params scenecut=0 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -f mp4 {out}",
        original));
    const Bytes clip = fixtures::ReadAll(original);
    const auto moov = fixtures::FindTopBox(clip, "moov");
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    ASSERT_TRUE(moov.has_value() && mdat.has_value());
    ASSERT_LT(mdat->offset, moov->offset);
    const uint64_t data = mdat->offset + mdat->headerSize;
    const char* names[] = {"track 1 (H.264 640x360)", "track 2 (H.264 320x240)"};
    for (const int damagedTrack : {-1, 0, 1}) {
        SCOPED_TRACE(damagedTrack < 0 ? "intact" : std::string("damaged ") + names[damagedTrack]);
        Bytes bytes = clip;
        if (damagedTrack >= 0) {
            size_t keys = 0;
            for (const StreamPacket& p : StreamPackets(original, damagedTrack)) {
                if (!p.key) continue;
                // One bit flipped at 30, 50 and 70 % of the key slice.
                for (uint64_t at = p.pos; at + 5 <= p.pos + p.size;) {
                    const uint32_t n = ReadBE32(&clip[at]);
                    if ((clip[at + 4] & 0x1F) == 5 && n > 100) {
                        for (const uint64_t percent : {30, 50, 70}) bytes[at + 4 + n * percent / 100] ^= 0x10;
                        ++keys;
                    }
                    at += 4 + n;
                }
            }
            ASSERT_EQ(keys, 3u);
        }
        const std::string path = dir / "D.MP4";
        fixtures::WriteAll(path, bytes);
        Clip c{"D.MP4", {}, path, fixtures::VideoFrameMd5(path), {}};
        LoadedFileEntry exported;
        for (const uint8_t method : {uint8_t(1), uint8_t(0)}) {
            SCOPED_TRACE(method == 1 ? "fast" : "deep");
            FatCardTask t(kCardSize);
            const int64_t at = t.Copy(path, c.name);
            ASSERT_GT(at, 0);
            t.New(method, Codec::H264, 512);
            t.engine->task.length = t.fat.DataStart() + (((bytes.size() >> 20) + 2) << 20);
            // The clip's export: intact, frame for frame; damaged, the card's
            // bytes of its media data (FFmpeg may conceal damage differently
            // from one decode to the next).
            const LoadedFileEntry* f = nullptr;
            for (const LoadedFileEntry& l : t.Run()) {
                if (t.engine->task.parseMethod != 1) {
                    const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(l.recordOffset));
                    if (!r || !r->IsRebuilt()) continue;
                }
                const std::string out = t.Export(l);
                if (out.empty()) continue;
                const Bytes got = fixtures::ReadAll(out);
                const bool same = got.size() == bytes.size() &&
                                  std::equal(got.begin() + long(data), got.end(), bytes.begin() + long(data)) &&
                                  (damagedTrack >= 0 || fixtures::VideoFrameMd5(out) == c.frames);
                fs::remove(out);
                if (same) {
                    exported = l;
                    f = &exported;
                }
            }
            ASSERT_NE(f, nullptr);
            const auto lines = LinesWith(t, "Damaged picture");
            if (damagedTrack < 0) {
                EXPECT_EQ(int(f->fileClass), int(kTopClass));
                EXPECT_TRUE(lines.empty()) << lines.front();
                continue;
            }
            EXPECT_LT(int(f->fileClass), int(kTopClass));
            ASSERT_EQ(lines.size(), 1u);
            const std::string named = "Damaged picture: the clip of the movie header at offset " +
                                      std::to_string(at + int64_t(moov->offset)) + ": the key picture of " +
                                      names[damagedTrack] + " at file offset ";
            EXPECT_EQ(lines[0].rfind(named, 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].find(names[1 - damagedTrack]), std::string::npos) << lines[0];
        }
    }
}

namespace {

// A clip as a device writes it (ffmpeg, `{out}` the file), and another of
// the same device as the deep method's reference.
struct DeviceClip {
    const char* name;
    Codec codec;
    std::string clip, reference;
    bool fieldBox = false;  // a "fiel" box in the sample entry
};

std::string DeviceCommand(const std::string& video, const std::string& sound, int noise) {
    return "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1.2"
           " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.8 -map 0:v -map 1:a -vf noise=alls=" +
           std::to_string(noise) + ":allf=t " + video + " " + sound + " -f mov {out}";
}

std::vector<DeviceClip> DeviceClips() {
    // A camcorder: interlaced H.264, top field first, PCM.
    const std::string interlaced =
        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 12 -bf 2 -flags +ildct+ilme -x264-params tff=1"
        " -field_order tt";
    // A phone: 10-bit H.265 in "hvc1", BT.2020 and PQ tags, AAC and a timecode track.
    const std::string hdr =
        "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -tag:v hvc1 -color_primaries bt2020"
        " -color_trc smpte2084 -colorspace bt2020nc -x265-params keyint=15:bframes=2:hdr10=1:log-level=error"
        " -timecode 00:00:00:00";
    // A pro camera: H.264 4:2:2 10-bit, 24-bit PCM, a timecode track.
    const std::string pro = "-pix_fmt yuv422p10le -c:v libx264 -preset veryfast -g 12 -bf 2 -timecode 01:00:00:00";
    return {{"an interlaced camcorder MOV", Codec::H264, DeviceCommand(interlaced, "-c:a pcm_s16le", 12),
             DeviceCommand(interlaced, "-c:a pcm_s16le", 20), true},
            {"a 10-bit HDR phone MOV", Codec::H265, DeviceCommand(hdr, "-c:a aac -b:a 48k", 12),
             DeviceCommand(hdr, "-c:a aac -b:a 48k", 20)},
            {"a pro camera's 4:2:2 MOV", Codec::H264, DeviceCommand(pro, "-c:a pcm_s24le", 12),
             DeviceCommand(pro, "-c:a pcm_s24le", 20)}};
}

// Adds a "fiel" box (two fields, top first) to the end of the "avc1" sample
// entry, as camcorders write it; the movie header is last, so no chunk moves.
bool AddFieldBox(Bytes& file) {
    std::vector<uint64_t> path;  // the boxes from "moov" down to "avc1"
    const std::function<bool(uint64_t, uint64_t)> find = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; at + 8 <= to;) {
            const uint64_t size = ReadBE32(&file[at]);
            if (size < 8 || size > to - at) return false;
            const std::string type(file.begin() + long(at + 4), file.begin() + long(at + 8));
            path.push_back(at);
            if (type == "avc1") return true;
            const uint64_t body = type == "stsd" ? 16 : 8;
            if ((type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" ||
                 type == "stsd") && find(at + body, at + size))
                return true;
            path.pop_back();
            at += size;
        }
        return false;
    };
    const auto moov = fixtures::FindTopBox(file, "moov");
    if (!moov || moov->offset + moov->size != file.size() || !find(moov->offset, file.size())) return false;
    const uint64_t end = path.back() + ReadBE32(&file[path.back()]);
    const uint8_t fiel[10] = {0, 0, 0, 10, 'f', 'i', 'e', 'l', 2, 1};
    file.insert(file.begin() + long(end), fiel, fiel + 10);
    for (const uint64_t at : path) WriteBE32(&file[at], ReadBE32(&file[at]) + 10);
    return true;
}

// The device's clip written at `clip.path` (with its "fiel" box where the
// device writes one): its frames and sound.
void MakeDeviceClip(const DeviceClip& d, Clip& clip) {
    ASSERT_TRUE(fixtures::RunWritingFile(d.clip, clip.path));
    if (d.fieldBox) {
        Bytes b = fixtures::ReadAll(clip.path);
        ASSERT_TRUE(AddFieldBox(b));
        fixtures::WriteAll(clip.path, b);
    }
    clip.frames = fixtures::VideoFrameMd5(clip.path);
    clip.sound = fixtures::SoundPacketMd5(clip.path);
}

}  // namespace

// Clips of three devices, each on a card beside a damaged copy of itself:
// random bytes inside its first key picture and two others (the copy first),
// or its movie header zeroed (the clip first). The deep method lists the
// intact clip in the top class and exports it frame for frame and packet for
// packet; nothing else it lists is in the top class.
TEST(CameraGrades, DeviceClipsBesideADamagedCopyAreInTheTopClass) {
    fixtures::TempDir dir;
    for (const DeviceClip& d : DeviceClips()) {
        SCOPED_TRACE(d.name);
        Clip clip{"C.MOV", {}, dir / "C.MOV", {}, {}};
        ASSERT_NO_FATAL_FAILURE(MakeDeviceClip(d, clip));
        const std::string reference = dir / "R.MOV";
        ASSERT_TRUE(fixtures::RunWritingFile(d.reference, reference));
        const Bytes bytes = fixtures::ReadAll(clip.path);
        const auto moov = fixtures::FindTopBox(bytes, "moov");
        ASSERT_TRUE(moov.has_value());
        const auto packets = fixtures::FfprobeVideoPackets(clip.path);
        ASSERT_EQ(packets.size(), 30u);
        Bytes pictures = bytes, header = bytes;
        std::mt19937 rng(9);
        for (const size_t k : {0u, 13u, 22u}) {
            ASSERT_GT(packets[k].size, 64u);
            for (uint64_t b = 0; b < 16; ++b) pictures[uint64_t(packets[k].pos) + packets[k].size / 2 + b] = uint8_t(rng());
        }
        std::fill(header.begin() + long(moov->offset), header.begin() + long(moov->offset + moov->size), 0);
        for (const auto& [how, damaged] : {std::pair{"pictures damaged", &pictures}, std::pair{"header zeroed", &header}}) {
            SCOPED_TRACE(how);
            const bool damagedFirst = damaged == &pictures;
            const std::string damagedPath = dir / "D.MOV";
            fixtures::WriteAll(damagedPath, *damaged);
            FatCardTask t(kCardSize);
            ASSERT_GT(t.Copy(damagedFirst ? damagedPath : clip.path, damagedFirst ? "D.MOV" : "C.MOV"), 0);
            ASSERT_GT(t.Copy(damagedFirst ? clip.path : damagedPath, damagedFirst ? "C.MOV" : "D.MOV"), 0);
            t.New(2, d.codec, 512);
            t.engine->task.length = t.fat.DataStart() + (3 << 20);
            t.engine->sampleFileList = {reference};
            const auto exports = ExportFiles(t, t.Run());
            const LoadedFileEntry* f = ExportedAs(exports, clip);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(int(f->fileClass), int(kTopClass));
            for (const auto& e : exports) {
                if (&e.entry == f) continue;
                EXPECT_NE(int(e.entry.fileClass), int(kTopClass));
            }
        }
    }
}

namespace {

// A clip of 60 pictures at 320x240 as the device writes it, `{out}` the file.
std::string Device60(const std::string& inputs, const std::string& maps, const std::string& coding, int noise,
                     const std::string& format) {
    std::string command =
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2.4,noise=alls=";
    command += std::to_string(noise);
    return command + ":allf=t " + inputs + " " + maps + " " + coding + " -f " + format + " {out}";
}

std::vector<DeviceClip> DevicesOfOneCard() {
    const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.6";
    // A camcorder: MBAFF H.264 (top field first) and 16-bit PCM in a MOV.
    const std::string interlaced =
        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 12 -bf 2 -flags +ildct+ilme -x264-params tff=1"
        " -field_order tt -c:a pcm_s16le";
    // A phone: H.265 Main 10 and AAC in an MP4 with a timed-text track
    // standing in for its metadata track (ffmpeg writes no "mebx").
    const std::string cues =
        "printf '1\\n00:00:00,000 --> 00:00:00,800\\nA\\n\\n2\\n00:00:00,800 --> 00:00:01,600\\nB\\n\\n"
        "3\\n00:00:01,600 --> 00:00:02,400\\nC\\n' >{out}.srt && ";
    const std::string phone =
        "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -profile:v main10 -tag:v hvc1"
        " -x265-params keyint=30:bframes=2:log-level=error -c:a aac -b:a 48k -c:s mov_text";
    // A pro camera: H.264 4:2:2 10-bit, every picture a key, 24-bit PCM and a timecode track.
    const std::string pro =
        "-pix_fmt yuv422p10le -c:v libx264 -preset veryfast -g 1 -timecode 01:00:00:00 -c:a pcm_s24le";
    // A dash camera: a front and a rear H.264 track.
    const std::string rear = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2.4,noise=alls=10:allf=t";
    const std::string dash = "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -bf 0";
    auto phoneClip = [&](int noise) {
        return cues + Device60(sound + " -i {out}.srt", "-map 0:v -map 1:a -map 2:s", phone, noise, "mp4") +
               "; r=$?; rm -f {out}.srt; exit $r";
    };
    return {{"a camcorder's interlaced MOV", Codec::H264, Device60(sound, "-map 0:v -map 1:a", interlaced, 12, "mov"),
             Device60(sound, "-map 0:v -map 1:a", interlaced, 20, "mov"), true},
            {"a phone's 10-bit H.265 MP4 with a metadata track", Codec::H265, phoneClip(12), phoneClip(20)},
            {"a pro camera's 4:2:2 intra MOV", Codec::H264, Device60(sound, "-map 0:v -map 1:a", pro, 12, "mov"),
             Device60(sound, "-map 0:v -map 1:a", pro, 20, "mov")},
            {"a dash camera's two-track MP4", Codec::H264, Device60(rear, "-map 0:v -map 1:v", dash, 12, "mp4"),
             Device60(rear, "-map 0:v -map 1:v", dash, 20, "mp4")}};
}

// The device's clip on a FAT32 card, followed by a copy of itself with the
// bytes of three pictures changed and its movie header kept. The clip lies
// whole with its own header: the deep method places every sample by that
// header, lists it in the top class, exports it frame for frame and packet for
// packet, and names no picture of it as not recorded.
void ExpectIntactDeviceClipFollowedByADamagedCopyIsWhole(size_t device) {
    fixtures::TempDir dir;
    const DeviceClip d = DevicesOfOneCard()[device];
    SCOPED_TRACE(d.name);
    // The phone and the dash camera write MP4 files, the others MOV.
    const std::string ext = device == 1 || device == 3 ? ".MP4" : ".MOV";
    Clip clip{"C" + ext, {}, dir / ("C" + ext), {}, {}};
    ASSERT_NO_FATAL_FAILURE(MakeDeviceClip(d, clip));
    ASSERT_FALSE(clip.frames.empty());
    const std::string reference = dir / ("R" + ext);
    ASSERT_TRUE(fixtures::RunWritingFile(d.reference, reference));
    Bytes damaged = fixtures::ReadAll(clip.path);
    const auto packets = fixtures::FfprobeVideoPackets(clip.path);
    ASSERT_GE(packets.size(), 60u);
    // Three pictures of some size from the 8th, 26th and 45th on.
    for (size_t from : {7u, 25u, 44u}) {
        while (from < packets.size() && packets[from].size < 256) ++from;
        ASSERT_LT(from, packets.size());
        for (uint64_t b = 0; b < 16; ++b) damaged[uint64_t(packets[from].pos) + packets[from].size / 2 + b] ^= 0xA5;
    }
    const std::string damagedPath = dir / ("D" + ext);
    fixtures::WriteAll(damagedPath, damaged);
    FatCardTask t(kCardSize);
    const int64_t at = t.Copy(clip.path, clip.name);
    ASSERT_GT(at, 0);
    ASSERT_GT(t.Copy(damagedPath, "D" + ext), 0);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(0, d.codec, 512);
    t.engine->task.length = t.fat.DataStart() + ((2 * (damaged.size() >> 20) + 3) << 20);
    t.engine->sampleFileList = {reference};
    const LoadedFileEntry* f = nullptr;
    LoadedFileEntry found;
    std::string exportedAt;
    for (const LoadedFileEntry& l : t.Run()) {
        const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(l.recordOffset));
        if (!r || !r->IsRebuilt()) continue;
        const std::string out = t.Export(l);
        if (out.empty()) continue;
        if (fixtures::VideoFrameMd5(out) == clip.frames && fixtures::SoundPacketMd5(out) == clip.sound) {
            found = l;
            f = &found;
            exportedAt = out;
        }
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(int(f->fileClass), int(kTopClass));
    const auto lost = LinesWith(t, "Pictures lost -> " + exportedAt + ":");
    EXPECT_TRUE(lost.empty()) << lost.front();
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

}  // namespace

TEST(CameraGrades, IntactCamcorderClipFollowedByADamagedCopyIsWhole) {
    ExpectIntactDeviceClipFollowedByADamagedCopyIsWhole(0);
}

TEST(CameraGrades, IntactPhoneClipFollowedByADamagedCopyIsWhole) {
    ExpectIntactDeviceClipFollowedByADamagedCopyIsWhole(1);
}

TEST(CameraGrades, IntactProCameraClipFollowedByADamagedCopyIsWhole) {
    ExpectIntactDeviceClipFollowedByADamagedCopyIsWhole(2);
}

TEST(CameraGrades, IntactDashCameraClipFollowedByADamagedCopyIsWhole) {
    ExpectIntactDeviceClipFollowedByADamagedCopyIsWhole(3);
}
