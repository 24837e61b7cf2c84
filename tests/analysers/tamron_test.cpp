/*
 * Builds a sparse image holding planted Tamron frame runs on three channels, then drives the
 * analyser through FamilyTaskRun in parse types 0 and 1. Each run starts the parse, loads the
 * task, and checks the recordings, the log lines, the file-time texts and the exported byte
 * streams against what TamronImage planted. The image is made read-only and must read back
 * unchanged. Further tests cover a foreign time zone and a stopped parse that is continued. The
 * last test feeds ProbeFrame hand-built header buffers, one rule per case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysers/dispatch_table.h"
#include "analysers/tamron.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/tamron_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;

// Channel 1: a run, one 3,000 s later (same recording) and one two hours later;
// channel 2: a run whose header straddles the 1 MiB window edge and one nearly three
// hours later; channel 3: non-key frames only, which never open a recording.
struct TamronImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<PlantedRecording> expected;  // in the engine's load order
    std::vector<std::vector<uint8_t>> streams;  // the planted units of each recording
    // Frames ffprobe must count in each export; 50 is the 30 + 20 frames of the two joined channel
    // 1 runs.
    std::vector<int> frameCounts;
    // Image length, also passed to each task as the range to analyse.
    int64_t size = 0;

    TamronImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("tamron.img"));
        // Too few units leaves expected empty, and ok() then reports the fixture as unusable.
        if (units.size() < 60) return;
        int64_t off = 4096;
        auto a1 = PlantRun(*image, off, TamronFrame, 1, Times(T0, 30), units, 0);
        auto a2 = PlantRun(*image, off, TamronFrame, 1, Times(T0 + 3000, 20), units, 0);
        // c1 never goes into expected: channel 3 holds only non-key frames, so it yields no
        // recording.
        auto c1 = PlantRun(*image, off, TamronFrame, 3, Times(T0 + 40, 10), units, 1);
        auto a3 = PlantRun(*image, off, TamronFrame, 1, Times(T0 + 7200, 30), units, 0);

        // Picks where channel 2's first run starts so that one of its frame headers sits at kMiB -
        // 10, across the 1 MiB window edge named above.
        int64_t b1Start = RunStartForFrameAt(TamronFrame, 2, 0, units, 10, kMiB - 10);
        // Channel 2's run must lie past everything planted so far, or it would overwrite those
        // runs.
        EXPECT_GT(b1Start, off);
        auto b1 = PlantRun(*image, b1Start, TamronFrame, 2, Times(T0 + 10, 40), units, 0);
        int64_t b2Start = b1Start + 65536;
        // 10000 - 10 = 9990 s after b1's first frame, so b2 is a recording of its own.
        auto b2 = PlantRun(*image, b2Start, TamronFrame, 2, Times(T0 + 10000, 25), units, 0);
        // Leaves 300 KiB after b2's start for its 25 frames.
        size = b2Start + 300 * 1024;
        image->SetSize(size);

        // No next-header test: the last frame of a run is taken too.
        PlantedRecording r1 = TamronRecordingOf(a1, 0, 29);
        // a2 starts 3000 s after a1, close enough to join it, so both form one recording; a3, 7200
        // s on, stays separate.
        Append(r1, TamronRecordingOf(a2, 0, 19));
        expected = {r1, TamronRecordingOf(a3, 0, 29), TamronRecordingOf(b1, 0, 39), TamronRecordingOf(b2, 0, 24)};
        // Recording r1's export is units 0..29 followed by units 0..19, matching the two runs it
        // chains.
        auto s1 = Concat(units, 0, 30), s1b = Concat(units, 0, 20);
        s1.insert(s1.end(), s1b.begin(), s1b.end());
        streams = {s1, Concat(units, 0, 30), Concat(units, 0, 40), Concat(units, 0, 25)};
        frameCounts = {50, 30, 40, 25};
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

// Analyser type, shown as "[40]" in the expected log line.
constexpr uint8_t kType = 40;

// A task over the image; its export files end in ".dav". Every clip is one frame's
// payload, listed as a range of its own, and none holds a key-frame position.
struct TaskRun : FamilyTaskRun {
    TaskRun(const TamronImage& img, uint8_t parseType, const std::string& name)
        : FamilyTaskRun(img.image->Path(), img.size, img.dir.File(name), kType, parseType, "dav") {
        // Each clip stays a range of its own instead of being merged with its neighbour.
        joinClips = false;
        onClip = [](const ClipRecord& c) { EXPECT_EQ(c.keyFramePos, 0); };
    }
};

}  // namespace

TEST(Tamron, FastAndDeepFindThePlantedRecordingsAndExportCleanStreams) {
    TamronImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    // Snapshot of the image, compared after both modes to show that nothing was written to it.
    const auto before = ReadAll(img.image->Path());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img, mode, mode ? "deep" : "fast");
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[40]  [ Tamron ] DVR System", mode));
        // Time 0 still formats as the epoch here, not as a placeholder text.
        EXPECT_EQ(run.engine.FormatFileTime(0), "1970-01-01 00-00-00");
        EXPECT_EQ(run.engine.FormatFileTime(T0), "2021-07-01 12-00-00");

        // Each export is the chain of payloads: a clean stream with every planted frame.
        const auto exports = run.ExportLoaded(img.streams.size());
        for (size_t i = 0; i < exports.size(); ++i) {
            const auto& out = exports[i];
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.bytes, img.streams[i]) << out.path;
            // Only deep mode has its exports decoded by ffprobe to count their frames.
            if (mode == 1) {
                EXPECT_EQ(FfprobeFrameCount(out.path, Codec::H264), img.frameCounts[i]) << out.path;
            }
        }
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Tamron, TheCalendarIgnoresTheTimeZone) {
    TamronImage img;
    ASSERT_TRUE(img.ok());
    std::vector<PlantedRecording> got;
    {
        // Under a zone nine hours ahead of UTC, the loaded recordings and the file-time text must
        // match the UTC results.
        ScopedTimeZone tz("Asia/Tokyo");
        TaskRun run(img, 1, "tokyo");
        run.engine.StartParse();
        run.engine.LoadTask();
        got = run.Loaded();
        EXPECT_EQ(run.engine.FormatFileTime(T0), "2021-07-01 12-00-00");
    }
    ExpectRecordings(got, img.expected);
}

TEST(Tamron, StoppedAndContinuedInBothModes) {
    TamronImage img;
    ASSERT_TRUE(img.ok());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img, mode, mode ? "stop-deep" : "stop-fast");
        run.StartParseWithStop();
        // A stopped parse leaves a resume position before the image end; ContinueParse then
        // finishes, returning 0.
        EXPECT_LT(run.engine.head.resumePosition, img.size);
        EXPECT_EQ(run.engine.ContinueParse(), 0);
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        ExpectNothingToContinue(run);
    }
}

// Header layout used below: LE32 time at 0, channel byte at 8, second time at 56, length n at 64,
// a 00 00 00 01 start code ending at 83, then a two-byte NAL header at 84. Kind 1 is a key frame,
// 2 another frame and 0 a rejection. Accepted n runs from 17 to 0x9FFFFF; both times must be
// nonzero and plausible.
TEST(TamronProbe, HeaderRules) {
    CTaskEngine engine(&DvrAnalyserSlots());
    CTamronAnalyser a(engine);
    constexpr uint32_t kY2009 = 1262304000 - 1;  // 2009-12-31 23:59:59
    constexpr uint32_t kY2022 = 1656676800;      // 2022-07-01
    struct Case {
        const char* what;
        uint32_t n, time, time2;
        uint8_t nal, channelByte;
        int yearEnd;
        bool startCode;
        int32_t available;
        uint8_t kind;
    } cases[] = {
        {"smallest", 17, T0, T0, 0x65, 0, 0, true, 4096, 1},
        {"too short", 16, T0, T0, 0x65, 0, 0, true, 4096, 0},
        {"largest", 0x9FFFFF, T0, T0, 0x21, 0, 0, true, 4096, 2},
        {"too long", 0xA00000, T0, T0, 0x65, 0, 0, true, 4096, 0},
        {"second time 0", 64, T0, 0, 0x65, 0, 0, true, 4096, 0},
        {"second time too early", 64, T0, kY2009, 0x65, 0, 0, true, 4096, 0},
        {"time 0", 64, 0, T0, 0x65, 0, 0, true, 4096, 0},
        {"after the year end", 64, kY2022, kY2022, 0x65, 0, 2021, true, 4096, 0},
        {"within the current year", 64, kY2022, kY2022, 0x65, 0, 0, true, 4096, 1},
        {"no start code", 64, T0, T0, 0x65, 0, 0, false, 4096, 0},
        {"H.264 P slice 0x41 is no H.265 VPS", 64, T0, T0, 0x41, 0, 0, true, 4096, 2},
        {"H.265 VPS, channel byte 255", 64, T0, T0, 0x40, 255, 0, true, 4096, 1},
        {"header cut short", 64, T0, T0, 0x65, 0, 0, true, 84, 0},
    };
    for (const auto& c : cases) {
        // Year end 0 in most cases; 2021 makes the kY2022 case fail.
        engine.settings.yearEnd = c.yearEnd;
        std::vector<uint8_t> buf(4096, 0);
        WriteLE32(&buf[0], c.time);
        buf[8] = c.channelByte;
        WriteLE32(&buf[56], c.time2);
        WriteLE32(&buf[64], c.n);
        // Bytes 80..82 stay zero, so only this byte completes the start code.
        if (c.startCode) buf[83] = 1;
        buf[84] = c.nal;
        buf[85] = 0x01;  // second byte of an H.265 NAL header
        FrameProbeResult r;
        // Probed at position 1000 with `available` bytes; 84 is one byte too few to reach the NAL
        // header.
        a.ProbeFrame(r, 1000, buf.data(), c.available);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind) {
            // Reported length is n - 12, and the payload offset is 1000 + 80 = 1080.
            EXPECT_EQ(r.length, c.n - 12) << c.what;
            EXPECT_EQ(r.offset, 1080u) << c.what;
            EXPECT_EQ(r.time, c.time) << c.what;
            // Channel is the byte plus one in uint8_t, so 255 wraps to 0.
            EXPECT_EQ(r.channel, uint8_t(c.channelByte + 1)) << c.what;
        }
    }
}
