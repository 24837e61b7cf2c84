#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "analysers/carving.h"
#include "analysers/dispatch_table.h"
#include "analysers/wbox.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/smartaliyun_frames.h"
#include "fixtures/synthetic_video.h"
#include "fixtures/tamron_frames.h"
#include "fixtures/tongwei_frames.h"
#include "fixtures/wbox_frames.h"
#include "fixtures/yingshitong_frames.h"

using namespace fixtures;
using Anchor = CCarvingAnalyser::Anchor;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kSpan = CCarvingAnalyser::kProbeSpan;
constexpr int64_t kWindow = CCarvingAnalyser::kWindowSize;

int64_t NaiveFind(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    for (int64_t j = from; j < to; ++j)
        if (std::memcmp(bytes + j + a.offset, a.bytes, size_t(a.size)) == 0) return j;
    return to;
}

}  // namespace

// Every search agrees with a plain one, and read nothing past the last byte the
// last position's anchor covers (the buffer ends there, so ASan sees any overread).
TEST(AnchorSearch, AgreesWithAPlainSearchAndStaysInBounds) {
    const Anchor anchors[] = {
        {24, {0, 0, 0, 1}, 4}, {0, {'N', 'V', 'R', '2'}, 4}, {35, {0}, 1},
        {3, {0xFF, 0x00}, 2},  {508, {1, 2, 3, 4}, 4},       {0, {'l', 'i', 'u'}, 3},
    };
    std::mt19937 rng(7);
    for (const Anchor& a : anchors) {
        ASSERT_TRUE(CCarvingAnalyser::UsableAnchor(a));
        for (int64_t to : {0, 1, 15, 31, 32, 33, 63, 64, 65, 100, 1000}) {
            const size_t size = size_t(std::max<int64_t>(to - 1 + a.offset + a.size, 0));
            // Few random bytes so that partial anchors are common; full anchors planted
            // at block edges, at the first and at the last position.
            std::vector<uint8_t> bytes(size);
            for (auto& b : bytes) b = uint8_t(rng() % 4 == 0 ? a.bytes[rng() % size_t(a.size)] : rng());
            for (int64_t at : {int64_t(0), int64_t(15), int64_t(16), int64_t(31), int64_t(32), int64_t(63), int64_t(64),
                               to - 1, to - 17, to - 33})
                if (rng() % 2 && at >= 0 && at < to) std::memcpy(&bytes[size_t(at + a.offset)], a.bytes, size_t(a.size));
            for (int64_t from = 0; from <= to; ++from) {
                const int64_t want = NaiveFind(bytes.data(), from, to, a);
                ASSERT_EQ(CCarvingAnalyser::FindAnchor(bytes.data(), from, to, a), want)
                    << "anchor at +" << a.offset << ", from " << from << " to " << to;
                ASSERT_EQ(CCarvingAnalyser::FindAnchorSse2(bytes.data(), from, to, a), want)
                    << "anchor at +" << a.offset << ", from " << from << " to " << to;
                ASSERT_EQ(CCarvingAnalyser::FindAnchorPortable(bytes.data(), from, to, a), want)
                    << "anchor at +" << a.offset << ", from " << from << " to " << to;
            }
        }
    }
    const Anchor unusable[] = {{0, {}, 0}, {0, {}, 5}, {-1, {1}, 1}, {509, {1, 2, 3, 4}, 4}};
    for (const Anchor& a : unusable) EXPECT_FALSE(CCarvingAnalyser::UsableAnchor(a)) << a.offset << "/" << a.size;
}

