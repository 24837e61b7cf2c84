#include "camera/engine/camera_owned_ranges.h"

#include <algorithm>

void OwnedRanges::Add(uint64_t from, uint64_t to, uint64_t owner) {
    if (from >= to) return;
    ranges_.push_back({from, to, owner});
    sorted_ = false;
}

void OwnedRanges::Clear() {
    ranges_.clear();
    reach_.clear();
    sorted_ = true;
}

void OwnedRanges::Sort() const {
    if (sorted_) return;
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; });
    reach_.resize(ranges_.size());
    for (size_t k = 0; k < ranges_.size(); ++k) reach_[k] = std::max(ranges_[k].to, k ? reach_[k - 1] : 0);
    sorted_ = true;
}

void OwnedRanges::ForEachOverlap(uint64_t from, uint64_t to, const std::function<void(const Range&)>& visit) const {
    if (from >= to || ranges_.empty()) return;
    Sort();
    // The ranges that start before `to`; of those, back to the first whose
    // reach passes `from` (the reach only grows, so none before it can).
    const size_t end = size_t(std::lower_bound(ranges_.begin(), ranges_.end(), to,
                                               [](const Range& r, uint64_t at) { return r.from < at; }) -
                              ranges_.begin());
    const size_t begin = size_t(std::upper_bound(reach_.begin(), reach_.begin() + long(end), from) - reach_.begin());
    for (size_t k = begin; k < end; ++k)
        if (ranges_[k].to > from) visit(ranges_[k]);
}

std::vector<std::pair<uint64_t, uint64_t>> OwnedRanges::OthersIn(uint64_t from, uint64_t to, uint64_t self) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    ForEachOverlap(from, to, [&](const Range& r) {
        if (r.owner == self) return;
        const uint64_t a = std::max(r.from, from), b = std::min(r.to, to);
        if (!out.empty() && a <= out.back().second) out.back().second = std::max(out.back().second, b);
        else out.emplace_back(a, b);
    });
    return out;
}
