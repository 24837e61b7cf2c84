// A clip cut by the end of the card: whatever method found it, its export
// keeps what the card holds and one line (and the report) says how many of
// its bytes are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/report_page.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

constexpr int64_t kCardSize = 34 << 20;
constexpr uint64_t kScanned = 2 << 20;  // the end of the card the task reads

const char kMissingText[] = " bytes of the file lie past the end of the source and are missing";

// A new task of `method` over the scanned end of the card, method 2 with the reference.
void NewTaskOverTheTail(CardTask& t, uint8_t method, const std::string& referencePath) {
    t.New(method, Codec::H264, 512);
    t.engine->task.start = uint64_t(kCardSize) - kScanned;
    t.engine->task.resumePosition = t.engine->task.start;
    t.engine->task.length = kScanned;
    t.engine->sampleFileList = method == 2 ? std::vector<std::string>{referencePath} : std::vector<std::string>{};
    t.engine->exportOptions.exportRoot = t.exportRoot + "/" + std::to_string(method);
    t.frame.records.clear();
}

// Exports every file listed (raw streams too unless `skipRaw`): the export that
// gave the missing-bytes line, and its place in the list (from 1).
template <typename Files>
std::pair<std::string, size_t> ExportFindingTheCut(CardTask& t, const Files& files, bool skipRaw) {
    std::pair<std::string, size_t> cut{std::string(), 0};
    size_t index = 0;
    for (const auto& f : files) {
        ++index;
        if (skipRaw && f.fileClass == 1) continue;
        const size_t lines = LinesWith(t, kMissingText).size();
        const std::string out = t.Export(f);
        EXPECT_FALSE(out.empty());
        if (LinesWith(t, kMissingText).size() > lines) cut = {out, index};
    }
    return cut;
}

// The task's report lists the export at `index` (from 1) as cut, with its missing bytes.
void ExpectReportedCut(CardTask& t, uint8_t method, size_t index, uint64_t missing) {
    const std::string report = t.dir / ("Report_" + std::to_string(method) + ".html");
    ASSERT_TRUE(t.engine->WriteTaskReport(report));
    const std::string page = fixtures::DecodeUtf16Page(fixtures::ReadAll(report));
    EXPECT_NE(page.find(fixtures::ReportRow({std::to_string(index), "Exported cut by the end of the source",
                                             std::to_string(missing) + kMissingText})),
              std::string::npos);
}

// The camera's 30-picture clip with its movie header last, another of its
// clips as the reference, and a shorter one that lies intact beside the cut.
bool MakeHeaderLastClips(const std::string& clipPath, const std::string& referencePath, const std::string& intactPath) {
    const CameraClip options{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 30, .width = 640,
                             .height = 360};
    CameraClip reference = options;
    reference.noise = 16;
    CameraClip intact = options;
    intact.frames = 10;
    intact.noise = 8;
    return fixtures::MakeCameraClip(options, clipPath) && fixtures::MakeCameraClip(reference, referencePath) &&
           fixtures::MakeCameraClip(intact, intactPath);
}

}  // namespace

