/*
 * Checks the SXCCTV analyser end to end. Each test plants frames in a sparse image, runs a task
 * engine over it, and compares what loads or exports with the recordings the fixtures planted.
 * StartParse must run before LoadTask, and LoadTask before `engine.files` is read. Further tests
 * cover stop and continue, the clip flush threshold, a failed window read, the frame header probe,
 * export with MD5 and existing-file modes, and H.265 streams. Several tests read the image before
 * and after to show that no run writes to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "analysers/dispatch_table.h"
#include "analysers/sxcctv.h"
#include "common/bytes.h"
#include "digests/checksum_algorithms.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/sxcctv_image.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = SxcctvImage::kStartTime;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr uint8_t kType = 45;

// A task over the image; its export files end in ".dav".
struct TaskRun : FamilyTaskRun {
    // Puts the task folder inside the image's temporary directory, so each mode or test keeps its
    // own task files.
    TaskRun(const SxcctvImage& img, uint8_t parseType, const std::string& name)
        : TaskRun(img.image->Path(), img.size, img.dir.File(name), parseType) {}
    TaskRun(const std::string& imagePath, int64_t size, const std::string& taskFolder, uint8_t parseType)
        : FamilyTaskRun(imagePath, size, taskFolder, kType, parseType, "dav") {}
};

}  // namespace

TEST(Sxcctv, FastAndDeepFindExactlyThePlantedRecordings) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img, mode, mode ? "deep" : "fast");
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        ASSERT_EQ(run.target.LogTexts(), AnalysisLogs("[45]  [ SXCCTV ] DVR System", mode));
        // File times use hyphens between hour, minute and second, and the first file's map key
        // formats to the same date as the first recording.
        EXPECT_EQ(run.engine.FormatFileTime(img.expected[0].startTime), "2021-07-01 12-00-00");
        EXPECT_EQ(run.engine.FormatFileDate(img.expected[0].startTime), "2021-07-01");
        EXPECT_EQ(CTaskEngine::FormatDateKey(run.engine.files.begin()->first), "2021-07-01");
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Sxcctv, StoppedAndContinuedRunGivesTheSameRecordings) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok());
    TaskRun run(img, 1, "stopped");
    run.StartParseWithStop();
    run.engine.LoadTask();
    // A deep run stopped partway loads fewer files than were planted, and ContinueParse returning
    // 0 then finishes the parse.
    EXPECT_LT(run.engine.files.size(), img.expected.size());
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    // Clips split at the stop rejoin in the rebuild; compare what a user sees.
    ASSERT_NO_FATAL_FAILURE(ExpectRecordingsIgnoringRanges(run.Loaded(), img.expected));

    // A finished task needs no continue.
    ExpectNothingToContinue(run);
}

TEST(Sxcctv, ContinueOfAFastTaskIsRefused) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok());
    TaskRun run(img, 0, "fast");
    run.StartParseWithStop(true);
    run.engine.LoadTask();
    // Clearing the log records first means only the refusal message is compared.
    run.target.records.clear();
    EXPECT_EQ(run.engine.ContinueParse(), -1);
    EXPECT_EQ(run.target.LogTexts(), std::vector<std::string>{"Continue fast analysis is not supported"});
}

// Flushing after every window must give exactly the recordings of an unflushed run.
TEST(Sxcctv, FlushingAtTheThresholdChangesNothing) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok());
    TaskRun run(img, 1, "flush");
    run.engine.clipFlushThreshold = 0;  // flush after every window that added a clip
    run.engine.StartParse();
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.expected);
}

namespace {
// Starts at -1, below every window offset, so the hook fails nothing until a test sets it.
int64_t g_failAt = -1;
// Fails the bulk read of the window that holds g_failAt; small header reads pass.
bool FailWindow(const std::string&, int64_t offset, int64_t length) {
    // With g_failAt at w2 + 4096, a window read starting at w2 covers that offset and fails. A
    // read of at most 4096 bytes there still passes because of the length test.
    return length > 4096 && offset <= g_failAt && g_failAt < offset + length;
}
}  // namespace

TEST(Sxcctv, FailedWindowReadClosesTheOpenClip) {
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 60u);
    SxcctvImage img;  // only for its folder
    SparseImage image(img.dir.File("long.img"));
    // One run of channel 1 spanning more than three windows.
    int64_t runBytes = 0;
    size_t count = 0;
    while (runBytes < 3 * kMiB + 200000) runBytes += SxcctvFrame(1, 0, units[count++ % units.size()]).size();
    int64_t off = 4096;
    std::vector<uint32_t> times(count);
    // Frame i gets T0 + i / 25, so frame 60 is at T0 + 2.
    for (size_t i = 0; i < count; ++i) times[i] = T0 + uint32_t(i / 25);  // 25 frames a second
    auto frames = PlantRun(image, off, SxcctvFrame, 1, times, units, 0);
    image.SetSize(off + 65536);

    // Window 1 ends after the last frame that starts in its first MiB; window 2's read fails.
    size_t last1 = 0;
    while (frames[last1 + 1].offset < kMiB) ++last1;
    // The end of the last frame that starts before 1 MiB is where window 2 begins.
    const int64_t w2 = frames[last1].offset + frames[last1].length;
    const int64_t w3 = w2 + CSxcctvAnalyser::kWindowSize;
    // first3 ends as the first frame starting at or after w3, the first frame read again after the
    // failed window.
    size_t first3 = last1 + 1;
    while (frames[first3].offset < w3) ++first3;

    TaskRun run(image.Path(), image.Size(), img.dir.File("fault"), 1);
    g_failAt = w2 + 4096;
    // The hook is set only around StartParse, so LoadTask and later tests read without faults.
    platform::RawDevice::SetFaultHookForTesting(FailWindow);
    run.engine.StartParse();
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    run.engine.LoadTask();

    // Both clips join one recording, but neither covers the unread window.
    PlantedRecording want = RecordingOf(frames, 0, last1);
    // The expected recording skips every frame from last1 + 1 to first3 - 1.
    Append(want, RecordingOf(frames, first3, frames.size() - 1));
    ExpectRecordings(run.Loaded(), {want});
}

TEST(SxcctvProbe, HeaderRules) {
    TempDir dir;
    CTaskEngine engine(&DvrAnalyserSlots());
    CSxcctvAnalyser a(engine);
    // In these cases kind 1 is a key frame, 2 a frame that is not a key frame, and 0 no frame.
    // Payloads 21 and 40 give length 64, while 41 and 64 give 128. The channel is the channel byte
    // plus one, so 3 gives 4 and 255 gives 0.
    struct Case {
        uint32_t payload;
        uint32_t time;
        uint8_t nal;
        uint8_t channelByte;
        uint8_t kind;
        uint32_t length;
        uint8_t channel;
    } cases[] = {
        {20, T0, 0x65, 0, 0, 0, 0},          {21, T0, 0x65, 0, 1, 64, 1},     {40, T0, 0x21, 3, 2, 64, 4},
        {41, T0, 0x67, 0, 1, 128, 1},        {0x200001, T0, 0x65, 0, 0, 0, 0}, {64, 0, 0x65, 0, 0, 0, 0},
        {64, 1262304000 - 1, 0x65, 0, 0, 0, 0},  // 2009-12-31
        {64, 4102444800u, 0x65, 0, 0, 0, 0},     // 2100
        {64, T0, 0x40, 255, 1, 128, 0},          // H.265 VPS; channel byte 255 wraps
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(4096, 0);
        // The header puts the channel byte at 0, the payload at 4 and the time at 12, with a start
        // code ending at 27 and the NAL header at 28.
        buf[0] = c.channelByte;
        WriteLE32(&buf[4], c.payload);
        WriteLE32(&buf[12], c.time);
        buf[27] = 1;
        buf[28] = c.nal;
        buf[29] = 0x01;  // second byte of an H.265 NAL header
        const uint32_t len = CSxcctvAnalyser::FrameLength(c.payload);
        // Places a start code at the next frame's start-code position, so the probe sees a
        // following header. The bound keeps it inside the buffer.
        if (len + 28 < buf.size()) buf[len + 27] = 1;  // next start code
        FrameProbeResult r;
        a.ProbeFrame(r, 0, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.payload << " " << c.time;
        if (c.kind) {
            EXPECT_EQ(r.length, c.length);
            EXPECT_EQ(r.channel, c.channel);
        }
        // Without the next header the frame can only end a run.
        if (len + 28 < buf.size()) buf[len + 27] = 0;
        a.ProbeFrame(r, 0, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, 0);
        // Without the next header the frame is reported only through endKind, as a run's last
        // frame.
        EXPECT_EQ(r.endKind, c.kind);
    }
}

namespace {


}  // namespace

TEST(Sxcctv, RecoveredFilesEqualThePlantedBytesWithChecksums) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok());
    const auto before = ReadAll(img.image->Path());
    TaskRun run(img, 1, "export");
    run.engine.StartParse();
    run.engine.LoadTask();
    ASSERT_EQ(run.engine.files.size(), img.expected.size());

    const std::string root = img.dir.File("recovered");
    run.engine.exportOptions.exportRoot = root;
    // Mode 1 skips files that already exist, which later gives result 1 and a "Skiped" log line.
    // Mode 2 overwrites.
    run.engine.exportOptions.existingFileMode = 1;
    run.engine.settings.checksumFlags[11] = 1;  // MD5
    // Clears logs and export counters so each pass is checked on its own. It returns one result
    // per file in map order.
    auto exportAll = [&] {
        run.target.records.clear();
        run.engine.ResetExportCounters();
        std::vector<int> results;
        for (const auto& [key, file] : run.engine.files) {
            run.engine.currentFile = &file;
            results.push_back(run.engine.ExportFile());
        }
        return results;
    };
    EXPECT_EQ(exportAll(), std::vector<int>(img.expected.size(), 0));

    size_t i = 0;
    std::vector<std::string> recovered;
    for (const auto& [key, file] : run.engine.files) {
        const auto& want = img.expected[i++];
        // Pairs map order with the order of img.expected and rebuilds the export path from
        // channel, date, start and end times and runOffset.
        const std::string path = root + "/channel" + std::to_string(want.channel) + "/" +
                                 run.engine.FormatFileDate(want.startTime) + "/" +
                                 run.engine.FormatFileTime(want.startTime) + "-" +
                                 run.engine.FormatFileTime(want.endTime) + "#" + std::to_string(file.runOffset) +
                                 ".dav";
        const std::vector<uint8_t> planted = RecordingBytes(*img.image, want);
        EXPECT_EQ(ReadAll(path), planted) << path;
        recovered.push_back(path);
        // Each file's checksum follows it in the log.
        const auto logs = run.target.LogTexts();
        EXPECT_NE(std::find(logs.begin(), logs.end(), "MD5 : " + Md5Hex(planted)), logs.end()) << path;
    }
    EXPECT_EQ(recovered[0].substr(root.size()), "/channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-03-06#0.dav");

    // A second run skips every existing file; overwrite writes them again.
    EXPECT_EQ(exportAll(), std::vector<int>(img.expected.size(), 1));
    EXPECT_EQ(run.target.LogTexts()[0], "Skiped -> " + recovered[0]);
    WriteAll(recovered[0], {1, 2, 3});
    run.engine.exportOptions.existingFileMode = 2;
    EXPECT_EQ(exportAll(), std::vector<int>(img.expected.size(), 0));
    EXPECT_GT(ReadAll(recovered[0]).size(), 3u);

    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Sxcctv, H265StreamsAreFoundAndExportDecodes) {
    const auto& units = TestStream(Codec::H265);
    ASSERT_GE(units.size(), 50u) << "ffmpeg could not make the H.265 test stream";
    // The parameter sets open a key frame; the pictures after them do not.
    EXPECT_EQ(CCarvingAnalyser::KeyFrameKind(units[0].bytes.data()), 1);
    EXPECT_EQ(CCarvingAnalyser::KeyFrameKind(units[1].bytes.data()), 2);

    TempDir dir;
    SparseImage image(dir.File("h265.img"));
    int64_t off = 8192;
    auto ch1 = PlantRun(image, off, SxcctvFrame, 1, Times(T0, 50), units, 0);
    off += 4096;
    // Channel 2's times start 30 seconds after channel 1's, so the two runs load as two
    // recordings.
    auto ch2 = PlantRun(image, off, SxcctvFrame, 2, Times(T0 + 30, 50), units, 0);
    image.SetSize(off + 65536);

    TaskRun run(image.Path(), image.Size(), dir.File("task"), 1);
    run.engine.StartParse();
    run.engine.LoadTask();
    // The last frame of each run has no next header and is taken all the same.
    ExpectRecordings(run.Loaded(), {RecordingOf(ch1, 0, 49), RecordingOf(ch2, 0, 49)});

    const auto exported = run.Export(run.engine.files.begin()->second, dir.File("out"));
    ASSERT_EQ(exported.result, 0);
    const std::string path = dir.File("first.h265");
    WriteAll(path, exported.bytes);
    // ffprobe counting all 50 frames shows the exported H.265 bytes decode.
    EXPECT_EQ(FfprobeFrameCount(path, Codec::H265), 50);
}
