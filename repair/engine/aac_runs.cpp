#include "repair/engine/aac_runs.h"

#include <algorithm>

#include "media/audio_frames.h"

namespace {
// Audio decoded at most between two reads of the stop flag.
constexpr size_t kDecodeStep = size_t(1) << 20;
}  // namespace

AacRuns::AacRuns(WalkPlaces& places, size_t end, size_t track, AacFrames& aac, uint32_t smallestChunk,
                 uint32_t largestChunk, size_t maxRun, size_t zeroLead)
    : places_(places), end_(end), track_(track), aac_(aac), smallestChunk_(smallestChunk),
      largestChunk_(largestChunk), maxRun_(maxRun), zeroLead_(zeroLead) {}

size_t AacRuns::MaxFrame() const { return aac_.MaxFrame(); }

uint64_t AacRuns::Work() const { return aac_.work(); }

void AacRuns::Forget() { aac_.Forget(); }

bool AacRuns::StartsFrame(size_t q) {
    const size_t n = std::min(end_ - q, aac_.MaxFrame());
    return aac_.StartsFrame(places_.SoundBytes(q, n), n);
}

bool AacRuns::OpensWithSound(size_t q) {
    if (q >= end_) return false;
    // A single channel or a channel pair, the first of its kind (tag 0),
    // as a frame's first element is; an encoder may put fill elements (its
    // name) before it. A fill element never ends on a byte border, so bytes
    // read as one cannot reach over to a true frame's first byte.
    constexpr uint32_t kFil = 6;
    const uint8_t first = places_.SoundBytes(q, 1)[0];
    if (first >> 5 != kFil) return first >> 1 == 0x00 || first >> 1 == 0x10;
    const size_t n = std::min(end_ - q, aac_.MaxFrame());
    const uint8_t* p = places_.SoundBytes(q, n);
    size_t bit = 0;
    auto take = [&](unsigned count) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count && bit / 8 < n; ++i, ++bit) v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
        return v;
    };
    for (int elements = 0; elements < 4; ++elements) {
        const uint32_t id = take(3);
        if (id != kFil) {
            const uint32_t tag = take(4);
            return bit / 8 < n && (id == 0 || id == 1) && tag == 0;
        }
        uint32_t count = take(4);
        if (count == 15) count += take(8) - 1;
        bit += size_t(count) * 8;
        if (bit / 8 >= n) return false;
    }
    return false;
}

size_t AacRuns::FrameAt(size_t q) {
    const size_t n = std::min(end_ - q, aac_.MaxFrame());
    if (n == 0 || !aac_.StartsFrame(places_.SoundBytes(q, n), n)) return 0;
    return aac_.FrameAt(places_.SoundBytes(q, n), n);
}

SoundModel::Lost AacRuns::LostAt(size_t at, size_t& next) {
    if (smallestChunk_ == 0 || largestChunk_ < smallestChunk_ || end_ - at < smallestChunk_) return Lost::No;
    const size_t reach = std::min<size_t>(largestChunk_, maxRun_);
    const size_t limit = end_ - at > reach ? at + reach + 1 : end_;
    const size_t q = places_.NextPictureStart(at + 1, limit);
    if (places_.HaltSeen()) return Lost::Stop;
    // A picture begins before a chunk could end: more than sound was lost.
    if (q - at < smallestChunk_) return Lost::Stop;
    if (q == limit && limit != end_) return Lost::No;
    next = q;
    return Lost::Yes;
}

