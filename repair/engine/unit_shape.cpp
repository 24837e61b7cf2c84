// Units that are not slices, read to their end: a run of other bytes that
// happens to start like a parameter set or an SEI does not read whole.
#include <algorithm>

#include "common/rbsp_bits.h"
#include "media/nal_units.h"

namespace {

// The payload's bits, strictly: a read past the end or a value out of range
// makes it broken for good.
class Bits : public RbspBits {
public:
    explicit Bits(std::vector<uint8_t> bytes) : RbspBits(std::move(bytes)) {}
    // Once anything has gone wrong, every read gives 0, so the flags that follow read clear and
    // the loops that test `bad` end at once; a read past the end marks the reader bad.
    uint32_t U(int n) {
        const uint32_t v = RbspBits::U(n);
        bad = bad || overrun;
        return bad ? 0 : v;
    }
    // Skipping more than is left marks it bad but moves only to the end.
    void Skip(size_t n) {
        const size_t left = Left();
        if (n > left) bad = true;
        RbspBits::Skip(int(std::min(n, left)));
    }
    // `max` is the largest value the field may take; a larger one marks the reader bad, yet that
    // value is still returned, not 0.
    uint32_t Ue(uint32_t max = UINT32_MAX) {
        if (bad) return 0;
        const uint32_t v = RbspBits::Ue();
        bad = bad || overrun || v > max;
        return v;
    }
    // Maps the unsigned code k to 0, 1, -1, 2, -2 and so on: k = 3 gives 2, k = 4 gives -2; a
    // value beyond plus or minus `limit` marks it bad.
    int32_t Se(int32_t limit = INT32_MAX) {
        const uint32_t k = Ue();
        const int64_t v = (k & 1) ? int64_t(k / 2) + 1 : -int64_t(k / 2);
        if (v > limit || v < -int64_t(limit)) bad = true;
        return int32_t(v);
    }
    // Payload left before the stop bit (more_rbsp_data).
    bool More() const {
        if (bad) return false;
        const std::vector<uint8_t>& b = Bytes();
        // Zero bytes after the stop bit hold no payload.
        size_t last = b.size();
        while (last > 0 && b[last - 1] == 0) --last;
        if (last == 0) return false;
        // The stop bit is the lowest set bit of the last non-zero byte, counted from the first
        // bit: a last byte 0x80 at index 4 puts it at bit 32, so payload remains while the
        // position is below 32.
        const size_t stop = (last - 1) * 8 + 7 - size_t(__builtin_ctz(b[last - 1]));
        return Position() < stop;
    }
    // The stop bit, then zeros to the end.
    bool Trailing() {
        if (bad || U(1) != 1) return false;
        // Every bit after the stop bit must be zero, trailing zero bytes included, so a set that
        // reads short of its end is refused.
        while (Left() > 0)
            if (U(1) != 0) return false;
        return true;
    }
    bool bad = false;

private:
    // The position can run past the end after an overrun, so it is clamped and this gives 0 there.
    size_t Left() const { return Bytes().size() * 8 - std::min(Position(), Bytes().size() * 8); }
};

// The fields both codecs' video usability information opens with: aspect
// ratio, overscan, video signal type, chroma location.
void VuiStart(Bits& br) {
    // Aspect ratio code 255 is followed by an explicit width and height, read as one 32-bit field.
    if (br.U(1) && br.U(8) == 255) br.U(32);
    if (br.U(1)) br.U(1);
    if (br.U(1)) {
        br.U(4);
        if (br.U(1)) br.U(24);
    }
    if (br.U(1)) {
        br.Ue(5);
        br.Ue(5);
    }
}

void ScalingList264(Bits& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.bad; ++j) {
        // Each delta is added modulo 256 to the last value; once a value comes out 0 no more
        // deltas are read: last 8 and delta -8 end the list.
        if (next != 0) next = (last + br.Se(128) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void Hrd264(Bits& br) {
    // Up to 32 buffer specifications, each a bit rate, a buffer size and a constant-rate flag.
    const uint32_t count = br.Ue(31) + 1;
    br.U(8);  // bit rate and cpb size scales
    for (uint32_t i = 0; i < count && !br.bad; ++i) {
        br.Ue();
        br.Ue();
        br.U(1);
    }
    br.U(20);  // four delay lengths
}

bool Sps264(Bits& br) {
    const uint32_t profile = br.U(8);
    br.U(16);
    br.Ue(31);
    uint32_t chroma = 1;
    // Only the profiles listed carry chroma format, bit depths and scaling matrices; any other
    // keeps chroma 1 and reads none of them.
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (p != profile) continue;
        chroma = br.Ue(3);
        if (chroma == 3) br.U(1);
        br.Ue(6);
        br.Ue(6);
        br.U(1);
        // Twelve lists when chroma is 3, eight otherwise; the first six hold 16 values, the rest
        // 64.
        if (br.U(1))
            for (int i = 0; i < (chroma == 3 ? 12 : 8) && !br.bad; ++i)
                if (br.U(1)) ScalingList264(br, i < 6 ? 16 : 64);
        break;
    }
    br.Ue(12);
    // Order count type 2 carries no fields of its own.
    const uint32_t pocType = br.Ue(2);
    if (pocType == 0) {
        br.Ue(12);
    } else if (pocType == 1) {
        br.U(1);
        br.Se();
        br.Se();
        const uint32_t cycle = br.Ue(255);
        for (uint32_t i = 0; i < cycle && !br.bad; ++i) br.Se();
    }
    br.Ue(32);
    br.U(1);
    br.Ue(1023);
    br.Ue(1023);
    if (!br.U(1)) br.U(1);
    br.U(1);
    if (br.U(1))
        for (int i = 0; i < 4; ++i) br.Ue();
    if (br.U(1)) {  // VUI
        VuiStart(br);
        // Timing: two 32-bit fields and a fixed-rate flag, 65 bits skipped at once.
        if (br.U(1)) br.Skip(65);
        const bool nal = br.U(1);
        if (nal) Hrd264(br);
        const bool vcl = br.U(1);
        if (vcl) Hrd264(br);
        // The low-delay flag is coded only when either buffer model is.
        if (nal || vcl) br.U(1);
        br.U(1);
        if (br.U(1)) {
            br.U(1);
            for (int i = 0; i < 6; ++i) br.Ue();
        }
    }
    return br.Trailing();
}

// `chromaLists` is the count of 8x8 chroma lists (2 or 6), which this unit alone cannot tell; the
// caller tries both.
bool Pps264(const std::vector<uint8_t>& rbsp, int chromaLists) {
    Bits br(rbsp);
    br.Ue(255);
    br.Ue(31);
    br.U(2);
    // One to eight slice groups; the map type decides which fields follow.
    const uint32_t groups = br.Ue(7) + 1;
    if (groups > 1) {
        const uint32_t type = br.Ue(6);
        if (type == 0) {
            for (uint32_t i = 0; i < groups; ++i) br.Ue();
        } else if (type == 2) {
            for (uint32_t i = 0; i + 1 < groups; ++i) {
                br.Ue();
                br.Ue();
            }
        } else if (type >= 3 && type <= 5) {
            br.U(1);
            br.Ue();
        } else if (type == 6) {
            const uint32_t units = br.Ue(139264) + 1;
            int bits = 0;
            while ((1u << bits) < groups) ++bits;
            br.Skip(size_t(units) * size_t(bits));
        }
    }
    br.Ue(31);
    br.Ue(31);
    br.U(1);
    // A bi-prediction weighting mode of 3 is reserved, so the unit is refused.
    if (br.U(2) > 2) return false;
    br.Se(64);
    br.Se(64);
    br.Se(12);
    br.U(3);
    // The 8x8 transform fields exist only where payload remains before the stop bit.
    if (br.More()) {
        const uint32_t t8x8 = br.U(1);
        if (br.U(1))
            for (int i = 0; i < 6 + chromaLists * int(t8x8) && !br.bad; ++i)
                if (br.U(1)) ScalingList264(br, i < 6 ? 16 : 64);
        br.Se(12);
    }
    return br.Trailing();
}

void ProfileTierLevel(Bits& br, uint32_t subLayers) {
    // General profile space, tier, profile and its flags in 88 bits, then the general level.
    br.Skip(88);
    br.U(8);
    // Callers refuse more than 6 sub-layers, so arrays of 8 hold every flag pair.
    bool profile[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profile[i] = br.U(1);
        level[i] = br.U(1);
    }
    // With any sub-layers the flag pairs are padded to eight with two bits each.
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) br.U(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profile[i]) br.Skip(88);
        if (level[i]) br.U(8);
    }
}

