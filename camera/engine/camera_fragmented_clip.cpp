#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <set>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "media/reference_reader.h"

namespace {

// A movie fragment box larger than this lists more samples than a camera writes in one.
constexpr uint64_t kMaxMovieFragment = 16u << 20;
// Top-level boxes walked after a clip's movie header: hours of one-second
// fragments of a few tracks each.
constexpr int kMaxClipBoxes = 1 << 18;
// Video samples the fragments of one clip may list together.
constexpr uint64_t kMaxClipSamples = 1u << 22;
// Unit heads of a clip's video samples read, at most: tens of hours of
// pictures of a few units each.
constexpr int64_t kMaxClipUnits = int64_t(1) << 24;
// A clip record's chunks hold at most this many bytes each.
constexpr uint64_t kClipChunk = 1u << 30;

// The top-level boxes a fragmented file holds after its movie header.
bool IsFragmentBox(const uint8_t* type) {
    static constexpr char kTypes[][5] = {"moof", "mdat", "free", "skip", "sidx", "styp", "mfra", "emsg", "prft"};
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return std::memcmp(type, t, 4) == 0; });
}

// The sequence number in a movie fragment box's "mfhd" (its first child after
// the box header of `header` bytes), -1 when it has none.
int64_t FragmentSequence(const uint8_t* moof, size_t size, uint64_t header) {
    if (size < header + 16 || std::memcmp(moof + header + 4, "mfhd", 4) != 0 || ReadBE32(moof + header) < 16)
        return -1;
    return int64_t(ReadBE32(moof + header + 12));
}

// The children of a box body, each with its type, body and body size; a child
// that does not fit ends the walk.
template <typename F>
void ForEachChild(const uint8_t* b, size_t n, F&& f) {
    for (size_t p = 0; n - p >= 8;) {
        uint64_t size = ReadBE32(b + p), header = 8;
        if (size == 1) {
            if (n - p < 16) return;
            size = ReadBE64(b + p + 8);
            header = 16;
        } else if (size == 0) {
            size = n - p;
        }
        if (size < header || size > n - p) return;
        f(b + p + 4, b + p + header, size_t(size - header));
        p += size_t(size);
    }
}

bool IsType(const uint8_t* type, const char* t) { return std::memcmp(type, t, 4) == 0; }

// The fragments' whole duration a movie header states ("mehd", in the movie's
// time scale) and the time scale of each track, for telling when a clip's
// fragments have reached its end.
struct ClipTiming {
    uint64_t duration = 0;  // 0: not stated
    uint32_t movieScale = 0;
    std::map<uint32_t, uint32_t> trackScales;
};

ClipTiming ReadClipTiming(const uint8_t* moov, size_t size) {
    ClipTiming t;
    if (size < 8) return t;
    ForEachChild(moov + 8, size - 8, [&](const uint8_t* type, const uint8_t* b, size_t n) {
        if (IsType(type, "mvhd") && n >= 24) {
            t.movieScale = ReadBE32(b + (b[0] == 1 ? 20 : 12));
        } else if (IsType(type, "mvex")) {
            ForEachChild(b, n, [&](const uint8_t* ct, const uint8_t* c, size_t cn) {
                if (IsType(ct, "mehd") && cn >= (c[0] == 1 ? 12u : 8u))
                    t.duration = c[0] == 1 ? ReadBE64(c + 4) : ReadBE32(c + 4);
            });
        } else if (IsType(type, "trak")) {
            uint32_t id = 0, scale = 0;
            ForEachChild(b, n, [&](const uint8_t* ct, const uint8_t* c, size_t cn) {
                if (IsType(ct, "tkhd") && cn >= 24) id = ReadBE32(c + (c[0] == 1 ? 20 : 12));
                if (IsType(ct, "mdia"))
                    ForEachChild(c, cn, [&](const uint8_t* mt, const uint8_t* m, size_t mn) {
                        if (IsType(mt, "mdhd") && mn >= 24) scale = ReadBE32(m + (m[0] == 1 ? 20 : 12));
                    });
            });
            if (id != 0 && scale != 0) t.trackScales[id] = scale;
        }
    });
    return t;
}

