#include "repair/engine/data_model.h"

#include <algorithm>
#include <utility>

namespace {

// Asks as from inside a sound run for as long as it lives, then puts the
// flag back as it was.
class InSoundRun {
public:
    explicit InSoundRun(bool& flag) : flag_(flag), outer_(std::exchange(flag, true)) {}
    ~InSoundRun() { flag_ = outer_; }
    InSoundRun(const InSoundRun&) = delete;
    InSoundRun& operator=(const InSoundRun&) = delete;

private:
    bool& flag_;
    bool outer_;
};

}  // namespace

DataModel::DataModel(RecordPlaces& places, size_t end, const std::vector<WalkData>& tracks, DataTally* tally,
                     size_t soundReach)
    : places_(places), end_(end), soundReach_(soundReach), shapes_(tracks) {
    if (tally == nullptr) ownTally_ = std::make_unique<DataTally>(tracks);
    tally_ = tally != nullptr ? tally : ownTally_.get();
}

const uint8_t* DataModel::Head(size_t q, size_t& n) {
    n = std::min(DataShapes::kHeadBytes, end_ - q);
    return places_.RecordBytes(q, n);
}

bool DataModel::ShapeAt(size_t q) {
    if (shapes_.Empty() || q >= end_) return false;
    size_t head = 0;
    const uint8_t* p = Head(q, head);
    shapes_.At(p, head, end_ - q, linkTries_);
    // Two bytes of an empty record say little: its track's next record, or
    // the end of the data, must follow.
    return std::any_of(linkTries_.begin(), linkTries_.end(), [&](const DataShapes::Try& t) {
        if (t.weak) return t.empty && q + t.from == end_;
        if (!t.empty) return true;
        const size_t after = q + t.from;
        if (after >= end_) return false;
        size_t n = 0;
        const uint8_t* next = Head(after, n);
        return shapes_.Next(t.track, next, n, end_ - after, true);
    });
}

bool DataModel::Follows(size_t track, size_t after, bool sound, bool exact, bool& bySound, bool empty) {
    bySound = false;
    // A record of its track's shape may end the data.
    if (after == end_) return true;
    if (places_.UnitReadsOnAt(after)) return true;
    // The next record of its chunk; an empty record fills the time up to
    // its track's next one, never another empty one.
    if (shapes_.Chunked(track) || empty) {
        size_t head = 0;
        const uint8_t* p = Head(after, head);
        if (shapes_.Next(track, p, head, end_ - after, empty)) return true;
    }
    size_t chunkEnd = 0;
    if (places_.ChunkAt(after, chunkEnd)) return true;
    // Another track's record, and something known or sound that reads on after it.
    size_t linkEnd = 0;
    if (LinkAt(after, linkEnd) && linkEnd > after &&
        (places_.KnownAt(linkEnd, false) || places_.FollowedWell(linkEnd, false)))
        return true;
    bySound = sound && places_.SoundFrameAt(after) > 0 && places_.FollowedWell(after, !exact);
    return bySound;
}

bool DataModel::LinkAt(size_t q, size_t& after, bool* placed) {
    if (shapes_.Empty() || q >= end_) return false;
    if (placed != nullptr) {
        *placed = false;
        if (KeyedLinkAt(q, after)) return true;
        std::vector<DataShapes::Try> tries;
        shapes_.Placed(end_ - q, tries);
        for (const auto& t : tries)
            for (size_t e = q + t.from; e <= q + t.to; ++e) {
                ++looked_;
                size_t chunkEnd = 0;
                if (e != end_ && !places_.UnitAt(e) && places_.SoundFrameAt(e) == 0 && !places_.ChunkAt(e, chunkEnd))
                    continue;
                after = e;
                *placed = true;
                return true;
            }
        return false;
    }
    return KeyedLinkAt(q, after);
}

bool DataModel::KeyedLinkAt(size_t q, size_t& after) {
    size_t head = 0;
    const uint8_t* p = Head(q, head);
    shapes_.At(p, head, end_ - q, linkTries_);
    links_.assign(linkTries_.begin(), linkTries_.end());
    for (const auto& t : links_) {
        // An empty record says little, unless it ends the data.
        if (t.weak && t.empty && q + t.from == end_) {
            after = end_;
            return true;
        }
        if (t.weak) continue;
        // A record whose own field gives its size is a link whatever follows;
        // another ends where a unit's header or a sound frame begins.
        bool bySound = false;
        if (t.exact)
            after = q + t.from;
        else if (!End(q, t, false, after, bySound))
            continue;
        return true;
    }
    return false;
}

