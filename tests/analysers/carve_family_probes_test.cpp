// Header rules of the carving families' probes, their anchors, and the packed-time
// gap that ends a clip.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "analysers/asfm.h"
#include "analysers/caps.h"
#include "analysers/dishixinheng.h"
#include "analysers/dispatch_table.h"
#include "analysers/driver2.h"
#include "analysers/driver3.h"
#include "analysers/driver_uk.h"
#include "analysers/hanbanggaoke.h"
#include "analysers/hanbanggaoke2.h"
#include "analysers/jooan.h"
#include "analysers/ktsy.h"
#include "analysers/kttelecops.h"
#include "analysers/ndc.h"
#include "analysers/nvr1.h"
#include "analysers/qvfs.h"
#include "analysers/rsfs.h"
#include "analysers/samsung.h"
#include "analysers/samsung2.h"
#include "analysers/uisite.h"
#include "analysers/time_codes.h"
#include "analysers/wapa.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"

using namespace fixtures;

namespace {

// Used both as plain Unix seconds and, through PackedFromUnix, as a packed time; its year 2021
// lies inside every year bound the tests set, which is 2021 or 2022.
constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kAt = 4096;        // where the probed header lies on the source
constexpr int32_t kWindow = 65536;   // bytes of the source the probe is given

// A header at kAt on a sparse image and the next frame's bytes `nextAt` further on,
// probed by the analyser of `type` over the first 64 KiB, so that a far next
// header is read from the source.
FrameProbeResult ProbeOnSource(uint8_t type, const std::vector<uint8_t>& header, uint64_t nextAt,
                               const std::vector<uint8_t>& next, int yearEnd = 0) {
    // Each call builds its own sparse image and task directory, so no case sees the bytes of
    // another.
    TempDir dir;
    SparseImage image(dir.File("probe.img"));
    image.Put(kAt, header);
    if (!next.empty()) image.Put(kAt + int64_t(nextAt), next);
    // The image reaches the end of the probed window and 4096 bytes past where the next frame's
    // bytes start, so a next header far beyond the window still lies in the file. For example,
    // nextAt 0x200018 gives a size of 4096 + 0x200018 + 4096.
    image.SetSize(std::max<int64_t>(kAt + kWindow, kAt + int64_t(nextAt) + 4096));
    FamilyTaskRun run(image.Path(), image.Size(), dir.File("task"), type, 1);
    // The year bound goes into the engine settings before the analyser is taken below. The NDC
    // cases pass 2021 and the carving cases pass 2022, so a T0 frame passes and a 2022 or 2023
    // frame may be refused.
    run.engine.settings.yearEnd = yearEnd;
    // A return of 1 is expected; the probe below must be able to read a far next header from the
    // opened source rather than from the window alone.
    EXPECT_EQ(run.engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
    const auto window = image.Bytes(kAt, kWindow);
    FrameProbeResult r;
    // The probe gets the header's absolute offset kAt and only the first 64 KiB from there; Check
    // compares the reported offset against that same kAt.
    run.engine.TaskAnalyser(true)->ProbeFrame(r, uint64_t(kAt), window.data(), kWindow);
    return r;
}

// Placed as the next frame's bytes, for families whose next frame must show a 4-byte start code at
// the given distance.
const std::vector<uint8_t> kStartCode = {0, 0, 0, 1};

// A kind of 0 means the probe refuses the header. The other fields default to zero, so a case
// written as {0} expects only a refusal.
struct Expect {
    uint8_t kind;
    uint32_t length = 0;
    uint8_t channel = 0;
    uint32_t time = 0;
};

// `payloadAt`: the probe reports the payload, this far behind the header.
void Check(const FrameProbeResult& r, const Expect& e, const std::string& what, uint64_t payloadAt = 0) {
    // The kind is always compared; the length, channel, time and offset only when a frame is
    // expected.
    EXPECT_EQ(r.kind, e.kind) << what;
    if (e.kind == 0) return;
    EXPECT_EQ(r.length, e.length) << what;
    EXPECT_EQ(r.channel, e.channel) << what;
    EXPECT_EQ(r.time, e.time) << what;
    // For a frame, the reported offset is kAt plus payloadAt. For example, a Kttelecops case with
    // payloadAt 256 must report 4096 + 256 = 4352.
    EXPECT_EQ(r.offset, uint64_t(kAt) + payloadAt) << what;
}

// Packs a date and time as WAPA's header word: year-2000 in the low 6 bits, then month at bit 6,
// day at bit 10, hour at 15, minute at 20 and second at 26. 2021-07-01 12:00:00 gives 21 | 448 |
// 1024 | 393216 = 394709.
uint32_t WapaWord(int year, int month, int day, int hour, int minute, int second) {
    return uint32_t(year - 2000) | uint32_t(month) << 6 | uint32_t(day) << 10 | uint32_t(hour) << 15 |
           uint32_t(minute) << 20 | uint32_t(second) << 26;
}

}  // namespace

// The WAPA frame length is the payload plus 16 (payload 5 gives 21, 100 gives 116); the payload
// must lie in 5..0x63FFFFF; the reported channel is the channel byte plus 1, wrapped to 8 bits.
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
        {"channel byte 255 kept in 8 bits", 100, good, 255, true, 0x65, true, {1, 116, 0, PackedFromUnix(T0)}},
        {"last frame of a run", 100, good, 0, true, 0x65, false, {0}},
        {"H.265 parameter set", 100, good, 0, true, 0x40, true, {1, 116, 1, PackedFromUnix(T0)}},
    };
    for (const auto& c : cases) {
        // The header is zero-filled, so setting byte 19 to 1 leaves 0,0,0,1 at bytes 16..19, a
        // start code just before the NAL byte at 20.
        std::vector<uint8_t> h(24, 0);
        h[2] = c.channelByte;
        WriteLE32(&h[4], c.payload);
        WriteLE32(&h[12], c.word);
        if (c.startCode) h[19] = 1;
        h[20] = c.nal;
        h[21] = 0x01;  // second byte of an H.265 NAL header
        // The next frame's start code is put at payload + 32, which is 16 bytes past the frame's
        // end at payload + 16. A case without a next frame leaves that place zero and must be
        // refused.
        const uint64_t next = uint64_t(c.payload) + 16 + 16;
        Check(ProbeOnSource(18, h, next, c.next ? kStartCode : std::vector<uint8_t>{}), c.want, c.what);
    }
}

