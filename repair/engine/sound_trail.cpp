/*
 * Searches, depth first with memoised answers, for a row of sound chunks and data records that
 * fills the bytes from a place exactly to the end of the data. From tries records first, then each
 * sound model's chunk sizes, recursing on the place after each piece; each place's answer is kept
 * per state in two-bit slots of paged tables. At first checks that no picture begins in the span,
 * and Pieces replays the search from the start, taking at each place the first piece that leads on
 * to the end.
 */
#include "repair/engine/sound_trail.h"

#include <algorithm>
#include <utility>

// The state after a chunk taken in `state`.
uint8_t SoundTrail::AfterChunk(uint8_t state, bool unjudged) {
    // Example: a judged chunk taken at the start gives kAfterChunk | kFirst, which StateIndex maps
    // to slot 3.
    return uint8_t(kAfterChunk | (unjudged ? kAfterUnjudged : 0) | (state == kStart ? kFirst : 0));
}

int SoundTrail::StateIndex(uint8_t state) {
    // The states a place is asked in: none, after a chunk (judged or not,
    // the first or not), and the start.
    switch (state) {
        case 0: return 0;
        case kAfterChunk: return 1;
        case kAfterChunk | kAfterUnjudged: return 2;
        case kAfterChunk | kFirst: return 3;
        case kAfterChunk | kAfterUnjudged | kFirst: return 4;
        case kStart: return 5;
        default: return -1;
    }
}

// Slot k holds bits 2k and 2k+1 of the place's uint16_t, so slot 3 reads bits 6 and 7; a place in
// a page never made reads 0, not yet searched.
uint8_t SoundTrail::Found(size_t q, uint8_t state) const {
    const int k = StateIndex(state);
    const auto page = found_.find(q / kPagePlaces);
    if (k < 0 || page == found_.end()) return 0;
    return uint8_t((page->second[q % kPagePlaces] >> (2 * k)) & 3u);
}

void SoundTrail::SetFound(size_t q, uint8_t state, uint8_t value) {
    const int k = StateIndex(state);
    if (k < 0) return;
    std::vector<uint16_t>& page = found_[q / kPagePlaces];
    if (page.empty()) page.assign(kPagePlaces, 0);
    uint16_t& bits = page[q % kPagePlaces];
    bits = uint16_t((bits & ~(3u << (2 * k))) | (uint32_t(value & 3u) << (2 * k)));
}

bool SoundTrail::At(size_t q) {
    // Places at or past the end, farther from it than kMostPairs largest pieces, or before a
    // picture already found, are refused without a search.
    if (q >= end_ || end_ - q > most_ || q < lastPicture_) return false;
    if (clear_ == SIZE_MAX) clear_ = end_;
    // clear_ only moves back, so the bytes after q are scanned for a picture once; a picture found
    // is kept in lastPicture_, which makes every later place before it fail at once.
    if (q + 1 < clear_) {
        const size_t picture = places_.NextPictureStart(q + 1, clear_);
        if (places_.HaltSeen()) return false;
        if (picture < clear_) {
            lastPicture_ = std::max(lastPicture_, picture);
            return false;
        }
        clear_ = q + 1;
    }
    cut_ = false;
    return From(q, kStart, 0);
}

std::vector<TrailPiece> SoundTrail::Pieces(size_t q) {
    std::vector<TrailPiece> pieces;
    if (!At(q)) return pieces;
    // Along the row found: each place's first piece that leads on.
    for (uint8_t state = kStart; q < end_ && !cut_;) {
        TrailPiece piece;
        if (!From(q, state, 0, &piece)) break;
        pieces.push_back(piece);
        state = piece.sound ? AfterChunk(state, piece.unjudged) : 0;
        q += piece.size;
    }
    // A replay cut short by depth or Stop, or one that does not reach the end, gives no pieces at
    // all.
    if (q != end_) pieces.clear();
    return pieces;
}

bool SoundTrail::From(size_t q, uint8_t state, size_t depth, TrailPiece* taken) {
    if (q == end_) return true;
    const uint8_t memo = Found(q, state);
    // A kept answer serves only the plain question: Pieces passes taken, so it searches again to
    // learn which piece leads on.
    if (memo != 0 && taken == nullptr) return memo == 2;
    if (depth >= kMostPieces || places_.Halted()) {
        cut_ = true;
        return false;
    }
    // A record only right after a chunk, as the interleave puts one there,
    // and tried first there; elsewhere only the empty one that ends a track.
    {
        std::vector<std::pair<size_t, size_t>> records;
        // Asked with whether a chunk came just before, and whether this place is neither the start
        // nor right after the first piece.
        records_.TrailRecords(q, (state & kAfterChunk) != 0, (state & (kFirst | kStart)) == 0, records);
        for (const auto& [size, track] : records)
            if (size > 0 && size <= end_ - q && From(q + size, 0, depth + 1)) {
                if (taken != nullptr) *taken = {q, uint32_t(size), track, false};
                return SetFound(q, state, 2), true;
            }
    }
    std::vector<uint32_t> chunks;
    // After the first chunk only a record may follow, so no sound model is asked there.
    for (size_t k = 0; k < sounds_.size() && (state & kFirst) == 0; ++k) {
        const bool judged = sounds_[k]->TrailChunks(q, chunks);
        // A second unjudged chunk in a row is never taken.
        if (!judged && (state & kAfterUnjudged) != 0) continue;
        const uint8_t next = AfterChunk(state, !judged);
        for (uint32_t size : chunks)
            if (size > 0 && size <= end_ - q && From(q + size, next, depth + 1)) {
                if (taken != nullptr) *taken = {q, size, k, true, !judged};
                return SetFound(q, state, 2), true;
            }
    }
    // A failure met while the search was cut is not kept, as a search that is not cut might still
    // find a row.
    if (!cut_) SetFound(q, state, 1);
    return false;
}
