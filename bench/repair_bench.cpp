// Repair throughput: an H.264 MP4 written through qivmp4code has its movie
// header cut off; the repair engine rebuilds it from the intact file as
// reference. Timed against `cp` of the same page-cached damaged file, interleaved
// pair by pair. Run by hand:
//   build-rel/bench/repair_bench [--size-mib=256] [--runs=5]
// --size-mib=1024 makes a 1 GiB clip.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;

namespace {

// Frames average about 6 KB: a key frame of 40 to 48 KB every 25, others 3 to 6 KB.
constexpr int64_t kMeanFrame = 6080;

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

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 256ll << 20;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!bench::ParseCommonOption(argv[i], size, runs)) {
            std::fprintf(stderr, "usage: %s [--size-mib=N] [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    const int frames = int(std::max<int64_t>(100, size / kMeanFrame));
    const fs::path dir = fs::temp_directory_path() / ("repair_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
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
            uint64_t box = ReadBE32(head.data());
            if (box == 1) box = ReadBE64(head.data() + 8);
            if (std::string(reinterpret_cast<char*>(&head[4]), 4) == "moov") cut = at;
            if (box < 8) break;
            at += box;
        }
        if (f) std::fclose(f);
        if (cut == 0 || ::truncate(damaged.c_str(), off_t(cut)) != 0) {
            std::fprintf(stderr, "no movie header found\n");
            return 1;
        }
    }
    const int64_t bytes = int64_t(fs::file_size(damaged));
    bench::WarmPageCache(damaged);
    bench::WarmPageCache(reference);

    // The repair writes into its own folder, emptied before every run (untimed),
    // as the copy's target is.
    const std::string copy = (dir / "copy.mp4").string();
    CRepairJob job;
    job.TargetPath = (dir / "out").string();
    RepairFileList corrupt{kRepairMp4, bytes, {damaged}};
    RepairFileList refs{kRepairMp4, int64_t(fs::file_size(reference)), {reference}};
    RepairOutcome result;
    std::vector<double> ratios;
    double bestRepair = 1e300, bestCp = 1e300;
    for (int i = 0; i < runs; ++i) {
        fs::remove(copy);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const double c = bench::TimeCommand({"cp", damaged, copy});
        const double start = bench::Now();
        result = RunRepairJob(job, corrupt, refs);
        const double r = bench::Now() - start;
        if (c <= 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        ratios.push_back(c / r);
        bestRepair = std::min(bestRepair, r), bestCp = std::min(bestCp, c);
    }
    const bench::Spread s = bench::SpreadOf(ratios);
    std::printf(
        "Repair of a %.0f MiB clip of %d frames (movie header cut off) against cp of it, page-cached, "
        "%d interleaved pairs; repaired files %d.\n",
        double(bytes) / 1048576.0, frames, runs, result.filesDone);
    std::printf("repair %.0f MiB/s, cp %.0f MiB/s (best of each)\n", bench::MiBPerSecond(bytes, bestRepair),
                bench::MiBPerSecond(bytes, bestCp));
    std::printf("ratio = time(cp) / time(repair), higher is better: min %.2f, median %.2f\n", s.min, s.median);
    fs::remove_all(dir);
    return result.filesDone == 1 ? 0 : 1;
}
