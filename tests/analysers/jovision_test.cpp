/*
 * Tests the analyser for video types 11 and 12 of the "jvbk"/"JVS " family against sparse images
 * built with a real H.264 stream. The fast tests plant unit headers and index headers and check
 * the channels, times, extents, exports, previews, stop/continue and logged skips they produce.
 * The deep test plants chains of "JVS " frames and checks how channel frames split them into
 * recordings. The last two tests call the frame probe and the superblock check directly on small
 * hand-built buffers. Every image is made read-only, and the fingerprint checks show that no pass
 * writes to its source.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "analysers/jovision.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/jovision_frames.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00
// Length of one type-11 unit, 512 MiB: unit n starts at n * kUnit11, so unit 1's header is put at
// kUnit11 itself.
constexpr int64_t kUnit11 = 0x20000000;
constexpr int64_t kMiB = 1048576;

// The superblock check depends on three things that SuperblockAndIndexHeaderRules varies: a buffer
// at least 0x14008 bytes long, the second "jvbk" at 0x14000, and the byte 4 at 0x14004. The size
// in MiB at offset 44 is written as given.
std::vector<uint8_t> UnitHeader(uint32_t sizeMiB) {
    std::vector<uint8_t> h(0x14008, 0);
    std::memcpy(h.data(), "jvbk", 4);
    WriteLE32(&h[44], sizeMiB);
    std::memcpy(&h[0x14000], "jvbk", 4);
    h[0x14004] = 4;
    return h;
}

struct Entry {
    uint16_t unit;
    uint16_t k;
    uint32_t offset;
    uint32_t stored;
};

// Entries are 20 bytes each from offset 228. A nonzero count overrides the entry count written at
// 224, so a header can claim more entries than it holds, as the 2447 case does.
std::vector<uint8_t> IndexHeader(uint8_t channelByte, uint32_t start, uint32_t durationMs,
                                 const std::vector<Entry>& entries, uint16_t count = 0) {
    std::vector<uint8_t> h(size_t(CJovisionAnalyser::kIndexBlockSize), 0);
    WriteLE32(&h[0], CJovisionAnalyser::kIndexTag);
    WriteLE32(&h[68], durationMs);
    h[78] = channelByte;
    WriteLE32(&h[88], start);
    WriteLE16(&h[224], count ? count : uint16_t(entries.size()));
    for (size_t j = 0; j < entries.size(); ++j) {
        uint8_t* e = &h[228 + j * 20];
        WriteLE16(e, entries[j].unit);
        WriteLE16(e + 2, entries[j].k);
        WriteLE32(e + 8, entries[j].offset);
        WriteLE32(e + 16, entries[j].stored);
    }
    return h;
}

// Appends frames to a run and remembers where each starts.
struct JvsRun {
    SparseImage& image;
    int64_t at;
    // Each frame is stored as offset and length in the image; End adds the two to give the byte
    // just past that frame.
    std::vector<std::pair<int64_t, int64_t>> frames;  // offset, length

    void Add(const std::vector<uint8_t>& f) {
        image.Put(at, f);
        frames.push_back({at, int64_t(f.size())});
        at += int64_t(f.size());
    }
    // A frame without a start code that brings the run to the next 512-byte boundary.
    void AlignTo512() {
        // Frames have a 16-byte header, so the filler frame needs at least 16 bytes. For example,
        // at = 1000 gives gap 24 and an 8-byte payload, at = 1020 gives 4 and then 516, and an
        // aligned run still gets a 512-byte frame.
        int64_t gap = (512 - at % 512) % 512;
        if (gap < 16) gap += 512;
        Add(JvsFrame(0, std::vector<uint8_t>(size_t(gap - 16), 0x55)));
    }
    int64_t End(size_t frame) const { return frames[frame].first + frames[frame].second; }
};

// Sorts by channel, then by start time, so that expected and loaded lists compare in the same
// order whatever order the engine's map yields.
std::vector<PlantedRecording> SortedByChannelAndStart(std::vector<PlantedRecording> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.channel, a.startTime) < std::tie(b.channel, b.startTime);
    });
    return v;
}

// Unit 0 and unit 1 of a type 11 disk, each with index headers; the data extents hold
// real H.264.
struct FastImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    std::vector<uint8_t> a1, a2, b1, b2;
    // The image ends 8 MiB into unit 1, which covers both unit-1 extents at +0x400000 and
    // +0x600000.
    int64_t size = kUnit11 + 8 * kMiB;

    FastImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("jovision.img"));
        // With fewer than 60 stream units, a1 stays empty and ok() reports that the image could
        // not be built.
        if (units.size() < 60) return;
        a1 = Concat(units, 0, 20);
        a2 = Concat(units, 20, 15);
        b1 = Concat(units, 35, 10);
        b2 = Concat(units, 45, 15);
        image->Put(0, UnitHeader(512));
        image->Put(kUnit11, UnitHeader(512));
        image->Put(0x400000, a1);
        image->Put(0x600000, a2);
        image->Put(kUnit11 + 0x400000, b1);
        image->Put(kUnit11 + 0x600000, b2);
        // Channel 1: two extents used, one too short to count, one past the source.
        image->Put(0x100000 + 3 * 512,
                   IndexHeader(0, T0, 61500,
                               {{0, 1, 0x400000, uint32_t(a1.size() + 32)},
                                {0, 0, 0x500000, 16},
                                {0, 2, 0x600000, uint32_t(a2.size() + 64)},
                                {5, 0, 0, 1000}}));
        // Channel byte 255 (channel 256), its block running past the first MiB window.
        image->Put(0x200000 - 512, IndexHeader(255, T0 + 7200, 1000, {{1, 0, 0x600000, uint32_t(b2.size())}}));
        // Not headers: too many entries, an implausible year.
        image->Put(0x300000, IndexHeader(0, T0, 1000, {{0, 0, 0x400000, 4096}}, 2447));
        image->Put(0x300200, IndexHeader(0, 1104537600, 1000, {{0, 0, 0x400000, 4096}}));
        // Channel 2 inside unit 1, duration 0.
        image->Put(kUnit11 + 0x100000, IndexHeader(1, T0 + 100, 0, {{1, 0, 0x400000, uint32_t(b1.size())}}));
        // Extending the sparse image to the full size is needed so that kUnit11 + 0x600000 is
        // inside the source and unit 5 is not.
        image->SetSize(size);
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !a1.empty(); }

    // Durations round up to whole seconds, so 61500 ms gives end T0 + 62 and 1000 ms gives T0 +
    // 7201. Each extent covers exactly the a1 or a2 bytes, even though the entries store 32 and 64
    // more.
    std::vector<PlantedRecording> Expected11() const {
        return SortedByChannelAndStart({
            {1, T0, T0 + 62, int64_t(a1.size() + a2.size()), {{0x400000, a1.size()}, {0x600000, a2.size()}}},
            {0, T0 + 7200, T0 + 7201, int64_t(b2.size()), {{kUnit11 + 0x600000, b2.size()}}},
            {2, T0 + 100, T0 + 100, int64_t(b1.size()), {{kUnit11 + 0x400000, b1.size()}}},
        });
    }
};

}  // namespace

TEST(Jovision, FastFindsIndexHeadersOfEveryUnitAndExportsTheirExtents) {
    FastImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image->Path());

    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("fast11"), 11, 0);
    run.engine.StartParse();
    // The status range covers every accepted header, from T0 up to the 255-byte header's end, T0 +
    // 7201.
    EXPECT_EQ(run.engine.status.earliest, T0);
    EXPECT_EQ(run.engine.status.latest, T0 + 7201);
    run.engine.LoadTask();
    ExpectRecordings(SortedByChannelAndStart(run.Loaded()), img.Expected11());
    const auto logs = run.target.LogTexts();
    // The unit-5 entry of the channel 1 header lies beyond the 520 MiB source, so it gives exactly
    // this line.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Index entries outside the source skipped: 1"), logs.end());

    for (const auto& [key, file] : run.engine.files) {
        if (file.channel != 1) continue;
        auto out = run.Export(file, img.dir.File("out"));
        EXPECT_EQ(out.result, 0);
        std::vector<uint8_t> want = img.a1;
        want.insert(want.end(), img.a2.begin(), img.a2.end());
        EXPECT_TRUE(out.bytes == want);
        EXPECT_EQ(out.relativePath.substr(0, 20), "channel1/2021-07-01/");

        // Preview: the start, across the extent border, and past the end (untouched).
        std::vector<uint8_t> buf(64, 0xEE);
        // The reads start at 0 and at 32 bytes before the a1/a2 border, so the second one spans
        // both extents. A read that starts past the end must leave the 0xEE fill unchanged.
        run.engine.ReadPreviewStream(&file, 0, buf.data(), 64);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin()));
        run.engine.ReadPreviewStream(&file, img.a1.size() - 32, buf.data(), 64);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + int64_t(img.a1.size()) - 32));
        std::fill(buf.begin(), buf.end(), 0xEE);
        run.engine.ReadPreviewStream(&file, want.size() + 10, buf.data(), 64);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 64);
    }
    // The fingerprint compares the image before and after parse, load, export and preview, so the
    // test fails if any of them writes to the source.
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}

TEST(Jovision, TypeTwelveUnitsAreAGibibyteLong) {
    FastImage img;
    ASSERT_TRUE(img.ok());
    // Unit 1 of type 12 starts at 1 GiB: entries naming it fall outside this source, and the
    // type 11 unit header at 512 MiB is only a place inside unit 0.
    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("fast12"), 12, 0);
    run.engine.StartParse();
    run.engine.LoadTask();
    // With 1 GiB units, the whole 520 MiB source lies in unit 0. Only the channel 1 recording
    // survives, because the headers naming unit 1 point outside the source.
    ExpectRecordings(run.Loaded(), {img.Expected11()[1]});
    const auto logs = run.target.LogTexts();
    // Three headers each lose one entry this way: the channel 1 header (unit 5), the 255 header
    // and the unit-1 header at kUnit11 + 0x100000. Each of them logs the line once.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Index entries outside the source skipped: 1"), 3);
}

TEST(Jovision, FastStoppedInsideAUnitContinuesWithoutRepeatingIt) {
    FastImage img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image->Path(), img.size, img.dir.File("stop"), 11, 0);
    // The skipped-entry line comes from the first header of unit 0: stop there.
    run.target.onSend = [&](TaskStatusRecord& r) {
        // The stop is requested from inside the status callback, so it takes effect while the
        // first MiB window of unit 0 is being handled.
        if (r.kind == kStatusLog && r.text.rfind("Index entries outside", 0) == 0) run.engine.RequestStop();
    };
    run.engine.StartParse();
    run.target.onSend = nullptr;
    // The resume position is kept inside unit 0, so ContinueParse must pick up within that unit.
    EXPECT_GT(run.engine.head.resumePosition, 0);
    EXPECT_LT(run.engine.head.resumePosition, kUnit11);
    run.engine.LoadTask();
    // The window holding the stop finished: both headers of the first MiB after unit 0's start.
    EXPECT_EQ(run.engine.files.size(), 2u);
    // Continue returns 0 and then finds the remaining unit-1 recording. The full expected set,
    // with no duplicates, shows that it did not repeat the headers it had already found.
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(SortedByChannelAndStart(run.Loaded()), img.Expected11());
    ExpectNothingToContinue(run);
}

TEST(Jovision, FastWalksTheWholeUnitPastTheTaskRange) {
    FastImage img;
    ASSERT_TRUE(img.ok());
    // A header 5 MiB into unit 0, past a range that ends 2 MiB into it.
    ::chmod(img.image->Path().c_str(), 0644);
    // Channel byte 3 with 2000 ms is expected back as channel 4, ending at T0 + 302.
    img.image->Put(0x500000, IndexHeader(3, T0 + 300, 2000, {{0, 0, 0x400000, 4096}}));
    ::chmod(img.image->Path().c_str(), 0444);
    // The task range is only 2 MiB. The header at 5 MiB is still expected, while the resume
    // position stops at the range's end.
    FamilyTaskRun run(img.image->Path(), 2 * kMiB, img.dir.File("short"), 11, 0);
    run.engine.StartParse();
    run.engine.LoadTask();
    auto got = SortedByChannelAndStart(run.Loaded());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].channel, 0u);  // the header at 2 MiB - 512
    EXPECT_EQ(got[1].channel, 1u);
    EXPECT_EQ(got[2], (PlantedRecording{4, T0 + 300, T0 + 302, 4096, {{0x400000, 4096}}}));
    EXPECT_EQ(run.engine.head.resumePosition, 2 * kMiB);
}

namespace {

// Two runs of "JVS " frames: one opened by a channel frame for channel 3, one without a
// channel that meets a channel frame for 3 and later one for 4; junk around them.
struct DeepImage {
    TempDir dir;
    std::unique_ptr<SparseImage> image;
    // Junk fills all 4 MiB, and the two frame runs are written over it.
    int64_t size = 4 * kMiB;
    std::vector<PlantedRecording> expected;
    std::vector<uint8_t> exportCh3;

    DeepImage() {
        const auto& units = TestStream(Codec::H264);
        image = std::make_unique<SparseImage>(dir.File("deep.img"));
        if (units.size() < 60) return;
        image->Put(0, Junk(size_t(size)));
        auto video = [&](JvsRun& run, size_t first, size_t count) {
            for (size_t i = first; i < first + count; ++i) run.Add(JvsFrame(1, units[i].bytes));
        };
        // The opening channel frame has payload 64, so it is 80 bytes long. The first export
        // starts at 0x10000 + 80 for this reason.
        JvsRun r1{*image, 0x10000, {}};
        r1.Add(JvsChannelFrame(2));
        video(r1, 0, 12);
        // The second run starts 200 bytes before the second window's end.
        JvsRun r2{*image, 2 * kMiB - 200, {}};
        video(r2, 12, 10);
        // Alignment puts the next channel frame on a 512-byte boundary. FrameRules shows that a
        // channel frame off a sector gives no channel.
        r2.AlignTo512();
        r2.Add(JvsChannelFrame(2));
        video(r2, 22, 10);
        r2.AlignTo512();
        const size_t ch4 = r2.frames.size();
        r2.Add(JvsChannelFrame(3));
        // A clip without a key frame would be left out of every recording: unit 50 is one.
        video(r2, 45, 10);

        // The last frame of each run has no next header and is taken all the same.
        const int64_t r1End = r1.End(r1.frames.size() - 1);
        // The channel-3 recording ends where the channel-4 frame starts. The second channel frame
        // for 3 stays inside clipA.
        const int64_t clipA = r2.frames[ch4].first - r2.frames[0].first;
        const int64_t clipB = r2.End(r2.frames.size() - 1) - r2.frames[ch4].first;
        expected = {
            {3, 0, 0, (r1End - 0x10000) + clipA, {{0x10000, r1End - 0x10000}, {r2.frames[0].first, clipA}}},
            {4, 0, 0, clipB, {{r2.frames[ch4].first, clipB}}},
        };
        // The first clip is exported from its first key frame, after the channel frame.
        auto bytes = image->Bytes(0x10000 + 80, r1End - 0x10000 - 80);
        auto a = image->Bytes(r2.frames[0].first, clipA);
        // The expected export is the first run after its channel frame, followed by clipA.
        exportCh3 = bytes;
        exportCh3.insert(exportCh3.end(), a.begin(), a.end());
        ::chmod(image->Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(Jovision, DeepGroupsFrameChainsByTheirChannelFrames) {
    DeepImage img;
    ASSERT_TRUE(img.ok());
    const auto before = FileFingerprint(img.image->Path());
    // The same image is parsed in one pass and in a stopped-then-continued pass. Both must give
    // the same recordings and the same export.
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped and continued" : "one run");
        FamilyTaskRun run(img.image->Path(), img.size, img.dir.File(stopped ? "deep-stop" : "deep"), 11, 1);
        if (stopped) {
            run.StartParseWithStop();
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
        }
        run.engine.LoadTask();
        auto got = run.Loaded();
        ExpectRecordings(got, img.expected);
        // Deep recordings have no times, so time 0 is shown as "unknown" and its date as "Date".
        // The export path uses the same "Date" folder.
        EXPECT_EQ(run.engine.FormatFileTime(0), "unknown");
        EXPECT_EQ(run.engine.FormatFileDate(0), "Date");
        for (const auto& [key, file] : run.engine.files) {
            if (file.channel != 3) continue;
            auto out = run.Export(file, img.dir.File(stopped ? "out-stop" : "out"));
            EXPECT_EQ(out.result, 0);
            EXPECT_TRUE(out.bytes == img.exportCh3);
            EXPECT_EQ(out.relativePath.substr(0, 14), "channel3/Date/");
        }
    }
    EXPECT_EQ(FileFingerprint(img.image->Path()), before);
}

TEST(JovisionProbe, FrameRules) {
    CTaskEngine engine;
    CJovisionAnalyser a(engine);
    // The kind expected is 1 for the SPS and VPS frames, 2 for other frames, and 0 for no frame.
    // The channel expected is the channel byte plus 1 for a valid channel frame, else 0.
    struct Case {
        const char* what;
        uint64_t offset;
        uint8_t type;
        uint32_t payload;
        std::vector<uint8_t> at16;  // bytes from +16
        uint8_t channelByte;
        bool nextHeader;
        int32_t available;  // 0: the whole buffer
        uint8_t kind;
        uint8_t channel;
    } cases[] = {
        {"H.264 SPS", 4096, 1, 200, {0, 0, 0, 1, 0x67}, 0, true, 0, 1, 0},
        {"H.264 P slice", 4096, 1, 200, {0, 0, 0, 1, 0x41}, 0, true, 0, 2, 0},
        {"H.265 VPS", 4096, 1, 200, {0, 0, 0, 1, 0x40, 0x01}, 0, true, 0, 1, 0},
        {"no start code", 4096, 1, 200, {0, 0, 1, 0x65}, 0, true, 0, 2, 0},
        {"no next header", 4096, 1, 200, {0, 0, 0, 1, 0x65}, 0, false, 0, 0, 0},
        {"channel frame", 4096, 8, 64, {}, 2, true, 0, 2, 3},
        {"channel byte 255", 4096, 8, 64, {}, 255, true, 0, 2, 0},
        {"channel frame off a sector", 4100, 8, 64, {}, 2, true, 0, 2, 0},
        {"type 8 of another length", 4096, 8, 65, {}, 2, true, 0, 2, 0},
        {"only the signature given", 4096, 1, 200, {0, 0, 0, 1, 0x65}, 0, true, 4, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(4096, 0);
        std::memcpy(buf.data(), "JVS ", 4);
        buf[4] = c.type;
        buf[5] = uint8_t(c.payload);
        buf[6] = uint8_t(c.payload >> 8);
        std::copy(c.at16.begin(), c.at16.end(), buf.begin() + 16);
        buf[48] = c.channelByte;
        // The following "JVS " is placed right after this frame's 16-byte header and payload. The
        // "no next header" case gets kind 0 without it.
        if (c.nextHeader) std::memcpy(&buf[c.payload + 16], "JVS ", 4);
        FrameProbeResult r;
        a.ProbeFrame(r, c.offset, buf.data(), c.available ? c.available : int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.channel, c.channel) << c.what;
        // The length is checked only when the whole buffer is given. It is the 16-byte header plus
        // the payload, for example 216 for a 200-byte payload.
        if (c.available == 0) {
            EXPECT_EQ(r.length, c.payload + 16) << c.what;
        }
    }
    // A near-miss signature must give kind 0 and length 0.
    std::vector<uint8_t> other(64, 0);
    std::memcpy(other.data(), "JVS!", 4);
    FrameProbeResult r;
    a.ProbeFrame(r, 0, other.data(), 64);
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.length, 0u);
}

TEST(JovisionUnit, SuperblockAndIndexHeaderRules) {
    std::vector<uint8_t> unit = UnitHeader(512);
    unit.resize(size_t(kMiB), 0);
    EXPECT_TRUE(CJovisionAnalyser::IsValidSuperblock(unit.data(), int32_t(unit.size())));
    // A buffer that ends at 0x14004 excludes the version byte, so the check fails. Setting that
    // byte to 5, or breaking the second "jvbk", also fails.
    EXPECT_FALSE(CJovisionAnalyser::IsValidSuperblock(unit.data(), 0x14004));
    unit[0x14004] = 5;
    EXPECT_FALSE(CJovisionAnalyser::IsValidSuperblock(unit.data(), int32_t(unit.size())));
    unit[0x14004] = 4;
    unit[0x14001] = 'x';
    EXPECT_FALSE(CJovisionAnalyser::IsValidSuperblock(unit.data(), int32_t(unit.size())));
}
