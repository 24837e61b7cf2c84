// Deep-scan throughput of the carve loop (SXCCTV frames, then an empty stretch)
// and of the whole task: scan, rebuild and load. Run by hand:
//   build/bench/carve_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "analysers/dispatch_table.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kImageSize = 64ll << 20;
constexpr uint32_t kStart = 1625140800;  // 2021-07-01 12:00:00 UTC

// Half the image is back-to-back SXCCTV frames of two channels (a key frame
// every 25), the other half random bytes, the slow case for a probe.
std::string MakeImage(const std::string& dir) {
    std::mt19937 rng(1);
    std::vector<uint8_t> image(size_t(kImageSize), 0);
    size_t at = 0;
    uint32_t frame = 0;
    while (at + 70000 < image.size() / 2) {
        const uint32_t payload = 2000 + rng() % 60000;
        const uint32_t length = (payload + 24 + 63) & ~63u;
        uint8_t* p = &image[at];
        p[0] = uint8_t((frame / 500) % 2);
        WriteLE32(p + 4, payload);
        WriteLE32(p + 12, kStart + frame / 25);
        p[27] = 1;
        p[28] = frame % 25 == 0 ? 0x67 : 0x41;
        at += length;
        ++frame;
    }
    for (size_t i = image.size() / 2; i < image.size(); ++i) image[i] = uint8_t(rng());
    const std::string path = dir + "/bench.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    return path;
}

struct Setup {
    std::string dir = std::filesystem::temp_directory_path() / ("carve-bench-" + std::to_string(::getpid()));
    std::string image;
    Setup() {
        std::filesystem::create_directories(dir + "/task");
        image = MakeImage(dir);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

void BM_DeepTask(benchmark::State& state) {
    static Setup setup;
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = setup.image;
    for (auto _ : state) {
        CTaskEngine engine(&DvrAnalyserSlots());
        TaskRecord r;
        r.parseType = 1;
        r.videoType = 45;
        r.length = kImageSize;
        r.taskFolder = setup.dir + "/task";
        r.sourceDevice = device;
        engine.CopyTaskRecord(r);
        engine.StartParse();
        engine.LoadTask();
        benchmark::DoNotOptimize(engine.files.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageSize);
}
BENCHMARK(BM_DeepTask)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
