#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "analysers/tplink_old.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "platform/raw_device.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1024 * kMiB;
const std::string kSystem = "[22]  [ TP-LINK(old) ] DVR System";

const FrameWriter kFrame24 = [](uint32_t, uint32_t t, const AccessUnit& au) { return TpLinkOldFrame(24, t, au); };
const FrameWriter kFrame32 = [](uint32_t, uint32_t t, const AccessUnit& au) { return TpLinkOldFrame(32, t, au); };

// A plausible time where the next frame would start: the run's last frame passes its
// next-header test.
void EndRun(SparseImage& image, int64_t at) {
    std::vector<uint8_t> t(8);
    WriteLE64(t.data(), uint64_t(T0) * 1000000);
    image.Put(at, t);
}

std::vector<PlantedFrame> PlantFrames(SparseImage& image, int64_t at, const FrameWriter& writer, uint32_t start,
                                      size_t count, size_t firstUnit) {
    auto frames = PlantRun(image, at, writer, 1, Times(start, count), TestStream(Codec::H264), firstUnit);
    EndRun(image, at);
    return frames;
}

// Runs A (24-byte headers) and B (32-byte headers, 100 s later) make one recording, C
// two hours later another; junk between them.
struct SmallImage {
    TempDir dir;
    SparseImage image{dir.File("tplink-old.img")};
    int64_t size = 3 * kMiB;
    std::vector<PlantedRecording> expected;
    std::vector<PlantedRecording> split;  // when the fast pass is stopped after A

    SmallImage() {
        if (TestStream(Codec::H264).size() < 60) return;
        image.Put(0, Junk(size_t(size), 7));
        const auto a = PlantFrames(image, 0x10000, kFrame24, T0, 30, 0);
        const auto b = PlantFrames(image, kMiB + 0x20000, kFrame32, T0 + 100, 30, 30);
        const auto c = PlantFrames(image, 2 * kMiB + 0x10000, kFrame24, T0 + 7200, 25, 0);
        const auto ra = RecordingOf(a, 0, a.size() - 1), rb = RecordingOf(b, 0, b.size() - 1);
        auto ab = ra;
        Append(ab, rb);
        const auto rc = RecordingOf(c, 0, c.size() - 1);
        expected = {ab, rc};
        split = {ra, rb, rc};
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(TpLinkOld, FastAndDeepCarveFramesOfBothHeaderSizes) {
    SmallImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image.Path());
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(mode ? "deep" : "fast"), 22, mode);
        run.engine.StartParse();
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(kSystem, mode));
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        const auto out = run.ExportLoaded(2);
        ASSERT_EQ(out.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(out[i].result, 0);
            EXPECT_TRUE(out[i].bytes == RecordingBytes(img.image, img.expected[i]));
        }
        EXPECT_EQ(out[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-02-09#0.h264");
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(TpLinkOld, StoppedAndContinued) {
    SmallImage img;
    ASSERT_TRUE(img.ok());
    // Fast: the recordings written before the stop stay, the rest follow: A's recording
    // was closed at the stop. Deep: the rebuild sees every clip again.
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(mode ? "deep" : "fast"), 22, mode);
        run.StartParseWithStop();
        EXPECT_LT(run.engine.head.resumePosition, 2 * kMiB);
        EXPECT_EQ(run.engine.ContinueParse(), 0);
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), mode ? img.expected : img.split);
    }
}

namespace {

// Bulk reads below 1 GiB - 1 MiB fail, so the passes skip that stretch of zeros quickly.
bool SkipFirstGibibyte(const std::string&, int64_t offset, int64_t length) {
    return length > 4096 && offset + length <= kGiB - kMiB;
}

}  // namespace

