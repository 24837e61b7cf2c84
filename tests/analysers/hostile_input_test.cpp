#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>

#include "analysers/dispatch_table.h"
#include "engine/task_engine.h"
#include "fixtures/test_support.h"

using namespace fixtures;

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Random bytes with family-looking signatures sprinkled in, so probes get past
// their magic and read hostile lengths, times and offsets.
std::vector<uint8_t> HostileImage(size_t n, uint32_t seed) {
    auto v = RandomBytes(n, seed);
    std::mt19937 rng(seed + 1);
    const char* magics[] = {"NVR2", "liu ", " uil", "JVS ", "NDAp", "HBMS", "ASfm", "JUNK", "RS..", "\0\0\1\xE2",
                            "\xE1\1\0\0"};
    for (int i = 0; i < 4000; ++i) {
        const size_t at = rng() % (n - 200);
        switch (rng() % 4) {
            case 0: std::copy_n(magics[rng() % std::size(magics)], 4, v.begin() + long(at)); break;
            case 1: v[at] = 0, v[at + 1] = 0, v[at + 2] = 0, v[at + 3] = 1; break;
            case 2: std::fill_n(v.begin() + long(at), 64, 0); break;
            default: {
                // A plausible time (2021) and a small length near the probes' fields.
                const uint32_t t = 1625140800 + rng() % 100000;
                for (int k = 0; k < 4; ++k) v[at + size_t(k)] = uint8_t(t >> (8 * k));
                v[at + 4] = uint8_t(rng() % 200 + 21);
            }
        }
    }
    return v;
}

// One system type of every family that has an analyser.
std::vector<int> Families() {
    std::vector<int> types;
    std::vector<bool> seen(kAnalyserSlotCount, false);
    for (int t = 1; t <= 97; ++t) {
        const int slot = SlotForVideoType(unsigned(t));
        if (slot < 0 || seen[size_t(slot)] || !DvrAnalyserSlots()[size_t(slot)].make) continue;
        seen[size_t(slot)] = true;
        types.push_back(t);
    }
    return types;
}

struct Task {
    TempDir dir;
    std::shared_ptr<SourceDevice> device = std::make_shared<SourceDevice>();
    RecordingTarget target;
    CTaskEngine engine{&DvrAnalyserSlots()};

    Task(const std::vector<uint8_t>& image, int64_t length, int type, int mode) {
        device->kind = kSourceKindImage;
        device->name = dir.File("hostile.img");
        WriteAll(device->name, image);
        std::filesystem::create_directories(dir.File("task"));
        TaskRecord r;
        r.frameWindow = &target;
        r.parseType = uint8_t(mode);
        r.videoType = uint8_t(type);
        r.length = length;
        r.taskFolder = dir.File("task");
        r.sourceDevice = device;
        engine.CopyTaskRecord(r);
        engine.settings.minFileSize = 0;
    }

    // Exports and previews every loaded recording.
    void ExportAll() {
        engine.exportOptions.exportRoot = dir.File("out");
        engine.settings.checksumFlags[2] = 1;  // CRC32
        engine.ResetExportCounters();
        std::vector<uint8_t> preview(4096);
        int n = 0;
        for (const auto& [key, file] : engine.files) {
            if (++n > 20) break;
            engine.currentFile = &file;
            engine.ExportFile();
            engine.ReadPreviewStream(&file, 100, preview.data(), int32_t(preview.size()));
        }
    }
};

}  // namespace

class HostileInput : public ::testing::TestWithParam<int> {};

TEST_P(HostileInput, RandomAndTruncatedImages) {
    const auto image = HostileImage(3 * 1048576 + 777, 12345);
    const int type = GetParam();
    {
        for (int mode : {0, 1}) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            // The range claims more than the image holds: the tail windows fail to read.
            Task t(image, int64_t(image.size()) + 2 * 1048576, type, mode);
            t.engine.StartParse();
            t.engine.LoadTask();
            t.ExportAll();
            EXPECT_TRUE(SameBytes(t.device->name, image));
        }
    }
}

TEST_P(HostileInput, RandomTaskFilesLoadExportAndPreview) {
    const auto image = RandomBytes(1048576, 7);
    const int type = GetParam();
    {
        Task t(image, int64_t(image.size()), type, 1);
        t.engine.StartParse();
        t.engine.CloseTask();
        // Replace the task files with random bytes of awkward sizes (header kept).
        auto header = ReadAll(t.dir.File("task/Attr001.map"));
        header.resize(256);
        auto a1 = header;
        auto junk = RandomBytes(37 * 50 + 11, uint32_t(type));
        a1.insert(a1.end(), junk.begin(), junk.end());
        WriteAll(t.dir.File("task/Attr001.map"), a1);
        WriteAll(t.dir.File("task/Attr002.map"), RandomBytes(24 * 9 + 5, uint32_t(type) + 1));
        WriteAll(t.dir.File("task/Attr003.map"), RandomBytes(37 * 40 + 3, uint32_t(type) + 2));
        WriteAll(t.dir.File("task/Attr004.map"), RandomBytes(33 * 30 + 7, uint32_t(type) + 3));
        t.engine.LoadTask();
        t.ExportAll();
        EXPECT_TRUE(SameBytes(t.device->name, image));
        // Continue over the random clips: the rebuild must cope too.
        t.engine.ContinueParse();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, HostileInput, ::testing::ValuesIn(Families()),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "type" + std::to_string(info.param);
                         });
