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

    // The pictures added.
    uint64_t Pictures() const { return sync_.size(); }
    // The composition offset of pictures past those added: decoding order.
    uint32_t Delay() const;
    // Whether any picture is one a player may start at: an H.264 IDR picture,
    // an H.265 IDR, CRA or BLA picture (a recovery point is not one: its
    // pictures come right only after those that follow it).
    bool AnySync() const;
    // Each picture's composition offset, in pictures, and whether it is one a
    // player may start at, in decoding order, one a call; false past the last.
    // A group (from one IDR picture to the next, or to a picture whose count is
    // below those of more than 16 pictures decoded before it) whose every count
    // reads is shown in its counts' order; one with a count not read, or counts
    // the stream does not carry (H.264 type 1), in decoding order.
    bool Next(uint32_t& offset, bool& sync);

private:
    // A group keeps its counts only while every one of them reads: pictures
    // shown in decoding order cost a bit each.
    struct Group {
        uint64_t first = 0;
        uint64_t pictures = 0;
        bool known = true;
        std::vector<int64_t> counts;
    };
    bool ReadCount(const SliceHeader& h, int64_t& count);
    void OpenGroup();
    // Where the pictures of a group of known counts are shown, from its first.
    static std::vector<uint64_t> Shown(const Group& g);

    SliceHeaderReader reader_;
    std::vector<Group> groups_;
    std::vector<bool> sync_;
    // The order count's high part and the low bits it was read against.
    int64_t prevHigh_ = 0;
    uint32_t prevLow_ = 0;
    int64_t decoded_ = 0;  // H.264 type 2: counts follow decoding order
    // The highest counts of the group so far, the lowest of them on top.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> highest_;
    // The walk of Next: the picture, its group and that group's places.
    uint64_t next_ = 0;
    size_t group_ = 0;
    std::vector<uint64_t> shown_;
    mutable int64_t delay_ = -1;
};
