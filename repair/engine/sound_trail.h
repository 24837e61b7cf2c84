#pragma once
// Sound and records that run on past the last picture up to the end of the
// data, as a muxer writes the last chunks after the last picture: chunks of
// a sound track's sizes and records with no key nor size field, in a row
// that ends exactly where the data ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "repair/engine/data_model.h"
#include "repair/engine/sound_model.h"

struct TrailPiece {
    size_t at = 0;
    uint32_t size = 0;
    size_t track = 0;    // the sound track's, or the data track's
    bool sound = false;  // else a record
    bool unjudged = false;  // sound whose bytes could not be judged
};

class SoundTrail {
public:
    // `piece`: the largest chunk of a sound track and record of a data track
    // together; a trail holds kMostPairs of them at most.
    SoundTrail(size_t end, size_t piece, std::vector<std::unique_ptr<SoundModel>>& sounds, DataModel& records,
               WalkPlaces& places)
        : end_(end), most_(piece * kMostPairs), sounds_(sounds), records_(records), places_(places) {}

    // A row of chunks and records, a chunk first and a record of a track's
    // sizes right after it, each record right after a chunk, fills [q, end),
    // and no picture begins inside it. Two chunks in a row of a track whose
    // bytes cannot be judged are never taken: the end of overwritten
    // pictures is no sound. What is found at a place is kept.
    bool At(size_t q);
    // The pieces of the row At found from q, in order.
    std::vector<TrailPiece> Pieces(size_t q);

private:
    static constexpr size_t kMostPairs = 32;
    static constexpr size_t kMostPieces = 1024;
    // States a place is asked in: the piece before it is a chunk (bit 0),
    // one whose bytes could not be judged (bit 1), the first piece, which a
    // record that is not a track's closing empty one must follow (bit 2):
    // chunks alone up to the end are the sound models' own; the first piece
    // is asked for (bit 3).
    enum : uint8_t { kAfterChunk = 1, kAfterUnjudged = 2, kFirst = 4, kStart = 8 };
    bool From(size_t q, uint8_t state, size_t depth, TrailPiece* taken = nullptr);
    static uint8_t AfterChunk(uint8_t state, bool unjudged);
    bool cut_ = false;  // a search was cut short by its depth or by Stop: what it did not find is not kept

    size_t end_, most_;
    // No picture begins in [clear_, end_); one begins at lastPicture_.
    size_t clear_ = SIZE_MAX, lastPicture_ = 0;
    std::vector<std::unique_ptr<SoundModel>>& sounds_;
    DataModel& records_;
    WalkPlaces& places_;
    // Per place and state: 1 no row fills the rest, 2 one does; two bits
    // for each state a place is asked in, in pages made as places are asked,
    // so that a long reach costs memory only where the search went.
    static constexpr size_t kPagePlaces = 4096;
    static int StateIndex(uint8_t state);
    uint8_t Found(size_t q, uint8_t state) const;
    void SetFound(size_t q, uint8_t state, uint8_t value);
    std::unordered_map<size_t, std::vector<uint16_t>> found_;
};
