/*
 * Tests the Dahua family analyser shared by video types 3, 17, 19, 20 and 21. The fast pass reads
 * a superblock and 32-byte index entries that map data blocks to recordings, and the tests check
 * its superblock and entry rules and its reading of the index sector's padding entries. The deep
 * pass chains 4 KiB chunks into recordings by DHAV sequence numbers, checked in one run, after one
 * stop and when stopped at every chunk. Lower-level tests cover frame probing, the deep header
 * test, the per-chunk scan record, corrupt chunk records in the task file during a rebuild, and
 * random hostile images. Each fixture builds a read-only sparse image with its expected
 * recordings, and scans must leave its fingerprint unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "analysers/dahua.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/image_tools.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kBlock = 0x8000;
// The superblock names both offsets in 512-byte units: kIndexAt / 512 = 64 and kDataAt / 512 =
// 128.
constexpr int64_t kIndexAt = 0x8000;
constexpr int64_t kDataAt = 0x10000;

// The index start goes to byte 68 and the first block number to byte 56 on top of the common
// superblock.
std::vector<uint8_t> DahuaSuperblock(uint32_t unit, uint32_t unitsPerBlock, uint32_t indexStart, uint32_t dataStart,
                                     uint32_t entries, uint32_t firstBlock = 0) {
    auto s = MakeRecorderSuperblock({RecorderKind::Dhfs, unit, unitsPerBlock, 8, dataStart, entries});
    WriteLE32(&s[56], firstBlock);
    WriteLE32(&s[68], indexStart);
    return s;
}

// 32 bytes: state at 0, channel byte at 1, packed start at 4, end at 8, a link of 1 at 12 (within
// any nonzero count) and the link at 20.
std::vector<uint8_t> IndexEntry(uint8_t state, uint8_t channelByte, uint32_t start, uint32_t end,
                                uint32_t link20 = 0) {
    std::vector<uint8_t> e(32, 0);
    e[0] = state;
    e[1] = channelByte;
    WriteLE32(&e[4], start);
    WriteLE32(&e[8], end);
    WriteLE32(&e[12], 1);
    WriteLE32(&e[20], link20);
    return e;
}

int FfprobeDhav(const std::string& path) { return FfprobeFrameCount(path, Codec::H264, "dhav"); }

// Index entries, one per 32 KiB data block, each block holding DHAV frames of its
// channel: channel 1 in blocks 0 and 1 (one recording) and 6 (two hours later),
// channel 2 in block 2; entries 3 to 5 refused (states 0 and 3, a link beyond the
// entry count), entry 7 names a block past the source's end.
struct FastImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    // Seven blocks fit, so entry 7's block begins exactly at the source end and is skipped, which
    // gives the one skipped-entry log line.
    int64_t size = kDataAt + 7 * kBlock;
    std::vector<PlantedRecording> expected;
    std::vector<int> frameCounts;

    FastImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("dahua.img"));
        if (units.size() < 60) return;
        image->Put(CDahuaAnalyser::kSuperblockOffset, DahuaSuperblock(512, 64, kIndexAt / 512, kDataAt / 512, 8));
        struct Block {
            uint8_t state, channelByte;
            uint32_t channel, start;
            size_t first, count;
            uint32_t link20;
        } blocks[] = {
            {1, 0x00, 1, T0, 0, 25, 0},         {2, 0x20, 1, T0 + 25, 25, 25, 8}, {1, 0x01, 2, T0 + 5, 0, 25, 0},
            {0, 0x00, 1, T0 + 60, 0, 25, 0},     {3, 0x00, 1, T0 + 60, 0, 25, 0}, {1, 0x00, 1, T0 + 60, 0, 25, 9},
            {1, 0x00, 1, T0 + 7200, 50, 10, 0}, {1, 0x00, 1, T0 + 7300, 0, 10, 0},
        };
        for (size_t i = 0; i < 8; ++i) {
            const Block& b = blocks[i];
            DhavStream s(b.channel, 0, b.start, 5);
            s.Video(units, b.first, b.count);
            // The frames' times are already packed, so the end needs no PackedTimeOf, unlike the
            // start.
            const uint32_t end = s.frames.back().time;
            image->Put(kIndexAt + int64_t(i) * 32,
                       IndexEntry(b.state, b.channelByte, PackedTimeOf(b.start), end, b.link20));
            // Entry 7 gets no data, since its block lies past the image size.
            if (i < 7) image->Put(kDataAt + int64_t(i) * kBlock, s.bytes);
        }
        image->SetSize(size);
        ::chmod(image->Path().c_str(), 0444);
        auto at = [](int i) { return kDataAt + i * kBlock; };
        // Entries 0 and 1 run from T0 to T0 + 29 (50 frames at 5 a second); entry 6's 10 frames
        // end 1 s after T0 + 7200; entry 2's 25 frames run from T0 + 5 to T0 + 9.
        expected = {
            {1, PackedTimeOf(T0), PackedTimeOf(T0 + 29), 2 * kBlock, {{at(0), 2 * kBlock}}},
            {1, PackedTimeOf(T0 + 7200), PackedTimeOf(T0 + 7201), kBlock, {{at(6), kBlock}}},
            {2, PackedTimeOf(T0 + 5), PackedTimeOf(T0 + 9), kBlock, {{at(2), kBlock}}},
        };
        frameCounts = {50, 10, 25};
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(DahuaFamily, FastReadsTheIndexOfEveryTypeOfTheFamily) {
    FastImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image->Path());
    for (uint8_t type : {3, 17, 19, 20, 21}) {
        SCOPED_TRACE(int(type));
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("fast" + std::to_string(type)), type, 0, "dav");
        run.engine.StartParse();
        EXPECT_EQ(run.engine.status.earliest, PackedTimeOf(T0));
        // A finished fast pass leaves resumePosition at the image size.
        EXPECT_EQ(run.engine.head.resumePosition, img.size);
        const auto logs = run.target.LogTexts();
        const auto want = AnalysisLogs(DvrSystemName(type), 0);
        EXPECT_EQ(logs.front(), want[0]);
        EXPECT_EQ(logs.back(), want[2]);
        EXPECT_NE(std::find(logs.begin(), logs.end(),
                            "1 index entries point to blocks outside the source and were skipped"),
                  logs.end());
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        // Export and preview are checked for type 3 only; the other types only have to load the
        // same recordings.
        if (type != 3) continue;

        EXPECT_EQ(run.engine.FormatFileTime(PackedTimeOf(T0)), "2021-07-01 12-00-00");
        auto exported = run.ExportLoaded(3);
        ASSERT_EQ(exported.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(exported[i].result, 0);
            EXPECT_TRUE(exported[i].bytes == RecordingBytes(*img.image, img.expected[i])) << i;
            EXPECT_EQ(FfprobeDhav(exported[i].path), img.frameCounts[i]) << i;
        }
        // The path is built from the channel, the start date, and the start and end times in the
        // FormatFileTime form, followed by #0.
        EXPECT_EQ(exported[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-00-29#0.dav");
        // Preview: across the block border and past the end (untouched).
        const ClipFileRecord& file = run.engine.files.begin()->second;
        std::vector<uint8_t> buf(64, 0xEE);
        // kBlock - 32 straddles the border between data blocks 0 and 1 of the first recording.
        run.engine.ReadPreviewStream(&file, kBlock - 32, buf.data(), 64);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), exported[0].bytes.begin() + kBlock - 32));
        std::fill(buf.begin(), buf.end(), 0xEE);
        // Offset 2 * kBlock is the recording's total size, so nothing may be written into the
        // buffer.
        run.engine.ReadPreviewStream(&file, 2 * kBlock, buf.data(), 64);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 64);
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}

TEST(DahuaFamily, SuperblockRules) {
    struct Case {
        const char* what;
        uint32_t unit, unitsPerBlock, entries;
        bool signature;
        bool ok;
    } cases[] = {
        {"plain", 512, 64, 8, true, true},
        {"no signature", 512, 64, 8, false, false},
        {"unit 0", 0, 64, 8, true, false},
        {"unit not a multiple of 512", 768, 64, 8, true, false},
        {"block size 0", 512, 0, 8, true, false},
        {"block size 10 MiB", 512, 20480, 8, true, true},
        {"block size above 10 MiB", 512, 20481, 8, true, false},
        {"no entries", 512, 64, 0, true, false},
        {"index of 0x1F400000 bytes", 512, 64, 0x1F400000 / 32, true, true},
        {"larger index", 512, 64, 0x1F400000 / 32 + 1, true, false},
        {"block size overflowing 32 bits", 0x10000, 0x10000, 8, true, false},
    };
    for (const auto& c : cases) {
        // The index lies at unit 64 and the data area at unit 128.
        auto s = DahuaSuperblock(c.unit, c.unitsPerBlock, 64, 128, c.entries);
        if (!c.signature) s[328] = 0;
        CDahuaAnalyser::Superblock sb;
        EXPECT_EQ(CDahuaAnalyser::ParseSuperblock(s.data(), sb), c.ok) << c.what;
    }

    // A refused superblock says so once and makes no recording.
    TempDir dir;
    SparseImage image(dir.File("bad.img"));
    // Unit 768 is refused, so the scan logs the filesystem error once and LoadTask finds no files.
    image.Put(CDahuaAnalyser::kSuperblockOffset, DahuaSuperblock(768, 64, 64, 128, 8));
    image.SetSize(0x40000);
    FamilyTaskRun run(image.Path(), image.Size(), dir.File("task"), 3, 0);
    run.engine.StartParse();
    const auto logs = run.target.LogTexts();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Filesystem error,please select other DVR type or deep analysis"),
              1);
    run.engine.LoadTask();
    EXPECT_TRUE(run.engine.files.empty());
}

TEST(DahuaFamily, IndexEntryRules) {
    ScanSettings settings;
    const uint32_t t = PackedTimeOf(T0);
    // IsValidIndexEntry is called with an entry count of 8; links at 12, 20 and 24 above 8 are
    // refused, and only states 1 and 2 pass.
    struct Case {
        const char* what;
        uint8_t state;
        uint32_t start, end, link12, link20, link24;
        bool exceptionFlag;
        bool ok;
    } cases[] = {
        {"state 1", 1, t, t, 8, 8, 8, false, true},
        {"state 2", 2, t, t, 0, 0, 0, false, true},
        {"state 0", 0, t, t, 0, 0, 0, false, false},
        {"state 3", 3, t, t, 0, 0, 0, false, false},
        {"link at 12 beyond the count", 1, t, t, 9, 0, 0, false, false},
        {"link at 24 beyond the count", 1, t, t, 0, 0, 9, false, false},
        {"year 2009", 1, PackedTimeOf(1230768000), t, 0, 0, 0, false, false},
        {"month 13", 1, t, (21u << 26) | (13u << 22) | (1u << 17), 0, 0, 0, false, false},
        {"time 0", 1, 0, t, 0, 0, 0, false, false},
        // Time 0 reads as the year 2000, before the year start, whatever the flag says.
        {"time 0 with the exception flag", 1, 0, t, 0, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        settings.exceptionFlag = c.exceptionFlag;
        std::vector<uint8_t> e(32, 0);
        e[0] = c.state;
        WriteLE32(&e[4], c.start);
        WriteLE32(&e[8], c.end);
        WriteLE32(&e[12], c.link12);
        WriteLE32(&e[20], c.link20);
        WriteLE32(&e[24], c.link24);
        EXPECT_EQ(CDahuaAnalyser::IsValidIndexEntry(settings, e.data(), 8), c.ok) << c.what;
    }
    // With a year start of 2000 and the flag set, time 0 passes.
    settings.yearStart = 2000;
    settings.exceptionFlag = 1;
    EXPECT_TRUE(CDahuaAnalyser::FamilyCheckTime(settings, 0));
    settings.exceptionFlag = 0;
    // The same time 0 fails without the flag even at a year start of 2000.
    EXPECT_FALSE(CDahuaAnalyser::FamilyCheckTime(settings, 0));
}

// The index is read to the end of its last sector: entries of the padding behind the
// last counted entry are tested like the others, entries past that sector are not read.
TEST(DahuaFamily, FastTestsThePaddingEntriesOfTheIndexSector) {
    TempDir dir;
    SparseImage image(dir.File("padding.img"));
    // The image holds 17 blocks, so entry 16's block exists and can be left out only because its
    // entry lies past the index sector.
    const int64_t size = kDataAt + 17 * kBlock;
    // With three entries the index takes 96 bytes, and its one 512-byte sector holds entries 0 to
    // 15; entries 1 and 2 stay zero and are refused on state 0.
    image.Put(CDahuaAnalyser::kSuperblockOffset, DahuaSuperblock(512, 64, kIndexAt / 512, kDataAt / 512, 3));
    auto entry = [&](int i, uint8_t channelByte, uint32_t start, uint32_t link20 = 0) {
        image.Put(kIndexAt + i * 32,
                  IndexEntry(1, channelByte, PackedTimeOf(start), PackedTimeOf(start + 10), link20));
    };
    entry(0, 0, T0);
    entry(3, 1, T0 + 100);     // padding
    // A link of 4 exceeds the three counted entries, so this padding entry is refused.
    entry(4, 1, T0 + 200, 4);  // padding, a link beyond the three entries
    entry(15, 2, T0 + 300);    // the last padding entry of the sector
    entry(16, 2, T0 + 400);    // past the index's sector
    image.SetSize(size);
    ::chmod(image.Path().c_str(), 0444);
    const auto before = FileFingerprint(image.Path());

    FamilyTaskRun run(image.Path(), size, dir.File("task"), 3, 0, "dav");
    run.engine.StartParse();
    run.engine.LoadTask();
    auto block = [](int i, uint32_t channel, uint32_t start) {
        return PlantedRecording{channel, PackedTimeOf(start), PackedTimeOf(start + 10), kBlock,
                                {{kDataAt + i * kBlock, kBlock}}};
    };
    // Channels follow the channel byte plus one: bytes 0, 1 and 2 give channels 1, 2 and 3.
    ExpectRecordings(run.Loaded(), {block(0, 1, T0), block(3, 2, T0 + 100), block(15, 3, T0 + 300)});
    EXPECT_EQ(FileFingerprint(image.Path()), before);
}

namespace {

// Deep tests set head.blockSize to this chunk size.
constexpr int64_t kChunk = 4096;

// Rounds up to a multiple of unit, e.g. RoundUp(5000, 4096) = 8192.
int64_t RoundUp(int64_t v, int64_t unit) { return (v + unit - 1) / unit * unit; }

// Frames at their place on the image.
struct PlacedFrames {
    std::vector<DhavFramePlanted> frames;
    // Puts the stream's bytes [from, to) at `at` and records the frames starting there.
    void Place(SparseImage& image, const DhavStream& s, int64_t from, int64_t to, int64_t at) {
        image.Put(at, std::vector<uint8_t>(s.bytes.begin() + from, s.bytes.begin() + to));
        for (auto f : s.frames) {
            if (f.offset < from || f.offset >= to) continue;
            f.offset += at - from;
            frames.push_back(f);
        }
    }
    // Times of the first and the last video frame whose header lies whole in a chunk.
    std::pair<uint32_t, uint32_t> ChunkTimes(int64_t chunk) const {
        uint32_t first = 0, last = 0;
        for (const auto& f : frames) {
            if (f.offset / kChunk != chunk || f.offset % kChunk + 20 > kChunk) continue;
            if (first == 0) first = f.time;
            last = f.time;
        }
        return {first, last};
    }
};

// Chunk runs of 4 KiB chunks: A (channel 1) over adjacent chunks; B (channel 2) with
// its third chunk two chunks further on and C (channel 3) in between; D (channel 1)
// whose sequence numbers restart at a chunk border. A recording's times come from its
// chunks' first and last video frames, taken from the side that touches the recording
// where a chunk holds a break (zeros after the last frame).
struct DeepImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    int64_t size = 0;
    PlacedFrames placed;
    std::vector<PlantedRecording> expected;  // in load order
    std::vector<int> frameCounts;

    // The recording of a chunk run; endsWithBreak: its last chunk (of several) has a break,
    // opensWithBreak: its first has one.
    PlantedRecording Chunks(const std::vector<int64_t>& chunks, bool endsWithBreak, bool opensWithBreak = false) {
        PlantedRecording r;
        const auto [first, firstLast] = placed.ChunkTimes(chunks.front());
        const auto [lastFirst, last] = placed.ChunkTimes(chunks.back());
        r.startTime = opensWithBreak ? firstLast : first;
        r.endTime = endsWithBreak ? lastFirst : last;
        for (int64_t c : chunks) {
            const int64_t n = std::min(kChunk, size - c * kChunk);
            if (!r.ranges.empty() && r.ranges.back().first + r.ranges.back().second == c * kChunk)
                r.ranges.back().second += n;
            else
                r.ranges.push_back({c * kChunk, n});
            r.size += n;
        }
        // The recording's channel is that of the first frame placed in its first chunk.
        for (const auto& f : placed.frames)
            if (f.offset / kChunk == chunks.front()) {
                r.channel = f.channel;
                break;
            }
        return r;
    }

    DeepImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("deep.img"));
        if (units.size() < 60) return;
        // Chunk 0 holds junk, so A starts at chunk 1.
        image->Put(0, Junk(kChunk));

        // A: channel 1 from chunk 1; a filler ends exactly at a chunk end.
        DhavStream a(1, 1000, T0);
        a.Video(units, 0, 12);
        // The filler ends at the first chunk border at least 32 bytes on, so frame 13 starts a
        // chunk; A has 12 + 18 = 30 frames.
        a.FillTo(RoundUp(a.Size() + 32, kChunk));
        a.Video(units, 12, 18);
        placed.Place(*image, a, 0, a.Size(), kChunk);
        const int64_t aChunks = RoundUp(a.Size(), kChunk) / kChunk;

        // B: channel 2, its third chunk written two chunks further on; a frame header is
        // cut 12 bytes before the end of its second chunk. C: channel 3, in between.
        const int64_t x = 1 + aChunks + 1;
        DhavStream b(2, 5000, T0 + 100);
        b.Video(units, 0, 10);
        // The filler stops 12 bytes short of the second chunk's end, so the next header starts
        // there and is cut by the border.
        b.FillTo(2 * kChunk - 12);
        b.Video(units, 10, 20);
        placed.Place(*image, b, 0, 2 * kChunk, x * kChunk);
        // B's bytes from 2 * kChunk go three chunks on, leaving chunk x + 2 for C.
        placed.Place(*image, b, 2 * kChunk, b.Size(), (x + 3) * kChunk);
        DhavStream c(3, 9000, T0 + 200);
        c.Video(units, 25, 3);
        EXPECT_LE(c.Size(), kChunk);
        placed.Place(*image, c, 0, c.Size(), (x + 2) * kChunk);
        // The chunk after B's last one is filled with junk next, so D's first chunk is y.
        const int64_t bEnd = x + 3 + RoundUp(b.Size() - 2 * kChunk, kChunk) / kChunk;

        // D: channel 1 again; its sequence numbers restart where a frame ends exactly at a
        // chunk end. The image ends 100 bytes after D's last frame, inside a chunk.
        const int64_t y = bEnd + 1;
        image->Put((y - 1) * kChunk, Junk(kChunk, 99));
        DhavStream d(1, 200, T0 + 3000);
        d.Video(units, 0, 10);
        // Filling to a border minus the size of frame 10 makes that one frame end exactly at a
        // chunk end, so d1 is a multiple of kChunk.
        d.FillTo(RoundUp(d.Size() + 32 + DhavStream::FrameSize(units[10]), kChunk) -
                 DhavStream::FrameSize(units[10]));
        d.Video(units, 10, 1);
        const int64_t d1 = d.Size();
        // From here sequence numbers restart, so D splits into two recordings at chunk y + d1 /
        // kChunk.
        d.Restart(0);
        d.Video(units, 25, 25);
        placed.Place(*image, d, 0, d.Size(), y * kChunk);
        size = y * kChunk + d.Size() + 100;
        image->SetSize(size);
        ::chmod(image->Path().c_str(), 0444);

        auto run = [](int64_t from, int64_t to) {
            std::vector<int64_t> v;
            for (int64_t i = from; i < to; ++i) v.push_back(i);
            return v;
        };
        std::vector<int64_t> bChunks = {x, x + 1};
        for (int64_t i = x + 3; i < bEnd; ++i) bChunks.push_back(i);
        const int64_t dEnd = (size + kChunk - 1) / kChunk;
        // The expected order is the load order: channel 1's A and the two parts of D, then B on
        // channel 2 and C on channel 3.
        expected = {
            Chunks(run(1, 1 + aChunks), true),           // A
            Chunks(run(y, y + d1 / kChunk), false),      // D before the restart
            Chunks(run(y + d1 / kChunk, dEnd), true),    // D after it
            Chunks(bChunks, true),                       // B
            Chunks({x + 2}, false, true),                // C, one chunk
        };
        // A has 12 + 18 frames, D 10 + 1 before the restart and 25 after it, B 10 + 20, and C 3.
        frameCounts = {30, 11, 25, 30, 3};
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(DahuaFamily, DeepChainsChunksBySequenceNumbers) {
    DeepImage img;
    ASSERT_TRUE(img.ok());
    const auto before = FileFingerprint(img.image->Path());
    enum { kOneRun, kStoppedOnce, kStoppedAtEveryChunk };
    for (int form : {kOneRun, kStoppedOnce, kStoppedAtEveryChunk}) {
        SCOPED_TRACE(form);
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("deep" + std::to_string(form)), 3, 1, "dav");
        run.engine.head.blockSize = kChunk;
        run.extentRuns = true;
        if (form == kOneRun) {
            run.engine.StartParse();
        } else {
            run.StartParseWithStop(form == kStoppedAtEveryChunk);
            EXPECT_LT(run.engine.head.resumePosition, img.size);
            int continues = 0;
            // Each progress report requests a stop, so every ContinueParse scans a single chunk.
            run.target.onSend = [&](TaskStatusRecord& r) {
                if (form == kStoppedAtEveryChunk && r.kind == kStatusScanProgress) run.engine.RequestStop();
            };
            while (run.engine.ContinueParse() == 0) ++continues;
            run.target.onSend = nullptr;
            // Stopped at every chunk, each continue scans one.
            EXPECT_EQ(continues, form == kStoppedOnce ? 1 : (img.size + kChunk - 1) / kChunk - 1);
        }
        EXPECT_EQ(run.engine.head.resumePosition, img.size);
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        auto exported = run.ExportLoaded(img.expected.size());
        ASSERT_EQ(exported.size(), img.expected.size());
        for (size_t i = 0; i < exported.size(); ++i) {
            EXPECT_EQ(exported[i].result, 0);
            EXPECT_TRUE(exported[i].bytes == RecordingBytes(*img.image, img.expected[i])) << i;
            if (form == kOneRun) {
                EXPECT_EQ(FfprobeDhav(exported[i].path), img.frameCounts[i]) << i;
            }
        }
        // Preview of B across the chunks that lie apart on the disk, and past its end.
        for (const auto& [key, file] : run.engine.files) {
            if (file.channel != 2) continue;
            std::vector<uint8_t> buf(64, 0xEE);
            // 2 * kChunk - 32 straddles B's chunk x + 1 and chunk x + 3, which lie apart on the
            // image.
            run.engine.ReadPreviewStream(&file, 2 * kChunk - 32, buf.data(), 64);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), exported[3].bytes.begin() + 2 * kChunk - 32));
            std::fill(buf.begin(), buf.end(), 0xEE);
            run.engine.ReadPreviewStream(&file, uint64_t(file.totalSize), buf.data(), 64);
            EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 64);
        }
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}

namespace {

// A frame around `payload` bytes of 0x11 (36 bytes more in all).
std::vector<uint8_t> TestFrame(uint32_t channel, uint32_t sequence, uint32_t unixTime, size_t payload,
                               const char* magic = "DHAV", const char* trailer = "dhav") {
    return DhavFrame(channel, sequence, PackedTimeOf(unixTime), AccessUnit{std::vector<uint8_t>(payload, 0x11), true},
                     magic, trailer);
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

TEST(DahuaFrames, ProbeRules) {
    TempDir dir;
    SparseImage image(dir.File("probe.img"));
    const uint32_t t = PackedTimeOf(T0);
    struct Case {
        const char* what;
        const char* magic;
        uint16_t type;  // bytes 4-5
        uint32_t length;
        uint32_t time;
        const char* trailer;
        uint32_t trailerLength;  // 0: the length
        int32_t available;       // 0: the whole buffer
        uint8_t dahuaKind, dhfsKind;
    } cases[] = {
        {"video frame", "DHAV", 0xFD, 100, t, "dhav", 0, 0, 1, 1},
        {"P frame", "DHAV", 0xFC, 100, t, "dhav", 0, 0, 1, 1},
        {"other header and trailer magics", "ZLAV", 0xFC, 100, t, "hyav", 0, 0, 1, 0},
        {"another frame type", "HYAV", 0xF1, 100, t, "zlav", 0, 0, 2, 0},
        {"type byte below 0xF0", "DHAV", 0x10, 100, t, "dhav", 0, 0, 2, 2},
        {"FC 01", "DHAV", 0x01FC, 100, t, "dhav", 0, 0, 2, 2},
        {"DHAV with a zlav trailer", "DHAV", 0xFD, 100, t, "zlav", 0, 0, 1, 0},
        {"trailer names another length", "DHAV", 0xFD, 100, t, "dhav", 101, 0, 0, 0},
        {"no trailer", "DHAV", 0xFD, 100, t, "xxxx", 0, 0, 0, 0},
        {"20 bytes", "DHAV", 0xFD, 20, t, "dhav", 0, 0, 0, 0},
        {"header and trailer only", "DHAV", 0xFD, 28, t, "dhav", 0, 0, 1, 1},
        {"longer than 0x200000", "DHAV", 0xFD, 0x200001, t, "dhav", 0, 0, 0, 0},
        {"year 2009", "DHAV", 0xFD, 100, PackedTimeOf(1230768000), "dhav", 0, 0, 0, 0},
        {"time 0", "DHAV", 0xFD, 100, 0, "dhav", 0, 0, 0, 0},
        {"another magic", "DHAW", 0xFD, 100, t, "dhav", 0, 0, 0, 0},
        {"trailer read from the source", "DHAV", 0xFD, 3000, t, "dhav", 0, 64, 1, 1},
        {"header cut short", "DHAV", 0xFD, 100, t, "dhav", 0, 12, 0, 0},
    };
    int64_t at = 0;
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(4096, 0);
        // The header last: a frame shorter than 28 bytes has its trailer under it.
        if (c.length <= buf.size()) {
            std::memcpy(&buf[c.length - 8], c.trailer, 4);
            WriteLE32(&buf[c.length - 4], c.trailerLength ? c.trailerLength : c.length);
        }
        std::memcpy(buf.data(), c.magic, 4);
        WriteLE16(&buf[4], c.type);
        // Byte 6 is the channel byte; ProbeFrame reports it plus one, so every case with at least
        // 20 bytes expects channel 5.
        buf[6] = 4;
        WriteLE32(&buf[12], c.length);
        WriteLE32(&buf[16], c.time);
        image.Put(at, buf);
        at += 8192;
    }
    image.SetSize(at);
    FamilyTaskRun run(image.Path(), at, dir.File("task"), 3, 1);
    ASSERT_TRUE(run.engine.OpenSource(*run.device));
    CDahuaAnalyser dahua(run.engine);
    // The DHFS analyser (type 4) probes only DHAV frames with a dhav trailer: other magics give
    // kind 0 there, while the Dahua probe accepts them.
    auto* dhfs = run.engine.SlotObject(SlotForVideoType(4), true);
    at = 0;
    for (const auto& c : cases) {
        const auto buf = image.Bytes(at, 4096);
        const int32_t available = c.available ? c.available : int32_t(buf.size());
        FrameProbeResult r;
        dahua.ProbeFrame(r, uint64_t(at), buf.data(), available);
        EXPECT_EQ(r.kind, c.dahuaKind) << c.what;
        // Channel and length are compared only when at least the 20 header bytes were available.
        if (available >= 20) {
            EXPECT_EQ(r.channel, 5) << c.what;
            EXPECT_EQ(r.length, c.length) << c.what;
        }
        dhfs->ProbeFrame(r, uint64_t(at), buf.data(), available);
        EXPECT_EQ(r.kind, c.dhfsKind) << c.what;
        at += 8192;
    }
    // The DHFS object still answers ProbeFrame, yet reports that it has no frame probe.
    EXPECT_FALSE(dhfs->HasFrameProbe());
    EXPECT_TRUE(dahua.HasFrameProbe());
}

// A 20-byte header holds the magic, the type at 4, the channel at 6, the sequence at 8 (77 here)
// and the length and time; lengths from 20 to 0x200000 pass, and only video types have their time
// checked.
TEST(DahuaFrames, DeepHeaderRule) {
    ScanSettings settings;
    const uint32_t t = PackedTimeOf(T0);
    struct Case {
        const char* what;
        const char* magic;
        uint8_t type;
        uint32_t length, time;
        uint8_t kind;
    } cases[] = {
        {"video", "DHAV", 0xFD, 100, t, 1},
        {"video FC", "ZLAV", 0xFC, 100, t, 1},
        {"other frame, time not tested", "HYAV", 0xF0, 100, 0, 2},
        {"type 0xEF", "DHAV", 0xEF, 100, t, 0},
        {"video of time 0", "DHAV", 0xFD, 100, 0, 0},
        {"video of an implausible time", "DHAV", 0xFD, 100, 0xFFFFFFFF, 0},
        {"20 bytes", "DHAV", 0xFD, 20, t, 1},
        {"19 bytes", "DHAV", 0xFD, 19, t, 0},
        {"0x200000 bytes", "DHAV", 0xFD, 0x200000, t, 1},
        {"0x200001 bytes", "DHAV", 0xFD, 0x200001, t, 0},
        {"lower-case magic", "dhav", 0xFD, 100, t, 0},
    };
    for (const auto& c : cases) {
        uint8_t h[20] = {};
        std::memcpy(h, c.magic, 4);
        h[4] = c.type;
        h[6] = 2;
        WriteLE32(h + 8, 77);
        WriteLE32(h + 12, c.length);
        WriteLE32(h + 16, c.time);
        const auto got = CDahuaAnalyser::TestHeader(settings, h);
        EXPECT_EQ(got.kind, c.kind) << c.what;
        if (got.kind != 0) {
            EXPECT_EQ(got.sequence, 77u) << c.what;
            // TestHeader reports byte 6 as it stands, unlike ProbeFrame, which adds one.
            EXPECT_EQ(got.channel, 2) << c.what;
        }
    }
}

TEST(DahuaFrames, ChunkRecordEdges) {
    ScanSettings settings;
    const auto f = [](uint32_t seq, uint32_t time, size_t payload) { return TestFrame(3, seq, time, payload); };
    struct Case {
        const char* what;
        std::vector<uint8_t> chunk;
        bool found;
        uint8_t breakFlag;
        int32_t firstFrameOffset, overrun;
        uint8_t head, tail;
        uint32_t firstSequence, lastSequence;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> c;
        Append(c, f(1, T0, 464));
        Append(c, f(2, T0, 464));
        // Two 500-byte frames fill 1000 bytes exactly; cut to 900, the last frame runs 100 bytes
        // past the end.
        cases.push_back({"frames end at the chunk end", c, true, 0, 0, 0, 0, 0, 1, 2});
        c.resize(900);
        cases.push_back({"the last frame runs on", c, true, 0, 0, 100, 0, 0, 1, 2});
    }
    {
        std::vector<uint8_t> c;
        Append(c, f(1, T0, 464));
        Append(c, f(2, T0, 464));
        c.resize(500 + 12);
        // The second header gets only 12 bytes, so the overrun is unknown (-1), the tail holds
        // those 12 bytes and the last whole frame has sequence 1.
        cases.push_back({"a header cut after 12 bytes", c, true, 0, 0, -1, 0, 12, 1, 1});
    }
    {
        std::vector<uint8_t> c(100, 0x55);
        Append(c, f(7, T0, 64));
        c.resize(c.size() + 20, 0);
        // Zeros after the last frame set the break flag; the head keeps 20 of the 100 bytes before
        // the first frame, while the next case keeps all 7.
        cases.push_back({"first frame at 100, zeros after", c, true, 1, 100, -1, 20, 19, 7, 7});
        std::vector<uint8_t> d(7, 0x55);
        Append(d, f(7, T0, 64));
        cases.push_back({"first frame at 7", d, true, 0, 7, 0, 7, 0, 7, 7});
    }
    {
        std::vector<uint8_t> c = DhavFiller(64);
        Append(c, DhavFiller(64));
        // Fillers alone count as found but give no sequences or channel.
        cases.push_back({"only other frames", c, true, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"nothing", std::vector<uint8_t>(300, 0x55), false, 0, -1, -1, 0, 0, 0, 0});
    }
    for (uint32_t gap : {59u, 60u}) {
        std::vector<uint8_t> c;
        Append(c, f(1, T0, 64));
        Append(c, f(2, T0 + gap, 64));
        // A 59 s gap keeps the chunk whole, while 60 s sets the break flag.
        cases.push_back({gap == 59 ? "59 s apart" : "60 s apart", c, true, uint8_t(gap == 60), 0, 0, 0, 0, 1, 2});
    }
    {
        std::vector<uint8_t> c;
        Append(c, f(1, T0 + 5, 64));
        Append(c, f(2, T0, 64));
        cases.push_back({"backwards", c, true, 1, 0, 0, 0, 0, 1, 2});
    }
    for (const auto& c : cases) {
        bool found = false;
        const auto r = CDahuaAnalyser::ScanChunk(settings, c.chunk.data(), int64_t(c.chunk.size()), found);
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(r.breakFlag, c.breakFlag) << c.what;
        EXPECT_EQ(r.firstFrameOffset, c.firstFrameOffset) << c.what;
        EXPECT_EQ(r.overrun, c.overrun) << c.what;
        EXPECT_EQ(r.headLength, c.head) << c.what;
        EXPECT_EQ(r.tailLength, c.tail) << c.what;
        EXPECT_EQ(r.firstSequence, c.firstSequence) << c.what;
        EXPECT_EQ(r.lastSequence, c.lastSequence) << c.what;
        // A chunk with video frames reports their channel, 3 here; without any it reports 0.
        EXPECT_EQ(r.channel, c.firstSequence ? 3 : 0) << c.what;
        // head and tail point into the chunk: head at its start, tail ending at its end.
        EXPECT_TRUE(std::equal(r.head, r.head + r.headLength, c.chunk.begin())) << c.what;
        EXPECT_TRUE(std::equal(r.tail, r.tail + r.tailLength, c.chunk.end() - r.tailLength)) << c.what;
    }
}

TEST(DahuaFamily, CorruptChunkRecordsEndTheRebuildWithAClearLine) {
    TempDir dir;
    SparseImage image(dir.File("chunks.img"));
    // Three chunks of frames, each starting a frame at its first byte: three records.
    std::vector<uint8_t> frames;
    // 24 frames of 512 bytes fill three chunks at eight frames each, each chunk starting with a
    // frame.
    for (uint32_t i = 0; i < 24; ++i) Append(frames, TestFrame(1, i, T0 + i, 476));
    image.Put(0, frames);
    image.SetSize(3 * kChunk);
    FamilyTaskRun run(image.Path(), image.Size(), dir.File("task"), 3, 1);
    run.engine.head.blockSize = kChunk;
    run.engine.StartParse();
    const std::string attr1 = dir.File("task/Attr001.map");
    const auto good = ReadAll(attr1);
    // The map file is 256 bytes followed by one 40-byte record per chunk: a 4-byte length and a
    // 36-byte body.
    ASSERT_EQ(good.size(), 256u + 3 * 40);

    // A record as the scan writes it: plain length, then the body with its whole blocks enciphered.
    auto record = [&](uint32_t length, uint8_t h, uint8_t t, int64_t chunkOffset) {
        std::vector<uint8_t> body(length, 0);
        // Chunk offset at 18, head length at 34, then the head, and the tail length right after it
        // at 35 + h; both are written only when they fall inside the body.
        WriteLE64(&body[18], uint64_t(chunkOffset));
        if (35u + h < length) body[34] = h;
        if (35u + h < length) body[35 + h] = t;
        run.engine.store->Encipher(body.data(), length, int32_t(length));
        std::vector<uint8_t> r(4 + body.size(), 0);
        WriteLE32(r.data(), length);
        std::copy(body.begin(), body.end(), r.begin() + 4);
        return r;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        bool corrupt;
        size_t chunks;
    } cases[] = {
        {"a sound record", record(36, 0, 0, 0), false, 4},
        {"length 35", record(35, 0, 0, 0), true, 3},
        {"length 81", record(81, 0, 0, 0), true, 3},
        {"head of 21 bytes", record(57, 21, 0, 0), true, 3},
        {"tail of 20 bytes", record(56, 0, 20, 0), true, 3},
        {"lengths that do not add up", record(50, 4, 4, 0), true, 3},
        {"a chunk outside the task's range", record(36, 0, 0, 3 * kChunk), true, 3},
        {"cut short", record(40, 0, 4, 0), true, 3},
        {"a length field cut short", {36, 0}, true, 3},
    };
    // Case 7 keeps 30 of its 44 bytes, cutting its body short.
    cases[7].tail.resize(30);
    auto* dahua = dynamic_cast<CDahuaAnalyser*>(run.engine.TaskAnalyser(false));
    ASSERT_NE(dahua, nullptr);
    for (const auto& c : cases) {
        // Every case starts from the three good records, so a corrupt tail keeps 3 chunks and the
        // sound one adds a fourth.
        auto bytes = good;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        WriteAll(attr1, bytes);
        run.target.records.clear();
        dahua->RebuildIndex();
        const auto logs = run.target.LogTexts();
        EXPECT_EQ(logs, c.corrupt ? std::vector<std::string>{"The task file is corrupted and rebuild failed"}
                                  : std::vector<std::string>{})
            << c.what;
        // The records before a corrupt one are kept.
        EXPECT_EQ(dahua->Chunks().size(), c.chunks) << c.what;
    }
}

TEST(DahuaFamily, HostileImagesNeitherCrashNorWrite) {
    // Random bytes with DHAV-looking headers of random types, lengths and times, and
    // superblocks of random numbers where each family looks for one.
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes(3 * 1048576 + 333);
    for (auto& b : bytes) b = uint8_t(rng());
    const char* magics[] = {"DHAV", "ZLAV", "HYAV"};
    const char* trailers[] = {"dhav", "zlav", "hyav"};
    for (int i = 0; i < 4000; ++i) {
        const size_t at = rng() % (bytes.size() - 64);
        std::memcpy(&bytes[at], magics[rng() % 3], 4);
        bytes[at + 4] = uint8_t(0xF0 + rng() % 16);
        // Lengths are drawn from small ones, up to one past 0x200000, any 32-bit value, or exactly
        // 20.
        const uint32_t lengths[] = {uint32_t(rng() % 400 + 20), uint32_t(rng() % 0x200001), uint32_t(rng()), 20};
        const uint32_t length = lengths[rng() % 4];
        WriteLE32(&bytes[at + 12], length);
        WriteLE32(&bytes[at + 16], rng() % 2 ? PackedTimeOf(T0 + rng() % 100000) : rng());
        // A matching trailer is planted only when the whole frame fits in the buffer, and then
        // only half the time.
        if (length >= 28 && at + length <= bytes.size() && rng() % 2) {
            std::memcpy(&bytes[at + length - 8], trailers[rng() % 3], 4);
            WriteLE32(&bytes[at + length - 4], length);
        }
    }
    // Random words, mostly below 0x10000, at 0x4400, then the signature and fixed words at 44 and
    // 48 so that this superblock is not refused on its signature.
    for (size_t k = 0; k < 512; k += 4) WriteLE32(&bytes[0x4400 + k], rng() % 4 ? rng() % 0x10000 : rng());
    WriteLE32(&bytes[0x4400 + 328], CDahuaAnalyser::kSignature);
    WriteLE32(&bytes[0x4400 + 44], 512);
    WriteLE32(&bytes[0x4400 + 48], 16);
    std::memcpy(bytes.data(), "CQFS", 4);
    // CQFS signature at 0 and a block size of 0x10000 in the block field at 256.
    WriteLE32(&bytes[256], 0x10000);

    TempDir dir;
    const std::string path = dir.File("hostile.img");
    WriteAll(path, bytes);
    int n = 0;
    size_t found = 0;
    for (uint8_t type : {3, 4, 5}) {
        for (uint8_t mode : {0, 1}) {
            for (uint32_t block : {0x200000u, 512u}) {
                // Mode 0 runs once, with block size 0x200000; mode 1 runs with both block sizes.
                if (mode == 0 && block != 0x200000u) continue;
                SCOPED_TRACE(std::to_string(type) + " " + std::to_string(mode) + " " + std::to_string(block));
                // The range claims more than the image holds.
                FamilyTaskRun run(path, int64_t(bytes.size()) + 5 * 1048576,
                                  dir.File(std::string("t").append(std::to_string(n++))), type, mode);
                run.engine.head.blockSize = block;
                // The exception flag is set on every run.
                run.engine.settings.exceptionFlag = 1;
                run.engine.StartParse();
                run.engine.LoadTask();
                found += run.engine.files.size();
                // Exports of the found recordings must return 0 or more.
                for (const auto& e : run.ExportLoaded(10)) EXPECT_GE(e.result, 0);
                std::vector<uint8_t> preview(4096);
                for (const auto& [key, file] : run.engine.files)
                    run.engine.ReadPreviewStream(&file, 1000, preview.data(), int32_t(preview.size()));
            }
        }
    }
    EXPECT_GT(found, 0u);  // the headers got past the first tests
    // The file must still hold the exact bytes written before the scans.
    EXPECT_TRUE(SameBytes(path, bytes));
}
