/*
 * Tests the Samsung packet-stream analyser against a planted disk image and against hand-built
 * packet buffers. Samsung3Image lays two runs of packets on a sparse image with PacketRun. It
 * records which byte ranges each channel's recordings must cover, and what each channel's export
 * must hold: the parameter-set prefix before every clip. The full tests parse the image through
 * FamilyTaskRun, load the task, then check the listed recordings, the exported files, preview
 * reads and how bad run offsets are turned away. The probe tests call ProbeFrame directly to fix
 * which headers it accepts and how far a packet with no declared length reaches.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "analysers/samsung3.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "fixtures/samsung3_frames.h"
#include "fixtures/video_streams.h"

using namespace fixtures;

namespace {

// Positions and strides are in MiB: the second run starts at 2 MiB inside a 3 MiB image.
constexpr int64_t kMiB = 1048576;
// Exports put these bytes before each clip, so the expected exports are built from a copy of the
// analyser's own parameter sets.
const std::vector<uint8_t> kPrefix(CSamsung3Analyser::kParameterSets.begin(), CSamsung3Analyser::kParameterSets.end());

// Packets laid back to back.
struct PacketRun {
    // The run writes through this reference, so it must not outlive the image it was made on.
    SparseImage& image;
    // Next free position. Each Add advances it by the packet's size, so packets sit back to back
    // with no gap.
    int64_t at;
    // Start of every packet added, in order. Clip and the constructor index into it by packet
    // number.
    std::vector<int64_t> offsets;

    void Video(int channel, size_t unit, bool unbounded = false) {
        // Video ids run from 0xE0 for channel 1, so channel 2 is 0xE1. The timestamp grows 3600
        // per unit: unit 24 gets 90000 + 86400 = 176400.
        Add(Samsung3Packet(uint8_t(0xE0 + channel - 1), TestStream(Codec::H264)[unit].bytes, 90000 + unit * 3600,
                           unbounded));
    }
    // Audio ids start at 0xC0. The payload is 100 junk bytes seeded with the position, so no two
    // audio packets share content.
    void Audio(int channel) { Add(Samsung3Packet(uint8_t(0xC0 + channel - 1), Junk(100, uint32_t(at)), 90000)); }
    void Add(const std::vector<uint8_t>& p) {
        image.Put(at, p);
        offsets.push_back(at);
        at += int64_t(p.size());
    }
    // The clip from packet `first` (past its header) to the end of packet `last`.
    std::pair<int64_t, int64_t> Clip(size_t first, size_t last, int64_t lastEnd) const {
        (void)last;
        // Starts 48 bytes into the first packet, where the frame's start code sits. It runs to
        // lastEnd, which the caller passes as the next packet's start or the run's end; `last`
        // plays no part.
        return {offsets[first] + 48, lastEnd - offsets[first] - 48};
    }
};

// Channel 1: clip A (an audio packet and a video packet of channel 2 inside it) ended
// by channel 2's key frame, which opens clip C; later clip B, with an unbounded packet.
struct Samsung3Image {
    TempDir dir;
    SparseImage image{dir.File("samsung3.img")};
    int64_t size = 3 * kMiB;
    // What the loaded task must list: channel 1 with clips A and B, their lengths summed, and
    // channel 2 with clip C.
    std::vector<PlantedRecording> expected;
    // Expected export bytes: each of the channel's clips, in order, preceded by kPrefix.
    std::vector<uint8_t> channel1Export, channel2Export;

    Samsung3Image() {
        // A test stream shorter than 60 units cannot supply unit 49. expected then stays empty,
        // and ok() reports it.
        if (TestStream(Codec::H264).size() < 60) return;
        // Junk fills the whole image first, so the bytes around and between the runs are not
        // packets.
        image.Put(0, Junk(size_t(size), 11));
        PacketRun r1{image, 0x10000, {}};
        r1.Video(1, 24);  // no key frame yet: passed over
        // Clip A starts at the packet after the passed-over one, so a is 1.
        const size_t a = r1.offsets.size();
        for (size_t u = 0; u <= 12; ++u) r1.Video(1, u);
        // These two channel-2 packets sit between channel 1's units 12 and 13 and stay inside clip
        // A's byte range.
        r1.Audio(2);
        r1.Video(2, 30);
        for (size_t u = 13; u <= 29; ++u) r1.Video(1, u);
        // c indexes channel 2's first packet: its start ends clip A, and 48 bytes past it clip C
        // begins.
        const size_t c = r1.offsets.size();
        for (size_t u = 0; u <= 49; ++u) r1.Video(2, u);
        // The last video packet's successor, followed by junk: the run's last packet.
        r1.Audio(2);
        // End of the trailing audio packet; clip C runs up to here.
        const int64_t cEnd = r1.at;
        PacketRun r2{image, 2 * kMiB, {}};
        // Unit 33 is written with no declared length, so its end must be found from the packet
        // after it.
        for (size_t u = 25; u <= 40; ++u) r2.Video(1, u, u == 33);
        // An audio packet closes run 2, so its last video packet has a successor.
        r2.Audio(1);
        const int64_t bEnd = r2.at;
        // Clip A ends where packet c begins, not at the end of packet c-1.
        const auto clipA = r1.Clip(a, c - 1, r1.offsets[c]);
        const auto clipC = r1.Clip(c, r1.offsets.size() - 1, cEnd);
        const auto clipB = r2.Clip(0, r2.offsets.size() - 1, bEnd);
        expected = {{1, 0, 0, clipA.second + clipB.second, {clipA, clipB}},
                    {2, 0, 0, clipC.second, {clipC}}};
        for (auto clip : {clipA, clipB}) {
            channel1Export.insert(channel1Export.end(), kPrefix.begin(), kPrefix.end());
            const auto b = image.Bytes(clip.first, clip.second);
            channel1Export.insert(channel1Export.end(), b.begin(), b.end());
        }
        channel2Export = kPrefix;
        const auto b = image.Bytes(clipC.first, clipC.second);
        channel2Export.insert(channel2Export.end(), b.begin(), b.end());
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

}  // namespace

TEST(Samsung3, CarvesPacketClipsAndExportsEachRunWithItsPrefix) {
    Samsung3Image img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = FileFingerprint(img.image.Path());
    // Each mode parses into its own task folder: 0 fast, 1 deep, 2 deep with a stop followed by
    // ContinueParse.
    for (int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant == 0 ? "fast" : variant == 1 ? "deep" : "deep stopped and continued");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("task" + std::to_string(variant)), 29,
                          variant == 0 ? 0 : 1);
        if (variant == 2) {
            // The stopped-and-continued mode checks only that ContinueParse returns 0, not the
            // log.
            run.StartParseWithStop();
            EXPECT_EQ(run.engine.ContinueParse(), 0);
        } else {
            run.engine.StartParse();
            EXPECT_EQ(run.target.LogTexts(), AnalysisLogs("[29]  [ Samsung(0x03) ] DVR System", uint8_t(variant)));
        }
        run.engine.LoadTask();
        ExpectRecordings(run.Loaded(), img.expected);
        // One export file per channel, channel 1's first.
        const auto out = run.ExportLoaded(2);
        ASSERT_EQ(out.size(), 2u);
        // Channel 1's export ends with its own run: no prefix and clip of channel 2 after it.
        EXPECT_TRUE(out[0].bytes == img.channel1Export);
        EXPECT_TRUE(out[1].bytes == img.channel2Export);
        EXPECT_EQ(out[1].relativePath, "channel2/1970-01-01/1970-01-01 00-00-00-1970-01-01 00-00-00#" +
                                           std::to_string(kClipRecordSize * 2) + ".h264");
        // Read as a program stream, the access unit before the first packet header is
        // not seen: decoding starts at the clip's second key frame (unit 25).
        EXPECT_EQ(FfprobeFrameCount(out[1].path, Codec::H264, "mpeg"), 25);
        ExpectNothingToContinue(run);
    }
    // After all three modes the read-only image must be byte for byte unchanged.
    EXPECT_EQ(FileFingerprint(img.image.Path()), before);
}

TEST(Samsung3, PreviewStreamIsThePrefixedClips) {
    Samsung3Image img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("preview"), 29, 1);
    run.engine.StartParse();
    run.engine.LoadTask();
    // The first listed file is channel 1's recording, as the comparisons with channel1Export take
    // it to be.
    const ClipFileRecord& file = run.engine.files.begin()->second;
    const auto& want = img.channel1Export;
    // Start of the second prefix within the export: total size minus clip B minus the prefix,
    // which this arithmetic takes to be 21 bytes.
    const int64_t secondPrefix = int64_t(want.size()) - img.expected[0].ranges[1].second - 21;
    struct Case {
        int64_t position, length;
    } cases[] = {{0, 64}, {10, 40}, {21, 100}, {secondPrefix - 5, 60}, {secondPrefix + 3, 30},
                 {int64_t(want.size()) - 50, 50}};
    for (const auto& c : cases) {
        // The 0xEE fill shows any byte the reader left unwritten.
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        run.engine.ReadPreviewStream(&file, uint64_t(c.position), buf.data(), int32_t(c.length));
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + c.position)) << c.position;
    }
    // Past the end nothing is written.
    std::vector<uint8_t> buf(16, 0xEE);
    // A position equal to the export's size is one past its last byte.
    run.engine.ReadPreviewStream(&file, want.size(), buf.data(), 16);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 16);
}

TEST(Samsung3, RunsReadFromTheTaskFilesAreChecked) {
    Samsung3Image img;
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("runs"), 29, 1);
    run.engine.StartParse();
    run.engine.LoadTask();
    ClipFileRecord good = run.engine.files.begin()->second;
    // Length of Attr003.map, so one case can put a run across its end.
    const int64_t attr3 = run.engine.store->File(CTaskMapStore::kAttr003).Length();
    struct Case {
        const char* what;
        int64_t offset, length;
    } cases[] = {
        {"negative offset", -kClipRecordSize, 2 * kClipRecordSize},
        {"a record and a byte", 0, kClipRecordSize + 1},
        {"past the file's end", attr3 - kClipRecordSize, 2 * kClipRecordSize},
        {"empty", 0, 0},
    };
    for (const auto& c : cases) {
        // Each case changes only the run. The export must report 0 and write nothing, and the
        // preview must leave every byte of the buffer as filled.
        ClipFileRecord bad = good;
        bad.runOffset = c.offset;
        bad.runLength = c.length;
        const auto out = run.Export(bad, img.dir.File("bad"));
        EXPECT_EQ(out.result, 0) << c.what;
        EXPECT_TRUE(out.bytes.empty()) << c.what;
        std::vector<uint8_t> buf(32, 0xEE);
        run.engine.ReadPreviewStream(&bad, 0, buf.data(), 32);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 32) << c.what;
    }
}

TEST(Samsung3Probe, PacketRules) {
    CTaskEngine engine;
    CSamsung3Analyser a(engine);
    struct Case {
        const char* what;
        uint8_t id;
        uint16_t declared;
        bool startCode;
        uint8_t nal;
        uint8_t nextId;
        uint8_t kind;
        uint32_t length;
        uint8_t channel;
    } cases[] = {
        {"P = 52", 0xE0, 52, true, 0x65, 0xE0, 0, 0, 0},
        {"P = 53", 0xE0, 53, true, 0x65, 0xE0, 1, 64, 1},
        {"P = 58", 0xE0, 58, true, 0x65, 0xE0, 1, 64, 1},
        {"P = 59", 0xE0, 59, true, 0x65, 0xE0, 1, 80, 1},
        {"other frame", 0xE0, 100, true, 0x41, 0xE0, 2, 112, 1},
        {"channel 16", 0xEF, 100, true, 0x65, 0xE0, 1, 112, 16},
        {"video needs its start code", 0xE0, 100, false, 0x65, 0xE0, 0, 0, 0},
        {"audio needs none", 0xC3, 100, false, 0, 0xE0, 2, 112, 4},
        {"next is audio of another channel", 0xE0, 100, true, 0x65, 0xC7, 1, 112, 1},
        {"next is no packet", 0xE0, 100, true, 0x65, 0xBE, 0, 0, 0},
        {"not a video or audio id", 0xBD, 100, true, 0x65, 0xE0, 0, 0, 0},
        {"unbounded, nothing after it", 0xE0, 0, true, 0x65, 0xE0, 0, 0, 0},
    };
    // Each buffer is 0xFF but for a header with the id and the declared length in bytes 4 and 5,
    // an optional four-byte start code at 48, and the NAL byte at 52.
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(1024, 0xFF);
        buf[0] = 0, buf[1] = 0, buf[2] = 1, buf[3] = c.id;
        buf[4] = uint8_t(c.declared >> 8), buf[5] = uint8_t(c.declared);
        if (c.startCode) buf[48] = 0, buf[49] = 0, buf[50] = 0, buf[51] = 1;
        buf[52] = c.nal;
        // The successor is put at header plus length rounded up to 16. Declared 100 gives 106 + 15
        // = 121, masked to 112, the expected length; 53 and 58 both give 64, 59 gives 80.
        const size_t next = (c.declared + 6u + 15u) & ~15u;
        // A zero length plants no successor, and the 0xFF fill holds none, so the unbounded case
        // finds nothing.
        if (c.declared != 0) buf[next] = 0, buf[next + 1] = 0, buf[next + 2] = 1, buf[next + 3] = c.nextId;
        FrameProbeResult r;
        a.ProbeFrame(r, 4096, buf.data(), int32_t(buf.size()));
        // Kind 0 is a rejection. Per the cases, a NAL of 0x65 gives kind 1; another NAL, or an
        // audio packet, gives kind 2.
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind != 0) {
            EXPECT_EQ(r.length, c.length) << c.what;
            EXPECT_EQ(r.channel, c.channel) << c.what;
            // Every accepted packet here carries a time of zero.
            EXPECT_EQ(r.time, 0u) << c.what;
        }
    }
}

// An unbounded packet ends where the next packet starts, found in the bytes the
// probe is given or, past them, on the source: up to 1 MiB after its header,
// wherever the given bytes end.
TEST(Samsung3Probe, UnboundedPacketEndsAtTheNextPacketWhereverItLies) {
    TempDir dir;
    SparseImage image(dir.File("unbounded.img"));
    constexpr int64_t kSpan = CCarvingAnalyser::kProbeSpan;
    // Each case gets its own 2 MiB slot, wider than the search reaches, so no case can find
    // another case's packets.
    constexpr int64_t kStride = 2 * kMiB;
    struct Case {
        const char* what;
        int64_t next;       // where the next packet starts, from the packet's first byte
        int32_t available;  // bytes given to the probe; 0: up to the next packet and its id
        uint32_t length;    // 0: no packet
    } cases[] = {
        {"next one in hand", 300, 0, 300},
        {"next one a byte past what is in hand", 300, 302, 300},
        {"next one far past what is in hand", 700000, 4096, 700000},
        {"next one past a whole window in hand", kSpan - 1, int32_t(CCarvingAnalyser::kWindowSize),
         uint32_t(kSpan - 1)},
        {"next one at the last place searched", kSpan - 1, 100, uint32_t(kSpan - 1)},
        {"next one beyond the search", kSpan, 100, 0},
        {"next one inside the header", 51, 0, 0},
        {"other start codes passed over", 9000, 4096, 9000},
    };
    // The 0xFF filler holds no start code, so only planted bytes can be found.
    std::vector<uint8_t> filler(size_t(kStride), 0xFF);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const int64_t at = int64_t(k) * kStride;
        image.Put(at, filler);
        std::vector<uint8_t> header(64, 0xFF);
        // Id 0xE2, channel 3, with declared length 0: a packet whose end must be searched for.
        header[0] = 0, header[1] = 0, header[2] = 1, header[3] = 0xE2, header[4] = 0, header[5] = 0;
        header[48] = 0, header[49] = 0, header[50] = 0, header[51] = 1, header[52] = 0x65;
        image.Put(at, header);
        // A successor at 51 is not planted: its four bytes would overwrite the header's start code
        // and NAL byte.
        if (cases[k].next >= 52) image.Put(at + cases[k].next, {0, 0, 1, 0xC0});
        // Only the last case scatters start codes with id 0xBA every 997 bytes. The probe must
        // pass over them to the 0xC0 packet.
        if (k + 1 == std::size(cases))
            for (int64_t other = 60; other < cases[k].next; other += 997) image.Put(at + other, {0, 0, 1, 0xBA});
    }
    const int64_t size = int64_t(std::size(cases)) * kStride;
    FamilyTaskRun run(image.Path(), size, dir.File("task"), 29, 1);
    // The probe reads past its buffer from the source, so the source must be open first.
    ASSERT_TRUE(run.engine.OpenSource(*run.device));
    CSamsung3Analyser a(run.engine);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const int64_t at = int64_t(k) * kStride;
        // By default the probe is handed bytes through the successor's four-byte start: next 300
        // gives 304.
        const int32_t available = c.available ? c.available : int32_t(c.next + 4);
        // Past the given bytes the buffer holds zeros, as a scan window past its range.
        std::vector<uint8_t> bytes = image.Bytes(at, available);
        // The buffer is a full window long, so bytes past `available` are zeros. Anything further
        // must come from the source.
        bytes.resize(size_t(CCarvingAnalyser::kWindowSize), 0);
        FrameProbeResult r;
        a.ProbeFrame(r, uint64_t(at), bytes.data(), available);
        EXPECT_EQ(r.kind, c.length ? 1 : 0) << c.what;
        if (c.length) {
            EXPECT_EQ(r.length, c.length) << c.what;
            EXPECT_EQ(r.channel, 3) << c.what;
        }
    }
}