// The decode times the track fragments of a "moof" reach (the "tfdt" time, or
// where the track's fragments before reached, plus its samples' durations),
// by track id in `reached`. Whether some track reaches the stated duration.
bool FragmentTimesReach(const uint8_t* moof, size_t size, uint64_t header, const ClipTiming& timing,
                        const FragmentedMovie& movie, std::map<uint32_t, uint64_t>& reached) {
    if (timing.duration == 0 || timing.movieScale == 0 || size < header) return false;
    bool reaches = false;
    ForEachChild(moof + header, size - header, [&](const uint8_t* type, const uint8_t* b, size_t n) {
        if (!IsType(type, "traf")) return;
        uint32_t track = 0, duration = 0;
        bool haveTrack = false;
        unsigned __int128 time = 0;
        ForEachChild(b, n, [&](const uint8_t* ct, const uint8_t* c, size_t cn) {
            if (IsType(ct, "tfhd") && cn >= 8) {
                const uint32_t flags = ReadBE32(c) & 0xFFFFFF;
                track = ReadBE32(c + 4);
                haveTrack = true;
                const auto e = movie.extends.find(track);
                duration = e != movie.extends.end() ? e->second.duration : 0;
                const size_t at = 8 + (flags & 1 ? 8 : 0) + (flags & 2 ? 4 : 0);
                if (flags & 8 && cn >= at + 4) duration = ReadBE32(c + at);
                const auto r = reached.find(track);
                time = r != reached.end() ? r->second : 0;
            } else if (haveTrack && IsType(ct, "tfdt") && cn >= (c[0] == 1 ? 12u : 8u)) {
                time = c[0] == 1 ? ReadBE64(c + 4) : ReadBE32(c + 4);
            } else if (haveTrack && IsType(ct, "trun") && cn >= 8) {
                const uint32_t flags = ReadBE32(c) & 0xFFFFFF;
                const uint64_t count = ReadBE32(c + 4);
                const size_t first = 8 + (flags & 1 ? 4 : 0) + (flags & 4 ? 4 : 0);
                const size_t stride = 4 * size_t(__builtin_popcount(flags & 0xF00));
                if (!(flags & 0x100)) {
                    time += (unsigned __int128)count * duration;
                } else if (cn >= first) {
                    const uint64_t listed = std::min<uint64_t>(count, (cn - first) / stride);
                    for (uint64_t k = 0; k < listed; ++k) time += ReadBE32(c + first + k * stride);
                }
            }
        });
        // Only the header's tracks are timed: the map stays as small as it is.
        const auto scale = timing.trackScales.find(track);
        if (!haveTrack || scale == timing.trackScales.end()) return;
        reached[track] = uint64_t(std::min<unsigned __int128>(time, UINT64_MAX));
        if (time * timing.movieScale >= (unsigned __int128)timing.duration * scale->second) reaches = true;
    });
    return reaches;
}

// Whether a movie fragment numbered s follows one numbered `last` (-1 before
// the first) in one file: the numbers go up, or stay 0 in a file that numbers none.
bool FollowsFragment(int64_t s, int64_t& last) {
    if (s < 0 || (s <= last && !(s == 0 && last == 0))) return false;
    last = s;
    return true;
}

// Whether every movie fragment a random access box ("mfra", `size` bytes of
// which `header` are its box header) lists in its "tfra" boxes is one the walk
// met, by file offset: the box is the clip's own, not another file's.
bool RandomAccessFits(const uint8_t* mfra, size_t size, uint64_t header, const std::set<uint64_t>& moofs) {
    if (size < header) return false;
    bool fits = true;
    ForEachChild(mfra + header, size - header, [&](const uint8_t* type, const uint8_t* b, size_t n) {
        if (!IsType(type, "tfra") || !fits) return;
        if (n < 16) {
            fits = false;
            return;
        }
        const bool v1 = b[0] == 1;
        const uint32_t lengths = ReadBE32(b + 8);
        const size_t entry = (v1 ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
        const uint64_t count = ReadBE32(b + 12);
        if (count > (n - 16) / entry) {
            fits = false;
            return;
        }
        for (uint64_t k = 0; k < count && fits; ++k) {
            const uint8_t* e = b + 16 + k * entry;
            fits = moofs.count(v1 ? ReadBE64(e + 8) : ReadBE32(e + 4)) > 0;
        }
    });
    return fits;
}

// Appends `length` bytes as chunks of at most kClipChunk, from `from` on the
// source, or not located.
void AppendClipChunks(std::vector<StreamChunkEntry>& chunks, uint64_t from, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min(length - done, kClipChunk);
        chunks.push_back({from == kSampleNotLocated ? kSampleNotLocated : from + done, uint32_t(n)});
        done += n;
    }
}

}  // namespace

