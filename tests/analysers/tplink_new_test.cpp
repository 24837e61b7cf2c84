/*
 * Tests the new TP-Link family (type 23) in both of its parse modes. In fast mode the carver reads
 * an index at kVideoSpan past each segment origin, whose 32-byte entries give start, end, offset
 * and length. The tests check which entries are dropped, when entries join one recording, where
 * the list ends, how far a cut range is read and where a stopped task resumes. In deep mode
 * back-to-back frames are carved into per-channel clips that open at key frames. IsSameRecording's
 * time limits and ProbeFrame's header rules are tested directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "analysers/tplink_new.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
// Segment k begins at kFirstSegment + k * kSegmentSize, and its index follows the video area of
// kVideoSpan bytes. Entry offsets are relative to that origin, so offset 0x100000 in segment 0 is
// planted at kOrigin0 + 0x100000.
constexpr int64_t kOrigin0 = CTpLinkNewAnalyser::kFirstSegment;
constexpr int64_t kOrigin1 = kOrigin0 + CTpLinkNewAnalyser::kSegmentSize;
constexpr int64_t kIndex0 = kOrigin0 + CTpLinkNewAnalyser::kVideoSpan;
constexpr int64_t kIndex1 = kOrigin1 + CTpLinkNewAnalyser::kVideoSpan;
const std::string kSystem = "[23]  [ TP-LINK(new) ] DVR System";

struct Entry {
    uint32_t start, end, offset, length;
};

// Each entry takes 32 bytes: four LE32 fields and then 16 bytes of 0xCD, so three entries make 96
// bytes.
std::vector<uint8_t> Index(const std::vector<Entry>& entries) {
    std::vector<uint8_t> b(entries.size() * 32, 0);
    for (size_t k = 0; k < entries.size(); ++k) {
        WriteLE32(&b[k * 32], entries[k].start);
        WriteLE32(&b[k * 32 + 4], entries[k].end);
        WriteLE32(&b[k * 32 + 8], entries[k].offset);
        WriteLE32(&b[k * 32 + 12], entries[k].length);
        std::fill(b.begin() + int64_t(k * 32 + 16), b.begin() + int64_t(k * 32 + 32), 0xCD);
    }
    return b;
}

// Two segments whose indexes name junk in their video areas.
struct FastImage {
    TempDir dir;
    SparseImage image{dir.File("tplink-new.img")};
    // The image ends exactly where the second segment's index ends.
    int64_t size = kIndex1 + CTpLinkNewAnalyser::kIndexLength;
    std::vector<PlantedRecording> expected;
    std::vector<uint8_t> firstExport;

    FastImage() {
        // Joining counts from the recording's first start: T0 + 10800 still joins, while T0 +
        // 10801 does not. Entries after the reversed one are never read, even the valid one that
        // follows it.
        const std::vector<Entry> first = {
            {T0, T0 + 60, 0x100000, 0x2000},
            {T0, T0 + 60, 0x110000, 31},                    // too short
            {T0, T0 + 60, 0x110000, 0xA00001},              // too long
            {T0, T0 + 60, 0x3BAFF000, 0x1001},              // past the video area
            {T0 + 3000, T0 + 3100, 0x200000, 0x1800},       // joins the first
            {T0 + 10800, T0 + 10900, 0x300000, 0x1000},     // 3 h after its start: still joins
            {T0 + 10801, T0 + 10900, 0x400000, 0x1000},     // one second more: a recording of its own
            {T0 + 25000, T0 + 25001, 0x500000, 1024},       // valid but too small to keep
            {T0 + 25000, T0 + 25001, 0x600000, 1025},
            {T0 + 30001, T0 + 30000, 0x700000, 0x1000},     // reversed: the list ends here
            {T0 + 30000, T0 + 30001, 0x700000, 0x1000},
        };
        image.Put(kIndex0, Index(first));
        image.Put(kIndex1, Index({{T0 + 86400, T0 + 86460, 0x100000, 0x3000}}));
        // Each plant fills its range with junk seeded from its offset and returns a single-range
        // recording on channel 1.
        auto plant = [&](int64_t at, int64_t length, uint32_t start, uint32_t end) {
            image.Put(at, Junk(size_t(length), uint32_t(at >> 8)));
            return PlantedRecording{1, start, end, length, {{at, length}}};
        };
        PlantedRecording abc = plant(kOrigin0 + 0x100000, 0x2000, T0, T0 + 60);
        Append(abc, plant(kOrigin0 + 0x200000, 0x1800, T0 + 3000, T0 + 3100));
        Append(abc, plant(kOrigin0 + 0x300000, 0x1000, T0 + 10800, T0 + 10900));
        const auto d = plant(kOrigin0 + 0x400000, 0x1000, T0 + 10801, T0 + 10900);
        // The 1024-byte entry is read but left out of expected, since it is too small to keep.
        expected = {abc, d, plant(kOrigin0 + 0x600000, 1025, T0 + 25000, T0 + 25001),
                    plant(kOrigin1 + 0x100000, 0x3000, T0 + 86400, T0 + 86460)};
        // From the first key frame, past its 24-byte header, to the header of the next
        // recording's first frame.
        firstExport = RecordingBytes(image, abc);
        // The export for abc holds 0x2000 + 0x1800 + 0x1000 - 24 + 24 = 0x4800 bytes.
        firstExport.erase(firstExport.begin(), firstExport.begin() + 24);
        const auto next = image.Bytes(d.ranges[0].first, 24);
        firstExport.insert(firstExport.end(), next.begin(), next.end());
        // SetSize comes after the Puts, fixing the image's end at that of the second index.
        image.SetSize(size);
        ::chmod(image.Path().c_str(), 0444);
    }
};

}  // namespace

TEST(TpLinkNew, FastReadsTheIndexOfEverySegment) {
    FastImage img;
    const auto before = FileFingerprint(img.image.Path());
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped after the first segment" : "one run");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(stopped ? "stop" : "fast"), 23, 0);
        if (stopped) {
            run.StartParseWithStop();
            // A stop after the first segment leaves the resume point at the second segment's
            // origin.
            EXPECT_EQ(run.engine.head.resumePosition, kOrigin1);
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(kSystem, 0));
        }
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        const auto out = run.ExportLoaded(1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].result, 0);
        EXPECT_TRUE(out[0].bytes == img.firstExport);
        // The end 15-01-40 is T0 + 10900 s, the end of the third joined entry.
        EXPECT_EQ(out[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 15-01-40#0.h264");
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(TpLinkNew, FastReadsAnIndexAsFarAsTheRangeReaches) {
    FastImage img;
    // The second index is cut to 32 bytes: its one entry is read. One byte less and
    // the segment holds no whole entry.
    for (int64_t cut : {int64_t(32), int64_t(31)}) {
        // The range ends 32 or 31 bytes into the second index, so only a whole 32-byte entry there
        // is read.
        FamilyTaskRun run(img.image.Path(), kIndex1 + cut, img.dir.File("cut" + std::to_string(cut)), 23, 0);
        run.engine.StartParse();
        run.engine.LoadTask();
        EXPECT_EQ(run.engine.files.size(), cut == 32 ? 4u : 3u);
        // The scan stops at the range's end, and the resume point records it.
        EXPECT_EQ(run.engine.head.resumePosition, kIndex1 + cut);
    }
}

namespace {

// Frames laid back to back from `at`.
struct FrameRun {
    // at advances by each frame's size, start keeps the run's first byte, and offsets keeps each
    // frame's position.
    FrameRun(SparseImage& image, int64_t at) : image(image), at(at), start(at) {}
    SparseImage& image;
    int64_t at;
    int64_t start;
    std::vector<int64_t> offsets;

    void Add(uint8_t channelByte, uint32_t seconds, const AccessUnit& au) {
        // Frame times step by 40 ms within the second. These runs have at most 20 frames, so the
        // fraction stays under one second.
        const auto f = TpLinkNewFrame(channelByte, uint64_t(seconds) * 1000000 + 40000 * offsets.size(), au);
        image.Put(at, f);
        offsets.push_back(at);
        at += int64_t(f.size());
    }
};

// Run 1: a frame without a key frame, then channel 1's key frame and frames, then
// channel 2's. Run 2: no key frame at all. Run 3: channel 1 again, split by a 60 s gap.
struct DeepImage {
    TempDir dir;
    SparseImage image{dir.File("tplink-new-deep.img")};
    int64_t size = 3 * kMiB;
    std::vector<PlantedRecording> expected;
    std::vector<uint8_t> channel1Export;

    DeepImage() {
        const auto& u = TestStream(Codec::H264);
        if (u.size() < 60) return;
        // Junk fills the whole image first, so every run sits among random bytes.
        image.Put(0, Junk(size_t(size), 5));
        FrameRun r1{image, 0x10000};
        // Frames that follow a key frame join its clip whatever their channel byte, as the ranges
        // of expected show. The first frame, ahead of any key frame, is left out.
        r1.Add(9, T0, u[24]);
        r1.Add(1, T0, u[0]);
        for (size_t i = 1; i <= 10; ++i) r1.Add(9, T0 + 1, u[i]);
        const int64_t ch2 = r1.at;
        r1.Add(2, T0 + 2, u[25]);
        for (size_t i = 26; i <= 30; ++i) r1.Add(7, T0 + 3, u[i]);
        // Run 2 has no key frame, so nothing from it is expected.
        FrameRun r2{image, 0x108000};
        for (size_t i = 1; i <= 20; ++i) r2.Add(1, T0 + 5, u[i]);
        FrameRun r3{image, 0x180000};
        r3.Add(1, T0 + 100, u[50]);
        r3.Add(1, T0 + 100, u[51]);
        r3.Add(1, T0 + 160, u[52]);  // 60 s later: a clip of its own, without a key frame yet
        r3.Add(1, T0 + 161, u[0]);
        r3.Add(1, T0 + 161, u[1]);
        // Channel 1's recording joins its part of run 1 with all of run 3, including the frames
        // around the 60 s gap, and ends at T0 + 161.
        PlantedRecording one{1, T0, T0 + 161, 0, {{r1.start, ch2 - r1.start}, {r3.start, r3.at - r3.start}}};
        one.size = one.ranges[0].second + one.ranges[1].second;
        expected = {one, {2, T0 + 2, T0 + 3, r1.at - ch2, {{ch2, r1.at - ch2}}}};
        // From channel 1's key frame on, past its header; then run 3 whole.
        const int64_t key = r1.offsets[1] + 24;
        channel1Export = image.Bytes(key, ch2 - key);
        const auto third = RecordingBytes(image, {one.ranges[1]});
        channel1Export.insert(channel1Export.end(), third.begin(), third.end());
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(TpLinkNew, DeepCarvesFramesIntoClipsOpenedByKeyFrames) {
    DeepImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image.Path());
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped and continued" : "one run");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(stopped ? "stop" : "deep"), 23, 1);
        if (stopped) {
            // The stopped task must continue to the same recordings and the same export as one
            // uninterrupted run.
            run.StartParseWithStop();
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(kSystem, 1));
        }
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        const auto out = run.ExportLoaded(1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].bytes == img.channel1Export);
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

// As the cases show, fast mode (0) joins clips up to 10800 s after the start and deep mode (1) up
// to 10799 s. A clip before its start never joins. A zero start, or a zero clip time in deep mode,
// always joins. Mode 2 joins only when the start is 0.
TEST(TpLinkNew, RecordingsSpanThreeHoursFastAndOneSecondLessDeep) {
    CTaskEngine engine;
    struct Case {
        uint8_t mode;
        uint32_t start, clip;
        int want;
    } cases[] = {
        {0, T0, T0 + 10800, 1}, {0, T0, T0 + 10801, 0}, {1, T0, T0 + 10799, 1}, {1, T0, T0 + 10800, 0},
        {0, T0, T0 - 1, 0},     {1, T0, T0 - 1, 0},     {0, 0, T0, 1},          {1, T0, 0, 1},
        {2, T0, T0, 0},         {2, 0, T0, 1},
    };
    for (const auto& c : cases) {
        // The limit is chosen by the engine's parseType, not by an argument.
        engine.head.parseType = c.mode;
        EXPECT_EQ(CTpLinkNewAnalyser::IsSameRecording(engine, c.start, c.clip), c.want)
            << int(c.mode) << " " << c.start << " " << c.clip;
    }
}

// This header keeps the LE64 microsecond time at 0, the LE32 payload at 8 and the channel byte at
// 12. Its start code ends at 27, its NAL byte sits at 28, and the frame spans payload + 24 bytes.
TEST(TpLinkNewProbe, FrameRules) {
    CTaskEngine engine;
    CTpLinkNewAnalyser a(engine);
    struct Case {
        const char* what;
        uint32_t payload;
        bool startCode;
        uint8_t nal;
        uint8_t kind, channel;
    } cases[] = {
        {"key frame names its channel", 100, true, 0x67, 1, 5},
        {"other frame has none", 100, true, 0x41, 2, 0},
        {"H.265 VPS", 100, true, 0x40, 1, 5},
        {"payload 8", 8, true, 0x67, 0, 0},
        {"payload 9", 9, true, 0x67, 1, 5},
        {"payload 0x200000", 0x200000, true, 0x67, 1, 5},
        {"payload 0x200001", 0x200001, true, 0x67, 0, 0},
        {"no start code", 100, false, 0x67, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(512, 0);
        // Adding 999999 µs still yields T0, because the fraction is dropped.
        WriteLE64(&buf[0], uint64_t(T0) * 1000000 + 999999);
        WriteLE32(&buf[8], c.payload);
        // The channel byte 5 is reported only for key frames; other frames report channel 0.
        buf[12] = 5;
        if (c.startCode) buf[27] = 1;
        buf[28] = c.nal;
        buf[29] = 0x01;
        FrameProbeResult r;
        a.ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind != 0) {
            EXPECT_EQ(r.channel, c.channel) << c.what;
            EXPECT_EQ(r.length, c.payload + 24) << c.what;
            EXPECT_EQ(r.time, T0) << c.what;
        }
    }
}
