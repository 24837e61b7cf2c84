#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "analysers/dispatch_table.h"
#include "analysers/uniview.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/uniview_frames.h"
#include "fixtures/video_streams.h"
#include "platform/raw_device.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr int64_t kRange = CUniviewAnalyser::kRangeSize;

// A sector run at a sector boundary: the header, the frames, and an empty frame header
// that the last frame's next-header test finds. Returns the payload ranges; `at`
// moves to the next sector boundary.
std::vector<std::pair<int64_t, int64_t>> PlantSectorRun(SparseImage& image, int64_t& at, uint32_t time,
                                                        const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<uint8_t> run = UniviewSectorHeader(time);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto& p : payloads) {
        ranges.push_back({at + int64_t(run.size()) + 28, int64_t(p.size())});
        auto f = UniviewFrame(p);
        // Either word alone marks a frame: every second frame has only the mark at +4,
        // every third only the magic at +0.
        if (ranges.size() % 2 == 0)
            WriteLE32(&f[0], 0);
        else if (ranges.size() % 3 == 0)
            WriteLE32(&f[4], 0);
        run.insert(run.end(), f.begin(), f.end());
    }
    const auto end = UniviewFrame({});
    run.insert(run.end(), end.begin(), end.end());
    image.Put(at, run);
    at += (int64_t(run.size()) + 511) / 512 * 512;
    return ranges;
}

std::vector<std::vector<uint8_t>> Units(size_t first, size_t count) {
    const auto& u = TestStream(Codec::H264);
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = first; i < first + count; ++i) out.push_back(u[i].bytes);
    return out;
}

PlantedRecording Recording(uint32_t start, uint32_t end, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    PlantedRecording r{1, start, end, 0, ranges};
    for (const auto& [o, l] : ranges) r.size += l;
    return r;
}

void Add(std::vector<std::pair<int64_t, int64_t>>& to, const std::vector<std::pair<int64_t, int64_t>>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Below 0x20000: a frame before any sector header, then runs at T0 and T0 + 1. From
// 0x30000: runs at T0 + 100 and T0 + 101 (one recording with the ones before when they
// are scanned too), and at T0 + 7200. Past 256 MiB: runs three hours later.
struct UniviewImage {
    TempDir dir;
    SparseImage image;
    int64_t size = kRange + kMiB;
    PlantedRecording low, middle, late, high;
    std::vector<uint8_t> lowStream;

    explicit UniviewImage(bool wholeDiskMark) : image(dir.File("uniview.img")) {
        if (TestStream(Codec::H264).size() < 60) return;
        if (wholeDiskMark) image.Put(0, {0x50, 0x50, 0x00, 0x00});
        image.Put(0x1000, UniviewFrame(Units(0, 1)[0]));
        image.Put(0x1000 + int64_t(UniviewFrame(Units(0, 1)[0]).size()), UniviewFrame({}));
        // A filler NAL unit of 10 bytes is a frame too.
        const std::vector<uint8_t> filler = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
        int64_t at = 0x2000;
        auto r0 = PlantSectorRun(image, at, T0, Units(0, 5));
        auto more = Units(5, 5);
        more.insert(more.begin() + 2, filler);
        Add(r0, PlantSectorRun(image, at, T0 + 1, more));
        at = 0x30000;
        auto r1 = PlantSectorRun(image, at, T0 + 100, Units(25, 5));
        Add(r1, PlantSectorRun(image, at, T0 + 101, Units(30, 5)));
        auto r2 = PlantSectorRun(image, at, T0 + 7200, Units(50, 10));
        at = kRange + 0x800;
        auto r3 = PlantSectorRun(image, at, T0 + 10800, Units(0, 25));
        // A recording ends at its last key frame's sector time.
        middle = Recording(T0 + 100, T0 + 100, r1);
        late = Recording(T0 + 7200, T0 + 7200, r2);
        high = Recording(T0 + 10800, T0 + 10800, r3);
        auto both = r0;
        Add(both, r1);
        low = Recording(T0, T0 + 100, both);
        for (const auto& [o, l] : both) {
            const auto b = image.Bytes(o, l);
            lowStream.insert(lowStream.end(), b.begin(), b.end());
        }
        image.SetSize(size);
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !lowStream.empty(); }
};

}  // namespace