void AacRuns::DecodeFrames(size_t from, size_t limit, std::vector<size_t>& bounds, bool& open) {
    constexpr size_t ahead = AacFrames::kReadAhead;
    bounds.clear();
    open = false;
    // One decode from `from` tells where its frames begin, up to the first
    // that does not read; it is read in place up to where the bytes after
    // it run out, and the rest goes on from the last frame.
    const size_t inPlace = end_ - from >= ahead ? std::min(limit, end_ - ahead) : from;
    size_t n = inPlace - from;
    if (n > 0) aac_.Prime(places_.SoundBytes(from, n + ahead), n, n + ahead);
    // Frames read up to the in-place end, or one cut by it.
    const auto& read = aac_.PrimedStarts();
    const size_t reached = read.empty() ? 0 : read.back();
    if (limit > inPlace && (n == 0 || aac_.PrimedClean() || reached + 2 * aac_.MaxFrame() >= n)) {
        n = limit - from;
        aac_.Prime(places_.SoundBytes(from, n), n, n);
    }
    const std::vector<size_t> starts = aac_.PrimedStarts();
    // Zeros are never sound, though the decoder may read them as frames.
    auto zeros = [&](size_t a, size_t b) { return places_.NonZeroFrom(a, b) >= b; };
    for (size_t i = 0; i < starts.size(); ++i) {
        // A frame longer than the configuration allows ends the run.
        if (i > 0 && starts[i] - starts[i - 1] > aac_.MaxFrame()) return;
        if (i > 0 && zeros(from + starts[i - 1], from + starts[i])) return;
        bounds.push_back(from + starts[i]);
    }
    if (bounds.empty()) {
        bounds.push_back(from);  // no frame reads there
        return;
    }
    const size_t last = bounds.back();
    size_t frame = 0;
    // A run read cleanly to its end may end in bytes the decoder ignores
    // after its last frame (zeros that pad it): that frame is measured.
    const bool clean = aac_.PrimedClean() && from + n - last <= aac_.MaxFrame();
    if (clean) {
        // The decoder gives a frame the zeros after it up to the end of what
        // it was given; a frame ends with its end element, never with a zero byte.
        frame = from + n - last;
        if (frame <= aac_.MaxFrame()) {
            const uint8_t* p = places_.SoundBytes(last, frame);
            while (frame > 0 && p[frame - 1] == 0) --frame;
        }
    } else {
        const size_t room = std::min(limit - last, aac_.MaxFrame());
        frame = aac_.FrameAt(places_.SoundBytes(last, room), room);
    }
    // Frames may go on past `limit` when the last one reaches it, or the one
    // that failed may have been cut by it.
    open = limit < end_ && (clean || frame == 0 || last + frame + aac_.MaxFrame() > limit);
    if (frame > 0 && frame <= aac_.MaxFrame() && zeros(last, last + frame)) {
        open = false;
        frame = 0;
    }
    if (frame == 0 || frame > aac_.MaxFrame())
        bounds.pop_back();
    else
        bounds.push_back(last + frame);
}

bool AacRuns::Run(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) {
    // A run asked for while another tests its bounds (a picture's test reads
    // what follows it) works on a copy: the outer run's chain stays as it is.
    Chain nested;
    if (depth_ > 0) nested = chain_;
    Chain& c = depth_ > 0 ? nested : chain_;
    ++depth_;
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{depth_};
    const size_t limit = end_ - at > maxRun_ ? at + maxRun_ : end_;
    // A place inside the last chain needs no decoding: its frames are the chain's.
    size_t first = 0;
    const auto it = std::lower_bound(c.bounds.begin(), c.bounds.end(), at);
    if (c.origin <= at && it != c.bounds.end() && *it == at) {
        first = size_t(it - c.bounds.begin());
        if (first + 1 == c.bounds.size() && !c.open) return false;  // no frame reads there
    } else {
        c = Chain{};
        c.origin = at;
        c.limit = std::min(limit, at + kDecodeStep);
        DecodeFrames(at, c.limit, c.bounds, c.open);
    }
    // Decoding reached the chain's end: go on from its last frame, a step at
    // a time, reading the stop flag between steps.
    while (c.open && c.limit < limit && c.bounds.size() >= 2) {
        if (places_.Halted()) return false;
        std::vector<size_t> more;
        bool open = false;
        const size_t from = c.bounds[c.bounds.size() - 2];
        c.limit = std::min(limit, c.limit + kDecodeStep);
        DecodeFrames(from, c.limit, more, open);
        while (!c.bounds.empty() && c.bounds.back() >= from) c.bounds.pop_back();
        c.bounds.insert(c.bounds.end(), more.begin(), more.end());
        c.open = open;
        c.tested = std::min(c.tested, c.bounds.size());
    }
    if (first + 1 >= c.bounds.size()) return false;
    // The first frame bound after `at` where a picture begins.
    size_t picture = SIZE_MAX;
    const auto known = std::upper_bound(c.pictures.begin(), c.pictures.end(), at);
    if (known != c.pictures.end()) {
        picture = *known;
    } else {
        // Each bound of a chain is tested once, whichever place asks: a
        // picture (or one the end of the data cuts) or another track's
        // sample ends the sound there, though its bytes may decode as sound
        // too. A sample's shape is enough: frames that read up to its first
        // byte end there, whether or not what follows the sample reads.
        for (; c.tested < c.bounds.size() && c.bounds[c.tested] <= limit; ++c.tested) {
            const size_t b = c.bounds[c.tested];
            if (!places_.PictureAt(b) && !places_.CutUnitAt(b) &&
                !(b > at && (places_.SampleShapeAt(b) || places_.SampleAt(b))))
                continue;
            c.pictures.push_back(b);
            if (b > at) {
                picture = b;
                ++c.tested;
                break;
            }
        }
    }
    auto take = [&](size_t to) {
        size_t i = first;
        for (; i + 1 < c.bounds.size() && c.bounds[i + 1] <= to; ++i) sizes.push_back(uint32_t(c.bounds[i + 1] - c.bounds[i]));
        return c.bounds[i];
    };
    if (picture != SIZE_MAX && picture <= limit) {
        take(picture);
        next = picture;
        return true;
    }
    const size_t last = c.bounds.back();
    if (!c.open && last > at && last < end_) {
        // A data track's sample follows (one known by its place alone too:
        // it lies where the frames end), or another sound track's frames:
        // the run ends where they begin.
        if (places_.SampleShapeAt(last) || places_.SampleAt(last) || places_.OtherFrameAt(track_, last) ||
            places_.PlacedSampleAt(last)) {
            take(last);
            next = last;
            return true;
        }
    }
    if (!c.open && last <= limit) {
        // Zeros that pad the frames, then a picture whose length begins with zeros.
        const size_t z = places_.NonZeroFrom(last, limit);
        // The run ends at the zeros; the walk goes on at the first place
        // within `lead` bytes before the first non-zero byte that `at` names.
        auto resumeAt = [&](size_t lead, auto&& at) {
            for (size_t q = std::max(last + 1, z > lead ? z - lead : 0); q <= z && q < limit; ++q) {
                if (!at(q)) continue;
                take(last);
                leftOut += q - last;
                next = q;
                return true;
            }
            return false;
        };
        // Where the data pads, a picture at the border comes first: the
        // zeros of its length read from a byte or two before it as a
        // shorter unit's.
        constexpr size_t kZeroHead = 3;
        if (resumeAt(zeroLead_, [&](size_t q) { return places_.BorderAt(q) && places_.PictureAt(q); })) return true;
        if (resumeAt(zeroLead_, [&](size_t q) { return places_.PictureAt(q); })) return true;
        // Zeros up to a border the data pads to, where what follows may
        // begin with zeros too: the walk judges them and what follows.
        if (resumeAt(kZeroHead, [&](size_t q) { return places_.BorderAt(q); })) return true;
    }
    if (limit != end_ || c.open) return false;
    // The last run of the data: its whole frames, up to a cut shorter than a
    // frame; longer bytes after them are not sound, and the walk goes on
    // there.
    size_t covered = take(end_);
    if (covered <= at) return false;
    if (end_ - covered > aac_.MaxFrame()) {
        // Bytes that do not read follow: the last frame may hold the first
        // of them, and does where a picture's slice header reads there.
        if (places_.SliceHeadAt(covered - sizes.back())) {
            covered -= sizes.back();
            sizes.pop_back();
            if (sizes.empty()) return false;
        }
        next = covered;
        return true;
    }
    leftOut += end_ - covered;
    next = end_;
    return true;
}

