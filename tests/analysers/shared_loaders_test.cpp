/*
 * Tests the shared clip writers, the clip stream reader and the loaders that list recordings from
 * Attr004.map with their clip runs in Attr003.map. ExportTask supplies an engine over a source
 * image, plus helpers to append clip and recording records. Each test plants records, then either
 * points engine->currentFile at a recording and runs a writer, or calls a loader. It checks the
 * bytes written, the status counters, the progress messages and the log lines. The loader tests
 * check that a task is refused whole when any run, clip or combined claim does not fit the source.
 * Further tests show tails copied after a run count against that bound, and a sizeless source
 * lists and writes nothing.
 */
#include "analysers/shared_loaders.h"

#include <gtest/gtest.h>

#include <functional>

#include "analysers/time_codes.h"
#include "fixtures/export_task_fixture.h"

namespace {

using fixtures::ExportTask;
using fixtures::JoinedBytes;
using fixtures::FakeAnalyser;

// Loaders and key builders work in local time. Fixing TZ to UTC makes kT0 fall on 2019-05-01, as
// the expected DateNumber keys assume.
void Utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// A task with one recording of three clips on channel 2, followed in Attr003.map
// by the first clip of the next recording.
class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Utc();
        // Fields as the expected bytes use them: first-clip flag, channel, start, end, where
        // copying starts inside the clip (-1 for none), source offset, size. c0 is 0x400 bytes at
        // 0x1000 with its key frame 0x100 in, so segment copies begin at 0x1100.
        c0 = {1, 2, 1000, 1010, 0x100, 0x1000, 0x400};
        c1 = {0, 2, 1010, 1020, -1, 0x2000, 0x300};
        c2 = {0, 2, 1020, 1030, -1, 0x8000, 0x200};
        // next belongs to the following recording. Only its 0x80 bytes before its key frame are a
        // candidate tail.
        next = {1, 2, 1030, 1040, 0x80, 0x9000, 0x500};
        // The run is the first three records at Attr003 offset 0. Total 0x900 is 0x400 + 0x300 +
        // 0x200.
        rec = {2, 1000, 1030, 0x900, 0, 3 * kClipRecordSize};
        // Writers read the recording through currentFile, so rec must outlive every export in the
        // test.
        t.engine->currentFile = &rec;
    }
    // Exports the current recording with the writer into a file and returns its bytes.
    std::vector<uint8_t> Export(void (*writer)(CTaskEngine&, platform::TaskFile&)) {
        const std::string path = t.dir / "out.bin";
        platform::TaskFile out;
        EXPECT_TRUE(out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
        // The writer gets the engine and an open output file. Export returns whatever ended up in
        // that file, empty if nothing was written.
        writer(*t.engine, out);
        out.Close();
        return ExportTask::ReadFile(path);
    }
    std::vector<uint8_t> Src(int64_t off, int64_t len) { return t.SourceBytes(off, len); }

    ExportTask t;
    ClipRecord c0, c1, c2, next;
    ClipFileRecord rec;
};

TEST_F(SegmentTest, CopyClipSegmentsStartsAtKeyFrameAndAddsTailOfOwnChannel) {
    t.AppendClips({c0, c1, c2, next});
    // The copy starts 0x100 into c0 at its key frame, takes c1 and c2 whole, then the 0x80 bytes
    // of next that precede its key frame.
    EXPECT_EQ(Export(&JooanExportClip),
              JoinedBytes({Src(0x1100, 0x300), Src(0x2000, 0x300), Src(0x8000, 0x200), Src(0x9000, 0x80)}));
    // Status counts the recording's stored clip sizes, 0x900, not the bytes actually written.
    EXPECT_EQ(t.engine->status.bytes, 0x400 + 0x300 + 0x200);
    // One progress message per piece written: three clips and the tail.
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 4);
}

TEST_F(SegmentTest, TailOfAnotherCameraIsNotCopied) {
    // The tail is copied only when the following record is on the recording's own channel.
    next.channel = 5;
    t.AppendClips({c0, c1, c2, next});
    EXPECT_EQ(Export(&JooanExportClip), JoinedBytes({Src(0x1100, 0x300), Src(0x2000, 0x300), Src(0x8000, 0x200)}));
}

TEST_F(SegmentTest, LastRecordingOfTheFileCopiesItsRunOnly) {
    // With no record after the run there is no tail to copy.
    t.AppendClips({c0, c1, c2});
    EXPECT_EQ(Export(&JooanExportClip), JoinedBytes({Src(0x1100, 0x300), Src(0x2000, 0x300), Src(0x8000, 0x200)}));
}

TEST_F(SegmentTest, GenericWriterCopiesTheRunWholeAndNothingAfter) {
    t.AppendClips({c0, c1, c2, next});
    // GenericExportClip copies c0 from 0x1000 rather than from its key frame and leaves next out:
    // three progress messages, one per clip.
    EXPECT_EQ(Export(&GenericExportClip), JoinedBytes({Src(0x1000, 0x400), Src(0x2000, 0x300), Src(0x8000, 0x200)}));
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 3);
}