TEST(Uniview, FastAndDeepMakeEveryPayloadAClip) {
    UniviewImage img(true);
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image.Path());
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), kMiB, img.dir.File(mode ? "deep" : "fast"), 13, mode);
        run.engine.StartParse();
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[13]  [ Uniview(0x11) ] DVR System", mode));
        run.engine.LoadTask();
        std::vector<ClipRecord> clips;
        run.onClip = [&](const ClipRecord& c) { clips.push_back(c); };
        ExpectRecordings(run.Loaded(), {img.low, img.late});
        // A key frame's sector run: the key frame and the frames after it carry position 0;
        // the next run's frames carry none until its own key frame.
        ASSERT_GE(clips.size(), 7u);
        EXPECT_EQ(std::make_pair(clips[0].startFlag, clips[0].keyFramePos), std::make_pair(uint8_t(1), int64_t(0)));
        EXPECT_EQ(std::make_pair(clips[1].startFlag, clips[1].keyFramePos), std::make_pair(uint8_t(2), int64_t(0)));
        EXPECT_EQ(std::make_pair(clips[5].startFlag, clips[5].keyFramePos), std::make_pair(uint8_t(2), int64_t(-1)));
        EXPECT_EQ(clips[7].size, 10);
        const auto out = run.ExportLoaded(1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].bytes == img.lowStream);
        EXPECT_EQ(FfprobeFrameCount(out[0].path, Codec::H264), 20);
        EXPECT_EQ(out[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-01-40#0.h264");
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(Uniview, WhereTheScanStarts) {
    UniviewImage marked(true), unmarked(false);
    ASSERT_TRUE(marked.ok());
    struct Want {
        const char* what;
        uint8_t type;
        bool mark;
        int64_t length;
        std::vector<PlantedRecording> expected;
    } cases[] = {
        {"13 with the mark: from 0", 13, true, kMiB, {marked.low, marked.late}},
        {"13 without: from 0x20000", 13, false, kMiB, {unmarked.middle, unmarked.late}},
        {"14 with the mark: from 0", 14, true, kMiB, {marked.low, marked.late}},
        {"14 without: from 256 MiB", 14, false, kMiB, {}},
        {"14 without, the whole disk", 14, false, kRange + kMiB, {unmarked.high}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniviewImage& img = c.mark ? marked : unmarked;
        FamilyTaskRun run(img.image.Path(), c.length, img.dir.File(std::string("task") + c.what), c.type, 1);
        run.engine.StartParse();
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), c.expected);
    }
}

namespace {

// Bulk reads between 2 MiB and the end of the first range fail: the scan skips them.
bool SkipMostOfTheFirstRange(const std::string&, int64_t offset, int64_t length) {
    return length > 4096 && offset >= 2 * kMiB && offset + length <= kRange - kMiB;
}

}  // namespace

TEST(Uniview, AStopTakesEffectAtTheNextRange) {
    UniviewImage img(true);
    ASSERT_TRUE(img.ok());
    platform::RawDevice::SetFaultHookForTesting(SkipMostOfTheFirstRange);
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("stop"), 13, 0);
    run.StartParseWithStop();
    // The next range's start, whatever the last window of this one ran past.
    EXPECT_EQ(run.engine.head.resumePosition, kRange);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), {img.low, img.late});
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), {img.low, img.late, img.high});
}

TEST(UniviewProbe, FrameRules) {
    CTaskEngine engine;
    CUniviewAnalyser type13(engine);
    CUniview2Analyser type14(engine);
    struct Case {
        const char* what;
        uint32_t at0, at4, at8, at12;
        std::vector<uint8_t> payload;
        bool nextHeader;
        uint8_t kind13, kind14;
    } cases[] = {
        {"both words, key frame", 0x1358, 0x1357, 7, 7, {0, 0, 0, 1, 0x65, 0x88}, true, 1, 1},
        {"0x1358 alone", 0x1358, 0, 7, 7, {0, 0, 0, 1, 0x65, 0x88}, true, 1, 1},
        {"0x1357 alone", 0, 0x1357, 7, 7, {0, 0, 0, 1, 0x65, 0x88}, true, 1, 1},
        {"neither", 0x1359, 0x1356, 7, 7, {0, 0, 0, 1, 0x65, 0x88}, true, 0, 0},
        {"words at 8 and 12 differ", 0x1358, 0x1357, 7, 8, {0, 0, 0, 1, 0x65, 0x88}, true, 1, 0},
        {"words at 8 and 12 both 0", 0x1358, 0x1357, 0, 0, {0, 0, 0, 1, 0x65, 0x88}, true, 1, 0},
        {"P slice", 0x1358, 0x1357, 7, 7, {0, 0, 0, 1, 0x41, 0x88}, true, 2, 2},
        {"key NAL unit second", 0x1358, 0x1357, 7, 7, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 0x67, 0x42},
         true, 1, 1},
        {"no start code first", 0x1358, 0x1357, 7, 7, {0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 0, 0, 0, 1, 0x67, 0x42},
         true, 2, 2},
        {"no next header", 0x1358, 0x1357, 7, 7, {0, 0, 0, 1, 0x65, 0x88}, false, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(1024, 0);
        WriteLE32(&buf[0], c.at0);
        WriteLE32(&buf[4], c.at4);
        WriteLE32(&buf[8], c.at8);
        WriteLE32(&buf[12], c.at12);
        WriteLE16(&buf[22], uint16_t(c.payload.size()));
        std::copy(c.payload.begin(), c.payload.end(), buf.begin() + 28);
        if (c.nextHeader) WriteLE32(&buf[28 + c.payload.size()], CUniviewAnalyser::kFrameMagic);
        for (auto* a : {static_cast<CUniviewAnalyser*>(&type13), static_cast<CUniviewAnalyser*>(&type14)}) {
            FrameProbeResult r;
            a->ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
            EXPECT_EQ(r.kind, a == &type13 ? c.kind13 : c.kind14) << c.what;
            if (r.kind != 0) {
                EXPECT_EQ(r.offset, 4096u + 28) << c.what;
                EXPECT_EQ(r.length, c.payload.size()) << c.what;
            }
        }
    }
}

