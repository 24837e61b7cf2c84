// Raw streams of the deep method: an export of millions of pictures holds no
// more memory than one of a few, and Stop in the read of a long gap between
// two runs ends the rebuild at once; a stream is one recording, and a card of
// tiny pictures costs task files and reads by its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_stream_order.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"
#include "heap_peak.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

constexpr int64_t kMiB = 1 << 20;

struct StreamExport {
    int64_t peak = -1;
    bool exact = false;  // the export is the card's units in start-code form
};

// A card of key-slice units of 2 bytes (6 with their length field), each a
// picture: the deep scan lists them as one raw stream, whose export (without
// parameter sets, so in start-code form) is measured alone.
StreamExport ExportTinyUnitStream(int64_t size) {
    CardTask t(size);
    Bytes units(size_t(size / 6 * 6)), want(units.size());
    for (size_t k = 0; k < units.size(); k += 6) {
        const uint8_t unit[6] = {0, 0, 0, 2, 0x65, 0x88}, coded[6] = {0, 0, 0, 1, 0x65, 0x88};
        std::memcpy(&units[k], unit, 6);
        std::memcpy(&want[k], coded, 6);
    }
    t.New(7, Codec::H264, 4096);
    t.Plant(0, units);
    units = {};
    OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
    t.OpenFreshTaskFiles();
    CCameraAnalyser a(*t.engine);
    a.SetSignatureList({{0x65, 0x88}});
    a.DeepScan();
    a.DeepRebuild();
    std::vector<LoadedFileEntry> streams;
    int64_t last = -1;
    WalkFileRecordHeads(*t.engine->fileSet, [&](int64_t at, const FileRecord& r) {
        if (!streams.empty()) streams.back().recordLength = at - last;
        streams.push_back({r.kind, 0, 0, r.dataEnd, uint64_t(at), 0});
        last = at;
        return true;
    });
    StreamExport got;
    EXPECT_EQ(streams.size(), 1u);
    if (streams.size() != 1) return got;
    streams[0].recordLength = t.engine->fileSet->Length(CameraTaskFileSet::kAttr004) - last;
    t.engine->currentExportFile = &streams[0];
    const std::string path = t.exportRoot + ".h264";
    got.peak = PeakHeld([&] {
        platform::TaskFile out;
        if (out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) a.ExportFile(out);
    });
    got.exact = fixtures::ReadAll(path) == want;
    CloseSourceDevice(t.engine->source);
    return got;
}

}  // namespace

// 512 KiB and 2 MiB of 6-byte pictures: the stream's export copies every unit
// and holds no more for the larger card, within 1 MiB: a record of 16 bytes
// a picture held in memory would take 4 MiB more.
TEST(CameraRawStream, ExportOfManyPicturesHoldsFlatMemory) {
    const StreamExport small = ExportTinyUnitStream(kMiB / 2);
    const StreamExport large = ExportTinyUnitStream(2 * kMiB);
    EXPECT_TRUE(small.exact);
    EXPECT_TRUE(large.exact);
    ASSERT_GT(small.peak, 0);
    ASSERT_GT(large.peak, 0);
    EXPECT_LE(large.peak, small.peak + kMiB) << small.peak << " bytes at 512 KiB, " << large.peak << " at 2 MiB";
}

namespace {

// Reads of more than 64 KiB inside the gap once the rebuild began (the pieces
// of the gap read); the first asks Stop when `stop` is set.
struct GapReads {
    std::string path;
    int64_t from = 0, to = 0;
    bool stop = false;
    std::atomic<bool> rebuilding{false};
    CCameraTaskEngine* engine = nullptr;
    int64_t pieces = 0, piecesAfterStop = 0;
    std::chrono::steady_clock::time_point stoppedAt{};
};
GapReads* gGap = nullptr;

bool CountGapRead(const std::string& path, int64_t offset, int64_t length) {
    GapReads& g = *gGap;
    if (path != g.path || !g.rebuilding || offset + length <= g.from || offset >= g.to) return false;
    // A piece is read as its sectors' bulk and, unaligned, its edge sectors.
    if (length <= 65536) return false;
    if (g.engine->StopRequested()) {
        ++g.piecesAfterStop;
        return false;
    }
    ++g.pieces;
    if (g.stop) {
        g.stoppedAt = std::chrono::steady_clock::now();
        g.engine->RequestStop();
    }
    return false;
}

}  // namespace

