#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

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
    const uint64_t end = ScanEnd();
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (file_.moovOffset >= end || file_.moovSize > end - file_.moovOffset) return;
    std::vector<uint8_t> moov(size_t(file_.moovSize));
    if (!ReadAt(file_.moovOffset, moov.data(), int32_t(moov.size()))) return;
    FragmentedMovie movie;
    if (!ReadFragmentedMovie(moov.data(), moov.size(), movie) || movie.hevc != (task_.task.streamCode == 3))
        return;
    // The file begins with the "ftyp" box that ends where its header begins
    // inside the scanned range, or with the header.
    uint64_t start = file_.moovOffset;
    const uint64_t inRange = file_.moovOffset > task_.task.start ? file_.moovOffset - task_.task.start : 0;
    for (uint64_t s = 16; s <= 64 && s <= inRange; s += 4) {
        uint8_t h[8];
        if (ReadAt(file_.moovOffset - s, h, 8) && ReadBE32(h) == s && std::memcmp(h + 4, "ftyp", 4) == 0) {
            start = file_.moovOffset - s;
            break;
        }
    }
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
    // ended: the walk met a box no fragmented file holds, or the source's end.
    bool broken = false, ended = false;
    std::vector<uint8_t> fragment;
    for (int boxes = 0; boxes < kMaxClipBoxes && at < end && !broken && !task_.StopRequested(); ++boxes) {
        uint8_t h[16];
        if (end - at < 8 || !ReadAt(at, h, 8)) break;
        uint64_t size = ReadBE32(h), header = 8;
        if (size == 1) {
            if (end - at < 16 || !ReadAt(at + 8, h + 8, 8)) break;
            size = ReadBE64(h + 8);
            header = 16;
        } else if (size == 0 && std::memcmp(h + 4, "mdat", 4) == 0) {
            size = end - at;  // the last box, to the end of the file
        }
        if (!IsFragmentBox(h + 4) || size < header) {
            ended = true;
            break;
        }
        const uint64_t boxEnd = size > UINT64_MAX - at ? UINT64_MAX : at + size;
        if (std::memcmp(h + 4, "moof", 4) == 0 && boxEnd <= end) {
            if (size > kMaxMovieFragment) break;
            fragment.resize(size_t(size));
            if (!ReadAt(at, fragment.data(), int32_t(size))) break;
            const uint64_t before = budget;
            for (const auto& [f, n] : MovieFragmentSamples(fragment.data(), fragment.size(), at - start, movie,
                                                           movie.videoTrack, UINT64_MAX - start, budget))
                pending.emplace(start + f, n);
            listed += before - budget;
        } else if (std::memcmp(h + 4, "mdat", 4) == 0) {
            // The samples inside this media data and on the source read there
            // as whole units; one before it lies in no media data.
            const uint64_t from = at + header, to = std::min(boxEnd, end);
            while (!pending.empty() && pending.top().first < to) {
                const auto [o, n] = pending.top();
                if (n > to - o) break;  // past the end of the source
                pending.pop();
                lookups = 0;
                if (o < from || o < samplesEnd || units <= 0 || !UnitsFit(o, n, onSource)) {
                    broken = true;
                    break;
                }
                units -= lookups / 2;
                samplesEnd = o + n;
                ++fit;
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
            break;
        }
        at = boxEnd;
        if (pending.empty()) whole = at;
    }
    // A walk cut short by Stop writes nothing.
    if (task_.StopRequested()) return;
    ended = ended || (at == end && end == card);
    if (broken) extent = 0;
    if (extent == 0) extent = whole;
    if (fit == 0 || extent <= start) return;
    // A cut clip lacks samples even where no listed one is missing.
    const uint8_t fileClass =
        ended && missing == 0 && pending.empty() ? uint8_t(32) : GradeOf(fit, listed + (ended ? 0 : 1));
    FileRecord r;
    r.kind = uint8_t(kFileKindClip | fileClass);
    r.moovOffset = file_.moovOffset;
    r.moovSize = file_.moovSize;
    r.dataEnd = extent - start;
    r.startTime = file_.startTime;
    r.endTime = file_.endTime;
    AppendClipChunks(r.chunks, start, extent - start);
    AppendClipChunks(r.chunks, kSampleNotLocated, missing);
    WriteFileRecord(*task_.fileSet, pos004_, r);
    MarkBlocks(bitmap, start, extent - start);
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 = AddCapped(pr.counter1, extent - start);
    pr.counter2 += int64_t(fit);
    pr.counter3 += 1;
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
    return true;
}
