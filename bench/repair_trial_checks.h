#pragma once
// What the field trial reads from a repair's log and how it sets a repaired
// file's pictures and sound against the original's: the byte ranges the log
// names as lost, the time bounds it states, and the frames that are the
// original's, each original frame used once.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace trial {

struct ByteRange {
    uint64_t from = 0, to = 0;  // [from, to)
};

// A "may be off by up to" line: the bound holds from byte `from` on (0: everywhere).
struct StatedBound {
    uint64_t from = 0;
    double seconds = 0;
};

struct LogFacts {
    std::vector<ByteRange> named;    // every "bytes A-B" range of a line
    uint64_t unlistedBytes = 0;      // "N more ranges left out, B bytes, not listed"
    std::vector<StatedBound> bounds;
    std::vector<std::string> lossLines;  // lines that tell of something lost, skipped or dropped
    bool silenceTold = false;            // a line says silence was written
};

inline bool ReadNumber(const std::string& s, size_t& at, uint64_t& value) {
    const size_t start = at;
    value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') value = value * 10 + uint64_t(s[at++] - '0');
    return at > start;
}

// The lines of one repaired file, each "<path>: text" or a line of the job.
// The path is cut off first, so digits in it are never read as a range.
inline LogFacts ReadLog(const std::vector<std::string>& lines, const std::string& path) {
    LogFacts facts;
    for (std::string line : lines) {
        const size_t inPath = line.find(path);
        if (inPath != std::string::npos) line.erase(inPath, path.size() + (line.compare(inPath + path.size(), 2, ": ") == 0 ? 2 : 0));
        // Ranges: "bytes A-B", "bytes A-B, C-D and 3 more ranges".
        for (size_t at = line.find("bytes "); at != std::string::npos; at = line.find("bytes ", at)) {
            at += 6;
            for (;;) {
                size_t p = at;
                uint64_t a = 0, b = 0;
                if (!ReadNumber(line, p, a) || p >= line.size() || line[p] != '-') break;
                ++p;
                if (!ReadNumber(line, p, b) || b < a) break;
                facts.named.push_back({a, b});
                at = p;
                if (line.compare(at, 2, ", ") != 0 || at + 2 >= line.size() || !std::isdigit(uint8_t(line[at + 2]))) break;
                at += 2;
            }
        }
        const size_t more = line.find(" more ranges left out, ");
        if (more != std::string::npos) {
            size_t p = more + 23;
            uint64_t bytes = 0;
            if (ReadNumber(line, p, bytes)) facts.unlistedBytes += bytes;
        }
        for (size_t at = line.find("by up to "); at != std::string::npos; at = line.find("by up to ", at + 1)) {
            const double seconds = std::strtod(line.c_str() + at + 9, nullptr);
            StatedBound bound{0, seconds};
            // The bound of "the pictures and sound after byte X" starts there.
            const size_t after = line.rfind("after byte ", at);
            if (after != std::string::npos) {
                size_t p = after + 11;
                ReadNumber(line, p, bound.from);
            }
            facts.bounds.push_back(bound);
        }
        if (line.find("silence") != std::string::npos) facts.silenceTold = true;
        // A track the output does not carry is stepped over, not lost.
        const bool loss = line.find(" lost") != std::string::npos || line.find("skipped") != std::string::npos ||
                          line.find("dropped") != std::string::npos ||
                          line.find("left out,") != std::string::npos || line.find("bytes left out") != std::string::npos ||
                          line.find("ranges left out") != std::string::npos ||
                          line.find("packets the writer could not place") != std::string::npos;
        const bool none = line.rfind("0 bytes skipped", 0) == 0 || line.find(" 0 bytes skipped") != std::string::npos;
        if (loss && !none) facts.lossLines.push_back(line);
    }
    return facts;
}

inline bool Overlaps(const std::vector<ByteRange>& ranges, uint64_t from, uint64_t to) {
    for (const ByteRange& r : ranges)
        if (from < r.to && r.from < to) return true;
    return false;
}

// The sum of the bounds that hold at byte `at`: losses before it add up.
inline double BoundAt(const LogFacts& facts, uint64_t at) {
    double sum = 0;
    for (const StatedBound& b : facts.bounds)
        if (b.from <= at) sum += b.seconds;
    return sum;
}

// A frame or packet: its hash and time in seconds.
struct Timed {
    std::string hash;
    double t = 0;
};

// Pairs (original, output) of equal hashes, each frame of either side used
// once; of several equal originals, the one nearest in time.
inline std::vector<std::pair<size_t, size_t>> MatchByHash(const std::vector<Timed>& original,
                                                           const std::vector<Timed>& output) {
    std::map<std::string, std::vector<size_t>> left;
    for (size_t i = 0; i < original.size(); ++i) left[original[i].hash].push_back(i);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t o = 0; o < output.size(); ++o) {
        auto it = left.find(output[o].hash);
        if (it == left.end() || it->second.empty()) continue;
        std::vector<size_t>& free = it->second;
        size_t best = 0;
        for (size_t k = 1; k < free.size(); ++k)
            if (std::abs(original[free[k]].t - output[o].t) < std::abs(original[free[best]].t - output[o].t)) best = k;
        pairs.push_back({free[best], o});
        free.erase(free.begin() + long(best));
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace trial