// Two copies of a clip's pictures (no boxes, the same parameter sets) with
// 8 MiB of other data between them: read through, the gap joins them into one
// raw stream (one key picture each, the same sets: no group of the stream
// was seen whole, so nothing shows a restart); Stop in the first piece of that read ends the rebuild there, with
// no further read of the gap: the first copy is listed alone, a line says
// where the rebuild stopped, and the job returns well within 2 s of Stop.
TEST(CameraRawStream, StopInTheReadOfALongGapEndsTheRebuild) {
    fixtures::TempDir dir;
    const fixtures::CameraClip clip{.codec = Codec::H264, .bFrames = 0, .frames = 10, .width = 320,
                                    .height = 240, .headersInBand = true};
    ASSERT_TRUE(fixtures::MakeCameraClip(clip, dir / "A.MP4"));
    const Bytes file = fixtures::ReadAll(dir / "A.MP4");
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    ASSERT_TRUE(mdat);
    const Bytes pictures(file.begin() + long(mdat->offset + mdat->headerSize),
                         file.begin() + long(mdat->offset + mdat->size));
    constexpr int64_t kFirst = 65536, kGap = 8 * kMiB;
    const int64_t gapFrom = kFirst + int64_t(pictures.size()), second = gapFrom + kGap;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "read through");
        CardTask t(12 * kMiB);
        t.New(3, Codec::H264, 512);
        t.Plant(kFirst, pictures);
        t.Plant(second, pictures);
        const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);
        GapReads reads{.path = t.imagePath, .from = gapFrom, .to = second, .stop = stop, .engine = t.engine.get()};
        gGap = &reads;
        t.frame.onSend = [&](TaskProgressRecord& r) {
            if (r.kind == kProgressLogLine && r.text == "Deep Rebuilding ...") reads.rebuilding = true;
        };
        platform::RawDevice::SetFaultHookForTesting(CountGapRead);
        EXPECT_EQ(t.engine->StartParse(), 0);
        const auto returned = std::chrono::steady_clock::now();
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        t.frame.onSend = nullptr;
        const auto stopLines = LinesWith(t, "Rebuild stopped");
        if (stop) {
            EXPECT_EQ(reads.pieces, 1);
            EXPECT_EQ(reads.piecesAfterStop, 0);
            EXPECT_LT(returned - reads.stoppedAt, std::chrono::seconds(2));
            const std::string line = "Rebuild: Rebuild stopped at byte " + std::to_string(gapFrom) +
                                     ": the raw streams found after it are not listed";
            EXPECT_EQ(stopLines, std::vector<std::string>{line});
        } else {
            EXPECT_EQ(reads.pieces, kGap / kMiB);
            EXPECT_TRUE(stopLines.empty());
        }
        t.engine->LoadTask();
        std::vector<uint64_t> streams;
        for (const auto& [key, f] : t.engine->loadedFiles)
            if (f.fileClass == 1) streams.push_back(f.size);
        EXPECT_EQ(streams, std::vector<uint64_t>{pictures.size() * (stop ? 1 : 2)});
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
    }
}

namespace {

// The bytes of a clip's video packets, in order.
uint64_t VideoBytes(const std::string& path) {
    uint64_t n = 0;
    for (const auto& p : fixtures::FfprobeVideoPackets(path)) n += uint64_t(p.size);
    return n;
}

}  // namespace

