#include "repair/engine/order_count.h"

#include "common/rbsp_bits.h"
#include "common/sequence_set.h"

namespace {

uint32_t CeilLog2(uint64_t v) {
    uint32_t bits = 0;
    while ((uint64_t(1) << bits) < v) ++bits;
    return bits;
}

// Bytes of a slice's payload that reach its count.
constexpr size_t kHeaderBytes = 64;

}  // namespace

SliceOrderCounts::SliceOrderCounts(bool hevc, const std::vector<std::vector<uint8_t>>& sequenceSets,
                                   const std::vector<std::vector<uint8_t>>& pictureSets)
    : hevc_(hevc) {
    for (const auto& s : sequenceSets) Learn(s.data(), s.size());
    for (const auto& p : pictureSets) Learn(p.data(), p.size());
}

bool SliceOrderCounts::IsSlice(uint8_t type) const {
    return hevc_ ? type <= 9 || (type >= 16 && type <= 21) : type == 1 || type == 2 || type == 5;
}

void SliceOrderCounts::Learn(const uint8_t* nal, size_t size) {
    if (size <= HeaderBytes()) return;
    const uint8_t type = Type(nal);
    if (type == (hevc_ ? 33 : 7)) {
        SequenceFacts f;
        if (!ReadSequenceFacts(hevc_ ? 3 : 2, nal, size, f) || f.id < 0 || f.id > 31) return;
        Sequence& s = sequences_[size_t(f.id)];
        s.separatePlanes = f.separatePlanes;
        s.frameMbsOnly = f.progressive;
        s.frameNumBits = f.frameNumBits;
        s.addressBits = CeilLog2(f.codedUnits);
        s.orderBits = f.orderBits;
        // H.265 long-term pictures are named by their counts' low bits: a
        // count raised would no longer name them.
        if (hevc_ && !f.shortTermOnly) s.orderBits = 0;
        s.known = (hevc_ || (f.frameNumBits >= 4 && f.frameNumBits <= 16)) && (s.orderBits == 0 || s.orderBits >= 4);
    } else if (type == (hevc_ ? 34 : 8)) {
        RbspBits b(Rbsp(nal, size, HeaderBytes(), 16));
        const uint32_t id = b.Ue(), sequence = b.Ue();
        if (b.overrun || id > (hevc_ ? 63u : 255u)) return;
        Picture& p = pictures_[id];
        p.sequence = sequence < (hevc_ ? 16u : 32u) ? int(sequence) : -1;
        if (hevc_) {
            p.dependentSegments = b.U(1) != 0;
            p.outputFlag = b.U(1) != 0;
            p.extraBits = b.U(3);
            if (b.overrun) p.sequence = -1;
        }
    }
}

uint32_t SliceOrderCounts::Range() const {
    uint32_t bits = 0;
    for (const Sequence& s : sequences_) {
        if (!s.known) continue;
        if (s.orderBits == 0 || (bits != 0 && bits != s.orderBits)) return 0;
        bits = s.orderBits;
    }
    return bits > 0 ? uint32_t(1) << bits : 0;
}

SliceOrderCounts::Found SliceOrderCounts::Locate(const std::vector<uint8_t>& rbsp, uint8_t type, size_t& bit,
                                                 uint32_t& bits) const {
    RbspBits b(rbsp);
    const Picture* p = nullptr;
    const Sequence* s = nullptr;
    auto sets = [&](uint32_t id) {
        if (id > 255 || pictures_[id].sequence < 0) return false;
        p = &pictures_[id];
        s = &sequences_[size_t(p->sequence)];
        return s->known && s->orderBits > 0;
    };
    if (hevc_) {
        const bool first = b.U(1) != 0;
        if (type >= 16 && type <= 23) b.U(1);  // no_output_of_prior_pics_flag
        if (!sets(b.Ue()) || b.overrun) return Found::Unread;
        if (!first) {
            if (p->dependentSegments && b.U(1)) return b.overrun ? Found::Unread : Found::None;
            b.Skip(int(s->addressBits));
        }
        b.Skip(int(p->extraBits));
        if (b.Ue() > 2) return Found::Unread;  // slice_type
        if (p->outputFlag) b.U(1);
        if (s->separatePlanes) b.U(2);
        if (type == 19 || type == 20) return b.overrun ? Found::Unread : Found::None;
    } else {
        b.Ue();  // first_mb_in_slice
        if (b.Ue() > 9 || !sets(b.Ue()) || b.overrun) return Found::Unread;
        if (s->separatePlanes) b.U(2);  // colour_plane_id
        b.Skip(int(s->frameNumBits));
        if (!s->frameMbsOnly && b.U(1)) b.U(1);  // field_pic_flag, bottom_field_flag
        if (type == 5) b.Ue();                    // idr_pic_id
    }
    bit = b.Position();
    bits = s->orderBits;
    b.Skip(int(bits));
    return b.overrun ? Found::Unread : Found::Count;
}

bool SliceOrderCounts::Read(const uint8_t* nal, size_t size, uint32_t& count) const {
    if (size <= HeaderBytes() || !IsSlice(Type(nal))) return false;
    const std::vector<uint8_t> rbsp = Rbsp(nal, size, HeaderBytes(), kHeaderBytes);
    size_t bit = 0;
    uint32_t bits = 0;
    if (Locate(rbsp, Type(nal), bit, bits) != Found::Count) return false;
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
        if (n > HeaderBytes() && IsSlice(Type(sample + at)) && Read(sample + at, n, count)) return true;
        at += n;
    }
    return false;
}

bool SliceOrderCounts::Raise(const uint8_t* nal, size_t size, uint32_t delta, std::vector<uint8_t>& out) const {
    if (size <= HeaderBytes() || !IsSlice(Type(nal))) return false;
    std::vector<uint8_t> rbsp = Rbsp(nal, size, HeaderBytes());
    size_t bit = 0;
    uint32_t bits = 0;
    const Found found = Locate(rbsp, Type(nal), bit, bits);
    if (found == Found::Unread) return false;
    if (found == Found::None) {
        out.insert(out.end(), nal, nal + size);
        return true;
    }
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
        if (n > HeaderBytes() && IsSlice(Type(nal))) {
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
