#pragma once
// Where a damaged file's media data lies: the payload of every "mdat" box,
// with "moof" and the other boxes stepped over, and the bytes where the box
// structure breaks, up to the next box that reads well.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// One track's run of samples as a fragment header lists it.
struct FragmentRun {
    uint32_t track = 0;
    int64_t decode = -1;     // the first sample's decode time, in the track's scale; -1: not stated
    size_t at = SIZE_MAX;    // where its first sample lies in the file
    uint32_t firstSize = 0;  // and its size
    uint32_t count = 0;      // samples it lists (entries of zero bytes list none)
    // Each sample's duration (empty: not stated, or an entry lists none),
    // and the earliest time one is shown after the first's decoding (its
    // decode time within the run plus its composition offset), in the
    // track's scale.
    std::vector<uint32_t> durations{};
    int64_t firstShown = 0;
};

struct MediaRange {
    size_t begin = 0;
    size_t end = 0;
    bool box = false;      // the payload of a "mdat" box, else bytes outside any box
    bool clipped = false;  // a "mdat" box cut short by the end of the file
    // Its end is one the boxes state: a "mdat" box's size, read whole, or a
    // box that begins right where the bytes end; else where they stop.
    bool endStated = false;
    // The "moof" box right before it lists the samples of one track alone,
    // back to back, filling it: the size of the first (0: no such box).
    uint32_t oneTrackFirst = 0;
    uint32_t oneTrackCount = 0;  // and how many samples it lists
    int64_t oneTrackTime = -1;   // and the decode time of the first, in the track's scale; -1: not stated
    // and each one's duration, in the track's scale (empty: not stated)
    std::vector<uint32_t> oneTrackDurations{};
    // Where the "moof" box right before it begins (SIZE_MAX: none), its
    // sequence number (-1: none read), and its first track's id and decode
    // time (-1: not stated).
    size_t fragmentAt = SIZE_MAX;
    int64_t sequence = -1;
    uint32_t firstTrack = 0;
    int64_t firstTime = -1;
    // The runs of that header, one per track (empty: none read whole).
    std::vector<FragmentRun> runs{};
    bool afterClose = false;  // after a "mfra" box, which closes a fragmented file
};

// Per range: whether its fragment belongs to another recording, as its
// sequence number or its decode time does not lie between those of the
// fragments around it, which follow each other, or it lies after the box
// that closes the file. A fragment whose number follows the one before it
// is the file's own whatever its decode time says.
std::vector<bool> ForeignFragments(const std::vector<MediaRange>& ranges);

// The ranges in file order. Zero bytes at either end of bytes outside any
// box are left out (a zeroed header holds no media). `stop` set ends the
// search early (it is read at least once a MiB); the ranges found so far are
// returned.
std::vector<MediaRange> MediaRanges(const uint8_t* d, size_t n, const std::atomic<int32_t>* stop = nullptr);