TEST_F(SegmentTest, DriverUkCopiesTheRunOfABufferThatHoldsMore) {
    // Four records packed in a buffer. rec's run still covers only three, so the fourth is left
    // out and no tail is copied.
    std::vector<uint8_t> buf(4 * kClipRecordSize);
    c0.Pack(&buf[0]);
    c1.Pack(&buf[kClipRecordSize]);
    c2.Pack(&buf[2 * kClipRecordSize]);
    next.Pack(&buf[3 * kClipRecordSize]);
    // Static, because the capture-less lambda must convert to the function-pointer type Export
    // takes.
    static std::vector<uint8_t>* records;
    records = &buf;
    auto call = [](CTaskEngine& e, platform::TaskFile& out) {
        DriverUkCopySegments(e, out, records->data(), int(records->size()));
    };
    EXPECT_EQ(Export(call), JoinedBytes({Src(0x1000, 0x400), Src(0x2000, 0x300), Src(0x8000, 0x200)}));
}

TEST_F(SegmentTest, DahuaWriterHonoursTheGivenLength) {
    t.AppendClips({c0, c1, c2, next});
    auto withLength = [](int64_t len) {
        return [len](CTaskEngine& e, platform::TaskFile& out) { DahuaDhfsExportClip(e, out, len); };
    };
    // Static for the same reason: the lambda handed to Export can reach it without capturing.
    static std::function<void(CTaskEngine&, platform::TaskFile&)> w;
    auto call = [](CTaskEngine& e, platform::TaskFile& out) { w(e, out); };
    w = withLength(2 * kClipRecordSize);  // the run reaches past the length given
    // A run reaching past the length given writes nothing at all.
    EXPECT_TRUE(Export(call).empty());
    w = withLength(3 * kClipRecordSize);  // the run ends the file: no tail
    EXPECT_EQ(Export(call), JoinedBytes({Src(0x1100, 0x300), Src(0x2000, 0x300), Src(0x8000, 0x200)}));
}

TEST_F(SegmentTest, StopFlagEndsTheCopyBeforeTheNextClip) {
    t.AppendClips({c0, c1, c2, next});
    // Stop is requested before the copy starts, so not even the first clip is written.
    t.engine->RequestStop();
    EXPECT_TRUE(Export(&JooanExportClip).empty());
}

TEST_F(SegmentTest, HostileRunsWriteNothing) {
    t.AppendClips({c0, c1, c2, next});
    struct Case {
        int64_t offset, length;
    };
    const Case cases[] = {
        {0, 0},
        {0, 40},                    // not whole records
        {-37, 74},                  // before the file
        {37, 4 * kClipRecordSize},  // past the end
        {0, INT64_MAX - 36},        // would overflow offset + length
        {INT64_MAX - 10, 37},
        {0, -37},
    };
    // Each case replaces only the run. Both writers and the stream reader must leave their output
    // untouched, and no progress message is sent over all cases.
    for (const auto& c : cases) {
        rec.runOffset = c.offset;
        rec.runLength = c.length;
        EXPECT_TRUE(Export(&JooanExportClip).empty()) << c.offset << " " << c.length;
        EXPECT_TRUE(Export(&GenericExportClip).empty()) << c.offset << " " << c.length;
        std::vector<uint8_t> buf(16, 0xAA);
        ReadClipStream(*t.engine, rec, 0, buf.data(), 16);
        EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xAA));
    }
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 0);
}

TEST_F(SegmentTest, RunsThatDoNotHoldTogetherAreRefused) {
    struct Case {
        const char* what;
        std::vector<ClipRecord> clips;
        int64_t total;
    };
    // Source size; clips ending beyond it lie outside the source.
    const int64_t end = t.sourceSize;
    // In "over each other" two clips each claim the whole source, and their sizes add up to the
    // total of 2 * end, yet the run is still refused. In "sizes not adding up" one clip of 0x400
    // stands against a total of 0x900.
    const Case cases[] = {
        {"overflowing", {{1, 2, 1000, 1010, 0, 0x100, INT64_MAX}}, INT64_MAX},
        {"before the source", {{1, 2, 1000, 1010, -1, -5, 0x100}}, 0x100},
        {"beyond the source", {{1, 2, 1000, 1010, -1, end + 10, 0x100}}, 0x100},
        // Empty, far past the source: its end once wrapped the running total negative.
        {"empty beyond the source", {{1, 2, 1000, 1010, -1, INT64_MAX - 5, 0}, {0, 2, 1000, 1010, -1, 0, end}}, end},
        // The attack: every clip claims the same bytes, the export grows with their count.
        {"over each other", {{1, 2, 1000, 1010, 0, 0, end}, {0, 2, 1010, 1020, -1, 0, end}}, 2 * end},
        {"sizes not adding up", {{1, 2, 1000, 1010, 0, 0x1000, 0x400}}, 0x900},
    };
    // Each case appends its clips after the earlier cases' records and uses the offset AppendClips
    // returns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared per case, so exactly one corruption line is expected from each.
        t.frame.log.clear();
        rec.runOffset = t.AppendClips(c.clips);
        rec.runLength = int64_t(c.clips.size()) * kClipRecordSize;
        rec.totalSize = c.total;
        // Reset so each case must raise the write-failed flag itself.
        t.engine->exportWriteFailed = false;
        EXPECT_TRUE(Export(&JooanExportClip).empty());
        EXPECT_TRUE(t.engine->exportWriteFailed);
        ASSERT_EQ(t.frame.log.size(), 1u);
        EXPECT_EQ(t.frame.log[0].rfind("System: The task file is corrupted: recording #", 0), 0u) << t.frame.log[0];
    }
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 0);
}

