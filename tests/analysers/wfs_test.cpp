/*
 * Tests the WFS analyser family, types 6 to 10, against `WfsImage` fixtures and hand-built
 * buffers. Task tests build a `TaskRun` and call `StartParse` and then `LoadTask` before reading
 * `engine.files`. They then compare the recordings, exports and previews with what the fixture
 * planted, and check that the image file is left unchanged. Other tests cover stop and continue,
 * range and source limits, an unreadable index, the superblock and index-entry checks, window
 * summaries, corrupt window records in Attr001.map and the frame probes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "analysers/dispatch_table.h"
#include "analysers/focusvision.h"
#include "analysers/wfs.h"
#include "analysers/wfs2.h"
#include "analysers/wfs_stream.h"
#include "common/bytes.h"
#include "engine/settings.h"
#include "fixtures/family_task_run.h"
#include "fixtures/wfs_image.h"
#include "platform/raw_device.h"

using namespace fixtures;

namespace {

// The segment size of the fixture images, which is also the deep scan's window size.
constexpr int64_t S = WfsImage::kSegment;

struct TaskRun : FamilyTaskRun {
    TaskRun(const WfsImage& img, uint8_t type, uint8_t parseType, const std::string& name, int64_t length = -1)
        : TaskRun(img.image->Path(), length < 0 ? img.size : length, img.dir.File(name), type, parseType) {}
    TaskRun(const std::string& path, int64_t length, const std::string& folder, uint8_t type, uint8_t parseType)
        : FamilyTaskRun(path, length, folder, type, parseType, "dav") {
        // The block size is set to one segment for every run built here.
        engine.head.blockSize = uint32_t(S);
        // Set only for deep tasks, whose recordings are extent runs.
        extentRuns = parseType == 1;
    }
    // A reference `dynamic_cast`, so a task analyser of another class throws `std::bad_cast`
    // rather than returning null.
    CWfsAnalyser& Analyser() { return dynamic_cast<CWfsAnalyser&>(*engine.TaskAnalyser(true)); }
    int64_t Attr001Length() { return engine.store->File(CTaskMapStore::kAttr001).Length(); }
};

// The end is clamped to the vector size, but `from` must not pass it: a 10-byte vector sliced from
// 8 for 5 gives 2 bytes.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return {v.begin() + int64_t(from), v.begin() + int64_t(std::min(v.size(), from + n))};
}

class WfsFamily : public ::testing::TestWithParam<uint8_t> {
protected:
    uint8_t type() const { return GetParam(); }
};

TEST_P(WfsFamily, FastAndDeepFindExportAndPreviewThePlantedRecordings) {
    WfsImage img(type());
    const auto before = ReadAll(img.image->Path());
    // Mode 0 is the fast scan over the index and mode 1 the deep scan over windows; each mode has
    // its own expected recordings.
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        TaskRun run(img, type(), mode, mode ? "deep" : "fast");
        run.engine.StartParse();
        run.engine.LoadTask();
        const auto& want = mode ? img.deep : img.fast;
        ASSERT_NO_FATAL_FAILURE(ExpectRecordings(run.Loaded(), want));
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(DvrSystemName(type()), mode));
        EXPECT_EQ(run.engine.FormatFileTime(want[0].startTime), "2021-07-01 10-00-01");
        EXPECT_EQ(CTaskEngine::FormatDateKey(run.engine.files.begin()->first), "2021-07-01");

        const auto exported = run.ExportLoaded(want.size());
        ASSERT_EQ(exported.size(), want.size());
        size_t i = 0;
        // `files` is walked in its key order, which the loop assumes matches the order of `want`
        // and of the exports.
        for (const auto& [key, file] : run.engine.files) {
            const auto planted = RecordingBytes(*img.image, want[i]);
            EXPECT_EQ(exported[i].result, 0);
            EXPECT_EQ(exported[i].bytes, planted) << Describe(want[i]);
            // The preview reads the same bytes, across segment and window borders.
            for (size_t at : {size_t(0), size_t(S - 100), planted.size() - 50}) {
                std::vector<uint8_t> buf(300, 0);
                run.engine.ReadPreviewStream(&file, at, buf.data(), int32_t(buf.size()));
                // Only the bytes that lie inside the recording are compared: at size - 50, just
                // the first 50 of the 300.
                const auto got = Slice(buf, 0, planted.size() - at);
                EXPECT_EQ(got, Slice(planted, at, 300)) << Describe(want[i]) << " at " << at;
            }
            ++i;
        }
        // The export path is channel, date folder, then start and end times and "#0.dav".
        EXPECT_EQ(exported[0].relativePath,
                  "channel" + std::to_string(want[0].channel) + "/2021-07-01/" +
                      run.engine.FormatFileTime(want[0].startTime) + "-" + run.engine.FormatFileTime(want[0].endTime) +
                      "#0.dav");
    }
    EXPECT_EQ(ReadAll(img.image->Path()), before);
}

TEST_P(WfsFamily, StoppedDeepTaskContinuesByAppendingWindowRecords) {
    WfsImage img(type());
    TaskRun run(img, type(), 1, "stopped");
    run.target.onSend = [&](TaskStatusRecord& r) {
        // The stop is requested when scan progress reports 5, and it takes effect at that window
        // border.
        if (r.kind == kStatusScanProgress && r.value == 5) run.engine.RequestStop();
    };
    run.engine.StartParse();
    run.target.onSend = nullptr;
    // The stop leaves the resume position at 5 segments.
    EXPECT_EQ(run.engine.head.resumePosition, 5 * S);
    run.engine.LoadTask();
    const auto firstPass = ReadAll(run.folder + "/Attr001.map");
    ASSERT_GT(firstPass.size(), size_t(kTaskHeaderSize));
    EXPECT_LT(run.engine.files.size(), img.deep.size());

    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    const auto both = ReadAll(run.folder + "/Attr001.map");
    ASSERT_GT(both.size(), firstPass.size());
    // The records of the first pass stay; the header changes only in its resume position.
    EXPECT_EQ(Slice(both, kTaskHeaderSize, firstPass.size() - kTaskHeaderSize),
              Slice(firstPass, kTaskHeaderSize, firstPass.size() - kTaskHeaderSize));
    ExpectRecordings(run.Loaded(), img.deep);
    ExpectNothingToContinue(run);
}

TEST_P(WfsFamily, LastShorterWindowEndsWithTheTaskRange) {
    WfsImage img(type());
    // The task range ends S / 2 + 77 bytes into segment 9, so the last deep recording is segments
    // 8 and 9 cut at that point.
    const int64_t end = WfsImage::SegmentAt(9) + S / 2 + 77;
    TaskRun run(img, type(), 1, "short", end);
    run.engine.StartParse();
    run.engine.LoadTask();
    auto want = std::vector<PlantedRecording>(img.deep.begin(), img.deep.end() - 1);
    want.push_back(img.DeepRecording({WfsImage::SegmentAt(8), WfsImage::SegmentAt(9)}, end));
    ASSERT_NO_FATAL_FAILURE(ExpectRecordings(run.Loaded(), want));
    const auto last = std::prev(run.engine.files.end())->second;
    const auto exported = run.Export(last, img.dir.File("short-out"));
    EXPECT_EQ(exported.bytes, RecordingBytes(*img.image, want.back()));
    std::vector<uint8_t> buf(64, 0xAA);
    // Reading 64 bytes from 32 before the recording's end must fill only the first 32.
    run.engine.ReadPreviewStream(&last, uint64_t(want.back().size - 32), buf.data(), 64);
    EXPECT_EQ(Slice(buf, 32, 32), std::vector<uint8_t>(32, 0xAA));  // nothing past the range
}

TEST(WfsDeep, RangeReachingFarPastTheSourceEndsWithIt) {
    WfsImage img(6);
    TaskRun run(img, 6, 1, "far");
    // A start of minus 2^40 with length `INT64_MAX` makes start plus length overflow. The scan
    // still ends at the source's end and finds every deep recording.
    run.engine.head.startOffset = run.engine.head.resumePosition = -(int64_t(1) << 40);
    run.engine.head.length = INT64_MAX;
    run.engine.StartParse();
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.deep);
    // The header it leaves holds the negative start: a Continue refuses it.
    run.target.records.clear();
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    EXPECT_EQ(run.target.LogTexts(),
              std::vector<std::string>{"The task file is corrupted: Attr001.map header: negative start or length"});
}

namespace {
// The byte offset whose read must fail; -1 makes no read fail.
int64_t g_failAt = -1;
// Fails any read whose span [offset, offset + length) covers `g_failAt`: a 512-byte read at 16384
// fails for 16384 but not for 16896.
bool FailAt(const std::string&, int64_t offset, int64_t length) {
    return offset <= g_failAt && g_failAt < offset + length;
}
}  // namespace

TEST_P(WfsFamily, UnreadableIndexIsLoggedAndContinueReadsItAgain) {
    WfsImage img(type());
    TaskRun run(img, type(), 0, "unread");
    g_failAt = WfsImage::kIndex;
    // The hook is set only around `StartParse`, so the Continue below reads the index normally.
    platform::RawDevice::SetFaultHookForTesting(FailAt);
    run.engine.StartParse();
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    const auto logs = run.target.LogTexts();
    // The log is opening line, failed read, and two more lines.
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[1], "Failed to read the index at 16384 (512 bytes)");
    // The resume position stays 0, so Continue rereads from the start rather than skipping the
    // index.
    EXPECT_EQ(run.engine.head.resumePosition, 0);
    run.engine.LoadTask();
    EXPECT_TRUE(run.engine.files.empty());

    run.target.records.clear();
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(DvrSystemName(type()), 0));
    // After Continue the fast task has covered the whole image.
    EXPECT_EQ(run.engine.head.resumePosition, img.size);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), img.fast);
    ExpectNothingToContinue(run);
}

TEST_P(WfsFamily, SegmentsOutsideTheSourceAreRefused) {
    WfsImage img(type());
    // The image ends inside segment 9.
    auto bytes = ReadAll(img.image->Path());
    // The cut image keeps only the first 100 bytes of segment 9.
    bytes.resize(size_t(WfsImage::SegmentAt(9) + 100));
    const std::string path = img.dir.File("cut.img");
    WriteAll(path, bytes);
    TaskRun run(path, int64_t(bytes.size()), img.dir.File("cut"), type(), 0);
    run.engine.StartParse();
    run.engine.LoadTask();
    // Exactly one index entry points to segment 9 and is skipped, with no error for the task.
    EXPECT_EQ(run.target.LogTexts()[1], "1 index entries point to segments outside the source and were skipped");
    auto want = img.fast;
    // Channel 1 from 12:00 keeps segment 8 only.
    const auto seg8 = img.DeepRecording({WfsImage::SegmentAt(8)}, img.size);
    // Fields are channel, start, end, size and extents: the recording keeps its start but ends
    // with segment 8 and is S bytes long.
    want[1] = {1, want[1].startTime, seg8.endTime, S, {{WfsImage::SegmentAt(8), S}}};
    ExpectRecordings(run.Loaded(), want);
}

// Each `WfsFamily` test runs once for each type 6 to 10 and is named "type6" to "type10".
INSTANTIATE_TEST_SUITE_P(Types, WfsFamily, ::testing::Values(6, 7, 8, 9, 10),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return "type" + std::to_string(info.param);
                         });

TEST(WfsFast, IndexAndDataBeyondFourGiBOnAPartition) {
    TempDir dir;
    SparseImage image(dir.File("big.img"));
    // A partition starting 1 MiB into the image; the superblock and index are placed relative to
    // it.
    const int64_t selection = 1 << 20;
    // 0x800000 blocks of 512 bytes put the data area 4 GiB past the partition start, beyond 32-bit
    // byte offsets.
    const uint32_t dataBlock = 0x800000;  // 4 GiB in blocks of 512
    const int64_t data = selection + int64_t(dataBlock) * 512;
    image.Put(selection + 0x3000, WfsSuperblock(false, 128, 0x20, dataBlock, 3));
    const uint32_t t0 = PackedTimeOf(2021, 7, 1, 9, 0, 0);
    image.Put(selection + 0x20 * 512 + 32, WfsIndexEntry(2, t0, t0 + 30, 0x08));
    std::vector<uint8_t> segment(static_cast<size_t>(S));
    // The pattern i * 7 + 1 makes a read from a wrong offset show up as different bytes.
    for (size_t i = 0; i < segment.size(); ++i) segment[i] = uint8_t(i * 7 + 1);
    image.Put(data + S, segment);
    image.SetSize(data + 3 * S);

    TaskRun run(image.Path(), image.Size(), dir.File("task"), 6, 0);
    // Without the selection offset the superblock at partition + 0x3000 would not be found.
    run.engine.head.selectionOffset = selection;
    run.engine.StartParse();
    run.engine.LoadTask();
    // One recording: channel 3, S bytes from data + S.
    ExpectRecordings(run.Loaded(), {PlantedRecording{3, t0, t0 + 30, S, {{data + S, S}}}});
    EXPECT_EQ(run.ExportLoaded(1).at(0).bytes, segment);
}

// The superblock has the block size at 0x2C and blocks per segment at 0x30; the count and magic
// sit at 0x4C and 0x148 in the WFS layout and at 0x50 and 0x150 in the WFSEXT layout. Accepted
// cases show segments up to 10 MiB (0x200 * 0x5000), a block size that is a nonzero multiple of
// 512, and counts from 1 to 16384000. The last case's product wraps to 0 in 32 bits and must be
// refused.
TEST(WfsFast, SuperblockTests) {
    struct Case {
        bool ext;
        uint32_t blockSize, perSegment, count;
        bool magic, ok;
    } const cases[] = {
        {false, 0x200, 0x5000, 1, true, true},         // exactly 10 MiB segments
        {false, 0x200, 0x5001, 1, true, false},
        {false, 0x300, 8, 1, true, false},              // not a multiple of 512
        {false, 0, 8, 1, true, false},
        {false, 0x200, 0, 1, true, false},
        {false, 0x200, 8, 16384000, true, true},
        {false, 0x200, 8, 16384001, true, false},
        {false, 0x200, 8, 0, true, false},
        {false, 0x200, 8, 1, false, false},
        {true, 0x200, 8, 16384000, true, true},
        {true, 0x200, 8, 0, true, false},
        {false, 0x80000000u, 0x80000000u, 1, true, false},  // the product overflows 32 bits
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> s(512, 0);
        WriteLE32(&s[0x2C], c.blockSize);
        WriteLE32(&s[0x30], c.perSegment);
        WriteLE32(&s[c.ext ? 0x50 : 0x4C], c.count);
        WriteLE32(&s[c.ext ? 0x150 : 0x148], c.magic ? CWfsAnalyser::kMagic : 0);
        const auto layout = c.ext ? CWfsAnalyser::SuperblockLayout::WfsExt : CWfsAnalyser::SuperblockLayout::Wfs;
        CWfsAnalyser::Superblock sb;
        EXPECT_EQ(CWfsAnalyser::ParseSuperblock(s.data(), layout, sb), c.ok)
            << c.blockSize << " " << c.perSegment << " " << c.count;
        // The other layout reads the count and magic elsewhere.
        if (c.ok) {
            const auto other = c.ext ? CWfsAnalyser::SuperblockLayout::Wfs : CWfsAnalyser::SuperblockLayout::WfsExt;
            EXPECT_FALSE(CWfsAnalyser::ParseSuperblock(s.data(), other, sb));
        }
    }
}

TEST(WfsFast, NotAWfsVolumeIsSaidAndTheTaskEnds) {
    for (uint8_t type : {6, 10}) {
        // Type 6 gets an image of type 10's layout and type 10 one of type 6's layout, so each
        // finds no superblock.
        WfsImage img(type == 6 ? 10 : 6);  // the other superblock layout
        TaskRun run(img, type, 0, "other");
        run.engine.StartParse();
        run.engine.LoadTask();
        EXPECT_TRUE(run.engine.files.empty());
        const auto logs = run.target.LogTexts();
        ASSERT_EQ(logs.size(), 4u);
        // The volume-kind message is the second of four log lines and names the layout that was
        // expected.
        EXPECT_EQ(logs[1], type == 6 ? "Maybe not WFS,please select other DVR type or deep analysis"
                                     : "Maybe not WFSEXT,please select other DVR type or deep analysis");
        EXPECT_EQ(logs[3], DvrSystemName(type) + " Fast analysis completed");
    }
}

// The 32-bit fields at 4, 8 and 0x18 are checked against the count 12: 12 passes and 13 fails.
// With `yearEnd` 2022, a start in 2023, an end in 2009 or a start of 0 fails. 0xFFFFFFFF at 4 and
// 8 passes WFSEXT only.
TEST(WfsFast, IndexEntryRules) {
    ScanSettings settings;
    settings.yearEnd = 2022;
    const uint32_t t22 = PackedTimeOf(2022, 12, 31, 23, 59, 59), t23 = PackedTimeOf(2023, 1, 1, 0, 0, 0);
    const uint32_t t09 = PackedTimeOf(2009, 12, 31, 0, 0, 0);
    // Month 0, day 0, hour 24 and minute or second 60 pass.
    const uint32_t edge = PackedTimeOf(2015, 0, 0, 24, 60, 60);
    using L = CWfsAnalyser::SuperblockLayout;
    struct Case {
        uint32_t at4, at8, at18, start, end;
        bool wfs, ext;
    } const cases[] = {
        {1, 1, 1, t22, t22, true, true},
        {12, 12, 12, edge, t22, true, true},                    // numbers equal to the count pass
        {13, 1, 1, t22, t22, false, false},
        {1, 1, 13, t22, t22, false, false},
        {1, 1, 1, t23, t22, false, false},
        {1, 1, 1, t22, t09, false, false},
        {1, 1, 1, 0, t22, false, false},
        {0xFFFFFFFF, 0xFFFFFFFF, 1, t22, t22, false, true},     // counts as 0 on WFSEXT
        {1, 1, 0xFFFFFFFF, t22, t22, false, false},
    };
    for (const auto& c : cases) {
        auto e = WfsIndexEntry(1, c.start, c.end, 0);
        WriteLE32(&e[4], c.at4);
        WriteLE32(&e[8], c.at8);
        WriteLE32(&e[0x18], c.at18);
        EXPECT_EQ(CWfsAnalyser::IndexEntryValid(settings, e.data(), 12, L::Wfs), c.wfs) << c.at4 << " " << c.start;
        EXPECT_EQ(CWfsAnalyser::IndexEntryValid(settings, e.data(), 12, L::WfsExt), c.ext) << c.at4 << " " << c.start;
    }
}

// A fast task that reaches the image end leaves nothing to continue.
TEST(WfsFast, FinishedFastTaskNeedsNoContinue) {
    WfsImage img(6);
    TaskRun run(img, 6, 0, "fast");
    run.engine.StartParse();
    EXPECT_EQ(run.engine.head.resumePosition, img.size);
    run.engine.LoadTask();
    ExpectNothingToContinue(run);
}

// ---- Window records ----

std::vector<uint8_t> Frames(WfsCodes codes, std::initializer_list<std::pair<WfsFrameKind, int64_t>> frames,
                            uint32_t time, uint32_t step = 1) {
    std::vector<uint8_t> out;
    uint32_t seed = 0;
    for (auto [kind, total] : frames) {
        const auto f = WfsFrame(codes, kind, time, uint32_t(total - WfsHeaderSize(codes, kind)), seed++);
        if (kind == WfsFrameKind::Key) time += step;
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Each buffer is `lead` filler bytes of 0x33, then the frames, then zero-padded or cut to
// `window`. `first` is -1 where no frame is found. Overhang is how far the last frame runs past
// the window: 400 + 900 = 1300 in a window of 1000 gives 300, and a header at 976 with 400 bytes
// gives 376. The break flag is set for key frames 60 s or more apart, for a day on and for a
// second back, but not for 59 s, 40 s across an hour or 30 s across a month.
TEST(WfsWindow, SummaryOfAWindow) {
    ScanSettings settings;
    const uint32_t t = PackedTimeOf(2021, 7, 1, 10, 0, 0);
    using K = WfsFrameKind;
    struct Case {
        const char* name;
        WfsCodes codes;
        int64_t lead;  // filler bytes before the frames
        std::vector<uint8_t> frames;
        int64_t window;
        uint8_t key, brk;
        int32_t first, overhang;
        int h, tail;
        uint32_t firstTime, lastTime;
    };
    const auto fv = WfsCodes::FocusVision;
    const auto w = WfsCodes::Wfs;
    // Two key frames of 500 bytes, at times a and b.
    auto keys = [&](uint32_t a, uint32_t b) { return Frames(w, {{K::Key, 500}, {K::Key, 500}}, a, b - a); };
    const uint32_t h59 = PackedTimeOf(2021, 7, 1, 10, 59, 50), h0 = PackedTimeOf(2021, 7, 1, 11, 0, 30),
                   h1 = PackedTimeOf(2021, 7, 1, 11, 0, 51), june = PackedTimeOf(2021, 6, 30, 23, 59, 50),
                   july = PackedTimeOf(2021, 7, 1, 0, 0, 20), nextDay = PackedTimeOf(2021, 7, 2, 10, 0, 0),
                   t5 = PackedTimeOf(2021, 7, 1, 10, 0, 5), t4 = PackedTimeOf(2021, 7, 1, 10, 0, 4);
    const Case cases[] = {
        {"exact", w, 0, Frames(w, {{K::Key, 400}, {K::Video, 600}}, t), 1000, 1, 0, 0, 0, 0, 0, t + 0, t},
        {"late start", w, 100, Frames(w, {{K::Video, 400}, {K::Key, 500}}, t), 1000, 1, 0, 100, 0, 20, 0, t, t},
        {"short lead", w, 7, Frames(w, {{K::Other, 993}}, t), 1000, 0, 0, 7, 0, 7, 0, 0, 0},
        {"runs past", fv, 0, Frames(fv, {{K::Key, 400}, {K::Other, 900}}, t), 1000, 1, 0, 0, 300, 0, 0, t, t},
        {"header split 7 before the end", w, 0, Frames(w, {{K::Key, 993}, {K::Key, 500}}, t), 1000, 1, 0, 0, -1,
         0, 7, t, t},
        {"59 s apart", w, 0, Frames(w, {{K::Key, 500}, {K::Key, 500}}, t, 59), 1000, 1, 0, 0, 0, 0, 0, t, t + 59},
        {"60 s apart", w, 0, Frames(w, {{K::Key, 500}, {K::Key, 500}}, t, 60), 1000, 1, 1, 0, 0, 0, 0, t, t + 60},
        {"40 s across an hour", w, 0, keys(h59, h0), 1000, 1, 0, 0, 0, 0, 0, h59, h0},
        {"61 s across an hour", w, 0, keys(h59, h1), 1000, 1, 1, 0, 0, 0, 0, h59, h1},
        {"30 s across a month", w, 0, keys(june, july), 1000, 1, 0, 0, 0, 0, 0, june, july},
        {"a day on", w, 0, keys(t, nextDay), 1000, 1, 1, 0, 0, 0, 0, t, nextDay},
        {"a second back", w, 0, keys(t5, t4), 1000, 1, 1, 0, 0, 0, 0, t5, t4},
        {"gap after a frame", w, 0, Frames(w, {{K::Key, 300}}, t), 1000, 1, 1, 0, -1, 0, 19, t, t},
        {"header at the last place it can be read", fv, 976, Frames(fv, {{K::Key, 400}}, t), 1000, 1, 0, 976, 376,
         24, 0, t, t},
        {"header one byte past it", fv, 977, Frames(fv, {{K::Key, 400}}, t), 1000, 0, 0, -1, -1, 0, 0, 0, 0},
        {"no frame", w, 1000, {}, 1000, 0, 0, -1, -1, 0, 0, 0, 0},
        {"window below the span", w, 0, Frames(w, {{K::Key, 400}}, t), 19, 0, 0, -1, -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size_t(c.lead), 0x33);
        buf.insert(buf.end(), c.frames.begin(), c.frames.end());
        buf.resize(size_t(c.window), 0);
        // FocusVision windows use the frame codes from `CFocusVisionAnalyser`, the others the
        // default WFS codes.
        const auto codes = c.codes == fv ? CFocusVisionAnalyser::Frames() : CWfsAnalyser::FrameCodes{};
        bool found = false;
        const auto s = CWfsAnalyser::SummariseWindow(codes, settings, buf.data(), c.window, found);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found, c.first >= 0);
        if (!found) continue;
        EXPECT_EQ(s.keyFlag, c.key);
        EXPECT_EQ(s.breakFlag, c.brk);
        EXPECT_EQ(s.firstFrameOffset, c.first);
        EXPECT_EQ(s.overhang, c.overhang);
        EXPECT_EQ(s.headLength, c.h);
        // The head is the window's first `headLength` bytes, and the tail is its last `tailLength`
        // bytes.
        EXPECT_EQ(std::vector<uint8_t>(s.head, s.head + s.headLength), Slice(buf, 0, size_t(c.h)));
        EXPECT_EQ(s.tailLength, c.tail);
        EXPECT_EQ(std::vector<uint8_t>(s.tail, s.tail + s.tailLength), Slice(buf, size_t(c.window - c.tail), 40));
        EXPECT_EQ(s.firstKeyTime, c.firstTime);
        EXPECT_EQ(s.lastKeyTime, c.lastTime);
        // The body is 28 fixed bytes plus head and tail: "late start" gives 28 + 20 + 0 = 48.
        EXPECT_EQ(s.BodyLength(), 28 + c.h + c.tail);
    }
}

// The source ends halfway into the range's second window: past the end that window
// holds zeros, not the frames the first window left in the buffer.
TEST(WfsWindow, WindowCutByTheSourceEndSeesZerosPastIt) {
    TempDir dir;
    const uint32_t t = PackedTimeOf(2021, 7, 1, 10, 0, 0);
    std::vector<uint8_t> bytes;
    // 512-byte frames fill exactly one segment, with a key frame every 25 frames, each one second
    // after the last.
    for (uint32_t i = 0; int64_t(bytes.size()) < S; ++i) {
        const auto kind = i % 25 == 0 ? WfsFrameKind::Key : WfsFrameKind::Video;
        const auto f = WfsFrame(WfsCodes::Wfs, kind, t + i / 25, uint32_t(512 - WfsHeaderSize(WfsCodes::Wfs, kind)), i);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_EQ(int64_t(bytes.size()), S);
    bytes.resize(size_t(S + S / 2), 0x33);
    SparseImage image(dir.File("cut.img"));
    image.Put(0, bytes);

    // The task range claims 2 * S, but the image holds only S + S / 2 bytes. The filler and the
    // zeros past the source end must add nothing to the single S-byte recording.
    TaskRun run(image.Path(), 2 * S, dir.File("task"), 6, 1);
    run.engine.StartParse();
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), {PlantedRecording{1, t, t + 5, S, {{0, S}}}});
}

// A deep task over the image, then its Attr001.map rewritten to the first window
// record, a corrupt one, and the second record.
TEST(WfsWindow, CorruptRecordsEndTheReading) {
    WfsImage img(6);
    TaskRun run(img, 6, 1, "corrupt");
    run.engine.StartParse();
    run.engine.LoadTask();
    const auto original = ReadAll(run.folder + "/Attr001.map");
    // Each record is a u32 length followed by an enciphered body of that length, so the second
    // record starts 4 + first bytes after the header.
    const uint32_t first = ReadLE32(&original[kTaskHeaderSize]);
    const size_t second = kTaskHeaderSize + 4 + first;
    const uint32_t secondLength = ReadLE32(&original[second]);

    // Builds a body with the given head and tail lengths and window offset, 28 + h + t bytes long.
    auto body = [&](int h, int t, int64_t windowOffset) {
        CWfsAnalyser::ScanRecord r;
        r.windowOffset = windowOffset;
        r.headLength = uint8_t(h);
        r.tailLength = uint8_t(t);
        std::vector<uint8_t> b(size_t(28 + h + t));
        r.PackBody(b.data());
        return b;
    };
    auto record = [&](uint32_t length, std::vector<uint8_t> b) {
        std::vector<uint8_t> out(4);
        WriteLE32(out.data(), length);
        run.engine.store->Encipher(b.data(), int64_t(b.size()), int32_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    auto Resized = [](std::vector<uint8_t> b, size_t n) {
        b.resize(n, 0);
        return b;
    };
    auto patch = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bad;
        bool atEnd;  // nothing follows the bad bytes
    } const cases[] = {
        {"length 27", record(27, std::vector<uint8_t>(27, 0)), false},
        {"length 81", record(81, std::vector<uint8_t>(81, 0)), false},
        {"head longer than the span", record(49, patch(body(20, 1, S), 26, 21)), false},
        {"tail as long as the span", record(48, patch(body(0, 20, S), 27, 20)), false},
        {"lengths that do not add up", record(40, Resized(body(0, 0, S), 40)), false},
        {"window before the range", record(28, body(0, 0, -512)), false},
        {"window past the range", record(28, body(0, 0, img.size)), false},
        {"body cut short", Slice(record(40, body(6, 6, S)), 0, 20), true},
        {"length cut short", {28, 0}, true},
    };
    // Each case keeps the first record, puts the bad bytes after it and, unless they end the file,
    // the sound second record after them. Reading must stop at the bad bytes, keeping one window
    // and logging one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a1 = Slice(original, 0, second);
        a1.insert(a1.end(), c.bad.begin(), c.bad.end());
        if (!c.atEnd) {
            const auto next = Slice(original, second, 4 + secondLength);
            a1.insert(a1.end(), next.begin(), next.end());
        }
        WriteAll(run.folder + "/Attr001.map", a1);
        run.target.records.clear();
        run.Analyser().RebuildIndex();
        EXPECT_EQ(run.Analyser().Windows().size(), 1u);
        EXPECT_EQ(run.target.LogTexts(), std::vector<std::string>{"The task file is corrupted and rebuild failed"});
    }
    // The sound file reads whole.
    WriteAll(run.folder + "/Attr001.map", original);
    run.target.records.clear();
    run.Analyser().RebuildIndex();
    // The sound file yields more than 5 windows and logs nothing.
    EXPECT_GT(run.Analyser().Windows().size(), 5u);
    EXPECT_TRUE(run.target.LogTexts().empty());
}

// ---- Probes ----

TEST(WfsProbe, HeaderRules) {
    TempDir dir;
    CTaskEngine engine(&DvrAnalyserSlots());
    engine.settings.yearEnd = 2022;
    CWfsAnalyser wfs(engine);
    CWfs2Analyser wfs2(engine);
    CFocusVisionAnalyser fv(engine);
    const uint32_t t = PackedTimeOf(2021, 7, 1, 10, 0, 0), t23 = PackedTimeOf(2023, 7, 1, 10, 0, 0);
    struct Case {
        CWfsAnalyser* probe;
        uint8_t code;
        uint32_t time, length;  // length field: u32 (key, FD/FC video) or u16 (other)
        uint8_t kind;
        uint32_t frameLength;
    } const cases[] = {
        {&wfs, 0xFC, t, 100, 1, 116},        {&wfs, 0xFC, t23, 100, 0, 0},         // time kept, kind 0
        {&wfs, 0xFC, t, 0x200000, 1, 0x200010}, {&wfs, 0xFC, t, 0x200001, 0, 0},
        {&wfs, 0xFD, 0, 100, 2, 108},        {&wfs, 0xFD, 0, 0x200001, 0, 0},
        {&wfs, 0xF9, 0, 100, 2, 108},        {&wfs, 0xFA, 0, 0xFFFF, 2, 0x10007},
        {&wfs, 0xFB, t, 100, 0, 0},          {&wfs, 0xEC, t, 100, 0, 0},
        {&wfs2, 0xFD, t, 100, 1, 116},       {&wfs2, 0xFC, 0, 100, 2, 108},
        {&fv, 0xEC, t, 100, 1, 124},         {&fv, 0xED, t, 100, 1, 124},
        {&fv, 0xED, t23, 100, 0, 0},         {&fv, 0xE9, 0, 100, 2, 108},
        {&fv, 0xEA, 0, 100, 2, 108},         {&fv, 0xFC, t, 100, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(0x200100, 0);
        buf[2] = 1;
        buf[3] = c.code;
        const bool isFv = c.probe == &fv;
        // The key code depends on the analyser: 0xFC for WFS, 0xFD for WFS2, and 0xEC or 0xED for
        // FocusVision.
        const bool key = isFv ? c.code == 0xEC || c.code == 0xED : c.code == (c.probe == &wfs ? 0xFC : 0xFD);
        if (key) {
            WriteLE32(&buf[isFv ? 12 : 8], c.time);
            WriteLE32(&buf[isFv ? 20 : 12], c.length);
        } else if (c.code == 0xF9 || c.code == 0xFA || c.code == 0xE9 || c.code == 0xEA) {
            WriteLE16(&buf[6], uint16_t(c.length));
        } else {
            WriteLE32(&buf[4], c.length);
        }
        // Writing 1 at `frameLength + 2` completes 00 00 01 at the next frame's place.
        if (c.frameLength) buf[c.frameLength + 2] = 1;  // the next start code
        FrameProbeResult r;
        c.probe->ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.length));
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.channel, 1);
        EXPECT_EQ(r.offset, 4096u);
        // A key frame's time is reported even when the frame is refused, as in the 2023 cases.
        EXPECT_EQ(r.time, key ? c.time : 0u);
        if (c.kind) {
            EXPECT_EQ(r.length, c.frameLength);
        }
        // Without the next start code the frame is not taken.
        if (c.frameLength) buf[c.frameLength + 2] = 0;
        c.probe->ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, 0);
    }
}

TEST(WfsProbe, NextHeaderAndShortBytesComeFromTheSource) {
    WfsImage img(6);
    TaskRun run(img, 6, 0, "probe");
    ASSERT_TRUE(run.engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate));
    CWfsAnalyser& a = run.Analyser();
    const auto& f = img.frames[1];
    const auto bytes = img.image->Bytes(f.offset, f.length);
    // With the whole frame, only 4 bytes, or no buffer at all, the probe still gets the same kind
    // and length, so it reads the missing bytes from the source.
    for (int32_t available : {int32_t(f.length), 4, 0}) {
        FrameProbeResult r;
        a.ProbeFrame(r, uint64_t(f.offset), available ? bytes.data() : nullptr, available);
        EXPECT_EQ(r.kind, f.key ? 1 : 2) << available;
        EXPECT_EQ(r.length, uint32_t(f.length)) << available;
    }
    // The last frame of a segment whose next is the unused segment 10: no start code follows.
    const auto& last = img.frames.back();
    FrameProbeResult r;
    const auto lastBytes = img.image->Bytes(last.offset, last.length);
    // The last frame has no start code after it, so it is refused even with all its bytes in hand.
    a.ProbeFrame(r, uint64_t(last.offset), lastBytes.data(), int32_t(lastBytes.size()));
    EXPECT_EQ(r.kind, 0);
}

}  // namespace
