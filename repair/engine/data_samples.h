#pragma once
// The samples of tracks neither video nor sound that lie between the
// pictures (telemetry, metadata, timecode, text): what each track's samples
// look like, learnt from the reference and from the samples the walk finds,
// and where one of them may begin.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A data track's samples as the reference shows them.
struct WalkData {
    uint32_t smallest = 0, largest = 0;            // sizes of samples of 16 bytes or more
    std::vector<std::pair<uint8_t, uint8_t>> key;  // place, byte every sample holds
    bool chunked = false;                          // several samples may follow one another
    std::vector<uint32_t> shortSizes;              // of samples too short to hold the key
    // The field that gives a sample's size: a big-endian value of
    // `lengthWidth` bytes (0: none) at `lengthAt`, `lengthAdd` bytes short of it.
    uint8_t lengthAt = 0, lengthWidth = 0;
    int32_t lengthAdd = 0;
    bool text = false;  // text follows a 16-bit length
    // The most of its samples, and of its chunks, between two pictures, and
    // its samples to a picture (0: not known).
    uint32_t perGap = 0, chunksPerGap = 0;
    double perPicture = 0;
    // Its samples may begin right where a picture ends; else the reference
    // puts sound or another track's sample between.
    bool afterPicture = true;
};

class DataShapes {
public:
    // Bytes of a sample that tell its shape.
    static constexpr size_t kHeadBytes = 64;
    // Tracks of different shapes tried at one place; more are not looked for.
    static constexpr size_t kMaxShapes = 8;

    explicit DataShapes(const std::vector<WalkData>& tracks);

    // A sample of `track` may begin here and be `from` to `to` bytes long;
    // `exact` when its own field gives its size, `weak` when only its size
    // (a short sample without key) speaks for it; `empty` when it is of a
    // size short samples take (an empty one that fills a gap); `fielded`
    // when a weak one's size field agrees with its size.
    struct Try {
        size_t track = 0;
        uint32_t from = 0, to = 0;
        bool exact = false;
        bool weak = false;
        bool empty = false;
        bool fielded = false;
        bool placed = false;  // of a track with no key nor size field: its place alone speaks for it
    };
    // The samples that may begin at `p` (`n` bytes of it readable, `avail`
    // up to the end of the data), strongest first.
    void At(const uint8_t* p, size_t n, size_t avail, std::vector<Try>& out) const;
    // The samples of tracks with no key nor size field (random or counting
    // bytes) that may begin where the interleave puts a record, of the sizes
    // the reference shows. `afterPicture`: the place is right where a
    // picture ends, where the reference may put none of a track's samples.
    void Placed(size_t avail, std::vector<Try>& out, bool afterPicture = false) const;
    // Of those, the tracks none of whose records the reference puts right
    // after a picture: they follow sound, as a dash camera writes them.
    void PlacedAfterSound(size_t avail, std::vector<Try>& out) const;
    // Whether another sample of `track` may begin at p: its own shape, not
    // its size alone; `full`: not an empty one.
    bool Next(size_t track, const uint8_t* p, size_t n, size_t avail, bool full = false) const;
    bool Chunked(size_t track) const;
    // Bytes of a sample of `track` that its shape fixes (its key and size
    // field); 1 where it has no shape.
    size_t Head(size_t track) const;
    // Whether the samples of two tracks are of one shape.
    bool Alike(size_t a, size_t b) const;
    // Whether the reference shows at most one sample of `track`'s shape
    // between two pictures, over all tracks of that shape.
    bool OnePerGap(size_t track) const;
    // A sample of `track` the walk found, `size` bytes long: later samples may
    // be as long or several times longer. True when they may be longer now.
    bool Learn(size_t track, uint32_t size);
    bool Empty() const { return shapes_.empty() && shortSizes_.empty() && placed_.empty(); }

private:
    struct Shape {
        size_t track = 0;  // the first track of this shape; the others are counted as it
        WalkData data;
        bool key = false;  // its key says something on its own
        uint32_t lowest = 0;   // shortest sample taken
        uint32_t largest = 0;  // longest seen in the reference and the walk
        uint32_t perGap = 0;   // the most between two pictures of all its tracks; 0: not known
        // Longest sample taken: several times the longest seen.
        uint32_t Reach() const;
    };
    bool Fits(const Shape& s, const uint8_t* p, size_t n, size_t avail, Try& t) const;
    std::vector<Shape> shapes_;
    // Tracks whose samples share no byte and carry no size field, but lie
    // between the pictures: their size range.
    struct PlacedTrack {
        size_t track = 0;
        uint32_t smallest = 0, largest = 0;
        bool afterPicture = true;
    };
    std::vector<PlacedTrack> placed_;
    std::vector<std::pair<uint32_t, size_t>> shortSizes_;  // size, track
    std::vector<size_t> shapeOf_;                          // per track: index into shapes_, SIZE_MAX if none
};
