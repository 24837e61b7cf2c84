#include <gtest/gtest.h>

#include <filesystem>

#include "camera/camera_test_support.h"
#include "camera/engine/camera_default_analyser.h"
#include "common/aes.h"
#include "common/bytes.h"
#include "fixtures/mp4_files.h"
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
