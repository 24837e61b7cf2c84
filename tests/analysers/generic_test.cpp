#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysers/generic.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr uint8_t kType = 51;
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// Channel 1's first run runs straight into channel 2's (the next header belongs to
// the other channel); every run's last frame is taken, the frame before it proving
// where it starts. Channel 2 goes on 200 s later in
// the same recording; channel 1's second run, 4000 s on, is a recording of its own
// and has a header 10 bytes before the 1 MiB window edge. Channel 3 starts mid-GOP.
struct GenericImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<PlantedRecording> expected;  // load order: channel, then time
    std::vector<int> frameCounts;
    int64_t size = 0;

    GenericImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("generic.img"));
        if (units.size() < 60) return;
        int64_t off = 4096;
        auto a1 = PlantRun(*image, off, GenericFrame, 1, Times(T0, 30), units, 0);
        auto b1 = PlantRun(*image, off, GenericFrame, 2, Times(T0 + 5, 30), units, 0);
        off += 8192;
        auto b2 = PlantRun(*image, off, GenericFrame, 2, Times(T0 + 200, 20), units, 0);
        off += 8192;
        // Channel 3 starts mid-GOP: its recording opens only at the first key frame.
        // Its P slices carry nal_ref_idc 1 (0x21): the 0x41 of the encoder's also
        // reads as an H.265 VPS under the shared key-frame rule.
        std::vector<AccessUnit> lowRef = units;
        for (auto& u : lowRef)
            if (!u.key && u.bytes[4] == 0x41) u.bytes[4] = 0x21;
        auto c = PlantRun(*image, off, GenericFrame, 3, Times(T0 + 50, 30), lowRef, 5);

        int64_t aStart = RunStartForFrameAt(GenericFrame, 1, T0, units, 10, kMiB - 10);
        EXPECT_GT(aStart, off + 4096);
        auto a2 = PlantRun(*image, aStart, GenericFrame, 1, Times(T0 + 4000, 40), units, 0);
        size = aStart + 300 * 1024;
        image->SetSize(size);

        PlantedRecording b = GenericRecordingOf(b1, 0, 29);
        Append(b, GenericRecordingOf(b2, 0, 19));
        expected = {GenericRecordingOf(a1, 0, 29), GenericRecordingOf(a2, 0, 39), b, GenericRecordingOf(c, 20, 29)};
        frameCounts = {30, 40, 30 + 20, 10};
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(Generic, FastAndDeepExportCleanStreamsOfThePlantedRecordingsInAnyZone) {
    GenericImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    struct Zone {
        const char* tz;
        const char* firstExport;
    } zones[] = {
        {"UTC", "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-00-29#0.h264"},
        {kSydney, "channel1/2021-07-01/2021-07-01 22-00-00-2021-07-01 22-00-29#0.h264"},
    };
    bool probed = false;
    for (const auto& z : zones) {
        ScopedTimeZone tz(z.tz);
        for (uint8_t mode : {0, 1}) {
            SCOPED_TRACE(std::string(z.tz) + (mode ? " deep" : " fast"));
            FamilyTaskRun run(img.image->Path(), img.size, img.dir.File(std::string(mode ? "deep" : "fast") + z.tz),
                              kType, mode);
            run.engine.StartParse();
            run.engine.LoadTask();
            ExpectRecordings(run.Loaded(), img.expected);
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[51]  [ ZhongShiAnFang ] DVR System", mode));

            // Each export is its recording's payloads and nothing of the next one.
            size_t i = 0;
            const std::string root = img.dir.File("out");
            for (const auto& [key, file] : run.engine.files) {
                auto out = run.Export(file, root);
                EXPECT_EQ(out.result, 0);
                EXPECT_TRUE(out.bytes == RecordingBytes(*img.image, img.expected[i])) << i;
                if (i == 0) {
                    EXPECT_EQ(out.relativePath, z.firstExport);
                }
                if (!probed) {
                    EXPECT_EQ(FfprobeFrameCount(root + "/" + out.relativePath, Codec::H264), img.frameCounts[i]) << i;
                }
                ++i;
            }
            probed = true;
        }
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(Generic, StoppedFastTaskContinuesToTheSameRecordings) {
    GenericImage img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("stopped"), kType, 0);
    run.StartParseWithStop();
    run.engine.LoadTask();
    int64_t found = 0, planted = 0;
    for (const auto& [key, file] : run.engine.files) found += file.totalSize;
    for (const auto& r : img.expected) planted += r.size;
    EXPECT_LT(found, planted);  // channel 1's second recording is cut at the stop
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.expected);
}

