// A copy of a file's start written over other data (a camera that began a
// file again, a copy tool): its bytes are the same as the file's where that
// lies whole with its header, and they belong to that file, not to a raw
// stream of their own.
#include <algorithm>
#include <cstring>
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

// Units looked at from a picture's start.
constexpr int kMostUnits = 16;

}  // namespace

// Orders fileHeads_ by their raw bytes with memcmp. CopyOfFileHeadEnd searches them with
// equal_range using the same ordering, so this must run after the heads are gathered and before
// any lookup, or matches are missed.
void CCameraAnalyser::SortFileHeads() {
    std::sort(fileHeads_.begin(), fileHeads_.end(), [](const FileHead& x, const FileHead& y) {
        return std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) < 0;
    });
}

// The first pass finds end, the furthest sample end clipped to the card, and start, the lowest
// sourceOffset minus fileOffset, where the file's first byte would lie. The second pass takes up
// to two samples that appear in rebuildSamples_. For each, it keeps a head at each of up to
// kMostUnits length-prefixed units. Collection stops at 4096 heads in all.
void CCameraAnalyser::KeepFileHead(const FileRecord& r) {
    constexpr size_t kMostHeads = 4096;
    constexpr int kPictures = 2;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    uint64_t end = 0, start = UINT64_MAX;
    for (const RebuiltSampleEntry& e : r.samples)
        if (e.size > 0 && e.sourceOffset < card) {
            end = std::max(end, std::min(card, e.sourceOffset + e.size));
            // A sample lying before its own file offset gives no start. If no sample gives one,
            // start stays UINT64_MAX and the min below sets each head's start to its own position.
            if (e.sourceOffset >= e.fileOffset) start = std::min(start, e.sourceOffset - e.fileOffset);
        }
    int pictures = 0;
    for (const RebuiltSampleEntry& e : r.samples) {
        if (pictures >= kPictures || fileHeads_.size() >= kMostHeads) break;
        if (e.size == 0 || e.sourceOffset >= card || !rebuildSamples_.count(e.fileOffset)) continue;
        ++pictures;
        uint64_t done = 0;
        for (int k = 0; k < kMostUnits && done + 16 <= e.size; ++k) {
            FileHead h;
            h.at = e.sourceOffset + done;
            h.end = end;
            // Keeping start at or below at means h.at minus h.start in CopyOfFileHeadEnd cannot
            // wrap.
            h.start = std::min(start, h.at);
            if (h.at >= end || !ReadAt(h.at, h.bytes.data(), int32_t(h.bytes.size()))) break;
            fileHeads_.push_back(h);
            // Each unit holds a 4-byte big-endian length and then its bytes. A unit of length 20
            // at done 0 puts the next one at 24.
            done += 4 + uint64_t(ReadBE32(h.bytes.data()));
        }
    }
}

// Compares the two places in 64 KiB pieces and returns how many leading bytes match, up to most. A
// failed read or a stop ends the loop with the count confirmed so far. For example, with most at
// 100000 and the first difference at byte 70000, the first piece adds 65536 and the second adds
// 4464.
uint64_t CCameraAnalyser::SameLength(uint64_t x, uint64_t y, uint64_t most) {
    constexpr int32_t kPiece = 64 << 10;
    std::vector<uint8_t> a, b;
    uint64_t same = 0;
    bool differ = false;
    while (same < most && !differ && !task_.StopRequested()) {
        const int32_t n = int32_t(std::min<uint64_t>(kPiece, most - same));
        a.resize(size_t(n));
        b.resize(size_t(n));
        if (!ReadAt(x + same, a.data(), n) || !ReadAt(y + same, b.data(), n)) break;
        const auto d = std::mismatch(a.begin(), a.end(), b.begin());
        same += uint64_t(d.first - a.begin());
        differ = d.first != a.end();
    }
    return same;
}

// Walks up to kMostUnits length-prefixed units inside length and returns true at the first slice.
// It returns false on a failed read, a length under 2, or a unit running past length.
bool CCameraAnalyser::SliceWithin(uint64_t offset, uint64_t length) {
    // Proof of a copy: a whole slice among the same bytes (sets and the
    // encoder's SEI are the same in many recordings of one camera).
    const bool hevc = task_.task.streamCode == 3;
    uint64_t done = 0;
    for (int k = 0; k < kMostUnits && done + 6 <= length; ++k) {
        uint8_t unit[6];
        if (!ReadUnitBytes(offset + done, unit, int(sizeof unit))) return false;
        const uint64_t n = ReadBE32(unit);
        // The loop condition done + 6 <= length keeps length - done - 4 from wrapping.
        if (n < 2 || n > length - done - 4) return false;
        // The unit type is bits 1 to 6 of the first header byte for stream code 3, and the low 5
        // bits otherwise.
        const uint8_t type = hevc ? uint8_t((unit[4] >> 1) & 0x3F) : uint8_t(unit[4] & 0x1F);
        if (SliceHeaderReader::IsSlice(hevc, type)) return true;
        done += 4 + n;
    }
    return false;
}

