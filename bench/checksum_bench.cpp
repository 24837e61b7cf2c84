// Checksum runs of the task engine (ComputeChecksums, one switch on) over a
// page-cached file, each against `openssl dgst` or `rhash` of the same file,
// interleaved pair by pair; then the run with all 17 switches on against the
// slowest algorithm alone, interleaved too. Run by hand:
//   build-rel/bench/checksum_bench [--size-mib=256] [--runs=5]
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/task_engine.h"
#include "fixtures/test_support.h"

namespace {

constexpr int64_t kBlock = 1 << 20;

// One row per switch: the reference command ("" when no tool here computes it).
struct Row {
    int switchIndex;
    std::vector<std::string> reference;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {0, {}},
        {1, {}},
        {2, {"rhash", "--crc32"}},
        {3, {}},
        {4, {"rhash", "--crc32"}},
        {5, {}},
        {6, {}},
        {7, {"rhash", "--gost94"}},
        {8, {}},
        {9, {}},
        {10, {"rhash", "--md4"}},
        {11, {"openssl", "dgst", "-md5"}},
        {12, {"openssl", "dgst", "-sha1"}},
        {13, {"openssl", "dgst", "-sha256"}},
        {14, {"openssl", "dgst", "-sha384"}},
        {15, {"openssl", "dgst", "-sha512"}},
        {16, {"rhash", "--tiger"}},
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

// The engine's checksum run over the file with the given switches on; its log lines.
std::vector<std::string> EngineRun(const std::string& path, const std::vector<int>& switches) {
    fixtures::RecordingTarget target;
    CTaskEngine engine;
    engine.head.frameWindow = &target;
    engine.settings.ClearChecksumFlags();
    for (int s : switches) engine.settings.checksumFlags[size_t(s)] = 1;
    ComputeChecksums(engine, path);
    return target.LogTexts();
}

std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The hex digits of our log line for the switch, lower case ("" when none).
std::string OurDigest(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        const auto at = line.find(" : ");
        if (at != std::string::npos) return Lower(line.substr(at + 3));
    }
    return "";
}

// The log shows TIGER word by word from each word's most significant byte; the
// tools show the digest's bytes in order.
std::string TigerBytesInOrder(const std::string& shown) {
    std::string out;
    for (size_t w = 0; w + 16 <= shown.size(); w += 16)
        for (size_t i = 16; i >= 2; i -= 2) out += shown.substr(w + i - 2, 2);
    return out;
}

// Whether the reference tool's output holds our digest.
bool ReferenceAgrees(const std::vector<std::string>& command, const std::string& digest) {
    std::string cmd;
    for (const auto& a : command) cmd += "'" + a + "' ";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return !digest.empty() && Lower(out).find(digest) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 256ll << 20;
    int runs = 5;
    if (!bench::ParseSizeAndRuns(argc, argv, size, runs)) return 2;
    const std::string dir = std::filesystem::temp_directory_path() / ("checksum-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/data.bin";
    WriteRandomFile(path, size);
    bench::WarmPageCache(path);

    std::printf("Checksum runs of the engine over a page-cached file of %lld MiB, %d interleaved pairs.\n",
                (long long)(size >> 20), runs);
    std::printf("ratio = time(reference) / time(ours): higher is better.\n");
    std::printf("%-12s %8s %9s %-16s %6s %6s %s\n", "algorithm", "MiB/s", "ref MiB/s", "reference", "min", "median",
                "same value");
    double slowestTime = 0;
    int slowest = 0;
    for (const Row& row : Rows()) {
        const std::vector<int> on = {row.switchIndex};
        const char* name = kChecksumFlagNames[size_t(row.switchIndex)];
        std::vector<double> ratios;
        double ours = 1e300, ref = 1e300;
        if (row.reference.empty()) {
            ours = bench::BestOf(runs, [&] { EngineRun(path, on); });
            std::printf("%-12s %8.0f %9s %-16s %6s %6s\n", name, bench::MiBPerSecond(size, ours), "-", "-", "-", "-");
        } else {
            std::vector<std::string> cmd = row.reference;
            cmd.push_back(path);
            std::vector<std::string> lines;
            const bool ok = bench::InterleavedPairs(
                runs, cmd, [&] { lines = EngineRun(path, on); }, ratios, &ours, &ref);
            const bench::Spread r = bench::SpreadOf(ratios);
            const std::string refName = cmd[0] + " " + cmd[cmd.size() - 2];
            std::printf(
                "%-12s %8.0f %9.0f %-16s %6.2f %6.2f %s\n", name, bench::MiBPerSecond(size, ours),
                ok ? bench::MiBPerSecond(size, ref) : 0.0, refName.c_str(), r.min, r.median,
                ReferenceAgrees(cmd, row.switchIndex == 16 ? TigerBytesInOrder(OurDigest(lines)) : OurDigest(lines))
                    ? "yes"
                    : "no");
        }
        if (ours > slowestTime) slowestTime = ours, slowest = row.switchIndex;
        std::fflush(stdout);
    }

    // All 17 switches (one read, one thread per algorithm) against the slowest alone.
    std::vector<int> all;
    for (int i = 0; i < kChecksumCount; ++i) all.push_back(i);
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        const double alone = bench::BestOf(1, [&] { EngineRun(path, {slowest}); });
        const double together = bench::BestOf(1, [&] { EngineRun(path, all); });
        ratios.push_back(together / alone);
    }
    const bench::Spread r = bench::SpreadOf(ratios);
    std::printf(
        "all 17 switches in one run against %s alone, time(all) / time(alone), lower is better: "
        "min %.2f, median %.2f\n",
        kChecksumFlagNames[size_t(slowest)], r.min, r.median);
    std::filesystem::remove_all(dir);
    return 0;
}