void SubLayerHrd(Bits& br, uint32_t count, bool sub) {
    for (uint32_t i = 0; i < count && !br.bad; ++i) {
        br.Ue();
        br.Ue();
        if (sub) {
            br.Ue();
            br.Ue();
        }
        br.U(1);
    }
}

void Hrd265(Bits& br, bool common, uint32_t subLayers) {
    bool nal = false, vcl = false, sub = false;
    if (common) {
        nal = br.U(1);
        vcl = br.U(1);
        if (nal || vcl) {
            sub = br.U(1);
            // Sub-picture parameters add 19 bits here and a 4-bit scale below.
            if (sub) br.U(19);
            br.U(8);
            if (sub) br.U(4);
            br.U(15);
        }
    }
    // One set per sub-layer, from 0 to `subLayers` inclusive.
    for (uint32_t i = 0; i <= subLayers && !br.bad; ++i) {
        bool fixed = br.U(1);
        // The second fixed-rate flag is read only when the first is clear; either set gives an
        // elemental duration, neither a low-delay flag.
        if (!fixed) fixed = br.U(1);
        bool lowDelay = false;
        if (fixed)
            br.Ue(2047);
        else
            lowDelay = br.U(1);
        // A low-delay sub-layer codes no count and has one specification.
        const uint32_t count = lowDelay ? 1 : br.Ue(31) + 1;
        if (nal) SubLayerHrd(br, count, sub);
        if (vcl) SubLayerHrd(br, count, sub);
    }
}

