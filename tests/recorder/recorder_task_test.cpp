#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "camera/camera_test_support.h"
#include "camera/engine/camera_default_analyser.h"
#include "common/aes.h"
#include "common/bytes.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"
#include "platform/raw_device.h"
#include "recorder/recorder_tables.h"

using namespace camera_tests;
using fixtures::Bytes;
namespace fs = std::filesystem;

namespace {

constexpr char kDownloadAgain[] = "Error: Please download the latest version of the software again";

// recsalv's choice and tables with the scripted analysers.
const CameraProgramProfile& ScriptedRecorder() {
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p = RecorderProgram();
        p.factories = ScriptedProgram().factories;
        return p;
    }();
    return profile;
}

// A scan that writes the task header, so the folder loads again.
void ScanWritesHeader() {
    ScriptedAnalyser::hooks.parse = [](CCameraTaskEngine& e) { return e.fileSet->WriteTaskHeader() ? 0 : -1; };
}

// Each job of a task goes to the analyser its method selects in the program
// that runs it: a scan, a load of the folder by a fresh task object, a resume.
TEST(RecorderTask, EveryJobTakesTheAnalyserOfTheRecorderRule) {
    using K = CameraAnalyserKind;
    struct Case {
        const char* name;
        const CameraProgramProfile* writer;  // the program that scans the folder
        uint8_t method;
        K scanKind;
        K loadKind;  // in recsalv
    } cases[] = {
        {"recorder model 14", &ScriptedRecorder(), 14, K::kCamcorder, K::kCamcorder},
        {"recorder model 3", &ScriptedRecorder(), 3, K::kDefault, K::kDefault},
        {"sample videos", &ScriptedRecorder(), 1, K::kDefault, K::kDefault},
        // camsalv's folders open in recsalv: their numbers are read by recsalv's rule.
        {"camsalv's 14 (a default model there)", &ScriptedProgram(), 14, K::kDefault, K::kCamcorder},
        {"camsalv's camcorder 24", &ScriptedProgram(), 24, K::kCamcorder, K::kDefault},
        {"camsalv's BlackMagic 42", &ScriptedProgram(), 42, K::kBlackMagic, K::kDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.engine = std::make_unique<CCameraTaskEngine>(c.writer);
        t.engine->task.frameWindow = &t.frame;
        t.NewTask(c.method);
        ScanWritesHeader();
        ASSERT_EQ(t.engine->StartParse(), 0);
        EXPECT_EQ(ScriptedAnalyser::made, std::vector<K>{c.scanKind});
        const CameraTaskRecord record = t.engine->task;
        t.engine = std::make_unique<CCameraTaskEngine>(&ScriptedRecorder());
        t.engine->task = record;
        t.engine->task.frameWindow = &t.frame;
        ScriptedAnalyser::made.clear();
        int resumes = 0;
        ScriptedAnalyser::hooks.resume = [&](CCameraTaskEngine&) { return ++resumes, 0; };
        t.engine->LoadTask();
        t.engine->ContinueParse();
        EXPECT_EQ(ScriptedAnalyser::made, std::vector<K>{c.loadKind});
        EXPECT_EQ(resumes, 1);
        EXPECT_NE(t.engine->AnalyserOf(c.loadKind), nullptr);
    }
}

// The shipped data file: camsalv's table first, recsalv's behind it.
TEST(RecorderModelTable, ShippedFileHoldsBothBlocks) {
    const auto& fixed = DefaultCameraFixedValues();
    const auto recorder = ReadModelTable(CAMERA_MODELS_PATH, fixed.modelTableOffset, fixed.modelTableKey.data(), 2);
    const auto camera = ReadModelTable(CAMERA_MODELS_PATH, fixed.modelTableOffset, fixed.modelTableKey.data(), 1);
    ASSERT_FALSE(recorder.empty());
    ASSERT_FALSE(camera.empty());
    SignatureList list;
    for (uint16_t method = 0; method <= 48; ++method)
        for (uint16_t code : {2, 3}) {
            SCOPED_TRACE(std::to_string(method) + "/" + std::to_string(code));
            const bool recorderRow = method == 0 || (method >= 3 && method < recsalv::kMethodRows);
            const bool cameraRow = method == 0 || method >= 3;
            EXPECT_EQ(FindModelSignatures(recorder, method, code, list), recorderRow);
            EXPECT_EQ(FindModelSignatures(camera, method, code, list), cameraRow);
        }
    SampleSignature s;
    EXPECT_TRUE(FindSampleSignature(recorder, 2, s));
    EXPECT_TRUE(FindSampleSignature(recorder, 3, s));
    EXPECT_TRUE(ReadModelTable(CAMERA_MODELS_PATH, fixed.modelTableOffset, fixed.modelTableKey.data(), 3).empty());
}

// A data file of two blocks: the first only stepped over, the second read and
// deciphered; lengths that point nowhere give no table.
TEST(RecorderModelTable, SecondBlockBehindTheFirstLength) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
    Bytes sealed = plain;
    AesContext ctx;
    AesExpandKey(ctx, key);
    for (size_t i = 0; i < sealed.size(); i += 16) AesEncryptBlock(ctx, &sealed[i], &sealed[i]);
    auto le32 = [](uint32_t v) {
        Bytes b(4);
        WriteLE32(b.data(), v);
        return b;
    };
    const uint32_t T = 100;
    const Bytes head(T + 208, 0xEE);
    const Bytes firstBlock(32, 0x5A);
    struct Case {
        const char* name;
        Bytes file;
        int block;
        Bytes table;
    } cases[] = {
        {"second block", fixtures::JoinedBytes({head, le32(32), firstBlock, le32(48), sealed}), 2, plain},
        {"empty first block", fixtures::JoinedBytes({head, le32(0), le32(48), sealed}), 2, plain},
        {"first block is the other table", fixtures::JoinedBytes({head, le32(48), sealed, le32(32), firstBlock}), 1,
         plain},
        {"first length past any file", fixtures::JoinedBytes({head, le32(0xFFFFFFF0u), le32(48), sealed}), 2, {}},
        {"first length past the end", fixtures::JoinedBytes({head, le32(4096), le32(48), sealed}), 2, {}},
        {"second length past the end", fixtures::JoinedBytes({head, le32(32), firstBlock, le32(64), sealed}), 2, {}},
        {"second length not whole blocks", fixtures::JoinedBytes({head, le32(32), firstBlock, le32(40), sealed}), 2,
         {}},
        {"no second block", fixtures::JoinedBytes({head, le32(32), firstBlock}), 2, {}},
        {"no such block", fixtures::JoinedBytes({head, le32(32), firstBlock, le32(48), sealed}), 0, {}},
    };
    fixtures::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "models.dat";
        fixtures::WriteAll(path, c.file);
        EXPECT_EQ(ReadModelTable(path, T, key, c.block), c.table);
    }
}

// The shipped data file with its first block emptied: only a program that
// reads the second block finds its table.
std::string RecorderOnlyModels(const fixtures::TempDir& dir) {
    const Bytes shipped = fixtures::ReadAll(CAMERA_MODELS_PATH);
    const size_t at = DefaultCameraFixedValues().modelTableOffset + 208;
    const size_t second = at + 4 + ReadLE32(&shipped[at]);
    Bytes out(shipped.begin(), shipped.begin() + long(at));
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), shipped.begin() + long(second), shipped.end());
    const std::string path = dir / "recorder_models.dat";
    fixtures::WriteAll(path, out);
    return path;
}

// A recorder card with one clip: the sample videos method of recsalv takes its
// sample signature from the second block, pairs the clip and exports it.
TEST(RecorderTask, SampleVideosOfARecorderCardAreFoundAndExported) {
    fixtures::TempDir clips;
    const std::string clip = fixtures::MakeClip({}, clips.Str(), "clip");
    ASSERT_FALSE(clip.empty());
    const Bytes file = fixtures::ReadAll(clip);
    const std::string recorderOnly = RecorderOnlyModels(clips);
    struct Case {
        const char* name;
        const CameraProgramProfile* program;
        std::string models;
        bool found;
    } cases[] = {
        {"recsalv, shipped file", &RecorderProgram(), CAMERA_MODELS_PATH, true},
        {"recsalv, first block empty", &RecorderProgram(), recorderOnly, true},
        {"camsalv, first block empty", &CameraProgram(), recorderOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t(2 << 20);
        t.engine = std::make_unique<CCameraTaskEngine>(c.program);
        t.engine->task.frameWindow = &t.frame;
        t.engine->exportOptions.exportRoot = t.exportRoot;
        t.NewTask(1, 0, uint64_t(t.imageSize));
        t.engine->task.deviceType = 11;
        t.engine->task.streamCode = 2;
        t.engine->task.blockSize = 4096;
        t.engine->task.modelDataPath = c.models;
        t.Plant(512 * 5, file);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        if (!c.found) {
            EXPECT_EQ(t.engine->StartParse(), -1);
            EXPECT_EQ(t.frame.LogLines().back(), kDownloadAgain);
            continue;
        }
        ASSERT_EQ(t.engine->StartParse(), 0);
        t.engine->LoadTask();
        ASSERT_EQ(t.engine->loadedFiles.size(), 1u);
        const LoadedFileEntry& f = t.engine->loadedFiles.begin()->second;
        t.engine->currentExportFile = &f;
        ASSERT_EQ(t.engine->ExportFile(), 1);
        std::string out;
        for (const auto& r : t.frame.records)
            if (r.kind == kProgressLogLine && r.title == "Recover") out = r.text;
        ASSERT_TRUE(fs::exists(out)) << out;
        const Bytes exported = fixtures::ReadAll(out);
        // The clip as planted, its ftyp size stretched over the header boxes.
        ASSERT_EQ(exported.size(), file.size());
        EXPECT_TRUE(std::equal(exported.begin() + 4, exported.end(), file.begin() + 4));
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

}  // namespace

namespace {

// recsalv's deep method: a deleted MOV whose sound clusters a live file took
// is below the top class, and its export holds none of the live file's bytes.
// The task's engine of recsalv's program.
void UseRecsalv(CardTask& t) {
    t.engine = std::make_unique<CCameraTaskEngine>(&RecorderProgram());
    t.engine->task.frameWindow = &t.frame;
    t.engine->exportOptions.exportRoot = t.exportRoot;
}

TEST(RecorderTask, SoundUnderALiveFileKeepsTheDeletedClipBelowTheTopClass) {
    CardTask t(34 << 20, true);
    UseRecsalv(t);
    ExpectSoundUnderALiveFileLowersTheGrade(t);
}

// recsalv's deep method: a deleted MOV whose head a live file took exports
// none of the live file's bytes.
TEST(RecorderTask, DeletedClipUnderALiveFileExportsNoByteOfIt) {
    CardTask t(34 << 20, true);
    UseRecsalv(t);
    ExpectHeadUnderALiveFileExportsNoByteOfIt(t);
}

}  // namespace

namespace {

// Reads of the source counted from the rebuild's start; the task is stopped
// at the read of this number (-1 never).
CCameraTaskEngine* gStopped = nullptr;
std::atomic<int64_t> gReads{-1}, gStopAtRead{-1};
bool CountReads(const std::string&, int64_t, int64_t) {
    if (gReads >= 0 && gReads++ == gStopAtRead && gStopped) gStopped->RequestStop();
    return false;
}

struct DashClip {
    std::string path;
    std::vector<std::string> frames;
};

// A dash camera's clip of 150 pictures: a front (320x240) and a rear
// (160x120) H.264 track with their sets before every key picture, and AAC.
std::string DashCommand(int noise) {
    const std::string n = std::to_string(noise);
    return "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=" + n +
           ":allf=t -f lavfi -i testsrc=size=160x120:rate=25,noise=alls=" + n +
           ":allf=t -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:v -map 2:a -t 6 -c:v libx264"
           " -preset veryfast -g 25 -bf 0 -x264-params repeat-headers=1:scenecut=0 -pix_fmt yuv420p -c:a aac -b:a 64k"
           " -f mp4 {out}";
}

struct DashStop {
    uint8_t step;
    int record;     // Stop at the step's record of this number
    int read = -1;  // else at the rebuild's read of this number
};

// recsalv's deep method with a reference on a dash camera's card (four
// whole two-track clips, H.264 with its sets before every key picture, and
// AAC), stopped inside the scan, as the rebuild begins or inside the checks
// of its key pictures: no key picture is told as not decoding. Continue
// finishes the scan or runs the stopped rebuild again: every clip in the top
// class, frame for frame, no picture named as not recorded, no key picture
// left unchecked; a Continue after that has nothing to do.
void ExpectStopsOnADashCameraCardAreNoVerdict(const std::vector<DashStop>& stops) {
    fixtures::TempDir dir;
    std::vector<DashClip> clips(4);
    for (size_t k = 0; k < clips.size(); ++k) {
        clips[k].path = dir / (std::string("D") + std::to_string(k) + ".MP4");
        ASSERT_TRUE(fixtures::RunWritingFile(DashCommand(10 + 2 * int(k)), clips[k].path));
        clips[k].frames = fixtures::VideoFrameMd5(clips[k].path);
        ASSERT_FALSE(clips[k].frames.empty());
    }
    const std::string reference = dir / "R.MP4";
    ASSERT_TRUE(fixtures::RunWritingFile(DashCommand(20), reference));
    for (const DashStop& stop : stops) {
        const bool inRebuild = stop.step == kStepRebuild;
        std::string where = "Stop at record ";
        where += std::to_string(stop.record);
        where += " / read ";
        where += std::to_string(stop.read);
        SCOPED_TRACE(where + (inRebuild ? " of the rebuild" : " of the scan"));
        // The clips one after another, each from a 64 KiB border.
        std::vector<Bytes> bytes;
        int64_t end = 64 << 10;
        std::vector<int64_t> at;
        for (const DashClip& c : clips) {
            bytes.push_back(fixtures::ReadAll(c.path));
            at.push_back(end);
            end = (end + int64_t(bytes.back().size()) + (64 << 10)) / (64 << 10) * (64 << 10);
        }
        CardTask t(end + (64 << 10), true);
        for (size_t k = 0; k < clips.size(); ++k) t.Plant(at[k], bytes[k]);
        UseRecsalv(t);
        t.New(2, fixtures::Codec::H264, 4096);
        t.engine->sampleFileList = {reference};
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        int records = 0;
        gStopped = t.engine.get();
        gReads = -1;
        gStopAtRead = stop.read;
        platform::RawDevice::SetFaultHookForTesting(CountReads);
        t.frame.onSend = [&](TaskProgressRecord& r) {
            if (r.step == stop.step && r.kind == kProgressStepStart && stop.read >= 0) gReads = 0;
            if (r.step == stop.step && records++ == stop.record) t.engine->RequestStop();
        };
        EXPECT_EQ(t.engine->StartParse(), 0);
        t.frame.onSend = nullptr;
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        EXPECT_TRUE(LinesWith(t, "decode").empty());

        ASSERT_GT(stop.read >= 0 ? gReads.load() : int64_t(records), stop.read >= 0 ? stop.read : stop.record);
        t.engine->task.rebuildStopped = false;
        ASSERT_EQ(t.engine->ReadTaskInfo(t.taskFolder), 1);
        EXPECT_EQ(t.engine->task.rebuildStopped, inRebuild);
        t.engine->LoadTask();
        t.frame.records.clear();
        EXPECT_EQ(t.engine->ContinueParse(), 0);
        EXPECT_EQ(LinesWith(t, "The last scan was completed"),
                  inRebuild ? std::vector<std::string>{"Parse: The last scan was completed; its rebuild was stopped and "
                                                       "is run again"}
                            : std::vector<std::string>{});
        EXPECT_TRUE(LinesWith(t, "not checked").empty());
        EXPECT_TRUE(LinesWith(t, "decode").empty());
        t.engine->LoadTask();
        std::vector<bool> found(clips.size(), false);
        for (const auto& [key, f] : t.engine->loadedFiles) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (!r || !r->IsRebuilt()) continue;
            const std::string out = t.Export(f);
            if (out.empty()) continue;
            const auto frames = fixtures::VideoFrameMd5(out);
            for (size_t k = 0; k < clips.size(); ++k) {
                if (frames != clips[k].frames) continue;
                SCOPED_TRACE(clips[k].path);
                found[k] = true;
                EXPECT_EQ(int(f.fileClass), 32);
                for (const auto& l : LinesWith(t, "Pictures lost -> " + out + ":")) ADD_FAILURE() << l;
            }
        }
        EXPECT_EQ(found, std::vector<bool>(clips.size(), true));

        t.frame.records.clear();
        EXPECT_EQ(t.engine->ContinueParse(), 0);
        EXPECT_EQ(t.frame.LogLines(),
                  std::vector<std::string>{"Parse: The last scan was completed and does not need to be scanned again"});
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

}  // namespace

// Stop inside the scan and as the rebuild begins.
TEST(RecorderTask, StopInTheScanOrAtTheRebuildOfADashCameraCardIsNoVerdict) {
    ExpectStopsOnADashCameraCardAreNoVerdict({{kStepParse, 4}, {kStepRebuild, 0}});
}

// Stop inside the rebuild's checks of the first and of the last clip.
TEST(RecorderTask, StopInsideTheRebuildOfADashCameraCardIsNoVerdict) {
    ExpectStopsOnADashCameraCardAreNoVerdict({{kStepRebuild, -1, 1500}, {kStepRebuild, -1, 3500}});
}
