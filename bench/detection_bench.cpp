// DVR-system detection over the five sampled windows of a 16 GiB sparse image,
// against a plain read of the same windows. Run by hand: build/bench/detection_bench
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "analysers/dispatch_table.h"
#include "devices/device_selection.h"
#include "engine/task_engine.h"

int main() {
    constexpr int64_t kSize = 16ll << 30;
    const std::string path = (std::filesystem::temp_directory_path() / "detection_bench.img").string();
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || ::ftruncate(fd, kSize) != 0) return std::perror("image"), 1;
        ::close(fd);
    }
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = path;
    device->size = kSize;
    using Clock = std::chrono::steady_clock;

    // Reference: read the five 2 MiB windows only.
    const auto r0 = Clock::now();
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::vector<uint8_t> buffer(0x200200);
        for (int k = 1; k <= 5; ++k)
            if (::pread(fd, buffer.data(), buffer.size(), off_t(k * (kSize / 7))) < 0) std::perror("read");
        ::close(fd);
    }
    const double readSeconds = std::chrono::duration<double>(Clock::now() - r0).count();

    CTaskEngine engine(&DvrAnalyserSlots());
    const auto d0 = Clock::now();
    engine.DetectDvrSystem(SelectWholeDevice(device), -1, -1);
    const double detectSeconds = std::chrono::duration<double>(Clock::now() - d0).count();
    std::filesystem::remove(path);
    std::printf("detection over 5 x 2 MiB of a 16 GiB image: %.3f s; reading the windows: %.4f s; ratio %.1f\n",
                detectSeconds, readSeconds, detectSeconds / std::max(readSeconds, 1e-9));
    return 0;
}
