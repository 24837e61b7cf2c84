/*
 * Builds a sparse disk image in which six planted DHAV streams each fill a 32 KiB block closed by
 * a family-specific tail: a descriptor for DHFS or a trailer for CQFS. It then runs the task
 * engine over the image in fast and deep modes, each straight through and after a stop. It checks
 * the loaded recordings, the exported bytes and frame counts, a preview across a tail, and that
 * the read-only image is unchanged. BlockFamily holds what differs between the two families
 * (superblock writer, tail size and filler, time encoding), so one parameterised test covers both.
 * BlockImage places the blocks from kPlan and kWalked and derives the expected recordings. Further
 * tests cover DHFS descriptor rules, a task narrowed to a later range, refused superblocks, and
 * CQFS time handling by mode.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "analysers/dahua.h"
#include "analysers/dahua_cqfs.h"
#include "analysers/dahua_dhfs.h"
#include "common/bytes.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/image_tools.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

// DHFS (type 4) and CQFS (type 5): blocks that end in a descriptor or a trailer.

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
// Both families' superblocks name this block size: DHFS as 512-byte units times 64, CQFS directly
// in its block field.
constexpr int64_t kBlock = 0x8000;
// kWalked and kPlan each hold one entry per planted block.
constexpr int64_t kBlocks = 6;

// What a test plants in walked block k.
struct BlockPlan {
    // Channel written into the block's DHAV frames and carried by the expected recordings; in
    // kPlan tailChannel is always one less than this.
    uint32_t channel;
    uint8_t tailChannel;  // the channel byte of the descriptor or trailer
    uint32_t start;       // Unix time of the first frame; 5 frames a second
    // Units are indexes into TestStream; at 5 frames a second a block of count frames ends at
    // start + (count - 1) / 5, e.g. 20 frames end 3 s after the start.
    size_t first, count;  // units of the test stream
};

// Where each planted block lies among the walked blocks: the last three past the
// first MiB, so that a deep scan stopped after its first window has more to do.
const int kWalked[kBlocks] = {0, 1, 2, 40, 41, 42};

// Blocks 0 and 1 (channel 1, 10 s apart) form one recording, block 5 (two hours later) another,
// block 2 (channel 2) a third; blocks 3 and 4 (channel 3) are refused by the fast pass and only
// deep finds them as one recording.
const BlockPlan kPlan[kBlocks] = {
    {1, 0, T0, 0, 20},      {1, 0, T0 + 10, 20, 20}, {2, 1, T0 + 5, 0, 20},
    {3, 2, T0 + 20, 0, 10}, {3, 2, T0 + 22, 10, 10}, {1, 0, T0 + 7200, 25, 20},
};

struct BlockFamily {
    const char* name;
    uint8_t type;
    // For DHFS this is the data start 0x8000 plus the superblock's first block number 2 times
    // kBlock; for CQFS it equals the data offset written at byte 240 of its superblock.
    int64_t dataAt;  // where walked block 0 starts
    int64_t tail;    // descriptor or trailer bytes at each block's end
    // True where the tail holds plain Unix seconds (CQFS); otherwise FastTime converts times with
    // PackedTimeOf.
    bool unixFastTimes;
    std::function<void(SparseImage&)> superblock;
    // Writes the tail of walked block k (times in the fast encoding); blocks 3 and 4 are
    // refused by the fast pass, each for its own reason.
    std::function<void(std::vector<uint8_t>& tail, int k, uint32_t start, uint32_t end)> fill;
};

// The block number of the first data block goes to byte 56 after the common superblock is built;
// the data start passed is 0x8000 / 512 units.
std::vector<uint8_t> DhfsSuperblock(uint32_t unit, uint32_t unitsPerBlock, uint32_t firstBlock) {
    auto s = MakeRecorderSuperblock({RecorderKind::Dhfs, unit, unitsPerBlock, 8, 0x8000 / 512, 100});
    WriteLE32(&s[56], firstBlock);
    return s;
}

// 512 bytes with the signature at 0, a 32-bit offset at 216 that must lie below the data area, the
// 64-bit data offset at 240 and the 32-bit block size at 256.
std::vector<uint8_t> CqfsSuperblock(uint32_t below, uint64_t data, uint32_t block) {
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data(), "CQFS", 4);
    WriteLE32(&s[216], below);
    WriteLE64(&s[240], data);
    WriteLE32(&s[256], block);
    return s;
}

const BlockFamily kDhfs = {
    "DHFS", 4, 0x8000 + 2 * kBlock, CDahuaDhfsAnalyser::kDescriptorSize, false,
    [](SparseImage& image) { image.Put(CDahuaAnalyser::kSuperblockOffset, DhfsSuperblock(512, 64, 2)); },
    [](std::vector<uint8_t>& d, int k, uint32_t start, uint32_t end) {
        // The descriptor's block number counts from the first block 2, so walked block 40 is block
        // 42; it goes in the link fields and as the block's own number.
        const uint32_t n = uint32_t(kWalked[k]) + 2;
        d[12] = kPlan[k].tailChannel;
        WriteLE32(&d[16], start);
        WriteLE32(&d[20], end);
        WriteLE32(&d[28], n);
        WriteLE32(&d[36], n);
        WriteLE32(&d[52], k == 4 ? 0 : start);  // block 4: a time of 0
        WriteLE32(&d[56], end);
        // An own number differing from the walked one is refused, as the DescriptorRules case "own
        // number is not the walked one" shows.
        WriteLE32(&d[64], k == 3 ? n + 1 : n);  // block 3: copied from elsewhere
    },
};

const BlockFamily kCqfs = {
    "CQFS", 5, 0x10000, CDahuaCqfsAnalyser::kTrailerSize, true,
    [](SparseImage& image) { image.Put(0, CqfsSuperblock(0x200, 0x10000, uint32_t(kBlock))); },
    [](std::vector<uint8_t>& t, int k, uint32_t start, uint32_t end) {
        // Bits 6 and 7 of the channel byte are not part of the channel.
        t[0x1060] = uint8_t(kPlan[k].tailChannel | (k == 0 ? 0x40 : 0));
        // Block 3 gets a start of 0 here and block 4 an end of 0 on the next line, which is what
        // keeps them out of the fast result.
        WriteLE32(&t[0x1064], k == 3 ? 0 : start);
        WriteLE32(&t[0x1070], k == 4 ? 0 : end);
    },
};

struct BlockImage {
    const BlockFamily& family;
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    int64_t size = 0;
    std::vector<DhavStream> streams;

    // With fewer than 60 units the constructor returns before planting anything, so streams stays
    // empty and ok() is false.
    explicit BlockImage(const BlockFamily& f) : family(f) {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("blocks.img"));
        if (units.size() < 60) return;
        family.superblock(*image);
        for (int k = 0; k < kBlocks; ++k) {
            const BlockPlan& p = kPlan[k];
            DhavStream s(p.channel, 0, p.start, 5);
            s.Video(units, p.first, p.count);
            // The tail is written after the frames, into the last family.tail bytes of the same
            // block.
            image->Put(BlockAt(k), s.bytes);
            // Last frame's second, e.g. block 3 with 10 frames from T0 + 20 ends at T0 + 21.
            const uint32_t end = p.start + uint32_t((p.count - 1) / 5);
            std::vector<uint8_t> tail(size_t(family.tail), 0);
            family.fill(tail, k, FastTime(p.start), FastTime(end));
            image->Put(BlockAt(k) + kBlock - family.tail, tail);
            streams.push_back(std::move(s));
        }
        // The image ends with walked block 42: dataAt + 42 * kBlock + kBlock.
        size = BlockAt(kBlocks - 1) + kBlock;
        // The image is made read-only, and the final fingerprint check confirms the scans wrote
        // nothing.
        image->SetSize(size);
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !streams.empty(); }
    int64_t BlockAt(int k) const { return family.dataAt + kWalked[k] * kBlock; }
    uint32_t FastTime(uint32_t unix) const { return family.unixFastTimes ? unix : PackedTimeOf(unix); }

    // The recording of blocks: fast, their data areas; deep, their frames.
    PlantedRecording Of(const std::vector<int>& blocks, bool deep) const {
        // Fast recordings span each block's data area without its tail and take plan times in the
        // fast encoding; deep recordings span only the stream bytes and take the frames' own
        // times.
        PlantedRecording r;
        r.channel = kPlan[blocks.front()].channel;
        r.startTime = deep ? streams[size_t(blocks.front())].frames.front().time : FastTime(kPlan[blocks.front()].start);
        const auto& last = streams[size_t(blocks.back())];
        r.endTime = deep ? last.frames.back().time
                         : FastTime(kPlan[blocks.back()].start + uint32_t((kPlan[blocks.back()].count - 1) / 5));
        for (int k : blocks) {
            const int64_t n = deep ? streams[size_t(k)].Size() : kBlock - family.tail;
            r.ranges.push_back({BlockAt(k), n});
            r.size += n;
        }
        return r;
    }
    std::vector<PlantedRecording> Expected(bool deep) const {
        // The order is the load order: channel 1's two recordings, then channel 2's; channel 3
        // comes last and only in deep mode.
        std::vector<PlantedRecording> v = {Of({0, 1}, deep), Of({5}, deep), Of({2}, deep)};
        if (deep) v.push_back(Of({3, 4}, deep));
        return v;
    }
};

class DahuaBlocks : public ::testing::TestWithParam<const BlockFamily*> {};

}  // namespace

TEST_P(DahuaBlocks, FastAndDeepFindThePlantedRecordings) {
    BlockImage img(*GetParam());
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image->Path());
    // Per expected recording: blocks 0 and 1 give 20 + 20, blocks 5 and 2 give 20 each, and blocks
    // 3 and 4 give 10 + 10.
    const std::vector<int> frameCounts = {40, 20, 20, 20};
    enum { kFast, kFastStopped, kDeep, kDeepStopped };
    for (int form : {kFast, kFastStopped, kDeep, kDeepStopped}) {
        SCOPED_TRACE(form);
        const bool deep = form >= kDeep;
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("task" + std::to_string(form)),
                          GetParam()->type, deep ? 1 : 0, "dav");
        // A fast pass that was stopped cannot be continued: ContinueParse returns -1 and logs
        // exactly one line, so the form ends here.
        if (form == kFastStopped) {
            run.StartParseWithStop();
            // Records from the stopped start are dropped so that only the continue's log is
            // compared.
            run.target.records.clear();
            EXPECT_EQ(run.engine.ContinueParse(), -1);
            EXPECT_EQ(run.target.LogTexts(), std::vector<std::string>{"Continue fast analysis is not supported"});
            continue;
        }
        if (form == kDeepStopped) {
            run.StartParseWithStop();
            EXPECT_LT(run.engine.head.resumePosition, img.size);
            // The continue finishes the deep scan from resumePosition, after which the results
            // must match an unbroken run.
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
        }
        EXPECT_EQ(run.target.LogTexts().front(), AnalysisLogs(DvrSystemName(GetParam()->type), deep ? 1 : 0)[0]);
        run.engine.LoadTask();
        const auto expected = img.Expected(deep);
        ExpectRecordings(run.Loaded(), expected);
        EXPECT_EQ(run.engine.FormatFileTime(expected[0].startTime), "2021-07-01 12-00-00");
        EXPECT_EQ(run.engine.FormatFileDate(expected[0].startTime), "2021-07-01");
        auto exported = run.ExportLoaded(expected.size());
        ASSERT_EQ(exported.size(), expected.size());
        for (size_t i = 0; i < exported.size(); ++i) {
            EXPECT_EQ(exported[i].result, 0);
            EXPECT_TRUE(exported[i].bytes == RecordingBytes(*img.image, expected[i])) << i;
            if (form != kDeepStopped) {
                EXPECT_EQ(FfprobeFrameCount(exported[i].path, Codec::H264, "dhav"), frameCounts[i]) << i;
            }
        }
        if (form == kFast) {
            // Preview across the first block's descriptor or trailer, which is no part of it.
            const ClipFileRecord& file = run.engine.files.begin()->second;
            std::vector<uint8_t> buf(64, 0xEE);
            // End of block 0's data area: 64 bytes read from 32 before it must match the export,
            // which passes from block 0 straight into block 1's data.
            const int64_t data = kBlock - GetParam()->tail;
            run.engine.ReadPreviewStream(&file, uint64_t(data - 32), buf.data(), 64);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), exported[0].bytes.begin() + data - 32));
        }
        ExpectNothingToContinue(run);
    }
    // The fingerprint taken before the four runs must be unchanged after them.
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Families, DahuaBlocks, ::testing::Values(&kDhfs, &kCqfs),
                         [](const ::testing::TestParamInfo<const BlockFamily*>& info) {
                             // Test instances are named DHFS and CQFS after each family's name
                             // field.
                             return std::string(info.param->name);
                         });

TEST(DahuaDhfs, NarrowedTaskKeepsTheBlocksOfItsRange) {
    BlockImage img(kDhfs);
    ASSERT_TRUE(img.ok());
    // The range starts at walked block 4: the walk still begins at the first block, and
    // block numbers up to the range's end count.
    const int64_t start = img.BlockAt(4);
    // The task's length reaches from the range start to the image end, so the range covers walked
    // blocks 4 and 5.
    FamilyTaskRun run(img.image->Path(), img.size - start, img.dir.File("narrow"), 4, 0);
    TaskRecord r = run.engine.head;
    r.startOffset = start;
    // Only startOffset is changed in a copy of the task head; expecting all of Expected(false)
    // shows that blocks before the range still yield recordings.
    run.engine.CopyTaskRecord(r);
    run.engine.StartParse();
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.Expected(false));
}

// IsValidIndexEntry takes the first block number 2, the walked block number and the last block
// number 8; links must lie in [2, 8], except that the link at 32 may be 0, and the own number must
// equal the walked one.
TEST(DahuaDhfs, DescriptorRules) {
    ScanSettings settings;
    const uint32_t t = PackedTimeOf(T0);
    struct Case {
        const char* what;
        uint32_t link28, link32, link36, own;
        uint64_t walked;
        int zeroTimeAt;  // 0: none
        bool exceptionFlag;
        bool ok;
    } cases[] = {
        {"plain", 2, 5, 8, 4, 4, 0, false, true},
        {"link at 32 may be 0", 2, 0, 2, 4, 4, 0, false, true},
        {"link at 28 below the first block", 1, 0, 2, 4, 4, 0, false, false},
        {"link at 36 below the first block", 2, 0, 1, 4, 4, 0, false, false},
        {"link at 32 past the last block", 2, 9, 2, 4, 4, 0, false, false},
        {"link at 36 past the last block", 2, 0, 9, 4, 4, 0, false, false},
        {"own number is not the walked one", 2, 0, 2, 5, 4, 0, false, false},
        {"own number past the last block", 2, 0, 2, 9, 9, 0, false, false},
        {"own number the last block", 2, 0, 2, 8, 8, 0, false, true},
        {"time at 16 is 0", 2, 0, 2, 4, 4, 16, false, false},
        {"time at 56 is 0 with the exception flag", 2, 0, 2, 4, 4, 56, true, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d(size_t(CDahuaDhfsAnalyser::kDescriptorSize), 0);
        // All four time fields hold a valid packed time except the one zeroTimeAt names.
        for (int at : {16, 20, 52, 56}) WriteLE32(&d[size_t(at)], at == c.zeroTimeAt ? 0 : t);
        WriteLE32(&d[28], c.link28);
        WriteLE32(&d[32], c.link32);
        WriteLE32(&d[36], c.link36);
        WriteLE32(&d[64], c.own);
        settings.exceptionFlag = c.exceptionFlag;
        EXPECT_EQ(CDahuaDhfsAnalyser::IsValidIndexEntry(settings, d.data(), 2, c.walked, 8), c.ok) << c.what;
    }
}

TEST(DahuaBlocksSuperblock, RefusedSuperblocksSayWhy) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> superblock;
        bool refused;
    } cases[] = {
        {"DHFS", 4, DhfsSuperblock(512, 64, 2), false},
        {"DHFS block of 4096 bytes, all descriptor", 4, DhfsSuperblock(512, 8, 2), true},
        {"DHFS block of 4608 bytes", 4, DhfsSuperblock(512, 9, 2), false},
        {"DHFS without signature", 4, DhfsSuperblock(512, 64, 2), true},
        {"CQFS", 5, CqfsSuperblock(0x200, 0x10000, 0x8000), false},
        {"CQFS block of 8192 bytes, all trailer", 5, CqfsSuperblock(0x200, 0x10000, 8192), true},
        {"CQFS block of 8704 bytes", 5, CqfsSuperblock(0x200, 0x10000, 8704), false},
        {"CQFS block not a multiple of 512", 5, CqfsSuperblock(0x200, 0x10000, 0x8100), true},
        {"CQFS block of 0 bytes", 5, CqfsSuperblock(0x200, 0x10000, 0), true},
        {"CQFS offset at 216 not below the data area", 5, CqfsSuperblock(0x10000, 0x10000, 0x8000), true},
        {"CQFS data area past the source", 5, CqfsSuperblock(0x200, 0x40000, 0x8000), true},
        {"CQFS data area far past the source", 5, CqfsSuperblock(0x200, ~0ull, 0x8000), true},
        {"no CQFS signature", 5, CqfsSuperblock(0x200, 0x10000, 0x8000), true},
    };
    // Cases 3 and 12 are changed after construction: the DHFS signature byte at 328 is cleared and
    // the CQFS signature's first letter is replaced.
    cases[3].superblock[328] = 0;
    cases[12].superblock[0] = 'X';
    for (auto& c : cases) {
        TempDir dir;
        SparseImage image(dir.File("sb.img"));
        // DHFS superblocks go at kSuperblockOffset and CQFS ones at offset 0.
        image.Put(c.type == 4 ? CDahuaAnalyser::kSuperblockOffset : 0, c.superblock);
        image.SetSize(0x40000);
        FamilyTaskRun run(image.Path(), image.Size(), dir.File("task"), c.type, 0);
        run.engine.StartParse();
        const auto logs = run.target.LogTexts();
        const std::string line = c.type == 4 ? "Maybe not DHFS,please select other DVR type or deep analysis"
                                             : "Maybe not Dahua(CQFS),please select other DVR type or deep analysis";
        // Each refusal logs its family's line once, and accepted superblocks log it not at all.
        EXPECT_EQ(std::count(logs.begin(), logs.end(), line), c.refused ? 1 : 0) << c.what;
        // A walk that starts sends its first progress report.
        EXPECT_EQ(run.target.CountKind(kStatusScanProgress) > 0, !c.refused) << c.what;
    }
}

TEST(DahuaCqfs, TimeOperationsFollowTheMode) {
    // Mode 0 takes Unix seconds, mode 1 PackedTime values; mode 2 gives empty texts, a key of 0
    // and no time check.
    const uint32_t packed = PackedTimeOf(T0);
    struct Case {
        uint8_t mode;
        uint32_t t;
        const char* time;
        const char* date;
    } texts[] = {
        {0, T0, "2021-07-01 12-00-00", "2021-07-01"},
        {1, packed, "2021-07-01 12-00-00", "2021-07-01"},
        {0, 0, "unknown", "Date"},
        {1, 0, "unknown", "Date"},
        {2, T0, "", ""},
    };
    for (const auto& c : texts) {
        EXPECT_EQ(CDahuaCqfsAnalyser::TimeText(c.mode, c.t), c.time) << int(c.mode);
        EXPECT_EQ(CDahuaCqfsAnalyser::DateText(c.mode, c.t), c.date) << int(c.mode);
    }
    EXPECT_EQ(CDahuaCqfsAnalyser::ModeDateHourKey(0, T0), DateHourNumber(2021, 7, 1, 12));
    EXPECT_EQ(CDahuaCqfsAnalyser::ModeDateHourKey(1, packed), DateHourNumber(2021, 7, 1, 12));
    EXPECT_EQ(CDahuaCqfsAnalyser::ModeDateKey(0, T0), DateNumber(2021, 7, 1));
    EXPECT_EQ(CDahuaCqfsAnalyser::ModeDateKey(1, packed), DateNumber(2021, 7, 1));
    EXPECT_EQ(CDahuaCqfsAnalyser::ModeDateKey(2, T0), 0u);

    // 3600 s after the recording's start a clip may still join it; 3601 s opens a new one.
    CTaskEngine engine;
    struct Gap {
        uint8_t mode;
        uint32_t from, to;
        int same;
    } gaps[] = {
        {0, T0, T0 + 3600, 1},
        {0, T0, T0 + 3601, 0},
        {0, T0 + 1, T0, 0},
        {1, packed, PackedTimeOf(T0 + 3600), 1},
        {1, packed, PackedTimeOf(T0 + 3601), 0},
        // Across a month's end the elapsed time counts, not a 12-day month.
        {1, PackedTimeOf(1625097599), PackedTimeOf(1625097599 + 1800), 1},
        {0, 0, T0, 1},
        {2, T0, T0 + 99999, 1},
    };
    for (const auto& g : gaps) {
        engine.head.parseType = g.mode;
        EXPECT_EQ(CDahuaCqfsAnalyser::IsSameRecording(engine, g.from, g.to), g.same) << int(g.mode) << " " << g.to;
    }
    // Default settings refuse a 2009 time in mode 0, and in mode 1 a raw Unix value fails as a
    // packed one.
    ScanSettings settings;
    EXPECT_TRUE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 0, T0));
    EXPECT_FALSE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 0, 1230768000));  // 2009
    EXPECT_FALSE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 1, T0));           // no PackedTime
    EXPECT_TRUE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 1, packed));
    EXPECT_FALSE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 2, 0));
    EXPECT_TRUE(CDahuaCqfsAnalyser::ModeCheckTime(settings, 2, 5));
}
