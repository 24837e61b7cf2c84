// Repair throughput: a 40,000-frame H.264 MP4 written through qivmp4code has
// its movie header cut off; the repair engine rebuilds it from the intact file
// as reference. Timed against `cp` of the same damaged file in the same run.
// Run by hand: build/bench/repair_bench [frames]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;

namespace {

bool WriteMovie(const std::string& path, int frames) {
    QivMp4Handle h = MP4Create(path.c_str(), 0);
    if (h == nullptr) return false;
    MP4SetTimeScale(h, 90000);
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const QivMp4Track t = MP4AddH264VideoTrack(h, 90000, 3600, 640, 480, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, t, sps, sizeof sps);
    MP4AddH264PictureParameterSet(h, t, pps, sizeof pps);
    std::mt19937 rng(7);
    std::vector<uint8_t> sample;
    for (int i = 0; i < frames; ++i) {
        const bool key = i % 25 == 0;
        const uint32_t nal = key ? 40000 + rng() % 8000 : 3000 + rng() % 3000;
        sample.resize(4 + nal);
        for (auto& b : sample) b = uint8_t(rng());
        WriteBE32(sample.data(), nal);
        sample[4] = key ? 0x65 : 0x41;
        sample[5] |= 0x80;  // first slice of its picture
        MP4WriteSample(h, t, sample.data(), uint32_t(sample.size()), kQivMp4FixedDuration, 0, key);
    }
    return MP4Close(h, 0);
}

double Seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(100, std::atoi(argv[1])) : 40000;
    const fs::path dir = fs::temp_directory_path() / ("repair_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string reference = (dir / "reference.mp4").string();
    const std::string damaged = (dir / "damaged.mp4").string();
    if (!WriteMovie(reference, frames)) {
        std::fprintf(stderr, "cannot write the test file\n");
        return 1;
    }
    // The damaged copy: everything before the movie header (written last).
    fs::copy_file(reference, damaged);
    {
        std::vector<uint8_t> head(16);
        FILE* f = std::fopen(damaged.c_str(), "rb");
        uint64_t at = 0, cut = 0;
        while (f && std::fseek(f, long(at), SEEK_SET) == 0 && std::fread(head.data(), 1, 16, f) == 16) {
            uint64_t size = ReadBE32(head.data());
            if (size == 1) size = ReadBE64(head.data() + 8);
            if (std::string(reinterpret_cast<char*>(&head[4]), 4) == "moov") cut = at;
            if (size < 8) break;
            at += size;
        }
        if (f) std::fclose(f);
        if (cut == 0 || ::truncate(damaged.c_str(), off_t(cut)) != 0) {
            std::fprintf(stderr, "no movie header found\n");
            return 1;
        }
    }
    const double mb = double(fs::file_size(damaged)) / 1e6;

    const std::string copy = (dir / "copy.mp4").string();
    const std::string cmd = "cp '" + damaged + "' '" + copy + "'";
    const double cpTime = Seconds([&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
    });

    CRepairJob job;
    RepairFileList corrupt{kRepairMp4, int64_t(fs::file_size(damaged)), {damaged}};
    RepairFileList refs{kRepairMp4, int64_t(fs::file_size(reference)), {reference}};
    RepairOutcome result;
    const double repairTime = Seconds([&] { result = RunRepairJob(job, corrupt, refs); });

    std::printf("file %.1f MB, %d frames, repaired files %d\n", mb, frames, result.filesDone);
    std::printf("repair: %.3f s, %.1f MB/s\n", repairTime, mb / repairTime);
    std::printf("cp:     %.3f s, %.1f MB/s\n", cpTime, mb / cpTime);
    std::printf("ratio repair/cp throughput: %.2f\n", cpTime / repairTime);
    fs::remove_all(dir);
    return result.filesDone == 1 ? 0 : 1;
}