void ScalingList265(Bits& br) {
    for (int size = 0; size < 4; ++size)
        for (int matrix = 0; matrix < 6 && !br.bad; matrix += size == 3 ? 3 : 1) {
            if (!br.U(1)) {
                // A list given no values names the matrix it copies by a delta up to its own index
                // (that index over 3 at the largest size).
                br.Ue(size == 3 ? matrix / 3 : matrix);
                continue;
            }
            if (size > 1) br.Se(247);
            // Size 0 holds 16 coefficients, the others 64; sizes 2 and 3 first carry a DC value.
            for (int i = 0; i < std::min(64, 1 << (4 + (size << 1))) && !br.bad; ++i) br.Se(128);
        }
}

// Extension flags: extensions not read here end the check (their data runs
// up to the stop bit).
bool Extensions(Bits& br, int rangeFlags) {
    if (!br.U(1)) return br.Trailing();
    uint32_t flags = br.U(8);
    // The range extension is read when its flag count is given; with 0 its flag stays set.
    if ((flags & 0x80) != 0 && rangeFlags > 0) {
        br.U(rangeFlags);
        flags &= 0x7F;
    }
    // Any flag left set means data read no further, so the set counts whole if nothing failed so
    // far.
    if (flags != 0) return !br.bad;
    return br.Trailing();
}

bool Vps265(Bits& br) {
    br.U(4);
    br.U(2);
    br.U(6);
    const uint32_t subLayers = br.U(3);
    br.U(1);
    // Sixteen reserved bits must all be ones.
    if (br.U(16) != 0xFFFF || subLayers > 6) return false;
    ProfileTierLevel(br, subLayers);
    const bool ordering = br.U(1);
    // Without per-sub-layer ordering only the highest sub-layer's three values are coded.
    for (uint32_t i = ordering ? 0 : subLayers; i <= subLayers && !br.bad; ++i) {
        br.Ue();
        br.Ue();
        br.Ue();
    }
    const uint32_t maxLayerId = br.U(6);
    const uint32_t layerSets = br.Ue(1023) + 1;
    // Each layer set past the first holds one flag per layer id up to `maxLayerId`.
    for (uint32_t i = 1; i < layerSets && !br.bad; ++i) br.Skip(maxLayerId + 1);
    if (br.U(1)) {
        br.U(32);
        br.U(32);
        if (br.U(1)) br.Ue();
        const uint32_t hrds = br.Ue(layerSets);
        for (uint32_t i = 0; i < hrds && !br.bad; ++i) {
            br.Ue(layerSets - 1);
            // The first timing model always carries common info; the short-circuit reads a flag
            // only for later ones.
            Hrd265(br, i == 0 || br.U(1), subLayers);
        }
    }
    if (br.U(1)) return !br.bad;  // extension data up to the stop bit
    return br.Trailing();
}

