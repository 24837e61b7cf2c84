#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysers/smartaliyun.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/smartaliyun_frames.h"

using namespace fixtures;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint8_t kType = 46;

// Frames carry no channel or time: every run of frames is one clip of channel 1 at
// time 0, and the size merge joins all clips into one recording. Run A, a gap, run B
// whose 11th header starts 10 bytes before the 1 MiB window edge, and a 61-byte
// frame followed by a dead header (length 4).
struct SmartAliyunImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    PlantedRecording expected;
    int64_t size = 0;

    SmartAliyunImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("smartaliyun.img"));
        if (units.size() < 60) return;
        int64_t off = 4096;
        auto a = PlantRun(*image, off, SmartAliyunFrame, 1, Times(0, 30, 0), units, 0);
        int64_t bStart = RunStartForFrameAt(SmartAliyunFrame, 0, 0, units, 10, kMiB - 10);
        EXPECT_GT(bStart, off + 8192);
        auto b = PlantRun(*image, bStart, SmartAliyunFrame, 1, Times(0, 40, 0), units, 0);

        // The smallest frame: a 5-byte payload, then a header that is no frame.
        const int64_t tiny = bStart + 4096;
        std::vector<uint8_t> t(61 + 16, 0);
        std::copy_n("NVR2", 4, t.begin());
        WriteLE32(&t[12], 5);
        t[59] = 1;
        t[60] = 0x21;
        std::copy_n("NVR2", 4, t.begin() + 61);
        WriteLE32(&t[61 + 12], 4);
        image->Put(tiny, t);
        size = tiny + 65536;
        image->SetSize(size);

        // The last frame of each run has no next header and is taken all the same.
        expected = RecordingOf(a, 0, 29);
        Append(expected, RecordingOf(b, 0, 39));
        Append(expected, PlantedRecording{1, 0, 0, 61, {{tiny, 61}}});
        expected.startTime = expected.endTime = 0;
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return expected.size > 0; }
};

}  // namespace

TEST(SmartAliyun, FastAndDeepFindExportAndNameTheRecording) {
    SmartAliyunImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image->Path());
    for (uint8_t mode : {0, 1}) {
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File(mode ? "deep" : "fast"), kType, mode);
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), {img.expected});
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[46]  [ SmartAliyun ] DVR System", mode));
        // Time 0 shows as "unknown" and files under "Date".
        ASSERT_EQ(run.engine.files.size(), 1u);
        EXPECT_EQ(CTaskEngine::FormatDateKey(run.engine.files.begin()->first), "Date");
        EXPECT_EQ(run.engine.status.fileCount, 1);

        auto out = run.Export(run.engine.files.begin()->second, img.dir.File("out"));
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.relativePath, "channel1/Date/unknown-unknown#0.h264");
        EXPECT_TRUE(out.bytes == RecordingBytes(*img.image, img.expected));
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST(SmartAliyun, StoppedFastTaskContinuesToTheSameRecording) {
    SmartAliyunImage img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("stopped"), kType, 0);
    run.StartParseWithStop();
    run.engine.LoadTask();
    ASSERT_EQ(run.engine.files.size(), 1u);
    EXPECT_LT(run.engine.files.begin()->second.totalSize, img.expected.size);

    // Both modes continue; the clips of both passes merge again from the start.
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), {img.expected});

    ExpectNothingToContinue(run);
}

TEST(SmartAliyunProbe, HeaderRules) {
    CTaskEngine engine;
    CSmartAliyunAnalyser a(engine);
    struct Case {
        const char* magic;
        uint32_t payload;
        bool startCode;
        uint8_t nal;
        bool nextMagic;
        uint8_t kind;
    } cases[] = {
        {"NVR2", 4, true, 0x65, true, 0},          {"NVR2", 5, true, 0x65, true, 1},
        {"NVR2", 0x200000, true, 0x67, true, 1},   {"NVR2", 0x200001, true, 0x65, true, 0},
        {"NVR2", 100, true, 0x21, true, 2},        {"NVR2", 100, true, 0x40, true, 1},  // H.265 VPS
        {"NVR2", 100, false, 0x65, true, 2},       // no start code: still a frame, never a key frame
        {"NVR2", 100, true, 0x65, false, 0},       // the last frame of a run
        {"NVR1", 100, true, 0x65, true, 0},
    };
    std::vector<uint8_t> buf(0x200000 + 4096);
    for (const auto& c : cases) {
        std::fill(buf.begin(), buf.end(), 0);
        std::copy_n(c.magic, 4, buf.begin());
        WriteLE32(&buf[12], c.payload);
        if (c.startCode) buf[59] = 1;
        buf[60] = c.nal;
        buf[61] = 0x01;  // second byte of an H.265 NAL header
        const size_t next = size_t(c.payload) + 56;
        if (c.nextMagic && next + 4 <= buf.size()) std::copy_n("NVR2", 4, buf.begin() + next);
        FrameProbeResult r;
        a.ProbeFrame(r, 512, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.magic << " " << c.payload;
        if (c.kind) {
            EXPECT_EQ(r.length, c.payload + 56);
            EXPECT_EQ(r.channel, 1);
            EXPECT_EQ(r.time, 0u);
            EXPECT_EQ(r.offset, 512u);
        }
    }
}

TEST(SmartAliyunProbe, NextHeaderBeyondTheBytesGivenIsReadFromTheSource) {
    TempDir dir;
    SparseImage image(dir.File("n.img"));
    std::vector<uint8_t> f(200, 0);
    std::copy_n("NVR2", 4, f.begin());
    WriteLE32(&f[12], 5);
    image.Put(1000, f);
    image.SetSize(8192);
    for (bool present : {true, false}) {
        if (present) image.Put(1061, {'N', 'V', 'R', '2'});
        else image.Put(1061, {0, 0, 0, 0});
        FamilyTaskRun run(image.Path(), image.Size(), dir.File(present ? "a" : "b"), kType, 1);
        ASSERT_EQ(run.engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
        CSmartAliyunAnalyser a(run.engine);
        FrameProbeResult r;
        a.ProbeFrame(r, 1000, f.data(), 60);  // the bytes given end before the next header
        EXPECT_EQ(r.kind, present ? 2 : 0);
    }
}
