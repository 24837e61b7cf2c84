#pragma once
// Sound of a fixed size per sample (PCM, G.711) between the pictures: its
// bytes cannot be judged, so its chunks are known by the reference's chunk
// sizes and by what follows them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/reference_reader.h"
#include "repair/engine/sound_model.h"

class FixedChunks : public SoundModel {
public:
    // Chunk sizes, most common first; `frameBytes` bytes a sample of every
    // channel; runs are searched up to `maxRun` bytes. `lastData`: `end` is
    // where the file's own media data ends, not a fragment's; `noRecords`:
    // the file holds no data track's records; `endProven`: a box states `end`.
    FixedChunks(WalkPlaces& places, size_t end, uint32_t frameBytes, std::vector<uint32_t> chunkBytes,
                FixedSound format, size_t maxRun, bool lastData = false, bool noRecords = false,
                bool chunksApart = false, bool endProven = true);
    bool Run(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) override;
    bool ChunkAt(size_t q, size_t& after) override;
    // Its bytes cannot be judged: runs are not looked for at every place.
    bool MayBegin(size_t q) override {
        (void)q;
        return false;
    }
    bool ChunksBefore(size_t from, size_t to, std::vector<uint32_t>& sizes) override;
    bool ChunksAround(size_t from, size_t to, uint32_t& first, uint32_t& second) override;
    bool TrailChunks(size_t q, std::vector<uint32_t>& sizes) override;
    bool Taken(const uint8_t* p, size_t n) override;
    bool Unverified() const override { return unverified_; }
    bool FixedSize() const override { return true; }
    uint64_t ChunksIn(uint64_t bytes, uint64_t read, uint64_t& chunkBytes) const override;

private:
    // A chunk of `n` bytes at q is sound by its bytes.
    bool SoundChunk(size_t q, size_t n);
    // No picture begins at q or after it.
    bool AfterLastPicture(size_t q);
    // Some piece of the `n` bytes at q reads as noise or as text.
    bool NoiseIn(size_t q, size_t n);
    bool TextIn(size_t q, size_t n);
    WalkPlaces& places_;
    size_t end_;
    uint32_t frameBytes_;
    std::vector<uint32_t> chunkBytes_;
    FixedSound format_;
    size_t maxRun_;
    bool lastData_, noRecords_, chunksApart_, endProven_;
    bool unverified_ = false;  // the last run's chunks could not be judged
    // No picture begins from noPictureFrom_ on; one begins at pictureAfter_.
    size_t noPictureFrom_ = SIZE_MAX, pictureAfter_ = 0;
    uint64_t chunks_ = 0, bytes_ = 0;  // given so far
};
