/*
 * Drives CTaskEngine end to end with a fake analyser family whose frames are 4 KiB windows of a
 * small read-only image. StartParse runs the fake's Run, which appends one enciphered recording
 * per marked window to Attr004.map. LoadTask then reads these back into engine.files, keyed by
 * channel and start time. Further tests cover stop and continue, reading a header into a new
 * engine, the one log line of each failure, closing, time range tracking, slot dispatch and
 * refusal of damaged headers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <vector>

#include "engine/task_engine.h"
#include "fixtures/test_support.h"

namespace {

// The fixture image is 16 windows of this size, 65536 bytes.
constexpr int kWindow = 4096;

// Fake text forms: T and the time, or D and the time divided by 100, so 4200 shows as D42.
std::string FakeTime(uint32_t t) { return std::string("T").append(std::to_string(t)); }
std::string FakeDate(uint32_t t) { return std::string("D").append(std::to_string(t / 100)); }

// A family whose "frames" are 4 KiB windows: a window whose first byte is not 0
// is a clip of that channel, with its second byte as the start time.
class FakeAnalyser : public CDvrAnalyser {
public:
    using CDvrAnalyser::CDvrAnalyser;
    // Counts analysers made through MakeFake, so tests can tell whether a call built any.
    static int made;

    // The header is written again after the scan, so a stopped scan leaves its resume position in
    // Attr001.map.
    void Run() override {
        auto& e = Engine();
        e.store->WriteTaskHeader();
        Scan(e.head.startOffset);
        e.store->WriteTaskHeader();
    }
    // Returns 7 so the value ContinueParse returns can be checked.
    int Continue() override {
        auto& e = Engine();
        // Continue opens the files a load left open; resume where the header says.
        Scan(e.head.resumePosition);
        e.store->WriteTaskHeader();
        return 7;
    }
    // Reads each whole record of Attr004.map into files under channel << 32 | start, between a
    // load-start and a load-progress status that both carry the record count.
    int Load() override {
        auto& e = Engine();
        auto& f4 = e.store->File(CTaskMapStore::kAttr004);
        // Integer division leaves out a trailing partial record.
        const int64_t n = f4.Length() / kClipFileRecordSize;
        e.status.kind = kStatusLoadStart;
        e.status.value = n;
        e.SendStatus();
        for (int64_t i = 0; i < n; ++i) {
            uint8_t rec[kClipFileRecordSize] = {};
            e.store->ReadDecipheredAt(f4, i * kClipFileRecordSize, rec, kClipFileRecordSize, kClipFileRecordSize);
            ClipFileRecord r = ClipFileRecord::Unpack(rec);
            e.files.emplace((uint64_t(r.channel) << 32) | r.startTime, r);
        }
        e.status.kind = kStatusLoadProgress;
        e.status.value = n;
        e.SendStatus();
        return 1;
    }
    void ExportClip(platform::TaskFile&, int64_t) override {}
    // Recording bytes are read straight from the source at runOffset + off.
    void ReadStream(const ClipFileRecord& f, uint64_t off, uint8_t* buf, int32_t len) override {
        Engine().ReadSource(f.runOffset + int64_t(off), buf, len);
    }

private:
    // The stop is checked before each window is read, so a stop asked during window 6's progress
    // leaves exactly six windows done. The window is zeroed before every read, so a failed or
    // short read is never taken as a clip. resumePosition moves past every scanned window, marked
    // or not.
    void Scan(int64_t from) {
        auto& e = Engine();
        const int64_t end = e.head.startOffset + e.head.length;
        e.status.kind = kStatusPassStart;
        // Window count up to the end of the range, 16 for the fixture image.
        e.status.value = end / kWindow;
        e.SendStatus();
        std::vector<uint8_t> win(kWindow);
        for (int64_t pos = from; pos < end; pos += kWindow) {
            if (e.StopRequested()) break;
            std::fill(win.begin(), win.end(), 0);
            if (e.ReadSource(pos, win.data(), kWindow) == kSourceOk && win[0] != 0) {
                ClipFileRecord r;
                r.channel = win[0];
                r.startTime = win[1];
                r.endTime = win[1] + 1;
                r.totalSize = kWindow;
                r.runOffset = pos;
                uint8_t rec[kClipFileRecordSize];
                r.Pack(rec);
                auto& f4 = e.store->File(CTaskMapStore::kAttr004);
                // Appended at the file's current length, so recordings stay in scan order in
                // Attr004.map.
                e.store->WriteEnciphered(f4, f4.Length(), rec, kClipFileRecordSize, kClipFileRecordSize);
                e.status.bytes += kWindow;
                e.status.fileCount += 1;
            }
            e.head.resumePosition = pos + kWindow;
            e.status.kind = kStatusScanProgress;
            e.status.sectors = (pos + kWindow) / 512;
            e.status.value = (pos + kWindow) / kWindow;
            e.SendStatus();
        }
    }
};
int FakeAnalyser::made = 0;

std::unique_ptr<CDvrAnalyser> MakeFake(CTaskEngine& e) {
    ++FakeAnalyser::made;
    return std::make_unique<FakeAnalyser>(e);
}

// Same recording when b is 0 to 5 after a: (10, 15) joins, (10, 16) does not.
int SameIfClose(CTaskEngine&, uint32_t a, uint32_t b) { return b >= a && b - a <= 5; }

AnalyserSlotTable FakeTable() {
    AnalyserSlotTable t{};
    // Every slot shares the fake; slot 9 gets no same-recording test, and for it IsSameRecording
    // returns 1.
    for (auto& row : t) row = AnalyserSlot{MakeFake, FakeTime, FakeDate, SameIfClose};
    t[9].isSameRecording = nullptr;  // a family without a test
    return t;
}

// Built once, so every engine in these tests shares the same table.
const AnalyserSlotTable& Table() {
    static const AnalyserSlotTable t = FakeTable();
    return t;
}

// An image of 16 windows with clips in windows 2, 5, 9 and 14.
struct TaskFixture {
    fixtures::TempDir dir;
    std::vector<uint8_t> image;
    std::shared_ptr<SourceDevice> device = std::make_shared<SourceDevice>();
    fixtures::RecordingTarget target;
    // Declared last, so the engine is destroyed before the target and folder it refers to.
    CTaskEngine engine{&Table()};

    // Windows 2, 5, 9 and 14 get channels 1, 2, 1, 3 and start times 20, 50, 90, 140.
    TaskFixture() : image(16 * kWindow, 0) {
        const std::pair<int, int> clips[] = {{2, 1}, {5, 2}, {9, 1}, {14, 3}};
        for (auto [w, ch] : clips) {
            image[size_t(w) * kWindow] = uint8_t(ch);
            image[size_t(w) * kWindow + 1] = uint8_t(10 * w);
        }
        device->kind = kSourceKindImage;
        device->name = dir.File("evidence.img");
        fixtures::WriteAll(device->name, image);
        ::chmod(device->name.c_str(), 0444);
        std::filesystem::create_directories(dir.File("task"));
    }

    // Video type 45 maps to slot 36; frameWindow is a non-const pointer, so the const target is
    // cast.
    TaskRecord Record(uint8_t videoType = 45) const {
        TaskRecord r;
        r.frameWindow = const_cast<fixtures::RecordingTarget*>(&target);
        r.parseType = 1;
        r.videoType = videoType;
        r.startOffset = 0;
        r.length = int64_t(image.size());
        r.taskFolder = dir.File("task");
        r.sourceDevice = device;
        return r;
    }
};

}  // namespace

// A default engine has no store and video type 255, which maps to no slot; DvrSystemName and
// AnalysisModeName return empty text past their last entries.
TEST(TaskEngine, InitialStateAndDvrSystemNames) {
    CTaskEngine e;
    EXPECT_EQ(e.head.videoType, 255);
    EXPECT_EQ(e.head.blockSize, 0x200000u);
    EXPECT_EQ(e.head.fileType, "dav");
    EXPECT_EQ(e.head.stopFlag.load(), 0);
    EXPECT_EQ(e.exportOptions.existingFileMode, 1);
    EXPECT_EQ(e.settings.minFileSize, 524288);
    EXPECT_EQ(e.settings.yearStart, 2010);
    EXPECT_EQ(e.settings.maxLines, 10000);
    EXPECT_FALSE(e.store);

    EXPECT_EQ(DvrSystemName(0), "[0]  [ Unknown ] DVR System");
    EXPECT_EQ(DvrSystemName(18), "[18]  [ WAPA ] DVR System");
    EXPECT_EQ(DvrSystemName(7), "[7]  [ Tianmin ] DVR System");
    EXPECT_EQ(DvrSystemName(97), "[97]  [ Hanlinweishi ] DVR System");
    EXPECT_EQ(DvrSystemName(98), "");
    EXPECT_EQ(DvrSystemName(255), "");
    EXPECT_EQ(AnalysisModeName(0), "Fast analysis (Fast)");
    EXPECT_EQ(AnalysisModeName(1), "Deep analysis (Slow)");
    EXPECT_EQ(AnalysisModeName(2), "");
}

// files is ordered by channel << 32 | start, so the channel-1 clips of windows 2 and 9 come before
// channels 2 and 3, giving offsets of windows 2, 9, 5, 14. One scan-progress status is sent per
// window, 16 in all.
TEST(TaskEngine, RunThenLoadListsTheClipsAndLeavesTheImageUntouched) {
    TaskFixture f;
    f.engine.CopyTaskRecord(f.Record());
    f.engine.StartParse();
    f.engine.LoadTask();
    ASSERT_EQ(f.engine.files.size(), 4u);
    std::vector<int64_t> offsets;
    for (const auto& [k, r] : f.engine.files) offsets.push_back(r.runOffset);
    EXPECT_EQ(offsets, (std::vector<int64_t>{2 * kWindow, 9 * kWindow, 5 * kWindow, 14 * kWindow}));
    EXPECT_EQ(f.target.CountKind(kStatusScanProgress), 16u);
    EXPECT_EQ(f.target.records.back().kind, kStatusLoadProgress);
    EXPECT_TRUE(fixtures::SameBytes(f.device->name, f.image));
    for (const char* n : {"Attr001.map", "Attr002.map", "Attr003.map", "Attr004.map"})
        EXPECT_TRUE(std::filesystem::exists(f.dir.File("task/") + n)) << n;
}

// The stop comes in the 6th progress callback and the scan checks it before reading window 6, so
// the header resumes at 6 * 4096 and a load finds only windows 2 and 5. ContinueParse scans
// windows 6 to 15, after which the recordings match an uninterrupted run pair by pair in key
// order.
TEST(TaskEngine, StopThenContinueGivesTheSameRecordings) {
    TaskFixture whole;
    whole.engine.CopyTaskRecord(whole.Record());
    whole.engine.StartParse();
    whole.engine.LoadTask();

    TaskFixture f;
    int windows = 0;
    f.target.onSend = [&](TaskStatusRecord& r) {
        if (r.kind == kStatusScanProgress && ++windows == 6) f.engine.RequestStop();
    };
    f.engine.CopyTaskRecord(f.Record());
    f.engine.StartParse();
    EXPECT_EQ(f.target.CountKind(kStatusScanProgress), 6u);  // stopped within one window
    TaskHeader h;
    {
        auto bytes = fixtures::ReadAll(f.dir.File("task/Attr001.map"));
        ASSERT_GE(bytes.size(), 256u);
        h = TaskHeader::Unpack(bytes.data());
    }
    EXPECT_EQ(h.resumePosition, 6 * kWindow);

    f.target.onSend = nullptr;
    f.engine.LoadTask();
    EXPECT_EQ(f.engine.files.size(), 2u);
    EXPECT_EQ(f.engine.ContinueParse(), 7);
    f.engine.LoadTask();
    ASSERT_EQ(f.engine.files.size(), whole.engine.files.size());
    auto a = whole.engine.files.begin();
    // Both maps have the same size, so advancing a with b stays in range.
    for (auto b = f.engine.files.begin(); b != f.engine.files.end(); ++a, ++b) EXPECT_EQ(a->second, b->second);
    EXPECT_TRUE(fixtures::SameBytes(f.device->name, f.image));
}

// ReadTaskInfo fills head from the folder's header but not its folder; the caller sets the folder,
// frame window and source before LoadTask. e2 still has its task loaded when it reads the header
// e3 wrote with video type 46.
TEST(TaskEngine, LoadATaskFolderThroughReadTaskInfo) {
    TaskFixture f;
    f.engine.CopyTaskRecord(f.Record(51));
    f.engine.StartParse();

    // A new engine, as after a restart: header first, then the load.
    CTaskEngine e2(&Table());
    fixtures::RecordingTarget t2;
    ASSERT_EQ(e2.ReadTaskInfo(f.dir.File("task")), 1);
    EXPECT_EQ(e2.head.videoType, 51);
    EXPECT_EQ(e2.head.parseType, 1);
    EXPECT_EQ(e2.head.length, int64_t(f.image.size()));
    EXPECT_EQ(e2.head.fileType, "dav");
    EXPECT_TRUE(e2.head.taskFolder.empty());  // the folder is the caller's to set
    e2.CloseTask();
    e2.head.frameWindow = &t2;
    e2.head.taskFolder = f.dir.File("task");
    e2.head.sourceDevice = f.device;
    e2.LoadTask();
    EXPECT_EQ(e2.files.size(), 4u);

    // The header read is of the folder given, even while a task is open.
    fixtures::TempDir other;
    TaskRecord r = f.Record(46);
    r.taskFolder = other.Str();
    CTaskEngine e3(&Table());
    e3.CopyTaskRecord(r);
    e3.StartParse();
    ASSERT_EQ(e2.ReadTaskInfo(other.Str()), 1);
    EXPECT_EQ(e2.head.videoType, 46);
}

// An unopenable source gives one log line, no other status and no task files. Video type 98 maps
// to no slot, so StartParse only creates four empty files, and neither it nor LoadTask sends
// anything.
TEST(TaskEngine, FailuresSendTheirOneLine) {
    TaskFixture f;
    // Source that cannot be opened: one line, no task files.
    TaskRecord r = f.Record();
    auto missing = std::make_shared<SourceDevice>(*f.device);
    missing->name = f.dir.File("gone.img");
    r.sourceDevice = missing;
    f.engine.CopyTaskRecord(r);
    f.engine.StartParse();
    EXPECT_EQ(f.target.LogTexts(), std::vector<std::string>{"Failed to create task file and check task path"});
    EXPECT_EQ(f.target.records.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("task/Attr001.map")));

    // VideoType 98: four empty files, nothing sent, nothing loaded.
    f.target.records.clear();
    f.engine.CopyTaskRecord(f.Record(98));
    f.engine.StartParse();
    EXPECT_TRUE(f.target.records.empty());
    EXPECT_EQ(std::filesystem::file_size(f.dir.File("task/Attr004.map")), 0u);
    f.engine.LoadTask();
    EXPECT_TRUE(f.engine.files.empty());
    EXPECT_TRUE(f.target.records.empty());

    // A load of a folder without Attr003.map fails and empties the file map.
    f.engine.CopyTaskRecord(f.Record());
    f.engine.StartParse();
    f.engine.LoadTask();
    ASSERT_FALSE(f.engine.files.empty());
    f.engine.CloseTask();
    // With Attr003.map removed, LoadTask logs one line and empties files, which held four
    // recordings.
    std::filesystem::remove(f.dir.File("task/Attr003.map"));
    f.target.records.clear();
    f.engine.LoadTask();
    EXPECT_TRUE(f.engine.files.empty());
    EXPECT_EQ(f.target.LogTexts(), std::vector<std::string>{"Failed to load task file and check task path"});

    // Continue on a folder without Attr001.map: 0 and silence.
    fixtures::TempDir empty;
    f.engine.head.taskFolder = empty.Str();
    f.target.records.clear();
    EXPECT_EQ(f.engine.ContinueParse(), 0);
    EXPECT_TRUE(f.target.records.empty());
}

// Only the task's data goes: head keeps video type 45, while slot 36, which that type uses, no
// longer has an analyser object.
TEST(TaskEngine, CloseTaskClearsTheTaskButKeepsTheHead) {
    TaskFixture f;
    f.engine.CopyTaskRecord(f.Record());
    f.engine.StartParse();
    f.engine.LoadTask();
    f.engine.fileMask.push_back({1, 2});
    f.engine.detectionResults.push_back({3, 45});
    f.engine.CloseTask();
    EXPECT_TRUE(f.engine.files.empty());
    EXPECT_TRUE(f.engine.fileMask.empty());
    EXPECT_TRUE(f.engine.detectionResults.empty());
    EXPECT_FALSE(f.engine.store);
    EXPECT_FALSE(f.engine.source.IsOpen());
    EXPECT_EQ(f.engine.head.videoType, 45);
    EXPECT_EQ(f.engine.SlotObject(36, false), nullptr);
}

// A start of 0xFFFFFFFF or 0, or an end of 0, is ignored, so both bounds stay 0. Later ranges only
// widen them: (1, 2) lowers earliest to 1 and leaves latest at 0x80000010. FormatDateKey prints
// the date from the key's low 32 bits, and Date when they are zero.
TEST(TaskEngine, UpdateTimeRangeAndDateKeys) {
    CTaskEngine e;
    e.UpdateTimeRange(0xFFFFFFFFu, 5);
    e.UpdateTimeRange(0, 5);
    e.UpdateTimeRange(5, 0);
    EXPECT_EQ(e.status.earliest, 0u);
    EXPECT_EQ(e.status.latest, 0u);
    e.UpdateTimeRange(0x80000000u, 0x80000010u);
    EXPECT_EQ(e.status.earliest, 0x80000000u);
    e.UpdateTimeRange(1, 2);
    EXPECT_EQ(e.status.earliest, 1u);
    EXPECT_EQ(e.status.latest, 0x80000010u);

    EXPECT_EQ(CTaskEngine::FormatDateKey((3ull << 32) | DateHourNumber(2021, 7, 9, 0)), "2021-07-09");
    EXPECT_EQ(CTaskEngine::FormatDateKey(5ull << 32), "Date");
    EXPECT_EQ(CTaskEngine::ScanBufferSize(), 1048576);
}

// Several types share a slot: 6 and 7 use slot 5, and 51 and 97 use 42; types 0, 98 and 255 map to
// -1.
TEST(AnalyserDispatch, TypesShareTheirSlotObjects) {
    struct Case {
        unsigned type;
        int slot;
    } cases[] = {{0, -1}, {1, 0}, {4, 3}, {6, 5}, {7, 5}, {10, 8}, {17, 2}, {19, 2}, {21, 2}, {18, 15},
                 {30, 24}, {32, 24}, {34, 25}, {45, 36}, {46, 37}, {50, 41}, {51, 42}, {97, 42}, {98, -1}, {255, -1}};
    for (const auto& c : cases) EXPECT_EQ(SlotForVideoType(c.type), c.slot) << c.type;
    EXPECT_TRUE(SlotExportTakesMapLength(0));
    EXPECT_TRUE(SlotExportTakesMapLength(16));
    EXPECT_FALSE(SlotExportTakesMapLength(17));
    EXPECT_TRUE(SlotExportTakesMapLength(32));
    EXPECT_FALSE(SlotExportTakesMapLength(42));
}

// Types without a slot give empty text and 0 without making any analyser, and neither do text and
// same-recording rules for a mapped type.
TEST(AnalyserDispatch, TextAndSameRecordingRules) {
    CTaskEngine e(&Table());
    FakeAnalyser::made = 0;
    for (uint8_t t : {0, 98, 255}) {
        e.head.videoType = t;
        EXPECT_EQ(e.FormatFileTime(42), "");
        EXPECT_EQ(e.FormatFileDate(42), "");
        EXPECT_EQ(e.IsSameRecording(1, 2), 0);
    }
    EXPECT_EQ(FakeAnalyser::made, 0);
    e.head.videoType = 45;
    EXPECT_EQ(e.FormatFileTime(42), "T42");
    EXPECT_EQ(e.FormatFileDate(4200), "D42");
    EXPECT_EQ(e.IsSameRecording(10, 15), 1);
    EXPECT_EQ(e.IsSameRecording(10, 16), 0);
    e.head.videoType = 11;  // slot 9 has no test: always 1
    EXPECT_EQ(e.IsSameRecording(10, 9999), 1);
    EXPECT_EQ(FakeAnalyser::made, 0);

    // Makes one analyser per slot plus the store; 6 and 7 then get the same object, and
    // DeleteAnalysers drops them all and the store.
    e.CreateAllAnalysers();
    EXPECT_EQ(FakeAnalyser::made, kAnalyserSlotCount);
    EXPECT_TRUE(e.store);
    e.head.videoType = 6;
    CDvrAnalyser* six = e.TaskAnalyser(false);
    e.head.videoType = 7;
    EXPECT_EQ(e.TaskAnalyser(false), six);
    e.DeleteAnalysers();
    EXPECT_FALSE(e.store);
    for (int s = 0; s < kAnalyserSlotCount; ++s) EXPECT_EQ(e.SlotObject(s, false), nullptr);
}

// A refused header leaves head as it was (video type 77, length 12345) and logs one line with its
// fault. The overflow case also sets resumePosition to 2^62, so that only start + length = 2^63 is
// out of range. A length far past the source and a resume past the end are accepted. Block sizes
// must be nonzero whole 512-byte sectors no larger than a maximum: 1000 is not a multiple of 512,
// and 0xFFFFFE00 is one but too large.
TEST(TaskEngine, ADamagedTaskHeaderIsRefusedAndTheHeadKept) {
    TaskFixture f;
    f.engine.CopyTaskRecord(f.Record(51));
    f.engine.StartParse();
    const std::string attr1 = f.dir.File("task/Attr001.map");
    const std::vector<uint8_t> sound = fixtures::ReadAll(attr1);
    ASSERT_GE(sound.size(), size_t(kTaskHeaderSize));

    constexpr int64_t k62 = int64_t(1) << 62;
    struct Case {
        const char* what;
        std::function<void(TaskHeader&)> damage;
        const char* fault;  // "" for a header that is taken
    };
    const Case cases[] = {
        {"sound", [](TaskHeader&) {}, ""},
        {"range far past the source", [](TaskHeader& h) { h.length = k62; }, ""},
        {"start + length overflows", [](TaskHeader& h) { h.startOffset = h.length = h.resumePosition = k62; },
         "start + length overflows"},
        {"negative start", [](TaskHeader& h) { h.startOffset = -512; }, "negative start or length"},
        {"negative length", [](TaskHeader& h) { h.length = -1; }, "negative start or length"},
        {"resume before the start", [](TaskHeader& h) { h.startOffset = 4096, h.resumePosition = 0; },
         "resume position before the start"},
        {"resume past the end (a finished block walk)", [](TaskHeader& h) { h.resumePosition = h.length + 4096; },
         ""},
        {"negative selection offset", [](TaskHeader& h) { h.selectionOffset = INT64_MIN; },
         "negative selection offset"},
        {"block size 0", [](TaskHeader& h) { h.blockSize = 0; }, "bad block size"},
        {"block size of no whole sector", [](TaskHeader& h) { h.blockSize = 1000; }, "bad block size"},
        {"block size above the largest", [](TaskHeader& h) { h.blockSize = 0xFFFFFE00u; }, "bad block size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = sound;
        TaskHeader h = TaskHeader::Unpack(bytes.data());
        c.damage(h);
        h.Pack(bytes.data());
        fixtures::WriteAll(attr1, bytes);

        CTaskEngine e(&Table());
        fixtures::RecordingTarget t;
        e.head.frameWindow = &t;
        e.head.videoType = 77;
        e.head.length = 12345;
        const int got = e.ReadTaskInfo(f.dir.File("task"));
        if (*c.fault == 0) {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(e.head.videoType, 51);
            EXPECT_EQ(e.head.length, h.length);
            EXPECT_TRUE(t.records.empty());
            continue;
        }
        EXPECT_EQ(got, 0);
        EXPECT_EQ(e.head.videoType, 77);  // nothing of the damaged header is taken
        EXPECT_EQ(e.head.length, 12345);
        EXPECT_EQ(t.LogTexts(),
                  std::vector<std::string>{std::string("The task file is corrupted: Attr001.map header: ") + c.fault});
    }

    // A header cut short, and a Continue over a damaged header: refused before any read.
    fixtures::WriteAll(attr1, std::vector<uint8_t>(sound.begin(), sound.begin() + 100));
    CTaskEngine e(&Table());
    fixtures::RecordingTarget t;
    e.head.frameWindow = &t;
    EXPECT_EQ(e.ReadTaskInfo(f.dir.File("task")), 0);
    EXPECT_EQ(t.LogTexts(), std::vector<std::string>{"The task file is corrupted: Attr001.map header: cut short"});
    FakeAnalyser::made = 0;
    e.head.taskFolder = f.dir.File("task");
    // The damaged header is read again, and ContinueParse returns 0 before any analyser is made.
    EXPECT_EQ(e.ContinueParse(), 0);
    EXPECT_EQ(FakeAnalyser::made, 0);
}
