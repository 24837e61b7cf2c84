#pragma once
// The decode times of a fragmented file's own fragments, checked against each
// other: where sequence numbers follow one another and each fragment lists
// its samples' durations, those durations tell where the next one starts.
// A time that disagrees with what most of such a run of fragments tell (or
// that does not read) is one wrong field: it is mended from the others, and
// said.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "repair/engine/media_ranges.h"

struct MendedTime {
    size_t range = 0;  // of the ranges
    uint32_t track = 0;
    int64_t stated = -1;  // as the header reads (-1: does not read)
    int64_t time = -1;    // as the fragments around it tell (-1: they do not agree, not known)
};

// Mends the decode times of the own fragments' runs (and each range's first
// track and one-track times with them) in `ranges`; `d`, `n`: the file, to
// tell fragments of which a track's run was not read. Returns each time
// changed, in file order.
std::vector<MendedTime> MendFragmentTimes(std::vector<MediaRange>& ranges, const std::vector<bool>& foreign,
                                          const uint8_t* d, size_t n);

// The lines that say so, for the file at `path`, at most `most` of them and
// one that counts the rest.
std::vector<std::string> MendedTimeLines(const std::vector<MendedTime>& mended, const std::vector<MediaRange>& ranges,
                                         const std::string& path, size_t most);
