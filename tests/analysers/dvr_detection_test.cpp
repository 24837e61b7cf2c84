// Ranking of DVR systems by superblock signatures and frame hits, the sampled
// windows and ranges, progress, stop, and the separation from an open task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "analysers/dispatch_table.h"
#include "common/bytes.h"
#include "devices/device_selection.h"
#include "engine/task_engine.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/dvr_image.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/smartaliyun_frames.h"
#include "fixtures/tamron_frames.h"
#include "fixtures/test_support.h"
#include "fixtures/tongwei_frames.h"
#include "fixtures/video_streams.h"
#include "fixtures/wbox_frames.h"
#include "fixtures/wfs_image.h"
#include "fixtures/yingshitong_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr int64_t kImageSize = 7 * kMiB;  // sampled windows start at 1..5 MiB
constexpr int64_t kWindow = 32768;        // bytes probed per sampled window here

// Gathers what one detection run sends and returns; window is the bytes probed per sampled window,
// which the edge test shrinks.
struct Detection {
    RecordingTarget target;
    std::vector<DvrDetectionResult> results;
    int64_t window = kWindow;
};

// Wraps an image file as a source device of the given size, the form that DetectDvrSystem and
// OpenSource take.
std::shared_ptr<SourceDevice> ImageDevice(const std::string& path, int64_t size) {
    auto d = std::make_shared<SourceDevice>();
    d->kind = kSourceKindImage;
    d->name = path;
    d->size = size;
    return d;
}

// start and length of -1 ask for the sampled windows over the whole device; other values probe
// only that byte range. A caller passes its own engine to stop it from a callback or to check that
// an open task survives.
void Detect(Detection& out, const std::string& path, int64_t size, int64_t start = -1, int64_t length = -1,
            CTaskEngine* useEngine = nullptr) {
    CTaskEngine own(&DvrAnalyserSlots());
    CTaskEngine& e = useEngine ? *useEngine : own;
    // Status records and logs go to out.target, where the tests read progress values and log
    // texts.
    e.head.frameWindow = &out.target;
    e.detectionSampleWindow = out.window;
    e.DetectDvrSystem(SelectWholeDevice(ImageDevice(path, size)), start, length);
    // Results are copied out so they outlive a locally owned engine.
    out.results = e.detectionResults;
}

// The TP-LINK(new) header test also matches inside H.264 parameter sets (a small
// u32 sixteen bytes before a start code), so it is left out of the rankings below.
constexpr int kTpLinkNew = 23;

std::vector<DvrDetectionResult> WithoutTpLinkNew(std::vector<DvrDetectionResult> r) {
    std::erase_if(r, [](const DvrDetectionResult& x) { return x.videoType == kTpLinkNew; });
    return r;
}

// Types sharing the highest hit count.
std::vector<int> TopTypes(const std::vector<DvrDetectionResult>& all) {
    // Relies on results being ascending by hits, as FoldDetectionHits returns them, and walks back
    // from the last entry while the count matches. On empty input the loop never runs and back()
    // is not evaluated. Tied types come out in reverse list order.
    const auto r = WithoutTpLinkNew(all);
    std::vector<int> out;
    for (auto it = r.rbegin(); it != r.rend() && it->hits == r.back().hits; ++it) out.push_back(it->videoType);
    return out;
}

std::vector<int64_t> Values(const RecordingTarget& t, uint8_t kind) {
    // Values of records of one kind, in the order they were sent; kinds 10 and 11 carry the
    // progress checked by the sampling tests.
    std::vector<int64_t> out;
    for (const auto& r : t.records)
        if (r.kind == kind) out.push_back(r.value);
    return out;
}

// A run of frames at the start of each sampled window.
void PlantInWindows(SparseImage& image, const FrameWriter& writer) {
    const auto& units = TestStream(Codec::H264, 30, 10);
    ASSERT_FALSE(units.empty());
    for (int k = 1; k <= 5; ++k) {
        // kImageSize / 7 is the window spacing, so window k starts at k MiB and its frames begin
        // 100 bytes in, e.g. 1048676 for window 1.
        int64_t at = k * (kImageSize / 7) + 100;
        // Twelve frames on channel 1, one second apart.
        for (size_t u = 0; u < 12; ++u) {
            const auto frame = writer(1, T0 + uint32_t(u), units[u]);
            image.Put(at, frame);
            at += int64_t(frame.size());
        }
    }
    image.SetSize(kImageSize);
}

