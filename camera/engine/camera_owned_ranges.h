#pragma once
// The source ranges that files lying whole on the card own, looked up by
// overlap: ranges may share a start, lie one inside another or straddle.
#include <cstdint>
#include <functional>
#include <vector>

class OwnedRanges {
public:
    struct Range {
        uint64_t from = 0, to = 0;  // [from, to)
        uint64_t owner = 0;
        bool operator==(const Range&) const = default;
    };

    // An empty range is not kept.
    void Add(uint64_t from, uint64_t to, uint64_t owner);
    void Clear();
    bool Empty() const { return ranges_.empty(); }
    // Visits every range that shares a byte with [from, to), in ascending
    // order of their starts.
    void ForEachOverlap(uint64_t from, uint64_t to, const std::function<void(const Range&)>& visit) const;
    // The parts of [from, to) that ranges of owners other than `self` cover,
    // joined where they touch or overlap, in ascending order.
    std::vector<std::pair<uint64_t, uint64_t>> OthersIn(uint64_t from, uint64_t to, uint64_t self) const;

private:
    void Sort() const;

    mutable std::vector<Range> ranges_;
    // The furthest end among the ranges up to each, in the sorted order.
    mutable std::vector<uint64_t> reach_;
    mutable bool sorted_ = true;
};