namespace {

struct Family {
    const char* name;
    uint8_t type;
    FrameWriter writer;
    int64_t anchorAt;  // offset of the bytes the family's frames always carry
};

const Family kFamilies[] = {
    {"SXCCTV", 45, SxcctvFrame, 24},     {"Tongwei", 35, TongweiFrame, 28},         {"Generic", 51, GenericFrame, 43},
    {"Tamron", 40, TamronFrame, 80},     {"SmartAliyun", 46, SmartAliyunFrame, 0},  {"Wbox", 47, WboxFrame, 35},
    {"YingShiTong", 30, YingShiTongFrame, 0},
    {"WAPA", 18, WapaFrame, 16},          {"NDC", 36, NdcChunk, 1},                  {"QVFS", 39, QvfsFrame, 0},
    {"Driver2", 43, Driver2Frame, 1},     {"Nvr1", 25, Nvr1Frame, 0},                {"JOOAN", 24, JooanFrame, 0},
    {"Driver3", 44, Driver3Frame, 1},     {"KTSY", 41, KtsyFrame, 24},               {"RSFS", 37, RsfsFrame, 0},
    {"UISITE", 42, UisiteFrame, 0},       {"Samsung1", 27, SamsungPes, 0},           {"Samsung2", 28, Samsung2Pes, 1},
    {"ASFM", 49, AsfmFrame, 0},           {"HBGK1", 15, HbmsFrame, 0},               {"Kttelecops", 48, KttelecopsFrame, 256},
    {"Caps", 50, CapsFrame, 0},           {"DiShiXinHeng", 33, DiShiXinHengFrame, 43},
    {"HBGK2", 16, HanbangGaoke2Frame, 68},
    {"TpLinkOld", 22, [](uint32_t, uint32_t t, const AccessUnit& au) { return TpLinkOldFrame(24, t, au); }, 11},
    {"TpLinkNew", 23,
     [](uint32_t c, uint32_t t, const AccessUnit& au) { return TpLinkNewFrame(uint8_t(c), uint64_t(t) * 1000000, au); },
     24},
};

// Random junk holding the bytes the families look for: start codes, magics, zero
// runs, plausible times and lengths, and cut-off frame headers.
std::vector<uint8_t> Junk(size_t n, const FrameWriter& writer, const std::vector<AccessUnit>& units,
                          std::mt19937& rng) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t r = rng();
        std::memcpy(&v[i], &r, 4);
    }
    const char* magics[] = {"NVR2", "liu ", " uil", "NVR1", "2dc\0", "...."};
    for (int i = 0; i < 3000; ++i) {
        const size_t at = rng() % (n - 200);
        switch (rng() % 5) {
            case 0: std::memcpy(&v[at], magics[rng() % 6], 4); break;
            case 1: v[at] = 0, v[at + 1] = 0, v[at + 2] = 0, v[at + 3] = 1; break;
            case 2: std::fill_n(v.begin() + long(at), 1 + rng() % 64, 0); break;
            case 3: {
                const uint32_t t = T0 + rng() % 1000;
                for (int k = 0; k < 4; ++k) v[at + size_t(k)] = uint8_t(t >> (8 * k));
                break;
            }
            default: {
                // A frame header without the frame that should follow it.
                const auto frame = writer(1, T0 + rng() % 100, units[rng() % units.size()]);
                const size_t keep = std::min<size_t>({frame.size(), 150, n - at});
                std::copy_n(frame.begin(), keep, v.begin() + long(at));
            }
        }
    }
    return v;
}

// Units whose payloads also carry the families' anchor bytes.
std::vector<AccessUnit> UnitsWithAnchorsInside(uint32_t seed) {
    SyntheticVideo v;
    v.gop = 7;
    v.keySize = 3000;
    v.minSize = 40;
    v.maxSize = 1500;
    auto units = SyntheticUnits(v, 30, seed);
    std::mt19937 rng(seed);
    const uint8_t patterns[][4] = {{0, 0, 0, 1}, {'N', 'V', 'R', '2'}, {'l', 'i', 'u', ' '}, {0, 0, 0, 0}};
    for (auto& u : units)
        for (int i = 0; i < 3 && u.bytes.size() > 40; ++i)
            std::memcpy(&u.bytes[8 + rng() % (u.bytes.size() - 12)], patterns[rng() % 4], 4);
    return units;
}

struct ScanResult {
    std::vector<ClipRecord> clips;
    std::vector<PlantedRecording> recordings;
    TaskStatusRecord status;
    int64_t resumePosition = 0;
};

ScanResult Scan(const Family& f, const std::string& image, int64_t size, int64_t start, const std::string& folder,
                bool anchored) {
    const AnalyserSlotTable slots = anchored ? DvrAnalyserSlots() : SlotsProbingEveryOffset(f.type);
    FamilyTaskRun run(image, size, folder, f.type, 1, "h264", &slots);
    run.engine.head.startOffset = start;
    run.engine.head.resumePosition = start;
    run.engine.head.length = size - start;
    run.engine.StartParse();
    ScanResult r;
    r.status = run.engine.status;
    r.resumePosition = run.engine.head.resumePosition;
    run.engine.LoadTask();
    run.joinClips = false;
    run.onClip = [&](const ClipRecord& c) { r.clips.push_back(c); };
    r.recordings = run.Loaded();
    return r;
}

}  // namespace

// The anchored scan finds, frame for frame, what probing every offset finds: over
// junk full of partial headers, with runs whose anchors straddle the first window
// edges, anchors inside payloads, a run that ends at the very end of the image and
// a header cut off by it; from an aligned and an unaligned start.
class AnchoredScan : public ::testing::TestWithParam<Family> {};