// A clip with its movie header first, written to the last sectors of a card
// that end 60 % into it: methods 0 to 3 each export it with the line naming
// its missing bytes, the bytes on the card exact, and the report lists it;
// the rebuilt ones name the sound they lack.
TEST(CameraCutClips, ClipCutByTheCardsEndGetsItsMissingBytesLineThroughEveryMethod) {
    fixtures::TempDir dir;
    const CameraClip options{.codec = Codec::H264, .sound = true, .moovFirst = true, .bFrames = 0, .frames = 15,
                             .width = 640, .height = 360};
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(options, clipPath));
    CameraClip reference = options;
    reference.noise = 16;
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const uint64_t kept = (clip.size() * 6 / 10 + 511) / 512 * 512;
    const uint64_t missing = clip.size() - kept;
    const uint64_t at = uint64_t(kCardSize) - kept;

    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), Bytes(clip.begin(), clip.begin() + long(kept))));
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);

    for (uint8_t method : {0, 1, 2, 3}) {
        SCOPED_TRACE("method " + std::to_string(method));
        NewTaskOverTheTail(t, method, referencePath);
        const auto files = t.Run();
        // Raw streams of the runs found are left out.
        const auto [cutPath, cutIndex] = ExportFindingTheCut(t, files, method != 1);
        ASSERT_FALSE(cutPath.empty());
        EXPECT_EQ(LinesWith(t, kMissingText),
                  std::vector<std::string>{"Error: Source ends -> " + cutPath + ": " + std::to_string(missing) +
                                           kMissingText});
        // A rebuilt clip names the sound that lay past the end; a copy of the
        // whole file's range (method 1) carries what the card holds of it.
        if (method != 1) {
            EXPECT_EQ(LinesWith(t, "Sound left out -> " + cutPath + ": its sound track is rebuilt short: ").size(), 1u);
        }
        // What the card holds of the clip's sample data is in the export as
        // recorded, at the clip's own offsets.
        const Bytes out = fixtures::ReadAll(cutPath);
        const auto mdat = fixtures::FindTopBox(clip, "mdat");
        ASSERT_TRUE(mdat.has_value());
        const uint64_t data = mdat->offset + mdat->headerSize;
        ASSERT_GE(out.size(), kept);
        EXPECT_TRUE(std::equal(clip.begin() + long(data), clip.begin() + long(kept), out.begin() + long(data)));

        ExpectReportedCut(t, method, cutIndex, missing);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// A clip with its movie header last, cut 70 % into it by the end of a card of
// 512-byte clusters, an intact clip of the camera before it: the cut clip's
// header is lost and its pictures go out as a raw stream, yet its "mdat" box
// still states the whole size. Methods 0, 2 and 3 each export it with the
// frames on the card exact and the line naming the media data's bytes past the
// end, and the report lists it; the intact clip gets no such line.
TEST(CameraCutClips, ClipWhoseHeaderIsLostIsToldByItsMediaDataSize) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeHeaderLastClips(clipPath, referencePath, dir / "B.MP4"));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    ASSERT_TRUE(mdat.has_value());
    ASSERT_GT(fixtures::FindTopBox(clip, "moov")->offset, mdat->offset);
    const uint64_t kept = (clip.size() * 7 / 10 + 511) / 512 * 512;
    ASSERT_LT(kept, mdat->offset + mdat->size);
    const uint64_t missing = mdat->offset + mdat->size - kept;
    const uint64_t at = uint64_t(kCardSize) - kept;
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    size_t whole = 0;  // frames wholly on the card
    while (whole < packets.size() && uint64_t(packets[whole].pos + packets[whole].size) <= kept) ++whole;
    ASSERT_GE(whole, 10u);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));

    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), Bytes(clip.begin(), clip.begin() + long(kept))));
    const Bytes intact = fixtures::ReadAll(dir / "B.MP4");
    ASSERT_LT(intact.size() + 4096, at - (uint64_t(kCardSize) - kScanned));
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, kCardSize - int64_t(kScanned) + 4096, intact));
    const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);

    for (uint8_t method : {0, 2, 3}) {
        SCOPED_TRACE("method " + std::to_string(method));
        NewTaskOverTheTail(t, method, referencePath);
        const auto files = t.Run();
        const auto [cutPath, cutIndex] = ExportFindingTheCut(t, files, false);
        ASSERT_FALSE(cutPath.empty());
        EXPECT_EQ(LinesWith(t, kMissingText),
                  std::vector<std::string>{"Error: Source ends -> " + cutPath + ": " + std::to_string(missing) +
                                           kMissingText});
        // Its sound lay between the pictures: the stream says it is not carried.
        EXPECT_EQ(LinesWith(t, "Sound left out -> " + cutPath + ": the raw stream carries its pictures only").size(),
                  1u);
        const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(cutPath));
        ASSERT_GE(frames.size(), whole);
        for (size_t k = 0; k < whole; ++k) EXPECT_EQ(frames[k], original[k]) << k;

        ExpectReportedCut(t, method, cutIndex, missing);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
}

