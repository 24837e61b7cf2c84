// DVR-system detection over the five sampled windows of an image of random junk
// and runs of frames of several families (SXCCTV, DHAV, Generic, WAPA), against a
// plain read of the same five windows, interleaved run by run on the page-cached
// image. Run by hand:
//   build-rel/bench/detection_bench [--size-mib=512] [--runs=5]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "analysers/dispatch_table.h"
#include "bench/bench_support.h"
#include "devices/device_selection.h"
#include "engine/task_engine.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/synthetic_video.h"

namespace {

constexpr uint32_t kStart = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kWindow = 0x200200;    // what detection reads of each window

// Stretches of 64 KiB to 1 MiB of random bytes between runs of 1 to 4 MiB of one
// family's frames, the families taking turns.
void WriteImage(const std::string& path, int64_t size) {
    std::mt19937_64 rng(5);
    const auto units = fixtures::SyntheticUnits(fixtures::SyntheticVideo{}, 250, 5);
    const fixtures::FrameWriter writers[] = {
        fixtures::SxcctvFrame,
        [](uint32_t c, uint32_t t, const fixtures::AccessUnit& au) {
            return fixtures::DhavFrame(c, t, fixtures::PackedTimeOf(t), au);
        },
        fixtures::GenericFrame,
        fixtures::WapaFrame,
    };
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> junk(1 << 20);
    int64_t pos = 0;
    for (uint32_t run = 0; pos < size; ++run) {
        const int64_t gap = std::min<int64_t>(size - pos, (64 << 10) + int64_t(rng() % (960 << 10)));
        for (auto& b : junk) b = uint8_t(rng());
        out.write(reinterpret_cast<const char*>(junk.data()), gap);
        pos += gap;
        const int64_t length = (1 + int64_t(rng() % 4)) << 20;
        for (size_t i = 0; pos < size && i * 20000 < size_t(length); ++i) {
            const auto f = writers[run % 4](1 + run % 2, kStart + run * 60 + uint32_t(i / 25), units[i % units.size()]);
            const int64_t n = std::min<int64_t>(size - pos, int64_t(f.size()));
            out.write(reinterpret_cast<const char*>(f.data()), n);
            pos += n;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 512ll << 20;
    int runs = 5;
    if (!bench::ParseSizeAndRuns(argc, argv, size, runs)) return 2;
    const std::string dir = std::filesystem::temp_directory_path() / ("detection-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/image.bin";
    WriteImage(path, size);
    bench::WarmPageCache(path);
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = path;
    device->size = size;

    // The reference: reading the five windows detection samples.
    auto readWindows = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> buffer(kWindow);
        for (int k = 1; k <= 5; ++k)
            if (::pread(fd, buffer.data(), buffer.size(), off_t(k * (size / 7))) < 0) std::perror("read");
        ::close(fd);
    };
    CTaskEngine engine(&DvrAnalyserSlots());
    std::vector<double> ratios;
    double bestDetect = 1e300, bestRead = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double r = bench::BestOf(1, readWindows);
        const double d = bench::BestOf(1, [&] { engine.DetectDvrSystem(SelectWholeDevice(device), -1, -1); });
        ratios.push_back(r / d);
        bestDetect = std::min(bestDetect, d), bestRead = std::min(bestRead, r);
    }
    std::filesystem::remove_all(dir);
    const bench::Spread s = bench::SpreadOf(ratios);
    std::printf("Detection over 5 x 2 MiB of a %lld MiB image with frames, %d interleaved runs.\n",
                (long long)(size >> 20), runs);
    std::printf("detection %.3f s, reading the windows %.4f s (best of each)\n", bestDetect, bestRead);
    std::printf("ratio = time(read) / time(detection), higher is better: min %.4f, median %.4f\n", s.min, s.median);
    std::printf("proposed:");
    for (const auto& r : engine.detectionResults) std::printf(" type %d (%d hits)", r.videoType, r.hits);
    std::printf("\n");
    return 0;
}
