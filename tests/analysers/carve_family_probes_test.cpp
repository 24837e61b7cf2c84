// Header rules of the WAPA, NDC, QVFS and Driver(0x02) probes, the anchors of the
// carving families, and the packed-time gap that ends a clip.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "analysers/dispatch_table.h"
#include "analysers/driver2.h"
#include "analysers/driver_uk.h"
#include "analysers/jooan.h"
#include "analysers/ndc.h"
#include "analysers/nvr1.h"
#include "analysers/qvfs.h"
#include "analysers/time_codes.h"
#include "analysers/wapa.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kAt = 4096;        // where the probed header lies on the source
constexpr int32_t kWindow = 65536;   // bytes of the source the probe is given

// A header at kAt on a sparse image and the next frame's bytes `nextAt` further on,
// probed by the analyser of `type` over the first 64 KiB, so that a far next
// header is read from the source.
FrameProbeResult ProbeOnSource(uint8_t type, const std::vector<uint8_t>& header, uint64_t nextAt,
                               const std::vector<uint8_t>& next, int yearEnd = 0) {
    TempDir dir;
    SparseImage image(dir.File("probe.img"));
    image.Put(kAt, header);
    if (!next.empty()) image.Put(kAt + int64_t(nextAt), next);
    image.SetSize(std::max<int64_t>(kAt + kWindow, kAt + int64_t(nextAt) + 4096));
    FamilyTaskRun run(image.Path(), image.Size(), dir.File("task"), type, 1);
    run.engine.settings.yearEnd = yearEnd;
    EXPECT_EQ(run.engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
    const auto window = image.Bytes(kAt, kWindow);
    FrameProbeResult r;
    run.engine.TaskAnalyser(true)->ProbeFrame(r, uint64_t(kAt), window.data(), kWindow);
    return r;
}

const std::vector<uint8_t> kStartCode = {0, 0, 0, 1};

struct Expect {
    uint8_t kind;
    uint32_t length = 0;
    uint8_t channel = 0;
    uint32_t time = 0;
};

void Check(const FrameProbeResult& r, const Expect& e, const std::string& what) {
    EXPECT_EQ(r.kind, e.kind) << what;
    if (e.kind == 0) return;
    EXPECT_EQ(r.length, e.length) << what;
    EXPECT_EQ(r.channel, e.channel) << what;
    EXPECT_EQ(r.time, e.time) << what;
    EXPECT_EQ(r.offset, uint64_t(kAt)) << what;
}

uint32_t WapaWord(int year, int month, int day, int hour, int minute, int second) {
    return uint32_t(year - 2000) | uint32_t(month) << 6 | uint32_t(day) << 10 | uint32_t(hour) << 15 |
           uint32_t(minute) << 20 | uint32_t(second) << 26;
}

}  // namespace