// An NDC chunk is length L1 + L2 + 12 (500 + 30 gives 542). L2 must stay below 450 and L1 must
// exceed L2. Only a key chunk ('2') carries a date, which must fall in the year bound of 2021. The
// channel is read from the byte just before the next chunk's type byte, plus 1, wrapped to 8 bits:
// 3 gives 4, 255 gives 0.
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
        {"next channel byte 255 kept in 8 bits", '3', 500, 30, 0, false, 255, '3', {2, 542, 0, 0}},
    };
    for (const auto& c : cases) {
        // The header reaches 6 bytes past the start code at L2 + 11..L2 + 14, so that code and the
        // NAL bytes after it lie inside the put bytes.
        std::vector<uint8_t> h(c.l2 + 11 + 6, 0);
        h[0] = c.type;
        h[1] = 'd', h[2] = 'c';
        // L1 is a 24-bit little-endian field at 3, and L2 a 16-bit one at 7.
        h[3] = uint8_t(c.l1), h[4] = uint8_t(c.l1 >> 8), h[5] = uint8_t(c.l1 >> 16);
        h[7] = uint8_t(c.l2), h[8] = uint8_t(c.l2 >> 8);
        const uint8_t date[6] = {c.year, 7, 1, 12, 0, 0};
        std::copy_n(date, 6, h.begin() + 35);
        if (c.startCode) h[c.l2 + 14] = 1;
        // The next id begins one byte before the next chunk, because the next chunk's 'd','c' must
        // sit at its offsets 1 and 2. With L1 500 and L2 30, the id goes at 541 and the chunk
        // starts at 542, the expected length.
        const uint64_t next = uint64_t(c.l1) + c.l2 + 11;
        const std::vector<uint8_t> id = {c.nextChannel, c.nextType, 'd', 'c'};
        Check(ProbeOnSource(36, h, next, id, 2021), c.want, c.what);
    }
}

// A QVFS frame is its payload plus 20 (payload 1 gives 21, 0x400000 gives 0x400014). The payload
// must lie in 1..0x400000. A missing start code still yields a frame, of kind 2.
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
        // Bytes 20..22 stay zero, so byte 23 set to 1 makes the start code 0,0,0,1 before the NAL
        // byte at 24.
        if (c.startCode) h[23] = 1;
        h[24] = c.nal;
        // The next frame's bytes 0,0,1 go right at the frame's end, payload + 20; leaving them out
        // refuses the frame.
        const uint64_t next = uint64_t(c.payload) + 20;
        Check(ProbeOnSource(39, h, next, c.next ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{}), c.want,
              c.what);
    }
}

