#pragma once
// Whose each data sample the walk steps over is, where tracks' samples look
// alike: by the sizes each track's samples take, by how many of a track's
// samples lie between two pictures, and by the tracks' rates. An empty
// sample is the track's whose last sample it closes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair/engine/data_samples.h"

class DataTally {
public:
    explicit DataTally(const std::vector<WalkData>& tracks);

    // A picture was given.
    void Picture();
    // A sample of `size` bytes the shapes gave to `track`; `adjacent` when it
    // follows another sample directly. Returns the track it counts to.
    size_t Count(size_t track, uint32_t size, bool adjacent);
    // Whether a sample the shapes give to `track` keeps within the rate of
    // it, or of a track alike, since the last picture: no more samples
    // between two pictures than the reference shows. True where not known.
    bool Room(size_t track) const;
    // The most samples of all tracks between two pictures; 0: not known.
    uint32_t MostPerGap() const;

    // Per track: samples counted, and of them those told from an alike
    // track's by the tracks' rates and order alone.
    std::vector<uint64_t> counts, guessed;
    // Per track: the other tracks whose samples look like its own.
    std::vector<std::vector<size_t>> alike;

private:
    size_t Empty(const std::vector<size_t>& tracks) const;
    size_t Full(std::vector<size_t> tracks, uint32_t size, bool adjacent, bool& guess) const;

    std::vector<WalkData> tracks_;
    uint64_t pictures_ = 0;
    uint64_t order_ = 0;              // samples counted so far
    std::vector<uint32_t> sinceGap_;      // per track: samples since the last picture
    std::vector<uint32_t> runsSinceGap_;  // per track: its runs of samples since then
    std::vector<uint64_t> lastAt_;    // per track: its last sample's order
    std::vector<uint8_t> open_;       // per track: a sample with data since its last empty one
    std::vector<uint64_t> lastPictures_;  // per track: pictures given before its last sample
    std::vector<uint64_t> gapPictures_;   // per track: pictures between its last two runs
    size_t last_ = SIZE_MAX;          // the last sample's track
};
