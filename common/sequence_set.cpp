#include "common/sequence_set.h"

#include <algorithm>

#include "common/rbsp_bits.h"

namespace {

// Sets are read this far: past every field, timing included, of any set a
// camera writes.
constexpr size_t kSequenceBytes = 4096;

uint8_t TypeOf(uint8_t codec, uint8_t first) { return codec == 2 ? (first & 0x1F) : ((first >> 1) & 0x3F); }

bool HighProfile(uint32_t profile) {
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (p == profile) return true;
    return false;
}

// The fields both codecs' video usability information opens with: aspect
// ratio, overscan, video signal type, chroma location.
void SkipVuiStart(RbspBits& b) {
    if (b.U(1) && b.U(8) == 255) b.U(32);
    if (b.U(1)) b.U(1);
    if (b.U(1)) {
        b.U(4);
        if (b.U(1)) b.U(24);
    }
    if (b.U(1)) {
        b.Ue();
        b.Ue();
    }
}

// An H.264 set's hypothetical reference decoder parameters.
void SkipH264Hrd(RbspBits& b) {
    const uint32_t count = b.Ue() + 1;
    b.U(8);  // bit rate and buffer size scales
    for (uint32_t i = 0; i < count && i < 32 && !b.overrun; ++i) {
        b.Ue();
        b.Ue();
        b.U(1);
    }
    b.U(20);  // delay and offset lengths
}

void SkipScalingList(RbspBits& b, int count) {
    int last = 8, next = 8;
    for (int j = 0; j < count && !b.overrun; ++j) {
        if (next != 0) next = (last + b.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// An H.265 set's scaling lists, where its flags say they are given.
void SkipHevcScalingLists(RbspBits& b) {
    if (!(b.U(1) && b.U(1))) return;
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!b.U(1)) {
                b.Ue();
                continue;
            }
            if (sizeId > 1) b.Se();
            for (int k = std::min(64, 1 << (4 + (sizeId << 1))); k > 0 && !b.overrun; --k) b.Se();
        }
}

// Where an H.264 set states its picture size: from pic_width_in_mbs_minus1
// to the end of the cropping offsets, in bits of its payload.
struct AvcSizeFields {
    size_t begin = 0, end = 0;
    uint32_t frameMbsOnly = 1, adaptiveFrameField = 0, direct8x8 = 0;
};

bool ReadAvcSequence(const std::vector<uint8_t>& rbsp, SequenceFacts& out, AvcSizeFields* fields = nullptr) {
    RbspBits b(rbsp);
    SequenceFacts f;
    f.profile = b.U(8);
    b.U(16);  // constraint flags, level
    const uint32_t id = b.Ue();
    f.chroma = 1;
    if (HighProfile(f.profile)) {
        f.chroma = b.Ue();
        if (f.chroma > 3) return false;
        if (f.chroma == 3) f.separatePlanes = b.U(1) != 0;
        const uint32_t luma = b.Ue(), chroma = b.Ue();
        f.bitDepth = 8 + std::min<uint32_t>(std::max(luma, chroma), 8);
        b.U(1);
        if (b.U(1))  // scaling matrices
            for (int i = 0; i < (f.chroma != 3 ? 8 : 12) && !b.overrun; ++i)
                if (b.U(1)) SkipScalingList(b, i < 6 ? 16 : 64);
    }
    const uint32_t frameNumBits = b.Ue() + 4;
    f.frameNumBits = frameNumBits;
    const uint32_t pocType = b.Ue();
    f.orderType = pocType;
    // Counts of the other types follow frame numbers, two a frame.
    if (frameNumBits <= 16) f.countWrap = uint64_t(2) << frameNumBits;
    if (pocType == 0) {
        const uint32_t lsbBits = b.Ue() + 4;
        f.orderBits = std::min<uint32_t>(lsbBits, 16);
        f.countWrap = lsbBits <= 16 ? uint64_t(1) << lsbBits : 0;
    } else if (pocType == 1) {
        f.orderDeltasZero = b.U(1) != 0;
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) b.Se();
    } else if (pocType != 2) {
        return false;
    }
    f.referenceFrames = std::min<uint32_t>(b.Ue(), 16);  // max_num_ref_frames
    b.U(1);  // gaps_in_frame_num_value_allowed_flag
    AvcSizeFields at;
    at.begin = b.Position();
    const uint32_t widthMbs = b.Ue() + 1;
    const uint32_t mapUnits = b.Ue() + 1;
    at.frameMbsOnly = b.U(1);
    if (!at.frameMbsOnly) at.adaptiveFrameField = b.U(1);
    at.direct8x8 = b.U(1);
    uint32_t crop[4] = {};
    if (b.U(1))
        for (auto& c : crop) c = b.Ue();
    at.end = b.Position();
    if (b.overrun || id > 31 || widthMbs > 1024 || mapUnits > 1024) return false;
    const uint32_t heightMbs = mapUnits * (2 - at.frameMbsOnly);
    const uint32_t cropX = f.chroma == 1 || f.chroma == 2 ? 2 : 1;
    const uint32_t cropY = (f.chroma == 1 ? 2 : 1) * (2 - at.frameMbsOnly);
    const uint64_t cropW = uint64_t(crop[0]) + crop[1], cropH = uint64_t(crop[2]) + crop[3];
    if (cropW * cropX >= widthMbs * 16u || cropH * cropY >= heightMbs * 16u) return false;
    f.id = int(id);
    f.codedUnits = widthMbs * heightMbs;
    f.width = widthMbs * 16 - uint32_t(cropW * cropX);
    f.height = heightMbs * 16 - uint32_t(cropH * cropY);
    f.codedWidth = widthMbs * 16;
    f.progressive = at.frameMbsOnly != 0;
    f.codedHeight = heightMbs * 16;
    if (b.U(1)) {  // video usability information
        SkipVuiStart(b);
        if (b.U(1)) {
            const uint32_t tick = b.U(32), scale = b.U(32);
            // A frame lasts two ticks.
            if (!b.overrun && tick > 0 && tick <= UINT32_MAX / 2 && scale > 0) f.timing = {scale, tick * 2};
            b.U(1);  // fixed frame rate
        }
        const bool nalHrd = b.U(1) != 0;
        if (nalHrd) SkipH264Hrd(b);
        const bool vclHrd = b.U(1) != 0;
        if (vclHrd) SkipH264Hrd(b);
        if (nalHrd || vclHrd) b.U(1);  // low delay
        b.U(1);                        // picture structure
        if (b.U(1)) {                  // bitstream restrictions
            b.U(1);
            for (int i = 0; i < 4; ++i) b.Ue();
            const uint32_t reorder = b.Ue();
            if (!b.overrun && reorder <= 16) f.reorder = int(reorder);
        }
    }
    out = f;
    if (fields) *fields = at;
    return true;
}

// profile_tier_level; the general profile into `profile`.
void ReadProfileTierLevel(RbspBits& b, uint32_t subLayers, uint32_t& profile) {
    b.U(3);  // general profile space, tier
    profile = b.U(5);
    b.Skip(32 + 48 + 8);  // compatibility flags, constraint flags, level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = b.U(1) != 0;
        levelPresent[i] = b.U(1) != 0;
    }
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) b.U(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) b.Skip(88);
        if (levelPresent[i]) b.U(8);
    }
}