// A damaged frame whose claimed payload runs into the next one: both clips are
// copied as stored.
TEST_F(SegmentTest, OverlappingClipsAreCopiedAsStored) {
    // The first clip covers 0x1000 to 0x1400; the second starts 0x10 bytes earlier, at 0x13F0, so
    // the export repeats those 0x10 bytes.
    const std::vector<ClipRecord> clips = {{1, 2, 1000, 1010, 0, 0x1000, 0x400}, {0, 2, 1010, 1020, -1, 0x13F0, 0x20}};
    rec.runOffset = t.AppendClips(clips);
    rec.runLength = int64_t(clips.size()) * kClipRecordSize;
    // 0x400 + 0x20, so the size check passes and only the overlap is at issue.
    rec.totalSize = 0x420;
    auto want = Src(0x1000, 0x400);
    const auto second = Src(0x13F0, 0x20);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(Export(&JooanExportClip), want);
    EXPECT_FALSE(t.engine->exportWriteFailed);
}

TEST_F(SegmentTest, AClipRunningPastTheSourceEndIsCutThere) {
    // A truncated image: the last clip starts inside the source and ends past it.
    const ClipRecord last{1, 2, 1000, 1010, 0, t.sourceSize - 0x100, int64_t(1) << 60};
    rec.runOffset = t.AppendClips({last});
    rec.runLength = kClipRecordSize;
    // The total equals the clip's size, so only the source bound is in play.
    rec.totalSize = last.size;
    EXPECT_EQ(Export(&JooanExportClip), Src(t.sourceSize - 0x100, 0x100));
    EXPECT_FALSE(t.engine->exportWriteFailed);
}

TEST_F(SegmentTest, StreamReadsFromAnyPositionAcrossClips) {
    t.AppendClips({c0, c1, c2, next});
    struct Case {
        uint64_t position;
        int32_t length;
        std::vector<uint8_t> expected;
    };
    // Positions map over whole clips with no tail. 0x3F8 is 8 bytes before c0's end, so 8 bytes
    // from 0x13F8, then c1 from 0x2000. 0x500 is 0x100 into c1, at 0x2100, with 0x200 left there,
    // then 0x100 of c2. 0x800 is 0x100 into c2, the last 0x100 of the 0x900 total.
    const Case cases[] = {
        {0, 0x10, Src(0x1000, 0x10)},
        {0x3F8, 0x10, JoinedBytes({Src(0x13F8, 8), Src(0x2000, 8)})},
        // Inside the second clip, on into the third.
        {0x500, 0x300, JoinedBytes({Src(0x2100, 0x200), Src(0x8000, 0x100)})},
        // Longer than what is left: the rest of the recording only.
        {0x800, 0x200, Src(0x8100, 0x100)},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size_t(c.length), 0xAA);
        ReadClipStream(*t.engine, rec, c.position, buf.data(), c.length);
        // Only as many bytes as expected are compared. Bytes past the recording's end in the
        // buffer are not checked.
        std::vector<uint8_t> got(buf.begin(), buf.begin() + int64_t(c.expected.size()));
        EXPECT_EQ(got, c.expected) << c.position;
    }
    // Beyond the recording: nothing is delivered.
    std::vector<uint8_t> buf(16, 0xAA);
    // 0x900 is the total size, one past the stream's last byte.
    ReadClipStream(*t.engine, rec, 0x900, buf.data(), 16);
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xAA));
}

// Loaders.