// The same clip with its last 30 % overwritten by other data on a card that
// goes on, an intact clip after it: its header is lost, yet its "mdat" box
// states the bytes after its last whole picture. Methods 0, 2 and 3 each export
// it with the line naming those bytes, and the report lists it; the intact
// clip gets no such line, and no line speaks of the end of the source. What
// follows the last picture before the overwrite is not the stream, so that
// picture is named and left out. Where the overwrite begins is not on the
// card: the line says "up to" the bytes from that picture's start, and with a
// photo's start inside the overwritten bytes, the range from there, which
// holds the bytes overwritten.
TEST(CameraCutClips, ClipOverwrittenWhereTheCardGoesOnIsToldByItsMediaDataSize) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeHeaderLastClips(clipPath, referencePath, dir / "B.MP4"));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    ASSERT_TRUE(mdat.has_value());
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    // Overwritten from the first picture past 70 % of the clip: the pictures
    // before it are whole on the card.
    size_t whole = 0;
    while (whole < packets.size() && uint64_t(packets[whole].pos) < clip.size() * 7 / 10) ++whole;
    ASSERT_GE(whole, 10u);
    ASSERT_LT(whole, packets.size());
    const uint64_t kept = uint64_t(packets[whole].pos);
    const uint64_t last = uint64_t(packets[whole - 1].pos);
    const uint64_t missing = mdat->offset + mdat->size - last;
    const uint64_t overwritten = mdat->offset + mdat->size - kept;
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const std::string photoPath = dir / "P.JPG";
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240 "
                                         "-frames:v 1 -q:v 2 {out}",
                                         photoPath));
    const Bytes photo = fixtures::ReadAll(photoPath);
    const uint64_t at = uint64_t(kCardSize) - kScanned + 4096;
    // The photo at a sector of the card halfway into the overwritten bytes.
    const uint64_t photoAt = (at + kept + overwritten / 2) / 512 * 512 - at;
    ASSERT_GT(photoAt, kept);
    ASSERT_LT(photoAt + photo.size(), clip.size());
    const char kShortText[] = " bytes of the file are missing: its media data box states them, but the card holds "
                              "other data after its last whole picture";

    for (const bool withPhoto : {false, true}) {
        SCOPED_TRACE(withPhoto ? "a photo inside the overwritten bytes" : "random bytes over the clip");
        const std::string count =
            withPhoto ? "between " + std::to_string(mdat->offset + mdat->size - photoAt) + " and " + std::to_string(missing)
                      : "up to " + std::to_string(missing);
        ASSERT_LE(overwritten, missing);
        ASSERT_GE(overwritten, mdat->offset + mdat->size - photoAt);
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        ASSERT_TRUE(fat.ok());
        Bytes written(clip.begin(), clip.end());
        for (uint64_t i = kept; i < written.size(); ++i) written[i] = SourceByte(int64_t(i));
        if (withPhoto) std::copy(photo.begin(), photo.end(), written.begin() + long(photoAt));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), written));
        const Bytes intact = fixtures::ReadAll(dir / "B.MP4");
        const uint64_t afterAt = (at + clip.size() + 65535) / 65536 * 65536;
        ASSERT_LT(afterAt + intact.size(), uint64_t(kCardSize));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(afterAt), intact));
        const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);

        for (uint8_t method : {0, 2, 3}) {
            SCOPED_TRACE("method " + std::to_string(method));
            NewTaskOverTheTail(t, method, referencePath);
            const auto files = t.Run();
            std::string cutPath;
            size_t cutIndex = 0, index = 0;
            for (const auto& f : files) {
                ++index;
                const size_t lines = LinesWith(t, kShortText).size();
                const std::string out = t.Export(f);
                EXPECT_FALSE(out.empty());
                if (LinesWith(t, kShortText).size() > lines) {
                    EXPECT_TRUE(cutPath.empty()) << "a second file cut short: " << out;
                    cutPath = out;
                    cutIndex = index;
                }
            }
            ASSERT_FALSE(cutPath.empty());
            EXPECT_EQ(LinesWith(t, kShortText),
                      std::vector<std::string>{"Error: File cut short -> " + cutPath + ": " + count + kShortText});
            EXPECT_TRUE(LinesWith(t, kMissingText).empty());
            EXPECT_EQ(LinesWith(t, "Picture left out -> " + cutPath + ": its last picture (" +
                                       std::to_string(packets[whole - 1].size) + " bytes at source byte " +
                                       std::to_string(at + last) + ")")
                          .size(),
                      1u);
            const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(cutPath));
            ASSERT_EQ(frames.size(), whole - 1);
            for (size_t k = 0; k + 1 < whole; ++k) EXPECT_EQ(frames[k], original[k]) << k;

            const std::string report = t.dir / ("Report_" + std::to_string(method) + ".html");
            ASSERT_TRUE(t.engine->WriteTaskReport(report));
            const std::string page = fixtures::DecodeUtf16Page(fixtures::ReadAll(report));
            EXPECT_NE(page.find(fixtures::ReportTable("Cut Short On The Card")), std::string::npos);
            EXPECT_NE(page.find(fixtures::ReportRow({std::to_string(cutIndex), "Exported cut short",
                                                     count + " bytes of the file are missing"})),
                      std::string::npos);
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
    }
}