TEST(GenericProbe, HeaderRules) {
    CTaskEngine engine;
    CGenericAnalyser a(engine);
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t time;
        uint8_t channelByte;
        bool startCode43;
        bool startCode66;
        uint8_t nal;
        uint8_t kind;
        uint8_t channel;
    } cases[] = {
        {"L = 26", 26, T0, 0, true, true, 0x65, 0, 0},
        {"L = 27", 27, T0, 0, true, true, 0x65, 1, 1},
        {"P slice", 200, T0, 3, true, true, 0x21, 2, 4},
        {"H.265 VPS", 200, T0, 0, true, true, 0x40, 1, 1},
        {"no payload start code", 200, T0, 0, true, false, 0x65, 2, 1},
        {"no header start code", 200, T0, 0, false, true, 0x65, 0, 0},
        {"channel byte 255", 200, T0, 255, true, true, 0x65, 1, 0},
        {"time 0", 200, 0, 0, true, true, 0x65, 0, 0},
        {"before 2010", 200, 1262304000 - 1, 0, true, true, 0x65, 0, 0},
        {"2100", 200, 4102444800u, 0, true, true, 0x65, 0, 0},
    };
    std::vector<uint8_t> buf(8192);
    for (const auto& c : cases) {
        std::fill(buf.begin(), buf.end(), 0);
        buf[0] = c.channelByte;
        WriteLE32(&buf[8], c.length);
        WriteLE32(&buf[20], c.time);
        if (c.startCode43) buf[46] = 1;
        if (c.startCode66) buf[69] = 1;
        buf[70] = c.nal;
        buf[71] = 0x01;  // second byte of an H.265 NAL header
        const size_t next = size_t(c.length) + 87;  // the next frame's start code
        buf[next + 3] = 1;
        FrameProbeResult r;
        a.ProbeFrame(r, 1000, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind) {
            EXPECT_EQ(r.length, c.length - 22) << c.what;
            EXPECT_EQ(r.offset, 1066u) << c.what;
            EXPECT_EQ(r.channel, c.channel) << c.what;
            EXPECT_EQ(r.time, c.time) << c.what;
            buf[next + 3] = 0;  // the last frame of a recording
            a.ProbeFrame(r, 1000, buf.data(), int32_t(buf.size()));
            EXPECT_EQ(r.kind, 0) << c.what;
        }
    }
}

TEST(GenericProbe, LongestFrameIsConfirmedFromTheSource) {
    TempDir dir;
    SparseImage image(dir.File("long.img"));
    const int64_t at = 4096;
    for (uint32_t length : {CGenericAnalyser::kMaxLength, CGenericAnalyser::kMaxLength + 1}) {
        std::vector<uint8_t> h(512, 0);
        WriteLE32(&h[8], length);
        WriteLE32(&h[20], T0);
        h[46] = 1;
        image.Put(at, h);
        image.Put(at + int64_t(length) + 87, {0, 0, 0, 1});
        image.SetSize(at + int64_t(length) + 4096);
        FamilyTaskRun run(image.Path(), image.Size(), dir.File(std::to_string(length)), kType, 1);
        ASSERT_EQ(run.engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
        CGenericAnalyser a(run.engine);
        FrameProbeResult r;
        a.ProbeFrame(r, uint64_t(at), h.data(), int32_t(h.size()));
        EXPECT_EQ(r.kind, length == CGenericAnalyser::kMaxLength ? 2 : 0) << length;
        // A next header beyond the end of the source is no header.
        image.SetSize(at + int64_t(length) + 80);
        a.ProbeFrame(r, uint64_t(at), h.data(), int32_t(h.size()));
        EXPECT_EQ(r.kind, 0) << length;
    }
}
