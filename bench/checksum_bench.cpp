// Throughput of each checksum algorithm over 64 MiB, fed in 1 MiB blocks as the
// export's checksum run does. Run by hand: build/bench/checksum_bench
#include <cstddef>
#include <cstdint>
#include <vector>

#include "digests/checksum_algorithms.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kBlock = 1u << 20;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kTotal);
        uint32_t x = 1;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        return d;
    }();
    return data;
}

template <typename State>
void Feed(State& s) {
    const auto& d = Data();
    for (size_t off = 0; off < d.size(); off += kBlock) s.Update(d.data() + off, uint32_t(kBlock));
}

template <typename State>
uint64_t RunCrc() {
    State s;
    Feed(s);
    return s.Final();
}

uint64_t RunGHash() {
    CGHash g;
    Feed(g);
    return g.Value3() ^ g.Value5();
}

template <typename State, size_t N>
uint64_t RunDigest() {
    State s;
    Feed(s);
    uint8_t out[N];
    s.Final(out);
    return out[0];
}

template <int N>
uint64_t RunSha512() {
    CSHA512 s;
    if (N == 48) s.Init384();
    Feed(s);
    uint8_t out[64];
    s.Final(out, N);
    return out[0];
}

struct Case {
    const char* name;
    uint64_t (*run)();
};

const Case kCases[] = {
    {"CRC16", RunCrc<CCrc16>},
    {"CRC16CCITT", RunCrc<CCrc16Ccitt>},
    {"CRC32", RunCrc<CCrc32>},
    {"FCS16", RunCrc<CFcs16>},
    {"FCS32", RunCrc<CFcs32>},
    {"GHASH32", RunGHash},
    {"GOSTHASH", RunDigest<CGOSTHash, 32>},
    {"HAVAL5-256", RunDigest<CHaval, 32>},
    {"MD2", RunDigest<CMD2, 16>},
    {"MD4", RunDigest<CMD4, 16>},
    {"MD5", RunDigest<CMD5, 16>},
    {"SHA1", RunDigest<CSHA1, 20>},
    {"SHA256", RunDigest<CSHA256, 32>},
    {"SHA384", RunSha512<48>},
    {"SHA512", RunSha512<64>},
    {"TIGER", RunDigest<CTiger, 24>},
};

}  // namespace

#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    Data();
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(c.name, [run = c.run](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(run());
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
#else
#include <chrono>
#include <cstdio>

// Without Google Benchmark: one timed pass per algorithm.
int main() {
    Data();
    for (const Case& c : kCases) {
        const auto start = std::chrono::steady_clock::now();
        volatile uint64_t sink = c.run();
        (void)sink;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-12s %8.1f MiB/s\n", c.name, double(kTotal >> 20) / s);
    }
    return 0;
}
#endif