// Looks up the bytes at offset among the sorted file heads and takes the first other head whose
// matching stretch holds a slice. It sets original to that head and returns offset plus the
// matching length. It returns 0 when no head qualifies.
uint64_t CCameraAnalyser::CopyOfFileHeadEnd(uint64_t offset, uint64_t& original, uint64_t* copyFrom) {
    if (fileHeads_.empty()) return 0;
    uint8_t head[16];
    if (!ReadUnitBytes(offset, head, int(sizeof head))) return 0;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    FileHead key;
    std::memcpy(key.bytes.data(), head, sizeof head);
    const auto byBytes = [](const FileHead& x, const FileHead& y) {
        return std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) < 0;
    };
    const auto [from, to] = std::equal_range(fileHeads_.begin(), fileHeads_.end(), key, byBytes);
    for (auto it = from; it != to; ++it) {
        const FileHead& h = *it;
        if (h.at == offset || h.end <= h.at) continue;
        // The same bytes at both places, up to where they differ.
        const uint64_t same = SameLength(offset, h.at, std::min(h.end - h.at, offset < card ? card - offset : 0));
        if (!SliceWithin(offset, same)) continue;
        original = h.at;
        if (copyFrom) {
            // The file's boxes and units before that one, where the copy holds them too.
            constexpr uint64_t kMostBefore = 1 << 20;
            // For example, with start 1000, head 1400 and offset 9400, before is 400. copyFrom
            // becomes 9000 only if bytes 9000 to 9400 equal bytes 1000 to 1400 and before is at
            // most 1 MiB.
            const uint64_t before = h.at - h.start;
            *copyFrom = before <= kMostBefore && before <= offset && SameBytes(offset - before, h.start, before)
                        ? offset - before
                        : offset;
        }
        return offset + same;
    }
    return 0;
}

// Returns true only when all n bytes match. A stop or a failed read gives false, and n of 0 gives
// true.
bool CCameraAnalyser::SameBytes(uint64_t x, uint64_t y, uint64_t n) {
    constexpr uint64_t kPiece = 64 << 10;
    std::vector<uint8_t> a, b;
    for (uint64_t done = 0; done < n;) {
        if (task_.StopRequested()) return false;
        const int32_t m = int32_t(std::min(kPiece, n - done));
        a.resize(size_t(m));
        b.resize(size_t(m));
        if (!ReadAt(x + done, a.data(), m) || !ReadAt(y + done, b.data(), m) || a != b) return false;
        done += uint64_t(m);
    }
    return true;
}

// When moov lies after the data, base is where the file's first byte would be if its data ran
// straight up to moov. A sample found elsewhere whose own place is free and holds the same bytes
// has that place marked. Only the block at its start is checked for being free. For example, with
// moov at 5000 and dataEnd at 3000, base is 2000, and a sample at fileOffset 100 has its own place
// at 2100.
void CCameraAnalyser::MarkSamplesAtTheirOwnPlace(const FileRecord& r, std::vector<uint8_t>& bitmap) {
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (r.moovOffset < r.dataEnd || r.moovOffset >= card) return;
    const uint64_t base = r.moovOffset - r.dataEnd;
    for (const RebuiltSampleEntry& e : r.samples) {
        if (task_.StopRequested()) return;
        // These tests also keep the sums below from overflowing.
        if (e.size == 0 || e.sourceOffset == kSampleNotLocated || e.sourceOffset >= card ||
            e.size > card - e.sourceOffset || e.fileOffset >= r.dataEnd || e.size > r.dataEnd - e.fileOffset)
            continue;
        const uint64_t own = base + e.fileOffset;
        if (own != e.sourceOffset && IsBlockFree(bitmap, own) && SameBytes(e.sourceOffset, own, e.size))
            MarkBlocks(bitmap, own, e.size);
    }
}

