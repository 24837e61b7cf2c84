#pragma once
// The presentation order of a raw stream's pictures, from the order counts
// their first slices carry, read through the stream's own sets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "media/slice_header.h"

class StreamPresentation {
public:
    explicit StreamPresentation(bool hevc) : reader_(hevc) {}

    // Learns a sequence or picture set (a unit with its header).
    void Learn(const uint8_t* nal, size_t size) { reader_.Learn(nal, size); }
    // The next picture in decoding order: its units, each behind a 4-byte
    // length (as much of the picture's head as was read).
    void Add(const uint8_t* picture, size_t size);

    // Each picture's composition offset, in pictures, in decoding order. A
    // group (from one IDR picture to the next, or to a picture whose count is
    // below those of more than 16 pictures decoded before it) whose every count reads is
    // shown in its counts' order; one with a count not read, or counts the
    // stream does not carry (H.264 type 1), in decoding order.
    std::vector<uint32_t> Offsets() const;
    // The offset of pictures past those added: decoding order.
    uint32_t Delay() const;
    // Whether each picture, in decoding order, is one a player may start at:
    // an H.264 IDR picture, an H.265 IDR, CRA or BLA picture (a recovery point
    // is not one: its pictures come right only after those that follow it).
    std::vector<bool> Sync() const;

private:
    struct Picture {
        int64_t count = 0;
        bool known = false;
        bool sync = false;
    };
    bool ReadCount(const SliceHeader& h, int64_t& count);
    std::vector<int64_t> Shown() const;

    SliceHeaderReader reader_;
    std::vector<Picture> pictures_;
    std::vector<size_t> groups_;  // the first picture of each group
    // The order count's high part and the low bits it was read against.
    int64_t prevHigh_ = 0;
    uint32_t prevLow_ = 0;
    int64_t decoded_ = 0;  // H.264 type 2: counts follow decoding order
    // The highest counts of the group so far, the lowest of them on top.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> highest_;
};