TEST_P(AnchoredScan, FindsWhatProbingEveryOffsetFinds) {
    const Family& f = GetParam();
    struct RangeSize {
        const int64_t saved = CWboxAnalyser::rangeSize;
        ~RangeSize() { CWboxAnalyser::rangeSize = saved; }
    } restore;
    CWboxAnalyser::rangeSize = kSpan + 300000;  // two carve ranges for Wbox
    for (uint32_t seed : {1u, 2u}) {
        std::mt19937 rng(seed * 97 + f.type);
        const auto units = UnitsWithAnchorsInside(seed);
        TempDir dir;
        SparseImage image(dir.File("junk.img"));
        const int64_t size = 2 * kSpan + 700000;
        image.Put(0, Junk(size_t(size), f.writer, units, rng));
        uint32_t time = T0;
        uint32_t channel = 1;
        // Runs in offset order, two by two of one channel and 5 s apart: only the
        // junk between them keeps them apart.
        size_t planted = 0;
        auto plantRun = [&](int64_t at, size_t frames, size_t firstUnit) {
            PlantRun(image, at, f.writer, channel, Times(time, frames), units, firstUnit);
            const int64_t end = at;
            // The first bytes of one more header: enough for a probe that only
            // checks the next frame's time to take the run's last frame.
            if (at + 12 <= size) {
                const auto next = f.writer(channel, time + uint32_t(frames), units[0]);
                image.Put(at, std::vector<uint8_t>(next.begin(), next.begin() + 12));
            }
            time += uint32_t(frames) + 5;
            if (++planted % 2 == 0) channel = 3 - channel;
            return end;
        };
        const int64_t start = seed == 1 ? 0 : 1000;
        // A pair with junk between that holds no zero byte (Wbox's anchor).
        int64_t at = plantRun(start + 5000 + int64_t(rng() % 4096), 15, rng() % units.size()) + 12;
        std::vector<uint8_t> nonZero(100 + rng() % 3000);
        for (auto& b : nonZero) b = uint8_t(1 + rng() % 255);
        image.Put(at, nonZero);
        plantRun(at + int64_t(nonZero.size()), 15, 0);
        // Frame 3 of a run has its anchor across a window edge.
        for (int64_t edge : {start + kSpan, start + kWindow, start + 2 * kSpan + 1}) {
            const int64_t anchorAt = edge - 2 - f.anchorAt;
            plantRun(RunStartForFrameAt(f.writer, channel, time, units, 3, anchorAt), 8, 0);
        }
        // A run up to the very end (seed 1), or up to a header cut off by the end.
        const int64_t cut = seed == 1 ? 0 : 40;
        int64_t tailRun = cut;
        for (size_t k = 0; k < 6; ++k) tailRun += int64_t(f.writer(channel, time, units[k]).size());
        plantRun(size - tailRun, 6, 0);
        if (cut > 0) {
            const auto header = f.writer(channel, time, units[1]);
            image.Put(size - cut, std::vector<uint8_t>(header.begin(), header.begin() + cut));
        }
        ASSERT_EQ(image.Size(), size);
        const auto before = ReadAll(image.Path());

        const ScanResult anchored = Scan(f, image.Path(), size, start, dir.File("anchored"), true);
        const ScanResult everyOffset = Scan(f, image.Path(), size, start, dir.File("every"), false);
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_FALSE(anchored.clips.empty());
        ASSERT_EQ(anchored.clips.size(), everyOffset.clips.size());
        for (size_t i = 0; i < anchored.clips.size(); ++i) {
            const ClipRecord& a = anchored.clips[i];
            const ClipRecord& e = everyOffset.clips[i];
            EXPECT_EQ(a, e) << "clip " << i << ": ch" << a.channel << " " << a.offset << "+" << a.size << " vs ch"
                            << e.channel << " " << e.offset << "+" << e.size;
        }
        ASSERT_EQ(anchored.recordings.size(), everyOffset.recordings.size());
        for (size_t i = 0; i < anchored.recordings.size(); ++i)
            EXPECT_EQ(anchored.recordings[i], everyOffset.recordings[i]) << Describe(anchored.recordings[i]);
        EXPECT_EQ(anchored.status.fileCount, everyOffset.status.fileCount);
        EXPECT_EQ(anchored.status.bytes, everyOffset.status.bytes);
        EXPECT_EQ(anchored.status.earliest, everyOffset.status.earliest);
        EXPECT_EQ(anchored.status.latest, everyOffset.status.latest);
        EXPECT_EQ(anchored.resumePosition, everyOffset.resumePosition);
        EXPECT_EQ(ReadAll(image.Path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAnchoredFamily, AnchoredScan, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });
