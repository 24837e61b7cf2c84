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

void StreamPresentation::OpenGroup() {
    Group g;
    g.first = sync_.size();
    groups_.push_back(std::move(g));
}

bool StreamPresentation::ReadCount(const SliceHeader& h, int64_t& count) {
    const bool hevc = reader_.Hevc();
    const bool first = sync_.empty();
    const bool restart = h.idr || (hevc && h.unitType >= 16 && h.unitType <= 18) ||
                         (hevc && h.unitType == 21 && first);
    if (restart || first) OpenGroup();
    if (restart || first) highest_ = {};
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
    int64_t count = 0;
    bool known = false, sync = false;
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
            sync = hevc ? type >= 16 && type <= 21 : type == 5;
            SliceHeader h;
            if (reader_.Read(unit, got, h) == SliceHeaderReader::Status::Read && h.firstInPicture)
                known = ReadCount(h, count);
        } else {
            reader_.Learn(unit, got);
        }
        at += 4 + size_t(n);
    }
    if (groups_.empty()) OpenGroup();
    if (known) {
        // Shown before more pictures decoded before it than a decoder holds
        // back: a group whose IDR picture is lost, read on from the one before.
        if (highest_.size() > kMostReorder && highest_.top() > count) {
            OpenGroup();
            highest_ = {};
        }
        highest_.push(count);
        if (highest_.size() > kMostReorder + 1) highest_.pop();
    }
    Group& g = groups_.back();
    ++g.pictures;
    if (g.known && known) {
        g.counts.push_back(count);
    } else if (g.known) {
        g.known = false;
        g.counts = {};
    }
    sync_.push_back(sync);
}

std::vector<uint64_t> StreamPresentation::Shown(const Group& g) {
    std::vector<uint64_t> order(g.counts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return g.counts[a] < g.counts[b]; });
    std::vector<uint64_t> shown(order.size());
    for (uint64_t k = 0; k < order.size(); ++k) shown[order[k]] = k;
    return shown;
}

uint32_t StreamPresentation::Delay() const {
    if (delay_ >= 0) return uint32_t(delay_);
    int64_t delay = 0;
    for (const Group& g : groups_) {
        if (!g.known || g.pictures == 0) continue;
        const std::vector<uint64_t> shown = Shown(g);
        for (uint64_t i = 0; i < shown.size(); ++i) delay = std::max(delay, int64_t(i) - int64_t(shown[i]));
    }
    delay_ = delay;
    return uint32_t(delay);
}

bool StreamPresentation::AnySync() const { return std::find(sync_.begin(), sync_.end(), true) != sync_.end(); }

bool StreamPresentation::Next(uint32_t& offset, bool& sync) {
    if (next_ >= sync_.size()) return false;
    const int64_t delay = Delay();
    while (group_ < groups_.size() && next_ >= groups_[group_].first + groups_[group_].pictures) {
        ++group_;
        shown_.clear();
    }
    int64_t shown = int64_t(next_);
    if (group_ < groups_.size()) {
        const Group& g = groups_[group_];
        if (g.known && next_ >= g.first) {
            if (shown_.empty()) shown_ = Shown(g);
            shown = int64_t(g.first + shown_[next_ - g.first]);
        }
    }
    offset = uint32_t(shown - int64_t(next_) + delay);
    sync = sync_[next_];
    ++next_;
    return true;
}