// A clip with its header last whose last third is overwritten by a second
// clip, whose own header is lost to other data after it, on a card that goes
// on (an intact clip of the camera later): a raw stream is one recording, so
// no export holds pictures of both, each clip's pictures whole on the card are
// exported, and the first's "File cut short" line counts its own bytes
// missing: its media data's end less where the second clip begins. The second
// clip is told apart by its boxes; with those lost too (its pictures carrying
// parameter sets of another picture size), by the change of its sets. Written
// over by a photo, the first clip's last picture runs into the photo: its
// bytes missing still count from where the photo begins.
TEST(CameraCutClips, OverwrittenClipAndTheClipOverItAreTwoRecordings) {
    fixtures::TempDir dir;
    enum class Over { ClipWithBoxes, ClipWithoutBoxes, Photo };
    struct Case {
        const char* what;
        Over over;
    } cases[] = {{"the second clip's boxes on the card", Over::ClipWithBoxes},
                 {"its boxes lost, its parameter sets differ", Over::ClipWithoutBoxes},
                 {"a photo over the clip", Over::Photo}};
    const char kShortText[] = " bytes of the file are missing: its media data box states them, but the card holds "
                              "other data after its last whole picture";
    // Both kinds of clip carry their parameter sets: the raw streams pack with them.
    const CameraClip first{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 30, .width = 640,
                           .height = 360, .headersInBand = true};
    CameraClip intact = first;
    intact.frames = 10;
    intact.noise = 8;
    const std::string firstPath = dir / "A.MP4", intactPath = dir / "C.MP4", photoPath = dir / "P.JPG";
    ASSERT_TRUE(fixtures::MakeCameraClip(first, firstPath));
    ASSERT_TRUE(fixtures::MakeCameraClip(intact, intactPath));
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=1280x720 "
                                         "-vf noise=alls=30 -frames:v 1 -q:v 2 {out}",
                                         photoPath));
    const Bytes a = fixtures::ReadAll(firstPath), photo = fixtures::ReadAll(photoPath),
                intactBytes = fixtures::ReadAll(intactPath);
    const auto mdat = fixtures::FindTopBox(a, "mdat");
    ASSERT_TRUE(mdat);
    ASSERT_GT(fixtures::FindTopBox(a, "moov")->offset, mdat->offset);
    // The second file begins at the first sector inside a picture two thirds
    // into the first: that picture runs into it.
    const auto packets = fixtures::FfprobeVideoPackets(firstPath);
    uint64_t over = 0;
    for (const auto& p : packets) {
        const uint64_t sector = (uint64_t(p.pos) + 511) / 512 * 512;
        if (uint64_t(p.pos) >= a.size() * 2 / 3 && sector > uint64_t(p.pos) && sector < uint64_t(p.pos + p.size)) {
            over = sector;
            break;
        }
    }
    ASSERT_GT(over, 0u);
    ASSERT_LT(over, mdat->offset + mdat->size);
    size_t whole = 0;
    while (whole < packets.size() && uint64_t(packets[whole].pos + packets[whole].size) <= over) ++whole;
    ASSERT_GE(whole, 10u);
    ASSERT_LT(whole, packets.size());
    const auto& cut = packets[whole];
    const auto firstFrames = fixtures::Md5Column(fixtures::VideoFrameMd5(firstPath));
    // The second clip, of the first's picture size and of another.
    struct Second {
        Bytes bytes;
        std::optional<fixtures::TopBox> mdat;
        std::vector<std::string> frames;
    } seconds[2];
    for (int k = 0; k < 2; ++k) {
        CameraClip second = first;
        second.sound = false;
        second.frames = 20;
        second.noise = 20;
        if (k == 1) second.width = 480;
        const std::string path = dir / ("B" + std::to_string(k) + ".MP4");
        ASSERT_TRUE(fixtures::MakeCameraClip(second, path));
        seconds[k].bytes = fixtures::ReadAll(path);
        seconds[k].mdat = fixtures::FindTopBox(seconds[k].bytes, "mdat");
        ASSERT_TRUE(seconds[k].mdat);
        seconds[k].frames = fixtures::Md5Column(fixtures::VideoFrameMd5(path));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Second& second = seconds[c.over == Over::ClipWithoutBoxes ? 1 : 0];
        const Bytes& b = second.bytes;
        const auto& bMdat = second.mdat;
        const auto& secondFrames = second.frames;
        FatCardTask t(kCardSize);
        ASSERT_TRUE(t.fat.ok());
        const uint64_t at = uint64_t(kCardSize) - kScanned + 4096;
        Bytes card(a.begin(), a.begin() + long(over));
        if (c.over == Over::Photo) {
            card.insert(card.end(), photo.begin(), photo.end());
        } else {
            card.insert(card.end(), b.begin(), b.begin() + long(bMdat->offset + bMdat->size));
        }
        // The second clip's header is lost to other data; without its boxes,
        // its pictures follow the first clip's straight on.
        for (int k = 0; k < 4096; ++k) card.push_back(SourceByte(k));
        if (c.over == Over::ClipWithoutBoxes)
            for (uint64_t i = over; i < over + bMdat->offset + bMdat->headerSize; ++i) card[i] = SourceByte(int64_t(i));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), card));
        const uint64_t intactAt = (at + card.size() + 65535) / 65536 * 65536;
        ASSERT_LT(intactAt + intactBytes.size(), uint64_t(kCardSize));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(intactAt), intactBytes));
        const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);

        NewTaskOverTheTail(t, 3, "");
        const auto files = t.Run();
        std::vector<std::string> firstExport, secondExport;
        std::string cutPath;
        for (const auto& f : files) {
            if (f.fileClass != 1) continue;
            const size_t lines = LinesWith(t, kShortText).size();
            const std::string out = t.Export(f);
            ASSERT_FALSE(out.empty());
            const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(out));
            size_t ofFirst = 0, ofSecond = 0;
            for (const auto& h : frames) {
                ofFirst += std::count(firstFrames.begin(), firstFrames.end(), h) > 0;
                ofSecond += std::count(secondFrames.begin(), secondFrames.end(), h) > 0;
            }
            EXPECT_TRUE(ofFirst == 0 || ofSecond == 0) << out << ": " << ofFirst << " pictures of the first clip, "
                                                       << ofSecond << " of the second";
            if (ofFirst > 0) firstExport = frames;
            if (ofSecond > 0) secondExport = frames;
            if (LinesWith(t, kShortText).size() > lines && ofFirst > 0) cutPath = out;
        }
        ASSERT_GE(firstExport.size(), whole);
        for (size_t k = 0; k < whole; ++k) EXPECT_EQ(firstExport[k], firstFrames[k]) << k;
        if (c.over != Over::Photo) {
            EXPECT_EQ(secondExport, secondFrames);
        } else {
            // The picture that runs into the photo is left out, and named.
            EXPECT_EQ(firstExport.size(), whole);
            const std::string picture = "Error: Picture left out -> " + cutPath + ": its last picture (" +
                                        std::to_string(cut.size) + " bytes at source byte " +
                                        std::to_string(at + uint64_t(cut.pos)) +
                                        ") runs into another file that begins at byte " + std::to_string(at + over) +
                                        ": it is not exported";
            EXPECT_EQ(LinesWith(t, "Picture left out"), std::vector<std::string>{picture});
        }
        // Where the second file's start shows on the card, the first clip's
        // own bytes missing are exact when its picture runs into it; where its
        // sound lay between its last whole picture and that picture, they are
        // the range from the file's start back to that picture's end.
        if (c.over != Over::ClipWithoutBoxes) {
            ASSERT_FALSE(cutPath.empty());
            const uint64_t end = mdat->offset + mdat->size, missing = end - over;
            const uint64_t reach = uint64_t(packets[whole - 1].pos + packets[whole - 1].size);
            const std::string count = c.over == Over::Photo || reach == uint64_t(cut.pos)
                                          ? std::to_string(missing)
                                          : "between " + std::to_string(missing) + " and " + std::to_string(end - reach);
            EXPECT_EQ(LinesWith(t, kShortText),
                      std::vector<std::string>{"Error: File cut short -> " + cutPath + ": " + count + kShortText});
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
    }
}

