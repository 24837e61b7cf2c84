// Nvr1 and JOOAN: chains of "NVR1" frames without time or channel, alike but for
// the length of their header.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "analysers/jooan.h"
#include "analysers/nvr1.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/recording_checks.h"

using namespace fixtures;

namespace {

constexpr int64_t kMiB = 1048576;

struct Family {
    const char* name;
    uint8_t type;
    const char* system;
    uint32_t header;
    FrameWriter writer;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"Nvr1", 25, "[25]  [ Nvr1 ] DVR System", CNvr1Analyser::kHeaderSize, Nvr1Frame},
    {"Jooan", 24, "[24]  [ JOOAN ] DVR System", CJooanAnalyser::kHeaderSize, JooanFrame},
};

// Run A, random bytes, run B whose 11th header starts 10 bytes before the 1 MiB
// window edge, random bytes, and the smallest frame (a 5-byte payload) before a
// header whose length (4) makes it no frame. Every run of frames is one clip; the
// size merge joins them all into one recording of channel 1 at time 0.
struct Layout {
    TempDir dir;
    SparseImage image{dir.File("image.img")};
    PlantedRecording expected;
    int64_t size = 0;

    explicit Layout(const Family& f) {
        const auto& units = TestStream(Codec::H264);
        if (units.size() < 60) return;
        std::mt19937 rng(24);
        auto junk = [&](int64_t& off) { PutRandomBytes(image, off, 4096, rng); };
        int64_t off = 4096;
        auto a = PlantRun(image, off, f.writer, 1, Times(0, 30, 0), units);
        junk(off);
        int64_t bStart = RunStartForFrameAt(f.writer, 1, 0, units, 10, kMiB - 10);
        EXPECT_GT(bStart, off);
        off = bStart;
        auto b = PlantRun(image, off, f.writer, 1, Times(0, 40, 0), units);
        junk(off);

        const int64_t tiny = off;
        std::vector<uint8_t> t(f.header + 5 + f.header, 0);
        for (size_t at : {size_t(0), size_t(f.header + 5)}) {
            std::copy_n("NVR1", 4, t.begin() + long(at));
            WriteLE32(&t[at + 12], at == 0 ? 5 : 4);
        }
        t[f.header + 3] = 1;
        t[f.header + 4] = 0x21;
        image.Put(tiny, t);
        off += int64_t(t.size());
        junk(off);
        size = off + 65536;
        image.SetSize(size);

        // The last frame of each run has no next header and is taken all the same.
        expected = RecordingOf(a, 0, 29);
        Append(expected, RecordingOf(b, 0, 39));
        Append(expected, PlantedRecording{1, 0, 0, f.header + 5, {{tiny, f.header + 5}}});
        expected.startTime = expected.endTime = 0;
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return expected.size > 0; }
};

class RecordListFamilies : public ::testing::TestWithParam<Family> {};

}  // namespace

TEST_P(RecordListFamilies, FastAndDeepFindExportAndPreviewTheRecording) {
    const Family& f = GetParam();
    Layout img(f);
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image.Path());
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(mode ? "deep" : "fast"), f.type, mode);
        run.engine.StartParse();
        run.engine.LoadTask();
        ASSERT_NO_FATAL_FAILURE(ExpectRecordings(run.Loaded(), {img.expected}));
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(f.system, mode));
        EXPECT_EQ(run.engine.status.fileCount, 1);
        EXPECT_EQ(CTaskEngine::FormatDateKey(run.engine.files.begin()->first), "Date");

        const auto exported = ExpectExportsAndPreviews(run, {RecordingBytes(img.image, img.expected)});
        ASSERT_EQ(exported.size(), 1u);
        EXPECT_EQ(exported[0].relativePath, "channel1/Date/unknown-unknown#0.h264");
    }
    EXPECT_EQ(ReadAll(img.image.Path()), before);
}

TEST_P(RecordListFamilies, StoppedFastTaskContinuesToTheSameRecording) {
    const Family& f = GetParam();
    Layout img(f);
    ASSERT_TRUE(img.ok());
    FamilyTaskRun run(img.image.Path(), img.size, img.dir.File("stopped"), f.type, 0);
    run.StartParseWithStop();
    run.engine.LoadTask();
    ASSERT_EQ(run.engine.files.size(), 1u);
    EXPECT_LT(run.engine.files.begin()->second.totalSize, img.expected.size);

    // Both modes continue; the clips of both passes merge again from the start.
    EXPECT_EQ(run.engine.ContinueParse(), 0);
    run.engine.LoadTask();
    ExpectRecordings(run.Loaded(), {img.expected});
    ExpectNothingToContinue(run);
}

TEST_P(RecordListFamilies, HeaderRules) {
    const Family& f = GetParam();
    CTaskEngine engine;
    std::unique_ptr<CRecordListAnalyser> a;
    if (f.type == 25)
        a = std::make_unique<CNvr1Analyser>(engine);
    else
        a = std::make_unique<CJooanAnalyser>(engine);
    ASSERT_EQ(a->HeaderSize(), f.header);
    struct Case {
        const char* magic;
        uint32_t payload;
        uint32_t startCodeAt;  // 0: none
        uint8_t nal;
        bool nextMagic;
        uint8_t kind;
    } cases[] = {
        {"NVR1", 4, f.header, 0x65, true, 0},
        {"NVR1", 5, f.header, 0x65, true, 1},
        {"NVR1", 0x200000, f.header, 0x67, true, 1},
        {"NVR1", 0x200001, f.header, 0x65, true, 0},
        {"NVR1", 100, f.header, 0x21, true, 2},
        {"NVR1", 100, 0, 0x65, true, 2},  // no start code: a frame all the same, never a key frame
        {"NVR1", 100, 64, 0x65, true, uint8_t(f.header == 64 ? 1 : 2)},
        {"NVR1", 100, f.header, 0x65, false, 0},  // the last frame of a run
        {"NVR2", 100, f.header, 0x65, true, 0},
    };
    std::vector<uint8_t> buf(0x200000 + 4096);
    for (const auto& c : cases) {
        std::fill(buf.begin(), buf.end(), 0);
        std::copy_n(c.magic, 4, buf.begin());
        WriteLE32(&buf[12], c.payload);
        if (c.startCodeAt) {
            buf[c.startCodeAt + 3] = 1;
            buf[c.startCodeAt + 4] = c.nal;
        }
        const size_t next = size_t(c.payload) + f.header;
        if (c.nextMagic && next + 4 <= buf.size()) std::copy_n("NVR1", 4, buf.begin() + long(next));
        FrameProbeResult r;
        a->ProbeFrame(r, 512, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(r.kind, c.kind) << c.magic << " " << c.payload << " start code at " << c.startCodeAt;
        if (c.kind) {
            EXPECT_EQ(r.length, c.payload + f.header);
            EXPECT_EQ(r.channel, 1);
            EXPECT_EQ(r.time, 0u);
            EXPECT_EQ(r.offset, 512u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RecordListFamilies, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });
