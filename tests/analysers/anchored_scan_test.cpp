#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

using Prefilter = CCarvingAnalyser::Prefilter;

bool PlainInRanges(const uint8_t* p, const Prefilter& f) {
    for (int k = 0; k < f.count; ++k)
        if (p[f.ranges[k].offset] < f.ranges[k].low || p[f.ranges[k].offset] > f.ranges[k].high) return false;
    return true;
}

}  // namespace

// The range search agrees with a plain one at every start and end, ranges at
// their edges included, and reads nothing past the last byte the last position
// covers.
TEST(AnchorSearch, RangeSearchAgreesWithAPlainSearchAndStaysInBounds) {
    const Prefilter filters[] = {
        {{{1, 0, 12}, {3, 0, 24}, {10, '0', 'z'}, {13, '0', 'z'}, {0, 0, 163}, {6, 0, 0xFE}}, 6},
        {{{0, 0x80, 0xFF}}, 1},
        {{{511, 0, 0}, {5, 0xFF, 0xFF}}, 2},
        {{{2, 'A', 'Z'}, {2, 'C', 'D'}, {7, 0, 0xFF}}, 3},
        // Ranges past the first four decide.
        {{{0, 0, 0xFF}, {1, 0, 0xFE}, {2, 1, 0xFF}, {3, 0, 0xFF}, {4, 0x40, 0x40}, {9, 0, 1}}, 6},
        {{{1, 0, 12}, {10, '0', 'z'}, {3, 0, 24}, {2, 0, 31}, {11, '0', 'z'}, {12, '0', 'z'},
          {13, '0', 'z'}, {4, 0, 60}, {5, 0, 60}, {0, 0, 163}},
         10},
    };
    std::mt19937 rng(11);
    for (const Prefilter& f : filters) {
        ASSERT_TRUE(CCarvingAnalyser::UsablePrefilter(f));
        int32_t reach = 0;
        for (int k = 0; k < f.count; ++k) reach = std::max(reach, f.ranges[k].offset + 1);
        for (int64_t to : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 1000}) {
            const size_t size = size_t(std::max<int64_t>(to - 1 + reach, 0));
            // Bytes at the ranges' edges and just outside them, so most positions
            // hold some ranges and fail others.
            std::vector<uint8_t> bytes(size);
            for (auto& b : bytes) {
                const auto& r = f.ranges[rng() % size_t(f.count)];
                const uint8_t edges[] = {r.low, r.high, uint8_t(r.low - 1), uint8_t(r.high + 1), uint8_t(rng())};
                b = edges[rng() % 5];
            }
            for (int64_t from = 0; from <= to; ++from) {
                int64_t want = from;
                while (want < to && !PlainInRanges(bytes.data() + want, f)) ++want;
                ASSERT_EQ(CCarvingAnalyser::FindInRanges(bytes.data(), from, to, f), want)
                    << "from " << from << " to " << to;
                ASSERT_EQ(CCarvingAnalyser::FindInRangesSse2(bytes.data(), from, to, f), want)
                    << "from " << from << " to " << to;
                ASSERT_EQ(CCarvingAnalyser::FindInRangesPortable(bytes.data(), from, to, f), want)
                    << "from " << from << " to " << to;
            }
        }
    }
    const Prefilter unusable[] = {
        {{}, 0}, {{{512, 0, 1}}, 1}, {{{-1, 0, 1}}, 1}, {{}, CCarvingAnalyser::kMaxRanges + 1}};
    for (const Prefilter& f : unusable) EXPECT_FALSE(CCarvingAnalyser::UsablePrefilter(f)) << f.count;
}

