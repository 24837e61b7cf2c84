// Log lines that say what happened: a reference file of the other codec is
// named as such, an export is announced once it is written, a removed export
// is never silent, and a fast scan that lists nothing says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

bool HasLine(const ProgressFrame& frame, const std::string& line) {
    const auto lines = frame.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// A reference of the other codec than the task's is refused with a line that
// says so, not as a file of a damaged structure; one of the task's codec
// beside it is learnt.
TEST(CameraLogLines, ReferenceOfTheOtherCodecIsNamedAsSuch) {
    fixtures::TempDir dir;
    const std::string h264 = dir / "A.MP4", h265 = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .bFrames = 0, .frames = 3, .width = 640,
                                          .height = 360},
                                         h264));
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H265, .bFrames = 0, .frames = 3, .width = 640,
                                          .height = 360},
                                         h265));
    struct Case {
        Codec task;
        std::string other, own, line;
    } cases[] = {
        {Codec::H265, h264, h265, "Reference: The file holds H.264 video, the task H.265: it is not used as a reference"},
        {Codec::H264, h265, h264, "Reference: The file holds H.265 video, the task H.264: it is not used as a reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CardTask t(2 << 20);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        t.New(2, c.task, 512);
        t.engine->sampleFileList = {c.other, c.own};
        t.Run();
        const auto lines = t.frame.LogLines();
        const auto at = std::find(lines.begin(), lines.end(), "Reference: " + c.other);
        ASSERT_NE(at, lines.end());
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), c.line);
        EXPECT_FALSE(HasLine(t.frame, "Reference: The file data structure is incorrect"));
        // The reference of the task's codec is learnt: the scan runs.
        EXPECT_FALSE(HasLine(t.frame, "Reference: Please provide mp4/mov/3gp reference files again"));
        EXPECT_TRUE(HasLine(t.frame, "Parse: Deep Rebuilding ..."));
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// The "Recover" line names a file that is written: it comes after the
// analyser's writes, with the file whole on disk; a file that is not kept
// gets no such line.
TEST(CameraLogLines, RecoverLineComesOnceTheFileIsWritten) {
    CameraTask t;
    t.NewTask(5);
    t.engine->task.fileType = "mp4";
    t.OpenFreshTaskFiles();
    const Bytes content(5000, 0x5A);
    int linesDuringWrite = -1;
    ScriptedAnalyser::hooks.exportFile = [&](CCameraTaskEngine&, platform::TaskFile& out) {
        linesDuringWrite = int(t.frame.LogLines().size());
        return out.Write(content.data(), int64_t(content.size()));
    };
    int64_t sizeAtLine = -1;
    t.frame.onSend = [&](TaskProgressRecord& r) {
        if (r.kind == kProgressLogLine && r.title == "Recover") sizeAtLine = int64_t(fs::file_size(r.text));
    };
    const LoadedFileEntry f{0, 0, 0, 0, 7, 0};
    t.engine->currentExportFile = &f;
    ASSERT_EQ(t.engine->ExportFile(), 1);
    EXPECT_EQ(linesDuringWrite, 0);
    EXPECT_EQ(sizeAtLine, int64_t(content.size()));
    ASSERT_EQ(t.frame.LogLines().size(), 1u);
    EXPECT_EQ(t.frame.LogLines()[0].rfind("Recover: " + t.exportRoot, 0), 0u);
}