// A recording whose run of `clips` clips is in Attr003.map, the clips on bytes of
// their own from `next` on, their sizes adding up to `size`.
ClipFileRecord PlantRecording(ExportTask& t, int64_t& next, uint8_t ch, uint32_t start, uint32_t end, int64_t size,
                              int64_t clips = 2) {
    std::vector<ClipRecord> run;
    for (int64_t k = 0; k < clips; ++k) {
        // The first clip takes the remainder: size 1000 in 3 clips gives 334, 333, 333.
        const int64_t part = size / clips + (k == 0 ? size % clips : 0);
        // Every clip has -1 as its copy start. Clips lie back to back from next, which is advanced
        // so the caller's next recording gets bytes of its own.
        run.push_back(ClipRecord{uint8_t(k == 0 ? 1 : 0), ch, start, end, -1, next, part});
        next += part;
    }
    // AppendClips returns the run's offset in Attr003.map; the run is one record per clip.
    return ClipFileRecord{ch, start, end, size, t.AppendClips(run), clips * kClipRecordSize};
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Utc();
        // The loaders drop recordings smaller than 1000 bytes.
        t.engine->settings.minFileSize = 1000;
    }
    ClipFileRecord File(uint8_t ch, uint32_t start, uint32_t end, int64_t size, int64_t clips = 2) {
        return PlantRecording(t, nextOffset, ch, start, end, size, clips);
    }
    std::vector<ClipFileRecord> Loaded() const {
        std::vector<ClipFileRecord> out;
        for (const auto& [k, f] : t.engine->files) out.push_back(f);
        return out;
    }
    ExportTask t;
    // Clip bytes start at 0x100 and move on with each planted recording.
    int64_t nextOffset = 0x100;
};

constexpr uint32_t kDay = 86400;
constexpr uint32_t kT0 = 1556668800;  // 2019-05-01 00:00:00

TEST_F(LoaderTest, MinimumSizeAndProgressRecords) {
    // 1000 bytes meets the minimum and is kept; 999 falls below it. The third recording is channel
    // 3 on the next day.
    t.AppendFiles({File(1, kT0, kT0 + 60, 1000, 3), File(1, kT0, kT0 + 60, 999), File(3, kT0 + kDay, kT0 + kDay, 5000)});
    t.AppendRaw(CTaskMapStore::kAttr004, std::vector<uint8_t>(20, 0x55));  // trailing partial record
    LoadLocalTimeClips(*t.engine);
    ASSERT_EQ(t.engine->files.size(), 2u);
    auto it = t.engine->files.begin();
    // The key holds the channel in the upper 32 bits and the start date below.
    EXPECT_EQ(it->first, (uint64_t(1) << 32) | DateNumber(2019, 5, 1));
    EXPECT_EQ(it->second.totalSize, 1000);
    EXPECT_EQ((++it)->first, (uint64_t(3) << 32) | DateNumber(2019, 5, 2));
    // Bytes and file count cover the two kept recordings only: 1000 + 5000.
    EXPECT_EQ(t.engine->status.bytes, 6000);
    EXPECT_EQ(t.engine->status.fileCount, 2);
    EXPECT_EQ(t.engine->status.sectors, 5);
    const auto& m = t.frame.messages;
    ASSERT_EQ(m.size(), 2u);  // the small file sends nothing, counts 1 and 2 are not multiples of 1000
    EXPECT_EQ(m.front().kind, kStatusLoadStart);
    // The start message carries 3, the whole records in Attr004.map; the 20 trailing bytes are not
    // counted.
    EXPECT_EQ(m.front().value, 3);
    EXPECT_EQ(m.back().kind, kStatusLoadProgress);
    EXPECT_EQ(m.back().value, 3);
}

TEST_F(LoaderTest, EmptyFileSendsBothProgressRecords) {
    // An empty Attr004.map still loads with 1, and still sends a start message and a final
    // progress of 0.
    EXPECT_EQ(JooanLoad(*t.engine), 1);
    EXPECT_TRUE(t.engine->files.empty());
    ASSERT_EQ(t.frame.messages.size(), 2u);
    EXPECT_EQ(t.frame.messages[0].kind, kStatusLoadStart);
    EXPECT_EQ(t.frame.messages[1].kind, kStatusLoadProgress);
    EXPECT_EQ(t.frame.messages[1].value, 0);
}