TEST(WapaProbe, HeaderRules) {
    const uint32_t good = WapaWord(2021, 7, 1, 12, 0, 0);
    struct Case {
        const char* what;
        uint32_t payload;
        uint32_t word;
        uint8_t channelByte;
        bool startCode;
        uint8_t nal;
        bool next;
        Expect want;
    } cases[] = {
        {"payload 4", 4, good, 0, true, 0x65, true, {0}},
        {"payload 5", 5, good, 0, true, 0x65, true, {1, 21, 1, PackedFromUnix(T0)}},
        {"largest payload", 0x63FFFFF, good, 2, true, 0x41, true, {2, 0x63FFFFF + 16, 3, PackedFromUnix(T0)}},
        {"payload too large", 0x6400000, good, 0, true, 0x65, true, {0}},
        {"no start code", 100, good, 0, false, 0x65, true, {0}},
        {"no time", 100, 0, 0, true, 0x65, true, {0}},
        {"month 13", 100, WapaWord(2021, 13, 1, 12, 0, 0), 0, true, 0x65, true, {0}},
        {"year before the year start", 100, WapaWord(2009, 7, 1, 12, 0, 0), 0, true, 0x65, true, {0}},
        {"channel byte 255", 100, good, 255, true, 0x65, true, {0}},
        {"last frame of a run", 100, good, 0, true, 0x65, false, {0}},
        {"H.265 parameter set", 100, good, 0, true, 0x40, true, {1, 116, 1, PackedFromUnix(T0)}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h(24, 0);
        h[2] = c.channelByte;
        WriteLE32(&h[4], c.payload);
        WriteLE32(&h[12], c.word);
        if (c.startCode) h[19] = 1;
        h[20] = c.nal;
        h[21] = 0x01;  // second byte of an H.265 NAL header
        const uint64_t next = uint64_t(c.payload) + 16 + 16;
        Check(ProbeOnSource(18, h, next, c.next ? kStartCode : std::vector<uint8_t>{}), c.want, c.what);
    }
}

TEST(NdcProbe, HeaderRules) {
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t l1, l2;
        uint8_t year;
        bool startCode;
        uint8_t nextChannel, nextType;
        Expect want;
    } cases[] = {
        {"key chunk", '2', 500, 30, 21, true, 3, '3', {1, 542, 4, PackedFromUnix(T0)}},
        {"other chunk, no date", '3', 500, 30, 0, false, 0, '4', {2, 542, 1, 0}},
        {"other chunk '4'", '4', 500, 449, 0, false, 0, '2', {2, 961, 1, 0}},
        {"type 5", '5', 500, 30, 21, true, 0, '3', {0}},
        {"L2 450", '3', 500, 450, 0, false, 0, '3', {0}},
        {"L1 equal to L2", '3', 30, 30, 0, false, 0, '3', {0}},
        {"L1 just above L2", '3', 31, 30, 0, false, 0, '3', {2, 73, 1, 0}},
        {"key chunk of 2022", '2', 500, 30, 22, true, 0, '3', {0}},
        {"key chunk of 2009", '2', 500, 30, 9, true, 0, '3', {0}},
        {"key chunk without start code", '2', 500, 30, 21, false, 0, '3', {0}},
        {"next type not a chunk", '3', 500, 30, 0, false, 0, '1', {0}},
        {"next channel byte 255", '3', 500, 30, 0, false, 255, '3', {0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h(c.l2 + 11 + 6, 0);
        h[0] = c.type;
        h[1] = 'd', h[2] = 'c';
        h[3] = uint8_t(c.l1), h[4] = uint8_t(c.l1 >> 8), h[5] = uint8_t(c.l1 >> 16);
        h[7] = uint8_t(c.l2), h[8] = uint8_t(c.l2 >> 8);
        const uint8_t date[6] = {c.year, 7, 1, 12, 0, 0};
        std::copy_n(date, 6, h.begin() + 35);
        if (c.startCode) h[c.l2 + 14] = 1;
        const uint64_t next = uint64_t(c.l1) + c.l2 + 11;
        const std::vector<uint8_t> id = {c.nextChannel, c.nextType, 'd', 'c'};
        Check(ProbeOnSource(36, h, next, id, 2021), c.want, c.what);
    }
}

TEST(QvfsProbe, HeaderRules) {
    const uint32_t good = PackedFromUnix(T0);
    struct Case {
        const char* what;
        bool sync;
        uint32_t payload;
        uint32_t time;
        bool startCode;
        uint8_t nal;
        bool next;
        Expect want;
    } cases[] = {
        {"payload 0", true, 0, good, true, 0x65, true, {0}},
        {"payload 1", true, 1, good, true, 0x65, true, {1, 21, 1, good}},
        {"largest payload", true, 0x400000, good, true, 0x21, true, {2, 0x400014, 1, good}},
        {"payload too large", true, 0x400001, good, true, 0x65, true, {0}},
        {"no sync", false, 100, good, true, 0x65, true, {0}},
        {"no time", true, 100, 0, true, 0x65, true, {0}},
        {"year before the year start", true, 100, PackedFromUnix(1246449600), true, 0x65, true, {0}},
        {"month 15", true, 100, good | 0x3C00000, true, 0x65, true, {0}},
        {"no start code", true, 100, good, false, 0x65, true, {2, 120, 1, good}},
        {"last frame of a run", true, 100, good, true, 0x65, false, {0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h(26, 0);
        if (c.sync) h[2] = 1;
        WriteLE32(&h[4], c.payload);
        WriteLE32(&h[8], c.time);
        if (c.startCode) h[23] = 1;
        h[24] = c.nal;
        const uint64_t next = uint64_t(c.payload) + 20;
        Check(ProbeOnSource(39, h, next, c.next ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{}), c.want,
              c.what);
    }
}

TEST(Driver2Probe, HeaderRules) {
    const uint64_t us = uint64_t(T0) * 1000000 + 999999;
    const uint32_t endOf2022 = 1672531199;  // 2022-12-31 23:59:59 UTC
    struct Case {
        const char* what;
        bool marker;
        uint64_t microseconds;
        uint32_t payload;
        uint8_t channelByte;
        bool startCode;
        bool next;
        Expect want;
    } cases[] = {
        {"plain frame", true, us, 100, 0, true, true, {1, 128, 1, T0}},
        {"payload 20", true, us, 20, 0, true, true, {0}},
        {"payload 21", true, us, 21, 4, true, true, {1, 49, 5, T0}},
        {"largest payload", true, us, 0x200000, 0, true, true, {1, 0x20001C, 1, T0}},
        {"payload too large", true, us, 0x200001, 0, true, true, {0}},
        {"no marker", false, us, 100, 0, true, true, {0}},
        {"under a second", true, 999999, 100, 0, true, true, {0}},
        {"last second of 2022", true, uint64_t(endOf2022) * 1000000, 100, 0, true, true, {1, 128, 1, endOf2022}},
        {"first second of 2023", true, uint64_t(endOf2022 + 1) * 1000000, 100, 0, true, true, {0}},
        // Cut to 32 bits these seconds would read as 2021.
        {"seconds past 32 bits", true, (uint64_t(1) << 32 | T0) * 1000000, 100, 0, true, true, {0}},
        {"channel byte 255", true, us, 100, 255, true, true, {0}},
        {"no start code", true, us, 100, 0, false, true, {2, 128, 1, T0}},
        {"last frame of a run", true, us, 100, 0, true, false, {0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h(34, 0);
        if (c.marker) h[1] = h[2] = 0x2E;
        h[9] = c.channelByte;
        WriteLE64(&h[12], c.microseconds);
        WriteLE32(&h[20], c.payload);
        if (c.startCode) h[31] = 1;
        h[32] = 0x67;
        const uint64_t next = uint64_t(c.payload) + 28 + 1;
        Check(ProbeOnSource(43, h, next, c.next ? std::vector<uint8_t>{0x2E, 0x2E} : std::vector<uint8_t>{}, 2022),
              c.want, c.what);
    }
}

TEST(Driver2, CalendarTextsAndKeysIgnoreTheTimeZone) {
    ScopedTimeZone zone("Asia/Tehran");
    CTaskEngine engine(&DvrAnalyserSlots());
    engine.head.videoType = 43;
    EXPECT_EQ(engine.FormatFileTime(1556000000), "2019-04-23 06-13-20");
    EXPECT_EQ(engine.FormatFileDate(1556000000), "2019-04-23");
    CDriver2Analyser a(engine);
    EXPECT_EQ(a.DateHourKey(1556000000), 2019u << 14 | 4u << 10 | 23u << 5 | 6u);
}

// The gap between two packed times is counted in true elapsed seconds, across month
// and year ends too.
TEST(PackedTimeClips, FramesWithinAMinuteContinueTheClip) {
    CTaskEngine engine;
    CWapaAnalyser a(engine);
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        return uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 |
               uint32_t(mi) << 6 | uint32_t(s);
    };
    const struct {
        uint32_t last, next;
        bool same;
    } cases[] = {
        {at(2021, 7, 1, 12, 0, 0), at(2021, 7, 1, 12, 0, 59), true},
        {at(2021, 7, 1, 12, 0, 0), at(2021, 7, 1, 12, 1, 0), false},
        {at(2021, 1, 31, 23, 59, 30), at(2021, 2, 1, 0, 0, 10), true},
        {at(2020, 12, 31, 23, 59, 59), at(2021, 1, 1, 0, 0, 0), true},
        {at(2021, 7, 1, 12, 0, 10), at(2021, 7, 1, 12, 0, 9), false},
        {at(2020, 7, 1, 12, 0, 0), at(2021, 7, 1, 12, 0, 0), false},  // a year apart
        {0, at(2021, 7, 1, 12, 0, 0), true},
        {at(2021, 7, 1, 12, 0, 0), 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(a.IsSameClip(c.last, c.next), c.same) << c.last << " " << c.next;
}

namespace {

// Opens up the traits of a family for the anchor test.
template <typename T>
struct WithTraits : T {
    using T::T;
    using CCarvingAnalyser::traits;
};

struct AnchorCase {
    const char* name;
    std::function<std::unique_ptr<CCarvingAnalyser>(CTaskEngine&)> make;
    std::function<const CCarvingAnalyser::Traits&(const CCarvingAnalyser&)> traits;
    FrameWriter writer;
};

template <typename T>
AnchorCase Anchored(const char* name, FrameWriter writer) {
    return {name, [](CTaskEngine& e) { return std::make_unique<WithTraits<T>>(e); },
            [](const CCarvingAnalyser& a) -> const CCarvingAnalyser::Traits& {
                return static_cast<const WithTraits<T>&>(a).traits();
            },
            writer};
}

}  // namespace

// A family's anchor names bytes its probe requires: a frame it takes is refused
// as soon as any anchor byte differs.
TEST(CarveFamilyAnchors, EveryAnchorByteIsRequiredByTheProbe) {
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 2u);
    const AnchorCase cases[] = {
        Anchored<CWapaAnalyser>("WAPA", WapaFrame),       Anchored<CNdcAnalyser>("NDC", NdcChunk),
        Anchored<CQvfsAnalyser>("QVFS", QvfsFrame),       Anchored<CDriver2Analyser>("Driver(0x02)", Driver2Frame),
        Anchored<CNvr1Analyser>("Nvr1", Nvr1Frame),       Anchored<CJooanAnalyser>("JOOAN", JooanFrame),
    };
    for (const auto& c : cases) {
        CTaskEngine engine;
        engine.settings.yearEnd = 2022;
        auto a = c.make(engine);
        const auto& anchor = c.traits(*a).anchor;
        ASSERT_GT(anchor.size, 0) << c.name;
        ASSERT_LE(anchor.size, 4) << c.name;
        auto bytes = c.writer(2, T0, units[0]);
        const auto second = c.writer(2, T0, units[1]);
        bytes.insert(bytes.end(), second.begin(), second.end());
        bytes.resize(bytes.size() + 4096, 0);
        for (int32_t i = 0; i < anchor.size; ++i)
            EXPECT_EQ(bytes[size_t(anchor.offset + i)], anchor.bytes[i]) << c.name << " anchor byte " << i;
        FrameProbeResult r;
        a->ProbeFrame(r, 0, bytes.data(), int32_t(bytes.size()));
        ASSERT_NE(r.kind, 0) << c.name;
        for (int32_t i = 0; i < anchor.size; ++i) {
            auto changed = bytes;
            changed[size_t(anchor.offset + i)] ^= 0x20;
            a->ProbeFrame(r, 0, changed.data(), int32_t(changed.size()));
            EXPECT_EQ(r.kind, 0) << c.name << " anchor byte " << i;
        }
    }
    // No byte of a Driver(UK) block is fixed.
    CTaskEngine engine;
    WithTraits<CDriverUkAnalyser> uk(engine);
    EXPECT_EQ(uk.traits().anchor.size, 0);
}

// A probe given only the first bytes of a frame (the end of a range, or a caller
// with a short buffer) reads none beyond them: each prefix is probed from an
// allocation of exactly its size.
TEST(CarveFamilyProbes, ReadNoByteBeyondTheBytesGiven) {
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 2u);
    CTaskEngine engine;  // no source: what lies beyond the bytes given reads as zeros
    struct Family {
        const char* name;
        std::unique_ptr<CCarvingAnalyser> analyser;
        std::vector<uint8_t> frames;
    };
    auto two = [&](FrameWriter w) {
        auto f = w(1, T0, units[0]);
        const auto g = w(1, T0, units[1]);
        f.insert(f.end(), g.begin(), g.end());
        return f;
    };
    std::vector<uint8_t> block = DriverUkBlock(1, T0, units[0].bytes.data(), units[0].bytes.size());
    const auto end = DriverUkRunEnd();
    block.insert(block.end(), end.begin(), end.end());
    Family families[] = {
        {"WAPA", std::make_unique<CWapaAnalyser>(engine), two(WapaFrame)},
        {"NDC", std::make_unique<CNdcAnalyser>(engine), two(NdcChunk)},
        {"QVFS", std::make_unique<CQvfsAnalyser>(engine), two(QvfsFrame)},
        {"Driver(0x02)", std::make_unique<CDriver2Analyser>(engine), two(Driver2Frame)},
        {"Nvr1", std::make_unique<CNvr1Analyser>(engine), two(Nvr1Frame)},
        {"JOOAN", std::make_unique<CJooanAnalyser>(engine), two(JooanFrame)},
        {"Driver(UK)", std::make_unique<CDriverUkAnalyser>(engine), block},
    };
    for (auto& f : families) {
        FrameProbeResult r;
        f.analyser->ProbeFrame(r, 0, f.frames.data(), int32_t(f.frames.size()));
        EXPECT_NE(r.kind, 0) << f.name << " takes the whole frame";
        for (size_t n = 0; n <= 600 && n <= f.frames.size(); ++n) {
            std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
            std::copy_n(f.frames.begin(), n, exact.get());
            f.analyser->ProbeFrame(r, 0, exact.get(), int32_t(n));
        }
        f.analyser->ProbeFrame(r, 0, nullptr, 0);
        EXPECT_EQ(r.kind, 0) << f.name;
    }
}
