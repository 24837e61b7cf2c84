// Card trial of the camera engine, run by hand: cards made from seeds
// (bench/camera_trial_cards.h says what a card holds and what is checked),
// each scanned and exported by the fast and the deep method and set against
// the truth. One row per card, the failing cards with their seeds and what
// failed, and a summary line per check:
//   build-rel/bench/camera_trial [--generated=N] [--seed=S] [--jobs=3] [--only=TEXT] [--work=DIR] [--timeout=300]
// Each card runs in a process of its own, --jobs at once, stopped after
// --timeout seconds; its files stay in the work folder ($TMPDIR/camera_trial).
// `--generated=1 --seed=S` makes one card again. Exits 1 when a card fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/camera_trial_cards.h"

namespace fs = std::filesystem;
using camtrial::Format;

namespace {

using bench::ReadText;
using bench::Spawn;

// One card in a child: a line "FAIL\t<check>\t<what>" per failure, or "PASS".
int RunOne(uint64_t seed, const fs::path& work) {
    // The card's files go under work/card-<seed>, so running the same seed with the same work
    // folder reuses the same folder, and the card's progress log goes to stderr rather than the
    // verdict stream.
    const auto failures = camtrial::RunCard(seed, work / ("card-" + std::to_string(seed)), CAMERA_MODELS_PATH, stderr);
    for (const auto& f : failures) {
        std::string what = f.what;
        // Tabs and newlines become spaces because the parent splits this output into lines and
        // each line into tab-separated fields; a stray tab would shift the fields and a newline
        // would cut one failure into two lines.
        std::replace(what.begin(), what.end(), '\t', ' ');
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::printf("FAIL\t%s\t%s\n", f.check.c_str(), what.c_str());
    }
    // The exit code is 0 whether the card passes or fails: the parent reads the verdict from these
    // lines and uses the exit status only when no verdict line was printed.
    if (failures.empty()) std::printf("PASS\n");
    return 0;
}

struct Job {
    uint64_t seed = 0;
    std::string what;
    // 0 means not yet started; it stays above 0 once spawned, so started, running and finished
    // jobs are told apart by this and done.
    pid_t pid = 0;
    double started = 0;
    int status = -1;  // exit code; 128 + signal; -2 timed out
    bool done = false;
};

int RunAll(uint64_t seed, int generated, int jobs, const std::string& only, double timeout, const fs::path& work) {
    // Each card runs as this same program with --card=SEED, so the children are started from the
    // running executable's path as /proc reports it.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Job> all;
    for (int i = 0; i < generated; ++i) {
        // The cards are generated here only to read their descriptions for --only; the child
        // generates its card again from the seed.
        const camtrial::Card c = camtrial::Generate(seed + uint64_t(i));
        if (!only.empty() && c.what.find(only) == std::string::npos) continue;
        all.push_back({c.seed, c.what});
    }
    fs::create_directories(work / "rows");
    const double start = bench::Now();
    std::printf("Camera card trial: %zu cards from seed %" PRIu64 ", %d at once, work folder %s\n", all.size(), seed, jobs,
                work.string().c_str());
    std::fflush(stdout);
    auto rowPath = [&](const Job& j, const char* ext) { return work / "rows" / ("card-" + std::to_string(j.seed) + ext); };
    // Each pass reaps finished children, kills any past the timeout, then starts unstarted jobs
    // until jobs children run, sleeping 200 ms between passes; it ends once every job has been
    // started and none is still running.
    for (;;) {
        int running = 0;
        bool left = false;
        for (Job& j : all) {
            if (j.pid > 0 && !j.done) {
                int status = 0;
                if (::waitpid(j.pid, &status, WNOHANG) == j.pid) {
                    j.done = true;
                    // A child killed by signal 6, for example, is recorded as 134.
                    j.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                } else if (bench::Now() - j.started > timeout) {
                    ::kill(-j.pid, SIGKILL);
                    ::waitpid(j.pid, &status, 0);
                    j.done = true;
                    j.status = -2;
                }
            }
            if (j.pid > 0 && !j.done) ++running;
            if (j.pid == 0) left = true;
        }
        if (!left && running == 0) break;
        for (Job& j : all) {
            if (running >= jobs) break;
            if (j.pid != 0) continue;
            j.started = bench::Now();
            j.pid = Spawn({self, "--card=" + std::to_string(j.seed), "--work=" + work.string()},
                          rowPath(j, ".txt").string(), rowPath(j, ".err").string());
            // A failed spawn is marked done with status -4, so it is never retried and later shows
            // as "no result (exit -4)".
            if (j.pid < 0) j.done = true, j.status = -4;
            else ++running;
        }
        ::usleep(200000);
    }

    int hold = 0;
    std::map<std::string, std::vector<uint64_t>> byCheck;
    std::map<std::string, std::string> example;
    std::printf("\n");
    for (const Job& j : all) {
        std::vector<std::pair<std::string, std::string>> failures;
        bool passed = false;
        for (const std::string& line : camtrial::Lines(ReadText(rowPath(j, ".txt")))) {
            if (line == "PASS") passed = true;
            const auto f = camtrial::Fields(line, '\t');
            if (f.size() >= 3 && f[0] == "FAIL") failures.push_back({f[1], f[2]});
        }
        // Only a card that printed neither PASS nor FAIL gets a failure from its status: -2 gives
        // "timed out", 139 gives "crashed (signal 11)", and anything else gives its exit code.
        if (!passed && failures.empty())
            failures.push_back({"no result", j.status == -2 ? "timed out"
                                             : j.status >= 128 ? "crashed (signal " + std::to_string(j.status - 128) + ")"
                                                               : "no result (exit " + std::to_string(j.status) + ")"});
        if (failures.empty()) {
            ++hold;
            std::printf("  PASS %s\n", j.what.c_str());
            continue;
        }
        std::printf("  FAIL %s\n", j.what.c_str());
        std::map<std::string, bool> seen;
        for (const auto& [check, what] : failures) {
            std::printf("       %s: %s\n", check.c_str(), what.c_str());
            // seen lists a card only once under each check, even when it fails that check several
            // times; example keeps the first failure text met for each check.
            if (!seen[check]) byCheck[check].push_back(j.seed);
            seen[check] = true;
            if (!example.count(check)) example[check] = Format("seed %" PRIu64 ": %s", j.seed, what.c_str());
        }
    }
    if (!byCheck.empty()) {
        std::printf("\nFailing cards by check (make one again with --generated=1 --seed=S):\n");
        for (const auto& [check, seeds] : byCheck) {
            std::string list;
            // At most 20 seeds are printed per check, with "..." after them when there are more.
            for (size_t k = 0; k < seeds.size() && k < 20; ++k) list += (k ? " " : "") + std::to_string(seeds[k]);
            if (seeds.size() > 20) list += " ...";
            std::printf("  %s: seeds %s\n      e.g. %s\n", check.c_str(), list.c_str(), example[check].c_str());
        }
    }
    std::string perCheck;
    for (const auto& [check, seeds] : byCheck) perCheck += Format("; %s: %zu", check.c_str(), seeds.size());
    std::printf("\ngenerated: %zu cards, %d hold, %zu fail%s (%.0f s)\n", all.size(), hold, all.size() - size_t(hold),
                perCheck.c_str(), bench::Now() - start);
    std::printf("Cards and exports: %s/card-*/\n", work.string().c_str());
    // The exit is 1 if any card failed, timed out, crashed or could not be started.
    return size_t(hold) == all.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 3, generated = 10;
    double timeout = 300;
    uint64_t seed = 1, card = 0;
    std::string only;
    const char* tmp = std::getenv("TMPDIR");
    fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / "camera_trial";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* option) { return a.substr(std::strlen(option)); };
        // --jobs is raised to at least 1 and --generated to at least 0; a value that is not a
        // number makes std::stoi or std::stoull throw.
        if (a.rfind("--jobs=", 0) == 0) jobs = std::max(1, std::stoi(value("--jobs=")));
        else if (a.rfind("--only=", 0) == 0) only = value("--only=");
        else if (a.rfind("--work=", 0) == 0) work = value("--work=");
        else if (a.rfind("--timeout=", 0) == 0) timeout = std::stod(value("--timeout="));
        else if (a.rfind("--generated=", 0) == 0) generated = std::max(0, std::stoi(value("--generated=")));
        else if (a.rfind("--seed=", 0) == 0) seed = std::stoull(value("--seed="));
        else if (a.rfind("--card=", 0) == 0) card = std::stoull(value("--card="));
        else {
            std::fprintf(stderr,
                         "usage: %s [--generated=N] [--seed=S] [--jobs=N] [--only=TEXT] [--work=DIR] [--timeout=SECONDS]\n"
                         "  --generated=N  N cards from seeds S, S+1, ..., S+N-1 (10 from 1 unless given)\n"
                         "  --only=TEXT    the cards whose description holds TEXT\n",
                         argv[0]);
            // --help exits 0; any other unknown option exits 2 after the usage text.
            return a == "--help" ? 0 : 2;
        }
    }
    // The work path is made absolute before it is passed to every child and printed in the report.
    work = fs::absolute(work);
    // A nonzero --card makes this process a single-card child instead of the scheduler.
    if (card != 0) return RunOne(card, work);
    return RunAll(seed, generated, jobs, only, timeout, work);
}