bool DataModel::End(size_t q, const DataShapes::Try& t, bool deep, size_t& after, bool& bySound) {
    bySound = false;
    const size_t first = q + t.from, last = std::min(q + t.to, end_);
    // Where sound runs are bounded, the first place something known begins
    // (the end of the data, a unit, another record's key, a chunk of sound)
    // is found first, by cheap tests alone: a run of sound that reads on to
    // it begins at most that bound before it, and only there are frames
    // decoded.
    size_t known = SIZE_MAX;
    if (soundReach_ > 0) {
        const size_t limit = std::min(end_, last + soundReach_);
        for (size_t e = first; e <= limit && known == SIZE_MAX; ++e) {
            ++looked_;
            if (places_.Halted()) return false;
            if (places_.KnownAt(e, deep)) known = e;
        }
        if (known == SIZE_MAX || (deep && Another(t.track, known))) return false;
    }
    const size_t from = known == SIZE_MAX ? first : std::max(first, known - std::min(known, soundReach_));
    for (size_t e = from; e <= last; ++e) {
        ++looked_;
        if (places_.Halted()) return false;
        after = e;
        if (known == SIZE_MAX ? places_.KnownAt(e, deep) : e == known)
            return known != SIZE_MAX || !deep || !Another(t.track, e);
        // Sound frames that read on to one of those: inside a sound run, or
        // where only a link of a chain is asked for, a frame that begins
        // there with what reads well after it. Decoded only where a frame's
        // first bits open with a channel's sound.
        bool sound = false;
        if (!places_.SoundMayOpenAt(e))
            ;
        else if (!deep)
            sound = places_.SoundFrameAt(e) > 0;
        else if (inSoundRun_)
            sound = places_.SoundFrameAt(e) > 0 && places_.FollowedWell(e, true);
        else
            sound = places_.SoundRunFrom(e, after);
        if (sound) {
            bySound = inSoundRun_ || !deep;
            return true;
        }
    }
    return false;
}

bool DataModel::Another(size_t track, size_t at) {
    if (at >= end_ || !shapes_.OnePerGap(track)) return false;
    size_t n = 0;
    const uint8_t* p = Head(at, n);
    return shapes_.Next(track, p, n, end_ - at, true);
}

bool DataModel::RecordInSoundAt(size_t q) {
    const InSoundRun asked(inSoundRun_);
    size_t size = 0, track = 0;
    return RecordAt(q, size, track);
}

bool DataModel::PlacedInSoundAt(size_t q) {
    if (q >= end_) return false;
    const InSoundRun asked(inSoundRun_);
    size_t size = 0, track = 0;
    return FindPlaced(q, size, track);
}

bool DataModel::RecordAt(size_t q, size_t& size, size_t& track, bool placed, bool afterPicture) {
    if (shapes_.Empty() || q >= end_) return false;
    // A record's end costs a search over its bytes: what was found at a
    // place is kept, as sound runs and chains ask for it again. What is
    // asked from inside a sound run, a unit's check or a chain's search may
    // differ.
    const uint8_t asked =
        uint8_t((inSoundRun_ ? 1 : 0) | places_.Asking() | (placed ? 8 : 0) | (placed && afterPicture ? 16 : 0));
    Memo& m = memo_[(q * 8 + asked) % memo_.size()];
    if (m.at == q && m.asked == asked && m.learnt == learnt_) {
        size = m.size;
        track = m.track;
        return m.found;
    }
    // A record known by its place comes before an empty one known by its
    // size alone, whose two bytes it may begin with.
    const bool found = (placed && FindPlaced(q, size, track, afterPicture)) || Find(q, size, track);
    if (!places_.HaltSeen()) m = Memo{q, found ? size : 0, found ? track : 0, learnt_, asked, found};
    return found;
}