namespace {

// What the frames of each dispatch row carry at a fixed offset from their first
// byte, by the formats' layouts. A row whose frames carry such bytes must build
// an analyser whose scan looks for them: as its anchor, or as a range of its
// prefilter that holds only them (FixedInPrefilter).
enum class RowForm { Anchor, FixedInPrefilter, OwnScan, EitherOfTwoMagics, NoFixedBytes };
struct DispatchRow {
    const char* name;
    RowForm form;
    Anchor anchor;
};

const DispatchRow kDispatchRows[] = {
    {"Hikvision", RowForm::Anchor, {0, {0, 0, 1}, 3}},
    {"Hikvision Brainaire", RowForm::Anchor, {0, {0, 0, 1}, 3}},
    {"Dahua", RowForm::Anchor, {2, {'A', 'V'}, 2}},  // DHAV, ZLAV, HYAV
    {"Dahua DHFS", RowForm::Anchor, {0, {'D', 'H', 'A', 'V'}, 4}},
    {"Dahua CQFS", RowForm::Anchor, {0, {'D', 'H', 'A', 'V'}, 4}},
    {"WFS", RowForm::OwnScan, {}},
    {"WFS2", RowForm::OwnScan, {}},
    {"FocusVision", RowForm::OwnScan, {}},
    {"WFSEXT", RowForm::OwnScan, {}},
    {"Jovision", RowForm::Anchor, {0, {'J', 'V', 'S', ' '}, 4}},
    {"Jovision2", RowForm::Anchor, {0, {'J', 'V', 'S', ' '}, 4}},
    {"Uniview", RowForm::EitherOfTwoMagics, {}},
    {"Uniview2", RowForm::EitherOfTwoMagics, {}},
    {"HANBANGGAOKE(0x01)", RowForm::Anchor, {0, {'H', 'B', 'M', 'S'}, 4}},
    {"HANBANGGAOKE(0x02)", RowForm::Anchor, {68, {0, 0, 1}, 3}},
    {"WAPA", RowForm::Anchor, {16, {0, 0, 0, 1}, 4}},
    {"TP-LINK(old)", RowForm::FixedInPrefilter, {11, {0}, 1}},
    {"TP-LINK(new)", RowForm::Anchor, {24, {0, 0, 0, 1}, 4}},
    {"JOOAN", RowForm::Anchor, {0, {'N', 'V', 'R', '1'}, 4}},
    {"Nvr1", RowForm::Anchor, {0, {'N', 'V', 'R', '1'}, 4}},
    {"Tiandy", RowForm::Anchor, {32, {0, 0, 0, 1}, 4}},
    {"Samsung(0x01)", RowForm::Anchor, {0, {0, 0, 1}, 3}},
    {"Samsung(0x02)", RowForm::Anchor, {1, {1, 0, 0}, 3}},
    {"Samsung(0x03)", RowForm::Anchor, {0, {0, 0, 1}, 3}},
    {"YingShiTong", RowForm::Anchor, {0, {'l', 'i', 'u', ' '}, 4}},
    {"DiShiXinHeng", RowForm::Anchor, {43, {0, 0, 0, 1}, 4}},
    {"Tongwei", RowForm::Anchor, {28, {0, 0, 0, 1}, 4}},
    {"NDC", RowForm::Anchor, {1, {'d', 'c'}, 2}},
    {"RSFS", RowForm::Anchor, {0, {'R', 'S'}, 2}},
    {"Driver(UK)", RowForm::NoFixedBytes, {}},
    {"QVFS", RowForm::Anchor, {0, {0, 0, 1}, 3}},
    {"Tamron", RowForm::Anchor, {80, {0, 0, 0, 1}, 4}},
    {"KTSY", RowForm::Anchor, {24, {0, 0, 0, 1}, 4}},
    {"UISITE", RowForm::Anchor, {0, {'J', 'U', 'N', 'K'}, 4}},
    {"Driver(0x02)", RowForm::Anchor, {1, {'.', '.'}, 2}},
    {"Driver(0x03)", RowForm::Anchor, {1, {'.', '.'}, 2}},
    {"SXCCTV", RowForm::Anchor, {24, {0, 0, 0, 1}, 4}},
    {"SmartAliyun", RowForm::Anchor, {0, {'N', 'V', 'R', '2'}, 4}},
    {"Wbox", RowForm::Anchor, {35, {0}, 1}},
    {"Kttelecops", RowForm::Anchor, {256, {0, 0, 0, 1}, 4}},
    {"FIL_ASFM", RowForm::Anchor, {0, {'A', 'S', 'f', 'm'}, 4}},
    {"Caps", RowForm::Anchor, {0, {'N', 'D', 'A', 'p'}, 4}},
    {"Generic", RowForm::Anchor, {43, {0, 0, 0, 1}, 4}},
};

}  // namespace

