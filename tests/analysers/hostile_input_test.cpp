#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <random>

#include "analysers/dispatch_table.h"
#include "engine/task_engine.h"
#include "platform/raw_device.h"
#include "fixtures/family_task_run.h"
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

    // Exports and previews the loaded recordings, with a checksum.
    void ExportAll() {
        engine.settings.checksumFlags[2] = 1;  // CRC32
        ExportAndPreview(engine, dir.File("out"), 20);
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

namespace {

// Counts the reads of one source; every read goes through. A pass that reads far
// more than it may is stopped, so that an unbounded walk fails the test instead of
// hanging it.
struct ReadCount {
    static inline std::string path;
    static inline std::atomic<int> reads{0};
    static inline CTaskEngine* engine = nullptr;
    static constexpr int kStopAfter = 1000;
    static bool Hook(const std::string& p, int64_t, int64_t) {
        if (p == path && ++reads > kStopAfter && engine) engine->RequestStop();
        return false;
    }
};

}  // namespace

TEST_P(HostileInput, TaskRangesArePinnedToTheSource) {
    const std::vector<uint8_t> image(300 * 1024 + 100, 0);
    const int64_t size = int64_t(image.size());
    constexpr int64_t k62 = int64_t(1) << 62;
    struct Case {
        const char* what;
        int64_t start, length, resume;
        const char* refusal;  // the one log line of a header that is refused
    };
    const Case cases[] = {
        {"2^34 bytes over a small image", 0, int64_t(1) << 34, 0, nullptr},
        {"2^62 bytes", 0, k62, 0, nullptr},
        {"up to the last 64-bit offset", 0, INT64_MAX, 0, nullptr},
        {"resumed near the end", 0, k62, size - 200, nullptr},
        {"start past the source", 10 << 20, int64_t(1) << 40, 10 << 20, nullptr},
        {"resume past the source", 0, k62, int64_t(1) << 61, nullptr},
        {"start + length overflows", k62, k62, k62,
         "The task file is corrupted: Attr001.map header: start + length overflows"},
        {"resume before the start", 4096, k62, 0,
         "The task file is corrupted: Attr001.map header: resume position before the start"},
    };
    for (int mode : {0, 1})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (mode == 0 ? ", fast" : ", deep"));
        Task t(image, 0, GetParam(), mode);  // a task of no bytes, then a header of the case's range
        t.engine.StartParse();
        t.engine.LoadTask();
        const std::string attr1 = t.dir.File("task/Attr001.map");
        std::vector<uint8_t> bytes = ReadAll(attr1);
        TaskHeader h = TaskHeader::Unpack(bytes.data());
        h.startOffset = c.start;
        h.length = c.length;
        h.resumePosition = c.resume;
        h.Pack(bytes.data());
        WriteAll(attr1, bytes);

        t.target.records.clear();
        ReadCount::path = t.device->name;
        ReadCount::reads = 0;
        ReadCount::engine = &t.engine;
        platform::RawDevice::SetFaultHookForTesting(&ReadCount::Hook);
        const int result = t.engine.ContinueParse();

        // Work done: the 300 KiB image is one window of a carving pass, a few
        // table reads of the other families, whatever the header claims.
        EXPECT_LE(t.target.CountKind(kStatusScanProgress), 2u);
        EXPECT_LE(ReadCount::reads.load(), 16);
        if (c.refusal) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(t.target.LogTexts(), std::vector<std::string>{c.refusal});
            EXPECT_EQ(ReadCount::reads.load(), 0);
        } else if (mode == 1) {
            // The pass ended: nothing is left for another Continue.
            t.target.records.clear();
            ReadCount::reads = 0;
            EXPECT_EQ(t.engine.ContinueParse(), -1);
            EXPECT_EQ(t.target.LogTexts(),
                      std::vector<std::string>{"The last scan was completed and does not need to be scanned again"});
        } else {
            // A fast pass that found no system of its family may run again, as briefly.
            ReadCount::reads = 0;
            t.engine.ContinueParse();
            EXPECT_LE(ReadCount::reads.load(), 16);
        }
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        ReadCount::engine = nullptr;
        EXPECT_TRUE(SameBytes(t.device->name, image));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, HostileInput, ::testing::ValuesIn(FamilyVideoTypes()),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "type" + std::to_string(info.param);
                         });