// The reference picture set at `index`; `counts` holds the pictures of each set before it.
bool SkipShortTermSet(RbspBits& b, uint32_t index, std::vector<uint32_t>& counts) {
    uint32_t pictures = 0;
    if (index != 0 && b.U(1)) {  // predicted from the set before it
        b.U(1);
        b.Ue();
        for (uint32_t j = 0; j <= counts[index - 1]; ++j) {
            const bool used = b.U(1) != 0;
            if (used || b.U(1)) ++pictures;
        }
    } else {
        const uint32_t negative = b.Ue(), positive = b.Ue();
        if (negative > 16 || positive > 16) return false;
        for (uint32_t j = 0; j < negative + positive; ++j) {
            b.Ue();
            b.U(1);
        }
        pictures = negative + positive;
    }
    counts.push_back(pictures);
    return !b.overrun;
}

// From the transform sizes after the coding block sizes to the timing of the
// video usability information; unknown where the sequence set has none.
StreamTiming ReadHevcSequenceTiming(RbspBits& b, uint32_t pocLsbBits, bool& shortTermOnly) {
    for (int i = 0; i < 4; ++i) b.Ue();  // transform block sizes and hierarchy depths
    SkipHevcScalingLists(b);
    b.U(2);        // amp, sample adaptive offset
    if (b.U(1)) {  // PCM
        b.U(8);
        b.Ue();
        b.Ue();
        b.U(1);
    }
    const uint32_t shortTermSets = b.Ue();
    if (b.overrun || shortTermSets > 64) return {};
    std::vector<uint32_t> counts;
    for (uint32_t i = 0; i < shortTermSets; ++i)
        if (!SkipShortTermSet(b, i, counts)) return {};
    shortTermOnly = b.U(1) == 0 && !b.overrun;
    if (!shortTermOnly) {  // long-term pictures
        const uint32_t longTerm = b.Ue();
        if (longTerm > 32) return {};
        for (uint32_t i = 0; i < longTerm; ++i) b.Skip(int(pocLsbBits) + 1);
    }
    b.U(2);  // temporal motion vector prediction, strong intra smoothing
    if (!b.U(1)) return {};
    SkipVuiStart(b);
    b.U(3);        // neutral chroma, field sequence, frame field information
    if (b.U(1)) {  // default display window
        for (int i = 0; i < 4; ++i) b.Ue();
    }
    if (!b.U(1)) return {};
    const uint32_t tick = b.U(32), scale = b.U(32);
    if (b.overrun || tick == 0 || scale == 0) return {};
    return {scale, tick};
}