FrameWriter DhavWriter() {
    // Passes seconds since T0 and the packed time of t to DhavFrame, so it fits the FrameWriter
    // signature.
    return [](uint32_t ch, uint32_t t, const AccessUnit& au) { return DhavFrame(ch, t - T0, PackedTimeOf(t), au); };
}

}  // namespace

TEST(DvrDetection, EachFamilyRanksFirstOnItsImage) {
    struct Case {
        const char* what;
        FrameWriter writer;
        int type;
    };
    const Case cases[] = {
        {"Dahua(0x01)", DhavWriter(), 3},
        {"WAPA", WapaFrame, 18},
        {"JOOAN", JooanFrame, 24},
        {"Nvr1", Nvr1Frame, 25},
        {"JiuAn", YingShiTongFrame, 31},
        {"Tongwei", TongweiFrame, 35},
        {"NDC(IRAN)", NdcChunk, 36},
        {"QVFS(IRAN)", QvfsFrame, 39},
        {"Tamron", TamronFrame, 40},
        {"Driver(0x02)", Driver2Frame, 43},
        {"SXCCTV", SxcctvFrame, 45},
        {"SmartAliyun", SmartAliyunFrame, 46},
        {"Wbox(INDIA)", WboxFrame, 47},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("family.img"));
        PlantInWindows(image, c.writer);
        const auto before = FileFingerprint(image.Path());
        Detection d;
        Detect(d, image.Path(), kImageSize);
        ASSERT_FALSE(d.results.empty()) << c.what;
        const auto top = TopTypes(d.results);
        // A type tied for the most hits also passes; the message names the first of the top types.
        EXPECT_NE(std::find(top.begin(), top.end(), c.type), top.end()) << c.what << " first: " << top.front();
        // Detection must only read the image.
        EXPECT_EQ(FileFingerprint(image.Path()), before) << c.what;
    }
}

TEST(DvrDetection, GenericFramesFoldIntoTheGenericRange) {
    TempDir dir;
    SparseImage image(dir.File("generic.img"));
    PlantInWindows(image, GenericFrame);
    Detection d;
    Detect(d, image.Path(), kImageSize);
    ASSERT_FALSE(d.results.empty());
    // Generic frames have no fixed type: the listed type comes from the hit count n. For example,
    // n = 10 gives 51 + 41 = 92, as the fold test also expects.
    const int n = d.results.back().hits;
    EXPECT_EQ(d.results.back().videoType, 51 + std::abs(n - 51) % 46);
}

TEST(DvrDetection, SignaturesDecideBetweenFamiliesSharingAProbe) {
    // A CQFS superblock at offset 0; the DHFS one carries the 32-bit value at byte 328 and is
    // planted at 0x4400.
    std::vector<uint8_t> cqfs(512, 0);
    std::memcpy(cqfs.data(), "CQFS", 4);
    std::vector<uint8_t> dhfs(512, 0);
    WriteLE32(dhfs.data() + 328, 0x55AA55AAu);
    struct Case {
        const char* what;
        int64_t at;
        std::vector<uint8_t> superblock;
        bool frames;
        std::vector<int> top;
        int absent;
    };
    // A CQFS superblock ranks only type 5 and drops 3, with or without frames. A DHFS superblock
    // with Dahua frames ties 4 and 3 and drops 5; alone it ranks 4 and drops 3.
    const Case cases[] = {
        {"CQFS volume", 0, cqfs, true, {5}, 3},
        {"CQFS signature alone", 0, cqfs, false, {5}, 3},
        {"DHFS volume", 0x4400, dhfs, true, {4, 3}, 5},
        {"DHFS signature alone", 0x4400, dhfs, false, {4}, 3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("dahua.img"));
        image.Put(c.at, c.superblock);
        if (c.frames)
            PlantInWindows(image, DhavWriter());
        else
            image.SetSize(kImageSize);
        Detection d;
        Detect(d, image.Path(), kImageSize);
        auto top = TopTypes(d.results);
        // Both sides are sorted because TopTypes returns tied types in reverse order.
        std::sort(top.begin(), top.end());
        auto want = c.top;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(top, want) << c.what;
        for (const auto& r : d.results) EXPECT_NE(r.videoType, c.absent) << c.what;
    }
}

