#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysers/sxcctv.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/interleaved_dvr.h"
#include "fixtures/media_times.h"
#include "fixtures/report_page.h"

using namespace fixtures;

namespace {

using Image = InterleavedDvrImage;
constexpr uint8_t kSxcctv = 45;

// The frames' bytes one after another: what an export of them holds.
std::vector<uint8_t> FrameBytes(const Image& img, const std::vector<PlantedFrame>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) {
        const auto b = img.image->Bytes(f.offset, f.length);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The camera's stream in an export of whole frames: each frame's payload, without
// its header and padding (whose bytes a raw H.264 reader would take for units).
std::vector<uint8_t> Payloads(const std::vector<uint8_t>& frames) {
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at + 24 <= frames.size()) {
        const uint32_t payload = ReadLE32(&frames[at + 4]);
        const size_t length = CSxcctvAnalyser::FrameLength(payload);
        if (payload > frames.size() - at - 24 || length > frames.size() - at) break;
        out.insert(out.end(), frames.begin() + long(at + 24), frames.begin() + long(at + 24 + payload));
        at += length;
    }
    EXPECT_EQ(at, frames.size()) << "the export is not whole frames";
    return out;
}

// The picture hashes of an H.264 stream, decoded as ffmpeg decodes it.
std::vector<std::string> Pictures(const Image& img, const std::string& name, const std::vector<uint8_t>& stream) {
    const std::string path = img.dir.File(name + ".h264");
    WriteAll(path, stream);
    std::vector<std::string> out;
    for (const auto& p : PicturesOf(path)) out.push_back(p.hash);
    return out;
}

std::vector<std::string> CameraPictures(const Image& img, int channel, int frames) {
    return Pictures(img, "camera" + std::to_string(channel), Concat(Image::Stream(channel), 0, size_t(frames)));
}

// The loaded recording of a channel that starts at `start`.
const ClipFileRecord* Loaded(FamilyTaskRun& run, uint32_t channel, uint32_t start) {
    for (const auto& [key, file] : run.engine.files)
        if (file.channel == channel && file.startTime == start) return &file;
    return nullptr;
}

struct Want {
    const char* what;
    uint32_t channel;
    uint32_t start, end;
    const std::vector<PlantedFrame>* frames;
    int cameraFrames;  // pictures of the camera's stream the recording holds
};

}  // namespace

// Every recording, the last frame of each included, whatever follows it: another
// channel's frame, or random bytes.
TEST(InterleavedRecordings, EveryFrameOfEachRecordingIsExportedItsLastIncluded) {
    Image img(false);
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test streams";
    constexpr uint32_t T0 = Image::kStartTime;
    const Want wants[] = {
        {"channel 1, followed by channel 2", 1, T0, T0 + 9, &img.ch1, Image::kFrames},
        {"channel 2, followed by random bytes", 2, T0, T0 + 9, &img.ch2, Image::kFrames},
        {"channel 1 later, followed by random bytes", 1, T0 + 7200, T0 + 7203, &img.later, Image::kLaterFrames},
    };
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File(mode ? "deep" : "fast"), kSxcctv, mode, "dav");
        run.engine.StartParse();
        run.engine.LoadTask();
        EXPECT_EQ(run.engine.files.size(), 3u);
        for (const Want& w : wants) {
            SCOPED_TRACE(w.what);
            const ClipFileRecord* file = Loaded(run, w.channel, w.start);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->endTime, w.end);
            const auto want = FrameBytes(img, *w.frames);
            EXPECT_EQ(file->totalSize, int64_t(want.size()));
            const auto out = run.Export(*file, img.dir.File("out"));
            ASSERT_EQ(out.result, 0);
            EXPECT_TRUE(out.bytes == want);
            if (mode == 0) {
                EXPECT_EQ(Pictures(img, "export", Payloads(out.bytes)), CameraPictures(img, int(w.channel), w.cameraFrames));
            }
        }
        // Nothing is missing, so nothing is named.
        for (const auto& line : run.target.LogTexts()) EXPECT_EQ(line.find("frames missing"), std::string::npos);
    }
}

// Random bytes over both channels' recording: each stays one recording with its
// frames' own times, and the log and the report name the stretch its frames are
// missing from, by those times.
TEST(InterleavedRecordings, AHoleIsNamedFromTheFramesOwnTimes) {
    Image img(true);
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test streams";
    constexpr uint32_t T0 = Image::kStartTime;
    // Channel 1 keeps frames 0-99 (12:00:00-12:00:03) and 171-249 (from 12:00:06):
    // 71 frames, 2.84 s, are missing; channel 2 keeps 0-99 and 170-249: 70 frames.
    const std::string line1 = "Channel 1 12:00:00-12:00:09: frames missing between 12:00:03 and 12:00:06 (2.8 s)";
    const std::string line2 = "Channel 2 12:00:00-12:00:09: frames missing between 12:00:03 and 12:00:06 (2.8 s)";
    const auto kept1 = img.Whole(img.ch1);
    const auto kept2 = img.Whole(img.ch2);
    ASSERT_EQ(kept1.size(), size_t(Image::kFrames - 71));
    ASSERT_EQ(kept2.size(), size_t(Image::kFrames - 70));

    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("task"), kSxcctv, 1, "dav");
    run.engine.StartParse();
    run.engine.LoadTask();
    ASSERT_EQ(run.engine.files.size(), 3u);
    struct Case {
        uint32_t channel, start, end;
        const std::vector<PlantedFrame>* kept;
        const char* line;  // null: nothing is missing
    } cases[] = {{1, T0, T0 + 9, &kept1, line1.c_str()},
                 {2, T0, T0 + 9, &kept2, line2.c_str()},
                 {1, T0 + 7200, T0 + 7203, &img.later, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + " " + std::to_string(c.start));
        const ClipFileRecord* file = Loaded(run, c.channel, c.start);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->endTime, c.end);
        run.target.records.clear();
        const auto out = run.Export(*file, img.dir.File("out"));
        ASSERT_EQ(out.result, 0);
        EXPECT_TRUE(out.bytes == FrameBytes(img, *c.kept));
        const auto logs = run.target.LogTexts();
        const auto named = std::count_if(logs.begin(), logs.end(),
                                         [](const std::string& l) { return l.find("frames missing") != std::string::npos; });
        if (c.line) {
            EXPECT_EQ(named, 1);
            EXPECT_NE(std::find(logs.begin(), logs.end(), c.line), logs.end());
            // The pictures before the hole, and those from the key frame after it, are the camera's.
            const auto got = Pictures(img, "export", Payloads(out.bytes));
            const auto camera = CameraPictures(img, int(c.channel), Image::kFrames);
            ASSERT_GE(got.size(), 150u);
            EXPECT_TRUE(std::equal(camera.begin(), camera.begin() + 100, got.begin()));
            EXPECT_TRUE(std::equal(camera.end() - 50, camera.end(), got.end() - 50));
        } else {
            EXPECT_EQ(named, 0);
        }
    }

    const std::string report = img.dir.File("report.html");
    ASSERT_EQ(run.engine.WriteTaskReport(report), 1);
    const std::string page = DecodeUtf16Page(ReadAll(report));
    EXPECT_NE(page.find(ReportTable("Frames Missing") + ReportHeaderRow({"Index", "Missing"})), std::string::npos);
    int index = 1;
    for (const auto& [key, file] : run.engine.files) {
        if (file.startTime == T0) {
            const std::string& line = file.channel == 1 ? line1 : line2;
            EXPECT_NE(page.find(ReportRow({std::to_string(index), line})), std::string::npos) << line;
        }
        ++index;
    }
}
