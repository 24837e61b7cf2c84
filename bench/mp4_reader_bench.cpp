// Movie-header reading speed: a 10,000-sample MP4 written through qivmp4code,
// its "moov" read from the file and parsed by CMp4Reader, against libavformat
// opening the same file (which reads the same header and builds its index).
// Run by hand: build/bench/mp4_reader_bench
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "camera/mp4/mp4_reader.h"
#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kSamples = 10000;

bool WriteMovie(const std::string& path) {
    QivMp4Handle h = MP4Create(path.c_str(), 1);
    if (h == nullptr) return false;
    MP4SetTimeScale(h, 90000);
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const QivMp4Track t = MP4AddH264VideoTrack(h, 90000, 3600, 640, 480, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, t, sps, sizeof sps);
    MP4AddH264PictureParameterSet(h, t, pps, sizeof pps);
    std::mt19937 rng(7);
    std::vector<uint8_t> sample;
    for (int i = 0; i < kSamples; ++i) {
        const uint32_t nal = i % 25 == 0 ? 8000 + rng() % 4000 : 300 + rng() % 1500;
        sample.assign(4 + nal, uint8_t(rng()));
        WriteBE32(sample.data(), nal);
        sample[4] = i % 25 == 0 ? 0x65 : 0x41;
        MP4WriteSample(h, t, sample.data(), uint32_t(sample.size()), kQivMp4FixedDuration, 0, i % 25 == 0);
    }
    return MP4Close(h, 0);
}

// The top-level "moov" box of the file, read whole.
std::vector<uint8_t> ReadMoov(int fd, int64_t length) {
    int64_t at = 0;
    uint8_t head[16];
    while (at + 16 <= length && ::pread(fd, head, 16, at) == 16) {
        uint64_t size = ReadBE32(head);
        if (size == 1) size = ReadBE64(head + 8);
        if (size < 8 || uint64_t(at) + size > uint64_t(length)) break;
        if (ReadLE32(head + 4) == BoxType("moov")) {
            std::vector<uint8_t> moov(size);
            if (::pread(fd, moov.data(), size, at) != ssize_t(size)) break;
            return moov;
        }
        at += int64_t(size);
    }
    return {};
}

// Runs `once` for about a second; returns samples per second.
double Rate(const std::function<size_t()>& once) {
    size_t samples = 0;
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        samples += once();
        ++runs;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 1.0 || runs < 3);
    return double(samples) / elapsed;
}

}  // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path() / ("mp4-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/movie.mp4";
    if (!WriteMovie(path)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
    }
    const int64_t length = int64_t(std::filesystem::file_size(path));

    CMp4Reader reader;
    const double ours = Rate([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto moov = ReadMoov(fd, length);
        ::close(fd);
        size_t n = 0;
        if (reader.ParseMoov(moov.data(), int(moov.size()), length) == 0) n = reader.sampleMap.size();
        reader.Reset();
        return n;
    });
    const double reference = Rate([&] {
        AVFormatContext* ctx = nullptr;
        size_t n = 0;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) == 0) {
            n = size_t(avformat_index_get_entries_count(ctx->streams[0]));
            avformat_close_input(&ctx);
        }
        return n;
    });

    size_t moovSize = 0;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        moovSize = ReadMoov(fd, length).size();
        ::close(fd);
    }
    std::printf("movie header of %d samples: %.1f KiB\n", kSamples, double(moovSize) / 1024.0);
    std::printf("CMp4Reader (read + parse)       %12.0f samples/s\n", ours);
    std::printf("libavformat (open input)        %12.0f samples/s\n", reference);
    std::printf("ratio CMp4Reader / libavformat  %12.2f\n", ours / reference);
    std::filesystem::remove_all(dir);
    return 0;
}
