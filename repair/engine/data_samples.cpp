#include "repair/engine/data_samples.h"

#include <algorithm>

namespace {
// Key bytes a key needs to tell a sample on its own, and of them not zero:
// pictures' lengths begin with zeros.
constexpr size_t kKeyBytes = 4;
constexpr size_t kKeyNonZero = 2;
// A sample may be this many times as long as the longest seen, and never
// longer than kMaxSample: a device may write far more for a while than a
// short reference shows (a fix, a burst of events).
constexpr uint32_t kReachTimes = 32;
constexpr uint32_t kMaxSample = uint32_t(1) << 20;
// Short sizes kept over all tracks.
constexpr size_t kMaxShortSizes = 8;
// Sizes tried for a record known by its place alone, from its track's smallest.
constexpr uint32_t kMaxPlacedSpan = 4096;

bool InField(const WalkData& d, size_t at) {
    return d.lengthWidth > 0 && at >= d.lengthAt && at < size_t(d.lengthAt) + d.lengthWidth;
}

bool TextByte(uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

bool SameShape(const WalkData& a, const WalkData& b) {
    if (a.lengthAt != b.lengthAt || a.lengthWidth != b.lengthWidth || a.lengthAdd != b.lengthAdd || a.text != b.text ||
        a.chunked != b.chunked)
        return false;
    // The size field's bytes differ with the samples' sizes: no part of the shape.
    auto key = [](const WalkData& d) {
        std::vector<std::pair<uint8_t, uint8_t>> k;
        for (const auto& e : d.key)
            if (!InField(d, e.first)) k.push_back(e);
        return k;
    };
    return key(a) == key(b);
}
}  // namespace

DataShapes::DataShapes(const std::vector<WalkData>& tracks) : shapeOf_(tracks.size(), SIZE_MAX) {
    for (size_t k = 0; k < tracks.size(); ++k) {
        const WalkData& d = tracks[k];
        for (uint32_t n : d.shortSizes) {
            const bool known =
                std::any_of(shortSizes_.begin(), shortSizes_.end(), [&](const auto& s) { return s.first == n; });
            if (n > 0 && !known && shortSizes_.size() < kMaxShortSizes) shortSizes_.push_back({n, k});
        }
        size_t keyBytes = 0, nonZero = 0;
        for (const auto& [at, byte] : d.key) {
            if (InField(d, at)) continue;
            ++keyBytes;
            if (byte != 0) ++nonZero;
        }
        const bool key = keyBytes >= kKeyBytes && nonZero >= kKeyNonZero;
        // A key of a byte or two, or none, says nothing: such samples are
        // known by a field that gives their size, or by their place between
        // the pictures and their sizes alone.
        if (!key && d.lengthWidth == 0) {
            if (d.perGap > 0 && d.smallest > 0 && d.largest >= d.smallest && placed_.size() < kMaxShapes)
                placed_.push_back({k, d.smallest, std::min(d.largest, d.smallest + kMaxPlacedSpan), d.afterPicture});
            continue;
        }
        const uint32_t longestShort =
            d.shortSizes.empty() ? 0u : *std::max_element(d.shortSizes.begin(), d.shortSizes.end());
        const uint32_t largest = std::max(d.largest, longestShort);
        if (largest == 0) continue;
        // Tracks of one shape are one: a sample is counted as the first's.
        auto same = std::find_if(shapes_.begin(), shapes_.end(), [&](const Shape& s) { return SameShape(s.data, d); });
        if (same != shapes_.end()) {
            shapeOf_[k] = size_t(same - shapes_.begin());
            same->largest = std::max(same->largest, largest);
            continue;
        }
        if (shapes_.size() >= kMaxShapes) continue;
        Shape s;
        s.track = k;
        s.data = d;
        s.key = key;
        size_t reach = d.lengthWidth > 0 ? size_t(d.lengthAt) + d.lengthWidth : 1;
        if (key && d.lengthWidth == 0) reach = std::max(reach, size_t(d.key.back().first) + 1);
        // A sample may be shorter than any the reference showed: down to
        // its key's or field's end.
        s.lowest = uint32_t(reach);
        s.largest = largest;
        if (s.lowest > s.Reach()) continue;
        shapeOf_[k] = shapes_.size();
        shapes_.push_back(std::move(s));
    }
    // Shapes with a size field first: they cost one size each.
    std::stable_sort(shapes_.begin(), shapes_.end(),
                     [](const Shape& a, const Shape& b) { return a.data.lengthWidth > b.data.lengthWidth; });
    std::fill(shapeOf_.begin(), shapeOf_.end(), SIZE_MAX);
    for (size_t i = 0; i < shapes_.size(); ++i)
        for (size_t k = 0; k < tracks.size(); ++k)
            if (shapeOf_[k] == SIZE_MAX && SameShape(tracks[k], shapes_[i].data)) shapeOf_[k] = i;
    // Samples of several tracks of one shape add up between two pictures.
    std::vector<uint8_t> unknown(shapes_.size(), 0);
    for (size_t k = 0; k < tracks.size(); ++k) {
        if (shapeOf_[k] == SIZE_MAX) continue;
        shapes_[shapeOf_[k]].perGap += tracks[k].perGap;
        if (tracks[k].perGap == 0) unknown[shapeOf_[k]] = 1;
    }
    for (size_t i = 0; i < shapes_.size(); ++i)
        if (unknown[i]) shapes_[i].perGap = 0;
}

bool DataShapes::Fits(const Shape& s, const uint8_t* p, size_t n, size_t avail, Try& t) const {
    const WalkData& d = s.data;
    // Key bytes past the sample's end are not asked for.
    auto keyed = [&](size_t size) {
        for (const auto& [at, byte] : d.key) {
            if (at >= std::min(n, size)) break;
            if (!InField(d, at) && p[at] != byte) return false;
        }
        return true;
    };
    t.track = s.track;
    t.weak = false;
    if (d.lengthWidth > 0) {
        const size_t fieldEnd = size_t(d.lengthAt) + d.lengthWidth;
        if (n < fieldEnd) return false;
        uint64_t value = 0;
        for (size_t i = d.lengthAt; i < fieldEnd; ++i) value = (value << 8) | p[i];
        const uint64_t size = value + uint64_t(int64_t(d.lengthAdd));
        if (size < s.lowest || size > s.Reach() || size > avail || !keyed(size_t(size))) return false;
        if (d.text)
            for (size_t i = fieldEnd; i < std::min<size_t>(size, n); ++i)
                if (!TextByte(p[i])) return false;
        t.from = t.to = uint32_t(size);
        t.exact = true;
        t.empty = std::any_of(shortSizes_.begin(), shortSizes_.end(), [&](const auto& e) { return e.first == size; });
        return true;
    }
    if (!s.key || s.lowest > avail || !keyed(SIZE_MAX)) return false;
    t.from = s.lowest;
    t.to = uint32_t(std::min<uint64_t>(s.Reach(), avail));
    t.exact = false;
    t.empty = false;
    return true;
}

uint32_t DataShapes::Shape::Reach() const {
    return uint32_t(std::min<uint64_t>(kMaxSample, uint64_t(largest) * kReachTimes));
}

void DataShapes::At(const uint8_t* p, size_t n, size_t avail, std::vector<Try>& out) const {
    out.clear();
    for (const Shape& s : shapes_) {
        Try t;
        if (Fits(s, p, n, avail, t)) out.push_back(t);
    }
    // Short samples (empty ones that fill a gap) hold no key: their size and
    // what follows them speak for them, and the size field of a track that
    // has one (an empty text sample's length is 0).
    for (const auto& [size, track] : shortSizes_) {
        if (size > avail) continue;
        bool fielded = false;
        if (track < shapeOf_.size() && shapeOf_[track] != SIZE_MAX) {
            const WalkData& d = shapes_[shapeOf_[track]].data;
            const size_t fieldEnd = size_t(d.lengthAt) + d.lengthWidth;
            if (d.lengthWidth > 0 && fieldEnd <= std::min<size_t>(size, n)) {
                uint64_t value = 0;
                for (size_t i = d.lengthAt; i < fieldEnd; ++i) value = (value << 8) | p[i];
                if (value + uint64_t(int64_t(d.lengthAdd)) != size) continue;
                fielded = true;
            }
        }
        out.push_back(Try{track, size, size, false, true, true, fielded});
    }
}

void DataShapes::Placed(size_t avail, std::vector<Try>& out, bool afterPicture) const {
    out.clear();
    for (const PlacedTrack& t : placed_) {
        if (t.smallest > avail || (afterPicture && !t.afterPicture)) continue;
        Try tried{t.track, t.smallest, uint32_t(std::min<size_t>(t.largest, avail))};
        tried.placed = true;
        out.push_back(tried);
    }
}

void DataShapes::PlacedAfterSound(size_t avail, std::vector<Try>& out) const {
    Placed(avail, out);
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const Try& t) {
                                 return std::any_of(placed_.begin(), placed_.end(), [&](const PlacedTrack& p) {
                                     return p.track == t.track && p.afterPicture;
                                 });
                             }),
              out.end());
}

