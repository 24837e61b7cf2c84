// Preview frames per second on a 720p H.264 stream, against ffmpeg decoding the
// same stream into its null output, in the same run.
// Run by hand: build/bench/preview_bench [seconds of video, default 20]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/player/preview_player.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Decoding time of ffmpeg's own command line, its null output, the given threads.
double FfmpegSeconds(const std::string& path, const std::string& threads) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -threads " + threads + " -f h264 -i '" + path +
                            "' -f null - >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int frames = seconds * 25;
    char tmpl[] = "/tmp/salv_preview_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string path = dir + "/stream.h264";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                             std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 50 -f h264 '" +
                             path + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the 720p stream\n");
        return 1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);

    CPreviewPlayer player;
    player.surfaceWidth = 640;
    player.surfaceHeight = 360;
    player.destination = {160, 90, 320, 180};
    player.reader = [fd](uint64_t position, uint8_t* buffer, int32_t length) {
        return ::pread(fd, buffer, size_t(length), off_t(position)) >= 0;
    };
    int pictures = 0;
    player.onPicture = [&](const PreviewPicture&) { ++pictures; };
    const auto start = std::chrono::steady_clock::now();
    player.Play(size);
    const double preview = Seconds(start);
    ::close(fd);

    const double single = FfmpegSeconds(path, "1");
    const double automatic = FfmpegSeconds(path, "0");
    std::printf("720p H.264, %d frames, %.1f MiB\n", frames, double(size) / 1048576.0);
    std::printf("preview (decode, YUV 4:2:0, SDL draw): %d pictures in %.3f s = %.1f fps\n", pictures, preview,
                pictures / preview);
    if (single > 0)
        std::printf("ffmpeg -f null, one thread:         %.3f s = %.1f fps; preview / ffmpeg = %.2f\n", single,
                    frames / single, (pictures / preview) / (frames / single));
    if (automatic > 0)
        std::printf("ffmpeg -f null, its own threads:    %.3f s = %.1f fps; preview / ffmpeg = %.2f\n", automatic,
                    frames / automatic, (pictures / preview) / (frames / automatic));
    std::printf("real time needs 25 fps: preview runs at %.1fx real time\n", pictures / preview / 25.0);
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
    return pictures == frames ? 0 : 2;
}