TEST(DvrDetection, SuperblockFlags) {
    // A zeroed 1024-byte sector with the text copied in at pos.
    auto at = [](size_t pos, const std::string& text) {
        std::vector<uint8_t> b(1024, 0);
        std::memcpy(b.data() + pos, text.data(), text.size());
        return b;
    };
    auto jvbk = [&](uint32_t v) {
        auto b = at(0, "jvbk");
        // A jvbk sector with a 32-bit size at 0x2C; of the sizes tested, only 512 and 1024 set a
        // flag.
        WriteLE32(b.data() + 0x2C, v);
        return b;
    };
    // Two bytes planted at 0x20000 or 0x10000000 tell the uwar variants apart; without them no
    // uwar flag is set.
    const std::vector<uint8_t> pp = {0x50, 0x50};
    struct Put {
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<Put> puts;
        uint32_t flags;
    };
    const Case cases[] = {
        {"nothing", {}, 0},
        {"HIKVISIO", {{0, at(0x210, "HIKVISIO")}}, CTaskEngine::kDetectHikvisio},
        {"Brainair", {{0, at(8, "Brainair")}}, CTaskEngine::kDetectBrainair},
        {"CQFS", {{0, at(0, "CQFS")}}, CTaskEngine::kDetectCqfs},
        {"WFS0.4", {{0, at(0, "WFS0.4")}}, CTaskEngine::kDetectWfs04},
        {"WFS0.4 without zeros", {{0, at(0, "WFS0.4xx")}}, 0},
        {"WFS_EXT1", {{0, at(0, "WFS_EXT1")}}, CTaskEngine::kDetectWfsExt1},
        {"jvbk 512 at start", {{0, jvbk(512)}}, CTaskEngine::kDetectJvbk512},
        {"jvbk 1024 at 32 MiB", {{0x2000000, jvbk(1024)}}, CTaskEngine::kDetectJvbk1024},
        {"jvbk other size", {{0, jvbk(2048)}}, 0},
        {"uwar 128 KiB", {{0, at(12, "uwar")}, {0x20000, pp}}, CTaskEngine::kDetectUwar128K},
        {"uwar 256 MiB", {{0, at(12, "uwar")}, {0x10000000, pp}}, CTaskEngine::kDetectUwar256M},
        {"uwar without marker", {{0, at(12, "uwar")}}, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("sb.img"));
        for (const auto& p : c.puts) image.Put(p.offset, p.bytes);
        // The image reaches past 0x10000000, so the 256 MiB uwar marker falls inside it.
        image.SetSize(0x10001000);
        CTaskEngine e;
        auto device = ImageDevice(image.Path(), image.Size());
        e.head.sourceDevice = device;
        // The probe reads through the engine's open source, so the source is opened first.
        ASSERT_TRUE(e.OpenSource(*device));
        EXPECT_EQ(CTaskEngine::ProbeSuperblocks(e, SelectWholeDevice(device)), c.flags) << c.what;
    }
}

