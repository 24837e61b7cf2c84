#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysers/dispatch_table.h"
#include "analysers/wbox.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/wbox_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr int64_t kTestRange = 3 * kMiB;  // in place of 1 GiB

int64_t End(const PlantedFrame& f) { return f.offset + f.length; }

// A recording of frames [first, last] of a run, dated by its key frames.
PlantedRecording KeyDated(const std::vector<PlantedFrame>& frames, size_t first, size_t last) {
    PlantedRecording r = RecordingOf(frames, first, last);
    r.startTime = r.endTime = 0;
    for (size_t i = first; i <= last; ++i) {
        if (!frames[i].key) continue;
        if (r.startTime == 0) r.startTime = frames[i].time;
        r.endTime = frames[i].time;
    }
    return r;
}

// One camera. a1 and a2 (a2 opens with three non-key frames) make one recording,
// a run without key frames makes none, a3 comes two hours later, and b straddles
// the border of the first range: its frame 10 belongs to the first range, the
// second range finds frame 11 and keeps b from its key frame 25 on.
struct WboxImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<PlantedRecording> expected;
    std::vector<std::pair<int64_t, int64_t>> exports;  // byte ranges of each export, in order
    std::vector<std::vector<std::pair<int64_t, int64_t>>> exportRanges;
    int64_t size = 0;

    WboxImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("wbox.img"));
        if (units.size() < 60) return;
        int64_t off = 4096;
        // A run's last frame is followed by zeros, no plausible time: the frame before
        // it proves where it starts, so it is taken.
        auto a1 = PlantRun(*image, off, WboxFrame, 1, Times(T0, 30), units, 0);
        off += 4096;
        auto a2 = PlantRun(*image, off, WboxFrame, 1, Times(T0 + 300, 30), units, 22);
        off += 4096;
        PlantRun(*image, off, WboxFrame, 1, Times(T0 + 1000, 20), units, 1);
        off += 4096;
        auto a3 = PlantRun(*image, off, WboxFrame, 1, Times(T0 + 7200, 30), units, 0);

        // Frame 10: header in, payload across.
        int64_t bStart = RunStartForFrameAt(WboxFrame, 1, 0, units, 10, kTestRange - 100);
        auto b = PlantRun(*image, bStart, WboxFrame, 1, Times(T0 + 20000, 40), units, 0);
        size = bStart + 200 * 1024;
        image->SetSize(size);

        PlantedRecording r1 = KeyDated(a1, 0, 29);
        Append(r1, KeyDated(a2, 0, 29));
        PlantedRecording r4 = KeyDated(b, 11, 39);
        expected = {r1, KeyDated(a3, 0, 29), KeyDated(b, 0, 10), r4};
        // The first clip from its key frame on, the rest whole, and of a following
        // clip of the camera the frames before its key frame.
        exportRanges = {{{a1[0].offset, End(a1[29]) - a1[0].offset}, {a2[0].offset, End(a2[29]) - a2[0].offset}},
                        {{a3[0].offset, End(a3[29]) - a3[0].offset}},
                        {{b[0].offset, End(b[24]) - b[0].offset}},
                        {{b[25].offset, End(b[39]) - b[25].offset}}};
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

constexpr uint8_t kType = 47;

// A task over the image with kTestRange in place of the range size while it lives;
// its export files end in ".dav". Every clip it lists must carry the start flag.
struct TaskRun : FamilyTaskRun {
    TaskRun(const std::string& imagePath, int64_t size, const std::string& folder, uint8_t parseType)
        : FamilyTaskRun(imagePath, size, folder, kType, parseType, "dav") {
        CWboxAnalyser::rangeSize = kTestRange;
        onClip = [](const ClipRecord& c) { EXPECT_EQ(c.startFlag, 1); };
    }
    ~TaskRun() { CWboxAnalyser::rangeSize = CWboxAnalyser::kRangeSize; }
};

}  // namespace

TEST(Wbox, FastAndDeepFindThePlantedRecordingsRangeByRange) {
    WboxImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img.image->Path(), img.size, img.dir.File(mode ? "deep" : "fast"), mode);
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[47]  [ Wbox(INDIA) ] DVR System", mode));
        EXPECT_EQ(run.engine.FormatFileTime(0), "unknown");
        EXPECT_EQ(run.engine.FormatFileDate(0), "Date");
        EXPECT_EQ(run.engine.FormatFileTime(T0 + 59), "2021-07-01 12-00-59");

        const auto exports = run.ExportLoaded(img.exportRanges.size());
        for (size_t i = 0; i < exports.size(); ++i) {
            EXPECT_EQ(exports[i].result, 0);
            EXPECT_EQ(exports[i].bytes, RecordingBytes(*img.image, img.exportRanges[i])) << exports[i].path;
        }
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Wbox, StopTakesEffectAtTheRangeBorderAndContinueAppends) {
    WboxImage img;
    ASSERT_TRUE(img.ok());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img.image->Path(), img.size, img.dir.File(mode ? "stop-deep" : "stop-fast"), mode);
        run.StartParseWithStop(true);
        // The first range was carved and merged whole.
        EXPECT_EQ(run.engine.head.resumePosition, kTestRange);
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), {img.expected.begin(), img.expected.begin() + 3});

        EXPECT_EQ(run.engine.ContinueParse(), 0);
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        ExpectNothingToContinue(run);
    }
}