// `deltas` holds each earlier set's picture count, capped at 32, so a predicted set loops over its
// reference's entries plus one.
void ShortTermSet(Bits& br, uint32_t idx, uint32_t count, std::vector<uint32_t>& deltas) {
    uint32_t n = 0;
    if (idx != 0 && br.U(1)) {
        // From Sps265 `idx` is always below `count`, so no index delta is read and the reference
        // is the set right before.
        const uint32_t ref = idx - 1 - (idx == count ? br.Ue(idx - 1) : 0);
        br.U(1);
        br.Ue(32767);
        for (uint32_t j = 0; j <= deltas[ref] && !br.bad; ++j) {
            const bool used = br.U(1);
            // An entry counts when used now or kept for later.
            if (used || br.U(1)) ++n;
        }
    } else {
        const uint32_t negative = br.Ue(16), positive = br.Ue(16);
        for (uint32_t j = 0; j < negative + positive && !br.bad; ++j) {
            br.Ue(32767);
            br.U(1);
        }
        n = negative + positive;
    }
    deltas[idx] = std::min<uint32_t>(n, 32);
}

bool Sps265(Bits& br) {
    br.U(4);
    const uint32_t subLayers = br.U(3);
    br.U(1);
    if (subLayers > 6) return false;
    ProfileTierLevel(br, subLayers);
    br.Ue(15);
    if (br.Ue(3) == 3) br.U(1);
    br.Ue(16888);
    br.Ue(16888);
    if (br.U(1))
        for (int i = 0; i < 4; ++i) br.Ue();
    br.Ue(8);
    br.Ue(8);
    // The order count's length, 4 to 16 bits, sizes the long-term counts below.
    const uint32_t pocBits = br.Ue(12) + 4;
    const bool ordering = br.U(1);
    for (uint32_t i = ordering ? 0 : subLayers; i <= subLayers && !br.bad; ++i) {
        br.Ue();
        br.Ue();
        br.Ue();
    }
    for (int i = 0; i < 6; ++i) br.Ue(32);
    // Lists are read only when enabled and the set flags its own.
    if (br.U(1) && br.U(1)) ScalingList265(br);
    br.U(2);
    if (br.U(1)) {
        br.U(8);
        br.Ue();
        br.Ue();
        br.U(1);
    }
    const uint32_t sets = br.Ue(64);
    std::vector<uint32_t> deltas(sets + 1, 0);
    for (uint32_t i = 0; i < sets && !br.bad; ++i) ShortTermSet(br, i, sets, deltas);
    if (br.U(1)) {
        const uint32_t longTerm = br.Ue(32);
        // Each long-term picture: its count bits and a used flag.
        for (uint32_t i = 0; i < longTerm && !br.bad; ++i) br.Skip(pocBits + 1);
    }
    br.U(2);
    if (br.U(1)) {  // VUI
        VuiStart(br);
        br.U(3);
        if (br.U(1))
            for (int i = 0; i < 4; ++i) br.Ue();
        if (br.U(1)) {
            br.U(32);
            br.U(32);
            if (br.U(1)) br.Ue();
            if (br.U(1)) Hrd265(br, true, subLayers);
        }
        if (br.U(1)) {
            br.U(3);
            for (int i = 0; i < 5; ++i) br.Ue();
        }
    }
    // A sequence set's range extension holds 9 flags.
    return Extensions(br, 9);
}

bool Pps265(Bits& br) {
    br.Ue(63);
    br.Ue(15);
    br.U(7);
    br.Ue(14);
    br.Ue(14);
    br.Se(77);
    br.U(2);
    if (br.U(1)) br.Ue(6);
    br.Se(12);
    br.Se(12);
    br.U(4);
    const bool tiles = br.U(1);
    br.U(1);
    if (tiles) {
        // Tile columns and rows less one; explicit sizes list all but the last of each.
        const uint32_t cols = br.Ue(19), rows = br.Ue(21);
        if (!br.U(1)) {
            for (uint32_t i = 0; i < cols; ++i) br.Ue();
            for (uint32_t i = 0; i < rows; ++i) br.Ue();
        }
        br.U(1);
    }
    br.U(1);
    if (br.U(1)) {
        br.U(1);
        // The offsets follow only when deblocking is not disabled.
        if (!br.U(1)) {
            br.Se(6);
            br.Se(6);
        }
    }
    if (br.U(1)) ScalingList265(br);
    br.U(1);
    br.Ue(12);
    br.U(1);
    // The range extension's fields depend on the sequence set: not read.
    return Extensions(br, 0);
}

