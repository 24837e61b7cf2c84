#include "camera/engine/camera_stream_order.h"

#include <algorithm>
#include <numeric>

namespace {

// No decoder holds more pictures back for their order than this.
constexpr size_t kMostReorder = 16;

// The order count's high part after `low` of `bits`, against the last
// picture's: the one the low bits come nearest to.
int64_t High(int64_t prevHigh, uint32_t prevLow, uint32_t low, uint32_t bits) {
    const int64_t range = int64_t(1) << bits;
    if (low < prevLow && int64_t(prevLow - low) >= range / 2) return prevHigh + range;
    if (low > prevLow && int64_t(low - prevLow) > range / 2) return prevHigh - range;
    return prevHigh;
}

}  // namespace

bool StreamPresentation::ReadCount(const SliceHeader& h, int64_t& count) {
    const bool hevc = reader_.Hevc();
    const bool restart = h.idr || (hevc && h.unitType >= 16 && h.unitType <= 18) ||
                         (hevc && h.unitType == 21 && pictures_.empty());
    if (restart || pictures_.empty()) groups_.push_back(pictures_.size());
    if (restart || pictures_.empty()) highest_ = {};
    if (restart) prevHigh_ = 0, prevLow_ = 0, decoded_ = 0;
    if (hevc) {
        if (h.idr) {
            count = 0;
        } else {
            if (h.orderBits == 0 || h.orderBits > 16) return false;
            const int64_t high = restart ? 0 : High(prevHigh_, prevLow_, h.orderLsb, h.orderBits);
            count = high + h.orderLsb;
            // Leading and sub-layer non-reference pictures are not counted against.
            const bool leading = h.unitType >= 6 && h.unitType <= 9;
            if (h.temporalId == 0 && h.reference && !leading) prevHigh_ = high, prevLow_ = h.orderLsb;
        }
        return true;
    }
    const SequenceFacts* s = reader_.Sequence(h.sequenceSet);
    if (!s) return false;
    if (s->orderType == 2) {
        count = decoded_++;
        return true;
    }
    if (s->orderType != 0 || h.orderBits == 0 || h.orderBits > 16) return false;
    const int64_t high = High(prevHigh_, prevLow_, h.orderLsb, h.orderBits);
    const int64_t top = high + h.orderLsb;
    count = h.field ? top : std::min(top, top + h.orderDeltaBottom);
    if (h.reference) prevHigh_ = high, prevLow_ = h.orderLsb;
    return true;
}

void StreamPresentation::Add(const uint8_t* picture, size_t size) {
    const bool hevc = reader_.Hevc();
    Picture p;
    bool sliceSeen = false;
    for (size_t at = 0; at + 4 < size && !sliceSeen;) {
        const uint32_t n = uint32_t(picture[at]) << 24 | uint32_t(picture[at + 1]) << 16 |
                           uint32_t(picture[at + 2]) << 8 | picture[at + 3];
        const uint8_t* unit = picture + at + 4;
        const size_t got = std::min<size_t>(n, size - at - 4);
        if (n == 0 || got == 0) break;
        const uint8_t type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        if (SliceHeaderReader::IsSlice(hevc, type)) {
            sliceSeen = true;
            p.sync = hevc ? type >= 16 && type <= 21 : type == 5;
            SliceHeader h;
            if (reader_.Read(unit, got, h) == SliceHeaderReader::Status::Read && h.firstInPicture)
                p.known = ReadCount(h, p.count);
        } else {
            reader_.Learn(unit, got);
        }
        at += 4 + size_t(n);
    }
    if (pictures_.empty() && groups_.empty()) groups_.push_back(0);
    if (p.known) {
        // Shown before more pictures decoded before it than a decoder holds
        // back: a group whose IDR picture is lost, read on from the one before.
        if (highest_.size() > kMostReorder && highest_.top() > p.count) {
            groups_.push_back(pictures_.size());
            highest_ = {};
        }
        highest_.push(p.count);
        if (highest_.size() > kMostReorder + 1) highest_.pop();
    }
    pictures_.push_back(p);
}

std::vector<int64_t> StreamPresentation::Shown() const {
    std::vector<int64_t> shown(pictures_.size());
    std::iota(shown.begin(), shown.end(), 0);
    for (size_t g = 0; g < groups_.size(); ++g) {
        const size_t from = groups_[g], to = g + 1 < groups_.size() ? groups_[g + 1] : pictures_.size();
        if (from >= to ||
            !std::all_of(pictures_.begin() + long(from), pictures_.begin() + long(to), [](const Picture& p) { return p.known; }))
            continue;
        std::vector<size_t> order(to - from);
        std::iota(order.begin(), order.end(), from);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return pictures_[a].count < pictures_[b].count; });
        for (size_t k = 0; k < order.size(); ++k) shown[order[k]] = int64_t(from + k);
    }
    return shown;
}

uint32_t StreamPresentation::Delay() const {
    const std::vector<int64_t> shown = Shown();
    int64_t delay = 0;
    for (size_t i = 0; i < shown.size(); ++i) delay = std::max(delay, int64_t(i) - shown[i]);
    return uint32_t(delay);
}

std::vector<bool> StreamPresentation::Sync() const {
    std::vector<bool> out(pictures_.size());
    for (size_t i = 0; i < pictures_.size(); ++i) out[i] = pictures_[i].sync;
    return out;
}

std::vector<uint32_t> StreamPresentation::Offsets() const {
    const std::vector<int64_t> shown = Shown();
    const int64_t delay = Delay();
    std::vector<uint32_t> out(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) out[i] = uint32_t(shown[i] - int64_t(i) + delay);
    return out;
}
