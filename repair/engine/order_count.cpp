#include "repair/engine/order_count.h"

#include "common/rbsp_bits.h"
#include "common/sequence_set.h"

namespace {

// Bytes of a slice's payload that reach its count.
constexpr size_t kHeaderBytes = 64;

}  // namespace

SliceOrderCounts::SliceOrderCounts(bool hevc, const std::vector<std::vector<uint8_t>>& sequenceSets,
                                   const std::vector<std::vector<uint8_t>>& pictureSets)
    : hevc_(hevc), reader_(hevc) {
    for (const auto& s : sequenceSets) Learn(s.data(), s.size());
    for (const auto& p : pictureSets) Learn(p.data(), p.size());
}

void SliceOrderCounts::Learn(const uint8_t* nal, size_t size) { reader_.Learn(nal, size); }

bool SliceOrderCounts::Movable(const SequenceFacts& s) const {
    if (hevc_) return s.shortTermOnly && s.orderBits >= 4;
    return s.frameNumBits >= 4 && s.frameNumBits <= 16 && s.orderBits >= 4;
}

uint32_t SliceOrderCounts::Range() const {
    uint32_t bits = 0;
    for (int id = 0; id < 32; ++id) {
        const SequenceFacts* s = reader_.Sequence(id);
        if (!s) continue;
        if (!Movable(*s) || (bits != 0 && bits != s->orderBits)) return 0;
        bits = s->orderBits;
    }
    return bits > 0 ? uint32_t(1) << bits : 0;
}

SliceOrderCounts::Found SliceOrderCounts::Locate(const uint8_t* nal, size_t size, size_t& bit, uint32_t& bits) const {
    SliceHeader h;
    if (reader_.Read(nal, size, h) != SliceHeaderReader::Status::Read) return Found::Unread;
    const SequenceFacts* s = reader_.Sequence(h.sequenceSet);
    if (!s || !Movable(*s)) return Found::Unread;
    // An H.265 refresh or dependent segment carries no count of its own.
    if (h.orderBits == 0) return hevc_ && (h.idr || h.dependent) ? Found::None : Found::Unread;
    bit = h.orderBit;
    bits = h.orderBits;
    return Found::Count;
}

bool SliceOrderCounts::Read(const uint8_t* nal, size_t size, uint32_t& count) const {
    size_t bit = 0;
    uint32_t bits = 0;
    if (Locate(nal, size, bit, bits) != Found::Count) return false;
    RbspBits b(Rbsp(nal, size, HeaderBytes(), kHeaderBytes));
    b.Skip(int(bit));
    count = b.U(int(bits));
    return true;
}

bool SliceOrderCounts::ReadSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t& count) const {
    if (lengthSize < 1 || lengthSize > 4) return false;
    for (size_t at = 0; size - at >= lengthSize;) {
        size_t n = 0;
        for (size_t i = 0; i < lengthSize; ++i) n = n << 8 | sample[at + i];
        at += lengthSize;
        if (n > size - at) return false;
        if (n > HeaderBytes() && SliceHeaderReader::IsSlice(hevc_, Type(sample + at)) && Read(sample + at, n, count))
            return true;
        at += n;
    }
    return false;
}

bool SliceOrderCounts::Raise(const uint8_t* nal, size_t size, uint32_t delta, std::vector<uint8_t>& out) const {
    size_t bit = 0;
    uint32_t bits = 0;
    const Found found = Locate(nal, size, bit, bits);
    if (found == Found::Unread) return false;
    if (found == Found::None) {
        out.insert(out.end(), nal, nal + size);
        return true;
    }
    std::vector<uint8_t> rbsp = Rbsp(nal, size, HeaderBytes());
    uint32_t count = 0;
    for (uint32_t i = 0; i < bits; ++i) count = count << 1 | ((rbsp[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1u);
    const uint32_t raised = (count + delta) & ((uint32_t(1) << bits) - 1);
    for (uint32_t i = 0; i < bits; ++i) {
        const size_t at = bit + i;
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        if ((raised >> (bits - 1 - i)) & 1u) rbsp[at / 8] |= mask;
        else rbsp[at / 8] &= uint8_t(~mask);
    }
    out.insert(out.end(), nal, nal + HeaderBytes());
    Escape(rbsp, out);
    return true;
}

bool SliceOrderCounts::RaiseSample(const uint8_t* sample, size_t size, size_t lengthSize, uint32_t delta,
                                   std::vector<uint8_t>& out) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    std::vector<uint8_t> raised;
    raised.reserve(size + 16);
    std::vector<uint8_t> unit;
    for (size_t at = 0; at < size;) {
        if (size - at < lengthSize) return false;
        size_t n = 0;
        for (size_t i = 0; i < lengthSize; ++i) n = n << 8 | sample[at + i];
        at += lengthSize;
        if (n > size - at) return false;
        const uint8_t* nal = sample + at;
        at += n;
        if (n > HeaderBytes() && SliceHeaderReader::IsSlice(hevc_, Type(nal))) {
            unit.clear();
            if (!Raise(nal, n, delta, unit)) return false;
            // Its length field must hold the unit's new length.
            if (lengthSize < 4 && unit.size() >> (8 * lengthSize) != 0) return false;
            for (size_t i = lengthSize; i-- > 0;) raised.push_back(uint8_t(unit.size() >> (8 * i)));
            raised.insert(raised.end(), unit.begin(), unit.end());
            continue;
        }
        Learn(nal, n);
        raised.insert(raised.end(), sample + at - n - lengthSize, sample + at);
    }
    out = std::move(raised);
    return true;
}
