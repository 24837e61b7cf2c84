/*
 * Tests the export and preview readers for deep extent runs and fast clip runs, `WfsExtExportClip`
 * and `WfsReadStream`. Each test plants a run in Attr003.map and points the engine's `currentFile`
 * at a `ClipFileRecord` that names that run. It then compares the exported file and the preview
 * buffers with source bytes joined in run order. Preview buffers start filled with 0xAA, so any
 * byte the reader leaves untouched still reads 0xAA.
 */
#include "analysers/wfs_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/export_task_fixture.h"

namespace {

using fixtures::ExportTask;
using fixtures::JoinedBytes;

// The source is 0x40000 bytes (four windows of `kW`); extents reaching past it are cut or refused.
constexpr int64_t kSource = 0x40000;
constexpr int64_t kW = 0x10000;  // window size of the deep recordings below

// A task whose current recording is a run of extents (deep) or of clips (fast).
class ExtentTest : public ::testing::Test {
protected:
    ExtentTest() : t(24, kSource) {}

    // Appends the extents, enciphered, to Attr003.map; the recording's run is them.
    void PlantRun(const std::vector<ExtentRecord>& extents) {
        // Extent records are packed at `kExtentRecordSize` bytes each and written enciphered at
        // the current end of Attr003.map.
        auto& f = t.engine->store->File(CTaskMapStore::kAttr003);
        std::vector<uint8_t> buf(extents.size() * kExtentRecordSize);
        for (size_t i = 0; i < extents.size(); ++i) extents[i].Pack(&buf[i * kExtentRecordSize]);
        ASSERT_TRUE(t.engine->store->WriteEnciphered(f, f.Length(), buf.data(), int32_t(buf.size()),
                                                     kExtentRecordSize));
        // The run is named by offset 0 and the packed length, which matches the write position
        // only while Attr003.map starts out empty. `totalSize` starts at 0 and is summed below;
        // three windows of `kW` give 0x30000.
        rec = {1, 100, 200, 0, 0, int64_t(buf.size())};
        for (const auto& x : extents) rec.totalSize += x.size;
        t.engine->currentFile = &rec;
        // parseType 1 selects the extent layout; the fast test below shows 0 reading clip records
        // and 2 reading nothing.
        t.engine->head.parseType = 1;
    }
    std::vector<uint8_t> Export(int64_t attr3Length = -1) {
        // By default the export may read all of Attr003.map; passing a shorter length checks that
        // a run reaching past it is refused.
        if (attr3Length < 0) attr3Length = t.engine->store->File(CTaskMapStore::kAttr003).Length();
        const std::string path = t.dir / "out.bin";
        platform::TaskFile out;
        EXPECT_TRUE(out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
        WfsExtExportClip(*t.engine, out, attr3Length);
        out.Close();
        return ExportTask::ReadFile(path);
    }
    std::vector<uint8_t> Preview(uint64_t position, int32_t length) {
        std::vector<uint8_t> buf(size_t(length), 0xAA);
        WfsReadStream(*t.engine, rec, position, buf.data(), length);
        return buf;
    }
    std::vector<uint8_t> Src(int64_t off, int64_t len) { return t.SourceBytes(off, len); }

    ExportTask t;
    ClipFileRecord rec;
};

// The windows are planted out of source order, so a reader that sorted by offset would fail. One
// export-progress status is expected per extent, `status.bytes` ends at 3 * 0x10000, and nothing
// is logged.
TEST_F(ExtentTest, DeepExportCopiesTheWindowsInRunOrder) {
    PlantRun({{0x30000, kW}, {0x10000, kW}, {0x20000, kW}});
    EXPECT_EQ(Export(), JoinedBytes({Src(0x30000, kW), Src(0x10000, kW), Src(0x20000, kW)}));
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 3);
    EXPECT_EQ(t.engine->status.bytes, 3 * kW);
    EXPECT_TRUE(t.frame.log.empty());
}

TEST_F(ExtentTest, ExtentsOutsideTheSourceAreRefusedWithALogLine) {
    // Kept: the first extent, and the second cut to the 0x100 bytes before the source end.
    // Refused: the wholly outside, negative, zero-size and overflowing extents, which are the four
    // counted in the log line.
    PlantRun({{0x1000, 0x800},
              {kSource - 0x100, kW},   // cut at the source's end
              {kSource + 10, 0x100},   // wholly outside
              {-5, 0x100},
              {0x2000, 0},
              {INT64_MAX - 4, 0x100},
              {0x3000, 0x10}});
    EXPECT_EQ(Export(), JoinedBytes({Src(0x1000, 0x800), Src(kSource - 0x100, 0x100), Src(0x3000, 0x10)}));
    EXPECT_EQ(t.frame.log, std::vector<std::string>{"System: 4 extents outside the source were not exported"});
    // The preview sees the same bytes as the export.
    EXPECT_EQ(Preview(0x7F0, 0x20), JoinedBytes({Src(0x17F0, 0x10), Src(kSource - 0x100, 0x10)}));
    // 0x800 + 0x100 = 0x900 is where the 0x3000 extent starts in run positions.
    EXPECT_EQ(Preview(0x900, 0x10), JoinedBytes({Src(0x3000, 0x10)}));
}

TEST_F(ExtentTest, HostileRunsExportAndPreviewNothing) {
    // The run is three 16-byte records, 48 bytes, against which each case's offset and length are
    // judged.
    PlantRun({{0, kW}, {kW, kW}, {2 * kW, kW}});
    struct Case {
        int64_t offset, length;
    } const cases[] = {
        {0, 0},      {0, 20},  // not whole extents
        {-16, 32},   {16, 48},  // before and past the file
        {0, -16},    {INT64_MAX - 8, 16}, {0, INT64_MAX - 15},
    };
    // Each case must export nothing and leave the whole preview buffer at 0xAA. The cases are
    // lengths that are not whole records, runs before or past the file, a negative length and
    // offset or length sums that overflow.
    for (const auto& c : cases) {
        rec.runOffset = c.offset;
        rec.runLength = c.length;
        EXPECT_TRUE(Export().empty()) << c.offset << " " << c.length;
        EXPECT_EQ(Preview(0, 16), std::vector<uint8_t>(16, 0xAA)) << c.offset << " " << c.length;
    }
    // A length given shorter than the run.
    rec.runOffset = 0;
    rec.runLength = 48;
    // Run offset 0 and length 48 are sound on their own, but the 32 bytes allowed for Attr003.map
    // cut them.
    EXPECT_TRUE(Export(32).empty());
    // The count covers every case above, so no refused run got as far as a progress message.
    EXPECT_EQ(t.frame.CountKind(kStatusExportProgress), 0);
}

TEST_F(ExtentTest, StopFlagEndsTheCopyBeforeTheNextExtent) {
    PlantRun({{0, kW}, {kW, kW}});
    int sends = 0;
    struct StopAfterFirst : platform::MessageTarget {
        CTaskEngine* e;
        int* n;
        intptr_t Send(uint32_t, uintptr_t, intptr_t) override {
            // The first `Send`, the progress report after the first extent, requests the stop, so
            // the loop has to check the flag before each extent.
            if (++*n == 1) e->RequestStop();
            return 0;
        }
    } target;
    target.e = t.engine.get();
    target.n = &sends;
    t.engine->head.frameWindow = &target;
    EXPECT_EQ(Export(), Src(0, kW));
    EXPECT_EQ(sends, 1);
}

TEST_F(ExtentTest, PreviewReadsAcrossExtentsFromAnyPosition) {
    // Run positions map [0, kW) to source 0x30000, [kW, 2kW) to 0x10000 and [2kW, 3kW) to 0x20000.
    PlantRun({{0x30000, kW}, {0x10000, kW}, {0x20000, kW}});
    struct Case {
        uint64_t position;
        int32_t length;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {0, 0x10, Src(0x30000, 0x10)},
        // From the middle of the second window on into the third.
        {kW + kW / 2, kW, JoinedBytes({Src(0x18000, kW / 2), Src(0x20000, kW / 2)})},
        {kW - 8, 16, JoinedBytes({Src(0x3FFF8, 8), Src(0x10000, 8)})},
        // Longer than what is left: the rest of the recording only.
        {3 * kW - 0x10, 0x20, Src(0x2FFF0, 0x10)},
    };
    // Only the expected bytes are written; the rest of the buffer must keep its 0xAA fill.
    for (const auto& c : cases) {
        const auto got = Preview(c.position, c.length);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + int64_t(c.expected.size())), c.expected)
            << c.position;
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + int64_t(c.expected.size()), got.end()),
                  std::vector<uint8_t>(got.size() - c.expected.size(), 0xAA));
    }
    // A position at the run's end reads nothing.
    EXPECT_EQ(Preview(3 * kW, 16), std::vector<uint8_t>(16, 0xAA));
}

