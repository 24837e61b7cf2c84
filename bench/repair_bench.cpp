// Repair throughput on a clip as a phone or car recorder writes it: H.264
// (libx264, 1920x1080, 25 fps, about 10 Mbit/s) with AAC sound (48 kHz stereo)
// interleaved at the muxer's default, made by `ffmpeg`; with --h265, H.265
// (libx265 with B-frames and open groups, the same size and rate). The intact
// clip is the reference; the damaged copy has its movie header zeroed. Timed
// against `cp` of the same page-cached damaged file, interleaved pair by
// pair. Run by hand:
//   build-rel/bench/repair_bench [--size-mib=512] [--runs=5] [--h265]
// --size-mib=1024 makes a 1 GiB clip. The walk (with the decode check running
// beside it) and the wait for the check after the walk are shown apart, and
// the repair is set against one full decode of its output by `ffmpeg`.
// Exits 1 when the repair recovers no frame.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/bytes.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSegmentSeconds = 20;

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Twenty seconds of grainy moving picture with noise for sound, then those
// repeated (stream copy) up to about `bytes`.
bool MakeClip(const fs::path& dir, int64_t bytes, const std::string& out, bool h265) {
    const std::string segment = (dir / "segment.mp4").string();
    const std::string video =
        h265 ? "-c:v libx265 -preset ultrafast -tag:v hvc1 -b:v 10M "
               "-x265-params keyint=50:min-keyint=50:open-gop=1:bframes=4:vbv-maxrate=10000:vbv-bufsize=20000:log-level=error"
             : "-c:v libx264 -preset veryfast -g 50 -b:v 10M -maxrate 10M -bufsize 20M";
    const std::string make =
        "ffmpeg -nostdin -v error -y "
        "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=" +
        std::to_string(kSegmentSeconds) +
        " -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(kSegmentSeconds) +
        ",noise=alls=12:allf=t"
        " -map 1:v -map 0:a " + video + " -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -f mp4 '" +
        segment + "'";
    if (!Run(make)) return false;
    const int64_t segmentBytes = int64_t(fs::file_size(segment));
    const int64_t loops = std::max<int64_t>(1, (bytes + segmentBytes - 1) / segmentBytes);
    const std::string repeat = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops - 1) + " -i '" +
                               segment + "' -map 0 -c copy -f mp4 '" + out + "'";
    const bool ok = Run(repeat);
    fs::remove(segment);
    return ok;
}

// Overwrites the top-level "moov" box with zeros; false when there is none.
bool ZeroMovieHeader(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    uint8_t head[16];
    uint64_t at = 0;
    bool done = false;
    while (!done && fseeko(f, off_t(at), SEEK_SET) == 0 && std::fread(head, 1, 16, f) == 16) {
        uint64_t box = ReadBE32(head);
        if (box == 1) box = ReadBE64(head + 8);
        if (box < 8) break;
        if (std::string(reinterpret_cast<char*>(head + 4), 4) == "moov") {
            const std::vector<uint8_t> zeros(size_t(box), 0);
            done = fseeko(f, off_t(at), SEEK_SET) == 0 && std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
        }
        at += box;
    }
    return std::fclose(f) == 0 && done;
}

// Keeps the engine's last "Repaired ... (N frames, M audio frames)" line.
class LastLine : public RepairSink {
public:
    void BeginStep(const std::string&) override {}
    void Progress(const RepairProgressRecord& r) override {
        if (r.Kind == kProgressLog && r.Text.rfind("Repaired ", 0) == 0) text = r.Text;
    }
    std::string text;
};

// Frames of a stream of the intact clip as its header states them.
uint64_t StreamFrames(const std::string& path, const char* stream) {
    const std::string cmd = std::string("ffprobe -v error -select_streams ") + stream +
                            " -show_entries stream=nb_frames -of csv=p=0 '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    uint64_t n = 0;
    if (std::fscanf(p, "%" SCNu64, &n) != 1) n = 0;
    ::pclose(p);
    return n;
}

