#include "common/picture_set.h"

#include "common/rbsp_bits.h"

namespace {

// The bit position of the payload's stop bit; 0 where there is none.
size_t StopBit(const std::vector<uint8_t>& rbsp) {
    for (size_t i = rbsp.size(); i-- > 0;)
        if (rbsp[i] != 0)
            for (int b = 0; b < 8; ++b)
                if (rbsp[i] & (1u << b)) return i * 8 + size_t(7 - b);
    return 0;
}

}  // namespace

bool H264PictureSet::Read(const uint8_t* nal, size_t size) {
    // A set this long holds scaling lists at most, which are not read.
    constexpr size_t kMaxBytes = 256;
    if (size < 2 || size > kMaxBytes || (nal[0] & 0x1F) != 8) return false;
    header = nal[0];
    const std::vector<uint8_t> rbsp = Rbsp(nal, size, 1);
    const size_t stop = StopBit(rbsp);
    RbspBits b(rbsp);
    id = b.Ue();
    sequenceId = b.Ue();
    cabac = b.U(1);
    bottomFieldOrder = b.U(1);
    if (b.Ue() != 0) return false;  // slice groups
    refL0 = b.Ue();
    refL1 = b.Ue();
    weightedPred = b.U(1);
    weightedBipred = b.U(2);
    initQp = b.Se();
    initQs = b.Se();
    chromaQpOffset = b.Se();
    deblockingControl = b.U(1);
    constrainedIntra = b.U(1);
    redundantCount = b.U(1);
    extended = b.Position() < stop;
    if (extended) {
        transform8x8 = b.U(1);
        if (b.U(1)) return false;  // scaling matrices
        secondChromaQpOffset = b.Se();
    }
    return !b.overrun && b.Position() == stop && id < 256 && sequenceId < 32 && refL0 < 32 && refL1 < 32;
}

std::vector<uint8_t> H264PictureSet::Write() const {
    BitWriter w;
    w.Ue(id);
    w.Ue(sequenceId);
    w.Put(cabac, 1);
    w.Put(bottomFieldOrder, 1);
    w.Ue(0);
    w.Ue(refL0);
    w.Ue(refL1);
    w.Put(weightedPred, 1);
    w.Put(weightedBipred, 2);
    w.Se(initQp);
    w.Se(initQs);
    w.Se(chromaQpOffset);
    w.Put(deblockingControl, 1);
    w.Put(constrainedIntra, 1);
    w.Put(redundantCount, 1);
    if (extended) {
        w.Put(transform8x8, 1);
        w.Put(0, 1);
        w.Se(secondChromaQpOffset);
    }
    w.Bit(1);
    std::vector<uint8_t> out{header};
    Escape(w.bytes_, out);
    return out;
}
