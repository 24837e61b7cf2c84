#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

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
constexpr int64_t kIndexAt = 0x8000;
constexpr int64_t kDataAt = 0x10000;

std::vector<uint8_t> DahuaSuperblock(uint32_t unit, uint32_t unitsPerBlock, uint32_t indexStart, uint32_t dataStart,
                                     uint32_t entries, uint32_t firstBlock = 0) {
    auto s = MakeRecorderSuperblock({RecorderKind::Dhfs, unit, unitsPerBlock, 8, dataStart, entries});
    WriteLE32(&s[56], firstBlock);
    WriteLE32(&s[68], indexStart);
    return s;
}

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
            const uint32_t end = s.frames.back().time;
            image->Put(kIndexAt + int64_t(i) * 32,
                       IndexEntry(b.state, b.channelByte, PackedTimeOf(b.start), end, b.link20));
            if (i < 7) image->Put(kDataAt + int64_t(i) * kBlock, s.bytes);
        }
        image->SetSize(size);
        ::chmod(image->Path().c_str(), 0444);
        auto at = [](int i) { return kDataAt + i * kBlock; };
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
        if (type != 3) continue;

        EXPECT_EQ(run.engine.FormatFileTime(PackedTimeOf(T0)), "2021-07-01 12-00-00");
        auto exported = run.ExportLoaded(3);
        ASSERT_EQ(exported.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(exported[i].result, 0);
            EXPECT_TRUE(exported[i].bytes == RecordingBytes(*img.image, img.expected[i])) << i;
            EXPECT_EQ(FfprobeDhav(exported[i].path), img.frameCounts[i]) << i;
        }
        EXPECT_EQ(exported[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-2021-07-01 12-00-29#0.dav");
        // Preview: across the block border and past the end (untouched).
        const ClipFileRecord& file = run.engine.files.begin()->second;
        std::vector<uint8_t> buf(64, 0xEE);
        run.engine.ReadPreviewStream(&file, kBlock - 32, buf.data(), 64);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), exported[0].bytes.begin() + kBlock - 32));
        std::fill(buf.begin(), buf.end(), 0xEE);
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
        auto s = DahuaSuperblock(c.unit, c.unitsPerBlock, 64, 128, c.entries);
        if (!c.signature) s[328] = 0;
        CDahuaAnalyser::Superblock sb;
        EXPECT_EQ(CDahuaAnalyser::ParseSuperblock(s.data(), sb), c.ok) << c.what;
    }

    // A refused superblock says so once and makes no recording.
    TempDir dir;
    SparseImage image(dir.File("bad.img"));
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
    EXPECT_FALSE(CDahuaAnalyser::FamilyCheckTime(settings, 0));
}

namespace {

constexpr int64_t kChunk = 4096;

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
        image->Put(0, Junk(kChunk));

        // A: channel 1 from chunk 1; a filler ends exactly at a chunk end.
        DhavStream a(1, 1000, T0);
        a.Video(units, 0, 12);
        a.FillTo(RoundUp(a.Size() + 32, kChunk));
        a.Video(units, 12, 18);
        placed.Place(*image, a, 0, a.Size(), kChunk);
        const int64_t aChunks = RoundUp(a.Size(), kChunk) / kChunk;

        // B: channel 2, its third chunk written two chunks further on; a frame header is
        // cut 12 bytes before the end of its second chunk. C: channel 3, in between.
        const int64_t x = 1 + aChunks + 1;
        DhavStream b(2, 5000, T0 + 100);
        b.Video(units, 0, 10);
        b.FillTo(2 * kChunk - 12);
        b.Video(units, 10, 20);
        placed.Place(*image, b, 0, 2 * kChunk, x * kChunk);
        placed.Place(*image, b, 2 * kChunk, b.Size(), (x + 3) * kChunk);
        DhavStream c(3, 9000, T0 + 200);
        c.Video(units, 25, 3);
        EXPECT_LE(c.Size(), kChunk);
        placed.Place(*image, c, 0, c.Size(), (x + 2) * kChunk);
        const int64_t bEnd = x + 3 + RoundUp(b.Size() - 2 * kChunk, kChunk) / kChunk;

        // D: channel 1 again; its sequence numbers restart where a frame ends exactly at a
        // chunk end. The image ends 100 bytes after D's last frame, inside a chunk.
        const int64_t y = bEnd + 1;
        image->Put((y - 1) * kChunk, Junk(kChunk, 99));
        DhavStream d(1, 200, T0 + 3000);
        d.Video(units, 0, 10);
        d.FillTo(RoundUp(d.Size() + 32 + DhavStream::FrameSize(units[10]), kChunk) -
                 DhavStream::FrameSize(units[10]));
        d.Video(units, 10, 1);
        const int64_t d1 = d.Size();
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
        expected = {
            Chunks(run(1, 1 + aChunks), true),           // A
            Chunks(run(y, y + d1 / kChunk), false),      // D before the restart
            Chunks(run(y + d1 / kChunk, dEnd), true),    // D after it
            Chunks(bChunks, true),                       // B
            Chunks({x + 2}, false, true),                // C, one chunk
        };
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
        ExpectNothingToContinue(run);
    }
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}
