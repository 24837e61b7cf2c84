/*
 * Exercises the Tiandy analyser (type 26) in fast and deep parse types on planted sparse images.
 * Fast mode reads index blocks at kIndex0 and kIndex1, one segment apart, and turns each
 * acceptable entry into a one-range recording. Deep mode scans for recording blocks whose trailers
 * carry plausible times, and writes a gap record for each long stretch without one. Tests compare
 * sorted loaded recordings, exports, preview bytes, logs and gap records, and check
 * stop-and-continue. Unit tests pin the rules of TrailerTimes and ProbeFrame.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "analysers/tiandy.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/tiandy_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMiB = 1048576;
constexpr int64_t kIndex0 = CTiandyAnalyser::kFirstIndex;
constexpr int64_t kIndex1 = kIndex0 + CTiandyAnalyser::kSegmentSize;
// Log prefix; fast mode's first line adds " Fast analysising ..." to it.
const std::string kSystem = "[26]  [ Tiandy ] DVR System";

// Orders by channel, start time and ranges, so that comparisons do not depend on load order;
// ranges separate two entries with the same channel and start.
std::vector<PlantedRecording> Sorted(std::vector<PlantedRecording> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.channel, a.startTime, a.ranges) < std::tie(b.channel, b.startTime, b.ranges);
    });
    return v;
}

struct IndexEntry {
    uint8_t channelByte;
    uint32_t start, end;
    uint32_t first, last;  // recording bytes from the block start
};

// Entry k lands in the 512-byte slot k + 1, so the block's first 512 bytes stay zero. Each entry
// holds the channel byte at 24, start and end times at 32 and 40, and first and last byte offsets
// from the block start at 88 and 96.
std::vector<uint8_t> IndexBlock(const std::vector<IndexEntry>& entries) {
    std::vector<uint8_t> b(size_t(CTiandyAnalyser::kIndexBlockSize), 0);
    for (size_t k = 0; k < entries.size(); ++k) {
        uint8_t* p = &b[(k + 1) * 512];
        p[24] = entries[k].channelByte;
        WriteLE32(p + 32, entries[k].start);
        WriteLE32(p + 40, entries[k].end);
        WriteLE32(p + 88, entries[k].first);
        WriteLE32(p + 96, entries[k].last);
    }
    return b;
}

// Two index blocks, each entry naming junk of its own on the image.
struct FastImage {
    TempDir dir;
    SparseImage image{dir.File("tiandy.img")};
    // The second block's last entry spans 0x400000..0x600000 from kIndex1, past this size, so it
    // is skipped as outside the source.
    int64_t size = kIndex1 + 0x500000;
    std::vector<PlantedRecording> expected;

    FastImage() {
        const std::vector<IndexEntry> first = {
            {0, T0, T0 + 600, 0x200000, 0x300000},
            // The same channel right behind it: a recording of its own all the same.
            {0, T0 + 600, T0 + 1200, 0x300000, 0x380000},
            {6, T0 + 60, T0 + 120, 0x400000, 0x480000},
            {255, T0, T0 + 1, 0x500000, 0x500400},  // channel 256 wraps to 0 in the file record
            {1, T0, T0 + 60, 0x1FFFFF, 0x280000},      // starts inside the index block
            {1, T0, T0 + 60, 0x600000, 0x40000000},    // ends at the segment's end
            {1, T0 + 60, T0 + 60, 0x600000, 0x700000},  // no time span
            {1, T0, T0 + 60, 0x700000, 0x700000},      // no bytes
            {1, 1104537600, T0, 0x600000, 0x700000},   // 2005
        };
        // The last entry's bytes run past the end of the image.
        const std::vector<IndexEntry> second = {{2, T0 + 3600, T0 + 4000, 0x200000, 0x300000},
                                                {2, T0 + 3600, T0 + 4000, 0x400000, 0x600000}};
        image.Put(kIndex0, IndexBlock(first));
        image.Put(kIndex1, IndexBlock(second));
        // Junk is seeded from the address, so every recording's bytes differ and exports can be
        // matched by content. Length is last - first of the entry, e.g. 0x300000 - 0x200000 =
        // 0x100000.
        auto plant = [&](uint32_t channel, uint32_t start, uint32_t end, int64_t at, int64_t length) {
            image.Put(at, Junk(size_t(length), uint32_t(at >> 12)));
            expected.push_back({channel, start, end, length, {{at, length}}});
        };
        // Channel is the entry's byte plus one: byte 0 gives channel 1, byte 6 gives 7 and byte 2
        // gives 3.
        plant(1, T0, T0 + 600, kIndex0 + 0x200000, 0x100000);
        plant(1, T0 + 600, T0 + 1200, kIndex0 + 0x300000, 0x80000);
        plant(7, T0 + 60, T0 + 120, kIndex0 + 0x400000, 0x80000);
        // Channel byte 255 + 1 wraps to 0.
        plant(0, T0, T0 + 1, kIndex0 + 0x500000, 0x400);
        plant(3, T0 + 3600, T0 + 4000, kIndex1 + 0x200000, 0x100000);
        expected = Sorted(expected);
        image.SetSize(size);
        ::chmod(image.Path().c_str(), 0444);
    }
};

}  // namespace

TEST(Tiandy, FastTurnsEachIndexEntryIntoARecording) {
    FastImage img;
    const auto before = FileFingerprint(img.image.Path());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("fast"), 26, 0);
    run.engine.StartParse();
    const auto logs = run.target.LogTexts();
    EXPECT_EQ(logs.front(), kSystem + " Fast analysising ...");
    // Exactly one entry, the second block's last, is counted as skipped outside the source.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Index entries outside the source skipped: 1"), logs.end());
    // Only accepted entries set the bounds: the refused entry with start 1104537600 does not
    // become the earliest time.
    EXPECT_EQ(run.engine.status.earliest, T0);
    EXPECT_EQ(run.engine.status.latest, T0 + 4000);
    run.engine.LoadTask();
    ExpectRecordings(Sorted(run.Loaded()), img.expected);
    // Exports come in load order, so each is matched by content against any expected recording.
    for (const auto& out : run.ExportLoaded(10)) {
        EXPECT_EQ(out.result, 0);
        const auto it = std::find_if(img.expected.begin(), img.expected.end(), [&](const PlantedRecording& r) {
            return RecordingBytes(img.image, r) == out.bytes;
        });
        EXPECT_NE(it, img.expected.end()) << out.relativePath;
    }
    EXPECT_EQ(run.engine.FormatFileTime(T0), "2021-07-01 12-00-00");
    ExpectNothingToContinue(run);
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(Tiandy, FastReadsOnlyIndexBlocksWhollyInsideTheRange) {
    FastImage img;
    // The range ends one byte before the second block's end: that block is not read.
    FamilyTaskRun run(img.image.Path(), kIndex1 + CTiandyAnalyser::kIndexBlockSize - 1, img.dir.File("short"), 26,
                      0);
    run.engine.StartParse();
    run.engine.LoadTask();
    auto want = img.expected;
    std::erase_if(want, [](const PlantedRecording& r) { return r.channel == 3; });
    ExpectRecordings(Sorted(run.Loaded()), want);
}

TEST(Tiandy, FastStoppedAfterASegmentContinuesWithTheNext) {
    FastImage img;
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("stop"), 26, 0);
    run.StartParseWithStop();
    // Stopping after the first segment resumes at the second index block, with the first block's
    // four recordings already stored.
    EXPECT_EQ(run.engine.head.resumePosition, kIndex1);
    run.engine.LoadTask();
    EXPECT_EQ(run.engine.files.size(), 4u);
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(Sorted(run.Loaded()), img.expected);
    ExpectNothingToContinue(run);
}

namespace {

struct DeepImage {
    TempDir dir;
    SparseImage image{dir.File("tiandy-deep.img")};
    int64_t size = 8 * kMiB;
    std::vector<PlantedRecording> expected;
    std::vector<std::pair<int64_t, int64_t>> gaps;

    DeepImage() {
        // Junk covers the whole image, so deep mode must tell blocks apart from random bytes.
        image.Put(0, Junk(size_t(size), 3));
        // Plants a block of m bytes whose trailer is c bytes long; the recording runs from at +
        // 120 for m - c - 120 bytes. Zero times are dropped before taking min and max. The return
        // is the next 512-byte boundary: m = 0x40001 gives (0x40001 + 511) / 512 * 512 = 0x40200
        // bytes on.
        auto plant = [&](int64_t at, uint32_t m, uint32_t c, std::vector<uint32_t> times) {
            image.Put(at, TiandyBlock(Junk(m, uint32_t(at)), c, times));
            std::erase(times, 0u);
            const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
            const int64_t length = int64_t(m) - c - 120;
            expected.push_back({1, *lo, *hi, length, {{at + 120, length}}});
            return at + (int64_t(m) + 511) / 512 * 512;
        };
        // The first block lies 2 MiB in: a gap of exactly 2 MiB gets no record.
        int64_t end = plant(2 * kMiB, 0x40000, 4096, {T0 + 30, T0, 0, T0 + 59});
        // Right behind it, ending off a sector boundary: the next starts at the boundary after.
        end = plant(end, 0x40001, 1000, {T0 + 100});
        // 2 MiB and one sector later: a gap record.
        const int64_t third = end + 2 * kMiB + 512;
        gaps.push_back({end, third});
        end = plant(third, 0x50000, 8192, {T0 + 7200, T0 + 7300});
        // A block too short, and one whose trailer repeats no length: both passed over.
        auto shortBlock = TiandyBlock(Junk(0x40000, 9), 4096, {T0});
        // Overwrites the word at offset 80 with 0x3FFFF, making the block too short to be taken.
        WriteLE32(&shortBlock[80], 0x3FFFF);
        image.Put(end, shortBlock);
        auto noLength = TiandyBlock(Junk(0x40000, 10), 4096, {T0});
        // The trailer begins 4096 bytes before the block's end; its word at +4 no longer repeats
        // the trailer length 4096.
        WriteLE32(&noLength[0x40000 - 4096 + 4], 4095);
        image.Put(end + 0x40000, noLength);
        // Neither bad block counts as a recording, so the final gap runs from the third block's
        // end to the image end.
        gaps.push_back({end, size});
        image.SetSize(size);
        ::chmod(image.Path().c_str(), 0444);
    }

    // The gap records of a task, deciphered.
    static std::vector<std::pair<int64_t, int64_t>> GapRecords(FamilyTaskRun& run) {
        auto& f = run.engine.store->File(CTaskMapStore::kAttr002);
        std::vector<uint8_t> buf(size_t(f.Length()), 0);
        run.engine.store->ReadDecipheredAt(f, 0, buf.data(), int32_t(buf.size()), 16);
        std::vector<std::pair<int64_t, int64_t>> out;
        for (size_t k = 0; k + 16 <= buf.size(); k += 16)
            out.push_back({int64_t(ReadLE64(&buf[k])), int64_t(ReadLE64(&buf[k + 8]))});
        // A length not divisible by 16 would mean a partial record.
        EXPECT_EQ(buf.size() % 16, 0u);
        return out;
    }
};

}  // namespace

TEST(Tiandy, DeepFindsRecordingBlocksAndTheGapsBetweenThem) {
    DeepImage img;
    const auto before = FileFingerprint(img.image.Path());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("deep"), 26, 1);
    run.engine.StartParse();
    EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(kSystem, 1));
    EXPECT_EQ(DeepImage::GapRecords(run), img.gaps);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.expected);
    const auto exported = run.ExportLoaded(3);
    ASSERT_EQ(exported.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(exported[i].result, 0);
        // Every recording is channel 1, and its export path starts with the channel folder and
        // then the date folder.
        EXPECT_EQ(exported[i].relativePath.substr(0, 20), "channel1/2021-07-01/");
        EXPECT_TRUE(exported[i].bytes == RecordingBytes(img.image, img.expected[i]));
    }
    // Preview reads the same bytes.
    const auto& file = run.engine.files.begin()->second;
    std::vector<uint8_t> buf(100, 0);
    run.engine.ReadPreviewStream(&file, 50, buf.data(), 100);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), exported[0].bytes.begin() + 50));
    ExpectNothingToContinue(run);
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(Tiandy, DeepStoppedAndContinuedAppendsToTheTaskFiles) {
    DeepImage img;
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("stop"), 26, 1);
    run.StartParseWithStop();
    run.engine.LoadTask();
    // The stopped parse found no block yet, so nothing is loaded.
    EXPECT_TRUE(run.engine.files.empty());
    // The first window held no block and spans less than the gap to the first.
    EXPECT_TRUE(DeepImage::GapRecords(run).empty());
    // Continuing appends the rest: all three recordings and both gaps then appear.
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.expected);
    EXPECT_EQ(DeepImage::GapRecords(run), img.gaps);
    // Unlike Tamron, time 0 formats as "unknown" and its date as "Date".
    EXPECT_EQ(run.engine.FormatFileTime(0), "unknown");
    EXPECT_EQ(run.engine.FormatFileDate(0), "Date");
}

// Trailer layout: c at 4, used length at 20, entry count at 32, entry size at 36, entries from 44
// with an LE32 time at each entry's start. Valid needs count * size + 12 <= used, 32 + used <= c,
// entries of at least 4 bytes and one plausible time. With c = 256, used 224 fits and 225 does
// not; two 8-byte entries need 28, so 27 fails. Start and end are the least and greatest plausible
// times.
TEST(TiandyTrailer, TimesOfValidTrailersOnly) {
    CTaskEngine engine;
    CTiandyAnalyser a(engine);
    struct Case {
        const char* what;
        uint32_t c;         // trailer length
        uint32_t atFour;    // 0: c
        uint32_t count, entrySize;
        uint32_t used;      // 0: count * entrySize + 12
        std::vector<uint32_t> times;
        bool valid;
        uint32_t start, end;
    } cases[] = {
        {"two times", 256, 0, 2, 8, 0, {T0 + 5, T0}, true, T0, T0 + 5},
        {"an implausible time left out", 256, 0, 3, 8, 0, {T0 + 5, 1104537600, T0 + 9}, true, T0 + 5, T0 + 9},
        {"no plausible time", 256, 0, 1, 8, 0, {1104537600}, false, 0, 0},
        {"length not repeated", 256, 255, 1, 8, 0, {T0}, false, 0, 0},
        {"no entries", 256, 0, 0, 8, 12, {}, false, 0, 0},
        {"entry size 0", 256, 0, 1, 0, 12, {}, false, 0, 0},
        {"used length short of the entries", 256, 0, 2, 8, 27, {T0, T0}, false, 0, 0},
        {"used length past the trailer", 256, 0, 2, 8, 225, {T0, T0}, false, 0, 0},
        {"used length just fits", 256, 0, 2, 8, 224, {T0, T0 + 1}, true, T0, T0 + 1},
        {"entries of 4 bytes", 256, 0, 3, 4, 0, {T0 + 2, T0 + 1, T0 + 3}, true, T0 + 1, T0 + 3},
        // An entry shorter than its time holds none: reading one would run into the next.
        {"entries of 3 bytes", 256, 0, 4, 3, 0, {}, false, 0, 0},
        {"entries of 1 byte", 256, 0, 100, 1, 0, {}, false, 0, 0},
        {"1-byte entries up to the trailer's end", 256, 0, 212, 1, 224, {}, false, 0, 0},
        // count x size is 2^32 + 128: cut to 32 bits it would fit the used length.
        {"count x size beyond 32 bits", 256, 0, 0x80, 0x2000001, 140, {T0}, false, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> t(c.c, 0);
        WriteLE32(&t[4], c.atFour ? c.atFour : c.c);
        // Used length 0 in a case means the tightest fit, count * entrySize + 12.
        WriteLE32(&t[20], c.used ? c.used : c.count * c.entrySize + 12);
        WriteLE32(&t[32], c.count);
        WriteLE32(&t[36], c.entrySize);
        for (size_t k = 0; k < c.times.size(); ++k) WriteLE32(&t[44 + k * c.entrySize], c.times[k]);
        // Short entries get plausible times written across the whole trailer, so only the size
        // rule can refuse them.
        if (c.entrySize > 0 && c.entrySize < 4) {
            // Plausible time bytes across the short entries: none of them may count.
            for (size_t k = 44; k + 4 <= t.size(); k += 4) WriteLE32(&t[k], T0);
        }
        // Starting at 1 shows whether the call wrote start and end; they are checked only on
        // success.
        uint32_t start = 1, end = 1;
        EXPECT_EQ(a.TrailerTimes(t.data(), c.c, start, end), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(start, c.start) << c.what;
            EXPECT_EQ(end, c.end) << c.what;
        }
    }
}

// Frame header: frame length at 4, payload length at 20, a start code ending at 35, NAL byte at
// 36. The next header follows at offset frame with the same layout. Rules from the cases: payload
// 5..2 MiB, frame at least payload + 32, next frame at least next payload + 32 (131 < 132 fails),
// next payload nonzero. 0x65 gives kind 1, 0x41 kind 2.
TEST(TiandyProbe, FrameRules) {
    CTaskEngine engine;
    CTiandyAnalyser a(engine);
    struct Case {
        const char* what;
        uint32_t frame, payload;
        uint8_t nal;
        uint32_t nextFrame, nextPayload;
        uint8_t kind;
    } cases[] = {
        {"key frame", 400, 300, 0x65, 200, 100, 1},
        {"other frame", 400, 300, 0x41, 200, 100, 2},
        {"payload 4", 400, 4, 0x65, 200, 100, 0},
        {"payload 5", 400, 5, 0x65, 200, 100, 1},
        {"payload over 2 MiB", 0x200000, 0x200001, 0x65, 200, 100, 0},
        {"frame shorter than payload + 32", 331, 300, 0x65, 200, 100, 0},
        {"frame exactly payload + 32", 332, 300, 0x65, 200, 100, 1},
        {"next frame too short", 400, 300, 0x65, 131, 100, 0},
        {"next payload 0", 400, 300, 0x65, 200, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(4096, 0);
        WriteLE32(&buf[4], c.frame);
        WriteLE32(&buf[20], c.payload);
        buf[35] = 1;
        buf[36] = c.nal;
        // The next header is written only when it fits the 4096-byte buffer; the 2 MiB case is
        // refused by its payload length anyway.
        if (c.frame + 24 <= buf.size()) {
            WriteLE32(&buf[c.frame + 4], c.nextFrame);
            WriteLE32(&buf[c.frame + 20], c.nextPayload);
        }
        FrameProbeResult r;
        a.ProbeFrame(r, 8192, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind != 0) {
            EXPECT_EQ(r.length, c.frame) << c.what;
            EXPECT_EQ(r.channel, 1) << c.what;
            // ProbeFrame reports no time and always channel 1.
            EXPECT_EQ(r.time, 0u) << c.what;
        }
    }
}