// Every dispatch row's analyser, as the row builds it, looks for the bytes its
// frames always carry; a row without fixed bytes has a prefilter instead.
TEST(DispatchRows, EveryFamilyWithFixedBytesScansForThem) {
    const AnalyserSlotTable& slots = DvrAnalyserSlots();
    size_t rows = 0;
    for (const auto& slot : slots) rows += slot.make ? 1 : 0;
    ASSERT_EQ(rows, std::size(kDispatchRows)) << "a dispatch row is missing from this table";
    for (size_t i = 0; i < std::size(kDispatchRows); ++i) {
        const DispatchRow& row = kDispatchRows[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(slots[i].make);
        CTaskEngine engine;
        const std::unique_ptr<CDvrAnalyser> made = slots[i].make(engine);
        const auto* carving = dynamic_cast<const CCarvingAnalyser*>(made.get());
        if (row.form == RowForm::OwnScan) {
            EXPECT_EQ(carving, nullptr);
            continue;
        }
        ASSERT_NE(carving, nullptr);
        const Anchor& a = carving->ScanAnchor();
        switch (row.form) {
            case RowForm::Anchor:
                ASSERT_TRUE(CCarvingAnalyser::UsableAnchor(a)) << "no anchor";
                EXPECT_EQ(a.offset, row.anchor.offset);
                ASSERT_EQ(a.size, row.anchor.size);
                EXPECT_EQ(std::memcmp(a.bytes, row.anchor.bytes, size_t(a.size)), 0);
                break;
            case RowForm::FixedInPrefilter: {
                EXPECT_FALSE(CCarvingAnalyser::UsableAnchor(a));
                const Prefilter& f = carving->ScanPrefilter();
                ASSERT_TRUE(CCarvingAnalyser::UsablePrefilter(f)) << "no prefilter";
                for (int k = 0; k < row.anchor.size; ++k) {
                    const uint8_t b = row.anchor.bytes[k];
                    const auto* end = f.ranges + f.count;
                    EXPECT_NE(std::find_if(f.ranges, end,
                                           [&](const CCarvingAnalyser::ByteRange& r) {
                                               return r.offset == row.anchor.offset + k && r.low == b && r.high == b;
                                           }),
                              end)
                        << "byte " << k << " of the fixed bytes is not in the prefilter";
                }
                break;
            }
            case RowForm::NoFixedBytes:
                EXPECT_TRUE(CCarvingAnalyser::UsablePrefilter(carving->ScanPrefilter())) << "no prefilter";
                break;
            default:
                break;
        }
    }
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

        const FamilyScan anchored = ScanFamily(f.type, image.Path(), size, start, dir.File("anchored"), true);
        const FamilyScan everyOffset = ScanFamily(f.type, image.Path(), size, start, dir.File("every"), false);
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
        ExpectSameOutcome(anchored, everyOffset);
        EXPECT_EQ(ReadAll(image.Path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAnchoredFamily, AnchoredScan, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Driver(UK) blocks carry no fixed bytes: the prefilter on their header's bounds
// finds, block for block, what probing every offset finds. Over junk full of cut-off
// headers, with a block header across the first window edge, runs at unaligned
// places whose middle block holds one header byte at its bound or just past it, and
// a run up to the end of the image or up to a header cut off by it.
TEST(AnchoredScan, DriverUkPrefilterFindsWhatProbingEveryOffsetFinds) {
    const FrameWriter block = [](uint32_t c, uint32_t t, const AccessUnit& au) {
        return DriverUkBlock(c, t, au.bytes.data(), au.bytes.size());
    };
    const Family f{"DriverUK", 38, block, 0};
    constexpr int32_t kYearEnd = 2063;  // the last year a PackedTime holds
    const struct Edit {
        int at;
        uint8_t value;
        bool accepted;
    } edits[] = {
        {1, 12, true},    {1, 13, false},   {3, 24, true},    {3, 25, false},   {2, 31, true},    {2, 32, false},
        {4, 60, true},    {4, 61, false},   {5, 60, true},    {5, 61, false},   {0, 163, true},   {0, 164, false},
        {6, 0xFE, true},  {6, 0xFF, true}, {10, '0', true},  {10, '/', false}, {11, 'z', true},  {11, '{', false},
        {12, 'Z', true},  {12, '[', false}, {13, 'a', true},  {13, '`', false}, {13, '9', true},  {13, ':', false},
        {12, 'A', true},  {12, '@', false},
    };
    constexpr int64_t kBlock = kDriverUkBlock;
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 31);
        const auto units = UnitsWithAnchorsInside(seed);
        const int64_t start = seed == 1 ? 0 : 1000;
        const int64_t size = start + kSpan + int64_t(std::size(edits) + 4) * (3 * kBlock + 5000);
        TempDir dir;
        SparseImage image(dir.File("junk.img"));
        image.Put(0, Junk(size_t(size), block, units, rng));
        uint32_t time = T0;
        uint32_t channel = 1;
        auto plantRun = [&](int64_t at, size_t blocks) {
            PlantRun(image, at, block, channel, Times(time, blocks), units, 0);
            time += uint32_t(blocks) + 5;
            channel = 3 - channel;
            return at;
        };
        // The second block's header across the first window's edge.
        int64_t at = plantRun(start + kSpan - 7 - kBlock, 3);
        std::vector<int64_t> middles;
        for (const Edit& e : edits) {
            at += 1 + int64_t(rng() % 5000);
            const int64_t middle = at + kBlock;
            at = plantRun(at, 3);
            image.Put(middle + e.at, {e.value});
            middles.push_back(middle);
            if (rng() % 2) image.Put(at, DriverUkRunEnd());
        }
        const int64_t cut = seed == 1 ? 0 : 40;
        plantRun(size - cut - 3 * kBlock, 3);
        if (cut > 0) {
            const auto header = block(channel, time, units[1]);
            image.Put(size - cut, std::vector<uint8_t>(header.begin(), header.begin() + cut));
        }
        ASSERT_EQ(image.Size(), size);
        const auto before = ReadAll(image.Path());

        const FamilyScan anchored = ScanFamily(f.type, image.Path(), size, start, dir.File("anchored"), true, kYearEnd);
        const FamilyScan everyOffset = ScanFamily(f.type, image.Path(), size, start, dir.File("every"), false, kYearEnd);
        ASSERT_EQ(anchored.clips.size(), everyOffset.clips.size());
        for (size_t i = 0; i < anchored.clips.size(); ++i)
            EXPECT_EQ(anchored.clips[i], everyOffset.clips[i]) << "clip " << i << " at " << anchored.clips[i].offset;
        ASSERT_EQ(anchored.recordings.size(), everyOffset.recordings.size());
        for (size_t i = 0; i < anchored.recordings.size(); ++i)
            EXPECT_EQ(anchored.recordings[i], everyOffset.recordings[i]) << Describe(anchored.recordings[i]);
        EXPECT_EQ(anchored.status.fileCount, everyOffset.status.fileCount);
        EXPECT_EQ(anchored.status.bytes, everyOffset.status.bytes);
        EXPECT_EQ(anchored.resumePosition, everyOffset.resumePosition);
        // Each bound is where the probe itself draws it.
        for (size_t k = 0; k < std::size(edits); ++k) {
            const bool found = std::any_of(anchored.clips.begin(), anchored.clips.end(), [&](const ClipRecord& c) {
                return c.offset == middles[k] + kDriverUkHeader;
            });
            EXPECT_EQ(found, edits[k].accepted) << "byte " << edits[k].at << " = " << int(edits[k].value);
        }
        EXPECT_EQ(ReadAll(image.Path()), before);
    }
}

// A block header that the prefilter finds in the last offsets of a window, its date
// bytes or marker past them, or at the first offset of the next window. A window
// that ends in a taken block is followed by one that starts at the block after it,
// so each edge is known and the cases follow one another in one image of random
// bytes (which holds no block by chance).
TEST(AnchoredScan, DriverUkHeadersAtWindowEdgesAreFound) {
    const FrameWriter block = [](uint32_t c, uint32_t t, const AccessUnit& au) {
        return DriverUkBlock(c, t, au.bytes.data(), au.bytes.size());
    };
    const Family f{"DriverUK", 38, block, 0};
    constexpr int64_t kBlock = kDriverUkBlock;
    // How far before the edge the header begins.
    const int64_t before[] = {0, 1, 5, 10, 13, 14, 31, 32, 63, 64, 65};
    const auto units = UnitsWithAnchorsInside(3);
    std::mt19937 rng(5);
    const int64_t start = 1000;
    const int64_t size = start + int64_t(std::size(before) + 1) * (kSpan + kBlock);
    TempDir dir;
    SparseImage image(dir.File("edges.img"));
    std::vector<uint8_t> junk(static_cast<size_t>(size));
    for (auto& b : junk) b = uint8_t(rng());
    image.Put(0, junk);
    std::vector<int64_t> headers;
    uint32_t time = T0;
    uint32_t channel = 1;
    int64_t edge = start + kSpan;
    for (int64_t d : before) {
        int64_t at = edge - d;
        headers.push_back(at);
        PlantRun(image, at, block, channel, Times(time, 2), units, 0);
        image.Put(at, DriverUkRunEnd());
        time += 10;
        channel = 3 - channel;
        edge = d == 0 ? edge + kSpan : edge - d + kBlock + kSpan;
    }
    ASSERT_EQ(image.Size(), size);
    const auto bytesBefore = ReadAll(image.Path());

    const FamilyScan anchored = ScanFamily(f.type, image.Path(), size, start, dir.File("anchored"), true, 2063);
    const FamilyScan everyOffset = ScanFamily(f.type, image.Path(), size, start, dir.File("every"), false, 2063);
    ASSERT_EQ(anchored.clips.size(), everyOffset.clips.size());
    for (size_t i = 0; i < anchored.clips.size(); ++i)
        EXPECT_EQ(anchored.clips[i], everyOffset.clips[i]) << "clip " << i << " at " << anchored.clips[i].offset;
    for (size_t k = 0; k < headers.size(); ++k)
        for (int64_t b : {headers[k], headers[k] + kBlock})
            EXPECT_TRUE(std::any_of(anchored.clips.begin(), anchored.clips.end(),
                                    [&](const ClipRecord& c) { return c.offset == b + kDriverUkHeader; }))
                << "block at " << b << ", header " << before[k] << " bytes before a window edge";
    EXPECT_EQ(anchored.resumePosition, everyOffset.resumePosition);
    EXPECT_EQ(ReadAll(image.Path()), bytesBefore);
}