TEST_F(LoaderTest, LocalMaskKeepsRecordingsOverlappingAnyRange) {
    const uint32_t h = 3600;
    // Ranges: day 1 10:00-12:00 and day 2 10:00-12:00.
    t.engine->fileMask = {{LocalMaskTime(kT0 + 10 * h), LocalMaskTime(kT0 + 12 * h)},
                          {LocalMaskTime(kT0 + kDay + 10 * h), LocalMaskTime(kT0 + kDay + 12 * h)}};
    struct Case {
        uint32_t start, end;
        bool kept;
    };
    // Overlap is strict: touching a range at either end is not enough.
    const Case cases[] = {
        {kT0 + 11 * h, kT0 + 11 * h + 60, true},                 // inside the first range
        {kT0 + kDay + 9 * h, kT0 + kDay + 10 * h + 1, true},      // overlaps the second only
        {kT0 + 9 * h, kT0 + 10 * h, false},                      // ends at a range start
        {kT0 + 12 * h, kT0 + 13 * h, false},                     // starts at a range end
        {kT0 + 2 * kDay, kT0 + 2 * kDay + h, false},             // outside both
        {0, 0, true},                                            // no times: always kept
    };
    std::vector<ClipFileRecord> files;
    // All 2000 bytes, over the minimum, so only the mask decides what is kept.
    for (const auto& c : cases) files.push_back(File(1, c.start, c.end, 2000));
    t.AppendFiles(files);
    LoadLocalTimeClips(*t.engine);
    std::vector<uint32_t> kept;
    for (const auto& f : Loaded()) kept.push_back(f.startTime);
    std::vector<uint32_t> want;
    for (const auto& c : cases)
        if (c.kept) want.push_back(c.start);
    // Sorted, because files come out in key order, not in the order planted.
    std::sort(kept.begin(), kept.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
}

TEST_F(LoaderTest, PackedLoaderUsesPackedTimesAndKeys) {
    // PackedTime of 2019-05-01 10:20:30 and 11:00:00.
    auto packed = [](int y, int mo, int d, int hh, int mi, int s) {
        return uint32_t((y - 2000) << 26 | mo << 22 | d << 17 | hh << 12 | mi << 6 | s);
    };
    const uint32_t a = packed(2019, 5, 1, 10, 20, 30), b = packed(2019, 5, 1, 11, 0, 0);
    const uint32_t c = packed(2019, 5, 3, 10, 0, 0), d = packed(2019, 5, 3, 11, 0, 0);
    // Mask ranges: day 1 11:00 to 12:00, and day 3 09:00 to 10:30.
    t.engine->fileMask = {{PackedMaskTime(packed(2019, 5, 1, 11, 0, 0)), PackedMaskTime(packed(2019, 5, 1, 12, 0, 0))},
                          {PackedMaskTime(packed(2019, 5, 3, 9, 0, 0)), PackedMaskTime(packed(2019, 5, 3, 10, 30, 0))}};
    // The first recording ends at 11:00:00, exactly the range start, and is dropped. The second
    // ends a second later and is kept. Channel 7's 10:00 to 11:00 on day 3 overlaps the second
    // range.
    t.AppendFiles({File(4, a, b, 2000), File(4, a, packed(2019, 5, 1, 11, 0, 1), 2000), File(7, c, d, 2000)});
    LoadPackedTimeClips(*t.engine);
    const auto loaded = Loaded();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].endTime, packed(2019, 5, 1, 11, 0, 1));
    EXPECT_EQ(t.engine->files.begin()->first, (uint64_t(4) << 32) | DateNumber(2019, 5, 1));
    EXPECT_EQ(loaded[1].channel, 7);
}

TEST_F(LoaderTest, JooanKeyOfAZeroStartIsZero) {
    t.AppendFiles({File(2, 0, 500, 2000), File(2, kT0, kT0 + 1, 2000)});
    JooanLoad(*t.engine);
    ASSERT_EQ(t.engine->files.size(), 2u);
    // A start of 0 gives no date, so the key holds the channel only.
    EXPECT_EQ(t.engine->files.begin()->first, uint64_t(2) << 32);
    EXPECT_EQ(std::next(t.engine->files.begin())->first, (uint64_t(2) << 32) | DateNumber(2019, 5, 1));
}

