#include "repair/engine/order_count.h"

#include "common/rbsp_bits.h"
#include "common/sequence_set.h"

namespace {

constexpr uint8_t kSequenceSet = 7, kPictureSet = 8;

bool IsSlice(uint8_t type) { return type == 1 || type == 2 || type == 5; }

// The payload escaped again: 03 before any 00-03 that follows two zeros,
// and after a last zero.
void Escape(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

}  // namespace

SliceOrderCounts::SliceOrderCounts(const std::vector<std::vector<uint8_t>>& sequenceSets,
                                   const std::vector<std::vector<uint8_t>>& pictureSets) {
    pictureSets_.fill(-1);
    for (const auto& s : sequenceSets) Learn(s.data(), s.size());
    for (const auto& p : pictureSets) Learn(p.data(), p.size());
}

void SliceOrderCounts::Learn(const uint8_t* nal, size_t size) {
    if (size < 2) return;
    const uint8_t type = nal[0] & 0x1F;
    if (type == kSequenceSet) {
        SequenceFacts f;
        if (!ReadSequenceFacts(2, nal, size, f) || f.id < 0 || f.id > 31) return;
        Widths& w = sequences_[size_t(f.id)];
        w.known = f.frameNumBits >= 4 && f.frameNumBits <= 16 && (f.orderBits == 0 || f.orderBits >= 4);
        w.separatePlanes = f.separatePlanes;
        w.frameMbsOnly = f.progressive;
        w.frameNumBits = f.frameNumBits;
        w.orderBits = f.orderBits;
    } else if (type == kPictureSet) {
        RbspBits b(Rbsp(nal, size, 1, 16));
        const uint32_t id = b.Ue(), sequence = b.Ue();
        if (!b.overrun && id < 256) pictureSets_[id] = sequence < 32 ? int(sequence) : -1;
    }
}

uint32_t SliceOrderCounts::Range() const {
    uint32_t bits = 0;
    for (const Widths& w : sequences_) {
        if (!w.known) continue;
        if (w.orderBits == 0 || (bits != 0 && bits != w.orderBits)) return 0;
        bits = w.orderBits;
    }
    return bits > 0 ? uint32_t(1) << bits : 0;
}

bool SliceOrderCounts::Locate(const std::vector<uint8_t>& rbsp, bool idr, size_t& bit, uint32_t& bits) const {
    RbspBits b(rbsp);
    b.Ue();  // first_mb_in_slice
    const uint32_t sliceType = b.Ue();
    const uint32_t pictureSet = b.Ue();
    if (b.overrun || sliceType > 9 || pictureSet > 255 || pictureSets_[pictureSet] < 0) return false;
    const Widths& w = sequences_[size_t(pictureSets_[pictureSet])];
    if (!w.known || w.orderBits == 0) return false;
    if (w.separatePlanes) b.U(2);  // colour_plane_id
    b.U(int(w.frameNumBits));
    if (!w.frameMbsOnly && b.U(1)) b.U(1);  // field_pic_flag, bottom_field_flag
    if (idr) b.Ue();                        // idr_pic_id
    bit = b.Position();
    bits = w.orderBits;
    b.U(int(bits));
    return !b.overrun;
}

bool SliceOrderCounts::Read(const uint8_t* nal, size_t size, uint32_t& count) const {
    if (size < 2 || !IsSlice(nal[0] & 0x1F)) return false;
    // A slice header reaches its count within a few dozen bytes.
    const std::vector<uint8_t> rbsp = Rbsp(nal, size, 1, 64);
    size_t bit = 0;
    uint32_t bits = 0;
    if (!Locate(rbsp, (nal[0] & 0x1F) == 5, bit, bits)) return false;
    RbspBits b(rbsp);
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
        if (n > 0 && IsSlice(sample[at] & 0x1F)) return Read(sample + at, n, count);
        at += n;
    }
    return false;
}

bool SliceOrderCounts::Raise(const uint8_t* nal, size_t size, uint32_t delta, std::vector<uint8_t>& out) const {
    if (size < 2 || !IsSlice(nal[0] & 0x1F)) return false;
    std::vector<uint8_t> rbsp = Rbsp(nal, size, 1);
    size_t bit = 0;
    uint32_t bits = 0, count = 0;
    if (!Locate(rbsp, (nal[0] & 0x1F) == 5, bit, bits)) return false;
    for (uint32_t i = 0; i < bits; ++i)
        count = count << 1 | ((rbsp[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1u);
    const uint32_t raised = (count + delta) & ((uint32_t(1) << bits) - 1);
    for (uint32_t i = 0; i < bits; ++i) {
        const size_t at = bit + i;
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        if ((raised >> (bits - 1 - i)) & 1u) rbsp[at / 8] |= mask;
        else rbsp[at / 8] &= uint8_t(~mask);
    }
    out.push_back(nal[0]);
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
        if (n > 0 && IsSlice(nal[0] & 0x1F)) {
            unit.clear();
            if (!Raise(nal, n, delta, unit)) return false;
            // Its length field must hold the unit's new length.
            if (lengthSize < 4 && unit.size() >> (8 * lengthSize) != 0) return false;
            for (size_t i = lengthSize; i-- > 0;) raised.push_back(uint8_t(unit.size() >> (8 * i)));
            raised.insert(raised.end(), unit.begin(), unit.end());
            continue;
        }
        if (n > 0) Learn(nal, n);
        raised.insert(raised.end(), sample + at - n - lengthSize, sample + at);
    }
    out = std::move(raised);
    return true;
}