TEST(Wbox, TheGapIsMeasuredFromTheLastKeyFrame) {
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 60u);
    ASSERT_TRUE(units[0].key && !units[1].key && units[25].key && units[50].key);
    TempDir dir;
    SparseImage image(dir.File("gap.img"));
    // Key frames at T and T + 59, others at T + 30 and T + 70: one clip. T + 119 is
    // 60 s after the last key frame: a new clip, which has no key frame and is dropped.
    // Then, after a gap, a run without a key frame measures from its first frame:
    // T + 1070 starts a new clip, which a key frame at T + 1071 dates.
    struct F {
        uint32_t time;
        size_t unit;
        bool gapBefore;
    } plan[] = {{T0, 0, false},        {T0 + 30, 1, false},   {T0 + 59, 25, false},  {T0 + 70, 2, false},
                {T0 + 119, 3, false},  {T0 + 120, 4, false},  {T0 + 1000, 5, true},  {T0 + 1070, 6, false},
                {T0 + 1071, 50, false}, {T0 + 1072, 7, false}};
    std::vector<PlantedFrame> frames;
    int64_t off = 8192;
    for (auto f : plan) {
        if (f.gapBefore) off += 4096;
        auto bytes = WboxFrame(1, f.time, units[f.unit]);
        image.Put(off, bytes);
        frames.push_back({1, f.time, off, int64_t(bytes.size()), units[f.unit].key});
        off += int64_t(bytes.size());
    }
    image.SetSize(off + 8192);
    TaskRun run(image.Path(), image.Size(), dir.File("task"), 1);
    run.engine.StartParse();
    run.engine.LoadTask();
    PlantedRecording want = KeyDated(frames, 0, 3);
    Append(want, KeyDated(frames, 7, 9));
    ExpectRecordings(run.Loaded(), {want});
}

TEST(WboxProbe, HeaderRules) {
    CTaskEngine engine(&DvrAnalyserSlots());  // no source: bytes past `available` read as zeros
    CWboxAnalyser a(engine);
    constexpr uint32_t kY2022 = 1656676800;  // 2022-07-01
    struct Case {
        const char* what;
        uint32_t n, time, nextTime;
        uint8_t nal;
        bool startCode;
        int yearEnd;
        int32_t available;  // 0: the whole buffer
        uint8_t kind;
    } cases[] = {
        {"too short", 20, T0, T0, 0x65, true, 0, 0, 0},
        {"smallest", 21, T0, T0, 0x65, true, 0, 0, 1},
        {"P slice", 400, T0, T0, 0x41, true, 0, 0, 2},
        {"no start code", 400, T0, T0, 0x65, false, 0, 0, 2},
        {"largest", 0x200000, T0, T0, 0x67, true, 0, 0, 1},
        {"too long", 0x200001, T0, T0, 0x65, true, 0, 0, 0},
        {"time 0", 400, 0, T0, 0x65, true, 0, 0, 0},
        {"after the year end", 400, kY2022, kY2022, 0x65, true, 2021, 0, 0},
        {"next time 0", 400, T0, 0, 0x65, true, 0, 0, 0},
        {"next time implausible", 400, T0, 0x12345678, 0x65, true, 0, 0, 0},
        {"next time beyond what was read", 400, T0, T0, 0x65, true, 0, 443, 0},
        {"next time just within", 400, T0, T0, 0x65, true, 0, 444, 1},
        {"header cut short", 400, T0, T0, 0x65, true, 0, 40, 0},
    };
    for (const auto& c : cases) {
        engine.settings.yearEnd = c.yearEnd;
        std::vector<uint8_t> buf(0x200000 + 64, 0);
        WriteLE32(&buf[4], c.time);
        WriteLE32(&buf[32], c.n);
        if (c.startCode) buf[39] = 1;
        buf[40] = c.nal;
        WriteLE32(&buf[size_t(c.n) + 40], c.nextTime);
        FrameProbeResult r;
        a.ProbeFrame(r, 512, buf.data(), c.available ? c.available : int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.channel, 1) << c.what;
        EXPECT_EQ(r.offset, 512u) << c.what;
        if (c.kind) {
            EXPECT_EQ(r.length, c.n + 36) << c.what;
            EXPECT_EQ(r.time, c.time) << c.what;
        }
    }
}