// The Driver(0x02) length is the payload plus 28 (100 gives 128, 21 gives 49). The payload must
// lie in 21..0x200000. The time is the microsecond field cut to whole seconds, so T0 plus 999999
// µs reports T0. Seconds must fit in 32 bits and in the 2022 bound.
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
        {"channel byte 255 kept in 8 bits", true, us, 100, 255, true, true, {1, 128, 0, T0}},
        {"no start code", true, us, 100, 0, false, true, {2, 128, 1, T0}},
        {"last frame of a run", true, us, 100, 0, true, false, {0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h(34, 0);
        // Both marker bytes, at 1 and 2, are '.' (0x2E).
        if (c.marker) h[1] = h[2] = 0x2E;
        h[9] = c.channelByte;
        WriteLE64(&h[12], c.microseconds);
        WriteLE32(&h[20], c.payload);
        if (c.startCode) h[31] = 1;
        h[32] = 0x67;
        // The next frame's marker starts at offset 1 of that frame, so its two bytes go at payload
        // + 28 + 1.
        const uint64_t next = uint64_t(c.payload) + 28 + 1;
        Check(ProbeOnSource(43, h, next, c.next ? std::vector<uint8_t>{0x2E, 0x2E} : std::vector<uint8_t>{}, 2022),
              c.want, c.what);
    }
}

// The local zone is set to one that is not UTC. The expected texts and the key are UTC calendar
// values, so any conversion through local time would shift them.
TEST(Driver2, CalendarTextsAndKeysIgnoreTheTimeZone) {
    ScopedTimeZone zone("Asia/Tehran");
    CTaskEngine engine(&DvrAnalyserSlots());
    engine.head.videoType = 43;
    EXPECT_EQ(engine.FormatFileTime(1556000000), "2019-04-23 06-13-20");
    EXPECT_EQ(engine.FormatFileDate(1556000000), "2019-04-23");
    CDriver2Analyser a(engine);
    // The key packs year << 14, month << 10, day << 5 and the hour: 2019-04-23 06 gives 2019·16384
    // + 4·1024 + 23·32 + 6.
    EXPECT_EQ(a.DateHourKey(1556000000), 2019u << 14 | 4u << 10 | 23u << 5 | 6u);
}

// The gap between two packed times is counted in true elapsed seconds, across month
// and year ends too.
TEST(PackedTimeClips, FramesWithinAMinuteContinueTheClip) {
    // WAPA's analyser serves here as the owner of the packed-time gap rule.
    CTaskEngine engine;
    CWapaAnalyser a(engine);
    // Packs the time as year-2000 << 26, month << 22, day << 17, hour << 12, minute << 6 and
    // second. This layout differs from WapaWord's.
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        return uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 |
               uint32_t(mi) << 6 | uint32_t(s);
    };
    // Gaps of 59 s, 40 s across a month end and 1 s across a year end continue the clip. A 60 s
    // gap, a step back of 1 s and a year's gap end it. In these cases, a zero time on either side
    // is taken as the same clip.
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

// make builds the family wrapped in WithTraits, and traits reads the protected traits through that
// same wrapper; the two are only used together, on an analyser from the same case's make.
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
                // The downcast holds only because make built this object as WithTraits<T>; an
                // analyser from any other source would not fit it.
                return static_cast<const WithTraits<T>&>(a).traits();
            },
            writer};
}

}  // namespace

// A family's anchor names bytes its probe requires: a frame it takes is refused
// as soon as any anchor byte differs.
TEST(CarveFamilyAnchors, EveryAnchorByteIsRequiredByTheProbe) {
    // Two units are needed because each family writes a second frame after the first; several
    // probes require the next frame's bytes to accept the first.
    const auto& units = TestStream(Codec::H264);
    ASSERT_GE(units.size(), 2u);
    const AnchorCase cases[] = {
        Anchored<CWapaAnalyser>("WAPA", WapaFrame),       Anchored<CNdcAnalyser>("NDC", NdcChunk),
        Anchored<CQvfsAnalyser>("QVFS", QvfsFrame),       Anchored<CDriver2Analyser>("Driver(0x02)", Driver2Frame),
        Anchored<CNvr1Analyser>("Nvr1", Nvr1Frame),       Anchored<CJooanAnalyser>("JOOAN", JooanFrame),
        Anchored<CDriver3Analyser>("Driver(0x03)", Driver3Frame),
        Anchored<CKtsyAnalyser>("KTSY", KtsyFrame),
        Anchored<CRsfsAnalyser>("RSFS", RsfsFrame),
        Anchored<CUisiteAnalyser>("UISITE", UisiteFrame),
        Anchored<CSamsungAnalyser>("Samsung(0x01)", SamsungPes),
        Anchored<CSamsung2Analyser>("Samsung(0x02)", Samsung2Pes),
        Anchored<CAsfmAnalyser>("FIL_ASFM", AsfmFrame),
        Anchored<CHanbangGaokeAnalyser>("HANBANGGAOKE(0x01)", HbmsFrame),
        Anchored<CKttelecopsAnalyser>("Kttelecops", KttelecopsFrame),
        Anchored<CCapsAnalyser>("Caps", CapsFrame),
        Anchored<CDiShiXinHengAnalyser>("DiShiXinHeng", DiShiXinHengFrame),
        Anchored<CHanbangGaoke2Analyser>("HANBANGGAOKE(0x02)", HanbangGaoke2Frame),
    };
    for (const auto& c : cases) {
        CTaskEngine engine;
        // A 2022 bound lets the T0 frames, dated 2021, pass.
        engine.settings.yearEnd = 2022;
        auto a = c.make(engine);
        const auto& anchor = c.traits(*a).anchor;
        // An anchor of 1 to 4 bytes is required; a zero size would mean the family has no anchor,
        // as Driver(UK) below.
        ASSERT_GT(anchor.size, 0) << c.name;
        ASSERT_LE(anchor.size, 4) << c.name;
        auto bytes = c.writer(2, T0, units[0]);
        const auto second = c.writer(2, T0, units[1]);
        bytes.insert(bytes.end(), second.begin(), second.end());
        // 4096 zero bytes after the second frame, so a probe that looks past it reads zeros inside
        // the buffer.
        bytes.resize(bytes.size() + 4096, 0);
        // The anchor must match the written frame at its offset, or flipping those bytes below
        // would test nothing.
        for (int32_t i = 0; i < anchor.size; ++i)
            EXPECT_EQ(bytes[size_t(anchor.offset + i)], anchor.bytes[i]) << c.name << " anchor byte " << i;
        FrameProbeResult r;
        a->ProbeFrame(r, 0, bytes.data(), int32_t(bytes.size()));
        // The unchanged pair must be accepted first, so that each refusal below comes from the
        // changed byte alone.
        ASSERT_NE(r.kind, 0) << c.name;
        for (int32_t i = 0; i < anchor.size; ++i) {
            auto changed = bytes;
            // XOR with 0x20 changes every byte value ('N' becomes 'n', 0 becomes 0x20), so each
            // anchor byte is in turn made to differ.
            changed[size_t(anchor.offset + i)] ^= 0x20;
            a->ProbeFrame(r, 0, changed.data(), int32_t(changed.size()));
            EXPECT_EQ(r.kind, 0) << c.name << " anchor byte " << i;
        }
    }
    // No byte of a Driver(UK) block is fixed.
    CTaskEngine engine;
    // Driver(UK) has no fixed bytes, so its anchor size must be 0.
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
    // Two frames of channel 1 back to back, so the first frame's probe can find its successor.
    auto two = [&](FrameWriter w) {
        auto f = w(1, T0, units[0]);
        const auto g = w(1, T0, units[1]);
        f.insert(f.end(), g.begin(), g.end());
        return f;
    };
    // A Driver(UK) block followed by the run-end bytes stands in place of two frames.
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
        {"Driver(0x03)", std::make_unique<CDriver3Analyser>(engine), two(Driver3Frame)},
        {"KTSY", std::make_unique<CKtsyAnalyser>(engine), two(KtsyFrame)},
        {"RSFS", std::make_unique<CRsfsAnalyser>(engine), two(RsfsFrame)},
        {"UISITE", std::make_unique<CUisiteAnalyser>(engine), two(UisiteFrame)},
        {"Samsung(0x01)", std::make_unique<CSamsungAnalyser>(engine), two(SamsungPes)},
        {"Samsung(0x02)", std::make_unique<CSamsung2Analyser>(engine), two(Samsung2Pes)},
        {"FIL_ASFM", std::make_unique<CAsfmAnalyser>(engine), two(AsfmFrame)},
        {"HANBANGGAOKE(0x01)", std::make_unique<CHanbangGaokeAnalyser>(engine), two(HbmsFrame)},
        {"Kttelecops", std::make_unique<CKttelecopsAnalyser>(engine), two(KttelecopsFrame)},
        {"Caps", std::make_unique<CCapsAnalyser>(engine), two(CapsFrame)},
        {"DiShiXinHeng", std::make_unique<CDiShiXinHengAnalyser>(engine), two(DiShiXinHengFrame)},
        {"HANBANGGAOKE(0x02)", std::make_unique<CHanbangGaoke2Analyser>(engine), two(HanbangGaoke2Frame)},
    };
    for (auto& f : families) {
        FrameProbeResult r;
        f.analyser->ProbeFrame(r, 0, f.frames.data(), int32_t(f.frames.size()));
        EXPECT_NE(r.kind, 0) << f.name << " takes the whole frame";
        // Prefixes from 0 bytes up to 600 or the frame's size, whichever is smaller. Their results
        // go unchecked: only what the probe reads matters here.
        for (size_t n = 0; n <= 600 && n <= f.frames.size(); ++n) {
            // A zero-length prefix still gets a 1-byte allocation; the probe is told 0 bytes.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
            std::copy_n(f.frames.begin(), n, exact.get());
            f.analyser->ProbeFrame(r, 0, exact.get(), int32_t(n));
        }
        // A null buffer of size 0 must be refused.
        f.analyser->ProbeFrame(r, 0, nullptr, 0);
        EXPECT_EQ(r.kind, 0) << f.name;
    }
}

namespace {

// A header of `size` zero bytes with the fields set by `fill`.
std::vector<uint8_t> Header(size_t size, const std::function<void(std::vector<uint8_t>&)>& fill) {
    std::vector<uint8_t> h(size, 0);
    fill(h);
    return h;
}

// One header case for ProbeOnSource. payloadAt is how far behind the header the probe reports the
// payload, 0 for families that report the header itself.
struct FamilyCase {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> header;
    uint64_t nextAt;  // where the next frame's bytes lie from the header
    std::vector<uint8_t> next;
    Expect want;
    uint64_t payloadAt = 0;
};

// Empty next bytes: ProbeOnSource puts nothing after the header.
const std::vector<uint8_t> kNone;
const uint32_t kEndOf2022 = 1672531199;  // 2022-12-31 23:59:59 UTC

// A 60-byte packet header. Bytes 0..3 are 0,0,1 and the stream id, the packet length is big-endian
// at 4, the time is big-endian at 27, and 0,0,0,1 with the NAL byte sit at 48..52.
std::vector<uint8_t> SamsungHeader(uint8_t id, uint32_t packet, uint32_t time, uint8_t nal) {
    return Header(60, [&](auto& h) {
        h[2] = 1, h[3] = id;
        h[4] = uint8_t(packet >> 8), h[5] = uint8_t(packet);
        WriteBE32(&h[27], time);
        h[51] = 1, h[52] = nal;
    });
}
// The same header with the stream id moved to byte 0 and 1,0,0 after it.
std::vector<uint8_t> Samsung2Header(uint8_t id, uint32_t packet, uint8_t nal) {
    auto h = SamsungHeader(id, packet, 0, nal);
    h[0] = id, h[1] = 1, h[2] = 0, h[3] = 0;
    return h;
}
// The header with `bytes` written over it at `at`, grown as needed.
std::vector<uint8_t> With(std::vector<uint8_t> h, size_t at, const std::vector<uint8_t>& bytes) {
    if (h.size() < at + bytes.size()) h.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), h.begin() + int64_t(at));
    return h;
}
// A 30-byte header with the markers at 1 and 2, byte 4 set to 2, microseconds at 8, the payload at
// 20 and a start code at 24..27 before the NAL byte 0x65.
std::vector<uint8_t> Driver3Header(uint32_t payload, uint64_t us, bool startCode) {
    return Header(30, [&](auto& h) {
        h[1] = h[2] = 0x2E;
        h[4] = 2;
        WriteLE64(&h[8], us);
        WriteLE32(&h[20], payload);
        if (startCode) h[27] = 1;
        h[28] = 0x65;
    });
}
// A 110-byte header with the length at 4 and T0 at 12. Byte 70 set to 1 gives 0,0,1 at 68..70, and
// byte 107 gives a start code at 104..107, where the payload is reported.
std::vector<uint8_t> Hb2Header(uint32_t length, uint8_t nal) {
    return Header(110, [&](auto& h) {
        WriteLE32(&h[4], length);
        WriteLE32(&h[12], T0);
        h[70] = 1;
        h[107] = 1, h[108] = nal;
    });
}
// A 30-byte header with byte 0 set to 3, the channel byte (reported as 4), T0 at 16 and the
// payload at 20. The start code at 24..27 and 0x41 give kind 2; the frame is the payload plus 24
// (9 gives 33).
std::vector<uint8_t> KtsyHeader(uint32_t payload, bool startCode) {
    return Header(30, [&](auto& h) {
        h[0] = 3;
        WriteLE32(&h[16], T0);
        WriteLE32(&h[20], payload);
        if (startCode) h[27] = 1;
        h[28] = 0x41;
    });
}
// A 262-byte header: channel byte 0 must equal its copy at 4. The length is at 8, T0 at 12, and a
// start code at 256..259 comes before the NAL byte. The reported length is L - 256 (261 gives 5).
std::vector<uint8_t> KttHeader(uint32_t length, uint8_t channelCopy, uint8_t nal) {
    return Header(262, [&](auto& h) {
        h[0] = 1, h[4] = channelCopy;
        WriteLE32(&h[8], length);
        WriteLE32(&h[12], T0);
        h[259] = 1, h[260] = nal;
    });
}
// Channel byte 7 at offset 6 reports channel 8. The frame is 40 + payload rounded up to a multiple
// of 8: 21 and 24 give 64, 25 gives 72, so a next frame at 65 is refused.
std::vector<uint8_t> RsfsHeader(uint32_t payload) {
    return Header(46, [&](auto& h) {
        h[0] = 'R', h[1] = 'S', h[6] = 7;
        WriteLE32(&h[12], payload);
        WriteLE64(&h[16], uint64_t(T0) * 1000000 + 5);
        h[43] = 1, h[44] = 0x67;
    });
}
// T0 at 12 and the payload at 36; the frame is the payload plus 40 (1 gives 41), and the NAL byte
// 0x61 gives kind 2.
std::vector<uint8_t> UisiteHeader(uint32_t payload) {
    return Header(46, [&](auto& h) {
        std::copy_n("JUNK", 4, h.begin());
        WriteLE32(&h[12], T0);
        WriteLE32(&h[36], payload);
        h[43] = 1, h[44] = 0x61;
    });
}
// T0 at 4, the channel byte at 8 and the payload at 16; a start code at 32..35, where the payload
// is reported. The cases map byte 0 to channel 1 and 0x1F to channel 16.
std::vector<uint8_t> CapsHeader(uint32_t payload, uint8_t channelByte) {
    return Header(38, [&](auto& h) {
        std::copy_n("NDAp", 4, h.begin());
        WriteLE32(&h[4], T0);
        h[8] = channelByte;
        WriteLE32(&h[16], payload);
        h[35] = 1, h[36] = 0x65;
    });
}
// The four-character text at 24 is what the HBMS cases vary. Only cases of kind 1 report a channel
// from it ("CH01" gives 2, "CH 7" gives 8); the other cases report 0.
std::vector<uint8_t> HbmsHeader(const char* ch, uint8_t nal) {
    return Header(64, [&](auto& h) {
        std::copy_n("HBMS", 4, h.begin());
        h[4] = 32;
        WriteLE16(&h[5], 200);
        WriteLE32(&h[12], T0);
        std::copy_n(ch, 4, h.begin() + 24);
        h[35] = 1, h[36] = nal, h[37] = 1;
    });
}
// Byte 0 set to 4 reports channel 5. E is at 8 and T0 at 20. Byte 46 gives 0,0,0,1 at 43..46, and
// the start code at 72..75 is where the payload is reported; E 33 gives a length of 5.
std::vector<uint8_t> DsxhHeader(uint32_t e) {
    return Header(78, [&](auto& h) {
        h[0] = 4;
        WriteLE32(&h[8], e);
        WriteLE32(&h[20], T0);
        h[46] = 1;
        h[75] = 1, h[76] = 0x65;
    });
}
// Byte 5 set to 5 reports channel 6. The frame is 32 + payload rounded up to 8: 9 and 16 give 48,
// 17 gives 56. Without a start code the frame is kind 5.
std::vector<uint8_t> AsfmHeader(uint32_t payload, uint64_t us, bool startCode) {
    return Header(38, [&](auto& h) {
        std::copy_n("ASfm", 4, h.begin());
        h[5] = 5;
        WriteLE32(&h[12], payload);
        WriteLE64(&h[24], us);
        if (startCode) h[35] = 1;
        h[36] = 0x65;
    });
}

