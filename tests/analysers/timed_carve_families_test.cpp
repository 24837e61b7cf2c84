// Carving families whose frames carry a time (and most a channel): one planted
// layout, run through each family's frame format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "analysers/carving.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/recording_checks.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;           // 2021-07-01 12:00:00 UTC
constexpr uint32_t kImplausible = 1246449600;  // 2009-07-01 12:00:00 UTC, before the year start
constexpr int64_t kMiB = 1048576;
using Continue = CCarvingAnalyser::ContinueForm;

uint32_t AsUnix(uint32_t t) { return t; }

struct Family {
    const char* name;
    uint8_t type;
    const char* system;
    FrameWriter writer;
    uint32_t (*stored)(uint32_t);  // a Unix time as the family keeps it
    bool hasChannel;
    bool keyTimed;        // a clip ends at its last key frame's time
    bool keyClipsOnly;    // clips without a key frame are dropped, so a resumed clip loses its head
    Continue continueForm;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"Wapa", 18, "[18]  [ WAPA ] DVR System", WapaFrame, PackedFromUnix, true, false, false, Continue::BothModes},
    {"Ndc", 36, "[36]  [ NDC(IRAN) ] DVR System", NdcChunk, PackedFromUnix, true, true, true, Continue::AlwaysDeep},
    {"Qvfs", 39, "[39]  [ QVFS(IRAN) ] DVR System", QvfsFrame, PackedFromUnix, false, true, false,
     Continue::DeepOnly},
    {"Driver2", 43, "[43]  [ Driver(0x02) ] DVR System", Driver2Frame, AsUnix, true, false, false,
     Continue::DeepOnly},
};

// The recording the engine makes of a run: every frame but the last, whose next
// header is missing.
PlantedRecording Expected(const Family& f, const std::vector<PlantedFrame>& run) {
    const size_t last = run.size() - 2;
    PlantedRecording r = RecordingOf(run, 0, last);
    r.channel = f.hasChannel ? run[0].channel : 1;
    uint32_t end = run[0].time;
    for (size_t i = 0; i <= last; ++i)
        if (!f.keyTimed || run[i].key) end = run[i].time;
    r.startTime = f.stored(run[0].time);
    r.endTime = f.stored(end);
    return r;
}

// Channel 1: two runs 79 s apart (one recording), one 8000 s later and one with an
// implausible date; channel 2: a run 4000 s in whose 11th frame starts 10 bytes
// before the 1 MiB window edge, and one 12,500 s in. Random bytes follow every run.
struct Layout {
    TempDir dir;
    SparseImage image{dir.File("image.img")};
    std::vector<PlantedRecording> expected;  // in load order
    int64_t size = 0;

    explicit Layout(const Family& f) {
        const auto& units = TestStream(Codec::H264);
        if (units.size() < 60) return;
        std::mt19937 rng(14);
        auto junk = [&](int64_t& off) { PutRandomBytes(image, off, 4096, rng); };
        int64_t off = 4096;
        auto a1 = PlantRun(image, off, f.writer, 1, Times(T0, 30), units);
        junk(off);
        auto a2 = PlantRun(image, off, f.writer, 1, Times(T0 + 79, 20), units);
        junk(off);
        int64_t b1Start = RunStartForFrameAt(f.writer, 2, T0 + 4000, units, 10, kMiB - 10);
        EXPECT_GT(b1Start, off);
        off = b1Start;
        auto b1 = PlantRun(image, off, f.writer, 2, Times(T0 + 4000, 40), units);
        junk(off);
        auto a3 = PlantRun(image, off, f.writer, 1, Times(T0 + 8000, 30), units);
        junk(off);
        PlantRun(image, off, f.writer, 1, Times(kImplausible, 30), units);
        junk(off);
        auto b2 = PlantRun(image, off, f.writer, 2, Times(T0 + 12500, 25), units);
        junk(off);
        size = off + 65536;
        image.SetSize(size);

        PlantedRecording r1 = Expected(f, a1);
        Append(r1, Expected(f, a2));
        expected = {r1, Expected(f, a3), Expected(f, b1), Expected(f, b2)};
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.channel != b.channel ? a.channel < b.channel : a.startTime < b.startTime;
        });
        ::chmod(image.Path().c_str(), 0444);
    }
    bool ok() const { return !expected.empty(); }
};