// A clip whose movie header is zeroed, then a second clip of the same picture
// settings whose "ftyp", "free", "mdat" header and movie header are all lost:
// only the second encoder's first key picture tells them apart. With the
// sets in the streams, its IDR picture comes where the first clip's frame
// numbers show a group cut short (55 pictures, one key picture every 25);
// where the first ends on its 50th picture with no sets in its stream, the
// second's parameter sets come to a stream that showed none. The deep method
// lists two raw streams, each one clip's video bytes; with the parameter sets
// in both streams each export decodes to that clip's frames exactly, so no
// export holds pictures of both. With no sets on the card at all the slices'
// frame numbers cannot be read: nothing shows the second recording, and the
// stream holds both.
TEST(CameraRawStream, SecondRecordingWithItsBoxesLostIsAStreamOfItsOwn) {
    fixtures::TempDir dir;
    const struct Case {
        const char* what;
        bool firstInBand, secondInBand;
        int firstFrames;
        bool apart;
    } cases[] = {{"parameter sets in the streams", true, true, 55, true},
                 {"parameter sets in the headers only", false, false, 55, false},
                 {"the second brings sets, the first ends where its next key picture would be", false, true, 50, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool inBand = c.firstInBand && c.secondInBand;
        CameraClip first{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = c.firstFrames, .width = 320,
                         .height = 240, .headersInBand = c.firstInBand};
        CameraClip second = first;
        second.noise = 24;
        second.frames = 30;
        second.headersInBand = c.secondInBand;
        const std::string tag = std::to_string(&c - cases);
        const std::string aPath = dir / ("A" + tag + ".MP4"), bPath = dir / ("B" + tag + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip(first, aPath));
        ASSERT_TRUE(fixtures::MakeCameraClip(second, bPath));
        Bytes a = fixtures::ReadAll(aPath), b = fixtures::ReadAll(bPath);
        const auto aMoov = fixtures::FindTopBox(a, "moov"), bMoov = fixtures::FindTopBox(b, "moov");
        const auto bMdat = fixtures::FindTopBox(b, "mdat");
        ASSERT_TRUE(aMoov && bMoov && bMdat);
        ASSERT_GT(aMoov->offset, fixtures::FindTopBox(a, "mdat")->offset);
        std::fill(a.begin() + long(aMoov->offset), a.begin() + long(aMoov->offset + aMoov->size), 0);
        std::fill(b.begin(), b.begin() + long(bMdat->offset + bMdat->headerSize), 0);
        std::fill(b.begin() + long(bMoov->offset), b.begin() + long(bMoov->offset + bMoov->size), 0);

        CardTask t(4 * kMiB);
        t.New(3, Codec::H264, 512);
        t.Plant(65536, a);
        t.Plant(65536 + int64_t(a.size()), b);
        const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);
        const auto files = t.Run();
        std::multiset<uint64_t> sizes;
        std::vector<LoadedFileEntry> streams;
        for (const auto& f : files)
            if (f.fileClass == 1) {
                sizes.insert(f.size);
                streams.push_back(f);
            }
        const std::multiset<uint64_t> apart{VideoBytes(aPath), VideoBytes(bPath)};
        EXPECT_EQ(sizes, c.apart ? apart : std::multiset<uint64_t>{VideoBytes(aPath) + VideoBytes(bPath)});
        if (inBand) {
            const auto aFrames = fixtures::Md5Column(fixtures::VideoFrameMd5(aPath));
            const auto bFrames = fixtures::Md5Column(fixtures::VideoFrameMd5(bPath));
            std::multiset<std::vector<std::string>> exported;
            for (const auto& f : streams) {
                const std::string out = t.Export(f);
                ASSERT_FALSE(out.empty());
                exported.insert(fixtures::Md5Column(fixtures::VideoFrameMd5(out)));
            }
            EXPECT_EQ(exported, (std::multiset<std::vector<std::string>>{aFrames, bFrames}));
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
    }
}

namespace {

// Clip `aPath` whole at 64 KiB of a 4 MiB card and `bPath` at 1 MiB with its
// boxes up to its media data and its movie header zeroed, deep method with the
// reference `refPath`: B comes back as a raw stream, every picture as recorded.
void ExpectStreamAfterClipAsRecorded(Codec codec, const std::string& aPath, const std::string& bPath,
                                     const std::string& refPath) {
    Bytes b = fixtures::ReadAll(bPath);
    const auto bMoov = fixtures::FindTopBox(b, "moov"), bMdat = fixtures::FindTopBox(b, "mdat");
    ASSERT_TRUE(bMoov && bMdat);
    std::fill(b.begin(), b.begin() + long(bMdat->offset + bMdat->headerSize), 0);
    std::fill(b.begin() + long(bMoov->offset), b.begin() + long(bMoov->offset + bMoov->size), 0);

    CardTask t(4 * kMiB);
    t.New(2, codec, 512);
    t.engine->sampleFileList = {refPath};
    t.Plant(65536, fixtures::ReadAll(aPath));
    t.Plant(int64_t(kMiB), b);
    const auto files = t.Run();
    const auto stream = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.fileClass == 1; });
    ASSERT_NE(stream, files.end());
    const std::string out = t.Export(*stream);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fixtures::Md5Column(fixtures::VideoFrameMd5(out)), fixtures::Md5Column(fixtures::VideoFrameMd5(bPath)));
}

}  // namespace

