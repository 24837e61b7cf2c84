// Deep scan rate of the default camera analyser against `cat image > /dev/null`
// on the same page-cached image, and the scan's peak memory for two image
// sizes. Run by hand from a release build:
//   build/bench/camera_deep_scan_bench [MiB]
// The image is half length-prefixed H.264 slices back to back (what a card of
// recordings holds), half random bytes.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

void MakeImage(const std::string& path, int64_t size) {
    // The fixed seed makes each run build the same image. Chunks that start in the first half hold
    // length-prefixed slices; the rest hold random bytes.
    std::mt19937 rng(7);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> chunk(1 << 20);
    for (int64_t done = 0; done < size; done += int64_t(chunk.size())) {
        if (done < size / 2) {
            size_t at = 0;
            uint32_t frame = 0;
            while (at + 8 < chunk.size()) {
                // A slice is 2000 to 31999 bytes, cut so that it and its 4-byte prefix fit the
                // chunk, so the last slice of a chunk can be shorter.
                const uint32_t length = std::min<uint32_t>(2000 + rng() % 30000, uint32_t(chunk.size() - at - 4));
                WriteBE32(&chunk[at], length);
                // Every 25th slice counted within the chunk has NAL byte 0x65 (an IDR slice) and
                // the others 0x41, because the frame count restarts in each chunk.
                chunk[at + 4] = frame % 25 == 0 ? 0x65 : 0x41;
                chunk[at + 5] = frame % 25 == 0 ? 0x88 : 0x9A;
                // Payload bytes are forced odd, so none is zero and no 00 00 01 start code can
                // appear inside a slice.
                for (size_t k = at + 6; k < at + 4 + length; ++k) chunk[k] = uint8_t(rng() | 1);
                at += 4 + length;
                ++frame;
            }
        } else {
            for (auto& b : chunk) b = uint8_t(rng());
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), long(chunk.size()));
    }
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is the whole process's peak in KiB, so a later reading also covers
    // earlier scans.
    return u.ru_maxrss;
}

// Deep scan only (no rebuild) of the whole image; seconds.
double DeepScan(const std::string& dir, const std::string& image, int64_t size) {
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    device->size = size;
    CCameraTaskEngine engine;
    CameraTaskRecord& t = engine.task;
    t.parseMethod = 7;
    t.streamCode = 2;
    // 2 MiB windows over the whole image from offset 0, with nothing to resume.
    t.blockSize = 0x200000;
    t.start = 0;
    t.length = uint64_t(size);
    t.resumePosition = 0;
    t.taskFolder = dir + "/task";
    t.modelDataPath = CAMERA_MODELS_PATH;
    t.source = device;
    // Counters, source, task files and cipher key are all set up before the timer starts, so only
    // DeepScan is timed.
    engine.ResetCounters();
    OpenSourceDevice(engine.source, *device, GENERIC_READ);
    engine.fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate);
    AesExpandKey(engine.aes, engine.fixed.taskFileKey.data());
    CCameraAnalyser analyser(engine);
    // Without the model table the bench exits instead of timing an analyser that cannot run.
    if (analyser.LoadModelTable() != 0) {
        std::fprintf(stderr, "no model table at %s\n", CAMERA_MODELS_PATH);
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    analyser.DeepScan();
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    // The argument is the image size in MiB; the default is 512.
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
    const int64_t size = mib << 20;
    // The process id keeps the folders of concurrent runs apart.
    const std::string dir = std::filesystem::temp_directory_path() / ("camera-deep-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/task");
    const std::string small = dir + "/half.img", image = dir + "/card.img";
    MakeImage(small, size / 2);
    MakeImage(image, size);

    const std::string cat = "cat '" + image + "' > /dev/null";
    // The first cat loads the image into the page cache; only the second is timed, so cat and the
    // scan both read cached pages.
    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache
    auto start = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) return 1;
    const double catSeconds = Seconds(start);

    // The half image is scanned first, so the peak read after it comes from the smaller scan
    // alone, while the later peak covers both.
    const double halfSeconds = DeepScan(dir, small, size / 2);
    const long halfPeak = PeakKiB();
    const double scanSeconds = DeepScan(dir, image, size);
    const long fullPeak = PeakKiB();

    // Rates are in MiB/s. Example: 512 MiB read in 0.25 s gives 2048 MiB/s.
    const double catRate = double(size) / (1 << 20) / catSeconds;
    const double scanRate = double(size) / (1 << 20) / scanSeconds;
    std::printf("image            %lld MiB\n", static_cast<long long>(mib));
    std::printf("cat              %.0f MiB/s\n", catRate);
    std::printf("deep scan        %.0f MiB/s (half image %.0f MiB/s)\n", scanRate,
                double(size / 2) / (1 << 20) / halfSeconds);
    // The ratio compares scan speed to plain reading speed on the same cached image.
    std::printf("ratio scan/cat   %.2f (target >= 0.33)\n", scanRate / catRate);
    std::printf("peak memory      %ld KiB after the half image, %ld KiB after the whole\n", halfPeak, fullPeak);
    std::filesystem::remove_all(dir);
    return 0;
}
