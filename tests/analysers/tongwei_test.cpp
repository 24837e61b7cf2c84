/*
 * Tests the Tongwei carving family (type 35) on one planted image and on single hand-built frame
 * headers. TongweiImage plants a gap layout of Tongwei frames into a sparse image, makes it
 * read-only and keeps the recordings a parse should find. The image is parsed fast and deep under
 * UTC and under a fixed Sydney rule, and each run's recordings, logs, formatted times and exports
 * are checked. A stopped fast task must continue to the same recordings. The probe test fills a
 * zeroed buffer with one header per case and checks what ProbeFrame accepts and reports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysers/tongwei.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/tongwei_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr uint8_t kType = 35;
// Australian eastern time with its daylight-saving rule, no zone files needed.
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// Every frame is channel 1. Runs 59 s and 60 s apart join one recording; one two
// hours later is another; a run whose 11th header starts 10 bytes before the 1 MiB
// window edge, and one more hours later.
struct TongweiImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<PlantedRecording> expected;  // chronological: the load order in any zone
    int64_t size = 0;

    TongweiImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("tongwei.img"));
        // With fewer than 60 units nothing is planted, expected stays empty and ok() reports the
        // failure.
        if (units.size() < 60) return;
        GapLayout g = PlantGapLayout(*image, TongweiFrame, units, T0, 1, 12000, 20000);
        size = g.size;
        expected = std::move(g.expected);
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(Tongwei, FastAndDeepFindAndExportThePlantedRecordingsInAnyZone) {
    TongweiImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    // Only the formatted times differ between zones. The first start, 12-00-00 in UTC, shows as
    // 22-00-00 under the Sydney rule's ten-hour standard offset, while the recordings and their
    // order stay the same.
    struct Zone {
        const char* tz;
        const char* firstStart;
        const char* firstExport;
    } zones[] = {
        {"UTC", "2021-07-01 12-00-00", "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-03-06#0.h264"},
        {kSydney, "2021-07-01 22-00-00", "channel1/2021-07-01/2021-07-01 22-00-00-2021-07-01 22-03-06#0.h264"},
    };
    for (const auto& z : zones) {
        ScopedTimeZone tz(z.tz);
        for (uint8_t mode : {0, 1}) {
            SCOPED_TRACE(std::string(z.tz) + (mode ? " deep" : " fast"));
            // The name joins mode and zone, so each of the four runs writes its task to its own
            // path.
            FamilyTaskRun run(img.image->Path(), img.size, img.dir.File(std::string(mode ? "deep" : "fast") + z.tz),
                              kType, mode);
            run.engine.StartParse();
            run.engine.LoadTask();
            ExpectRecordings(run.Loaded(), img.expected);
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[35]  [ Tongwei ] DVR System", mode));
            EXPECT_EQ(run.engine.FormatFileTime(img.expected[0].startTime), z.firstStart);

            // Every export holds exactly its recording's frames.
            size_t i = 0;
            // Pairing each file with expected[i] relies on engine.files iterating in the same
            // chronological order as expected.
            for (const auto& [key, file] : run.engine.files) {
                auto out = run.Export(file, img.dir.File("out"));
                EXPECT_EQ(out.result, 0);
                EXPECT_TRUE(out.bytes == RecordingBytes(*img.image, img.expected[i])) << i;
                if (i == 0) {
                    EXPECT_EQ(out.relativePath, z.firstExport);
                }
                ++i;
            }
        }
    }
    // The image was made read-only, and its bytes must still match after all the runs.
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Tongwei, StoppedFastTaskContinuesToTheSameRecordings) {
    TongweiImage img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("stopped"), kType, 0);
    run.StartParseWithStop();
    run.engine.LoadTask();
    // The stop leaves some recordings unfound, so fewer files load than were planted.
    EXPECT_LT(run.engine.files.size(), img.expected.size());
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    // The clip cut at the stop rejoins its recording in the rebuild.
    ExpectRecordings(run.Loaded(), img.expected);
}

TEST(TongweiProbe, HeaderRules) {
    CTaskEngine engine;
    // Times at or past this year end are rejected in the local zone, which the "past year end" and
    // Tokyo cases test.
    engine.settings.yearEnd = 2022;
    CTongweiAnalyser a(engine);
    constexpr uint64_t kUs = 1000000;
    constexpr uint32_t kNewYear2023 = 1672531200;
    // Kind 0 means rejected, 1 is taken for 0x65, 0x67 and 0x40 NAL bytes, and 2 for 0x21. The
    // payload must lie in 9..0x200000. Microseconds are cut to whole seconds.
    struct Case {
        const char* what;
        const char* tz;
        uint32_t payload;
        uint64_t micros;
        uint8_t nal;
        bool startCode;
        uint8_t kind;
        uint32_t time;
    } cases[] = {
        {"d = 8", "UTC", 8, T0 * kUs, 0x65, true, 0, 0},
        {"d = 9", "UTC", 9, T0 * kUs, 0x65, true, 1, T0},
        {"largest", "UTC", 0x200000, T0 * kUs, 0x67, true, 1, T0},
        {"too long", "UTC", 0x200001, T0 * kUs, 0x65, true, 0, 0},
        {"fraction dropped", "UTC", 100, 1600000000999999ull, 0x21, true, 2, 1600000000},
        {"H.265 VPS", "UTC", 100, T0 * kUs, 0x40, true, 1, T0},
        {"no start code", "UTC", 100, T0 * kUs, 0x65, false, 0, 0},
        {"time 0", "UTC", 100, 999999, 0x65, true, 0, 0},
        {"before 2010", "UTC", 100, (1262304000ull - 1) * kUs, 0x65, true, 0, 0},
        {"past year end", "UTC", 100, uint64_t(kNewYear2023) * kUs, 0x65, true, 0, 0},
        // 2022-12-31 23:30 UTC is already 2023 in Tokyo.
        {"2022 in UTC", "UTC", 100, uint64_t(kNewYear2023 - 1800) * kUs, 0x65, true, 1, kNewYear2023 - 1800},
        {"2023 in Tokyo", "JST-9", 100, uint64_t(kNewYear2023 - 1800) * kUs, 0x65, true, 0, 0},
        // Seconds past 32 bits would wrap to T0.
        {"wrapping seconds", "UTC", 100, ((1ull << 32) + T0) * kUs, 0x65, true, 0, 0},
    };
    // The extra 4096 bytes leave room for the largest accepted payload plus the 56 bytes before
    // the next frame's start code.
    std::vector<uint8_t> buf(0x200000 + 4096);
    for (const auto& c : cases) {
        ScopedTimeZone tz(c.tz);
        std::fill(buf.begin(), buf.end(), 0);
        // The header keeps the payload length as LE32 at 16 and the microsecond time as LE64 at
        // 20. The zeroed bytes 28..31 become a 00 00 00 01 start code when byte 31 is set, and the
        // NAL byte sits at 32.
        WriteLE32(&buf[16], c.payload);
        WriteLE64(&buf[20], c.micros);
        if (c.startCode) buf[31] = 1;
        buf[32] = c.nal;
        buf[33] = 0x01;  // second byte of an H.265 NAL header
        // A frame spans payload + 28 bytes, and the next frame's start code lies 28 bytes into it.
        // For payload 100 the next frame begins at 128, and its start code occupies 184..187.
        const size_t next = size_t(c.payload) + 56;  // the next frame's start code
        // The bound check keeps the write inside the buffer for every payload in the table.
        if (next + 4 <= buf.size()) buf[next + 3] = 1;
        FrameProbeResult r;
        // 4096 is passed as the frame's image offset, which the result must echo back.
        a.ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind) {
            EXPECT_EQ(r.time, c.time) << c.what;
            EXPECT_EQ(r.length, c.payload + 28) << c.what;
            EXPECT_EQ(r.channel, 1) << c.what;
            EXPECT_EQ(r.offset, 4096u) << c.what;
            // Without the next frame's start code the frame is not taken.
            buf[next + 3] = 0;
            a.ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
            EXPECT_EQ(r.kind, 0) << c.what;
        }
    }
}