void CountsOf(const std::string& line, uint64_t& frames, uint64_t& audio) {
    frames = audio = 0;
    const size_t open = line.rfind('(');
    if (open == std::string::npos) return;
    std::sscanf(line.c_str() + open, "(%" SCNu64 " frames, %" SCNu64, &frames, &audio);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 512ll << 20;
    int runs = 5;
    bool h265 = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string(argv[i]) == "--h265")
            h265 = true;
        else
            args.push_back(argv[i]);
    }
    if (!bench::ParseSizeAndRuns(int(args.size()), args.data(), size, runs)) return 2;
    const fs::path dir = fs::temp_directory_path() / ("repair_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    const std::string reference = (dir / "reference.mp4").string();
    const std::string damaged = (dir / "damaged.mp4").string();
    if (!MakeClip(dir, size, reference, h265)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        fs::remove_all(dir);
        return 1;
    }
    fs::copy_file(reference, damaged);
    if (!ZeroMovieHeader(damaged)) {
        std::fprintf(stderr, "no movie header found\n");
        fs::remove_all(dir);
        return 1;
    }
    const uint64_t clipFrames = StreamFrames(reference, "v:0"), clipAudio = StreamFrames(reference, "a:0");
    const int64_t bytes = int64_t(fs::file_size(damaged));
    bench::WarmPageCache(damaged);
    bench::WarmPageCache(reference);

    // The repair writes into its own folder, emptied before every run (untimed),
    // as the copy's target is.
    const std::string copy = (dir / "copy.mp4").string();
    LastLine log;
    CRepairJob job;
    job.TargetPath = (dir / "out").string();
    job.FrameWindow = &log;
    RepairFileList corrupt{kRepairMp4, bytes, {damaged}};
    RepairFileList refs{kRepairMp4, int64_t(fs::file_size(reference)), {reference}};
    RepairOutcome result;
    std::vector<double> ratios;
    double bestRepair = 1e300, bestCp = 1e300;
    std::vector<double> walks, checks, decodes;
    bool allRepaired = true;
    for (int i = 0; i < runs; ++i) {
        fs::remove(copy);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        log.text.clear();
        const double c = bench::TimeCommand({"cp", damaged, copy});
        const double start = bench::Now();
        result = RunRepairJob(job, corrupt, refs);
        const double r = bench::Now() - start;
        if (c <= 0) {
            std::fprintf(stderr, "cp failed\n");
            fs::remove_all(dir);
            return 1;
        }
        allRepaired = allRepaired && result.filesDone == 1;
        ratios.push_back(c / r);
        // One full decode of the output: the floor of a repair that decodes every picture.
        const std::string out = (dir / "out" / "damaged_repaired.mp4").string();
        const double d = bench::TimeCommand({"ffmpeg", "-nostdin", "-v", "error", "-threads", "8", "-skip_loop_filter",
                                             "all", "-i", out, "-f", "null", "-"});
        if (d > 0) decodes.push_back(r / d);
        walks.push_back(result.walkSeconds);
        checks.push_back(result.checkSeconds);
        bestRepair = std::min(bestRepair, r), bestCp = std::min(bestCp, c);
    }
    uint64_t frames = 0, audio = 0;
    CountsOf(log.text, frames, audio);
    const bench::Spread s = bench::SpreadOf(ratios);
    std::printf(
        "Repair of a %.0f MiB %s + AAC clip (1920x1080, %.1f Mbit/s, movie header zeroed) against cp of it, "
        "page-cached, %d interleaved pairs.\n",
        double(bytes) / 1048576.0, h265 ? "H.265" : "H.264", clipFrames ? double(bytes) * 8 * 25 / double(clipFrames) / 1e6 : 0.0, runs);
    std::printf("repaired: %" PRIu64 " of %" PRIu64 " frames, %" PRIu64 " of %" PRIu64 " audio frames\n", frames,
                clipFrames, audio, clipAudio);
    std::printf("repair %.0f MiB/s, cp %.0f MiB/s (best of each)\n", bench::MiBPerSecond(bytes, bestRepair),
                bench::MiBPerSecond(bytes, bestCp));
    std::printf("clean: %" PRIu64 " of %" PRIu64 " frames decode cleanly, %" PRIu64 " after a loss\n", result.cleanFrames,
                result.frames, result.afterLoss);
    std::printf("walk (check beside it) %.2f s, then check %.2f s (medians)\n", bench::SpreadOf(walks).median,
                bench::SpreadOf(checks).median);
    std::printf("ratio = time(cp) / time(repair), higher is better: min %.2f, median %.2f\n", s.min, s.median);
    if (!decodes.empty()) {
        const bench::Spread dec = bench::SpreadOf(decodes);
        std::printf("time(repair) / time(ffmpeg -threads 8 -skip_loop_filter all -f null of the output): "
                    "min %.2f, median %.2f\n",
                    dec.min, dec.median);
    }
    fs::remove_all(dir);
    if (!allRepaired || frames == 0) {
        std::fprintf(stderr, "the repair recovered nothing\n");
        return 1;
    }
    return 0;
}