// A raw stream with B-frames whose sets lay only in its lost header, after a
// whole clip of the same picture size coded without them: the stream is not
// packed with that clip's sets, which let a decoder hold back no picture for
// its order (it would show the stream in decoding order), but with sets that
// fit its order counts; every picture comes back as recorded.
TEST(CameraRawStream, StreamWithBFramesIsNotPackedWithSetsThatHoldNoPictureBack) {
    fixtures::TempDir dir;
    for (const Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(codec == Codec::H265 ? "H.265" : "H.264");
        const CameraClip plain{.codec = codec, .bFrames = 0, .frames = 30, .width = 320, .height = 240};
        CameraClip reordered = plain;
        reordered.bFrames = 3;
        reordered.frames = 50;
        reordered.noise = 24;
        const std::string tag = codec == Codec::H265 ? "5" : "4";
        const std::string aPath = dir / ("A" + tag + ".MP4"), bPath = dir / ("B" + tag + ".MP4"),
                          refPath = dir / ("R" + tag + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip(plain, aPath));
        ASSERT_TRUE(fixtures::MakeCameraClip(reordered, bPath));
        CameraClip reference = reordered;
        reference.frames = 25;
        reference.noise = 8;
        ASSERT_TRUE(fixtures::MakeCameraClip(reference, refPath));
        ASSERT_NO_FATAL_FAILURE(ExpectStreamAfterClipAsRecorded(codec, aPath, bPath, refPath));
    }
}

// A raw stream whose sets lay only in its lost header, after a whole clip of
// the same picture size and codec from another set-up (more reference
// pictures): that clip's sets serve the stream's key picture as well as the
// reference's do, but its predicted pictures decode broken behind them. The
// stream is packed with the reference's sets, and every picture comes back as
// recorded.
TEST(CameraRawStream, StreamIsPackedWithTheSetsItsPredictedPicturesDecodeBehind) {
    fixtures::TempDir dir;
    struct Case {
        const char* name;
        const char* encoder;  // for the stream and its reference
        const char* other;    // for the whole clip
    };
    const Case cases[] = {
        {"H.264", "-c:v libx264 -preset superfast -x264-params scenecut=0:ref=1",
         "-c:v libx264 -preset medium -x264-params scenecut=0:ref=3"},
        {"H.265", "-c:v libx265 -tag:v hvc1 -x265-params log-level=error:scenecut=0:ref=1",
         "-c:v libx265 -tag:v hvc1 -x265-params log-level=error:scenecut=0:ref=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool hevc = std::string(c.name) == "H.265";
        auto make = [&](const char* encoder, int noise, double seconds, const std::string& path) {
            return fixtures::RunWritingFile(
                "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=" +
                    std::to_string(seconds) + " -vf noise=alls=" + std::to_string(noise) +
                    ":allf=t -pix_fmt yuv420p -threads 1 -g 25 -bf 0 " + encoder + " -an -f mp4 {out}",
                path);
        };
        const std::string aPath = dir / (std::string("A") + c.name + ".MP4"), bPath = dir / (std::string("B") + c.name + ".MP4"),
                          refPath = dir / (std::string("R") + c.name + ".MP4");
        ASSERT_TRUE(make(c.other, 12, 2, aPath));
        ASSERT_TRUE(make(c.encoder, 14, 2, bPath));
        ASSERT_TRUE(make(c.encoder, 8, 1, refPath));
        ASSERT_NO_FATAL_FAILURE(
            ExpectStreamAfterClipAsRecorded(hevc ? Codec::H265 : Codec::H264, aPath, bPath, refPath));
    }
}

// Two clips written at once in runs of 32 KiB, deep method: the first's
// movie header lost, so its pictures come back as a raw stream, the second
// deleted with its header. Where a picture of the stream is cut by the end of
// its run, its unit's length reaches over the other clip's bytes; the stream
// goes on past them as one stream with every picture as recorded, and holds
// none of the other clip's bytes.
TEST(CameraRawStream, PictureCutByTheOtherClipsRunGoesOnInTheStreamsNextRun) {
    const Codec codec = Codec::H264;
    fixtures::TempDir dir;
    const std::string aPath = dir / "A.MP4", bPath = dir / "B.MP4", refPath = dir / "R.MP4";
    const CameraClip a{.codec = codec, .sound = true, .bFrames = 0, .frames = 150, .width = 160, .height = 120,
                       .headersInBand = true};
    ASSERT_TRUE(fixtures::MakeCameraClip(a, aPath));
    ASSERT_TRUE(fixtures::MakeCameraClip(
        {.codec = codec, .sound = true, .bFrames = 0, .frames = 50, .width = 160, .height = 120, .noise = 16}, bPath));
    CameraClip reference = a;
    reference.frames = 25;
    reference.noise = 8;
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, refPath));
    Bytes bytes[] = {fixtures::ReadAll(aPath), fixtures::ReadAll(bPath)};
    const auto aMoov = fixtures::FindTopBox(bytes[0], "moov");
    ASSERT_TRUE(aMoov);
    std::fill(bytes[0].begin() + long(aMoov->offset), bytes[0].begin() + long(aMoov->offset + aMoov->size), 0);
    std::vector<Bytes> pieces;
    for (size_t at = 1000; at + 64 <= bytes[1].size(); at += 4096) {
        Bytes p(bytes[1].begin() + long(at), bytes[1].begin() + long(at + 64));
        if (std::set<uint8_t>(p.begin(), p.end()).size() >= 24 &&
            std::search(bytes[0].begin(), bytes[0].end(), p.begin(), p.end()) == bytes[0].end())
            pieces.push_back(std::move(p));
    }
    ASSERT_GT(pieces.size(), 4u);

    constexpr int64_t kCard = 34 << 20;
    CardTask t(kCard);
    fixtures::FatCard fat(t.imagePath, kCard);
    ASSERT_TRUE(fat.ok());
    const uint64_t end = fat.WriteInterleaved(fat.DataStart() + (1 << 20), bytes[0], bytes[1], 32 << 10);
    t.New(2, codec, 512);
    t.engine->task.length = end + (1 << 20);
    t.engine->sampleFileList = {refPath};
    std::vector<std::string> streams;
    for (const auto& f : t.Run())
        if (f.fileClass == 1) streams.push_back(t.Export(f));
    ASSERT_EQ(streams.size(), 1u);
    const Bytes out = fixtures::ReadAll(streams[0]);
    size_t others = 0;
    for (const Bytes& p : pieces) others += std::search(out.begin(), out.end(), p.begin(), p.end()) != out.end();
    EXPECT_EQ(others, 0u);
    const auto got = fixtures::Md5Column(fixtures::VideoFrameMd5(streams[0]));
    const auto want = fixtures::Md5Column(fixtures::VideoFrameMd5(aPath));
    EXPECT_EQ(got.size(), want.size());
    const size_t same = size_t(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    EXPECT_EQ(same, want.size()) << "pictures as recorded before the first that is not";
}

