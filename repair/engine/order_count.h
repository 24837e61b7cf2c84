#pragma once
// Picture order counts carried in H.264 slice headers (counts of type 0):
// read, and moved in place, so that pictures after a loss can read as
// following those before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class SliceOrderCounts {
public:
    // The track's sequence and picture sets (units with their header byte).
    SliceOrderCounts(const std::vector<std::vector<uint8_t>>& sequenceSets,
                     const std::vector<std::vector<uint8_t>>& pictureSets);

    // Learns a sequence or picture set; other units are ignored.
    void Learn(const uint8_t* nal, size_t size);
    // Counts are carried modulo this in every sequence set known (0: not
    // carried so, or the sets differ).
    uint32_t Range() const;
    // The count a slice unit carries; false where it is no slice, names a
    // set not known, or carries no count of type 0.
    bool Read(const uint8_t* nal, size_t size, uint32_t& count) const;
    // The count of a sample's first slice (length-prefixed units).
    bool ReadSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t& count) const;
    // The slice unit with `delta` added to its count modulo its range, every
    // other bit kept; emulation prevention is redone, so its length may
    // change. False (and `out` untouched) where Read fails.
    bool Raise(const uint8_t* nal, size_t size, uint32_t delta, std::vector<uint8_t>& out) const;
    // A sample of length-prefixed units with every slice's count raised by
    // `delta`, the sets it carries learnt; false (and `out` untouched) where
    // a length overruns the sample or a slice does not read.
    bool RaiseSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t delta, std::vector<uint8_t>& out);

private:
    struct Widths {
        bool known = false;
        bool separatePlanes = false;
        bool frameMbsOnly = true;
        uint32_t frameNumBits = 0;
        uint32_t orderBits = 0;  // 0: counts of another type
    };
    // The bit where the count starts in `rbsp`, and its width.
    bool Locate(const std::vector<uint8_t>& rbsp, bool idr, size_t& bit, uint32_t& bits) const;

    std::array<Widths, 32> sequences_{};
    std::array<int, 256> pictureSets_{};  // the sequence set each names; -1 not known
};