TEST(Loader, ADamagedTaskIsRefusedWhole) {
    Utc();
    using Plant = std::function<ClipFileRecord(ExportTask&, int64_t&)>;
    // withRun plants the given clips as the recording's run, with the given total.
    auto withRun = [](std::vector<ClipRecord> clips, int64_t total) -> Plant {
        return [clips, total](ExportTask& t, int64_t&) {
            return ClipFileRecord{1, kT0, kT0 + 9, total, t.AppendClips(clips), int64_t(clips.size()) * kClipRecordSize};
        };
    };
    // moved plants a two-clip recording that fits, then shifts its run offset and length by the
    // given amounts.
    auto moved = [](int64_t offset, int64_t length) -> Plant {
        return [offset, length](ExportTask& t, int64_t& next) {
            ClipFileRecord r = PlantRecording(t, next, 1, kT0, kT0 + 9, 2000);
            r.runOffset += offset;
            r.runLength += length;
            return r;
        };
    };
    // Source size of a default ExportTask, used for the clip bounds in the cases below.
    const int64_t end = ExportTask().sourceSize;
    struct Case {
        const char* what;
        Plant damaged;
        const char* fault;
    };
    // Run cases: past or before Attr003.map, off record boundaries, empty, overflowing, or the
    // sound recording's own run (moved back its two records). Clip cases: past the source,
    // overflowing or negative size, an empty clip far past the source, two clips each of the whole
    // source, or sizes not matching the total.
    const Case cases[] = {
        {"run past Attr003.map", moved(0, kClipRecordSize), "its clips lie outside Attr003.map"},
        {"run off the records", moved(1, 0), "its clips lie outside Attr003.map"},
        {"run before the file", moved(-10 * kClipRecordSize, 0), "its clips lie outside Attr003.map"},
        {"empty run", moved(0, -2 * kClipRecordSize), "its clips lie outside Attr003.map"},
        {"overflowing run",
         [](ExportTask& t, int64_t& next) {
             ClipFileRecord r = PlantRecording(t, next, 1, kT0, kT0 + 9, 2000);
             r.runLength = INT64_MAX / kClipRecordSize * kClipRecordSize;
             return r;
         },
         "its clips lie outside Attr003.map"},
        {"run of another recording", moved(-2 * kClipRecordSize, 0), "its clips are also those of record 0"},
        {"clip past the source", withRun({{1, 1, kT0, kT0, 0, end, 20}}, 20), "lies outside the source"},
        {"overflowing clip", withRun({{1, 1, kT0, kT0, 0, 0x100, INT64_MAX}}, INT64_MAX), "lies outside the source"},
        {"negative size", withRun({{1, 1, kT0, kT0, 0, 0x100, -5}}, -5), "lies outside the source"},
        {"empty clip past the source",
         withRun({{1, 1, kT0, kT0, 0, int64_t(1) << 62, 0}, {0, 1, kT0, kT0, -1, 0, end}}, end),
         "lies outside the source"},
        {"clips over each other", withRun({{1, 1, kT0, kT0, 0, 0, end}, {0, 1, kT0, kT0, -1, 0, end}}, 2 * end),
         "clip sizes add up to more than the source holds"},
        {"sizes not adding up", withRun({{1, 1, kT0, kT0, 0, 0x8000, 0x400}}, 0x900),
         "clip sizes do not add up to the recording's size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExportTask t;
        t.engine->settings.minFileSize = 0;
        int64_t next = 0x100;
        // A recording that fits goes in first, so the refusal must drop it too: the task is
        // refused whole.
        const ClipFileRecord sound = PlantRecording(t, next, 2, kT0, kT0 + 60, 3000);
        t.AppendFiles({sound, c.damaged(t, next)});
        EXPECT_EQ(LoadLocalTimeClips(*t.engine), 0);
        EXPECT_TRUE(t.engine->files.empty());  // the sound recording is not listed either
        EXPECT_EQ(t.engine->status.bytes, 0);
        EXPECT_EQ(t.engine->status.fileCount, 0);
        // One corruption line naming the Attr004.map record and its fault, then the load-failure
        // line.
        ASSERT_EQ(t.frame.log.size(), 2u);
        EXPECT_EQ(t.frame.log[0].rfind("System: The task file is corrupted: Attr004.map record ", 0), 0u);
        EXPECT_NE(t.frame.log[0].find(c.fault), std::string::npos) << t.frame.log[0];
        EXPECT_EQ(t.frame.log[1], "System: Failed to load task file and check task path");
    }
    // Without the damaged one the same task loads.
    ExportTask t;
    t.engine->settings.minFileSize = 0;
    int64_t next = 0x100;
    // Its 20 bytes reach 10 past the source end. That passes at load; the clip is cut when copied.
    const ClipRecord overhang{1, 3, kT0, kT0, 0, t.sourceSize - 10, 20};  // cut at the end when copied
    t.AppendFiles({PlantRecording(t, next, 2, kT0, kT0 + 60, 3000), PlantRecording(t, next, 1, kT0, kT0 + 9, 2000),
                   ClipFileRecord{3, kT0, kT0, 20, t.AppendClips({overhang}), kClipRecordSize}});
    // All three load, and nothing is logged.
    EXPECT_EQ(LoadLocalTimeClips(*t.engine), 1);
    EXPECT_EQ(t.engine->files.size(), 3u);
    EXPECT_TRUE(t.frame.log.empty());
}

// Recordings that each hold the whole image: every one passes alone, but together
// they may claim the source only kTaskOverlap times.
TEST(Loader, RecordingsTogetherHoldAtMostTwiceTheSource) {
    Utc();
    struct Case {
        int recordings;
        bool loads;
    };
    // Each recording claims the whole source. Up to kTaskOverlap load; one more is refused, as are
    // 400. The log names record kTaskOverlap, the first one over the bound.
    for (const Case c : {Case{1, true}, Case{kTaskOverlap, true}, Case{kTaskOverlap + 1, false}, Case{400, false}}) {
        SCOPED_TRACE(c.recordings);
        ExportTask t;
        t.engine->settings.minFileSize = 0;
        std::vector<ClipFileRecord> files;
        for (int k = 0; k < c.recordings; ++k) {
            // Start times a day apart give every recording a key of its own.
            const ClipRecord whole{1, 1, kT0 + uint32_t(k) * kDay, kT0, 0, 0, t.sourceSize};
            files.push_back({1, kT0 + uint32_t(k) * kDay, kT0 + uint32_t(k) * kDay, t.sourceSize,
                             t.AppendClips({whole}), kClipRecordSize});
        }
        t.AppendFiles(files);
        EXPECT_EQ(LoadLocalTimeClips(*t.engine), c.loads ? 1 : 0);
        if (c.loads) {
            EXPECT_EQ(t.engine->files.size(), size_t(c.recordings));
            // Bytes count every recording in full: the recording count times the source size.
            EXPECT_EQ(t.engine->status.bytes, c.recordings * t.sourceSize);
            EXPECT_TRUE(t.frame.log.empty());
        } else {
            // Nothing listed, so nothing can be exported.
            EXPECT_TRUE(t.engine->files.empty());
            EXPECT_EQ(t.engine->status.bytes, 0);
            ASSERT_FALSE(t.frame.log.empty());
            EXPECT_NE(t.frame.log[0].find("Attr004.map record " + std::to_string(kTaskOverlap) +
                                          ": the recordings together claim more than 2 times the source"),
                      std::string::npos)
                << t.frame.log[0];
        }
    }
}

TEST(ClipStores, LocalAndKeyFrameRules) {
    Utc();
    ExportTask t;
    AddLocalTimeClip(*t.engine, ClipRecord{1, 3, kT0 + 3600 * 5, kT0 + 3600 * 5 + 9, 0, 0, 1024});
    // Same channel and hour as the first, so one map entry. The status shows 1025 bytes, not their
    // sum of 2049.
    AddLocalTimeClip(*t.engine, ClipRecord{1, 3, kT0 + 3600 * 5, kT0 + 3600 * 5 + 9, 0, 0, 1025});
    ASSERT_EQ(t.engine->store->clipMap.size(), 1u);
    EXPECT_EQ(t.engine->store->clipMap.begin()->first, MakeClipKey(3, DateHourNumber(2019, 5, 1, 5)));
    EXPECT_EQ(t.engine->status.bytes, 1025);
    // The earliest time is the clips' start, 05:00.
    EXPECT_EQ(t.engine->status.earliest, kT0 + 3600 * 5);

    t.engine->store->clipMap.clear();
    // Packed time for 2019-05-01 07:00:00, as the expected key's hour confirms.
    const uint32_t p = uint32_t(19 << 26 | 5 << 22 | 1 << 17 | 7 << 12);
    HikvisionBrainaireAddClip(*t.engine, ClipRecord{1, 1, p, p, 0, 0, 100});
    // A non-key clip of 10 MiB in the same hour still leaves one entry, while fileCount reaches 2.
    HikvisionBrainaireAddClip(*t.engine, ClipRecord{0, 1, p, p, -1, 0, 10 << 20});
    ASSERT_EQ(t.engine->store->clipMap.size(), 1u);
    EXPECT_EQ(t.engine->store->clipMap.begin()->first, MakeClipKey(1, DateHourNumber(2019, 5, 1, 7)));
    EXPECT_EQ(t.engine->status.fileCount, 2);
}

}  // namespace