void CCameraAnalyser::RebuildFragmentedClip(std::vector<uint8_t>& bitmap) {
    if (file_.moovSize < 8 || file_.moovSize > kMaxMoov) return;
    // A header inside boxes a walk has already stepped over (a copy the camera
    // kept in a "free" box, or in another clip's data) starts no walk of its own:
    // every clip's boxes are walked once.
    if (auto w = clipWalks_.upper_bound(file_.moovOffset); w != clipWalks_.begin() && file_.moovOffset < (--w)->second)
        return;
    const uint64_t end = ScanEnd();
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (file_.moovOffset >= end || file_.moovSize > end - file_.moovOffset) return;
    std::vector<uint8_t> moov(size_t(file_.moovSize));
    if (!ReadAt(file_.moovOffset, moov.data(), int32_t(moov.size()))) return;
    FragmentedMovie movie;
    if (!ReadFragmentedMovie(moov.data(), moov.size(), movie) || movie.hevc != (task_.task.streamCode == 3))
        return;
    const uint64_t start = ClipStart(file_.moovOffset);
    // Key pictures that span blocks are judged behind the header's sets.
    damagedKeys_.clear();
    bool setsHevc = false;
    gradeCodec_ = VideoEntrySets(moov.data(), moov.size(), setsHevc, gradeSets_) && setsHevc == movie.hevc
                      ? uint8_t(task_.task.streamCode)
                      : 0;
    const SourceMap inFile = [start](uint64_t f) { return int64_t(start + f); };
    // Each unit head is looked up twice.
    int64_t lookups = 0;
    const SourceMap onSource = [&lookups](uint64_t o) {
        ++lookups;
        return int64_t(o);
    };
    // Video samples listed and not yet read, by source offset: they ascend
    // through the media data boxes, each after the one before.
    using Sample = std::pair<uint64_t, uint32_t>;
    std::priority_queue<Sample, std::vector<Sample>, std::greater<>> pending;
    uint64_t listed = 0, fit = 0, budget = kMaxClipSamples, missing = 0, samplesEnd = 0;
    int64_t units = kMaxClipUnits;
    uint64_t at = file_.moovOffset + file_.moovSize;
    // End of the boxes after which every video sample listed was read whole;
    // the clip's extent, unless the source ends inside it.
    uint64_t whole = at, extent = 0;
    // broken: a listed sample does not read as whole units where it lies;
    // endSeen: the walk met the clip's "mfra" box, fragments whose times reach
    // the duration its header states, or the source's end.
    bool broken = false, endSeen = false;
    int64_t sequence = -1;
    const ClipTiming timing = ReadClipTiming(moov.data(), moov.size());
    std::map<uint32_t, uint64_t> reached;
    std::set<uint64_t> moofs;  // file offsets of the fragments met
    std::vector<uint8_t> fragment;
    for (int boxes = 0; boxes < kMaxClipBoxes && at < end && !broken && !task_.StopRequested(); ++boxes) {
        const ClipBox box = ReadClipBox(at, end);
        if (!box.ok) break;
        const uint64_t boxEnd = box.size > UINT64_MAX - at ? UINT64_MAX : at + box.size;
        ++clipWalkBoxes;
        const bool randomAccess = std::memcmp(box.type, "mfra", 4) == 0;
        if (std::memcmp(box.type, "moof", 4) == 0 && boxEnd <= end) {
            if (box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            if (!ReadAt(at, fragment.data(), int32_t(box.size))) break;
            // Another file's fragment is foreign.
            if (!FollowsFragment(FragmentSequence(fragment.data(), fragment.size(), box.header), sequence)) break;
            if (moofs.size() < size_t(kMaxClipBoxes)) moofs.insert(at - start);
            endSeen = FragmentTimesReach(fragment.data(), fragment.size(), box.header, timing, movie, reached) ||
                      endSeen;
            const uint64_t before = budget;
            for (const auto& [f, n] : MovieFragmentSamples(fragment.data(), fragment.size(), at - start, movie,
                                                           movie.videoTrack, UINT64_MAX - start, budget))
                pending.emplace(start + f, n);
            listed += before - budget;
        } else if (randomAccess) {
            // The random access box ends a fragmented file; the clip's own
            // lists fragments the walk met, another file's ends the walk before it.
            if (boxEnd > end || box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            if (!ReadAt(at, fragment.data(), int32_t(box.size)) ||
                !RandomAccessFits(fragment.data(), fragment.size(), box.header, moofs))
                break;
            endSeen = true;
        } else if (std::memcmp(box.type, "mdat", 4) == 0) {
            // The samples inside this media data and on the source read there
            // as whole units; one before it lies in no media data.
            const uint64_t from = at + box.header, to = std::min(boxEnd, end);
            while (!pending.empty() && pending.top().first < to) {
                const auto [o, n] = pending.top();
                if (n > to - o) break;  // past the end of the source
                pending.pop();
                lookups = 0;
                if (o < from || o < samplesEnd || units <= 0 || !UnitsFit(o, n, onSource)) {
                    broken = true;
                    break;
                }
                clipWalkUnits += uint64_t(lookups / 2);
                units -= lookups / 2;
                samplesEnd = o + n;
                if (SpanningKeyDecodes(o - start, n, inFile)) ++fit;
            }
            if (broken) break;
        }
        if (boxEnd > end) {
            // The source, or the scanned range, ends inside the box: the clip
            // is cut there. More missing than the card holds is a damaged size.
            if (boxEnd - end <= card) {
                missing = boxEnd - end;
                extent = end;
            }
            at = end;
            break;
        }
        at = boxEnd;
        if (pending.empty()) whole = at;
        if (randomAccess) break;
    }
    // A walk cut short by Stop writes nothing.
    if (task_.StopRequested()) return;
    clipWalks_[start] = std::max(at, file_.moovOffset + file_.moovSize);
    endSeen = endSeen || (at == end && end == card);
    if (broken) extent = 0;
    if (extent == 0) extent = whole;
    if (fit == 0 || extent <= start) return;
    // A clip whose end was not seen lacks samples even where no listed one is missing.
    const bool wholeClip = endSeen && !broken && missing == 0 && pending.empty() && damagedKeys_.empty();
    const uint8_t fileClass = wholeClip ? uint8_t(32) : GradeOf(fit, listed + (endSeen ? 0 : 1));
    FileRecord r;
    r.kind = uint8_t(kFileKindClip | fileClass);
    r.moovOffset = file_.moovOffset;
    r.moovSize = file_.moovSize;
    r.dataEnd = extent - start;
    r.startTime = file_.startTime;
    r.endTime = file_.endTime;
    AppendClipChunks(r.chunks, start, extent - start);
    AppendClipChunks(r.chunks, kSampleNotLocated, missing);
    if (RepeatsWrittenBytes(r)) return;
    DamagedKeyPicturesLine(file_.moovOffset);
    WriteFileRecord(*task_.fileSet, pos004_, r);
    MarkBlocks(bitmap, start, extent - start);
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 = AddCapped(pr.counter1, extent - start);
    pr.counter2 += int64_t(fit);
    pr.counter3 += 1;
}

uint64_t CCameraAnalyser::ClipStart(uint64_t moovOffset) {
    // The file begins with the "ftyp" box that ends where its header begins
    // inside the scanned range, or with the header.
    const uint64_t inRange = moovOffset > task_.task.start ? moovOffset - task_.task.start : 0;
    for (uint64_t s = 16; s <= 64 && s <= inRange; s += 4) {
        uint8_t h[8];
        if (ReadAt(moovOffset - s, h, 8) && ReadBE32(h) == s && std::memcmp(h + 4, "ftyp", 4) == 0)
            return moovOffset - s;
    }
    return moovOffset;
}

CCameraAnalyser::ClipBox CCameraAnalyser::ReadClipBox(uint64_t at, uint64_t end) {
    ClipBox box;
    uint8_t h[16];
    if (at >= end || end - at < 8 || !ReadAt(at, h, 8)) return box;
    std::memcpy(box.type, h + 4, 4);
    box.size = ReadBE32(h);
    if (box.size == 1) {
        if (end - at < 16 || !ReadAt(at + 8, h + 8, 8)) return box;
        box.size = ReadBE64(h + 8);
        box.header = 16;
    } else if (box.size == 0 && std::memcmp(h + 4, "mdat", 4) == 0) {
        box.size = end - at;  // the last box, to the end of the file
    }
    box.ok = IsFragmentBox(box.type) && box.size >= box.header;
    return box;
}

// What the fragments after a clip's last whole one list, for the line of a
// clip whose end was not found: they are not in its export.
std::string CCameraAnalyser::ClipEndNotFound(const FileRecord& r, uint64_t extent) {
    if (r.moovSize < 8 || r.moovSize > kMaxMoov) return {};
    std::vector<uint8_t> moov(size_t(r.moovSize));
    FragmentedMovie movie;
    if (!ReadAt(r.moovOffset, moov.data(), int32_t(moov.size())) ||
        !ReadFragmentedMovie(moov.data(), moov.size(), movie))
        return {};
    const uint64_t end = ScanEnd(), start = extent - r.dataEnd;
    // From the header on, so the fragments after the clip's are numbered on from its own.
    uint64_t at = std::min(r.moovOffset + r.moovSize, extent), pictures = 0, other = 0, budget = kMaxClipSamples;
    int64_t sequence = -1;
    bool mfra = false;
    std::vector<uint8_t> fragment;
    for (int boxes = 0; boxes < kMaxClipBoxes && at < end && !mfra && !task_.StopRequested(); ++boxes) {
        const ClipBox box = ReadClipBox(at, end);
        if (!box.ok || box.size > end - at) break;
        if (std::memcmp(box.type, "moof", 4) == 0) {
            if (box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            if (!ReadAt(at, fragment.data(), int32_t(box.size))) break;
            if (!FollowsFragment(FragmentSequence(fragment.data(), fragment.size(), box.header), sequence)) break;
            for (const auto& [track, defaults] : movie.extends) {
                if (at < extent) break;
                const uint64_t before = budget;
                MovieFragmentSamples(fragment.data(), fragment.size(), at - start, movie, track, UINT64_MAX - start,
                                     budget);
                (track == movie.videoTrack ? pictures : other) += before - budget;
            }
        }
        mfra = std::memcmp(box.type, "mfra", 4) == 0;
        at += box.size;
    }
    std::string text = "its fragments end " + std::to_string(r.dataEnd) + " bytes into the file, with no end after them";
    if (pictures + other > 0)
        text += "; the card holds " + std::to_string(pictures) + " more of its pictures and " + std::to_string(other) +
                " more samples of its other tracks (its sound) in fragments from source offset " +
                std::to_string(extent) + " to " + std::to_string(at) + ", not in this file";
    else
        text += "; the card holds none of its later fragments: the pictures and sound after them are missing";
    if (movie.seconds > 0) text += " (its header states " + std::to_string(movie.seconds) + " s)";
    return text;
}

bool CCameraAnalyser::RepeatsWrittenBytes(const FileRecord& r) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    auto add = [&](uint64_t from, uint64_t size) {
        if (from != kSampleNotLocated && size > 0 && from <= UINT64_MAX - size) ranges.emplace_back(from, from + size);
    };
    if (r.IsClip()) {
        for (const StreamChunkEntry& c : r.chunks) add(c.sourceOffset, c.size);
    } else {
        for (const RebuiltSampleEntry& e : r.samples) add(e.sourceOffset, e.size);
    }
    if (ranges.empty()) return false;
    // Whether [from, to) lies inside one range written before; ranges written
    // are kept merged, so one look-up tells.
    auto inside = [this](uint64_t from, uint64_t to) {
        auto w = writtenBytes_.upper_bound(from);
        return w != writtenBytes_.begin() && (--w)->second >= to;
    };
    if (std::all_of(ranges.begin(), ranges.end(), [&](const auto& x) { return inside(x.first, x.second); }))
        return true;
    for (auto [from, to] : ranges) {
        auto w = writtenBytes_.upper_bound(from);
        if (w != writtenBytes_.begin() && std::prev(w)->second >= from) {
            --w;
            from = w->first;
        }
        while (w != writtenBytes_.end() && w->first <= to) {
            to = std::max(to, w->second);
            w = writtenBytes_.erase(w);
        }
        writtenBytes_[from] = to;
    }
    return false;
}

bool CCameraAnalyser::MoveToOwnCopy(FileRecord& r, std::vector<uint8_t>& bitmap) {
    const auto first = std::find_if(rebuildSamples_.begin(), rebuildSamples_.end(),
                                    [](const auto& s) { return s.second.sourceOffset != kSampleNotLocated; });
    if (first == rebuildSamples_.end()) return false;
    const uint64_t f0 = first->first, s0 = first->second.sourceOffset, m = r.moovOffset;
    // Where the file begins when its data lies with this header: the header
    // right after its data, or right before its media data box.
    std::vector<uint64_t> starts;
    if (m >= r.dataEnd) starts.push_back(m - r.dataEnd);
    for (const uint64_t box : {8u, 16u})
        if (f0 >= r.moovSize + box && m >= f0 - r.moovSize - box) starts.push_back(m - (f0 - r.moovSize - box));
    // Placed there already.
    for (const uint64_t start : starts)
        if (start + f0 == s0) return false;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    const SourceMap onSource = [](uint64_t o) { return int64_t(o); };
    for (const uint64_t start : starts) {
        // Every placed picture reads there as whole units; the copy need not
        // lie on the task's block grid.
        const uint64_t delta = start + f0 - s0;  // modulo 2^64
        bool fits = true;
        for (auto s = rebuildSamples_.begin(); s != rebuildSamples_.end() && fits; ++s) {
            if (s->second.sourceOffset == kSampleNotLocated) continue;
            const uint64_t moved = s->second.sourceOffset + delta;
            fits = moved >= task_.task.start && moved < card && s->second.size <= card - moved &&
                   UnitsFit(moved, s->second.size, onSource);
        }
        if (!fits) continue;
        for (RebuiltSampleEntry& e : r.samples)
            if (e.sourceOffset != kSampleNotLocated) e.sourceOffset += delta;
        for (const RebuiltSampleEntry& e : r.samples)
            if (e.sourceOffset != kSampleNotLocated && e.sourceOffset < card && e.size > 0)
                MarkBlocks(bitmap, e.sourceOffset, e.size);
        return true;
    }
    return false;
}

bool ClipRefused(const FileRecord& r, uint64_t card) {
    uint64_t located = 0, missing = 0;
    for (const StreamChunkEntry& c : r.chunks) {
        if (c.sourceOffset == kSampleNotLocated) {
            missing += c.size;
        } else {
            // The bytes on the source come first, and lie on it.
            if (missing > 0 || c.sourceOffset > card || c.size > card - c.sourceOffset) return true;
            located += c.size;
        }
        if (located > card || missing > card) return true;
    }
    return located != r.dataEnd;
}

bool CCameraAnalyser::ExportClip(platform::TaskFile& out, const FileRecord& r) {
    if (ClipRefused(r, uint64_t(std::max<int64_t>(SourceSize(), 0))))
        return DamagedFileRecordLine("places a clip's bytes out of order or outside the source");
    uint64_t written = 0, missing = 0;
    for (const StreamChunkEntry& c : r.chunks) {
        if (c.sourceOffset == kSampleNotLocated) {
            missing += c.size;
            continue;
        }
        if (!CopySource(out, c.sourceOffset, int64_t(c.size), written)) return false;
        written += c.size;
    }
    task_.exportMissing = AddCapped(task_.exportMissing, missing);
    // A clip cut by the source's end gets that line; one that stops anywhere
    // else says so, with what the card holds of it after that.
    if ((r.kind & 0x3F) != 32 && missing == 0 && !r.chunks.empty())
        task_.exportEndNotFound = ClipEndNotFound(r, r.chunks.front().sourceOffset + written);
    return true;
}