bool DataModel::Find(size_t q, size_t& size, size_t& track) {
    size_t head = 0;
    const uint8_t* p = Head(q, head);
    std::vector<DataShapes::Try> tries;
    shapes_.At(p, head, end_ - q, tries);
    // An empty record is the track's whose next record follows it.
    for (const auto& t : tries) {
        const size_t after = q + t.from;
        if (!t.empty || after >= end_) continue;
        size_t n = 0;
        const uint8_t* next = Head(after, n);
        if (!shapes_.Next(t.track, next, n, end_ - after, true)) continue;
        size = t.from;
        track = t.track;
        return true;
    }
    // A record whose size its field or its shortness gives must be followed
    // by what reads well; any other ends where the next known thing begins,
    // searched forward from its shortest end to its longest.
    for (const auto& t : tries) {
        bool bySound = false;
        size_t after = 0;
        if (t.exact || t.weak) {
            // A short record known by its size alone, where a sound frame
            // begins too: sound after it does not speak for it, as the
            // frame's first bytes would do.
            const bool sound = !t.weak || t.fielded || places_.SoundFrameAt(q) == 0 ||
                               places_.NonZeroFrom(q, q + t.from) == q + t.from;
            if (!Follows(t.track, q + t.from, sound, true, bySound, t.empty)) continue;
            after = q + t.from;
        } else if (!End(q, t, true, after, bySound)) {
            if (places_.HaltSeen()) return false;
            continue;
        }
        size = after - q;
        track = t.track;
        // A size that only sound frames after it speak for is not learnt:
        // garbage often decodes as sound.
        if (!bySound && shapes_.Learn(t.track, uint32_t(size))) ++learnt_;
        return true;
    }
    return false;
}

bool DataModel::FindPlaced(size_t q, size_t& size, size_t& track, bool afterPicture) {
    std::vector<DataShapes::Try> tries;
    shapes_.Placed(end_ - q, tries, afterPicture);
    // Its bytes may read as the first of a sound frame: a size after which
    // a unit or another record reads on is taken first, then one after which
    // a run of sound begins right there and reads on to something known.
    // Inside a sound run no other run is read: sound frames that read well
    // on after it speak for it there.
    for (const bool sound : {false, true})
        for (const auto& t : tries)
            for (size_t after = q + t.from; after <= q + t.to; ++after) {
                ++looked_;
                if (places_.Halted()) return false;
                bool bySound = false;
                size_t start = after;
                if (!(sound ? (inSoundRun_ ? Follows(t.track, after, true, true, bySound)
                                           : places_.SoundRunFrom(after, start) && start == after)
                            : Follows(t.track, after, false, true, bySound)))
                    continue;
                size = after - q;
                track = t.track;
                return true;
            }
    return false;
}

std::vector<size_t> DataModel::PlacedEndingAt(size_t from, size_t to, size_t& track) const {
    std::vector<size_t> sizes;
    std::vector<DataShapes::Try> tries;
    shapes_.PlacedAfterSound(to - from, tries);
    for (const auto& t : tries) {
        for (size_t n = t.from; n <= t.to && n <= to - from; ++n) sizes.push_back(n);
        if (!sizes.empty()) {
            track = t.track;
            break;
        }
    }
    return sizes;
}

void DataModel::TrailRecords(size_t q, bool afterSound, bool closing, std::vector<std::pair<size_t, size_t>>& out) {
    out.clear();
    if (shapes_.Empty() || q >= end_) return;
    std::vector<DataShapes::Try> tries;
    if (afterSound) shapes_.PlacedAfterSound(end_ - q, tries);
    for (const auto& t : tries)
        for (size_t n = t.from; n <= t.to; ++n) out.push_back({n, t.track});
    if (!closing) return;
    size_t head = 0;
    const uint8_t* p = Head(q, head);
    shapes_.At(p, head, end_ - q, tries);
    for (const auto& t : tries)
        if (t.empty && q + t.from == end_) out.push_back({size_t(t.from), t.track});
}

size_t DataModel::Take(size_t q, size_t size, size_t track, bool adjacent, size_t& lostTo) {
    // Its key and size field are its own, though they may read as a unit's
    // length and header; a chain whose first unit would hold the pictures
    // after it is the record's bytes.
    const size_t head = std::min(size, shapes_.Head(track));
    const size_t chain = places_.HeldChainIn(q + head, q + size);
    if (!tally_->Room(track) || chain < q + size) {
        lostTo = chain < q + size ? places_.ChainInside(q + 1, chain) : q + size;
        return SIZE_MAX;
    }
    return tally_->Count(track, uint32_t(size), adjacent);
}
