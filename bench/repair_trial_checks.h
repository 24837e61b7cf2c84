#pragma once
// What the field trial reads from a repair's log and how it sets a repaired
// file's pictures and sound against the original's: the byte ranges the log
// names as lost, the time bounds it states, the losses and silence it tells,
// and the frames that are the original's, each original frame used once.
// Each check gives what it found wrong, so a wrong repair fails the trial.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trial {

struct ByteRange {
    uint64_t from = 0, to = 0;  // [from, to)
};

// A "may be off by up to" line: the bound holds from byte `from` on (0:
// everywhere); a sound count's bound holds for sound only.
struct StatedBound {
    uint64_t from = 0;
    double seconds = 0;
    bool sound = false;
};

// A "silence written" line: its length, and its places on the sound's
// clock where the line lists them.
struct SilenceTold {
    double seconds = 0;
    std::vector<std::pair<double, double>> at;
    bool more = false;  // "and N more places"
};

struct LogFacts {
    std::vector<ByteRange> named;    // every "bytes A-B" range of a line
    uint64_t unlistedBytes = 0;      // "N more ranges left out, B bytes, not listed"
    std::vector<StatedBound> bounds;
    std::vector<std::string> lossLines;  // lines that tell of something lost, skipped or dropped
    std::vector<SilenceTold> silence;
    uint64_t picturesTold = 0;     // "video track lost about N pictures"
    uint64_t soundFramesTold = 0;  // "<sound> lost about N frames", all tracks
    double soundCountOff = 0;      // the largest "the count may be off by up to" of those lines
    double pictureCountOff = 0;    // the same, of the pictures' line
    // "from frame N on, the K frames are another recording's": N (decoding
    // order of the output); UINT64_MAX where no line says so.
    uint64_t otherFrom = UINT64_MAX;
    // "the sound starts about S s after (before) the first picture kept":
    // S, negative before; NaN where no line says so.
    double soundStart = std::numeric_limits<double>::quiet_NaN();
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
            StatedBound bound{0, seconds, at >= 21 && line.compare(at - 21, 21, "the count may be off ") == 0};
            // The pictures' count's bound is of the count alone (pictureCountOff).
            if (bound.sound && line.find("video track lost about ") != std::string::npos) continue;
            // The bound of "the pictures and sound after byte X" starts there.
            const size_t after = line.rfind("after byte ", at);
            if (after != std::string::npos) {
                size_t p = after + 11;
                ReadNumber(line, p, bound.from);
            }
            facts.bounds.push_back(bound);
        }
        const size_t silence = line.find(" s of silence written");
        if (silence != std::string::npos) {
            SilenceTold told;
            size_t start = silence;
            while (start > 0 && (std::isdigit(uint8_t(line[start - 1])) || line[start - 1] == '.')) --start;
            told.seconds = std::strtod(line.c_str() + start, nullptr);
            // "at 1.000-1.500 s, 3.000-3.100 s and 2 more places of <output>"
            size_t at = line.find(" at ", silence);
            if (at != std::string::npos) {
                at += 4;
                for (;;) {
                    char* end = nullptr;
                    const double from = std::strtod(line.c_str() + at, &end);
                    if (end == line.c_str() + at || *end != '-') break;
                    const char* q = end + 1;
                    const double to = std::strtod(q, &end);
                    if (end == q || line.compare(size_t(end - line.c_str()), 2, " s") != 0) break;
                    told.at.push_back({from, to});
                    at = size_t(end - line.c_str()) + 2;
                    if (line.compare(at, 2, ", ") != 0) break;
                    at += 2;
                }
                told.more = line.compare(at, 5, " and ") == 0 && line.find(" more places", at) != std::string::npos;
            }
            facts.silence.push_back(told);
        }
        // "video track lost about 8 pictures (0.32 s)", "sound track 1 lost about 17 frames (0.36 s) ...".
        const size_t about = line.find(" lost about ");
        if (about != std::string::npos) {
            size_t p = about + 12;
            uint64_t n = 0;
            if (ReadNumber(line, p, n)) {
                if (line.compare(p, 8, " picture") == 0 && line.find("video track lost") != std::string::npos) {
                    facts.picturesTold += n;
                    const size_t off = line.find("the count may be off by up to ", p);
                    if (off != std::string::npos)
                        facts.pictureCountOff = std::max(facts.pictureCountOff, std::strtod(line.c_str() + off + 30, nullptr));
                } else if (line.compare(p, 6, " frame") == 0) {
                    facts.soundFramesTold += n;
                    const size_t off = line.find("the count may be off by up to ", p);
                    if (off != std::string::npos)
                        facts.soundCountOff = std::max(facts.soundCountOff, std::strtod(line.c_str() + off + 30, nullptr));
                }
            }
        }
        const size_t starts = line.find("the sound starts about ");
        if (starts != std::string::npos) {
            char* end = nullptr;
            const double seconds = std::strtod(line.c_str() + starts + 23, &end);
            if (end != nullptr && std::strncmp(end, " s after ", 9) == 0) facts.soundStart = seconds;
            if (end != nullptr && std::strncmp(end, " s before ", 10) == 0) facts.soundStart = -seconds;
        }
        const size_t other = line.find("from frame ");
        if (other != std::string::npos && line.find(" are another recording's", other) != std::string::npos) {
            size_t p = other + 11;
            uint64_t n = 0;
            if (ReadNumber(line, p, n)) facts.otherFrom = std::min(facts.otherFrom, n);
        }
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

// The order in which the original's packets, at `spans` [from, to) of the
// damaged file, take the output's copies of their bytes: packets of equal
// bytes (a still scene's) cannot tell which of them was written, so those
// outside every named range go first, and a copy missing is one a line
// names where one can be.
inline std::vector<size_t> CopiesTakenInOrder(const std::vector<ByteRange>& named,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    std::vector<size_t> order, inNamed;
    for (size_t i = 0; i < spans.size(); ++i)
        (Overlaps(named, spans[i].first, spans[i].second) ? inNamed : order).push_back(i);
    order.insert(order.end(), inNamed.begin(), inNamed.end());
    return order;
}

// The sum of the bounds that hold at byte `at` for pictures (or sound):
// losses before it add up.
inline double BoundAt(const LogFacts& facts, uint64_t at, bool sound = false) {
    double sum = 0;
    for (const StatedBound& b : facts.bounds)
        if (b.from <= at && (sound || !b.sound)) sum += b.seconds;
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

// The pictures the repair counts clean ("decode cleanly", 1 in `counted`,
// one per stored picture in decoding order at `sampleTimes`) that are not the
// original's picture at their place: shown at no time, not one of the
// original's, or farther from its original time than `allowed` (per original
// picture). A count the sizes do not fit is wrong as a whole.
inline uint64_t CleanButNotExact(const std::vector<uint8_t>& counted, const std::vector<double>& sampleTimes,
                                 const std::vector<Timed>& original, const std::vector<Timed>& output,
                                 const std::vector<double>& allowed) {
    uint64_t clean = 0;
    for (uint8_t c : counted) clean += c == 1 ? 1 : 0;
    if (counted.size() != sampleTimes.size() || allowed.size() != original.size()) return clean;
    std::map<long long, size_t> shownAt;
    for (size_t k = 0; k < output.size(); ++k) shownAt.emplace(std::llround(output[k].t * 1e4), k);
    std::map<size_t, size_t> originalOf;
    for (const auto& [o, k] : MatchByHash(original, output)) originalOf[k] = o;
    uint64_t wrong = 0;
    for (size_t i = 0; i < counted.size(); ++i) {
        if (counted[i] != 1) continue;
        const auto shown = shownAt.find(std::llround(sampleTimes[i] * 1e4));
        if (shown == shownAt.end()) {
            ++wrong;
            continue;
        }
        const auto o = originalOf.find(shown->second);
        if (o == originalOf.end() || std::abs(output[shown->second].t - original[o->second].t) > allowed[o->second])
            ++wrong;
    }
    return wrong;
}

// What a line naming another recording from output picture `from` on
// (decoding order) answers for, where it is true: the picture it names is
// one of the other recording's (`foreign`). Then the other recording's
// pictures written from there on are told, and so are the original's
// pictures stored after the last of its own the output holds before there,
// which the other recording took the place of. `firstOriginal`: the index
// (file order of the original) from which missing pictures are told;
// SIZE_MAX where the line is absent or untrue.
inline size_t OtherRecordingToldFrom(uint64_t from, const std::vector<std::string>& outputHashes,
                                     const std::vector<std::string>& originalHashes,
                                     const std::set<std::string>& foreign) {
    if (from >= outputHashes.size() || !foreign.count(outputHashes[from])) return SIZE_MAX;
    // Equal pictures (a still one's) stand for the earliest of the
    // original's not yet taken: the output keeps the file's order.
    std::map<std::string, std::vector<size_t>> at;
    for (size_t i = originalHashes.size(); i-- > 0;) at[originalHashes[i]].push_back(i);
    size_t first = 0;
    for (size_t k = 0; k < from; ++k) {
        const auto it = at.find(outputHashes[k]);
        if (it == at.end() || it->second.empty()) continue;
        first = std::max(first, it->second.back() + 1);
        it->second.pop_back();
    }
    return first;
}

// Sound packets written that are not the original's (each original used
// once) and lie in no stretch of silence a line names, or beyond the length
// those lines state. `frame`: seconds a packet plays.
inline uint64_t SoundNotOriginal(const std::vector<Timed>& original, const std::vector<Timed>& output, double frame,
                                 const std::vector<SilenceTold>& silence) {
    std::vector<bool> matched(output.size(), false);
    for (const auto& [o, k] : MatchByHash(original, output)) matched[k] = true;
    double listed = 0, stated = 0;
    bool more = false;
    for (const SilenceTold& s : silence) {
        stated += s.seconds;
        more = more || s.more;
        for (const auto& [from, to] : s.at) listed += to - from;
    }
    const double eps = 0.002;
    double unlisted = more ? std::max(0.0, stated - listed) : 0;
    double written = 0;
    uint64_t wrong = 0;
    for (size_t k = 0; k < output.size(); ++k) {
        if (matched[k]) continue;
        written += frame;
        bool inPlace = false;
        for (const SilenceTold& s : silence)
            for (const auto& [from, to] : s.at) inPlace = inPlace || (output[k].t >= from - eps && output[k].t + frame <= to + eps);
        if (!inPlace && unlisted + eps >= frame) {
            unlisted -= frame;
            inPlace = true;
        }
        if (!inPlace || written > stated + eps) ++wrong;
    }
    return wrong;
}

// Fixed-size sound (`original` and `output`, each track's samples in order;
// `packets` the original's, in the order their bytes follow, each with its
// time and size): which packets the output holds. The muxer packs samples
// into chunks as it likes, so a packet is kept where its bytes lie either at
// the same place of the sample order (no gap before it in either file) or at
// its time on the output's clock (silence written before it where the file's
// own times leave a gap), or within `allowed` seconds of it (per packet,
// the bound a line states there; none where empty). `outputStart`: the time
// of the output's first sample; `rate`: samples a second; `sampleBytes`:
// bytes a sample.
inline std::vector<bool> FixedSoundKept(const std::string& original, const std::string& output,
                                        const std::vector<Timed>& packets, const std::vector<uint32_t>& sizes,
                                        double outputStart, double rate, size_t sampleBytes,
                                        const std::vector<double>& allowed = {}) {
    std::vector<bool> kept(packets.size(), false);
    if (sizes.size() != packets.size() || sampleBytes == 0 || rate <= 0) return kept;
    size_t at = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const size_t n = sizes[i];
        if (at + n <= original.size()) {
            if (at + n <= output.size()) kept[i] = original.compare(at, n, output, at, n) == 0;
            const double offset = std::round((packets[i].t - outputStart) * rate);
            if (!kept[i] && offset >= 0) {
                const size_t there = size_t(offset) * sampleBytes;
                kept[i] = there + n <= output.size() && original.compare(at, n, output, there, n) == 0;
            }
            // Moved within the bound a line states for it (sound placed by
            // an estimate): its bytes whole, on whole samples, that near.
            const double bound = i < allowed.size() ? allowed[i] : 0;
            if (!kept[i] && bound > 0 && n > 0) {
                const double from = std::max(0.0, std::floor((packets[i].t - bound - outputStart) * rate));
                const double to = std::ceil((packets[i].t + bound - outputStart) * rate);
                const std::string_view piece = std::string_view(original).substr(at, n);
                for (size_t there = output.find(piece, size_t(from) * sampleBytes);
                     !kept[i] && there != std::string::npos && double(there / sampleBytes) <= to;
                     there = output.find(piece, there + 1))
                    kept[i] = there % sampleBytes == 0;
            }
        }
        at += n;
    }
    return kept;
}

// Bytes of fixed-size sound written (`output`, the track's samples in order)
// that are neither the original's (`original`) nor silence: blocks of
// `block` bytes at the output's block boundaries, each looked for at every
// sample (`sampleBytes`) of the original; a block of one repeated byte is
// silence. A block that straddles a seam between the original's sound and
// silence matches neither, so only runs of three or more such blocks count.
inline uint64_t ForeignSoundBytes(const std::string& original, const std::string& output, size_t sampleBytes,
                                  size_t block = 32) {
    if (sampleBytes == 0 || block == 0 || output.size() < block) return 0;
    std::set<std::string_view> known;
    for (size_t at = 0; at + block <= original.size(); at += sampleBytes) known.insert(std::string_view(original).substr(at, block));
    uint64_t foreign = 0, run = 0;
    for (size_t at = 0; at + block <= output.size(); at += block) {
        const std::string_view b = std::string_view(output).substr(at, block);
        const bool silent = b.find_first_not_of(b[0]) == std::string_view::npos;
        if (silent || known.count(b)) {
            if (run >= 3) foreign += run * block;
            run = 0;
        } else {
            ++run;
        }
    }
    if (run >= 3) foreign += run * block;
    return foreign;
}

// A count of pictures or frames told lost against the truth: at least `least`
// (wholly inside the damage) and at most `most` (touched by it). A loss where
// none happened is wrong whatever the bound; otherwise the count may miss the
// truth by as many as `bound` seconds hold at `frame` seconds each. "" when it
// holds, and where no count is told (what is missing must then be named).
inline std::string LossCountFault(const char* what, uint64_t told, uint64_t least, uint64_t most, double bound,
                                  double frame) {
    char text[200];
    if (told == 0) return "";
    if (most == 0) {
        std::snprintf(text, sizeof text, "%llu %s told lost where none was", (unsigned long long)told, what);
        return text;
    }
    const uint64_t off = told < least ? least - told : told > most ? told - most : 0;
    const uint64_t allowed = frame > 0 ? uint64_t(std::floor(bound / frame + 1e-6)) : 0;
    if (off <= allowed) return "";
    std::snprintf(text, sizeof text, "%llu %s told lost for %llu-%llu, bound %.2f s", (unsigned long long)told, what,
                  (unsigned long long)least, (unsigned long long)most, bound);
    return text;
}

// Whether a sample (units behind 4-byte lengths) refreshes the decoder: an
// H.264 IDR slice or an SEI that opens with a recovery point, an H.265
// random access picture. A muxer marks other intra pictures as keys too.
inline bool RefreshesDecoder(const uint8_t* b, size_t n, bool hevc) {
    for (size_t at = 0; n - at >= 5;) {
        const size_t len = (size_t(b[at]) << 24) | (size_t(b[at + 1]) << 16) | (size_t(b[at + 2]) << 8) | b[at + 3];
        if (len == 0 || len > n - at - 4) break;
        const uint8_t* u = b + at + 4;
        const uint8_t type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        if (hevc ? type >= 16 && type <= 21 : type == 5) return true;
        if (!hevc && type == 6 && len >= 2 && u[1] == 6) return true;
        at += 4 + len;
    }
    return false;
}

}  // namespace trial