namespace {

// The source reads while counting: all of them, their bytes, and those of 64
// KiB or more (an unaligned read is its sectors' bulk and its edge sectors).
struct SourceReads {
    std::string path;
    std::atomic<bool> counting{false};
    std::atomic<int64_t> reads{0}, bytes{0}, bulk{0};
};
SourceReads* gReads = nullptr;

bool CountSourceRead(const std::string& path, int64_t, int64_t length) {
    if (!gReads || !gReads->counting || path != gReads->path) return false;
    ++gReads->reads;
    gReads->bytes += length;
    if (length >= 65536) ++gReads->bulk;
    return false;
}

// Exports the stream, counting the source reads the export makes.
std::string ExportCountingReads(CardTask& t, const LoadedFileEntry& stream, SourceReads& reads) {
    gReads = &reads;
    platform::RawDevice::SetFaultHookForTesting(CountSourceRead);
    reads.counting = true;
    const std::string out = t.Export(stream);
    reads.counting = false;
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    gReads = nullptr;
    return out;
}

// The key picture of a clip of two 160x120 pictures with its sets in band.
void TinyKeyPicture(const fixtures::TempDir& dir, Bytes& key) {
    const std::string clipPath = dir / "K.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .bFrames = 0, .frames = 2, .width = 160,
                                          .height = 120, .headersInBand = true},
                                         clipPath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    ASSERT_FALSE(packets.empty());
    key.assign(clip.begin() + long(packets[0].pos), clip.begin() + long(packets[0].pos + packets[0].size));
}

}  // namespace

// A card of tiny pictures: an "ftyp", an "mdat" with one key picture and its
// sets, then 6-byte predicted pictures back to back to the card's end. The
// task files stay within the card (records of runs and stream entries a
// stretch of pictures, not a picture: 4.67 times the card before), the export
// reads the card a MiB at a time, and it holds every picture in start-code form.
TEST(CameraRawStream, TinyPicturesCostTheCardNotThePictures) {
    fixtures::TempDir dir;
    Bytes key;
    ASSERT_NO_FATAL_FAILURE(TinyKeyPicture(dir, key));
    constexpr int64_t kCard = 4 * kMiB;
    const Bytes ftyp = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'i', 's', 'o', '2'};
    const int64_t pictures = (kCard - 4096 - int64_t(ftyp.size() + 8 + key.size())) / 6;
    Bytes card = ftyp;
    const uint32_t mdatSize = uint32_t(8 + key.size() + uint64_t(pictures) * 6);
    card.insert(card.end(), {uint8_t(mdatSize >> 24), uint8_t(mdatSize >> 16), uint8_t(mdatSize >> 8),
                             uint8_t(mdatSize), 'm', 'd', 'a', 't'});
    card.insert(card.end(), key.begin(), key.end());
    Bytes coded;
    for (int64_t k = 0; k < pictures; ++k) {
        card.insert(card.end(), {0, 0, 0, 2, 0x41, 0x9A});
        coded.insert(coded.end(), {0, 0, 0, 1, 0x41, 0x9A});
    }

    CardTask t(kCard);
    t.New(3, Codec::H264, 4096);
    t.engine->settings.packedOutput = 0;
    t.Plant(0, card);
    const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);
    const auto files = t.Run();
    int64_t taskFiles = 0;
    for (const char* name : {"Attr001.map", "Attr002.map", "Attr003.map", "Attr004.map"})
        taskFiles += int64_t(fixtures::ReadAll(t.TaskFile(name)).size());
    EXPECT_LE(taskFiles, kCard);
    std::vector<LoadedFileEntry> streams;
    for (const auto& f : files)
        if (f.fileClass == 1) streams.push_back(f);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].size, key.size() + uint64_t(pictures) * 6);

    SourceReads reads{.path = t.imagePath};
    const std::string out = ExportCountingReads(t, streams[0], reads);
    ASSERT_FALSE(out.empty());
    // Reads of a MiB, not of a picture (700,000 before): the card's bytes at
    // most twice, in at most twice its MiB of bulk reads.
    EXPECT_LE(reads.bytes, 2 * kCard);
    EXPECT_LE(reads.bulk, 2 * kCard / kMiB);
    EXPECT_LE(reads.reads, 64);
    const Bytes exported = fixtures::ReadAll(out);
    ASSERT_GE(exported.size(), coded.size());
    EXPECT_TRUE(std::equal(coded.begin(), coded.end(), exported.end() - long(coded.size())));

    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
}

