/*
 * Tests the YingShiTong analyser against a read-only sparse image of frame runs planted on four
 * channels. Fast and deep parses are checked for the recordings they load, their log lines, time
 * formatting and exported bytes, and the image must come out unchanged. The same image is parsed
 * under video types 31 and 32, and stopped and continued in both modes. A table of hand-built
 * headers drives ProbeFrame directly to check which headers it accepts, what length, time and
 * channel it reports, and how many bytes it must be given.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "analysers/dispatch_table.h"
#include "analysers/yingshitong.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/yingshitong_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;

// A frame whose payload is a start code and one NAL byte followed by `extra` bytes.
AccessUnit Tiny(size_t extra) {
    AccessUnit u;
    u.bytes.assign(5 + extra, 0x11);
    const uint8_t head[5] = {0, 0, 0, 1, 0x65};
    std::copy(head, head + 5, u.bytes.begin());
    u.key = true;
    return u;
}

// Channel 1: a run, one 100 s later (same recording) and one two hours later;
// channel 2: a run whose header straddles the 1 MiB window edge and one nearly three
// hours later; channel 3: a clip of 133 + 134 + 133 bytes, kept; channel 4: a clip of
// 256 bytes (its next frame's time is 0), dropped. The last frame of each run has no
// next header and is taken all the same.
struct YstImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<PlantedRecording> expected;  // in the engine's load order
    int64_t size = 0;

    YstImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("yst.img"));
        // With fewer than 60 stream units nothing is planted and `expected` stays empty, so ok()
        // is false and every test stops at its ASSERT.
        if (units.size() < 60) return;
        int64_t off = 4096;
        auto a1 = PlantRun(*image, off, YingShiTongFrame, 1, Times(T0, 30), units, 0);
        off += 4096;
        auto a2 = PlantRun(*image, off, YingShiTongFrame, 1, Times(T0 + 100, 20), units, 0);
        off += 4096;
        auto a3 = PlantRun(*image, off, YingShiTongFrame, 1, Times(T0 + 7200, 30), units, 0);
        off += 4096;
        // Each frame adds a 128-byte header, so Tiny(0), Tiny(1), Tiny(0) give 133 + 134 + 133 =
        // 400 bytes, the size checked below.
        auto c = PlantRun(*image, off, YingShiTongFrame, 3, Times(T0 + 500, 3), {Tiny(0), Tiny(1), Tiny(0)}, 0);
        off += 4096;
        // The second frame's time 0 fails the probe ("time 0" in HeaderRules), which is why this
        // clip is not among the expected recordings.
        PlantRun(*image, off, YingShiTongFrame, 4, {T0 + 600, 0}, {Tiny(123), Tiny(0)}, 0);
        off += 4096;

        // The start is chosen so that frame 10 of the run begins at kMiB - 10, putting its
        // 128-byte header across the 1 MiB window edge.
        int64_t b1Start = RunStartForFrameAt(YingShiTongFrame, 2, 0, units, 10, kMiB - 10);
        // The straddling run must start past every run planted above it.
        EXPECT_GT(b1Start, off);
        auto b1 = PlantRun(*image, b1Start, YingShiTongFrame, 2, Times(T0 + 10, 40), units, 0);
        int64_t b2Start = b1Start + 65536;
        auto b2 = PlantRun(*image, b2Start, YingShiTongFrame, 2, Times(T0 + 10000, 25), units, 0);
        // The image ends 300 KiB past the last run's start.
        size = b2Start + 300 * 1024;
        image->SetSize(size);

        // a1 and a2 are 100 s apart on one channel and form one recording; a3, two hours later,
        // starts a new one.
        PlantedRecording r1 = RecordingOf(a1, 0, 29);
        Append(r1, RecordingOf(a2, 0, 19));
        expected = {r1, RecordingOf(a3, 0, 29), RecordingOf(b1, 0, 39), RecordingOf(b2, 0, 24), RecordingOf(c, 0, 2)};
        EXPECT_EQ(expected.back().size, 400);
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

// A task over the image; its export files end in ".dav".
struct TaskRun : FamilyTaskRun {
    TaskRun(const YstImage& img, uint8_t parseType, const std::string& name, uint8_t videoType = 30)
        : FamilyTaskRun(img.image->Path(), img.size, img.dir.File(name), videoType, parseType, "dav") {}
};

}  // namespace

TEST(YingShiTong, FastAndDeepFindThePlantedRecordingsAndExportThem) {
    YstImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    // Mode 0 is the fast parse and mode 1 the deep parse; each gets its own task files.
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img, mode, mode ? "deep" : "fast");
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[30]  [ YingShiTong ] DVR System", mode));
        // A time of 0 formats as placeholder text rather than a date.
        EXPECT_EQ(run.engine.FormatFileTime(0), "unknown");
        EXPECT_EQ(run.engine.FormatFileDate(0), "Date");
        EXPECT_EQ(run.engine.FormatFileTime(T0 + 7200), "2021-07-01 14-00-00");

        const auto exports = run.ExportLoaded(img.expected.size());
        for (size_t i = 0; i < exports.size(); ++i) {
            EXPECT_EQ(exports[i].result, 0);
            EXPECT_EQ(exports[i].bytes, RecordingBytes(*img.image, img.expected[i])) << exports[i].path;
        }
    }
    // Neither mode's parse or export may change a byte of the image.
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(YingShiTong, TheThreeTypesAnalyseAlike) {
    YstImage img;
    ASSERT_TRUE(img.ok());
    const std::pair<uint8_t, const char*> types[] = {{31, "[31]  [ JiuAn ] DVR System"},
                                                     {32, "[32]  [ Jinlifang ] DVR System"}};
    // Only the deep parse runs here; the check is that types 31 and 32 load the same recordings as
    // type 30.
    for (auto [type, name] : types) {
        TaskRun run(img, 1, "type" + std::to_string(type), type);
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        ASSERT_FALSE(run.target.LogTexts().empty());
        EXPECT_EQ(run.target.LogTexts()[0], std::string(name) + " Deep analysising ...");
    }
}

TEST(YingShiTong, StoppedAndContinuedInBothModes) {
    YstImage img;
    ASSERT_TRUE(img.ok());
    for (uint8_t mode : {0, 1}) {
        TaskRun run(img, mode, mode ? "stop-deep" : "stop-fast");
        run.StartParseWithStop();
        // The stop must leave part of the image still to scan.
        EXPECT_LT(run.engine.head.resumePosition, img.size);
        EXPECT_EQ(run.engine.ContinueParse(), 0);
        run.engine.LoadTask();
        // The clip of channel 2 split at the stop rejoins in the rebuild.
        ASSERT_NO_FATAL_FAILURE(ExpectRecordingsIgnoringRanges(run.Loaded(), img.expected));
        run.target.records.clear();
        // With the records cleared and the scan already finished, a further continue returns -1.
        EXPECT_EQ(run.engine.ContinueParse(), -1);
    }
}

TEST(YingShiTongProbe, HeaderRules) {
    CTaskEngine engine(&DvrAnalyserSlots());  // no source: bytes past `available` read as zeros
    CYingShiTongAnalyser a(engine);
    constexpr uint32_t kY2022 = 1656676800;  // 2022-07-01
    // Which of the four markers, this header's or the next header's, is overwritten with 'L'.
    enum Break { kNone, kStartMarker, kEndMarker, kNextStart, kNextEnd };
    struct Case {
        const char* what;
        uint32_t n, time;
        uint8_t nal, channelByte;
        bool startCode;
        Break broken;
        int yearEnd;
        int32_t available;  // 0: the whole buffer
        // The expected result: 0 means rejected; the cases expect 1 for the key NAL bytes with a
        // start code, and 2 for a P slice or a missing start code.
        uint8_t kind;
    } cases[] = {
        {"smallest", 5, T0, 0x65, 0, true, kNone, 0, 0, 1},
        {"too short", 4, T0, 0x65, 0, true, kNone, 0, 0, 0},
        {"largest", 0x200000, T0, 0x67, 0, true, kNone, 0, 0, 1},
        {"too long", 0x200001, T0, 0x65, 0, true, kNone, 0, 0, 0},
        {"P slice, channel byte 255", 400, T0, 0x41, 255, true, kNone, 0, 0, 2},
        {"H.265 SPS", 400, T0, 0x42, 3, true, kNone, 0, 0, 1},
        {"no start code", 400, T0, 0x65, 0, false, kNone, 0, 0, 2},
        {"no start marker", 400, T0, 0x65, 0, true, kStartMarker, 0, 0, 0},
        {"no end marker", 400, T0, 0x65, 0, true, kEndMarker, 0, 0, 0},
        {"next header without start marker", 400, T0, 0x65, 0, true, kNextStart, 0, 0, 0},
        {"next header without end marker", 400, T0, 0x65, 0, true, kNextEnd, 0, 0, 0},
        {"time 0", 400, 0, 0x65, 0, true, kNone, 0, 0, 0},
        {"after the year end", 400, kY2022, 0x65, 0, true, kNone, 2021, 0, 0},
        {"next header beyond what was read", 400, T0, 0x65, 0, true, kNone, 0, 400 + 128 + 127, 0},
        {"next header just within", 400, T0, 0x65, 0, true, kNone, 0, 400 + 128 + 128, 1},
        {"header cut short", 400, T0, 0x65, 0, true, kNone, 0, 132, 0},
    };
    for (const auto& c : cases) {
        engine.settings.yearEnd = c.yearEnd;
        // Room for the largest payload, 0x200000, plus this header and the next one.
        std::vector<uint8_t> buf(0x200000 + 512, 0);
        AccessUnit au;
        au.bytes.assign(std::clamp<uint32_t>(c.n, 5, 0x200000), 0x11);
        std::memset(au.bytes.data(), 0, 4);
        if (c.startCode) au.bytes[3] = 1;
        au.bytes[4] = c.nal;
        if (au.bytes.size() > 5) au.bytes[5] = 0x01;  // second byte of an H.265 NAL header
        auto frame = YingShiTongFrame(uint32_t(c.channelByte) + 1, c.time, au);
        WriteLE32(&frame[60], c.n);
        std::copy(frame.begin(), frame.end(), buf.begin());
        // The next header starts right after this frame and carries "liu " at its start and " uil"
        // in its last four bytes. For "too long", next + 128 still fits in buf, so only the length
        // rule can reject it.
        const size_t next = size_t(c.n) + 128;
        if (next + 128 <= buf.size()) {
            std::memcpy(&buf[next], "liu ", 4);
            std::memcpy(&buf[next + 124], " uil", 4);
        }
        if (c.broken == kStartMarker) buf[0] = 'L';
        if (c.broken == kEndMarker) buf[127] = 'L';
        if (c.broken == kNextStart) buf[next] = 'L';
        if (c.broken == kNextEnd) buf[next + 127] = 'L';
        FrameProbeResult r;
        // `available` caps what the probe may read: 400 + 128 + 127 stops one byte short of the
        // next header's end and is rejected, 400 + 128 + 128 is accepted, and 132 cuts this header
        // itself.
        a.ProbeFrame(r, 0, buf.data(), c.available ? c.available : int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind) {
            EXPECT_EQ(r.length, c.n + 128) << c.what;
            EXPECT_EQ(r.time, c.time) << c.what;
            // The frame is written with channel byte + 1; for byte 255 that is 256, which the test
            // expects back as uint8_t 0.
            EXPECT_EQ(r.channel, uint8_t(c.channelByte + 1)) << c.what;
        }
    }
}