namespace {

// Bytes of every export file under a folder.
int64_t ExportedBytes(const std::string& root) {
    int64_t n = 0;
    // A missing folder counts as nothing written.
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root))
        if (f.is_regular_file()) n += int64_t(f.file_size());
    return n;
}

// Exports every listed recording as the recover command does.
void ExportAll(ExportTask& t) {
    t.engine->ResetExportCounters();
    for (const auto& [key, f] : t.engine->files) {
        // ExportFile reads the recording through currentFile.
        t.engine->currentFile = &f;
        t.engine->ExportFile();
    }
    // Cleared so the engine is not left pointing into files, which later tests change.
    t.engine->currentFile = nullptr;
}

}  // namespace

// Each recording a small clip of its own, followed in Attr003.map by a record
// of no recording whose bytes before its key frame are the whole source: the
// tails are exported, so they count against the task's bound.
TEST(Loader, TailsOfTheRecordsAfterTheRunsCountAgainstTheTaskBound) {
    Utc();
    struct Case {
        const char* what;
        int recordings;
        uint32_t tailChannel;
        bool loads;
    };
    const Case cases[] = {
        {"one tail", 1, 1, true},
        {"two tails", 2, 1, false},
        {"a hundred tails", 100, 1, false},
        // Tails of another camera are never copied, so they claim nothing.
        {"a hundred tails of another camera", 100, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportTask t;
        // Exports go through the clip-segment writer, which also copies a following same-channel
        // record's bytes before its key frame.
        FakeAnalyser::exportHook = [](CTaskEngine& e, platform::TaskFile& out, int64_t) { JooanExportClip(e, out); };
        t.engine->settings.minFileSize = 0;
        std::vector<ClipFileRecord> files;
        for (int k = 0; k < c.recordings; ++k) {
            const int64_t at = 0x100 + int64_t(k) * 0x100;
            const uint32_t start = kT0 + uint32_t(k) * kDay;
            // own: 0x100 bytes at an offset 0x100 further on for each recording.
            const ClipRecord own{1, 1, start, start, 0, at, 0x100};
            // tail: copy start at sourceSize, source offset 0, size the whole source. Its bytes
            // before the key frame are therefore the entire image.
            const ClipRecord tail{1, c.tailChannel, start, start, t.sourceSize, 0, t.sourceSize};
            // The run holds only own; tail is the next record in Attr003.map, so it is only a
            // tail.
            files.push_back({1, start, start, 0x100, t.AppendClips({own, tail}), kClipRecordSize});
        }
        t.AppendFiles(files);
        // One tail: 0x100 + source fits within twice the source. Two recordings claim 2 * (0x100 +
        // source), too much, so record 1 is named. Tails on channel 2 count nothing.
        EXPECT_EQ(LoadLocalTimeClips(*t.engine), c.loads ? 1 : 0);
        ExportAll(t);
        const int64_t written = ExportedBytes(t.exportRoot);
        // Whatever loads, the bytes written stay within kTaskOverlap times the source.
        EXPECT_LE(written, kTaskOverlap * t.sourceSize);
        if (c.loads) {
            EXPECT_EQ(t.engine->files.size(), size_t(c.recordings));
            const int64_t tails = c.tailChannel == 1 ? c.recordings * t.sourceSize : 0;
            EXPECT_EQ(written, c.recordings * 0x100 + tails);
        } else {
            EXPECT_TRUE(t.engine->files.empty());
            EXPECT_EQ(written, 0);
            ASSERT_FALSE(t.frame.log.empty());
            EXPECT_EQ(t.frame.log[0],
                      "System: The task file is corrupted: Attr004.map record 1: the recordings together claim more "
                      "than 2 times the source");
        }
    }
}

// A source that is empty, or whose size cannot be read (a device that answers
// every read with zeros and reports no size), bounds nothing: a task over it is
// refused, and its writers copy nothing however much a recording claims.
TEST(Loader, ASourceWithoutASizeListsAndExportsNothing) {
    Utc();
    struct Case {
        const char* what;
        std::function<void(ExportTask&)> emptySource;
    };
    const Case cases[] = {
        {"emptied image", [](ExportTask& t) { std::filesystem::resize_file(t.imagePath, 0); }},
        {"device without a size",
         [](ExportTask& t) {
             // A copy of the source device renamed to /dev/zero and reopened, so reads give zeros
             // and no size.
             auto device = std::make_shared<SourceDevice>(*t.engine->head.sourceDevice);
             device->name = "/dev/zero";
             t.engine->head.sourceDevice = device;
             ASSERT_TRUE(t.engine->OpenSource(*device));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportTask t;
        t.engine->settings.minFileSize = 0;
        constexpr int64_t kGiB = int64_t(1) << 30;
        std::vector<ClipFileRecord> files;
        // 400 recordings each claiming a GiB, each with a GiB tail after it, against a source of
        // size 0.
        for (int k = 0; k < 400; ++k) {
            const uint32_t start = kT0 + uint32_t(k) * kDay;
            const ClipRecord whole{1, 1, start, start, kGiB, 0, kGiB};
            const ClipRecord tail{1, 1, start, start, kGiB, kGiB, kGiB};
            files.push_back({1, start, start, kGiB, t.AppendClips({whole, tail}), kClipRecordSize});
        }
        t.AppendFiles(files);
        c.emptySource(t);
        // Either way the source size reads as 0.
        ASSERT_EQ(GetSourceFileSize(t.engine->source), 0);
        const auto before = fixtures::FileFingerprint(t.imagePath);

        EXPECT_EQ(LoadLocalTimeClips(*t.engine), 0);
        EXPECT_TRUE(t.engine->files.empty());
        EXPECT_EQ(t.engine->status.bytes, 0);
        EXPECT_EQ(t.frame.log, (std::vector<std::string>{
                                   "System: The source is empty or its size cannot be read: nothing of the task is "
                                   "listed",
                                   "System: Failed to load task file and check task path"}));

        // Each writer, handed a recording of the task all the same.
        using Writer = std::function<void(CTaskEngine&, platform::TaskFile&, int64_t)>;
        const std::vector<std::pair<const char*, Writer>> writers = {
            {"clip segments", [](CTaskEngine& e, platform::TaskFile& out, int64_t) { JooanExportClip(e, out); }},
            {"whole clips", [](CTaskEngine& e, platform::TaskFile& out, int64_t) { GenericExportClip(e, out); }},
            {"source ranges",
             [](CTaskEngine& e, platform::TaskFile& out, int64_t) {
                 // CopySourceRanges is expected to return 2 for the two ranges, yet the byte count
                 // below must stay 0.
                 EXPECT_EQ(CopySourceRanges(e, out, {{0, kGiB}, {kGiB, kGiB}}), 2);
             }},
        };
        for (const auto& [name, writer] : writers) {
            SCOPED_TRACE(name);
            FakeAnalyser::exportHook = writer;
            // The recording is listed by hand so ExportAll reaches the writer despite the refusal.
            // It is cleared afterwards, keeping the writers apart.
            t.engine->files.emplace(1, files[0]);
            ExportAll(t);
            t.engine->files.clear();
            EXPECT_EQ(ExportedBytes(t.exportRoot), 0);
        }
        std::vector<uint8_t> buf(16, 0xAA);
        // The stream reader, given the same recording, must leave the buffer as filled.
        ReadClipStream(*t.engine, files[0], 0, buf.data(), 16);
        EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xAA));
        // The image is unchanged after loading and every export attempt.
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}
