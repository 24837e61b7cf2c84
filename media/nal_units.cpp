/*
 * Reads the headers of H.264 and H.265 NAL units into NalFacts. It rejects any header whose type,
 * reference level, layer or temporal id the codec forbids, and peeks at the first slice-header
 * fields with bit-level Exp-Golomb reads. NalLayout records which unit types and picture parameter
 * set ids a reference stream used, starting from the non-slice types every stream may carry. It
 * judges later units with ReadNalFacts (Valid) and against what it learnt (Ranked). SplitAnnexB
 * cuts a byte stream at its three-byte start codes.
 */
#include "media/nal_units.h"

#include <algorithm>

#include "common/rbsp_bits.h"

namespace {

// Whether the SEI messages in the first bytes of an H.264 SEI unit hold a
// recovery point at the picture itself (a recovery frame count of 0).
bool RecoveryPointHere(const uint8_t* p, size_t size) {
    // At most kNalFactsBytes bytes are read, so a recovery point whose message starts beyond them
    // is not seen and the answer is false.
    const std::vector<uint8_t> b = Rbsp(p, std::min(size, kNalFactsBytes), 1);
    // Each SEI type and size is a run of 0xFF bytes plus one final byte, all summed: FF FF 05
    // gives 515.
    for (size_t at = 0; at < b.size() && b[at] != 0x80;) {  // 0x80: the trailing bits
        uint32_t type = 0, length = 0;
        while (at < b.size() && b[at] == 0xFF) type += b[at++];
        if (at >= b.size()) return false;
        type += b[at++];
        while (at < b.size() && b[at] == 0xFF) length += b[at++];
        if (at >= b.size()) return false;
        length += b[at++];
        // Message type 6 is the recovery point. Its payload begins with the Exp-Golomb frame
        // count, whose one-bit code "1" means 0, so a set top bit is exactly a count of 0.
        if (type == 6) return length > 0 && at < b.size() && (b[at] & 0x80) != 0;
        at += length;
    }
    return false;
}

// Exp-Golomb reads over the first bytes of a slice header; emulation
// prevention bytes are rare this early and are read as they stand.
class HeaderBits {
public:
    // Bits are counted from the most significant bit of p[0]. A read past size*8 bits fails
    // instead of going out of bounds.
    HeaderBits(const uint8_t* p, size_t size) : p_(p), bits_(size * 8) {}
    bool Bit(uint32_t& v) {
        if (pos_ >= bits_) return false;
        v = (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return true;
    }
    // Leading zeros, then a 1, then that many suffix bits. For 00101, zeros=2 and rest=1, so
    // v=3+1=4. More than 16 zeros is refused, which keeps the shift within 32 bits.
    bool Ue(uint32_t& v) {
        int zeros = 0;
        uint32_t b = 0;
        while (true) {
            if (!Bit(b)) return false;
            if (b) break;
            if (++zeros > 16) return false;
        }
        uint32_t rest = 0;
        for (int i = 0; i < zeros; ++i) {
            if (!Bit(b)) return false;
            rest = (rest << 1) | b;
        }
        v = (1u << zeros) - 1 + rest;
        return true;
    }

private:
    const uint8_t* p_;
    size_t bits_;
    size_t pos_ = 0;
};

bool ReadH264(const uint8_t* p, size_t size, NalFacts& out) {
    // One header byte plus at least one payload byte. The forbidden bit must be clear.
    if (size < 2 || (p[0] & 0x80) != 0) return false;
    const uint8_t type = p[0] & 0x1F;
    const uint8_t refIdc = p[0] >> 5;
    // Types 1-16 and 19-21 are defined; 17, 18 and 22 up are reserved or unspecified.
    if (type == 0 || type == 17 || type == 18 || type > 21) return false;
    // IDR slices, SPS, PPS and subset SPS must carry a nonzero nal_ref_idc. SEI, delimiters, end
    // units and filler must carry zero.
    if ((type == 5 || type == 7 || type == 8 || type == 15) && refIdc == 0) return false;
    if ((type == 6 || type == 9 || type == 10 || type == 11 || type == 12) && refIdc != 0) return false;
    out.type = type;
    out.vcl = type >= 1 && type <= 5;
    out.key = out.idr = type == 5;
    out.auStart = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    out.parameterSet = type == 7 || type == 8;
    out.recoveryPoint = type == 6 && RecoveryPointHere(p, size);
    if (type == 1 || type == 2 || type == 5) {
        HeaderBits br(p + 1, size - 1);
        uint32_t firstMb = 0, sliceType = 0, pps = 0;
        if (br.Ue(firstMb) && br.Ue(sliceType)) {
            if (sliceType > 9) return false;
            out.intra = sliceType % 5 == 2 || sliceType % 5 == 4;
            if (br.Ue(pps)) {
                if (pps > 255) return false;
                out.ppsId = int(pps);
            }
        }
        // firstMb stays 0 when its read fails, so the first payload bit must also be 1, the code
        // for 0, before the unit counts as starting a picture.
        out.firstSlice = firstMb == 0 && (p[1] & 0x80) != 0;
    }
    return true;
}

bool ReadH265(const uint8_t* p, size_t size, NalFacts& out) {
    if (size < 3 || (p[0] & 0x80) != 0) return false;
    const uint8_t type = (p[0] >> 1) & 0x3F;
    // The six-bit layer id spans both header bytes. tid is temporal id plus one, so 0 is malformed
    // and 1 is temporal id 0.
    const uint8_t layer = uint8_t(((p[0] & 1) << 5) | (p[1] >> 3));
    const uint8_t tid = p[1] & 7;
    if (layer != 0 || tid == 0) return false;
    // Defined: VCL 0-9 and 16-21, non-VCL 32-40.
    if ((type > 9 && type < 16) || (type > 21 && type < 32) || type > 40) return false;
    // Random access pictures, parameter sets and end units stand at temporal id 0.
    if (((type >= 16 && type <= 21) || (type >= 32 && type <= 34) || type == 36 || type == 37) && tid != 1)
        return false;
    out.type = type;
    out.vcl = type < 32;
    out.key = type >= 16 && type <= 21;
    out.idr = type >= 16 && type <= 20;
    out.auStart = (type >= 32 && type <= 35) || type == 39;
    out.parameterSet = type >= 32 && type <= 34;
    if (out.vcl) {
        out.firstSlice = (p[2] & 0x80) != 0;
        HeaderBits br(p + 2, size - 2);
        uint32_t flag = 0, pps = 0;
        // The first bit is first_slice_segment_in_pic_flag, already taken above. IRAP slices have
        // one more flag before the PPS id.
        bool ok = br.Bit(flag);
        if (ok && out.key) ok = br.Bit(flag);  // no_output_of_prior_pics_flag
        if (ok && br.Ue(pps)) {
            // H.265 allows picture parameter set ids 0 to 63.
            if (pps > 63) return false;
            out.ppsId = int(pps);
        }
    }
    return true;
}

}  // namespace

bool ReadNalFacts(NalCodec codec, const uint8_t* p, size_t size, NalFacts& out) {
    // Cleared first, so a rejected unit leaves no fields from an earlier call.
    out = NalFacts{};
    return codec == NalCodec::H264 ? ReadH264(p, size, out) : ReadH265(p, size, out);
}

NalLayout::NalLayout(NalCodec codec) : codec_(codec) {
    if (codec == NalCodec::H264) {
        for (uint8_t t : {6, 7, 8, 9}) types_[t] = true;
    } else {
        for (uint8_t t : {32, 33, 34, 35, 39, 40}) types_[t] = true;
    }
}

void NalLayout::Learn(const NalFacts& f) {
    // The mask keeps the index within the 64 entries.
    types_[f.type & 63] = true;
    if (f.ppsId >= 0) pps_[size_t(f.ppsId) & 255] = true;
}

void NalLayout::LearnPictureSet(const uint8_t* p, size_t size) {
    // A picture parameter set's first field after the NAL header is its own id.
    const size_t header = codec_ == NalCodec::H264 ? 1 : 2;
    if (size <= header) return;
    HeaderBits br(p + header, size - header);
    uint32_t id = 0;
    if (br.Ue(id) && id < pps_.size()) pps_[id] = true;
}

// Checks only the header. What the layout has learnt does not matter here.
bool NalLayout::Valid(const uint8_t* p, size_t size, NalFacts* facts) const {
    NalFacts f;
    if (!ReadNalFacts(codec_, p, size, f)) return false;
    if (facts) *facts = f;
    return true;
}

bool NalLayout::Ranked(const NalFacts& f) const {
    // Units that name no parameter set pass on their type alone.
    return types_[f.type & 63] && (f.ppsId < 0 || pps_[size_t(f.ppsId) & 255]);
}

std::vector<AnnexBNal> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<AnnexBNal> nals;
    size_t start = 0;
    bool open = false;
    size_t i = 0;
    auto close = [&](size_t end) {
        while (end > start && data[end - 1] == 0) --end;
        if (end > start) nals.push_back({start, end - start});
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (open) close(i);
            i += 3;
            start = i;
            open = true;
            continue;
        }
        // Skip quickly past bytes that cannot start a code.
        i += data[i + 2] > 1 ? 3 : 1;
    }
    // The last unit runs to the end of the data. Bytes before the first start code never form a
    // unit.
    if (open) close(size);
    return nals;
}