TEST(DvrDetection, FoldRanksByHitsAndSpreadsTheGenericFamily) {
    struct Case {
        const char* what;
        std::map<int, int> hits;
        std::vector<std::pair<int, int>> want;  // (hits, listed type), ascending
    };
    // Hits are keyed by type in a map, so equal counts stay in ascending type order. Generic
    // examples: 100 hits give 51 + 49 % 46 = 54, and 97 hits give 51 + 0 = 51.
    const Case cases[] = {
        {"empty", {}, {}},
        {"ascending by hits", {{3, 9}, {18, 2}, {40, 5}}, {{2, 18}, {5, 40}, {9, 3}}},
        {"equal counts keep type order", {{24, 4}, {25, 4}, {3, 1}}, {{1, 3}, {4, 24}, {4, 25}}},
        {"generic with 51 hits", {{51, 51}}, {{51, 51}}},
        {"generic with few hits", {{51, 10}}, {{10, 92}}},
        {"generic with many hits", {{51, 100}}, {{100, 54}}},
        {"generic wraps at 46", {{51, 97}}, {{97, 51}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const auto& r : CTaskEngine::FoldDetectionHits(c.hits)) got.emplace_back(r.hits, r.videoType);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(DvrDetection, SamplingProbesOnlyTheFiveWindows) {
    const auto& units = TestStream(Codec::H264, 30, 10);
    ASSERT_FALSE(units.empty());
    // Spacing of the sampled windows: windows start at d through 5d, each covering kWindow bytes.
    const int64_t d = kImageSize / 7;
    struct Case {
        const char* what;
        int64_t at;
        bool counted;
    };
    // "before window 1" ends well before d, "just past window 3" starts at 3d + kWindow, and 6d is
    // never sampled.
    const Case cases[] = {
        {"start of window 1", d, true},
        {"inside window 5", 5 * d + 1000, true},
        {"before window 1", d - 65536, false},
        {"just past window 3", 3 * d + kWindow, false},
        {"after window 5", 6 * d, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("w.img"));
        int64_t at = c.at;
        for (size_t u = 0; u < 4; ++u) {
            // Four WAPA frames, type 18.
            const auto frame = WapaFrame(1, T0, units[u]);
            image.Put(at, frame);
            at += int64_t(frame.size());
        }
        image.SetSize(kImageSize);
        Detection d2;
        Detect(d2, image.Path(), kImageSize);
        const bool found = std::any_of(d2.results.begin(), d2.results.end(),
                                       [](const DvrDetectionResult& r) { return r.videoType == 18; });
        EXPECT_EQ(found, c.counted) << c.what;
        // Progress is the same whether or not frames are found: one kind-10 record of 6, then
        // kind-11 steps 2 through 6 and a final 0.
        EXPECT_EQ(Values(d2.target, 10), std::vector<int64_t>{6}) << c.what;
        EXPECT_EQ(Values(d2.target, 11), (std::vector<int64_t>{2, 3, 4, 5, 6, 0})) << c.what;
    }
}

TEST(DvrDetection, RangeModeProbesTheGivenBytesWithoutSignatures) {
    const auto& units = TestStream(Codec::H264, 30, 10);
    ASSERT_FALSE(units.empty());
    TempDir dir;
    SparseImage image(dir.File("r.img"));
    std::vector<uint8_t> cqfs(512, 0);
    std::memcpy(cqfs.data(), "CQFS", 4);
    image.Put(0, cqfs);  // ignored in range mode: the Dahua frames count as Dahua(0x01)
    image.Put(3 * kMiB + 4096, DhavFrame(1, 0, PackedTimeOf(T0), units[0]));
    image.Put(5 * kMiB, WapaFrame(1, T0, units[0]));  // outside the range
    image.SetSize(kImageSize);
    Detection d;
    // Probes 8192 bytes from 3 MiB: the Dahua frame at 3 MiB + 4096 lies inside, and the WAPA
    // frame at 5 MiB does not.
    Detect(d, image.Path(), kImageSize, 3 * kMiB, 8192);
    const auto ranked = WithoutTpLinkNew(d.results);
    ASSERT_EQ(ranked.size(), 1u);
    // With no superblock check, the frames rank as type 3 rather than as CQFS type 5.
    EXPECT_EQ(ranked[0].videoType, 3);
    // In range mode the kind-10 record is 0, and kind 11 reports a single step 1 before 0.
    EXPECT_EQ(Values(d.target, 10), std::vector<int64_t>{0});
    EXPECT_EQ(Values(d.target, 11), (std::vector<int64_t>{1, 0}));
}

// A key frame at the last offset that a window probes reads its header from the 512
// bytes the window carries behind its probed area, and counts once; in a range, the
// last offset of its first MiB step, with the range going on a sector past it.
TEST(DvrDetection, KeyFrameAtTheLastProbedOffsetOfAWindowCounts) {
    const auto& units = TestStream(Codec::H264, 30, 10);
    ASSERT_GE(units.size(), 3u);
    ASSERT_TRUE(units[0].key && !units[1].key && !units[2].key);
    constexpr int64_t kRangeStart = 2 * kMiB, kEdgeWindow = 4096;
    struct Case {
        const char* what;
        FrameWriter writer;
        int type;
        bool range;  // Discover over a MiB and a sector; else the first sampled window
    };
    const Case cases[] = {
        {"Dahua(0x01)", DhavWriter(), 3, false}, {"WAPA", WapaFrame, 18, false},
        {"Samsung(0x01)", SamsungPes, 27, false}, {"NDC(IRAN)", NdcChunk, 36, false},
        {"RSFS(IRAN)", RsfsFrame, 37, false},     {"KTSY(IRAN)", KtsyFrame, 41, false},
        {"Driver(0x02)", Driver2Frame, 43, false}, {"Driver(0x02) in a range", Driver2Frame, 43, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("edge.img"));
        // In a range, the last byte of the first MiB after kRangeStart; otherwise the last offset
        // of window 1 under a 4096-byte window.
        int64_t at = c.range ? kRangeStart + kMiB - 1 : kImageSize / 7 + kEdgeWindow - 1;
        for (size_t u = 0; u < 3; ++u) {
            const auto frame = c.writer(1, T0 + uint32_t(u), units[u]);
            image.Put(at, frame);
            at += int64_t(frame.size());
        }
        image.SetSize(kImageSize);
        Detection d;
        d.window = kEdgeWindow;
        if (c.range)
            Detect(d, image.Path(), kImageSize, kRangeStart, kMiB + 512);
        else
            Detect(d, image.Path(), kImageSize);
        const auto it = std::find_if(d.results.begin(), d.results.end(),
                                     [&](const DvrDetectionResult& r) { return r.videoType == c.type; });
        ASSERT_NE(it, d.results.end()) << c.what;
        // Exactly one hit: the key frame is counted once, neither missed nor doubled.
        EXPECT_EQ(it->hits, 1) << c.what;
    }
}

TEST(DvrDetection, StopKeepsWhatWasCounted) {
    TempDir dir;
    SparseImage image(dir.File("s.img"));
    PlantInWindows(image, WapaFrame);
    CTaskEngine e(&DvrAnalyserSlots());
    Detection d;
    d.target.onSend = [&](TaskStatusRecord& r) {
        // Requests a stop as soon as the step-2 progress record is sent.
        if (r.kind == 11 && r.value == 2) e.RequestStop();
    };
    Detect(d, image.Path(), kImageSize, -1, -1, &e);
    // Progress ends with 0 right after step 2.
    EXPECT_EQ(Values(d.target, 11), (std::vector<int64_t>{2, 0}));
    ASSERT_FALSE(d.results.empty());
    // Hits counted before the stop stay in the results, with WAPA on top.
    EXPECT_EQ(d.results.back().videoType, 18);
}

TEST(DvrDetection, UnreadableSourceLogsOnce) {
    TempDir dir;
    Detection d;
    Detect(d, dir.File("missing.img"), kImageSize);
    // A source that cannot be opened gives one log line and no progress records.
    EXPECT_EQ(d.target.LogTexts(), std::vector<std::string>{"Failed to access the source device"});
    EXPECT_EQ(d.target.CountKind(10) + d.target.CountKind(11), 0u);
    EXPECT_TRUE(d.results.empty());
}

TEST(DvrDetection, LeavesTheOpenTaskAlone) {
    TempDir dir;
    SparseImage task(dir.File("task.img"));
    // The task image starts with a sector of 0x11, so a later read shows it is still the open
    // source.
    task.Put(0, std::vector<uint8_t>(512, 0x11));
    task.SetSize(kMiB);
    SparseImage other(dir.File("other.img"));
    PlantInWindows(other, WapaFrame);
    CTaskEngine e(&DvrAnalyserSlots());
    auto device = ImageDevice(task.Path(), task.Size());
    e.head.sourceDevice = device;
    ASSERT_TRUE(e.OpenSource(*device));
    e.ResetStatus();
    CTaskMapStore* store = e.store.get();
    Detection d;
    // Runs detection on another image through the engine that holds the task.
    Detect(d, other.Path(), kImageSize, -1, -1, &e);
    EXPECT_FALSE(d.results.empty());
    // The task's map store must be the same object after detection.
    EXPECT_EQ(e.store.get(), store);
    uint8_t b[512] = {};
    // Offset 0 still reads from the task image, not from the probed one.
    EXPECT_EQ(e.ReadSource(0, b, 512), kSourceOk);
    EXPECT_EQ(b[0], 0x11);
}
