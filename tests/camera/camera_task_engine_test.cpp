#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "camera/engine/camera_records.h"
#include "camera_test_support.h"
#include "fixtures/descriptor_watch.h"

namespace {

namespace fs = std::filesystem;
using camera_tests::CameraTask;
using camera_tests::ScriptedAnalyser;

const std::string kLoadFailed = "Error: Failed to load task file and check task path";
const std::string kCreateFailed = "Error: Failed to create task file and check task path";

// Everything a task keeps in its files, as the analysers write it.
struct TaskContents {
    std::vector<BoxHitRecord> hits;
    std::vector<FragmentRecord> runs;
    std::vector<CandidateRecord> candidates;
    ReferenceSignatures reference;
    std::vector<FastFileRecord> fastFiles;
    std::vector<FileRecord> files;
    bool operator==(const TaskContents&) const = default;
};

TaskContents DeepContents() {
    TaskContents c;
    c.runs = {{1, 0x1000, 4000}, {0, 0x2000, 300}, {0, 0x3000, 17}};
    c.candidates = {{0x8000, 0x400, 0x7F00, 3702881472u, 3702881700u, {{0x30, 1000}, {0x418, 2000}}},
                    {0x9000, 0x200, 0x8800, 0, 0, {}}};
    c.reference = {{0x41, 0x01}, {0x67, 0x64, 0x00, 0x1F}};
    FileRecord rebuilt{0x88, 0x8000, 0x400, 0x7F00, 3702881472u, 3702881700u, {}, {}};
    rebuilt.samples = {{0x30, 0x1000, 1000}, {0x418, kSampleNotLocated, 2000}};
    FileRecord raw;
    raw.kind = kFileKindStream;
    raw.dataEnd = 317;
    raw.chunks = {{0x2000, 300}, {0x3000, 17}};
    c.files = {rebuilt, raw};
    return c;
}

TaskContents FastContents() {
    TaskContents c;
    c.hits = {{kBoxFtyp, 0x100, 0x20}, {kBoxMdat, 0x120, 0x1000}};
    c.candidates = {{0x1120, 0x200, 0x1120, 3786912000u, 3786912060u, {{0x20, 0x800}, {0x820, 0x7E0}}}};
    c.fastFiles = {{c.hits[0], c.hits[1], 0x1120, 0x200, 0x1320, 3786912000u, 3786912060u}};
    return c;
}

// The parse job of a test analyser: the header, then every record.
int WriteContents(CCameraTaskEngine& e, const TaskContents& c) {
    CameraTaskFileSet& set = *e.fileSet;
    int64_t scan = kCameraHeaderSize, candidates = 0, files = 0;
    bool ok = set.WriteTaskHeader() && WriteBoxHitRecords(set, scan, c.hits) && WriteFragmentRecords(set, scan, c.runs);
    for (const auto& r : c.candidates) ok = ok && WriteCandidateRecord(set, candidates, r);
    if (!c.reference.empty()) ok = ok && WriteReferenceRecord(set, c.reference);
    for (const auto& r : c.fastFiles) ok = ok && WriteFastFileRecord(set, files, r);
    for (const auto& r : c.files) ok = ok && WriteFileRecord(set, files, r);
    return ok ? 0 : -1;
}

// The load job of a test analyser: every record back, and the files listed.
TaskContents ReadContents(CCameraTaskEngine& e) {
    CameraTaskFileSet& set = *e.fileSet;
    TaskContents c;
    const bool fast = e.task.parseMethod == 1;
    ReadFixedRecords(set, CameraTaskFileSet::kAttr001, kCameraHeaderSize, INT64_MAX,
                     fast ? kBoxHitRecordSize : kFragmentRecordSize, 10000, [&](int64_t, const uint8_t* r) {
                         if (fast)
                             c.hits.push_back(BoxHitRecord::Unpack(r));
                         else
                             c.runs.push_back(FragmentRecord::Unpack(r));
                         return true;
                     });
    WalkCandidateHeads(set, [&](int64_t at, const CandidateRecord&) {
        c.candidates.push_back(*ReadCandidateRecord(set, at));
        return true;
    });
    if (auto r = LoadReferenceRecord(set)) c.reference = *r;
    if (fast) {
        for (int64_t at = 0; auto r = ReadFastFileRecord(set, at); at += kFastFileRecordSize) {
            c.fastFiles.push_back(*r);
            e.AddLoadedFile({1, r->startTime, r->endTime, r->fileSize, uint64_t(at), kFastFileRecordSize});
        }
    } else {
        WalkFileRecordHeads(set, [&](int64_t at, const FileRecord& head) {
            c.files.push_back(*ReadFileRecord(set, at));
            e.AddLoadedFile({uint8_t(head.kind & 0x7F), head.startTime, head.endTime, head.ShownSize(),
                             uint64_t(at), int64_t(c.files.back().Length())});
            return true;
        });
    }
    return c;
}

struct RoundTripCase {
    const char* name;
    uint8_t method;
    TaskContents contents;
};

// A task is created, written, closed and loaded back by a second task object:
// every header field and every record comes back equal, and the source is only
// ever opened read-only and left as it was.
TEST(CameraTaskEngine, TaskRoundTripsThroughItsFiles) {
    const RoundTripCase cases[] = {{"deep task", 2, DeepContents()}, {"fast task", 1, FastContents()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        const auto imageBefore = fixtures::ReadAll(t.imagePath);
        t.NewTask(c.method, 0x200, 0x100000);
        t.engine->task.resumePosition = 0x80200;
        t.engine->settings.metaloop = 30;
        ScriptedAnalyser::hooks.parse = [&](CCameraTaskEngine& e) { return WriteContents(e, c.contents); };
        EXPECT_EQ(t.engine->StartParse(), 0);
        EXPECT_EQ(fixtures::AccessModesOn(t.imagePath), std::vector<int>{O_RDONLY});
        const CameraTaskRecord written = t.engine->task;
        t.engine->ReleaseAnalysers();
        EXPECT_TRUE(fixtures::AccessModesOn(t.imagePath).empty());

        camera_tests::ProgressFrame frame;
        CCameraTaskEngine loaded(&camera_tests::ScriptedProgram());
        loaded.task.frameWindow = &frame;
        ASSERT_EQ(loaded.ReadTaskInfo(t.taskFolder), 1);
        EXPECT_EQ(CameraTaskHeader::From(loaded.task, loaded.settings),
                  CameraTaskHeader::From(written, t.engine->settings));
        loaded.task.taskFolder = t.taskFolder;
        loaded.task.source = t.device;
        TaskContents read;
        ScriptedAnalyser::hooks.load = [&](CCameraTaskEngine& e) { read = ReadContents(e); };
        loaded.LoadTask();
        EXPECT_TRUE(frame.LogLines().empty());
        EXPECT_EQ(read, c.contents);
        EXPECT_EQ(loaded.loadedFiles.size(), c.method == 1 ? 1u : 2u);
        EXPECT_EQ(fixtures::AccessModesOn(t.imagePath), std::vector<int>{O_RDONLY});
        loaded.ReleaseAnalysers();
        EXPECT_EQ(fixtures::ReadAll(t.imagePath), imageBefore);
    }
}

struct RefusalCase {
    const char* name;
    uint8_t method;
    std::function<void(CameraTask&)> damage;
    bool headerReads;  // whether the Load Task command's header read still succeeds
};

void Cut(CameraTask& t, const std::string& file, int64_t by) {
    fs::resize_file(t.TaskFile(file), fs::file_size(t.TaskFile(file)) - uint64_t(by));
}

// Every task file replaced by noise of a plausible size.
void FillWithNoise(CameraTask& t) {
    uint32_t x = 12345;
    for (const auto& [name, size] : {std::pair{"Attr001.map", 256 + 16 * 40}, std::pair{"Attr002.map", 36 * 7},
                                     std::pair{"Attr003.map", 100}, std::pair{"Attr004.map", 57 * 3}}) {
        std::vector<uint8_t> noise(static_cast<size_t>(size));
        for (auto& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        fixtures::WriteAll(t.TaskFile(name), noise);
    }
}

// Task files that were written with another key, cut short or are missing are
// refused whole with the load's line; no analyser reads them.
TEST(CameraTaskEngine, DamagedOrForeignTaskFilesAreRefused) {
    CameraFixedValues otherKey = DefaultCameraFixedValues();
    otherKey.taskFileKey[0] ^= 0x01;
    const RefusalCase cases[] = {
        {"deep task, another key", 2, nullptr, true},
        {"fast task, another key", 1, nullptr, true},
        {"header cut short", 2, [](CameraTask& t) { fs::resize_file(t.TaskFile("Attr001.map"), 200); }, false},
        {"scan record cut", 2, [](CameraTask& t) { Cut(t, "Attr001.map", 5); }, true},
        {"box hit cut", 1, [](CameraTask& t) { Cut(t, "Attr001.map", 1); }, true},
        {"candidate cut", 2, [](CameraTask& t) { Cut(t, "Attr002.map", 4); }, true},
        {"reference cut", 2, [](CameraTask& t) { Cut(t, "Attr003.map", 3); }, true},
        {"file record cut", 2, [](CameraTask& t) { Cut(t, "Attr004.map", 1); }, true},
        {"fast file record cut", 1, [](CameraTask& t) { Cut(t, "Attr004.map", 8); }, true},
        {"a task file missing", 2, [](CameraTask& t) { fs::remove(t.TaskFile("Attr004.map")); }, true},
        {"random bytes in every file", 2, [](CameraTask& t) { FillWithNoise(t); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.NewTask(c.method);
        const TaskContents contents = c.method == 1 ? FastContents() : DeepContents();
        ScriptedAnalyser::hooks.parse = [&](CCameraTaskEngine& e) { return WriteContents(e, contents); };
        t.engine->StartParse();
        t.engine->ReleaseAnalysers();
        if (c.damage) c.damage(t);

        camera_tests::ProgressFrame frame;
        CCameraTaskEngine loaded(&camera_tests::ScriptedProgram(), c.damage ? DefaultCameraFixedValues() : otherKey);
        loaded.task.frameWindow = &frame;
        EXPECT_EQ(loaded.ReadTaskInfo(t.taskFolder), c.headerReads ? 1 : 0);
        frame.records.clear();  // what a damaged header logs is the header test's matter
        loaded.task = t.engine->task;  // as New Task left it, for the header that does not read
        loaded.task.frameWindow = &frame;
        bool analyserRead = false;
        ScriptedAnalyser::hooks.load = [&](CCameraTaskEngine&) { analyserRead = true; };
        loaded.LoadTask();
        EXPECT_EQ(frame.LogLines(), std::vector<std::string>{kLoadFailed});
        if (!frame.records.empty()) {
            EXPECT_EQ(frame.records.back().step, kStepLoad);
            EXPECT_EQ(frame.records.back().colour, kColourRed);
        }
        EXPECT_FALSE(analyserRead);
        EXPECT_TRUE(loaded.loadedFiles.empty());
        EXPECT_FALSE(loaded.fileSet->File(CameraTaskFileSet::kAttr001).IsOpen());
        EXPECT_FALSE(loaded.source.IsOpen());
        // Nothing to continue on a refused task.
        bool resumed = false;
        ScriptedAnalyser::hooks.resume = [&](CCameraTaskEngine&) { return resumed = true, 1; };
        EXPECT_EQ(loaded.ContinueParse(), 0);
        EXPECT_FALSE(resumed);
    }
}

TEST(CameraTaskEngine, ScanThatCannotStartCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(CameraTask&)> spoil;
    };
    const Case cases[] = {
        {"source missing", [](CameraTask& t) { fs::remove(t.imagePath); }},
        {"no source chosen", [](CameraTask& t) { t.engine->task.source.reset(); }},
        {"task folder missing", [](CameraTask& t) { t.engine->task.taskFolder = t.dir / "none"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.NewTask(2);
        c.spoil(t);
        t.engine->StartParse();
        EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{kCreateFailed});
        EXPECT_EQ(t.frame.records.back().step, kStepParse);
        EXPECT_TRUE(ScriptedAnalyser::made.empty());
        EXPECT_TRUE(fs::is_empty(t.taskFolder));
    }
}

TEST(CameraTaskEngine, LoadOfAFolderWithoutTaskFiles) {
    CameraTask t;
    t.NewTask(2);
    EXPECT_EQ(t.engine->ReadTaskInfo(t.taskFolder), 0);
    t.engine->LoadTask();
    EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{kLoadFailed});
    EXPECT_TRUE(t.engine->loadedFiles.empty());
    EXPECT_TRUE(ScriptedAnalyser::made.empty());
}

// The parse method picks the analyser in scan, load, continue and export alike;
// one object per task, reused by the later jobs.
TEST(CameraTaskEngine, ParseMethodChoosesTheAnalyser) {
    struct Case {
        uint8_t method;
        CameraAnalyserKind kind;
    };
    const Case cases[] = {{0, CameraAnalyserKind::kDefault},    {1, CameraAnalyserKind::kDefault},
                          {23, CameraAnalyserKind::kDefault},   {24, CameraAnalyserKind::kCamcorder},
                          {26, CameraAnalyserKind::kCamcorder}, {27, CameraAnalyserKind::kDefault},
                          {41, CameraAnalyserKind::kCamcorder}, {42, CameraAnalyserKind::kBlackMagic},
                          {43, CameraAnalyserKind::kDefault},   {48, CameraAnalyserKind::kDefault}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.method));
        CameraTask t;
        t.NewTask(c.method);
        ScriptedAnalyser::hooks.parse = [](CCameraTaskEngine& e) { return e.fileSet->WriteTaskHeader() ? 0 : -1; };
        int resumed = 0;
        ScriptedAnalyser::hooks.resume = [&](CCameraTaskEngine&) { return ++resumed; };
        t.engine->StartParse();
        t.engine->LoadTask();
        EXPECT_EQ(t.engine->ContinueParse(), 1);
        LoadedFileEntry entry;
        t.engine->currentExportFile = &entry;
        t.engine->ExportFile();
        EXPECT_EQ(ScriptedAnalyser::made, std::vector<CameraAnalyserKind>{c.kind});
        EXPECT_NE(t.engine->AnalyserOf(c.kind), nullptr);

        // Load Task on a released task makes it anew.
        t.engine->ReleaseAnalysers();
        EXPECT_EQ(t.engine->AnalyserOf(c.kind), nullptr);
        t.engine->LoadTask();
        EXPECT_EQ(ScriptedAnalyser::made.size(), 2u);
    }
}

// A program without an analyser for a method's kind refuses every job of it
// with one red line each; nothing is scanned, listed or exported.
TEST(CameraTaskEngine, MethodWithoutAnAnalyserIsRefusedWithALine) {
    CameraTask t;
    static const CameraProgramProfile withoutCamcorder = [] {
        CameraProgramProfile p = CameraProgram();
        p.factories[size_t(CameraAnalyserKind::kCamcorder)] = nullptr;
        return p;
    }();
    t.engine = std::make_unique<CCameraTaskEngine>(&withoutCamcorder);
    t.engine->task.frameWindow = &t.frame;
    t.engine->exportOptions.exportRoot = t.exportRoot;
    t.NewTask(24);
    EXPECT_EQ(t.engine->StartParse(), -1);
    EXPECT_EQ(fs::file_size(t.TaskFile("Attr001.map")), 0u);
    LoadedFileEntry entry;
    t.engine->currentExportFile = &entry;
    EXPECT_EQ(t.engine->ExportFile(), 0);
    EXPECT_EQ(t.engine->AnalyserOf(CameraAnalyserKind::kCamcorder), nullptr);
    const std::string line = "Error: This program has no analyser for parse method 24";
    EXPECT_EQ(t.frame.LogLines(), (std::vector<std::string>{line, line}));
    // No output is made.
    EXPECT_FALSE(fs::exists(t.exportRoot));
}

TEST(CameraTaskEngine, ContinueNeedsAnOpenTask) {
    CameraTask t;
    t.NewTask(2);
    bool resumed = false;
    ScriptedAnalyser::hooks.resume = [&](CCameraTaskEngine&) { return resumed = true, 1; };
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    EXPECT_FALSE(resumed);
}

TEST(CameraTaskEngine, SourceTestAlwaysAnswersZero) {
    CameraTask t;
    SourceDevice missing = *t.device;
    missing.name = t.dir / "absent.img";
    EXPECT_EQ(t.engine->CheckSourceDevice(t.device.get()), 0);
    EXPECT_TRUE(t.frame.LogLines().empty());
    EXPECT_EQ(t.engine->CheckSourceDevice(&missing), 0);
    EXPECT_EQ(t.engine->CheckSourceDevice(nullptr), 0);
    EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>(2, "Error: Failed to access the source device"));
    EXPECT_EQ(t.frame.records.back().step, kStepNone);
    EXPECT_FALSE(t.engine->source.IsOpen());
}

TEST(CameraProgressRecord, LogLinesLeaveTheCountersAndReplaceTheTexts) {
    CameraTask t;
    t.engine->progress.range = 0x1'0000'0005;
    t.engine->progress.counter3 = 42;
    t.engine->progress.firstTime = 77;
    t.frame.onSend = [](TaskProgressRecord& r) { r.firstTime = 0; };  // the frame logs the time once
    t.engine->PostStatus(kProgressLogLine, kStepParse, kColourRed, "Error", "first");
    t.engine->PostStatus(kProgressLogLine, kStepExport, kColourNormal, "Recover", "second");
    EXPECT_EQ(t.frame.LogLines(), (std::vector<std::string>{"Error: first", "Recover: second"}));
    EXPECT_EQ(t.frame.records[0].colour, kColourRed);
    EXPECT_EQ(t.frame.records[1].step, kStepExport);
    EXPECT_EQ(t.frame.records[1].range, 0x1'0000'0005);
    EXPECT_EQ(t.frame.records[1].counter3, 42);
    EXPECT_EQ(t.engine->progress.firstTime, 0u);  // the sender sees what the frame changed

    t.engine->task.stopFlag = 1;
    t.engine->ResetCounters();
    EXPECT_EQ(t.engine->progress.range, 0);
    EXPECT_EQ(t.engine->progress.counter3, 0);
    EXPECT_EQ(t.engine->progress.colour, 0);
    EXPECT_TRUE(t.engine->progress.title.empty() && t.engine->progress.text.empty());
    EXPECT_FALSE(t.engine->StopRequested());
}

TEST(CameraScanSettings, DefaultsAndFixedValues) {
    const CameraScanSettings s;
    EXPECT_EQ(s.maxLines, 10000u);
    EXPECT_EQ(s.metaloop, 12u);
    EXPECT_EQ(s.videoInfo, 2097152u);
    EXPECT_EQ(s.audioInfo, 4096u);
    EXPECT_EQ(s.chainDepth, 64u);
    EXPECT_EQ(s.packedOutput, 1);
    EXPECT_EQ(s.packedSize, 6442450944u);
    EXPECT_EQ(s.checksumFlags, (std::array<uint8_t, kChecksumCount>{}));
    EXPECT_TRUE(s.taskRoot.ends_with("/videoRecovery"));
    const CCameraTaskEngine task;
    EXPECT_GE(task.ScanStepSize(), kMinScanStepSize);
    EXPECT_EQ(task.fileStateMask, 63);
    EXPECT_EQ(task.exportOptions.existingFileMode, 1);
    EXPECT_EQ(task.task.deviceType, 255);
    EXPECT_EQ(task.task.streamCode, 2);
    EXPECT_EQ(task.task.fileType, "dav");
}

}  // namespace