bool ReadHevcSequence(const std::vector<uint8_t>& rbsp, SequenceFacts& out) {
    RbspBits b(rbsp);
    SequenceFacts f;
    f.vpsId = int(b.U(4));
    const uint32_t subLayers = b.U(3);
    b.U(1);
    if (subLayers > 6) return false;
    ReadProfileTierLevel(b, subLayers, f.profile);
    const uint32_t id = b.Ue();
    f.chroma = b.Ue();
    if (f.chroma > 3) return false;
    if (f.chroma == 3) f.separatePlanes = b.U(1) != 0;
    const uint32_t width = b.Ue(), height = b.Ue();
    uint32_t window[4] = {};
    if (b.U(1))
        for (auto& w : window) w = b.Ue();
    const uint32_t luma = b.Ue(), chroma = b.Ue();  // bit depths
    f.bitDepth = 8 + std::min<uint32_t>(std::max(luma, chroma), 8);
    const uint32_t pocLsbBits = b.Ue() + 4;
    f.orderBits = std::min<uint32_t>(pocLsbBits, 16);
    if (pocLsbBits <= 16) f.countWrap = uint64_t(1) << pocLsbBits;
    const bool allLayers = b.U(1) != 0;
    for (uint32_t i = allLayers ? 0 : subLayers; i <= subLayers; ++i) {
        f.referenceFrames = std::max(f.referenceFrames, std::min<uint32_t>(b.Ue() + 1, 16));
        f.reorder = std::max(f.reorder, int(std::min<uint32_t>(b.Ue(), 16)));
        b.Ue();
    }
    const uint32_t minCb = b.Ue() + 3;
    const uint32_t ctbLog2 = minCb + b.Ue();
    if (b.overrun || id > 15 || width == 0 || height == 0 || width > 16888 || height > 16888 || ctbLog2 < 4 ||
        ctbLog2 > 6)
        return false;
    f.timing = ReadHevcSequenceTiming(b, pocLsbBits, f.shortTermOnly);
    const uint32_t subW = f.chroma == 1 || f.chroma == 2 ? 2 : 1, subH = f.chroma == 1 ? 2 : 1;
    const uint64_t cropW = (uint64_t(window[0]) + window[1]) * subW, cropH = (uint64_t(window[2]) + window[3]) * subH;
    if (cropW >= width || cropH >= height) return false;
    const uint32_t ctb = 1u << ctbLog2;
    f.id = int(id);
    f.width = width - uint32_t(cropW);
    f.height = height - uint32_t(cropH);
    f.codedWidth = width;
    f.codedHeight = height;
    f.codedUnits = ((width + ctb - 1) / ctb) * ((height + ctb - 1) / ctb);
    out = f;
    return true;
}

// The unit of `headerBytes` of header and a payload whose old trailing
// bits end on a byte: a changed length moves them, so the payload is ended
// again (the stop bit and its padding dropped, written anew) and escaped.
std::vector<uint8_t> EndedUnit(const uint8_t* nal, size_t headerBytes, const std::vector<uint8_t>& bytes) {
    size_t bits = bytes.size() * 8;
    while (bits > 0 && !((bytes[(bits - 1) / 8] >> (7 - (bits - 1) % 8)) & 1)) --bits;
    if (bits == 0) return {};
    --bits;
    BitWriter out;
    RbspBits again(bytes);
    for (size_t i = 0; i < bits; ++i) out.Bit(again.U(1));
    out.Bit(1);  // the writer pads the last byte with zeros
    std::vector<uint8_t> unit(nal, nal + headerBytes);
    Escape(out.bytes_, unit);
    return unit;
}

}  // namespace

bool ReadSequenceFacts(uint8_t codec, const uint8_t* nal, size_t size, SequenceFacts& out) {
    if (size < 4 || (codec != 2 && codec != 3) || TypeOf(codec, nal[0]) != (codec == 2 ? 7 : 33)) return false;
    const auto rbsp = Rbsp(nal, size, codec == 2 ? 1 : 2, kSequenceBytes);
    return codec == 2 ? ReadAvcSequence(rbsp, out) : ReadHevcSequence(rbsp, out);
}