// The tiny-picture card of 1 MiB packed into MP4: the heads that give each
// picture its place in the order are read a MiB at a time too (a read a
// picture before), and every picture is a sample.
TEST(CameraRawStream, PackedTinyPicturesAreReadAMiBAtATime) {
    fixtures::TempDir dir;
    Bytes card;
    ASSERT_NO_FATAL_FAILURE(TinyKeyPicture(dir, card));
    constexpr int64_t kCard = kMiB;
    const int64_t pictures = (kCard - 4096 - int64_t(card.size())) / 6;
    for (int64_t k = 0; k < pictures; ++k) card.insert(card.end(), {0, 0, 0, 2, 0x41, 0x9A});
    CardTask t(kCard);
    t.New(3, Codec::H264, 4096);
    t.engine->settings.packedOutput = 1;
    t.Plant(0, card);
    std::vector<LoadedFileEntry> streams;
    for (const auto& f : t.Run())
        if (f.fileClass == 1) streams.push_back(f);
    ASSERT_EQ(streams.size(), 1u);
    SourceReads reads{.path = t.imagePath};
    const std::string packed = ExportCountingReads(t, streams[0], reads);
    ASSERT_FALSE(packed.empty());
    EXPECT_LE(reads.bytes, 3 * kCard);
    EXPECT_LE(reads.reads, 64);
    EXPECT_EQ(fixtures::RunOverFile("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                    "stream=nb_read_packets -of csv=p=0 {in}",
                                    packed),
              std::to_string(pictures + 1) + "\n");
}

// The order of a packed stream's pictures: pictures whose order counts do not
// read (a picture set it never sent) are shown in decoding order, each sync
// or not as its unit type says, and 4 M of them hold about a bit a picture
// (16 bytes and more a picture before).
TEST(CameraRawStream, PictureOrderCostsABitAPictureWhereCountsDoNotRead) {
    constexpr uint64_t kPictures = 4u << 20;
    const uint8_t idr[6] = {0, 0, 0, 2, 0x65, 0x88}, predicted[6] = {0, 0, 0, 2, 0x41, 0x9A};
    const int64_t peak = PeakHeld([&] {
        StreamPresentation order(false);
        for (uint64_t k = 0; k < kPictures; ++k) order.Add(k % 1000 == 0 ? idr : predicted, 6);
        uint32_t offset = 0;
        bool sync = false;
        while (order.Next(offset, sync)) {
        }
    });
    ASSERT_GE(peak, 0);
    EXPECT_LE(peak, 4 << 20) << peak << " bytes held";
    StreamPresentation order(false);
    for (uint64_t k = 0; k < 1000; ++k) order.Add(k % 1000 == 0 ? idr : predicted, 6);
    uint32_t offset = 0;
    bool sync = false;
    uint64_t pictures = 0, wrong = 0;
    for (; order.Next(offset, sync); ++pictures) wrong += offset != 0 || sync != (pictures == 0);
    EXPECT_EQ(pictures, 1000u);
    EXPECT_EQ(wrong, 0u);
}