namespace {

// Payloads of 20-900 bytes behind a start code, every fourth one a key frame; some
// carry a frame magic or mark inside.
std::vector<uint8_t> Payload(std::mt19937& rng, size_t k) {
    std::vector<uint8_t> p(20 + rng() % 880);
    for (auto& b : p) b = uint8_t(rng());
    p[0] = p[1] = p[2] = 0, p[3] = 1, p[4] = k % 4 == 0 ? 0x65 : 0x41;
    if (k % 3 == 0) WriteLE32(&p[8 + rng() % (p.size() - 12)], k % 2 ? CUniviewAnalyser::kFrameMagic : CUniviewAnalyser::kMark);
    return p;
}

}  // namespace

// The scan that skips to the frame words finds, clip for clip, what probing every
// offset finds: over junk full of stray frame words, cut-off frame headers and
// sector headers (at sector starts and off them), with runs before the first sector
// header, around the first window edge and up to the end, from an aligned and an
// unaligned start.
TEST(Uniview, SkippingToTheFrameWordsFindsWhatProbingEveryOffsetFinds) {
    constexpr int64_t kSpan = CCarvingAnalyser::kProbeSpan;
    for (uint8_t type : {uint8_t(13), uint8_t(14)}) {
        for (int64_t start : {int64_t(0), int64_t(1000)}) {
            SCOPED_TRACE("type " + std::to_string(type) + " from " + std::to_string(start));
            std::mt19937 rng(type * 31u + uint32_t(start));
            TempDir dir;
            SparseImage image(dir.File("junk.img"));
            const int64_t size = 2 * kSpan + 300000;
            std::vector<uint8_t> junk(static_cast<size_t>(size));
            for (auto& b : junk) b = uint8_t(rng());
            size_t k = 0;
            for (int i = 0; i < 4000; ++i) {
                const size_t at = rng() % (junk.size() - 100);
                switch (rng() % 4) {
                    case 0: WriteLE32(&junk[at], CUniviewAnalyser::kFrameMagic); break;
                    case 1: WriteLE32(&junk[at], CUniviewAnalyser::kMark); break;
                    case 2: {
                        // A sector header, at a sector start one time in two.
                        const auto h = UniviewSectorHeader(T0 + rng() % 100);
                        std::copy(h.begin(), h.end(), junk.begin() + long(rng() % 2 ? at - at % 512 : at));
                        break;
                    }
                    default: {
                        const auto f = UniviewFrame(Payload(rng, k++));
                        std::copy_n(f.begin(), std::min<size_t>(f.size(), 40 + rng() % 60), junk.begin() + long(at));
                    }
                }
            }
            image.Put(0, junk);
            // From 0 the whole-disk mark keeps the scan from skipping ahead.
            if (start == 0) image.Put(0, {0x50, 0x50, 0x00, 0x00});
            uint32_t time = T0 + 200;
            auto plant = [&](int64_t at, size_t frames) {
                std::vector<std::vector<uint8_t>> payloads;
                for (size_t f = 0; f < frames; ++f) payloads.push_back(Payload(rng, k++));
                PlantSectorRun(image, at, time++, payloads);
            };
            // Frames before the first sector header are not clips.
            const auto early = UniviewFrame(Payload(rng, 0));
            image.Put(start + 5, early);
            image.Put(start + 5 + int64_t(early.size()), UniviewFrame({}));
            plant(20 * 512, 6);
            plant(40 * 512, 3);
            for (int64_t edge : {start + kSpan, start + 2 * kSpan})
                for (int64_t back : {int64_t(4096), int64_t(1536), int64_t(512)}) plant((edge - back) / 512 * 512, 5);
            plant(size - 2048, 2);
            image.SetSize(size);
            ASSERT_EQ(image.Size(), size);
            const auto before = ReadAll(image.Path());

            const FamilyScan skipping = ScanFamily(type, image.Path(), size, start, dir.File("skip"), true);
            const FamilyScan every = ScanFamily(type, image.Path(), size, start, dir.File("every"), false);
            EXPECT_GT(skipping.clips.size(), 25u);
            ASSERT_EQ(skipping.clips.size(), every.clips.size());
            for (size_t i = 0; i < skipping.clips.size(); ++i)
                EXPECT_EQ(skipping.clips[i], every.clips[i])
                    << "clip " << i << ": " << skipping.clips[i].offset << "+" << skipping.clips[i].size << " vs "
                    << every.clips[i].offset << "+" << every.clips[i].size;
            EXPECT_EQ(skipping.recordings, every.recordings);
            ExpectSameOutcome(skipping, every);
            EXPECT_EQ(ReadAll(image.Path()), before);
        }
    }
}