bool ReadVideoSetTiming(const uint8_t* nal, size_t size, StreamTiming& out) {
    if (size < 4 || TypeOf(3, nal[0]) != 32) return false;
    const auto rbsp = Rbsp(nal, size, 2, kSequenceBytes);
    RbspBits b(rbsp);
    b.U(12);  // id, base layer flags, max layers
    const uint32_t subLayers = b.U(3);
    b.U(17);
    if (subLayers > 6) return false;
    uint32_t profile = 0;
    ReadProfileTierLevel(b, subLayers, profile);
    const bool allLayers = b.U(1) != 0;
    for (uint32_t i = allLayers ? 0 : subLayers; i <= subLayers; ++i) {
        b.Ue();
        b.Ue();
        b.Ue();
    }
    const uint32_t maxLayerId = b.U(6);
    const uint32_t layerSets = b.Ue();
    if (b.overrun || layerSets > 1023) return false;
    for (uint32_t i = 1; i <= layerSets; ++i) b.Skip(int(maxLayerId) + 1);
    if (!b.U(1)) return false;
    const uint32_t tick = b.U(32), scale = b.U(32);
    if (b.overrun || tick == 0 || scale == 0) return false;
    out = {scale, tick};
    return true;
}

std::vector<uint8_t> ResizedSequenceSet(const uint8_t* nal, size_t size, uint32_t width, uint32_t height) {
    if (size < 4 || TypeOf(2, nal[0]) != 7 || width == 0 || height == 0 || width > 16384 || height > 16384) return {};
    const auto rbsp = Rbsp(nal, size, 1);
    SequenceFacts f;
    AvcSizeFields at;
    if (!ReadAvcSequence(rbsp, f, &at)) return {};
    const uint32_t unitY = 16 * (2 - at.frameMbsOnly);
    const uint32_t cropX = f.chroma == 1 || f.chroma == 2 ? 2 : 1;
    const uint32_t cropY = (f.chroma == 1 ? 2 : 1) * (2 - at.frameMbsOnly);
    const uint32_t widthMbs = (width + 15) / 16, mapUnits = (height + unitY - 1) / unitY;
    const uint32_t right = widthMbs * 16 - width, bottom = mapUnits * unitY - height;
    if (right % cropX != 0 || bottom % cropY != 0) return {};
    BitWriter w;
    RbspBits r(rbsp);
    for (size_t i = 0; i < at.begin; ++i) w.Bit(r.U(1));
    w.Ue(widthMbs - 1);
    w.Ue(mapUnits - 1);
    w.Bit(at.frameMbsOnly);
    if (!at.frameMbsOnly) w.Bit(at.adaptiveFrameField);
    w.Bit(at.direct8x8);
    w.Bit(right != 0 || bottom != 0);
    if (right != 0 || bottom != 0) {
        w.Ue(0);
        w.Ue(right / cropX);
        w.Ue(0);
        w.Ue(bottom / cropY);
    }
    r = RbspBits(rbsp);
    r.Skip(int(at.end));
    for (size_t i = at.end; i < rbsp.size() * 8; ++i) w.Bit(r.U(1));
    return EndedUnit(nal, 1, w.bytes_);
}

std::vector<uint8_t> HighSequenceSet(const uint8_t* nal, size_t size) {
    if (size < 5 || TypeOf(2, nal[0]) != 7) return {};
    const auto rbsp = Rbsp(nal, size, 1);
    if (rbsp.size() < 4 || (rbsp[0] != 66 && rbsp[0] != 77 && rbsp[0] != 88)) return {};
    RbspBits r(rbsp);
    r.Skip(24);
    const uint32_t id = r.Ue();
    if (r.overrun || id > 31) return {};
    BitWriter w;
    w.Put(100, 8);
    w.Put(rbsp[1], 8);
    w.Put(rbsp[2], 8);
    w.Ue(id);
    w.Ue(1);  // chroma_format_idc: 4:2:0
    w.Ue(0);  // bit_depth_luma_minus8
    w.Ue(0);  // bit_depth_chroma_minus8
    w.Bit(0);  // qpprime_y_zero_transform_bypass_flag
    w.Bit(0);  // seq_scaling_matrix_present_flag
    for (size_t i = r.Position(); i < rbsp.size() * 8; ++i) w.Bit(r.U(1));
    return EndedUnit(nal, 1, w.bytes_);
}
