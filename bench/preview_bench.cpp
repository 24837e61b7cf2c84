// Preview frames per second on a 720p H.264 stream, against ffmpeg decoding the
// same page-cached stream into its null output, interleaved run by run. Run by hand:
//   build-rel/bench/preview_bench [--seconds=20] [--runs=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "frame/player/preview_player.h"

namespace {

// Wall-clock seconds elapsed on the steady clock since `since`.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Decoding time of ffmpeg's own command line, its null output, the given threads.
double FfmpegSeconds(const std::string& path, const std::string& threads) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -threads " + threads + " -f h264 -i '" + path +
                            "' -f null - >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    // A failed or non-zero ffmpeg run gives -1, which the loop in main treats as a decode failure.
    if (std::system(cmd.c_str()) != 0) return -1;
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t unused = 0;
    int runs = 5, seconds = 20;
    // Only --seconds= and --runs= are accepted; --runs= goes to ParseCommonOption, and anything
    // else prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--seconds=", 0) == 0)
            seconds = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--runs=", 0) != 0 || !bench::ParseCommonOption(a, unused, runs)) {
            std::fprintf(stderr, "usage: %s [--seconds=20] [--runs=5]\n", argv[0]);
            return 2;
        }
    }
    // The stream is made at 25 fps, so 20 s gives 500 frames; the exit code compares this count
    // with the pictures the preview delivered.
    const int frames = seconds * 25;
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/salv_preview_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string path = dir + "/stream.h264";
    // No B-frames and a key frame every 50 frames, that is one every 2 s at 25 fps.
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                             std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 50 -f h264 '" +
                             path + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the 720p stream\n");
        return 1;
    }
    bench::WarmPageCache(path);
    // One descriptor serves every run; pread takes its own offset, so runs never move a shared
    // file position.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);

    int pictures = 0;
    // Each run builds a fresh player and resets the picture count, so after the loop `pictures`
    // holds the last run's count.
    auto preview = [&] {
        CPreviewPlayer player;
        player.surfaceWidth = 640;
        player.surfaceHeight = 360;
        // A 320x180 picture centred on the 640x360 surface: 160 + 320 + 160 = 640 and 90 + 180 +
        // 90 = 360.
        player.destination = {160, 90, 320, 180};
        player.reader = [fd](uint64_t position, uint8_t* buffer, int32_t length) {
            // A short read still counts as success, since only a negative return fails.
            return ::pread(fd, buffer, size_t(length), off_t(position)) >= 0;
        };
        pictures = 0;
        player.onPicture = [&](const PreviewPicture&) { ++pictures; };
        player.Play(size);
    };
    // Interleaved: ffmpeg on one thread, the preview, ffmpeg on its own threads.
    std::vector<double> toSingle, toAutomatic;
    double bestPreview = 1e300, bestSingle = 1e300, bestAutomatic = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double single = FfmpegSeconds(path, "1");
        const double ours = bench::BestOf(1, preview);
        const double automatic = FfmpegSeconds(path, "0");
        if (single <= 0 || automatic <= 0) {
            std::fprintf(stderr, "ffmpeg could not decode the stream\n");
            return 1;
        }
        // Above 1 means the preview was faster; for example, ffmpeg 2.0 s against preview 1.0 s
        // gives 2.0.
        toSingle.push_back(single / ours), toAutomatic.push_back(automatic / ours);
        bestPreview = std::min(bestPreview, ours), bestSingle = std::min(bestSingle, single);
        bestAutomatic = std::min(bestAutomatic, automatic);
    }
    ::close(fd);
    const bench::Spread s1 = bench::SpreadOf(toSingle), sa = bench::SpreadOf(toAutomatic);
    std::printf("720p H.264, %d frames, %.1f MiB, page-cached, %d interleaved runs\n", frames, double(size) / 1048576.0,
                runs);
    std::printf("preview (decode, YUV 4:2:0, SDL draw): %d pictures, %.1f fps at best\n", pictures,
                pictures / bestPreview);
    std::printf("ratio = time(ffmpeg) / time(preview), higher is better\n");
    std::printf("ffmpeg -f null, one thread:      %.1f fps; min %.2f, median %.2f\n", frames / bestSingle, s1.min,
                s1.median);
    std::printf("ffmpeg -f null, its own threads: %.1f fps; min %.2f, median %.2f\n", frames / bestAutomatic, sa.min,
                sa.median);
    // For example, 500 pictures in 4 s is 125 fps, which prints 5.0x real time.
    std::printf("real time needs 25 fps: preview runs at %.1fx real time\n", pictures / bestPreview / 25.0);
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
    // Exits with 2 when the last run's preview delivered a different number of pictures than were
    // encoded.
    return pictures == frames ? 0 : 2;
}
