// Movie-header reading speed: a 10,000-sample MP4 written through qivmp4code,
// its "moov" read from the file and parsed by CMp4Reader, against libavformat
// opening the same page-cached file (which reads the same header and builds its
// index), interleaved turn by turn. Run by hand:
//   build-rel/bench/mp4_reader_bench [--runs=5]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "media/mp4_reader.h"
#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kSamples = 10000;

// Writes kSamples length-prefixed samples to one track at time scale 90000, every 25th passed as a
// sync sample with 8000 to 11999 payload bytes and the rest 300 to 1799, so i = 0, 25, 50 and so
// on are the sync ones; the fixed seed 7 makes each run write the same file, and the result is
// whatever MP4Close reports.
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
        // The whole sample is filled with one random byte value, then its first four bytes are
        // overwritten with the payload length and the fifth with the marker chosen by sync or not.
        sample.assign(4 + nal, uint8_t(rng()));
        WriteBE32(sample.data(), nal);
        sample[4] = i % 25 == 0 ? 0x65 : 0x41;
        MP4WriteSample(h, t, sample.data(), uint32_t(sample.size()), kQivMp4FixedDuration, 0, i % 25 == 0);
    }
    return MP4Close(h, 0);
}

// The top-level "moov" box of the file, read whole.
std::vector<uint8_t> ReadMoov(int fd, int64_t length) {
    // Walks the top-level boxes by their 32-bit size, switching to the 64-bit size at offset 8
    // when that field is 1; a size below 8, including 0, or a box running past the end stops the
    // walk and yields an empty vector.
    int64_t at = 0;
    uint8_t head[16];
    // Only boxes starting at least 16 bytes before the end are examined, since the possible
    // large-size field is read along with the header.
    while (at + 16 <= length && ::pread(fd, head, 16, at) == 16) {
        uint64_t size = ReadBE32(head);
        if (size == 1) size = ReadBE64(head + 8);
        if (size < 8 || uint64_t(at) + size > uint64_t(length)) break;
        if (ReadLE32(head + 4) == BoxType("moov")) {
            std::vector<uint8_t> moov(size);
            // The box is read whole from its own start, header included, which is the buffer
            // ParseMoov receives.
            if (::pread(fd, moov.data(), size, at) != ssize_t(size)) break;
            return moov;
        }
        at += int64_t(size);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    int64_t unused = 0;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        // Any argument not starting with --runs= is rejected before ParseCommonOption sees it, so
        // the parsed size in unused is never applied.
        if (std::string(argv[i]).rfind("--runs=", 0) != 0 || !bench::ParseCommonOption(argv[i], unused, runs)) {
            std::fprintf(stderr, "usage: %s [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    const std::string dir = std::filesystem::temp_directory_path() / ("mp4-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/movie.mp4";
    if (!WriteMovie(path)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
    }
    const int64_t length = int64_t(std::filesystem::file_size(path));
    bench::WarmPageCache(path);

    // Each side reads the header from the file and indexes its samples, 20 times a
    // turn; the turns alternate.
    constexpr int kTimes = 20;
    // One reader is reused across every parse; Reset after each keeps one turn's sample map from
    // carrying into the next, and ourSamples holds the count of the last parse, or 0 when
    // ParseMoov did not return 0.
    CMp4Reader reader;
    size_t ourSamples = 0, theirSamples = 0;
    auto ours = [&] {
        for (int k = 0; k < kTimes; ++k) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Opening the file and reading the header sit inside the timed loop so this side pays
            // for the same I/O that avformat_open_input does.
            const auto moov = ReadMoov(fd, length);
            ::close(fd);
            ourSamples = reader.ParseMoov(moov.data(), int(moov.size()), length) == 0 ? reader.sampleMap.size() : 0;
            reader.Reset();
        }
    };
    auto reference = [&] {
        for (int k = 0; k < kTimes; ++k) {
            AVFormatContext* ctx = nullptr;
            theirSamples = 0;
            if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) == 0) {
                // Stream 0 is the single track WriteMovie adds.
                theirSamples = size_t(avformat_index_get_entries_count(ctx->streams[0]));
                avformat_close_input(&ctx);
            }
        }
    };
    std::vector<double> ratios;
    double bestOurs = 1e300, bestReference = 1e300;
    // Each turn times the reference first, then ours; a ratio of r = 0.30 s over o = 0.10 s gives
    // 3.0, meaning ours took a third of the time.
    for (int i = 0; i < runs; ++i) {
        const double r = bench::BestOf(1, reference);
        const double o = bench::BestOf(1, ours);
        ratios.push_back(r / o);
        bestOurs = std::min(bestOurs, o), bestReference = std::min(bestReference, r);
    }

    // The header is read once more outside the timed turns, only for its size in the printout.
    size_t moovSize = 0;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        moovSize = ReadMoov(fd, length).size();
        ::close(fd);
    }
    const bench::Spread s = bench::SpreadOf(ratios);
    std::printf("movie header of %d samples: %.1f KiB, page-cached, %d interleaved pairs\n", kSamples,
                double(moovSize) / 1024.0, runs);
    // Rate is 20 parses times 10000 samples over the best turn, so a best of 0.05 s prints
    // 4000000.
    std::printf("CMp4Reader (read + parse)  %12.0f samples/s, %zu samples indexed\n",
                double(kTimes) * double(kSamples) / bestOurs, ourSamples);
    std::printf("libavformat (open input)   %12.0f samples/s, %zu samples indexed\n",
                double(kTimes) * double(kSamples) / bestReference, theirSamples);
    std::printf("ratio = time(libavformat) / time(CMp4Reader), higher is better: min %.2f, median %.2f\n", s.min,
                s.median);
    std::filesystem::remove_all(dir);
    // Only our indexed count decides the exit status; libavformat's count is printed but never
    // checked.
    return ourSamples == size_t(kSamples) ? 0 : 1;
}
