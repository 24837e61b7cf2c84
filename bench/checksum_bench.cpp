// Rate of each checksum algorithm over a page-cached file, read in 1 MiB blocks
// as the export's checksum run reads it, beside `openssl dgst` or `rhash` on the
// same file in the same run; then the engine's run with every switch on against
// its slowest algorithm alone. Run by hand:
//   build-rel/bench/checksum_bench [--size-mib=256] [--runs=3]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "digests/checksum_algorithms.h"
#include "engine/task_engine.h"
#include "platform/task_file.h"

namespace {

constexpr int64_t kBlock = 1 << 20;

// Reads the file in blocks and feeds every block to update.
template <typename Update>
void FeedFile(const std::string& path, Update&& update) {
    platform::TaskFile f;
    if (!f.Open(path, platform::TaskFile::ModeRead)) return;
    std::vector<uint8_t> buf(kBlock);
    for (int64_t n; (n = f.Read(buf.data(), kBlock)) > 0;) update(buf.data(), uint32_t(n));
}

template <typename State>
void RunCrc(const std::string& path) {
    State s;
    FeedFile(path, [&](const uint8_t* p, uint32_t n) { s.Update(p, n); });
    volatile auto v = s.Final();
    (void)v;
}

void RunGHash(const std::string& path) {
    CGHash g;
    FeedFile(path, [&](const uint8_t* p, uint32_t n) { g.Update(p, n); });
    volatile uint32_t v = g.Value3() ^ g.Value5();
    (void)v;
}

template <typename State, size_t N>
void RunDigest(const std::string& path) {
    State s;
    FeedFile(path, [&](const uint8_t* p, uint32_t n) { s.Update(p, n); });
    uint8_t out[N];
    s.Final(out);
}

template <int N>
void RunSha512(const std::string& path) {
    CSHA512 s;
    if (N == 48) s.Init384();
    FeedFile(path, [&](const uint8_t* p, uint32_t n) { s.Update(p, n); });
    uint8_t out[64];
    s.Final(out, N);
}

// One row per algorithm: the engine's switch position, how we run it alone, and
// the reference command ("" when no tool here computes it).
struct Row {
    const char* name;
    int switchIndex;
    void (*run)(const std::string&);
    std::vector<std::string> reference;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"CRC16", 0, RunCrc<CCrc16>, {}},
        {"CRC16CCITT", 1, RunCrc<CCrc16Ccitt>, {}},
        {"CRC32", 2, RunCrc<CCrc32>, {"rhash", "--crc32"}},
        {"FCS16", 3, RunCrc<CFcs16>, {}},
        {"FCS32", 4, RunCrc<CFcs32>, {"rhash", "--crc32"}},
        {"GHASH32", 5, RunGHash, {}},
        {"GOSTHASH", 7, RunDigest<CGOSTHash, 32>, {"rhash", "--gost94"}},
        {"HAVAL5-256", 8, RunDigest<CHaval, 32>, {}},
        {"MD2", 9, RunDigest<CMD2, 16>, {}},
        {"MD4", 10, RunDigest<CMD4, 16>, {"rhash", "--md4"}},
        {"MD5", 11, RunDigest<CMD5, 16>, {"openssl", "dgst", "-md5"}},
        {"SHA1", 12, RunDigest<CSHA1, 20>, {"openssl", "dgst", "-sha1"}},
        {"SHA256", 13, RunDigest<CSHA256, 32>, {"openssl", "dgst", "-sha256"}},
        {"SHA384", 14, RunSha512<48>, {"openssl", "dgst", "-sha384"}},
        {"SHA512", 15, RunSha512<64>, {"openssl", "dgst", "-sha512"}},
        {"TIGER", 16, RunDigest<CTiger, 24>, {"rhash", "--tiger"}},
    };
    return rows;
}

void WriteRandomFile(const std::string& path, int64_t size) {
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(kBlock / 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t done = 0; done < size; done += kBlock) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), std::min<int64_t>(kBlock, size - done));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 256ll << 20;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!bench::ParseCommonOption(argv[i], size, runs)) {
            std::fprintf(stderr, "usage: %s [--size-mib=N] [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    const std::string dir = std::filesystem::temp_directory_path() / ("checksum-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/data.bin";
    WriteRandomFile(path, size);
    bench::WarmPageCache(path);

    std::printf("Checksums of a page-cached file of %lld MiB, best of %d runs each.\n", (long long)(size >> 20), runs);
    std::printf("%-12s %10s %12s %-22s %6s\n", "algorithm", "MiB/s", "ref MiB/s", "reference", "ratio");
    double slowest = 0;
    for (const Row& row : Rows()) {
        const double t = bench::BestOf(runs, [&] { row.run(path); });
        slowest = std::max(slowest, t);
        std::string refName = "-";
        double ref = -1;
        if (!row.reference.empty()) {
            std::vector<std::string> cmd = row.reference;
            cmd.push_back(path);
            ref = bench::BestCommandTime(runs, cmd);
            refName = cmd[0] + " " + cmd[cmd.size() - 2];
        }
        const double rate = bench::MiBPerSecond(size, t);
        if (ref > 0)
            std::printf("%-12s %10.0f %12.0f %-22s %6.2f\n", row.name, rate, bench::MiBPerSecond(size, ref),
                        refName.c_str(), t > 0 ? ref / t : 0);
        else
            std::printf("%-12s %10.0f %12s %-22s %6s\n", row.name, rate, "-", refName.c_str(), "-");
        std::fflush(stdout);
    }

    // The engine's run with all 17 switches: one read, one thread per algorithm.
    CTaskEngine engine;
    engine.settings.checksumFlags.fill(1);
    const double all = bench::BestOf(runs, [&] { ComputeChecksums(engine, path); });
    std::printf("all 17 switches in one run: %.2f s, the slowest alone %.2f s, ratio %.2f\n", all, slowest,
                all > 0 ? slowest / all : 0);
    std::filesystem::remove_all(dir);
    return 0;
}