// An 8 MiB card of two clips whose movie headers are zeroed (two raw streams
// of 50 pictures) beside two whole clips (rebuilt from their headers), deep
// methods 0 and 2, H.264 and H.265 alike (sound interleaved). The task files
// are as long as the record layouts give: a rebuilt file 37 bytes and 20 a
// sample of any track, a raw stream 37 and 12 a picture, less only what a
// repeat count folds (pictures of one size back to back); each stream holds
// its clip's pictures where they lie, and every picture is a run. x264 as a
// device runs it (sets before every IDR picture, no B-frames) keys at scene
// cuts too: its groups of several lengths are one recording.
TEST(CameraRawStream, TaskFilesOfRawStreamsAreAsLongAsTheLayoutGives) {
    fixtures::TempDir dir;
    const struct {
        const char* what;
        Codec codec;
        int bFrames;
        bool headersInBand;
    } kinds[] = {
        {"H.264, B-frames", Codec::H264, 2, false},
        {"H.264, sets before every IDR picture, scene cuts", Codec::H264, 0, true},
        {"H.265, B-frames", Codec::H265, 2, false},
    };
    for (const auto& kind : kinds) {
        const Codec codec = kind.codec;
        SCOPED_TRACE(kind.what);
        struct Planted {
            std::string path;
            int64_t at;
            std::vector<fixtures::PacketPlace> pictures;  // on the card
            size_t samples;                               // of every track
        };
        std::vector<Planted> clips;
        CardTask t(8 * kMiB);
        for (int k = 0; k < 4; ++k) {
            CameraClip c{.codec = codec, .sound = true, .bFrames = kind.bFrames, .frames = 50};
            c.noise = 12 + 4 * k;
            c.headersInBand = kind.headersInBand;
            Planted p{dir / (std::to_string(int(&kind - kinds) * 10 + k) + "c.MP4"), 65536 + k * 2 * kMiB, {}, {}};
            ASSERT_TRUE(fixtures::MakeCameraClip(c, p.path));
            Bytes file = fixtures::ReadAll(p.path);
            for (auto pic : fixtures::FfprobeVideoPackets(p.path)) {
                pic.pos += p.at;
                p.pictures.push_back(pic);
            }
            ASSERT_EQ(p.pictures.size(), 50u);
            if (kind.headersInBand && k == 2) {
                // More key pictures than groups of 25 give: scene cuts.
                const std::string flags = fixtures::RunOverFile(
                    "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 {in}", p.path);
                EXPECT_GT(std::count(flags.begin(), flags.end(), 'K'), 2);
            }
            p.samples = p.pictures.size() + fixtures::SoundPacketMd5(p.path).size();
            if (k >= 2) {
                const auto moov = fixtures::FindTopBox(file, "moov");
                ASSERT_TRUE(moov);
                std::fill(file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size), 0);
            }
            t.Plant(p.at, file);
            clips.push_back(p);
        }
        // Pictures of one size back to back share a stream entry.
        auto entries = [](const Planted& p) {
            size_t n = p.pictures.size();
            for (size_t i = 1; i < p.pictures.size(); ++i)
                n -= p.pictures[i].size == p.pictures[i - 1].size &&
                     p.pictures[i].pos == p.pictures[i - 1].pos + int64_t(p.pictures[i - 1].size);
            return n;
        };
        int64_t layout = 0;
        for (int k = 0; k < 4; ++k)
            layout += kFileRecordHeadSize + int64_t(k < 2 ? kRebuiltEntrySize * clips[k].samples
                                                           : kStreamEntrySize * entries(clips[k]));
        for (uint8_t method : {0, 2}) {
            SCOPED_TRACE(int(method));
            t.New(method, codec, 512);
            if (method == 2) t.engine->sampleFileList = {clips[0].path};
            t.Run();
            CameraTaskFileSet& set = *t.engine->fileSet;
            EXPECT_EQ(set.Length(CameraTaskFileSet::kAttr004), layout);
            std::vector<std::vector<fixtures::PacketPlace>> streams;
            WalkFileRecordHeads(set, [&](int64_t at, const FileRecord& head) {
                if (head.IsRebuilt()) return true;
                const auto r = ReadFileRecord(set, at);
                if (!r) return false;
                streams.emplace_back();
                for (const StreamChunkEntry& e : r->chunks)
                    for (uint64_t k = 0; k < e.Pictures(); ++k)
                        streams.back().push_back({int64_t(e.sourceOffset + k * e.size), e.size});
                return true;
            });
            EXPECT_EQ(streams, (std::vector<std::vector<fixtures::PacketPlace>>{clips[2].pictures, clips[3].pictures}));
            std::set<std::pair<int64_t, uint32_t>> runs;
            VisitFragments(t, [&](const FragmentRecord& r) { runs.insert({int64_t(r.offset), r.length}); });
            for (const Planted& p : clips)
                for (const auto& pic : p.pictures) EXPECT_TRUE(runs.count({pic.pos, pic.size})) << pic.pos;
        }
    }
}

