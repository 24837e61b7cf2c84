// A load that leaves recordings out by the minimum file size or the File
// Mask's time ranges says how many and by which setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "fixtures/export_task_fixture.h"

namespace {

using fixtures::ExportTask;

constexpr uint32_t kT0 = 1556668800;  // 2019-05-01 00:00:00 UTC
constexpr uint32_t kHour = 3600;

// A recording to plant: its start time and its total size in bytes, which Load splits over two
// clips.
struct Planted {
    uint32_t start;
    int64_t size;
};

// listed is the number of recordings the load should keep in files, and lines holds the exact log
// lines it should add, in order.
struct Case {
    const char* name;
    std::vector<Planted> recordings;
    int64_t minFileSize;
    bool mask;  // one range, 10:00 to 12:00 of the day
    size_t listed;
    std::vector<std::string> lines;
};

// Plants the recordings (two clips each, back to back on the source) and loads the task.
std::vector<std::string> Load(ExportTask& t, const Case& c) {
    // next is the source offset of the next recording's bytes. It starts at 0x100 and moves on by
    // each size, so planted recordings never overlap.
    int64_t next = 0x100;
    std::vector<ClipFileRecord> files;
    for (const Planted& p : c.recordings) {
        // The first clip takes size - size / 2 and the second takes size / 2 right after it. For
        // example, 999 splits as 500 + 499, so the two clips always add up to the planted size.
        const std::vector<ClipRecord> run = {{1, 1, p.start, p.start + 60, -1, next, p.size - p.size / 2},
                                             {0, 1, p.start, p.start + 60, -1, next + p.size - p.size / 2, p.size / 2}};
        next += p.size;
        files.push_back({1, p.start, p.start + 60, p.size, t.AppendClips(run), 2 * kClipRecordSize});
    }
    t.AppendFiles(files);
    t.engine->settings.minFileSize = c.minFileSize;
    // The single mask range runs from 10:00 to 12:00 on kT0's day, so in (11:00) lies inside it
    // and out (15:00) lies outside.
    if (c.mask) t.engine->fileMask = {{LocalMaskTime(kT0 + 10 * kHour), LocalMaskTime(kT0 + 12 * kHour)}};
    t.frame.log.clear();
    t.engine->LoadTask();
    return t.frame.log;
}

}  // namespace

TEST(HiddenRecordings, TheLoadCountsWhatEachSettingLeavesOut) {
    setenv("TZ", "UTC", 1);
    tzset();
    const uint32_t in = kT0 + 11 * kHour, out = kT0 + 15 * kHour;
    const std::string small = " smaller than the FileSize>= setting (";
    // In the fourth case, 1000 equals the setting and is kept while 999 is hidden, so the size
    // test is >=. In the last case, the 400-byte recording at 15:00 is counted only by size. The
    // mask counts just the two 3000-byte recordings at 15:00, which leaves one recording listed.
    const Case cases[] = {
        {"every recording listed", {{in, 3000}, {out, 3000}}, 0, false, 2, {}},
        {"nothing found", {}, 524288, true, 0, {}},
        {"all below the default size",
         {{in, 3000}, {out, 2000}, {out, 9000}},
         524288,
         false,
         0,
         {"System: 3 recordings were found; all are" + small + "524288 bytes) and not listed"}},
        {"some below the size, a size of exactly the setting listed",
         {{in, 1000}, {in, 999}, {out, 5000}},
         1000,
         false,
         2,
         {"System: 3 recordings were found; 1 is" + small + "1000 bytes) and not listed"}},
        {"the one recording below the size",
         {{in, 500}},
         1000,
         false,
         0,
         {"System: 1 recording was found; it is" + small + "1000 bytes) and not listed"}},
        {"all outside the time ranges",
         {{out, 3000}, {out + kHour, 3000}},
         0,
         true,
         0,
         {"System: 2 recordings were found; all lie outside the time ranges of the File Mask and are not listed"}},
        {"each setting hides some",
         {{in, 3000}, {in, 500}, {out, 3000}, {out, 3000}, {out, 400}},
         1000,
         true,
         1,
         {"System: 5 recordings were found; 2 are" + small + "1000 bytes) and not listed",
          "System: 5 recordings were found; 2 lie outside the time ranges of the File Mask and are not listed"}},
    };
    // Each case gets a fresh task. The load hook is set to LoadLocalTimeClips for the case and
    // cleared afterwards, so no other test inherits it.
    for (const Case& c : cases) {
        ExportTask t;
        fixtures::FakeAnalyser::loadHook = [](CTaskEngine& e) { return LoadLocalTimeClips(e); };
        EXPECT_EQ(Load(t, c), c.lines) << c.name;
        EXPECT_EQ(t.engine->files.size(), c.listed) << c.name;
        fixtures::FakeAnalyser::loadHook = nullptr;
    }
}

TEST(HiddenRecordings, ARefusedTaskCountsNothingFound) {
    // The second recording's clip lies outside the source: the task is refused
    // whole, and the first, counted before the fault, is not told as found.
    ExportTask t;
    fixtures::FakeAnalyser::loadHook = [](CTaskEngine& e) { return LoadLocalTimeClips(e); };
    const int64_t first = t.AppendClips({{1, 1, kT0, kT0 + 60, -1, 0x100, 100}});
    const int64_t second = t.AppendClips({{1, 1, kT0, kT0 + 60, -1, 0x100000, 100}});
    t.AppendFiles({{1, kT0, kT0 + 60, 100, first, kClipRecordSize}, {1, kT0, kT0 + 60, 100, second, kClipRecordSize}});
    // With a minimum of 1000, both 100-byte recordings would fall below the size setting. Yet a
    // refused load reports no count at all, and loadTally.found stays 0.
    t.engine->settings.minFileSize = 1000;
    t.engine->LoadTask();
    EXPECT_TRUE(t.engine->files.empty());
    EXPECT_EQ(t.engine->loadTally.found, 0);
    for (const std::string& line : t.frame.log) EXPECT_EQ(line.find(" found; "), std::string::npos) << line;
    fixtures::FakeAnalyser::loadHook = nullptr;
}
