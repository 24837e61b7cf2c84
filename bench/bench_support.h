#pragma once
// Timing helpers shared by the benchmark programs: wall time of our code and of a
// reference tool run on the same page-cached file, and the process's peak memory.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"

extern char** environ;

namespace bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shortest wall time of `runs` calls of f.
template <class F>
double BestOf(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = Now();
        f();
        const double t = Now() - start;
        if (t < best) best = t;
    }
    return best;
}

// Wall time of one run of a command (looked up in PATH) with its output thrown
// away; -1 when it could not be started or failed.
inline double TimeCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = Now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Now() - start;
}

// The shortest of `runs` timings of a command; -1 when any run failed.
inline double BestCommandTime(int runs, const std::vector<std::string>& args) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t = TimeCommand(args);
        if (t < 0) return -1;
        if (t < best) best = t;
    }
    return best;
}

// Writes the file's dirty pages out, so no write-back runs during the timing,
// and reads it once so that the timed runs find it in the page cache.
inline void WarmPageCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    }
}

// Resident memory of this process in KiB: now, and the peak since the last reset
// (the reset needs Linux 4.0).
inline int64_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    return -1;
}
inline int64_t RssKiB() { return StatusKiB("VmRSS:"); }
inline int64_t PeakRssKiB() { return StatusKiB("VmHWM:"); }
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory of f run in a child process, in KiB above the child's
// resident memory when it started f; -1 when the child failed. The child first
// hands the heap pages the parent freed back, so that f's growth cannot hide in
// them.
template <class F>
int64_t ChildPeakKiB(F&& f) {
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        const int64_t base = RssKiB();
        ResetPeakRss();
        f();
        const int64_t growth = PeakRssKiB() - base;
        const bool sent = ::write(fds[1], &growth, sizeof growth) == ssize_t(sizeof growth);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    int64_t growth = -1;
    if (pid < 0 || ::read(fds[0], &growth, sizeof growth) != ssize_t(sizeof growth)) growth = -1;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return growth;
}

// The options every benchmark takes: --size-mib=N and --runs=N. False when the
// argument is neither.
inline bool ParseCommonOption(const std::string& arg, int64_t& size, int& runs) {
    if (arg.rfind("--size-mib=", 0) == 0) {
        size = std::max<int64_t>(1, std::stoll(arg.substr(11))) << 20;
        return true;
    }
    if (arg.rfind("--runs=", 0) == 0) {
        runs = std::max(1, std::stoi(arg.substr(7)));
        return true;
    }
    return false;
}

// A command line of only --size-mib=N and --runs=N; prints the usage and gives
// false on anything else.
inline bool ParseSizeAndRuns(int argc, char** argv, int64_t& size, int& runs) {
    for (int i = 1; i < argc; ++i) {
        if (!ParseCommonOption(argv[i], size, runs)) {
            std::fprintf(stderr, "usage: %s [--size-mib=N] [--runs=N]\n", argv[0]);
            return false;
        }
    }
    return true;
}

// Min and median of per-pair ratios (0 when there is none).
struct Spread {
    double min = 0;
    double median = 0;
};
inline Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

// Wall time of `pairs` pairs of runs, reference first and ours second in each, so
// that both see the same load of the machine; ratio of each pair is
// time(reference) / time(ours), higher is better. False when a reference run failed.
template <class Ours>
bool InterleavedPairs(int pairs, const std::vector<std::string>& reference, Ours&& ours, std::vector<double>& ratios,
                      double* bestOurs = nullptr, double* bestReference = nullptr) {
    for (int i = 0; i < pairs; ++i) {
        const double r = TimeCommand(reference);
        if (r < 0) return false;
        const double start = Now();
        ours();
        const double t = Now() - start;
        ratios.push_back(t > 0 ? r / t : 0);
        if (bestOurs) *bestOurs = std::min(*bestOurs, t);
        if (bestReference) *bestReference = std::min(*bestReference, r);
    }
    return true;
}

inline double MiBPerSecond(int64_t bytes, double seconds) {
    return seconds > 0 ? double(bytes) / 1048576.0 / seconds : 0;
}

// Starts `args` with stdin from /dev/null and stdout, stderr into the two
// files, in a process group of its own so that a run that hangs is stopped
// with its children; -1 if it could not start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// A whole text file; empty where it does not read.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites the top-level "moov" box with zeros; false when there is none.
inline bool ZeroMovieHeader(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    uint8_t head[16];
    uint64_t at = 0;
    bool done = false;
    while (!done && fseeko(f, off_t(at), SEEK_SET) == 0 && std::fread(head, 1, 16, f) == 16) {
        uint64_t box = ReadBE32(head);
        if (box == 1) box = ReadBE64(head + 8);
        if (box < 8) break;
        if (std::memcmp(head + 4, "moov", 4) == 0) {
            const std::vector<uint8_t> zeros(size_t(box), 0);
            done = fseeko(f, off_t(at), SEEK_SET) == 0 && std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
        }
        at += box;
    }
    return std::fclose(f) == 0 && done;
}

}  // namespace bench
