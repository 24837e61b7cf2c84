#pragma once
// Picture order counts carried in slice headers (H.264 counts of type 0,
// H.265 counts of streams without long-term pictures): read, and moved in
// place, so that pictures after a loss can read as following those before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/slice_header.h"

class SliceOrderCounts {
public:
    // The track's sequence and picture sets (units with their header).
    SliceOrderCounts(bool hevc, const std::vector<std::vector<uint8_t>>& sequenceSets,
                     const std::vector<std::vector<uint8_t>>& pictureSets);

    // Learns a sequence or picture set; other units are ignored.
    void Learn(const uint8_t* nal, size_t size);
    // Counts are carried modulo this in every sequence set known (0: not
    // carried so, or the sets differ).
    uint32_t Range() const;
    // The count a slice unit carries; false where it is no slice, names a
    // set not known, or carries none (H.265: a refresh, a dependent segment).
    bool Read(const uint8_t* nal, size_t size, uint32_t& count) const;
    // The count of a sample's first slice that carries one (length-prefixed units).
    bool ReadSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t& count) const;
    // The slice unit with `delta` added to its count modulo its range, every
    // other bit kept; emulation prevention is redone, so its length may
    // change. An H.265 slice that carries no count is copied. False (and
    // `out` untouched) where the slice does not read.
    bool Raise(const uint8_t* nal, size_t size, uint32_t delta, std::vector<uint8_t>& out) const;
    // A sample of length-prefixed units with every slice's count raised by
    // `delta`, the sets it carries learnt; false (and `out` untouched) where
    // a length overruns the sample or a slice does not read.
    bool RaiseSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t delta, std::vector<uint8_t>& out);

private:
    enum class Found { Count, None, Unread };
    size_t HeaderBytes() const { return hevc_ ? 2 : 1; }
    uint8_t Type(const uint8_t* nal) const { return hevc_ ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F; }
    // Counts are moved only in streams whose sets give them a width and name
    // no long-term picture by its count's low bits.
    bool Movable(const SequenceFacts& s) const;
    // Where the count starts in a slice's payload, and its width.
    Found Locate(const uint8_t* nal, size_t size, size_t& bit, uint32_t& bits) const;

    bool hevc_ = false;
    SliceHeaderReader reader_;
};
