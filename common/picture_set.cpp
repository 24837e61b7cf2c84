/*
 * Reads an H.264 picture parameter set into the struct and writes it back as an escaped NAL unit.
 * Read removes emulation prevention, finds the stop bit, has ReadFields take the leading fields,
 * then reads the optional tail only when bits remain before the stop bit. Write emits the same
 * fields in order with one slice group and no scaling matrices.
 */
#include "common/picture_set.h"

#include "common/rbsp_bits.h"

namespace {

// The bit position of the payload's stop bit; 0 where there is none.
size_t StopBit(const std::vector<uint8_t>& rbsp) {
    // Searching back from the end, the lowest set bit of the last nonzero byte is the stop bit;
    // 0x80 as byte 3 gives 24.
    for (size_t i = rbsp.size(); i-- > 0;)
        if (rbsp[i] != 0)
            for (int b = 0; b < 8; ++b)
                if (rbsp[i] & (1u << b)) return i * 8 + size_t(7 - b);
    return 0;
}

}  // namespace

bool H264PictureSet::ReadFields(RbspBits& b) {
    id = b.Ue();
    sequenceId = b.Ue();
    if (b.overrun || id > 255 || sequenceId > 31) return false;
    cabac = b.U(1);
    bottomFieldOrder = b.U(1);
    if (b.overrun) return false;
    sliceGroups = b.Ue() + 1;
    if (sliceGroups > 8) return false;
    if (sliceGroups > 1) {
        const uint32_t mapType = b.Ue();
        if (mapType == 0) {
            for (uint32_t i = 0; i < sliceGroups; ++i) b.Ue();
        } else if (mapType == 2) {
            for (uint32_t i = 0; i + 1 < sliceGroups; ++i) {
                b.Ue();
                b.Ue();
            }
        } else if (mapType >= 3 && mapType <= 5) {
            b.U(1);
            b.Ue();
        } else if (mapType == 6) {
            const uint32_t units = b.Ue() + 1;
            if (units > 139264) return false;  // the macroblocks of the largest picture a level allows
            const int bits = int(CeilLog2(sliceGroups));
            for (uint32_t i = 0; i < units && !b.overrun; ++i) b.U(bits);
        } else if (mapType > 6) {
            return false;
        }
    }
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
    return true;
}

bool H264PictureSet::Read(const uint8_t* nal, size_t size) {
    // A set this long holds scaling lists at most, which are not read.
    constexpr size_t kMaxBytes = 256;
    if (size < 2 || size > kMaxBytes || (nal[0] & 0x1F) != 8) return false;
    header = nal[0];
    const std::vector<uint8_t> rbsp = Rbsp(nal, size, 1);
    const size_t stop = StopBit(rbsp);
    RbspBits b(rbsp);
    if (!ReadFields(b) || sliceGroups != 1) return false;
    // Any bits left before the stop bit mean the optional transform8x8 and second chroma offset
    // fields are present.
    extended = b.Position() < stop;
    if (extended) {
        transform8x8 = b.U(1);
        if (b.U(1)) return false;  // scaling matrices
        secondChromaQpOffset = b.Se();
    }
    // The payload must be read exactly up to the stop bit, so fields left unread make Read refuse
    // the set.
    return !b.overrun && b.Position() == stop && refL0 < 32 && refL1 < 32;
}

std::vector<uint8_t> H264PictureSet::Write() const {
    BitWriter w;
    w.Ue(id);
    w.Ue(sequenceId);
    w.Put(cabac, 1);
    w.Put(bottomFieldOrder, 1);
    // num_slice_groups_minus1 is written as 0, since Read only returns true for a single group.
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
    // The stop bit; BitWriter pads the rest of the byte with zeros, completing the trailing bits.
    w.Bit(1);
    std::vector<uint8_t> out{header};
    Escape(w.bytes_, out);
    return out;
}
