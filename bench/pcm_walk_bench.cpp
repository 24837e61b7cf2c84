// Growth of the repair's walk with the length of a clip whose sound reads as
// units: a pro camera's MOV (H.264 4:2:2 10-bit 320x180 25 fps, groups of 25,
// a timecode track) with mono 24-bit PCM at 48 kHz of a constant level of
// 0x060000, so that from the second byte of each sample on the sound reads as
// a unit's length and header. Clips of 2, 4, 8 and 16 s (--seconds=2,4,8,16,32
// sets them), movie header zeroed, each repaired from a 1 s reference of the
// same settings and timed against one full decode by `ffmpeg` of the same
// page-cached clip with its header, interleaved pair by pair. Prints per length the repair's
// time per clip second, the walk's work per clip second and the ratio of the
// repair to the decode (lower is better). Run by hand:
//   build-rel/bench/pcm_walk_bench [--runs=5] [--seconds=2,4,8,16]
// Exits 1 when a repair recovers no frame.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/bytes.h"
#include "repair/engine/media_walker.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;

namespace {

bool MakeClip(const std::string& out, int seconds) {
    const std::string s = std::to_string(seconds);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=" + s +
        " -f lavfi -i aevalsrc=exprs=0.046875:sample_rate=48000:duration=" + s +
        " -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv422p10le -g 25 -bf 0 "
        "-c:a pcm_s24le -ac 1 -timecode 10:00:00:00 -f mov '" + out + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t unusedSize = 0;
    int runs = 5;
    std::vector<int> lengths{2, 4, 8, 16};
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (i > 0 && a == "--plain") {
            WeighUnitsAnewForTests(true);
        } else if (i > 0 && a.rfind("--seconds=", 0) == 0) {
            lengths.clear();
            std::istringstream list(a.substr(10));
            for (std::string n; std::getline(list, n, ',');)
                if (std::atoi(n.c_str()) > 0) lengths.push_back(std::atoi(n.c_str()));
        } else {
            args.push_back(argv[i]);
        }
    }
    if (lengths.empty() || !bench::ParseSizeAndRuns(int(args.size()), args.data(), unusedSize, runs)) return 2;
    const fs::path dir = fs::temp_directory_path() / ("pcm_walk_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string reference = (dir / "reference.mov").string();
    if (!MakeClip(reference, 1)) {
        std::fprintf(stderr, "ffmpeg could not make the reference\n");
        fs::remove_all(dir);
        return 1;
    }
    std::printf("Repair of a MOV of H.264 4:2:2 10-bit 320x180 25 fps and mono 24-bit PCM that reads as units, movie "
                "header zeroed, from a 1 s reference, against one full decode of the clip (ffmpeg -threads 1), "
                "page-cached, %d interleaved pairs per length.\n",
                runs);
    std::printf("%8s %10s %14s %16s %18s %s\n", "seconds", "MiB", "repair s/s", "work/s", "frames", "ratio min / median");
    bool allRepaired = true;
    for (const int seconds : lengths) {
        const std::string intact = (dir / ("intact" + std::to_string(seconds) + ".mov")).string();
        const std::string clip = (dir / ("clip" + std::to_string(seconds) + ".mov")).string();
        if (!MakeClip(intact, seconds) || !fs::copy_file(intact, clip) || !bench::ZeroMovieHeader(clip)) {
            std::fprintf(stderr, "could not make the %d s clip\n", seconds);
            fs::remove_all(dir);
            return 1;
        }
        for (const std::string& f : {intact, clip, reference}) bench::WarmPageCache(f);
        const int64_t bytes = int64_t(fs::file_size(clip));
        CRepairJob job;
        job.TargetPath = (dir / "out").string();
        const RepairFileList corrupt{kRepairMov, bytes, {clip}};
        const RepairFileList refs{kRepairMov, int64_t(fs::file_size(reference)), {reference}};
        RepairOutcome result;
        std::vector<double> ratios;
        double best = 1e300;
        for (int i = 0; i < runs; ++i) {
            const double d = bench::TimeCommand(
                {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", intact, "-f", "null", "-"});
            fs::remove_all(dir / "out");
            fs::create_directories(dir / "out");
            const double start = bench::Now();
            result = RunRepairJob(job, corrupt, refs);
            const double r = bench::Now() - start;
            if (d <= 0) {
                std::fprintf(stderr, "ffmpeg could not decode the clip\n");
                fs::remove_all(dir);
                return 1;
            }
            ratios.push_back(r / d);
            best = std::min(best, r);
        }
        allRepaired = allRepaired && result.filesDone == 1 && result.frames > 0;
        if (std::getenv("PCM_WALK_KEEP")) fs::copy(dir / "out", std::string(std::getenv("PCM_WALK_KEEP")) + "/" + std::to_string(seconds), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const bench::Spread s = bench::SpreadOf(ratios);
        std::printf("%8d %10.2f %14.4f %16.0f %8" PRIu64 " of %-7d %.2f / %.2f\n", seconds, double(bytes) / 1048576.0,
                    best / seconds, double(result.work) / seconds, result.frames, seconds * 25, s.min, s.median);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    if (!allRepaired) {
        std::fprintf(stderr, "a repair recovered nothing\n");
        return 1;
    }
    return 0;
}