TEST_F(ExtentTest, FastTasksReadClipRunsAndOtherModesNothing) {
    // The fast layout: ClipRecords; the first clip from its key frame, the tail of
    // the next clip of the same channel up to its key frame.
    const ClipRecord c0{1, 1, 100, 110, 0x100, 0x1000, 0x400};
    // The second clip starts at its key frame offset 0, so it is exported whole.
    const ClipRecord c1{1, 1, 110, 120, 0, 0x8000, 0x200};
    const ClipRecord next{1, 1, 130, 140, 0x80, 0x9000, 0x500};
    // The run length covers `c0` and `c1` only. The export still ends with the first 0x80 bytes of
    // `next`, the part of that clip before its key frame offset.
    rec = {1, 100, 120, 0x600, t.AppendClips({c0, c1, next}), 2 * kClipRecordSize};
    t.engine->currentFile = &rec;
    t.engine->head.parseType = 0;
    // `c0` from key offset 0x100 gives source 0x1100 for 0x400 - 0x100 = 0x300 bytes.
    EXPECT_EQ(Export(), JoinedBytes({Src(0x1100, 0x300), Src(0x8000, 0x200), Src(0x9000, 0x80)}));
    // The preview takes the clips whole.
    EXPECT_EQ(Preview(0x3F8, 0x10), JoinedBytes({Src(0x13F8, 8), Src(0x8000, 8)}));

    t.engine->head.parseType = 2;
    EXPECT_TRUE(Export().empty());
    EXPECT_EQ(Preview(0, 16), std::vector<uint8_t>(16, 0xAA));
}

TEST(ExtentRecordLayout, SixteenBytesLittleEndian) {
    // A u64 offset and a u64 size, each little-endian: 0x0102030405060708 gives bytes 8 down to 1,
    // and 0x200000 puts 0x20 at byte 10. `Unpack` must give back the same record.
    const ExtentRecord x{0x0102030405060708, 0x200000};
    uint8_t b[kExtentRecordSize];
    x.Pack(b);
    const uint8_t want[kExtentRecordSize] = {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0x20, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b, b + 16), std::vector<uint8_t>(want, want + 16));
    EXPECT_EQ(ExtentRecord::Unpack(b), x);
}

}  // namespace