// A clip with its header last overwritten by random bytes from inside a
// picture past half of it (from a sector start, then a photo 300 KiB later, or
// off the sector grid), the card going on: the picture keeps its length
// fields, yet what follows it is not the stream, so it is named and left out,
// the pictures before it exact; the "File cut short" count holds the bytes
// truly missing (from the overwrite to the end of the media data) between its
// bounds, and counts from before the cut picture.
TEST(CameraCutClips, PictureCutByAnOverwriteIsNamedAndTheCountHoldsTheTruth) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4", photoPath = dir / "P.JPG";
    ASSERT_TRUE(MakeHeaderLastClips(clipPath, referencePath, dir / "B.MP4"));
    ASSERT_TRUE(fixtures::RunWritingFile("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240 "
                                         "-frames:v 1 -q:v 2 {out}",
                                         photoPath));
    const Bytes clip = fixtures::ReadAll(clipPath), photo = fixtures::ReadAll(photoPath),
                intact = fixtures::ReadAll(dir / "B.MP4");
    const auto mdat = fixtures::FindTopBox(clip, "mdat");
    ASSERT_TRUE(mdat.has_value());
    const uint64_t mdatEnd = mdat->offset + mdat->size;
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const uint64_t at = uint64_t(kCardSize) - kScanned + 4096;  // sector-aligned
    // The first picture past half the clip at least 4 KiB large.
    size_t cut = 0;
    while (cut < packets.size() && (uint64_t(packets[cut].pos) < clip.size() / 2 || packets[cut].size < 4096)) ++cut;
    ASSERT_LT(cut, packets.size());
    const uint64_t pos = uint64_t(packets[cut].pos), size = uint64_t(packets[cut].size);
    const struct {
        const char* what;
        uint64_t from;  // file offset where the overwrite begins
        bool photo;
    } cases[] = {
        {"from a sector start", (pos + 1024) / 512 * 512, false},
        {"from a sector start, a photo 300 KiB later", (pos + 1024) / 512 * 512, true},
        {"off the sector grid", pos + size / 2 + 3, false},
    };
    const char kShortText[] = " bytes of the file are missing: its media data box states them, but the card holds "
                              "other data after its last whole picture";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.from, pos + 16);
        ASSERT_LT(c.from, pos + size);
        const uint64_t truth = mdatEnd - c.from;
        CardTask t(kCardSize);
        Bytes written = clip;
        for (uint64_t i = c.from; i < written.size(); ++i) written[i] = SourceByte(int64_t(i) * 7 + 3);
        if (c.photo) {
            const uint64_t photoAt = c.from + (300 << 10);
            ASSERT_LT(photoAt + photo.size(), mdatEnd);
            std::copy(photo.begin(), photo.end(), written.begin() + long(photoAt));
        }
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(at), written));
        // An intact clip of the camera after it: its header gives the stream's sets.
        const uint64_t afterAt = (at + clip.size() + 65535) / 65536 * 65536;
        ASSERT_LT(afterAt + intact.size(), uint64_t(kCardSize));
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(afterAt), intact));
        NewTaskOverTheTail(t, 0, referencePath);
        const auto files = t.Run();
        std::string cutPath;
        for (const auto& f : files) {
            const size_t lines = LinesWith(t, kShortText).size();
            const std::string out = t.Export(f);
            EXPECT_FALSE(out.empty());
            if (LinesWith(t, kShortText).size() > lines) cutPath = out;
        }
        ASSERT_FALSE(cutPath.empty());
        const auto shortLines = LinesWith(t, kShortText);
        ASSERT_EQ(shortLines.size(), 1u);
        std::smatch m;
        static const std::regex count(": (up to |between ([0-9]+) and )?([0-9]+) bytes of the file are missing");
        ASSERT_TRUE(std::regex_search(shortLines[0], m, count)) << shortLines[0];
        const uint64_t most = std::stoull(m[3]), least = m[2].matched ? std::stoull(m[2]) : m[1].matched ? 0 : most;
        EXPECT_LE(least, truth) << shortLines[0];
        EXPECT_GE(most, truth) << shortLines[0];
        EXPECT_EQ(least > 0, c.photo) << shortLines[0];
        EXPECT_EQ(LinesWith(t, "Picture left out -> " + cutPath + ": its last picture (" + std::to_string(size) +
                                   " bytes at source byte " + std::to_string(at + pos) + ")")
                      .size(),
                  1u);
        const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(cutPath));
        ASSERT_EQ(frames.size(), cut);
        for (size_t k = 0; k < cut; ++k) EXPECT_EQ(frames[k], original[k]) << k;
    }
}