// A listed file whose task record is not where the listing says (the task
// files damaged since they were loaded): the empty output is removed, with a
// line naming it, and no "Recover" line.
TEST(CameraLogLines, RemovedExportOfADamagedRecordGetsALine) {
    for (uint8_t method : {0, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        CardTask t(1 << 20);
        t.New(method, Codec::H264, 512);
        t.OpenFreshTaskFiles();
        CameraTaskFileSet& set = *t.engine->fileSet;
        // A record of 112 bytes in Attr004.map; the entry names one past its end.
        Bytes record(112, 0);
        ASSERT_TRUE(set.WriteEnciphered(CameraTaskFileSet::kAttr004, 0, record.data(), 112, 16));
        const LoadedFileEntry f{32, 0, 0, 1000, 64, 72};
        t.engine->currentExportFile = &f;
        EXPECT_EQ(t.engine->ExportFile(), 0);
        const std::string path =
            t.exportRoot + "/1904-01-01/1904-01-01 00-00-00-1904-01-01 00-00-00#64.mp4";
        EXPECT_EQ(t.frame.LogLines(),
                  std::vector<std::string>{"Error: Nothing exported from the task record of this file: file removed -> " +
                                           path});
        EXPECT_FALSE(fs::exists(path));
    }
}

// Two clips written at once in alternating runs: neither lies in one piece,
// so the fast method pairs no file start with its media data; it lists
// nothing and says why.
TEST(CameraLogLines, FastMethodOnAnInterleavedCardSaysWhyNothingIsListed) {
    fixtures::TempDir dir;
    const std::string a = dir / "A.MP4", b = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 10, .width = 640, .height = 360}, a));
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 12, .width = 640, .height = 360, .noise = 16}, b));
    CardTask t(34 << 20);
    fixtures::FatCard fat(t.imagePath, 34 << 20);
    ASSERT_TRUE(fat.ok());
    const uint64_t from = fat.DataStart() + (1 << 20);
    const uint64_t end = fat.WriteInterleaved(from, fixtures::ReadAll(a), fixtures::ReadAll(b), 64 << 10);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(1, Codec::H264, 512);
    t.engine->task.length = end + (1 << 20);
    EXPECT_TRUE(t.Run().empty());
    size_t told = 0;
    for (const auto& r : t.frame.records)
        told += r.kind == kProgressLogLine && r.colour == kColourRed && r.title == "Rebuild" &&
                r.text.find(" movie headers were found but none has its file start and media data in one piece "
                            "before it (files written in pieces, or interleaved): Extract Sample Videos lists none; "
                            "use a deep method") != std::string::npos;
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// Deep analysis with a reference of the card's raw stream: the runs of that
// stream are found, the movie header of a clip of another layout places none
// of its samples, and the line says so rather than asking again for the
// references that were given.
TEST(CameraLogLines, UnplacedHeadersWithReferencesGivenAreNotAskedForReferencesAgain) {
    fixtures::TempDir dir;
    const std::string reference = dir / "R.MP4", other = dir / "O.MP4";
    const CameraClip settings{.codec = Codec::H265, .bFrames = 0, .frames = 6, .width = 640, .height = 360};
    ASSERT_TRUE(fixtures::MakeCameraClip(settings, reference));
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .bFrames = 0, .frames = 6, .width = 640,
                                          .height = 360},
                                         other));
    CardTask t(4 << 20);
    // A clip of the reference's settings pulled before its header, and an
    // intact H.264 clip.
    Bytes pulled = fixtures::ReadAll(reference);
    pulled.resize(pulled.size() * 6 / 10);
    t.Plant(65536, pulled);
    t.Plant(2 << 20, fixtures::ReadAll(other));
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(2, Codec::H265, 512);
    t.engine->sampleFileList = {reference};
    t.Run();
    EXPECT_TRUE(HasLine(t.frame,
                        "Rebuild: Runs of video units were found but no sample of a movie header was placed: the "
                        "clips of those headers are not of the layout of the reference files given, or no longer on "
                        "the card; add a reference file recorded in the mode of those clips"));
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// An intact clip of the other codec than the task's (its units' headers not
// of the task's codec), alone on a card or beside one of the task's codec:
// the fast and the deep method each count it in one line and list the clip
// of the task's codec alone; the fast method blames no interleave.
TEST(CameraLogLines, ClipOfTheOtherCodecIsCountedNotHidden) {
    fixtures::TempDir dir;
    const std::string h264 = dir / "A.MP4", h265 = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 10}, h264));
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H265, .sound = true, .bFrames = 2, .frames = 10}, h265));
    const Bytes a = fixtures::ReadAll(h264), b = fixtures::ReadAll(h265);
    struct Case {
        Codec task;
        const Bytes *other, *own;
        std::string line;
    } cases[] = {
        {Codec::H264, &b, &a, "Rebuild: 1 H.265 recording found; the task's CodeType is H264: not rebuilt"},
        {Codec::H265, &a, &b, "Rebuild: 1 H.264 recording found; the task's CodeType is H265: not rebuilt"},
    };
    for (const Case& c : cases)
        for (const uint8_t method : {1, 16})
            for (const bool beside : {false, true}) {
                SCOPED_TRACE(c.line + ", method " + std::to_string(method) + (beside ? ", beside one" : ", alone"));
                CardTask t(4 << 20);
                t.Plant(65536, *c.other);
                if (beside) t.Plant(65536 + int64_t((c.other->size() + 65535) / 65536 * 65536), *c.own);
                const uint64_t before = fixtures::FileFingerprint(t.imagePath);
                t.New(method, c.task, 512);
                const auto files = t.Run();
                EXPECT_EQ(files.size(), beside ? 1u : 0u);
                std::vector<std::string> red;
                for (const auto& r : t.frame.records)
                    if (r.kind == kProgressLogLine && r.colour == kColourRed) red.push_back(r.title + ": " + r.text);
                EXPECT_EQ(std::count(red.begin(), red.end(), c.line), 1);
                if (method == 1) {
                    EXPECT_EQ(red, std::vector<std::string>{c.line});
                }
                EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
            }
}
