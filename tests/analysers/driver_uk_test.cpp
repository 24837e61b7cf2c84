/*
 * Builds a disk image of Driver(UK) blocks and checks that analyser type 38 joins each channel's
 * blocks into recordings, in both fast and deep scans, without writing to the image. Stream cuts
 * H.264 frames into block payloads. PlantInterleaved lays them out and records the payload ranges
 * as the expected recordings, which FamilyTaskRun then loads and exports for comparison. A second
 * test stops a fast scan partway and checks that continuing it finds the rest. The last test feeds
 * hand-made headers to ProbeFrame to pin down which dates, markers and channel bytes a block may
 * carry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "analysers/driver_uk.h"
#include "analysers/time_codes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/recording_checks.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;           // 2021-07-01 12:00:00 UTC
constexpr uint32_t kImplausible = 1246449600;  // 2009-07-01 12:00:00 UTC
// Analyser type under test; it also appears as "[38]" in the expected log line.
constexpr uint8_t kType = 38;
// Bytes of stream data carried per block, after the block header.
constexpr int64_t kPayload = kDriverUkBlock - kDriverUkHeader;

// A channel's stream cut into the payloads of consecutive blocks, the last one
// zero-padded: the bytes its recording holds.
struct Stream {
    uint32_t channel;
    uint32_t start;
    std::vector<uint8_t> bytes;
    // Rounds up, so a stream one byte longer than a payload takes two blocks and an empty stream
    // takes none.
    size_t Blocks() const { return (bytes.size() + size_t(kPayload) - 1) / size_t(kPayload); }
    std::vector<uint8_t> Padded() const {
        auto p = bytes;
        // Whole payloads are what a recording holds, so the expected bytes include the zeros that
        // fill the last block.
        p.resize(Blocks() * size_t(kPayload), 0);
        return p;
    }
};

// The test stream played `times` times over: a stream of 60 x times frames.
std::vector<uint8_t> Repeated(const std::vector<AccessUnit>& units, int times) {
    std::vector<uint8_t> out;
    // Takes the first 60 access units once; repeating them gives 60 x times frames, e.g. 30
    // repeats give the 1800 frames checked after export.
    const auto once = Concat(units, 0, 60);
    for (int i = 0; i < times; ++i) out.insert(out.end(), once.begin(), once.end());
    return out;
}

// Lays the blocks of the streams out one after another, interleaved block by
// block, then the header of a block that ends the run and 4 KiB of random bytes.
// Returns each stream's recording: one range per block payload.
std::vector<PlantedRecording> PlantInterleaved(SparseImage& image, int64_t& off, const std::vector<Stream>& streams,
                                               std::mt19937& rng) {
    std::vector<PlantedRecording> out(streams.size());
    size_t most = 0;
    // The outer loop runs over the block count of the longest stream; shorter streams drop out
    // once their blocks are used.
    for (const auto& s : streams) most = std::max(most, s.Blocks());
    for (size_t b = 0; b < most; ++b) {
        for (size_t k = 0; k < streams.size(); ++k) {
            const Stream& s = streams[k];
            if (b >= s.Blocks()) continue;
            const size_t from = b * size_t(kPayload);
            // Each block of a stream is stamped one second after the one before it.
            const uint32_t time = s.start + uint32_t(b);
            image.Put(off, DriverUkBlock(s.channel, time, s.bytes.data() + from,
                                         std::min(s.bytes.size() - from, size_t(kPayload))));
            PlantedRecording& r = out[k];
            if (b == 0) r.startTime = PackedFromUnix(time);
            r.channel = s.channel;
            r.endTime = PackedFromUnix(time);
            // Size and range cover a full payload even for the short last block, matching Padded.
            r.size += kPayload;
            // The range starts past the header so it covers stream bytes only.
            r.ranges.push_back({off + kDriverUkHeader, kPayload});
            off += kDriverUkBlock;
        }
    }
    image.Put(off, DriverUkRunEnd());
    // Moves past the 14-byte run-end header before the random filler that separates this run from
    // the next.
    off += 14;
    PutRandomBytes(image, off, 4096, rng);
    return out;
}

// Channels 1 and 2 recorded together (blocks interleaved), channel 1 again two
// hours later, and a run with an implausible date.
struct DriverUkImage {
    TempDir dir;
    SparseImage image{dir.File("driver_uk.img")};
    std::vector<PlantedRecording> expected;  // in load order
    std::vector<Stream> streams;             // in the same order
    int64_t size = 0;

    DriverUkImage() {
        const auto& units = TestStream(Codec::H264);
        // Fewer than 60 units means the test stream could not be made; expected stays empty and
        // ok() reports false.
        if (units.size() < 60) return;
        // Fixed seed, so the random filler is the same on every run.
        std::mt19937 rng(38);
        // The first 8 KiB of the image stay empty before the first block.
        int64_t off = 8192;
        // Several blocks each, more than one scan window in all.
        const Stream one{1, T0, Repeated(units, 30)}, two{2, T0 + 30, Repeated(units, 12)};
        // later is channel 1 again 7200 seconds after T0; bad carries the kImplausible time.
        const Stream later{1, T0 + 7200, Repeated(units, 4)}, bad{1, kImplausible, Repeated(units, 1)};
        auto together = PlantInterleaved(image, off, {one, two}, rng);
        auto apart = PlantInterleaved(image, off, {later}, rng);
        // The implausible run is planted but kept out of expected, so its blocks must not load as
        // a recording.
        PlantInterleaved(image, off, {bad}, rng);
        // 64 KiB of empty space follow the last run.
        size = off + 65536;
        image.SetSize(size);
        // Load order used here: channel 1 at T0, channel 1 two hours on, then channel 2; streams
        // must match this order for the byte checks.
        expected = {together[0], apart[0], together[1]};
        streams = {one, later, two};
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(DriverUk, BlocksOfEachChannelJoinIntoRecordingsThatExportAsCleanStreams) {
    DriverUkImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    // Snapshot compared at the end to show neither scan mode wrote to the image.
    const auto before = ReadAll(img.image.Path());
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(mode ? "deep" : "fast"), kType, mode);
        // Keeps every block a clip of its own, as the export comparison below assumes.
        run.joinClips = false;
        run.engine.StartParse();
        run.engine.LoadTask();
        ASSERT_NO_FATAL_FAILURE(ExpectRecordings(run.Loaded(), img.expected));
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[38]  [ Driver(UK) ] DVR System", mode));
        // Pins the file-time text format: date and time each joined by dashes, separated by a
        // space.
        EXPECT_EQ(run.engine.FormatFileTime(img.expected[0].startTime), "2021-07-01 12-00-00");

        // Every block is a clip of its own; the first recording is followed in
        // Attr003.map by the second, whose blocks must stay out of its export.
        std::vector<std::vector<uint8_t>> want;
        for (size_t i = 0; i < img.expected.size(); ++i) {
            // Planted bytes of each recording must equal its padded stream, so the same vectors
            // can then be compared with the exports.
            want.push_back(img.streams[i].Padded());
            EXPECT_TRUE(want.back() == RecordingBytes(img.image, img.expected[i]));
        }
        const auto exported = ExpectExportsAndPreviews(run, want);
        ASSERT_EQ(exported.size(), 3u);
        if (mode == 0) continue;  // one decode check is enough
        // 1800, 240 and 720 are 60 frames times the 30, 4 and 12 repeats of one, later and two.
        EXPECT_EQ(FfprobeFrameCount(exported[0].path, Codec::H264), 1800);
        EXPECT_EQ(FfprobeFrameCount(exported[1].path, Codec::H264), 240);
        EXPECT_EQ(FfprobeFrameCount(exported[2].path, Codec::H264), 720);
    }
    EXPECT_EQ(ReadAll(img.image.Path()), before);
}

TEST(DriverUk, StoppedFastTaskContinues) {
    DriverUkImage img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("stopped"), kType, 0);
    // Stops the parse before it covers the image, so the loaded sizes add up to less than what was
    // planted.
    run.StartParseWithStop();
    run.engine.LoadTask();
    int64_t found = 0, planted = 0;
    for (const auto& [key, file] : run.engine.files) found += file.totalSize;
    for (const auto& r : img.expected) planted += r.size;
    EXPECT_LT(found, planted);
    // Continuing returns 0, and a reload must then give the full expected set.
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    run.joinClips = false;
    ExpectRecordings(run.Loaded(), img.expected);
    ExpectNothingToContinue(run);
}

TEST(DriverUkProbe, HeaderRules) {
    CTaskEngine engine;
    // Year bytes count from 1900, so with yearEnd 2021 a byte of 121 passes and 122 fails.
    engine.settings.yearEnd = 2021;
    CDriverUkAnalyser a(engine);
    struct Case {
        const char* what;
        uint8_t date[6];
        uint8_t channelByte;
        const char* marker;
        const char* nextMarker;
        bool taken;
    } cases[] = {
        {"plain block", {121, 7, 1, 12, 0, 0}, 0, "Cam1", "Cam1", true},
        {"upper bounds", {110, 12, 31, 24, 60, 60}, 3, "zZ09", "AAAA", true},
        {"year after the year end", {122, 7, 1, 12, 0, 0}, 0, "Cam1", "Cam1", false},
        {"year before the year start", {109, 7, 1, 12, 0, 0}, 0, "Cam1", "Cam1", false},
        {"month 13", {121, 13, 1, 12, 0, 0}, 0, "Cam1", "Cam1", false},
        {"day 32", {121, 7, 32, 12, 0, 0}, 0, "Cam1", "Cam1", false},
        {"hour 25", {121, 7, 1, 25, 0, 0}, 0, "Cam1", "Cam1", false},
        {"minute 61", {121, 7, 1, 12, 61, 0}, 0, "Cam1", "Cam1", false},
        {"second 61", {121, 7, 1, 12, 0, 61}, 0, "Cam1", "Cam1", false},
        {"marker with a space", {121, 7, 1, 12, 0, 0}, 0, "Ca 1", "Cam1", false},
        {"marker with punctuation", {121, 7, 1, 12, 0, 0}, 0, "Cam.", "Cam1", false},
        {"next block without a marker", {121, 7, 1, 12, 0, 0}, 0, "Cam1", "Cam-", false},
        {"channel byte 255 kept in 8 bits", {121, 7, 1, 12, 0, 0}, 255, "Cam1", "Cam1", true},
    };
    // One block plus 512 bytes, so the next block's marker at kDriverUkBlock + 10 lies inside the
    // buffer.
    std::vector<uint8_t> buf(size_t(kDriverUkBlock) + 512, 0);
    for (const auto& c : cases) {
        std::fill(buf.begin(), buf.end(), 0);
        // Layout used here: six date bytes at 0, the channel byte at 6, a four-character marker at
        // 10.
        std::copy_n(c.date, 6, buf.begin());
        buf[6] = c.channelByte;
        std::copy_n(c.marker, 4, buf.begin() + 10);
        // The probe also checks the marker of the block that follows; "Cam-" there makes it
        // reject.
        std::copy_n(c.nextMarker, 4, buf.begin() + kDriverUkBlock + 10);
        FrameProbeResult r;
        // The block is probed as if found at offset 1024 of the source.
        a.ProbeFrame(r, 1024, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.taken ? 1 : 0) << c.what;
        if (!c.taken) continue;
        // The payload starts 62 bytes into the block and runs 65474 bytes, 65536 in all.
        EXPECT_EQ(r.offset, 1024u + 62) << c.what;
        EXPECT_EQ(r.length, 65474u) << c.what;
        // Channel is the byte plus one in uint8_t arithmetic, so 255 wraps to 0.
        EXPECT_EQ(r.channel, uint8_t(c.channelByte + 1)) << c.what;
        const TimeFields t = UnpackPackedTime(r.time);
        // Other fields come through unchanged, including the accepted upper bounds 12, 31, 24, 60,
        // 60.
        EXPECT_EQ(t, (TimeFields{1900 + c.date[0], c.date[1], c.date[2], c.date[3], c.date[4], c.date[5]})) << c.what;
    }
}