TEST(TpLinkOld, FastPassSplitsARecordingAtTheGibibyteBorder) {
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 60u);
    TempDir dir;
    SparseImage image(dir.File("border.img"));
    const int64_t size = kGiB + 256 * 1024;
    // Frame 60, a key frame of some kilobytes, starts 100 bytes before the border.
    const int64_t start = RunStartForFrameAt(kFrame24, 1, T0, units, 60, kGiB - 100);
    const auto frames = PlantFrames(image, start, kFrame24, T0, 120, 0);
    image.SetSize(size);
    ::chmod(image.Path().c_str(), 0444);
    const auto before = FileFingerprint(image.Path());
    const size_t crossing = 60;
    ASSERT_GT(frames[crossing].offset + frames[crossing].length, kGiB);

    platform::RawDevice::SetFaultHookForTesting(SkipFirstGibibyte);
    // Fast, deep, and fast stopped after the first slice's last window.
    std::vector<PlantedRecording> got[3];
    std::vector<FamilyTaskRun::Exported> exported[3];
    for (int variant : {0, 1, 2}) {
        const uint8_t mode = variant == 1 ? 1 : 0;
        FamilyTaskRun run(image.Path(), size, dir.File("task" + std::to_string(variant)), 22, mode);
        if (variant == 2) {
            run.target.onSend = [&](TaskStatusRecord& r) {
                if (r.kind == kStatusScanProgress && r.sectors * 512 >= kGiB) run.engine.RequestStop();
            };
            run.engine.StartParse();
            run.target.onSend = nullptr;
            // That window ran past the border; the next slice starts at it all the same.
            EXPECT_EQ(run.engine.head.resumePosition, kGiB);
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
        }
        run.engine.LoadTask();
        got[variant] = run.Loaded();
        exported[variant] = run.ExportLoaded(2);
    }
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    ExpectRecordings(got[2], got[0]);
    // The fast pass closes its slice at the border: the frame across it ends the first
    // recording, the frame after it opens the second.
    ExpectRecordings(got[0], {RecordingOf(frames, 0, crossing), RecordingOf(frames, crossing + 1, frames.size() - 1)});
    ExpectRecordings(got[1], {RecordingOf(frames, 0, frames.size() - 1)});
    // The frames of the second before its first key frame (frame 85) close the first.
    auto bytes = [&](size_t first, size_t last) { return RecordingBytes(image, RecordingOf(frames, first, last)); };
    ASSERT_EQ(exported[0].size(), 2u);
    EXPECT_TRUE(exported[0][0].bytes == bytes(0, 84));
    EXPECT_TRUE(exported[0][1].bytes == bytes(85, frames.size() - 1));
    ASSERT_EQ(exported[1].size(), 1u);
    EXPECT_TRUE(exported[1][0].bytes == bytes(0, frames.size() - 1));
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

TEST(TpLinkOldProbe, HeaderSizesAndNextFrameTime) {
    CTaskEngine engine;
    CTpLinkOldAnalyser a(engine);
    struct Case {
        const char* what;
        int startCodeAt;      // 24, 32, both (56) or none (0)
        uint32_t payload;
        uint64_t nextMicros;  // at the frame's end
        uint8_t kind;
        uint32_t length;
    } cases[] = {
        {"24-byte header", 24, 9, uint64_t(T0) * 1000000, 1, 33},
        {"32-byte header, rounded to 8", 32, 9, uint64_t(T0) * 1000000, 1, 48},
        {"32-byte header, a multiple of 8", 32, 16, uint64_t(T0) * 1000000, 1, 48},
        {"both: the 24-byte header wins", 56, 100, uint64_t(T0) * 1000000, 1, 124},
        {"no start code", 0, 100, uint64_t(T0) * 1000000, 0, 0},
        {"payload 8", 24, 8, uint64_t(T0) * 1000000, 0, 0},
        {"payload 0x200001", 24, 0x200001, uint64_t(T0) * 1000000, 0, 0},
        {"next time 0", 24, 100, 0, 0, 124},
        {"next time in 2005", 24, 100, uint64_t(1104537600) * 1000000, 0, 124},
        // The seconds are the low 32 bits of the quotient.
        {"next time past 32 bits", 24, 100, (uint64_t(T0) + (uint64_t(1) << 32)) * 1000000, 1, 124},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(1024, 0);
        WriteLE64(&buf[0], uint64_t(T0) * 1000000);
        WriteLE32(&buf[8], c.payload);
        if (c.startCodeAt == 24 || c.startCodeAt == 56) buf[27] = 1, buf[28] = 0x65;
        // With both, the P slice at 36 would make it no key frame.
        if (c.startCodeAt == 32 || c.startCodeAt == 56) buf[35] = 1, buf[36] = c.startCodeAt == 56 ? 0x41 : 0x65;
        const uint32_t header = c.startCodeAt == 32 ? 32 : 24;
        const uint32_t end = c.startCodeAt == 32 ? (c.payload + 32 + 7) & ~7u : c.payload + header;
        if (end + 8 <= buf.size()) WriteLE64(&buf[end], c.nextMicros);
        FrameProbeResult r;
        a.ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.time, T0) << c.what;
        EXPECT_EQ(r.channel, 1) << c.what;
        if (c.length != 0) {
            EXPECT_EQ(r.length, c.length) << c.what;
        }
    }
}
