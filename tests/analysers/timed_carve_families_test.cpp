// Carving families that join frames into clips: one planted layout, run through
// each family's frame format. Most frames carry a time, and most a channel.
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
    bool timed = true;                // false: every time is 0 and a channel's runs make one recording
    size_t exportSkip = 0;            // header bytes the export leaves out
    const char* container = nullptr;  // ffprobe reads the exports in this container ("": a clean stream)
    int64_t payloadHeader = 0;        // every frame's payload past this header is a clip of its own
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"Wapa", 18, "[18]  [ WAPA ] DVR System", WapaFrame, PackedFromUnix, true, false, false, Continue::BothModes},
    {"Ndc", 36, "[36]  [ NDC(IRAN) ] DVR System", NdcChunk, PackedFromUnix, true, true, true, Continue::AlwaysDeep},
    {"Qvfs", 39, "[39]  [ QVFS(IRAN) ] DVR System", QvfsFrame, PackedFromUnix, false, true, false,
     Continue::DeepOnly},
    {"Driver2", 43, "[43]  [ Driver(0x02) ] DVR System", Driver2Frame, AsUnix, true, false, false,
     Continue::DeepOnly},
    {"Driver3", 44, "[44]  [ Driver(0x03) ] DVR System", Driver3Frame, AsUnix, true, false, false,
     Continue::DeepOnly},
    {"Ktsy", 41, "[41]  [ KTSY(IRAN) ] DVR System", KtsyFrame, AsUnix, true, false, false, Continue::BothModes},
    {"Rsfs", 37, "[37]  [ RSFS(IRAN) ] DVR System", RsfsFrame, AsUnix, true, false, false, Continue::DeepOnly},
    {"Uisite", 42, "[42]  [ UISITE ] DVR System", UisiteFrame, AsUnix, false, false, false, Continue::BothModes},
    {"Samsung", 27, "[27]  [ Samsung(0x01) ] DVR System", SamsungPes, AsUnix, true, false, false,
     Continue::BothModes, true, 0, "mpeg"},
    {"Samsung2", 28, "[28]  [ Samsung(0x02) ] DVR System", Samsung2Pes, AsUnix, true, false, true,
     Continue::BothModes, false},
    {"Asfm", 49, "[49]  [ FIL_ASFM ] DVR System", AsfmFrame, AsUnix, true, false, false, Continue::BothModes,
     true, 32},
    {"HanbangGaoke", 15, "[15]  [ HANBANGGAOKE(0x01) ] DVR System", HbmsFrame, AsUnix, true, false, true,
     Continue::BothModes},
    {"Kttelecops", 48, "[48]  [ Kttelecops CCTV ] DVR System", KttelecopsFrame, AsUnix, true, false, false,
     Continue::BothModes, true, 0, "", 256},
    {"Caps", 50, "[50]  [ Caps CCTV ] DVR System", CapsFrame, AsUnix, true, false, false, Continue::BothModes,
     true, 0, "", 32},
    {"DiShiXinHeng", 33, "[33]  [ DiShiXinHeng ] DVR System", DiShiXinHengFrame, AsUnix, true, false, false,
     Continue::BothModes, true, 0, "", 72},
    {"Nbdnej", 34, "[34]  [ NBDNEJ ] DVR System", DiShiXinHengFrame, AsUnix, true, false, false, Continue::BothModes,
     true, 0, "", 72},
    {"HanbangGaoke2", 16, "[16]  [ HANBANGGAOKE(0x02) ] DVR System", HanbangGaoke2Frame, AsUnix, false, false, false,
     Continue::DeepOnly, true, 0, "", 104},
};

// The recording the engine makes of a run: every frame, the last too, whose next
// header is missing.
PlantedRecording Expected(const Family& f, const std::vector<PlantedFrame>& run) {
    const size_t last = run.size() - 1;
    PlantedRecording r =
        f.payloadHeader ? PayloadRecordingOf(run, 0, last, f.payloadHeader) : RecordingOf(run, 0, last);
    r.channel = f.hasChannel ? run[0].channel : 1;
    uint32_t end = run[0].time;
    for (size_t i = 0; i <= last; ++i)
        if (!f.keyTimed || run[i].key) end = run[i].time;
    r.startTime = f.timed ? f.stored(run[0].time) : 0;
    r.endTime = f.timed ? f.stored(end) : 0;
    return r;
}

// Channel 1: two runs 79 s apart (one recording), one 8000 s later and one with an
// implausible date; channel 2: a run 4000 s in whose 11th frame starts 10 bytes
// before the 1 MiB window edge, and one 12,500 s in. Random bytes follow every run.
struct Layout {
    TempDir dir;
    SparseImage image{dir.File("image.img")};
    std::vector<PlantedRecording> expected;  // in load order
    int firstFrames = 0;                     // frames of the first recording of a timed family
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
        auto implausible = PlantRun(image, off, f.writer, 1, Times(kImplausible, 30), units);
        junk(off);
        auto b2 = PlantRun(image, off, f.writer, 2, Times(T0 + 12500, 25), units);
        junk(off);
        size = off + 65536;
        image.SetSize(size);

        firstFrames = int(a1.size() + a2.size());
        PlantedRecording r1 = Expected(f, a1);
        Append(r1, Expected(f, a2));
        expected = {r1, Expected(f, a3), Expected(f, b1), Expected(f, b2)};
        if (!f.timed) {
            // Without times, all runs of a channel are one recording, in the order found.
            Append(r1, expected[1]);
            Append(r1, Expected(f, implausible));
            PlantedRecording r2 = expected[2];
            Append(r2, expected[3]);
            expected = {r1, r2};
        }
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
        if (f.timed) {
            EXPECT_EQ(run.engine.FormatFileTime(img.expected[0].startTime), "2021-07-01 12-00-00");
            EXPECT_EQ(run.engine.FormatFileDate(img.expected[0].startTime), "2021-07-01");
        }

        std::vector<std::vector<uint8_t>> want;
        for (const auto& r : img.expected) want.push_back(RecordingBytes(img.image, r));
        const auto exported = ExpectExportsAndPreviews(run, want, f.exportSkip);
        ASSERT_FALSE(exported.empty());
        if (f.timed) {
            EXPECT_EQ(exported[0].relativePath, "channel1/2021-07-01/2021-07-01 12-00-00-" +
                                                    run.engine.FormatFileTime(img.expected[0].endTime) + "#0.h264");
        }
        if (f.container && mode == 0) {
            EXPECT_EQ(FfprobeFrameCount(exported[0].path, Codec::H264, f.container), img.firstFrames);
        }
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
    if (f.timed) {
        EXPECT_LT(deep.engine.files.size(), img.expected.size());
    } else {
        // Every channel has begun; the stop has cut their recordings short.
        int64_t found = 0, planted = 0;
        for (const auto& [key, file] : deep.engine.files) found += file.totalSize;
        for (const auto& r : img.expected) planted += r.size;
        EXPECT_LT(found, planted);
    }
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