// Next-frame bytes: a 4-byte start code; a packet start with video stream id 0xE0; and two
// Samsung(0x02) starts, stream id first and then 1,0,0.
const std::vector<uint8_t> kCode = {0, 0, 0, 1};
const std::vector<uint8_t> kVideo = {0, 0, 1, 0xE0};
const std::vector<uint8_t> kAudio2 = {0xC0, 1, 0, 0};
const std::vector<uint8_t> kVideo2 = {0xE3, 1, 0, 0};

}  // namespace

// The lengths, steps and next-header distances of the families carved from
// their frame headers, each at the bounds that decide it.
TEST(CarveFamilyProbes, HeaderRulesOfEachFamily) {
    // T0 in microseconds plus 999999; the probes cut it to whole seconds, so each case expects T0.
    const uint64_t us = uint64_t(T0) * 1000000 + 999999;
    const FamilyCase cases[] = {
        {"Samsung(0x01) length 52", 27, SamsungHeader(0xE0, 52, T0, 0x65), 58 + 48, kCode, {0}},
        {"Samsung(0x01) length 53", 27, SamsungHeader(0xE0, 53, T0, 0x65), 107, kCode, {1, 59, 1, T0}},
        {"Samsung(0x01) without the next start code", 27, SamsungHeader(0xE0, 53, T0, 0x65), 108, kCode, {0}},
        {"Samsung(0x01) channel 6", 27, SamsungHeader(0xE5, 53, T0, 0x41), 107, kCode, {2, 59, 6, T0}},
        {"Samsung(0x01) audio", 27, SamsungHeader(0xC0, 53, T0, 0x65), 107, kCode, {0}},
        {"Samsung(0x01) in 2023", 27, SamsungHeader(0xE0, 53, kEndOf2022 + 1, 0x65), 107, kCode, {0}},
        {"Samsung(0x01) no time", 27, SamsungHeader(0xE0, 53, 0, 0x65), 107, kCode, {0}},
        {"Samsung(0x01) open length, next at 52", 27, SamsungHeader(0xE0, 0, T0, 0x65), 52, kVideo, {0}},
        {"Samsung(0x01) open length, next at 53", 27, SamsungHeader(0xE0, 0, T0, 0x65), 53, kVideo, {1, 53, 1, T0}},
        // The search starts at 52: a successor there refuses the packet, not a later one.
        {"Samsung(0x01) open length, next at 52 and at 100", 27, With(SamsungHeader(0xE0, 0, T0, 0x65), 100, kVideo),
         52, kVideo, {0}},
        {"Samsung(0x01) open length, no next", 27, SamsungHeader(0xE0, 0, T0, 0x65), 0, kNone, {0}},
        {"Samsung(0x02) length 100", 28, Samsung2Header(0xE1, 100, 0x65), 112, kAudio2, {1, 112, 2, 0}},
        {"Samsung(0x02) length 106", 28, Samsung2Header(0xE1, 106, 0x65), 112, kVideo2, {1, 112, 2, 0}},
        {"Samsung(0x02) length 107", 28, Samsung2Header(0xE1, 107, 0x65), 112, kVideo2, {0}},
        {"Samsung(0x02) audio", 28, Samsung2Header(0xC2, 100, 0), 112, kVideo2, {2, 112, 3, 0}},
        {"Samsung(0x02) open length", 28, Samsung2Header(0xE0, 0, 0x65), 300, kAudio2, {1, 300, 1, 0}},
        {"Samsung(0x02) open length, next at 53", 28, Samsung2Header(0xE0, 0, 0x65), 53, kVideo2, {1, 53, 1, 0}},
        {"Samsung(0x02) open length, next at 52 and at 96", 28, With(Samsung2Header(0xE0, 0, 0x65), 96, kAudio2),
         52, kVideo2, {0}},
        {"Driver(0x03) payload 20", 44, Driver3Header(20, us, true), 45, {0, 0x2E, 0x2E}, {0}},
        {"Driver(0x03) payload 21", 44, Driver3Header(21, us, true), 45, {0, 0x2E, 0x2E}, {1, 45, 3, T0}},
        {"Driver(0x03) largest payload", 44, Driver3Header(0x200000, us, false), 0x200018, {0, 0x2E, 0x2E},
         {2, 0x200018, 3, T0}},
        {"Driver(0x03) payload too large", 44, Driver3Header(0x200001, us, true), 0x200019, {0, 0x2E, 0x2E}, {0}},
        {"Driver(0x03) without the next marker", 44, Driver3Header(21, us, true), 46, {0, 0x2E, 0x2E}, {0}},
        {"HANBANGGAOKE(0x02) L 41", 16, Hb2Header(41, 0x65), 41 + 68, {0, 0, 0, 0, 0, 0, 0, 0, 1}, {0}, 104},
        {"HANBANGGAOKE(0x02) L 1060", 16, Hb2Header(1060, 0x65), 1060 + 136, {0, 0, 1}, {1, 1024, 1, T0}, 104},
        {"HANBANGGAOKE(0x02) P slice", 16, Hb2Header(1061, 0x41), 1061 + 136, {0, 0, 1}, {2, 1025, 1, T0}, 104},
        {"HANBANGGAOKE(0x02) without the next sync", 16, Hb2Header(1060, 0x65), 1060 + 68, {0, 0, 1}, {0}, 104},
        {"KTSY payload 8", 41, KtsyHeader(8, true), 8 + 48, kCode, {0}},
        {"KTSY payload 9", 41, KtsyHeader(9, true), 9 + 48, kCode, {2, 33, 4, T0}},
        {"KTSY without a start code", 41, KtsyHeader(9, false), 9 + 48, kCode, {0}},
        {"KTSY without the next start code", 41, KtsyHeader(9, true), 9 + 24, kCode, {0}},
        {"KTSY channel byte 255", 41, With(KtsyHeader(9, true), 0, {255}), 9 + 48, kCode, {2, 33, 0, T0}},
        {"Kttelecops L 260", 48, KttHeader(260, 1, 0x65), 0, kNone, {0}, 256},
        {"Kttelecops L 261", 48, KttHeader(261, 1, 0x65), 0, kNone, {1, 5, 2, T0}, 256},
        {"Kttelecops largest L", 48, KttHeader(0x63FFFFF, 1, 0x61), 0, kNone, {2, 0x63FFFFF - 256, 2, T0}, 256},
        {"Kttelecops L too large", 48, KttHeader(0x6400000, 1, 0x65), 0, kNone, {0}, 256},
        {"Kttelecops channel copy differs", 48, KttHeader(1000, 2, 0x65), 0, kNone, {0}, 256},
        {"Kttelecops channel byte 255", 48, With(KttHeader(261, 255, 0x65), 0, {255}), 0, kNone, {1, 5, 0, T0}, 256},
        {"RSFS payload 20", 37, RsfsHeader(20), 64, {'R', 'S'}, {0}},
        {"RSFS payload 21", 37, RsfsHeader(21), 64, {'R', 'S'}, {1, 64, 8, T0}},
        {"RSFS payload 24", 37, RsfsHeader(24), 64, {'R', 'S'}, {1, 64, 8, T0}},
        {"RSFS payload 25", 37, RsfsHeader(25), 72, {'R', 'S'}, {1, 72, 8, T0}},
        {"RSFS payload 25, next unpadded", 37, RsfsHeader(25), 65, {'R', 'S'}, {0}},
        {"RSFS channel byte 255", 37, With(RsfsHeader(21), 6, {255}), 64, {'R', 'S'}, {1, 64, 0, T0}},
        {"UISITE payload 0", 42, UisiteHeader(0), 40, {'J', 'U', 'N', 'K'}, {0}},
        {"UISITE payload 1", 42, UisiteHeader(1), 41, {'J', 'U', 'N', 'K'}, {2, 41, 1, T0}},
        {"UISITE without the next frame", 42, UisiteHeader(1), 0, kNone, {0}},
        {"Caps payload 4", 50, CapsHeader(4, 0), 0, kNone, {0}, 32},
        {"Caps payload 5", 50, CapsHeader(5, 0), 0, kNone, {1, 5, 1, T0}, 32},
        {"Caps largest payload", 50, CapsHeader(0x1FFFFF, 0x1F), 0, kNone, {1, 0x1FFFFF, 16, T0}, 32},
        {"Caps payload too large", 50, CapsHeader(0x200000, 0), 0, kNone, {0}, 32},
        {"HBMS key frame of channel 2", 15, HbmsHeader("CH01", 0x65), 0, kNone, {1, 132, 2, T0}},
        {"HBMS without CH", 15, HbmsHeader("XX01", 0x65), 0, kNone, {2, 132, 0, T0}},
        {"HBMS P slice", 15, HbmsHeader("CH01", 0x41), 0, kNone, {2, 132, 0, T0}},
        {"HBMS channel number -1", 15, HbmsHeader("CH-1", 0x65), 0, kNone, {2, 132, 0, T0}},
        {"HBMS channel number with a blank", 15, HbmsHeader("CH 7", 0x65), 0, kNone, {1, 132, 8, T0}},
        {"HBMS H.265 IRAP slice", 15, HbmsHeader("CH00", 0x26), 0, kNone, {1, 132, 1, T0}},
        {"DiShiXinHeng E 32", 33, DsxhHeader(32), 32 + 87, kCode, {0}, 72},
        {"DiShiXinHeng E 33", 33, DsxhHeader(33), 33 + 87, kCode, {1, 5, 5, T0}, 72},
        {"NBDNEJ E 33", 34, DsxhHeader(33), 33 + 87, kCode, {1, 5, 5, T0}, 72},
        {"DiShiXinHeng E too large", 33, DsxhHeader(104857556), 104857556 + 87, kCode, {0}, 72},
        {"DiShiXinHeng without the next start code", 33, DsxhHeader(33), 33 + 86, kCode, {0}, 72},
        {"ASFM payload 8", 49, AsfmHeader(8, us, true), 40, {'A', 'S', 'f', 'm'}, {0}},
        {"ASFM payload 9", 49, AsfmHeader(9, us, true), 48, {'A', 'S', 'f', 'm'}, {1, 48, 6, T0}},
        {"ASFM payload 16", 49, AsfmHeader(16, us, true), 48, {'A', 'S', 'f', 'm'}, {1, 48, 6, T0}},
        {"ASFM payload 17", 49, AsfmHeader(17, 1500000000999999, true), 56, {'A', 'S', 'f', 'm'},
         {1, 56, 6, 1500000000}},
        {"ASFM without video", 49, AsfmHeader(17, us, false), 56, {'A', 'S', 'f', 'm'}, {5, 56, 6, T0}},
        {"ASFM without the next frame", 49, AsfmHeader(17, us, true), 52, {'A', 'S', 'f', 'm'}, {0}},
        {"ASFM channel byte 255", 49, With(AsfmHeader(9, us, true), 5, {255}), 48, {'A', 'S', 'f', 'm'},
         {1, 48, 0, T0}},
    };
    for (const auto& c : cases) {
        // Every case runs with the 2022 year bound, which is why the 2023 Samsung(0x01) case is
        // refused.
        Check(ProbeOnSource(c.type, c.header, c.nextAt, c.next, 2022), c.want, c.what, c.payloadAt);
    }
}