// Keeps the span from the lowest to the highest located sample byte, but only when every located
// sample has the same sourceOffset minus fileOffset, so the file lies in one piece. At most 65536
// spans are kept.
void CCameraAnalyser::KeepFileSpan(const FileRecord& r) {
    constexpr size_t kMostSpans = 65536;
    uint64_t from = UINT64_MAX, to = 0, base = 0;
    bool onePiece = true, first = true;
    for (const RebuiltSampleEntry& e : r.samples) {
        if (e.size == 0 || e.sourceOffset == kSampleNotLocated) continue;
        if (e.sourceOffset < e.fileOffset || (!first && e.sourceOffset - e.fileOffset != base)) onePiece = false;
        base = e.sourceOffset - e.fileOffset;
        first = false;
        from = std::min(from, e.sourceOffset);
        to = std::max(to, e.sourceOffset + e.size);
    }
    if (onePiece && from < to && fileSpans_.size() < kMostSpans) fileSpans_.emplace_back(from, to);
}

// Rebuilds streamHeads_ from the kind 1 records of kAttr001 whose offset is on the card and in a
// free block. Each head runs to the card's end. Sorting heads by bytes and spans by start is what
// CopyOfStreamHeadEnd's equal_range and upper_bound need.
void CCameraAnalyser::KeepStreamHeads(const std::vector<uint8_t>& bitmap) {
    constexpr size_t kMostHeads = 65536;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    streamHeads_.clear();
    if (fileSpans_.empty()) return;
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [&](int64_t, const uint8_t* b) {
                         const FragmentRecord r = FragmentRecord::Unpack(b);
                         if (r.kind != 1 || r.offset >= card || !IsBlockFree(bitmap, r.offset)) return true;
                         FileHead h;
                         h.at = h.start = r.offset;
                         h.end = card;
                         if (ReadUnitBytes(r.offset, h.bytes.data(), int(h.bytes.size()))) streamHeads_.push_back(h);
                         // Returning false ends the read once the cap is reached or a stop is
                         // requested.
                         return streamHeads_.size() < kMostHeads && !task_.StopRequested();
                     });
    std::sort(streamHeads_.begin(), streamHeads_.end(), [](const FileHead& x, const FileHead& y) {
        return std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) < 0;
    });
    std::sort(fileSpans_.begin(), fileSpans_.end());
}

// The copy at offset must lie inside a kept file span, and the original must lie in no span. Up to
// 64 heads with the same bytes are tried.
uint64_t CCameraAnalyser::CopyOfStreamHeadEnd(uint64_t offset, uint64_t& original) {
    if (streamHeads_.size() < 2) return 0;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    // The end of the rebuilt file's bytes that `at` lies inside, 0 none.
    auto fileEnd = [&](uint64_t at) {
        uint64_t end = 0;
        // upper_bound finds the first span starting after at. Walking back over up to 64 spans
        // takes the largest end among those that contain at with their start strictly before it.
        auto s = std::upper_bound(fileSpans_.begin(), fileSpans_.end(), std::make_pair(at, UINT64_MAX));
        for (int k = 0; k < 64 && s != fileSpans_.begin(); ++k)
            if ((--s)->first < at && s->second > at) end = std::max(end, s->second);
        return end;
    };
    // The copy lies inside a file's bytes: no more than those are compared.
    const uint64_t spanEnd = fileEnd(offset);
    if (spanEnd == 0) return 0;
    FileHead key;
    if (!ReadUnitBytes(offset, key.bytes.data(), int(key.bytes.size()))) return 0;
    const auto byBytes = [](const FileHead& x, const FileHead& y) {
        return std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) < 0;
    };
    // Key runs of one camera's recordings often begin with the same sets: a
    // few of them are compared.
    constexpr int kMostTried = 64;
    const auto [from, to] = std::equal_range(streamHeads_.begin(), streamHeads_.end(), key, byBytes);
    int tried = 0;
    for (auto it = from; it != to && tried < kMostTried; ++it, ++tried) {
        const uint64_t other = it->at;
        if (other == offset) continue;
        // The two stretches must not overlap.
        const uint64_t gap = other > offset ? other - offset : offset - other;
        if (fileEnd(other) != 0) continue;
        const uint64_t same = SameLength(offset, other, std::min({gap, spanEnd - offset, card - other}));
        // A match that reaches the span's end, or one that holds no slice, is not taken.
        if (same == 0 || offset + same >= spanEnd || !SliceWithin(offset, same)) continue;
        original = other;
        return offset + same;
    }
    return 0;
}