bool DataShapes::Next(size_t track, const uint8_t* p, size_t n, size_t avail, bool full) const {
    if (track >= shapeOf_.size() || shapeOf_[track] == SIZE_MAX) return false;
    Try t;
    return Fits(shapes_[shapeOf_[track]], p, n, avail, t) && !(full && t.empty);
}

size_t DataShapes::Head(size_t track) const {
    if (track >= shapeOf_.size() || shapeOf_[track] == SIZE_MAX) return 1;
    const WalkData& d = shapes_[shapeOf_[track]].data;
    size_t head = d.lengthWidth > 0 ? size_t(d.lengthAt) + d.lengthWidth : 1;
    if (!d.key.empty()) head = std::max(head, size_t(d.key.back().first) + 1);
    return head;
}

bool DataShapes::Chunked(size_t track) const {
    return track < shapeOf_.size() && shapeOf_[track] != SIZE_MAX && shapes_[shapeOf_[track]].data.chunked;
}

bool DataShapes::Alike(size_t a, size_t b) const {
    return a < shapeOf_.size() && b < shapeOf_.size() && shapeOf_[a] != SIZE_MAX && shapeOf_[a] == shapeOf_[b];
}

bool DataShapes::OnePerGap(size_t track) const {
    if (track >= shapeOf_.size() || shapeOf_[track] == SIZE_MAX) return false;
    const Shape& s = shapes_[shapeOf_[track]];
    return s.perGap == 1 && !s.data.chunked;
}

bool DataShapes::Learn(size_t track, uint32_t size) {
    if (track >= shapeOf_.size() || shapeOf_[track] == SIZE_MAX) return false;
    Shape& s = shapes_[shapeOf_[track]];
    const uint32_t largest = std::max(s.largest, std::min(size, kMaxSample));
    if (largest == s.largest) return false;
    s.largest = largest;
    return true;
}