// SEI messages up to the stop bit.
bool SeiWhole(const std::vector<uint8_t>& rbsp) {
    size_t stop = rbsp.size();
    while (stop > 0 && rbsp[stop - 1] == 0) --stop;
    // The byte before the trailing zeros must be exactly 0x80, as messages end byte aligned.
    if (stop == 0 || rbsp[--stop] != 0x80) return false;
    size_t at = 0;
    while (at < stop) {
        // A type then a size, each a run of 0xFF bytes adding 255 apiece and a final byte: FF FF
        // 05 gives 515.
        for (int field = 0; field < 2; ++field) {
            uint64_t v = 0;
            while (at < stop && rbsp[at] == 0xFF) {
                v += 255;
                ++at;
            }
            if (at >= stop) return false;
            v += rbsp[at++];
            if (field == 1) {
                // A payload running past the stop byte is refused.
                if (v > stop - at) return false;
                at += size_t(v);
            }
        }
    }
    // Whole only when the last payload ends right at the stop byte: 05 02 AA BB 80 reads type 5,
    // size 2, and ends at 4.
    return at == stop;
}

bool FillerWhole(const uint8_t* p, size_t size, size_t header) {
    size_t at = header;
    while (at < size && p[at] == 0xFF) ++at;
    if (at >= size || p[at] != 0x80) return false;
    for (++at; at < size; ++at)
        if (p[at] != 0) return false;
    return true;
}

UnitShape Shape(bool whole) { return whole ? UnitShape::Whole : UnitShape::Broken; }

}  // namespace

// A unit is Whole when it parses exactly to its stop bit, Broken when it does not, is a slice or
// its header does not read, and Unknown for types not checked.
UnitShape NonVclShape(NalCodec codec, const uint8_t* p, size_t size) {
    NalFacts f;
    if (!ReadNalFacts(codec, p, std::min(size, kNalFactsBytes), f) || f.vcl) return UnitShape::Broken;
    const bool h264 = codec == NalCodec::H264;
    const size_t header = h264 ? 1 : 2;
    const bool sei = h264 ? f.type == 6 : f.type == 39 || f.type == 40;
    const bool filler = h264 ? f.type == 12 : f.type == 38;
    if (size > kMaxCheckedUnit) {
        // Only what is never that long is judged by its length alone.
        if (f.parameterSet) return UnitShape::Broken;
        if (sei || filler) return UnitShape::Unknown;
    }
    if (f.parameterSet) {
        const std::vector<uint8_t> rbsp = Rbsp(p, size, header);
        if (h264) {
            if (f.type == 7) {
                Bits br(rbsp);
                return Shape(Sps264(br));
            }
            // Its 8x8 scaling lists count by the sequence set's chroma format.
            return Shape(Pps264(rbsp, 2) || Pps264(rbsp, 6));
        }
        Bits br(rbsp);
        // Type 32 is the video set, 33 the sequence set, any other parameter set a picture set.
        return Shape(f.type == 32 ? Vps265(br) : f.type == 33 ? Sps265(br) : Pps265(br));
    }
    if (sei) return Shape(SeiWhole(Rbsp(p, size, header)));
    if (filler) return Shape(FillerWhole(p, size, header));
    if (h264) {
        // A delimiter holds one byte past the header: a 3-bit picture type, the stop bit and four
        // zeros, so its low five bits must be 0x10.
        if (f.type == 9) return Shape(size == 2 && (p[1] & 0x1F) == 0x10);
        // End of sequence and of stream are the header alone.
        if (f.type == 10 || f.type == 11) return Shape(size == 1);
    } else {
        if (f.type == 35) return Shape(size == 3 && (p[2] & 0x1F) == 0x10);
        if (f.type == 36 || f.type == 37) return Shape(size == 2);
    }
    // Other units are not checked.
    return UnitShape::Unknown;
}