class TimedCarveFamilies : public ::testing::TestWithParam<Family> {};

}  // namespace

TEST_P(TimedCarveFamilies, FastAndDeepFindExportAndPreviewThePlantedRecordings) {
    const Family& f = GetParam();
    Layout img(f);
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const auto before = ReadAll(img.image.Path());
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode ? "deep" : "fast");
        FamilyTaskRun run(img.image.Path(), img.size, img.dir.File(mode ? "deep" : "fast"), f.type, mode);
        run.engine.StartParse();
        run.engine.LoadTask();
        ASSERT_NO_FATAL_FAILURE(ExpectRecordings(run.Loaded(), img.expected));
        EXPECT_EQ(run.target.LogTexts(), AnalysisLogs(f.system, mode));
        EXPECT_EQ(run.engine.FormatFileTime(img.expected[0].startTime), "2021-07-01 12-00-00");
        EXPECT_EQ(run.engine.FormatFileDate(img.expected[0].startTime), "2021-07-01");

        std::vector<std::vector<uint8_t>> want;
        for (const auto& r : img.expected) want.push_back(RecordingBytes(img.image, r));
        const auto exported = ExpectExportsAndPreviews(run, want);
        ASSERT_FALSE(exported.empty());
        EXPECT_EQ(exported[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-" +
                                                run.engine.FormatFileTime(img.expected[0].endTime) + "#0.h264");
    }
    EXPECT_EQ(ReadAll(img.image.Path()), before);
}

TEST_P(TimedCarveFamilies, StoppedTasksContinueAsTheFamilyAllows) {
    const Family& f = GetParam();
    Layout img(f);
    ASSERT_TRUE(img.ok());

    // A deep task stopped after its first window continues to the same recordings.
    FamilyTaskRun deep(img.image.Path(), img.size, img.dir.File("deep"), f.type, 1);
    deep.StartParseWithStop();
    deep.engine.LoadTask();
    EXPECT_LT(deep.engine.files.size(), img.expected.size());
    EXPECT_EQ(deep.engine.ContinueParse(), 0);
    deep.engine.LoadTask();
    const auto got = deep.Loaded();
    ASSERT_EQ(got.size(), img.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].channel, img.expected[i].channel);
        EXPECT_EQ(got[i].startTime, img.expected[i].startTime);
        EXPECT_EQ(got[i].endTime, img.expected[i].endTime);
        // A clip resumed after the stop begins without a key frame; a family that keeps
        // only clips with one loses the frames up to the next.
        if (f.keyClipsOnly)
            EXPECT_LE(got[i].size, img.expected[i].size);
        else
            EXPECT_EQ(got[i].size, img.expected[i].size);
    }
    ExpectNothingToContinue(deep);

    // A stopped fast task.
    FamilyTaskRun fast(img.image.Path(), img.size, img.dir.File("fast"), f.type, 0);
    fast.StartParseWithStop();
    fast.target.records.clear();
    const int result = fast.engine.ContinueParse();
    const auto logs = fast.target.LogTexts();
    ASSERT_FALSE(logs.empty());
    switch (f.continueForm) {
        case Continue::DeepOnly:
            EXPECT_EQ(result, -1);
            EXPECT_EQ(logs, std::vector<std::string>{"Continue fast analysis is not supported"});
            break;
        case Continue::BothModes:
            EXPECT_EQ(result, 0);
            EXPECT_EQ(logs[0], std::string(f.system) + " Fast analysising ...");
            break;
        case Continue::AlwaysDeep:
            EXPECT_EQ(result, 0);
            EXPECT_EQ(logs[0], std::string(f.system) + " Deep analysising ...");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TimedCarveFamilies, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });
