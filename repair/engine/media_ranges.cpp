#include "repair/engine/media_ranges.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/mp4_boxes.h"
#include "common/bytes.h"
#include "media/mapped_file.h"

namespace {

// Top-level boxes a camera or muxer writes; a search for the next box after
// a break looks for these.
constexpr std::array<uint32_t, 11> kTopTypes = {
    BoxType("mdat"), BoxType("moof"), BoxType("moov"), BoxType("free"), BoxType("skip"), BoxType("wide"),
    BoxType("mfra"), BoxType("styp"), BoxType("sidx"), BoxType("ftyp"), BoxType("uuid"),
};

bool KnownType(uint32_t type) {
    for (uint32_t t : kTopTypes)
        if (t == type) return true;
    return false;
}

bool PrintableType(uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = uint8_t(type >> (8 * i));
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

struct BoxHeader {
    uint32_t type = 0;
    size_t header = 0;
    size_t size = 0;  // clipped to the file
    bool clipped = false;
    bool unsized = false;  // its size field says it runs to the end of the file
};

// The box header at `at`, when it reads well: a printable type and a size
// that holds its header; one cut by the end of the file has a known type.
bool HeaderAt(const uint8_t* d, size_t n, size_t at, BoxHeader& out) {
    uint32_t type = 0;
    TopBoxPlace p;
    if (!BoxHeaderAt(d, n, at, type, p)) return false;
    // Only media data runs to the end of the file unsized.
    if ((p.unsized && type != BoxType("mdat")) || !PrintableType(type)) return false;
    if (p.clipped && !KnownType(type)) return false;
    out.type = type;
    out.header = p.header;
    out.size = p.size;
    out.clipped = p.clipped;
    out.unsized = p.unsized;
    return true;
}

constexpr size_t kStopStep = size_t(1) << 20;

bool Stopped(const std::atomic<int32_t>* stop) { return stop && stop->load(std::memory_order_relaxed) != 0; }

// The first non-zero byte in [from, n), or `n`; zeros are read eight at a time.
size_t FirstNonZero(const uint8_t* d, size_t from, size_t n, const std::atomic<int32_t>* stop) {
    size_t q = from;
    while (n - q >= 8) {
        uint64_t word;
        std::memcpy(&word, d + q, 8);
        if (word != 0) break;
        q += 8;
        if ((q & (kStopStep - 1)) < 8 && Stopped(stop)) return n;
    }
    while (q < n && d[q] == 0) ++q;
    return q;
}

// One past the last non-zero byte in [from, end), or `from`.
size_t EndOfNonZero(const uint8_t* d, size_t from, size_t end) {
    size_t q = end;
    while (q - from >= 8) {
        uint64_t word;
        std::memcpy(&word, d + q - 8, 8);
        if (word != 0) break;
        q -= 8;
    }
    while (q > from && d[q - 1] == 0) --q;
    return q;
}

// The next place at or after `from` where a known top-level box starts, or `n`.
size_t NextBox(const uint8_t* d, size_t n, size_t from, const std::atomic<int32_t>* stop) {
    for (size_t q = from; q < n && n - q >= 8; ++q) {
        if ((q & (kStopStep - 1)) == 0 && Stopped(stop)) return n;
        BoxHeader h;
        if (KnownType(ReadLE32(d + q + 4)) && HeaderAt(d, n, q, h)) return q;
    }
    return n;
}

// The child box of type `type` in [at, end), or false.
bool ChildBox(const uint8_t* d, size_t at, size_t end, uint32_t type, size_t& begin, size_t& size) {
    while (end - at >= 8) {
        const size_t n = ReadBE32(d + at);
        if (n < 8 || n > end - at) return false;
        if (ReadLE32(d + at + 4) == type) {
            begin = at;
            size = n;
            return true;
        }
        at += n;
    }
    return false;
}

// Where a whole fragment starts inside a fragment's media data [from, to):
// a "moof" box with its "mfhd" and a "traf" that read whole, right followed
// by a "mdat" header (another fragment's bytes written over these), or `to`.
size_t FragmentInside(const uint8_t* d, size_t n, size_t from, size_t to, const std::atomic<int32_t>* stop) {
    static const uint8_t kMoof[4] = {'m', 'o', 'o', 'f'};
    for (size_t q = from + 4; q + 4 <= to;) {
        const void* hit = std::memchr(d + q, 'm', to - q - 3);
        if (hit == nullptr) return to;
        q = size_t(static_cast<const uint8_t*>(hit) - d);
        if (Stopped(stop)) return to;
        if (std::memcmp(d + q, kMoof, 4) != 0) {
            ++q;
            continue;
        }
        const size_t at = q - 4;
        ++q;
        BoxHeader moof, data;
        if (!HeaderAt(d, n, at, moof) || moof.type != BoxType("moof") || moof.clipped || moof.header != 8) continue;
        if (!HeaderAt(d, n, at + moof.size, data) || data.type != BoxType("mdat")) continue;
        size_t box = 0, boxSize = 0;
        if (!ChildBox(d, at + 8, at + moof.size, BoxType("mfhd"), box, boxSize) || boxSize < 16) continue;
        if (!ChildBox(d, at + 8, at + moof.size, BoxType("traf"), box, boxSize)) continue;
        return at;
    }
    return to;
}

// The size of the first sample when the fragment header at `moof` holds one
// track's samples alone, lying back to back over [begin, end); 0 otherwise.
uint32_t OneTrackFirst(const uint8_t* d, size_t moof, size_t moofSize, size_t begin, size_t end, uint32_t& samples,
                       int64_t& time, std::vector<uint32_t>& durations) {
    const size_t moofEnd = moof + moofSize;
    size_t traf = 0, trafSize = 0;
    if (!ChildBox(d, moof + 8, moofEnd, BoxType("traf"), traf, trafSize)) return 0;
    size_t other = 0, otherSize = 0;
    if (ChildBox(d, traf + trafSize, moofEnd, BoxType("traf"), other, otherSize)) return 0;
    size_t tfhd = 0, tfhdSize = 0, trun = 0, trunSize = 0;
    if (!ChildBox(d, traf + 8, traf + trafSize, BoxType("tfhd"), tfhd, tfhdSize) || tfhdSize < 16) return 0;
    if (!ChildBox(d, traf + 8, traf + trafSize, BoxType("trun"), trun, trunSize) || trunSize < 16) return 0;
    // One run only: a second one may lie elsewhere.
    if (ChildBox(d, trun + trunSize, traf + trafSize, BoxType("trun"), other, otherSize)) return 0;
    size_t tfdt = 0, tfdtSize = 0;
    if (ChildBox(d, traf + 8, traf + trafSize, BoxType("tfdt"), tfdt, tfdtSize) && tfdtSize >= 16) {
        const bool wide = d[tfdt + 8] == 1;
        if (!wide || tfdtSize >= 20) {
            const uint64_t t = wide ? ReadBE64(d + tfdt + 12) : ReadBE32(d + tfdt + 12);
            if (t < (uint64_t(1) << 62)) time = int64_t(t);
        }
    }
    const uint32_t hf = ReadBE32(d + tfhd + 8) & 0xFFFFFF;
    size_t q = tfhd + 16;
    uint64_t base = moof;
    uint32_t defaultSize = 0, defaultDuration = 0;
    if (hf & 0x1) {
        if (q + 8 > tfhd + tfhdSize) return 0;
        base = ReadBE64(d + q);
        q += 8;
    }
    if (hf & 0x2) q += 4;
    if (hf & 0x8) {
        if (q + 4 > tfhd + tfhdSize) return 0;
        defaultDuration = ReadBE32(d + q);
        q += 4;
    }
    if (hf & 0x10) {
        if (q + 4 > tfhd + tfhdSize) return 0;
        defaultSize = ReadBE32(d + q);
    }
    const uint32_t rf = ReadBE32(d + trun + 8) & 0xFFFFFF;
    const uint64_t count = ReadBE32(d + trun + 12);
    q = trun + 16;
    if (rf & 0x1) {
        if (q + 4 > trun + trunSize) return 0;
        if (base + uint64_t(int64_t(int32_t(ReadBE32(d + q)))) != begin) return 0;
        q += 4;
    }
    if (rf & 0x4) q += 4;
    const size_t each = 4 * ((rf & 0x100 ? 1 : 0) + (rf & 0x200 ? 1 : 0) + (rf & 0x400 ? 1 : 0) + (rf & 0x800 ? 1 : 0));
    if (count == 0 || (!(rf & 0x200) && defaultSize == 0) || q > trun + trunSize ||
        (each > 0 && count > (trun + trunSize - q) / each))
        return 0;
    uint64_t total = 0, written = 0;
    uint32_t first = 0;
    std::vector<uint32_t> lasts;
    const bool timed = (rf & 0x100) || defaultDuration > 0;
    for (uint64_t i = 0; each > 0 && i < count; ++i, q += each) {
        const uint32_t size = rf & 0x200 ? ReadBE32(d + q + (rf & 0x100 ? 4 : 0)) : defaultSize;
        if (i == 0) first = size;
        total += size;
        // An entry of zero bytes lists no sample.
        written += size > 0 ? 1 : 0;
        if (timed) lasts.push_back(rf & 0x100 ? ReadBE32(d + q) : defaultDuration);
    }
    if (each == 0) total = count * uint64_t(defaultSize), first = defaultSize, written = count;
    samples = uint32_t(written);
    if (total != end - begin) return 0;
    if (each == 0 && timed) lasts.assign(count, defaultDuration);
    // Durations only where every entry lists a sample.
    if (written == count) durations = std::move(lasts);
    return first;
}

// The sequence number of the fragment header at `moof`, and the track id
// and decode time of its first track.
void ReadFragmentPlace(const uint8_t* d, size_t moof, size_t moofSize, MediaRange& out) {
    const size_t moofEnd = moof + moofSize;
    out.fragmentAt = moof;
    size_t box = 0, boxSize = 0;
    if (ChildBox(d, moof + 8, moofEnd, BoxType("mfhd"), box, boxSize) && boxSize >= 16)
        out.sequence = int64_t(ReadBE32(d + box + 12));
    size_t traf = 0, trafSize = 0;
    if (!ChildBox(d, moof + 8, moofEnd, BoxType("traf"), traf, trafSize)) return;
    if (ChildBox(d, traf + 8, traf + trafSize, BoxType("tfhd"), box, boxSize) && boxSize >= 16)
        out.firstTrack = ReadBE32(d + box + 12);
    if (!ChildBox(d, traf + 8, traf + trafSize, BoxType("tfdt"), box, boxSize) || boxSize < 16) return;
    const bool wide = d[box + 8] == 1;
    if (wide && boxSize < 20) return;
    const uint64_t t = wide ? ReadBE64(d + box + 12) : ReadBE32(d + box + 12);
    if (t < (uint64_t(1) << 62)) out.firstTime = int64_t(t);
}

// Each track's run the fragment header at `moof` lists, where its boxes read
// whole and the run lies in the file (`n` bytes); a track with more than one
// run is left out.
std::vector<FragmentRun> ReadFragmentRuns(const uint8_t* d, size_t n, size_t moof, size_t moofSize) {
    std::vector<FragmentRun> runs;
    const size_t moofEnd = moof + moofSize;
    for (size_t at = moof + 8, traf = 0, trafSize = 0;
         ChildBox(d, at, moofEnd, BoxType("traf"), traf, trafSize); at = traf + trafSize) {
        const size_t trafEnd = traf + trafSize;
        size_t tfhd = 0, tfhdSize = 0, trun = 0, trunSize = 0, other = 0, otherSize = 0;
        if (!ChildBox(d, traf + 8, trafEnd, BoxType("tfhd"), tfhd, tfhdSize) || tfhdSize < 16) continue;
        if (!ChildBox(d, traf + 8, trafEnd, BoxType("trun"), trun, trunSize) || trunSize < 16) continue;
        if (ChildBox(d, trun + trunSize, trafEnd, BoxType("trun"), other, otherSize)) continue;
        FragmentRun run;
        run.track = ReadBE32(d + tfhd + 12);
        size_t tfdt = 0, tfdtSize = 0;
        if (ChildBox(d, traf + 8, trafEnd, BoxType("tfdt"), tfdt, tfdtSize) && tfdtSize >= 16) {
            const bool wide = d[tfdt + 8] == 1;
            if (!wide || tfdtSize >= 20) {
                const uint64_t t = wide ? ReadBE64(d + tfdt + 12) : ReadBE32(d + tfdt + 12);
                if (t < (uint64_t(1) << 62)) run.decode = int64_t(t);
            }
        }
        const uint32_t hf = ReadBE32(d + tfhd + 8) & 0xFFFFFF;
        size_t q = tfhd + 16;
        uint64_t base = moof;
        uint32_t defaultDuration = 0, defaultSize = 0;
        const size_t tfhdEnd = tfhd + tfhdSize;
        if (hf & 0x1) {
            if (q + 8 > tfhdEnd) continue;
            base = ReadBE64(d + q);
            q += 8;
        }
        if (hf & 0x2) q += 4;
        if (hf & 0x8) {
            if (q + 4 > tfhdEnd) continue;
            defaultDuration = ReadBE32(d + q);
            q += 4;
        }
        if (hf & 0x10) {
            if (q + 4 > tfhdEnd) continue;
            defaultSize = ReadBE32(d + q);
        }
        const uint8_t version = d[trun + 8];
        const uint32_t rf = ReadBE32(d + trun + 8) & 0xFFFFFF;
        const uint64_t count = ReadBE32(d + trun + 12);
        const size_t trunEnd = trun + trunSize;
        q = trun + 16;
        // Without a data offset the run's place follows the track before:
        // not known here.
        uint64_t place = n;
        if (rf & 0x1) {
            if (q + 4 > trunEnd) continue;
            place = base + uint64_t(int64_t(int32_t(ReadBE32(d + q))));
            q += 4;
        }
        if (rf & 0x4) q += 4;
        const size_t each =
            4 * ((rf & 0x100 ? 1 : 0) + (rf & 0x200 ? 1 : 0) + (rf & 0x400 ? 1 : 0) + (rf & 0x800 ? 1 : 0));
        if (count == 0 || q > trunEnd || (each > 0 && count > (trunEnd - q) / each)) continue;
        if (!(rf & 0x200) && (defaultSize == 0 || count > n / defaultSize)) continue;
        if (place < n) run.at = size_t(place);
        run.count = uint32_t(count);
        const bool timed = (rf & 0x100) || defaultDuration > 0;
        int64_t time = 0, shown = INT64_MAX;
        uint32_t written = 0;
        for (uint64_t i = 0; i < count; ++i, q += each) {
            size_t f = q;
            const uint32_t duration = rf & 0x100 ? ReadBE32(d + f) : defaultDuration;
            f += rf & 0x100 ? 4 : 0;
            const uint32_t size = rf & 0x200 ? ReadBE32(d + f) : defaultSize;
            f += (rf & 0x200 ? 4 : 0) + (rf & 0x400 ? 4 : 0);
            // Offsets are signed in version 1.
            const int64_t offset =
                rf & 0x800 ? (version == 1 ? int64_t(int32_t(ReadBE32(d + f))) : int64_t(ReadBE32(d + f))) : 0;
            if (i == 0) run.firstSize = size;
            written += size > 0 ? 1 : 0;
            if (timed) run.durations.push_back(duration);
            shown = std::min(shown, time + offset);
            time += duration;
        }
        run.firstShown = shown;
        // An entry of zero bytes lists no sample: the times are not stated.
        if (written < count) run.durations.clear();
        run.count = written;
        runs.push_back(std::move(run));
    }
    return runs;
}

// The longest run of `values` (in order) that rises strictly, the one of
// least span among runs as long: per value, whether it is in that run. A
// predecessor is looked for among the `window` values before.
std::vector<bool> RisingRun(const std::vector<int64_t>& values, size_t window = 256) {
    const size_t n = values.size();
    std::vector<size_t> length(n, 1), from(n);
    std::vector<int64_t> first(values);
    for (size_t k = 0; k < n; ++k) {
        from[k] = k;
        for (size_t j = k > window ? k - window : 0; j < k; ++j) {
            if (values[j] >= values[k]) continue;
            if (length[j] + 1 > length[k] || (length[j] + 1 == length[k] && first[j] > first[k]))
                length[k] = length[j] + 1, first[k] = first[j], from[k] = j;
        }
    }
    std::vector<bool> in(n, false);
    size_t best = n;
    for (size_t k = 0; k < n; ++k)
        if (best == n || length[k] > length[best] ||
            (length[k] == length[best] && values[k] - first[k] < values[best] - first[best]))
            best = k;
    for (size_t k = best; k < n; k = from[k]) {
        in[k] = true;
        if (from[k] == k) break;
    }
    return in;
}

// Own fragments after the rising runs have spoken: one whose number skips
// those of the own fragment before it, where the bytes between cannot hold
// the fragments skipped (fewer than half that many of the smallest
// fragment's bytes; another recording's fragments there count, as they may
// lie in their place), unless its decode time continues that track's; and
// one right after another recording's fragment whose number follows that
// one's, where that one's did not follow the own fragment's. One whose
// number follows the own fragment's is own, whatever its decode time says
// (one field wrong). Marks them in `foreign`.
void MarkUnfollowed(const std::vector<MediaRange>& ranges, std::vector<bool>& foreign) {
    size_t least = SIZE_MAX;
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].sequence >= 0 && !foreign[i]) least = std::min(least, ranges[i].end - ranges[i].fragmentAt);
    if (least == SIZE_MAX) return;
    // Per track: the decode time the next run starts at (-1: not known).
    std::vector<std::pair<uint32_t, int64_t>> next;
    auto expected = [&](uint32_t track) -> int64_t {
        for (const auto& [t, time] : next)
            if (t == track) return time;
        return -1;
    };
    size_t own = SIZE_MAX, last = SIZE_MAX;  // the last own fragment, and the last fragment
    for (size_t i = 0; i < ranges.size(); ++i) {
        const MediaRange& r = ranges[i];
        if (r.sequence < 0) continue;
        const size_t before = last;
        last = i;
        if (foreign[i]) continue;
        bool continues = false;
        for (const FragmentRun& run : r.runs) {
            const int64_t want = expected(run.track);
            if (run.decode < 0 || want < 0) continue;
            continues = continues || run.decode == want;
        }
        uint64_t skipped = 0;
        if (own != SIZE_MAX) {
            const MediaRange& p = ranges[own];
            skipped = r.sequence > p.sequence ? uint64_t(r.sequence - p.sequence - 1) : 0;
            const uint64_t room = r.fragmentAt > p.end ? r.fragmentAt - p.end : 0;
            const MediaRange* q = before != SIZE_MAX && foreign[before] ? &ranges[before] : nullptr;
            if ((skipped > 0 && !continues && 2 * room < skipped * least) ||
                (q && q->end == r.fragmentAt && q->sequence != p.sequence + 1 && r.sequence == q->sequence + 1)) {
                foreign[i] = true;
                continue;
            }
        }
        own = i;
        // Fragments skipped: the times of tracks not in this one are not known.
        if (skipped > 0) next.clear();
        for (const FragmentRun& run : r.runs) {
            int64_t end = -1;
            if (run.decode >= 0 && !run.durations.empty()) {
                end = run.decode;
                for (uint32_t d : run.durations) end += d;
            }
            auto at = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.first == run.track; });
            if (at == next.end())
                next.push_back({run.track, end});
            else
                at->second = end;
        }
    }
}

// A recording's first fragment after the file's own (its number below the
// highest own one, every run it lists at decode time 0), and each fragment
// right after it whose number is the next, are another recording's: a card
// that wrote a new recording over the file's from there.
void MarkRestarts(const std::vector<MediaRange>& ranges, std::vector<bool>& foreign) {
    int64_t highest = -1;
    size_t chain = SIZE_MAX;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const MediaRange& r = ranges[i];
        if (r.sequence < 0) continue;
        if (chain != SIZE_MAX && ranges[chain].end == r.fragmentAt && r.sequence == ranges[chain].sequence + 1) {
            foreign[i] = true;
            chain = i;
            continue;
        }
        chain = SIZE_MAX;
        bool starts = !r.runs.empty();
        for (const FragmentRun& run : r.runs) starts = starts && run.decode == 0;
        if (highest >= 0 && r.sequence < highest && starts) {
            foreign[i] = true;
            chain = i;
            continue;
        }
        if (!foreign[i]) highest = std::max(highest, r.sequence);
    }
}

}  // namespace

std::vector<bool> ForeignFragments(const std::vector<MediaRange>& ranges) {
    std::vector<bool> foreign(ranges.size(), false);
    // The file's own fragments: the longest run whose sequence numbers rise
    // (numbers skipped are fragments lost); the rest are another recording's.
    std::vector<size_t> fragments;
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].sequence >= 0) fragments.push_back(i), numbers.push_back(ranges[i].sequence);
    const std::vector<bool> own = RisingRun(numbers);
    for (size_t k = 0; k < fragments.size(); ++k) foreign[fragments[k]] = !own[k];
    // Among those, the decode times of each track rise from fragment to
    // fragment of that track, where the numbers do not tie a fragment to the
    // one before or after it: there a time that does not rise is the field
    // that is wrong.
    std::vector<bool> linked(ranges.size(), false);
    for (size_t k = 0, before = SIZE_MAX; k < fragments.size(); ++k) {
        if (foreign[fragments[k]]) continue;
        if (before != SIZE_MAX && ranges[fragments[k]].sequence == ranges[before].sequence + 1)
            linked[before] = linked[fragments[k]] = true;
        before = fragments[k];
    }
    std::vector<uint32_t> tracks;
    for (size_t i : fragments)
        if (!foreign[i] && !linked[i] && ranges[i].firstTime >= 0 &&
            std::find(tracks.begin(), tracks.end(), ranges[i].firstTrack) == tracks.end())
            tracks.push_back(ranges[i].firstTrack);
    for (uint32_t track : tracks) {
        std::vector<size_t> of;
        std::vector<int64_t> times;
        for (size_t i : fragments)
            if (!foreign[i] && !linked[i] && ranges[i].firstTrack == track && ranges[i].firstTime >= 0)
                of.push_back(i), times.push_back(ranges[i].firstTime);
        const std::vector<bool> rising = RisingRun(times);
        for (size_t k = 0; k < of.size(); ++k) foreign[of[k]] = !rising[k];
    }
    MarkUnfollowed(ranges, foreign);
    MarkRestarts(ranges, foreign);
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].sequence >= 0 && ranges[i].afterClose) foreign[i] = true;
    return foreign;
}

std::vector<MediaRange> MediaRanges(const uint8_t* d, size_t n, const std::atomic<int32_t>* stop) {
    std::vector<MediaRange> out;
    if (d == nullptr) return out;
    size_t at = 0;
    size_t moof = 0, moofSize = 0;  // the last "moof" box read whole
    size_t closedAt = SIZE_MAX;     // the ranges found after the first "mfra" box read whole
    while (at < n && !Stopped(stop)) {
        BoxHeader h;
        if (!HeaderAt(d, n, at, h)) {
            // A header that does not read (zeroed, overwritten): what lies
            // up to the next box is walked as it stands. A box after zeros
            // starts at most four bytes before its first non-zero byte.
            const size_t begin = FirstNonZero(d, at, n, stop);
            const size_t next = NextBox(d, n, std::max(at + 1, begin >= 4 ? begin - 4 : 0), stop);
            const size_t end = EndOfNonZero(d, std::min(begin, next), next);
            // Media that runs on right past a box's stated end (bytes put
            // into it, its size not grown): the box's data goes on there,
            // from a unit's length whose first bytes are zeros too. Not
            // after a fragment's, whose header lists what it holds.
            const bool boxAfter = end == next && next < n;
            constexpr size_t kLengthZeros = 3;
            if (begin < end && !out.empty() && out.back().box && !out.back().clipped && out.back().end == at &&
                begin - at <= kLengthZeros && out.back().fragmentAt == SIZE_MAX) {
                out.back().end = end;
                out.back().endStated = boxAfter;
            } else if (begin < end) {
                out.push_back({begin, end, false, false, boxAfter});
            }
            at = next;
            continue;
        }
        if (h.type == BoxType("mdat") && h.size > h.header) {
            out.push_back({at + h.header, at + h.size, true, h.clipped, !h.clipped && !h.unsized});
            if (moofSize > 0 && moof + moofSize == at) {
                ReadFragmentPlace(d, moof, moofSize, out.back());
                out.back().runs = ReadFragmentRuns(d, n, moof, moofSize);
            }
            if (moofSize > 0 && moof + moofSize == at && !h.clipped)
                out.back().oneTrackFirst =
                    OneTrackFirst(d, moof, moofSize, at + h.header, at + h.size, out.back().oneTrackCount,
                                  out.back().oneTrackTime, out.back().oneTrackDurations);
        }
        // Another fragment written over this one's data: its own bytes end
        // where that one begins, which is walked from there.
        if (h.type == BoxType("mdat") && h.size > h.header && moofSize > 0 && moof + moofSize == at) {
            const size_t inside = FragmentInside(d, n, at + h.header, at + h.size, stop);
            if (inside < at + h.size) {
                out.back().end = inside;
                out.back().clipped = false;
                moofSize = 0;
                at = inside;
                continue;
            }
        }
        moofSize = 0;
        if (h.type == BoxType("moof") && !h.clipped && h.header == 8) moof = at, moofSize = h.size;
        if (h.type == BoxType("mfra") && !h.clipped && closedAt == SIZE_MAX) closedAt = out.size();
        at += h.size;
    }
    for (size_t i = closedAt; i < out.size(); ++i) out[i].afterClose = true;
    return out;
}