bool AacRuns::FramesBeforeUnit(size_t at, size_t& next, std::vector<uint32_t>& sizes) {
    // Run has just decoded from `at`, or found it in the chain.
    const Chain& c = chain_;
    const auto it = std::lower_bound(c.bounds.begin(), c.bounds.end(), at);
    if (c.origin > at || it == c.bounds.end() || *it != at) return false;
    for (auto b = it + 1; b != c.bounds.end(); ++b) {
        if (!places_.UnitAt(*b)) continue;
        sizes.clear();
        for (auto a = it; a != b; ++a) sizes.push_back(uint32_t(*(a + 1) - *a));
        next = *b;
        return true;
    }
    return false;
}

bool AacRuns::FramesUntilStop(size_t at, size_t& next, std::vector<uint32_t>& sizes) {
    // Other places may have been decoded since the walk's Run from `at`.
    uint64_t leftOut = 0;
    if (Run(at, next, sizes, leftOut)) return false;
    const Chain& c = chain_;
    const auto it = std::lower_bound(c.bounds.begin(), c.bounds.end(), at);
    if (c.open || c.origin > at || it == c.bounds.end() || *it != at || c.bounds.end() - it < 3) return false;
    sizes.clear();
    for (auto a = it; a + 1 != c.bounds.end(); ++a) sizes.push_back(uint32_t(*(a + 1) - *a));
    // Each frame but the last is borne out by the one after it. The last
    // may hold the first bytes that do not read: a frame of another size
    // than those before it is in doubt, and left to the walk.
    const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end() - 1);
    if (uint64_t(sizes.back()) * 4 < uint64_t(*lo) * 3 || uint64_t(sizes.back()) * 3 > uint64_t(*hi) * 4) sizes.pop_back();
    // Nor one where a picture's slice header reads behind a length: the
    // picture's length field is what was damaged.
    else if (places_.SliceHeadAt(*(c.bounds.end() - 2))) sizes.pop_back();
    next = at;
    for (uint32_t size : sizes) next += size;
    return true;
}
