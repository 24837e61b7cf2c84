/*
 * Tests the Hikvision and Hikvision(Brainaire) analysers on sparse disk images, with stream data,
 * headers and index entries planted at chosen offsets, and run through FamilyTaskRun as type 1 or
 * 2 in fast (mode 0) or deep (mode 1) analysis. Deep tests plant program-stream clips with
 * DeepLayout and check the carved recordings, one export's bytes and name, and its ffprobe frame
 * count through ExpectDeepResult. Fast tests build headers and index entries with small writers
 * and check which entries become recordings and what each exports. Images are made read-only and
 * fingerprinted before and after, so a run that wrote to its source would fail. Probe tests call
 * ProbeFrame, DecodeHeader, IsSameClip and IsSameRecording directly on buffers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "analysers/hikvision.h"
#include "analysers/hikvision_brainaire.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/program_stream.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
// The same moment as T0 in packed form; map and deep times use this form, so offsets from it go
// through PackedPlusSeconds rather than plain addition.
const uint32_t P0 = PackTime(2021, 7, 1, 12, 0, 0);

// Orders by channel, then start time, then ranges, so the engine's load order and a hand-written
// list compare element by element; ranges only break ties between recordings of one channel and
// start.
std::vector<PlantedRecording> Sorted(std::vector<PlantedRecording> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.channel, a.startTime, a.ranges) < std::tie(b.channel, b.startTime, b.ranges);
    });
    return v;
}

// Program-stream clips from `base` on: A (maps at units 0 and 25) and B (maps at its
// first unit and 20 units later) join one recording; C two hours later is another; a
// run of packets without any map is dropped. Junk between them.
struct DeepLayout {
    std::vector<PlantedRecording> expected;
    std::vector<uint8_t> firstExport;
    int64_t size = 0;

    // Leaves expected empty when the test stream has fewer than 60 units, which callers catch with
    // ASSERT_FALSE; the whole 6 MiB area is junk first so each clip lies in noise.
    void Plant(SparseImage& image, int64_t base) {
        const auto& units = TestStream(Codec::H264);
        if (units.size() < 60) return;
        size = base + 6 * kMiB;
        image.Put(base, Junk(size_t(6 * kMiB)));
        // One slot per unit of each 30-unit clip, following the maps named in the comment above
        // the struct; only the slots set below carry a map time.
        std::vector<uint32_t> mapsA(30, 0), mapsB(30, 0), mapsC(30, 0);
        mapsA[0] = P0;
        mapsA[25] = PackedPlusSeconds(P0, 25);
        // B's first map is 55 s after A's last (80 − 25), so B continues A; C's first map is 7100
        // s after B's last at 100 s, past the 3600 s that IsSameRecording accepts in
        // ProgramStreamProbe.
        mapsB[0] = PackedPlusSeconds(P0, 80);
        mapsB[20] = PackedPlusSeconds(P0, 100);
        mapsC[0] = PackedPlusSeconds(P0, 7200);
        mapsC[25] = PackedPlusSeconds(P0, 7225);
        const auto a = ProgramStreamRun(units, 0, 30, mapsA);
        const auto b = ProgramStreamRun(units, 30, 30, mapsB);
        const auto c = ProgramStreamRun(units, 0, 30, mapsC);
        const auto noMap = ProgramStreamRun(units, 1, 10, {});
        // B starts 100 bytes before the 2 MiB mark so it crosses it, and the map-less run at 3 MiB
        // lies between B and C on disk.
        const int64_t atA = base + 0x10000, atB = base + 2 * kMiB - 100, atC = base + 4 * kMiB, atN = base + 3 * kMiB;
        image.Put(atA, a);
        image.Put(atB, b);
        image.Put(atC, c);
        image.Put(atN, noMap);
        // The closing padding packet has no start code behind it: it ends the run.
        const int64_t la = int64_t(a.size()), lb = int64_t(b.size()), lc = int64_t(c.size());
        // A and B make one recording ending at B's last map (P0 + 100 s) with two ranges; C ends
        // at its second map, 7225 s after P0.
        expected = Sorted({{1, P0, PackedPlusSeconds(P0, 100), la + lb, {{atA, la}, {atB, lb}}},
                           {1, PackedPlusSeconds(P0, 7200), PackedPlusSeconds(P0, 7225), lc, {{atC, lc}}}});
        // A from its first map, B whole, and the pack header in front of C's first map.
        firstExport.assign(a.begin() + CHikvisionBrainaireAnalyser::kPackHeaderLength, a.begin() + la);
        firstExport.insert(firstExport.end(), b.begin(), b.begin() + lb);
        firstExport.insert(firstExport.end(), c.begin(), c.begin() + CHikvisionBrainaireAnalyser::kPackHeaderLength);
    }
};

// Exports only the recording whose start matches expected[0], the A+B one, since Sorted puts
// channel 1's earliest start first.
void ExpectDeepResult(FamilyTaskRun& run, const DeepLayout& layout, const std::string& exportRoot) {
    run.engine.LoadTask();
    ExpectRecordings(Sorted(run.Loaded()), layout.expected);
    for (const auto& [key, file] : run.engine.files) {
        if (file.startTime != layout.expected[0].startTime) continue;
        auto out = run.Export(file, exportRoot);
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.bytes == layout.firstExport);
        // 12-01-40 is P0 + 100 s, the time of B's last map.
        EXPECT_EQ(out.relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-01-40#0.h264");
        // 60 frames are A's 30 units plus B's 30; the trailing pack header of C adds none.
        EXPECT_EQ(FfprobeFrameCount(out.path, Codec::H264, "mpeg"), 60);
    }
}

}  // namespace

TEST(HikvisionBrainaire, DeepCarvesProgramStreamsIntoRecordings) {
    TempDir dir;
    SparseImage image(dir.File("brainaire.img"));
    DeepLayout layout;
    layout.Plant(image, 0);
    ASSERT_FALSE(layout.expected.empty()) << "ffmpeg could not make the test stream";
    ::chmod(image.Path().c_str(), 0444);
    // The fingerprint with the 0444 mode above checks that neither run changes the source.
    const auto before = FileFingerprint(image.Path());
    // The stopped-and-continued run must end with exactly the recordings and export of the single
    // run.
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped and continued" : "one run");
        // Type 2 is the Brainaire family and the last argument 1 selects deep analysis.
        FamilyTaskRun run(image.Path(), layout.size, dir.File(stopped ? "stop" : "deep"), 2, 1);
        if (stopped) {
            run.StartParseWithStop();
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
            // The analysis log is checked only on the single run.
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[2]  [ Hikvision(Brainaire) ] DVR System", 1));
        }
        ExpectDeepResult(run, layout, dir.File(stopped ? "out-stop" : "out"));
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

TEST(Hikvision, DeepWithoutHeaderCarvesFromTheFixedDataStart) {
    TempDir dir;
    SparseImage image(dir.File("hik.img"));
    DeepLayout layout;
    // Without the header magic the analyser falls back to kDefaultDataStart, so the layout is
    // planted from there.
    layout.Plant(image, CHikvisionAnalyser::kDefaultDataStart);
    ASSERT_FALSE(layout.expected.empty());
    // A stream before the data area is not looked at.
    image.Put(0x10000, ProgramStreamRun(TestStream(Codec::H264), 0, 30, {P0}));
    ::chmod(image.Path().c_str(), 0444);
    const auto before = FileFingerprint(image.Path());
    FamilyTaskRun run(image.Path(), layout.size, dir.File("deep"), 1, 1);
    run.engine.StartParse();
    EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[1]  [ Hikvision(0x01) ] DVR System", 1));
    // An extra recording from the stream at 0x10000 would make the recording list here fail to
    // match.
    ExpectDeepResult(run, layout, dir.File("out"));
    ExpectNothingToContinue(run);
    // A zero time formats as year 2000 with zero fields in deep mode but as the Unix epoch in the
    // fast run below, as the packed and Unix-second times of the two modes differ.
    EXPECT_EQ(run.engine.FormatFileTime(0), "2000-00-00 00-00-00");

    // Fast analysis of the same disk reads no index: the data area ends before the first one.
    FamilyTaskRun fast(image.Path(), layout.size, dir.File("fast"), 1, 0);
    fast.engine.StartParse();
    fast.engine.LoadTask();
    EXPECT_TRUE(fast.engine.files.empty());
    EXPECT_EQ(fast.engine.FormatFileTime(0), "1970-01-01 00-00-00");
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

namespace {

// 0x6400000 bytes is the smallest block size HeaderRulesAndKnownRanges accepts; one byte less is
// refused.
constexpr int64_t kBlock = 0x6400000;
constexpr int64_t kDataStart = kMiB;

// A 1024-byte header with the magic at 0x210 and the data start, data size and block size as
// little-endian 64-bit fields.
std::vector<uint8_t> HikvisionHeader(uint64_t start, uint64_t size, int64_t block) {
    std::vector<uint8_t> h(1024, 0);
    std::memcpy(&h[0x210], "HIKVISIO", 8);
    WriteLE64(&h[0x278], start);
    WriteLE64(&h[0x280], size);
    WriteLE64(&h[0x288], uint64_t(block));
    return h;
}

// Entries are 512 bytes; the end time sits before the start time, and s and e are offsets from the
// start of the entry's block, so index1's 0x180000 lands at kDataStart + kBlock + 0x180000.
void PutIndexEntry(std::vector<uint8_t>& index, int i, uint8_t channel, uint32_t start, uint32_t end, uint32_t s,
                   uint32_t e) {
    uint8_t* p = &index[size_t(i) * 512];
    p[13] = channel;
    WriteLE32(p + 48, end);
    WriteLE32(p + 56, start);
    WriteLE32(p + 72, s);
    WriteLE32(p + 76, e);
}

}  // namespace

TEST(Hikvision, FastReadsEachBlockIndexWithItsOwnRanges) {
    TempDir dir;
    SparseImage image(dir.File("hikfast.img"));
    // Twelve blocks of data after the 1 MiB data start.
    const int64_t size = kDataStart + 12 * kBlock;
    image.Put(0, HikvisionHeader(kDataStart, 12 * kBlock, kBlock));
    std::vector<uint8_t> index0(size_t(CHikvisionAnalyser::kIndexLength), 0), index1 = index0;
    PutIndexEntry(index0, 0, 1, T0, T0 + 600, 0x100000, 0x200000);
    PutIndexEntry(index0, 1, 1, T0, T0 + 600, 0x180000, 0x280000);  // overlaps entry 0
    PutIndexEntry(index0, 2, 2, T0 + 60, T0 + 120, 0x300000, 0x380000);  // exactly 512 KiB
    PutIndexEntry(index0, 3, 2, T0 + 60, T0 + 120, 0x400000, 0x47FFF);   // one byte short
    PutIndexEntry(index0, 4, 3, 1104537600, T0, 0x500000, 0x600000);     // 2005
    // Blocks of 0x6400000 bytes keep their index 0x3FF00000 in: an entry may reach past its block.
    PutIndexEntry(index0, 5, 3, T0, T0 + 1, uint32_t(kBlock - 0x80000), uint32_t(kBlock + 0x80000));
    PutIndexEntry(index1, 0, 1, T0 + 3600, T0 + 4200, 0x180000, 0x280000);
    image.Put(kDataStart + CHikvisionAnalyser::kIndexOffset, index0);
    image.Put(kDataStart + kBlock + CHikvisionAnalyser::kIndexOffset, index1);
    // Distinct junk seeds let each export be matched to the one range it must come from; each
    // piece is sized as its entry's range.
    const auto d0 = Junk(0x100000, 1), d2 = Junk(0x80000, 2), d1 = Junk(0x100000, 3), d5 = Junk(0x100000, 4);
    image.Put(kDataStart + 0x100000, d0);
    image.Put(kDataStart + kBlock - 0x80000, d5);
    image.Put(kDataStart + 0x300000, d2);
    image.Put(kDataStart + kBlock + 0x180000, d1);
    image.SetSize(size);
    ::chmod(image.Path().c_str(), 0444);
    const auto before = FileFingerprint(image.Path());

    FamilyTaskRun run(image.Path(), size, dir.File("fast"), 1, 0);
    run.engine.StartParse();
    run.engine.LoadTask();
    // Of block 0's entries only 0, 2 and 5 survive; block 1's entry has the same relative range as
    // block 0's entry 1 yet is kept, since it lies in its own block.
    ExpectRecordings(Sorted(run.Loaded()),
                     Sorted({{1, T0, T0 + 600, 0x100000, {{kDataStart + 0x100000, 0x100000}}},
                             {1, T0 + 3600, T0 + 4200, 0x100000, {{kDataStart + kBlock + 0x180000, 0x100000}}},
                             {2, T0 + 60, T0 + 120, 0x80000, {{kDataStart + 0x300000, 0x80000}}},
                             {3, T0, T0 + 1, 0x100000, {{kDataStart + kBlock - 0x80000, 0x100000}}}}));
    for (const auto& [key, file] : run.engine.files) {
        auto out = run.Export(file, dir.File("out"));
        EXPECT_EQ(out.result, 0);
        // Channel 1 has two recordings, told apart by start time: T0 from block 0, the other from
        // block 1.
        const auto& want = file.channel == 3 ? d5 : file.channel == 2 ? d2 : file.startTime == T0 ? d0 : d1;
        EXPECT_TRUE(out.bytes == want) << int(file.channel);
    }
    EXPECT_EQ(run.engine.FormatFileTime(T0), "2021-07-01 12-00-00");
    // A finished fast run leaves nothing to continue, and ContinueParse reports -1.
    EXPECT_EQ(run.engine.ContinueParse(), -1);
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

TEST(Hikvision, HeaderRulesAndKnownRanges) {
    struct Case {
        const char* what;
        uint64_t start, size;
        int64_t block;
        bool magic;
        bool fromHeader;
    } cases[] = {
        {"valid, smallest block", kMiB, 3 * uint64_t(kBlock), kBlock, true, true},
        {"no magic", kMiB, 3 * uint64_t(kBlock), kBlock, false, false},
        {"block size 0", kMiB, 0, 0, true, false},
        {"block too small", kMiB, 2 * uint64_t(kBlock - 1), kBlock - 1, true, false},
        {"size not a multiple", kMiB, uint64_t(kBlock) + 1, kBlock, true, false},
        {"start past 4 GiB", 0x100000001ull, uint64_t(kBlock), kBlock, true, false},
        {"start + size overflows", 0x100000000ull, 0xFFFFFFFF00000000ull - 0xFFFFFFFF00000000ull % kBlock, kBlock,
         true, false},
    };
    for (const auto& c : cases) {
        auto h = HikvisionHeader(c.start, c.size, c.block);
        if (!c.magic) h[0x210] = 'X';
        // The source size is 1 TiB, so any rejected header falls back to the defaults with the
        // data end at that size.
        const auto a = CHikvisionAnalyser::DecodeHeader(h.data(), int64_t(1) << 40);
        EXPECT_EQ(a.fromHeader, c.fromHeader) << c.what;
        if (!c.fromHeader) {
            EXPECT_EQ(a.start, CHikvisionAnalyser::kDefaultDataStart) << c.what;
            EXPECT_EQ(a.blockSize, CHikvisionAnalyser::kDefaultBlockSize) << c.what;
            EXPECT_EQ(a.end, int64_t(1) << 40) << c.what;
        }
    }
    // The data end is the source size where that is smaller.
    const auto h = HikvisionHeader(kMiB, 12 * uint64_t(kBlock), kBlock);
    EXPECT_EQ(CHikvisionAnalyser::DecodeHeader(h.data(), 5 * kMiB).end, 5 * kMiB);
}

namespace {

// The 17-byte signature goes at offset 8; n is the segment count, s the segment size and x the
// index position, with a fixed 0x1000000 at offset 32.
std::vector<uint8_t> BrainaireHeader(const char* at8, uint64_t n, uint32_t s, uint64_t x) {
    std::vector<uint8_t> h(512, 0);
    std::memcpy(&h[8], at8, 17);
    WriteLE64(&h[32], 0x1000000);
    WriteLE64(&h[48], n);
    WriteLE32(&h[64], s);
    WriteLE64(&h[160], x);
    return h;
}

// An 80-byte index entry; its length field must be 80 for the entry to be used, and it carries no
// segment number, its position deciding that.
std::vector<uint8_t> BrainaireEntry(uint32_t length, uint32_t channel, uint32_t size, uint32_t start, uint32_t end) {
    std::vector<uint8_t> e(80, 0);
    WriteLE32(&e[0], length);
    WriteLE32(&e[8], channel);
    WriteLE32(&e[24], size);
    WriteLE32(&e[56], start);
    WriteLE32(&e[64], end);
    return e;
}

}  // namespace

TEST(HikvisionBrainaire, FastReadsTheIndexBackToFront) {
    TempDir dir;
    SparseImage image(dir.File("brainaire-fast.img"));
    const auto header = BrainaireHeader;
    const auto entry = BrainaireEntry;
    const int64_t size = 0x500000;
    // Entry 0 is the segment at 3 x s, entry 1 (length 81) is skipped, entry 2 is segment 1.
    std::vector<uint8_t> index = entry(80, 1, 0x8000, T0, T0 + 30);
    const auto e1 = entry(81, 1, 0x8000, T0, T0 + 30), e2 = entry(80, 2, 0x9000, T0 + 100, T0 + 130);
    index.insert(index.end(), e1.begin(), e1.end());
    index.insert(index.end(), e2.begin(), e2.end());
    image.Put(0x400000, index);
    const auto s3 = Junk(0x8000, 4), s1 = Junk(0x9000, 5);
    image.Put(0x300000, s3);
    image.Put(0x100000, s1);
    image.SetSize(size);

    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        size_t recordings;
    } cases[] = {
        {"valid", header("Brainaire-NVR-DEV", 3, 0x100000, 0x400000), 2},
        {"signature at byte 0", {}, 0},
        {"segment size 1000", header("Brainaire-NVR-DEV", 3, 1000, 0x400000), 0},
        {"segments past the index", header("Brainaire-NVR-DEV", 5, 0x100000, 0x400000), 0},
        {"n x s overflows", header("Brainaire-NVR-DEV", 1ull << 60, 0x100000, 0x400000), 0},
    };
    // This header carries the signature at byte 0 instead of offset 8 and must be refused.
    cases[1].header.assign(512, 0);
    std::memcpy(cases[1].header.data(), "Brainaire-NVR-DEV", 17);
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        image.Put(0, c.header);
        FamilyTaskRun run(image.Path(), size, dir.File("fast" + std::to_string(i++)), 2, 0);
        run.engine.StartParse();
        run.engine.LoadTask();
        const auto logs = run.target.LogTexts();
        // Every case without recordings must log the refusal, and the valid one must not.
        const bool refused = std::find(logs.begin(), logs.end(),
                                       "Maybe not Hikvision(Brainaire),please select other DVR type or deep "
                                       "analysis") != logs.end();
        EXPECT_EQ(refused, c.recordings == 0);
        ASSERT_EQ(run.engine.files.size(), c.recordings);
        if (c.recordings == 0) continue;
        ExpectRecordings(Sorted(run.Loaded()), {{1, T0, T0 + 30, 0x8000, {{0x300000, 0x8000}}},
                                                {2, T0 + 100, T0 + 130, 0x9000, {{0x100000, 0x9000}}}});
        for (const auto& [key, file] : run.engine.files) {
            auto out = run.Export(file, dir.File("out"));
            EXPECT_TRUE(out.bytes == (file.channel == 1 ? s3 : s1));
        }
    }
}

// An image cut inside the index keeps the entries on it, the cut one too as far as
// its fields lie on the source; an entry whose size reaches past the end is skipped.
TEST(HikvisionBrainaire, FastKeepsTheIndexOfACutImageWithinTheSource) {
    TempDir dir;
    SparseImage image(dir.File("brainaire-cut.img"));
    // Entry 2 starts at 0x400000 + 160; its end time at entry offset 64 fills bytes 64 to 67, so
    // 68 bytes hold every field the test sets.
    const int64_t size = 0x400000 + 2 * 80 + 68;  // entry 2 ends after its end time
    image.Put(0, BrainaireHeader("Brainaire-NVR-DEV", 3, 0x100000, 0x400000));
    // Segment 3 at 0x300000 with this size reaches far past the end, so it is the one skipped
    // entry.
    std::vector<uint8_t> index = BrainaireEntry(80, 1, 0x7FFFFFF0, T0, T0 + 30);  // segment 3
    for (const auto& e : {BrainaireEntry(80, 2, uint32_t(size - 0x200000), T0 + 100, T0 + 130),  // to the end
                          BrainaireEntry(80, 3, 0x9000, T0 + 200, T0 + 230)})
        index.insert(index.end(), e.begin(), e.end());
    image.Put(0x400000, index);
    const auto s1 = Junk(0x9000, 6);
    image.Put(0x100000, s1);
    image.SetSize(size);
    ::chmod(image.Path().c_str(), 0444);
    const auto before = FileFingerprint(image.Path());

    FamilyTaskRun run(image.Path(), size, dir.File("cut"), 2, 0);
    run.engine.StartParse();
    run.engine.LoadTask();
    ExpectRecordings(Sorted(run.Loaded()), {{2, T0 + 100, T0 + 130, size - 0x200000, {{0x200000, size - 0x200000}}},
                                            {3, T0 + 200, T0 + 230, 0x9000, {{0x100000, 0x9000}}}});
    const auto logs = run.target.LogTexts();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "1 index entries reach past the end of the source and were skipped"),
              logs.end());
    for (const auto& [key, file] : run.engine.files) {
        auto out = run.Export(file, dir.File("out"));
        EXPECT_EQ(out.result, 0);
        // Channel 2's range runs from 0x200000 to the end of the source, so its export is whatever
        // the image holds there.
        EXPECT_TRUE(out.bytes == (file.channel == 3 ? s1 : image.Bytes(0x200000, size - 0x200000)));
    }
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

TEST(HikvisionBrainaire, ProgramStreamProbe) {
    CTaskEngine engine;
    CHikvisionBrainaireAnalyser a(engine);
    const auto pack = PackHeader(0);
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> after;
        uint8_t kind;
        uint32_t length;
    } cases[] = {
        {"pack header then a packet", pack, {0, 0, 1, 0xE0}, 2, 20},
        {"pack header then junk", pack, {0, 0, 2, 0xE0}, 0, 20},
        {"map", ProgramStreamMap(P0), {0, 0, 1, 0xBA}, 1, 34},
        {"map of 2023 (past the year end)", ProgramStreamMap(PackTime(2023, 1, 1, 0, 0, 0)), {0, 0, 1}, 0, 0},
        {"map of month 13", ProgramStreamMap(PackTime(2021, 13, 1, 0, 0, 0)), {0, 0, 1}, 0, 0},
        {"video packet", VideoPes(std::vector<uint8_t>(100, 7), 0), {0, 0, 1, 0xE0}, 2, 114},
        {"no start code", {0, 0, 2, 0xBA, 0, 0}, {0, 0, 1}, 0, 0},
    };
    // Sets the upper year the probe accepts, which puts the 2023 map out of range.
    engine.settings.yearEnd = 2022;
    for (const auto& c : cases) {
        std::vector<uint8_t> buf = c.frame;
        buf.insert(buf.end(), c.after.begin(), c.after.end());
        // The 64 filler bytes after the following start code keep every probe within the buffer.
        buf.resize(buf.size() + 64, 0x55);
        FrameProbeResult r;
        a.ProbeFrame(r, 512, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        // The channel is 1 for every case, refused ones included.
        EXPECT_EQ(r.channel, 1) << c.what;
        if (c.kind) {
            // The video packet's length of 114 spans the whole packet, 14 bytes more than its
            // 100-byte payload.
            EXPECT_EQ(r.length, c.length) << c.what;
            EXPECT_EQ(r.time, c.kind == 1 ? P0 : 0u) << c.what;
        }
    }
    // Times 59 s apart continue a clip; 60 s apart, or earlier, start another.
    engine.head.parseType = 1;
    EXPECT_TRUE(a.IsSameClip(P0, PackedPlusSeconds(P0, 59)));
    EXPECT_FALSE(a.IsSameClip(P0, PackedPlusSeconds(P0, 60)));
    EXPECT_FALSE(a.IsSameClip(PackedPlusSeconds(P0, 1), P0));
    // Up to 3600 s apart two clips make one recording; one second more starts another.
    EXPECT_EQ(CHikvisionBrainaireAnalyser::IsSameRecording(engine, P0, PackedPlusSeconds(P0, 3600)), 1);
    EXPECT_EQ(CHikvisionBrainaireAnalyser::IsSameRecording(engine, P0, PackedPlusSeconds(P0, 3601)), 0);
}
