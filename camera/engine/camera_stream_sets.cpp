#include "camera/engine/camera_stream_sets.h"

#include <algorithm>

#include "common/rbsp_bits.h"

namespace {

uint8_t TypeOf(uint8_t codec, uint8_t first) { return codec == 2 ? (first & 0x1F) : ((first >> 1) & 0x3F); }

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

void SkipScalingList(RbspBits& b, int count) {
    int last = 8, next = 8;
    for (int j = 0; j < count; ++j) {
        if (next != 0) next = (last + b.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool ReadAvcSequence(const uint8_t* nal, size_t size, SequenceFacts& out) {
    const auto rbsp = Rbsp(nal, size, 1);
    RbspBits b(rbsp);
    const uint32_t profile = b.U(8);
    b.U(16);  // constraint flags, level
    SequenceFacts f;
    const uint32_t id = b.Ue();
    uint32_t chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = b.Ue();
        if (chroma == 3) b.U(1);
        b.Ue();
        b.Ue();
        b.U(1);
        if (b.U(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.overrun; ++i)
                if (b.U(1)) SkipScalingList(b, i < 6 ? 16 : 64);
    }
    b.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.U(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) b.Se();
    }
    b.Ue();  // max_num_ref_frames
    b.U(1);
    const uint32_t widthMbs = b.Ue() + 1;
    const uint32_t mapUnits = b.Ue() + 1;
    const uint32_t frameMbsOnly = b.U(1);
    if (!frameMbsOnly) b.U(1);
    b.U(1);  // direct_8x8_inference_flag
    uint32_t crop[4] = {};
    if (b.U(1))
        for (auto& c : crop) c = b.Ue();
    if (b.overrun || id > 31 || chroma > 3 || widthMbs > 1024 || mapUnits > 1024) return false;
    const uint32_t heightMbs = mapUnits * (2 - frameMbsOnly);
    const uint32_t cropX = chroma == 1 || chroma == 2 ? 2 : 1;
    const uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t cropW = uint64_t(crop[0]) + crop[1], cropH = uint64_t(crop[2]) + crop[3];
    if (cropW * cropX >= widthMbs * 16u || cropH * cropY >= heightMbs * 16u) return false;
    f.id = int(id);
    f.codedUnits = widthMbs * heightMbs;
    f.width = widthMbs * 16 - uint32_t(cropW * cropX);
    f.height = heightMbs * 16 - uint32_t(cropH * cropY);
    if (b.U(1)) {  // video usability information
        SkipVuiStart(b);
        if (b.U(1)) {
            const uint32_t tick = b.U(32), scale = b.U(32);
            // A frame lasts two ticks.
            if (!b.overrun && tick > 0 && tick <= UINT32_MAX / 2 && scale > 0) f.timing = {scale, tick * 2};
        }
    }
    out = f;
    return true;
}

// profile_tier_level with its general profile; false past the end.
void SkipProfileTierLevel(RbspBits& b, uint32_t subLayers) {
    b.Skip(96);
    bool profile[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profile[i] = b.U(1) != 0;
        level[i] = b.U(1) != 0;
    }
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) b.U(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profile[i]) b.Skip(88);
        if (level[i]) b.U(8);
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
StreamTiming ReadHevcSequenceTiming(RbspBits& b, uint32_t pocLsbBits) {
    for (int i = 0; i < 4; ++i) b.Ue();  // transform block sizes and hierarchy depths
    if (b.U(1) && b.U(1)) {              // scaling lists given in the set
        for (int sizeId = 0; sizeId < 4; ++sizeId)
            for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
                if (!b.U(1)) {
                    b.Ue();
                    continue;
                }
                const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
                if (sizeId > 1) b.Se();
                for (int i = 0; i < coefficients && !b.overrun; ++i) b.Se();
            }
    }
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
    if (b.U(1)) {  // long-term pictures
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

bool ReadHevcSequence(const uint8_t* nal, size_t size, SequenceFacts& out) {
    if (size < 3) return false;
    const auto rbsp = Rbsp(nal, size, 2);
    RbspBits b(rbsp);
    SequenceFacts f;
    f.vpsId = int(b.U(4));
    const uint32_t subLayers = b.U(3);
    b.U(1);
    if (subLayers > 6) return false;
    SkipProfileTierLevel(b, subLayers);
    const uint32_t id = b.Ue();
    const uint32_t chroma = b.Ue();
    if (chroma == 3) b.U(1);
    const uint32_t width = b.Ue(), height = b.Ue();
    uint32_t window[4] = {};
    if (b.U(1))
        for (auto& w : window) w = b.Ue();
    b.Ue();  // bit depths
    b.Ue();
    const uint32_t pocLsbBits = b.Ue() + 4;
    const bool allLayers = b.U(1) != 0;
    for (uint32_t i = allLayers ? 0 : subLayers; i <= subLayers; ++i) {
        b.Ue();
        b.Ue();
        b.Ue();
    }
    const uint32_t minCb = b.Ue() + 3;
    const uint32_t ctbLog2 = minCb + b.Ue();
    if (b.overrun || id > 15 || chroma > 3 || width == 0 || height == 0 || width > 16888 || height > 16888 ||
        ctbLog2 < 4 || ctbLog2 > 6)
        return false;
    f.timing = ReadHevcSequenceTiming(b, pocLsbBits);
    const uint32_t subW = chroma == 1 || chroma == 2 ? 2 : 1, subH = chroma == 1 ? 2 : 1;
    const uint64_t cropW = (uint64_t(window[0]) + window[1]) * subW, cropH = (uint64_t(window[2]) + window[3]) * subH;
    if (cropW >= width || cropH >= height) return false;
    const uint32_t ctb = 1u << ctbLog2;
    f.id = int(id);
    f.width = width - uint32_t(cropW);
    f.height = height - uint32_t(cropH);
    f.codedUnits = ((width + ctb - 1) / ctb) * ((height + ctb - 1) / ctb);
    out = f;
    return true;
}

struct PictureSetFacts {
    int id = -1;
    int spsId = -1;
    bool dependentSlices = false;  // H.265
};

bool ReadPictureSet(uint8_t codec, const uint8_t* nal, size_t size, PictureSetFacts& out) {
    const size_t header = codec == 2 ? 1 : 2;
    if (size <= header) return false;
    const auto rbsp = Rbsp(nal, size, header, 16);
    RbspBits b(rbsp);
    const uint32_t id = b.Ue(), sps = b.Ue();
    const bool dependent = codec == 3 && b.U(1) != 0;
    if (b.overrun || id > (codec == 2 ? 255u : 63u) || sps > (codec == 2 ? 31u : 15u)) return false;
    out = {int(id), int(sps), dependent};
    return true;
}

int IdOf(uint8_t codec, size_t list, const std::vector<uint8_t>& nal) {
    if (nal.empty()) return -1;
    const bool sequence = codec == 2 ? list == 0 : list == 1;
    const bool picture = codec == 2 ? list == 1 : list == 2;
    if (sequence) {
        SequenceFacts f;
        return ReadSequenceFacts(codec, nal.data(), nal.size(), f) ? f.id : -1;
    }
    if (picture) {
        PictureSetFacts p;
        return ReadPictureSet(codec, nal.data(), nal.size(), p) ? p.id : -1;
    }
    return nal.size() >= 3 ? nal[2] >> 4 : -1;  // H.265 video set id
}

uint32_t CeilLog2(uint32_t v) {
    uint32_t n = 0;
    while ((uint64_t(1) << n) < v) ++n;
    return n;
}

}  // namespace

bool ReadSequenceFacts(uint8_t codec, const uint8_t* nal, size_t size, SequenceFacts& out) {
    if (size < 4) return false;
    if (codec == 2) return TypeOf(2, nal[0]) == 7 && ReadAvcSequence(nal, size, out);
    if (codec == 3) return TypeOf(3, nal[0]) == 33 && ReadHevcSequence(nal, size, out);
    return false;
}

bool ReadVideoSetTiming(const uint8_t* nal, size_t size, StreamTiming& out) {
    if (size < 4 || TypeOf(3, nal[0]) != 32) return false;
    const auto rbsp = Rbsp(nal, size, 2);
    RbspBits b(rbsp);
    b.U(12);  // id, base layer flags, max layers
    const uint32_t subLayers = b.U(3);
    b.U(17);
    if (subLayers > 6) return false;
    SkipProfileTierLevel(b, subLayers);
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

bool StreamSetCheck::AddOwn(size_t list, const uint8_t* nal, size_t size, int id) {
    if (id < 0) return false;
    for (const auto& e : own_[list].entries)
        if (IdOf(codec_, list, e) == id) return false;
    own_[list].entries.emplace_back(nal, nal + size);
    return true;
}

void StreamSetCheck::AddUnit(const uint8_t* nal, size_t size) {
    if (size < 2 || (nal[0] & 0x80)) return;
    const uint8_t type = TypeOf(codec_, nal[0]);
    if (codec_ == 2) {
        if (type == 7) {
            SequenceFacts f;
            if (ReadSequenceFacts(2, nal, size, f)) AddOwn(0, nal, size, f.id);
        } else if (type == 8) {
            PictureSetFacts p;
            if (ReadPictureSet(2, nal, size, p)) AddOwn(1, nal, size, p.id);
        } else if ((type == 1 || type == 5) && !Enough()) {
            const auto rbsp = Rbsp(nal, size, 1, 16);
            RbspBits b(rbsp);
            Slice s;
            s.firstMb = b.Ue();
            const uint32_t sliceType = b.Ue();
            const uint32_t pps = b.Ue();
            if (b.overrun || sliceType > 9 || pps > 255) return;
            s.ppsId = int(pps);
            slices_.push_back(std::move(s));
        }
        return;
    }
    if (codec_ != 3 || size < 3) return;
    if (type == 32) {
        AddOwn(0, nal, size, nal[2] >> 4);
    } else if (type == 33) {
        SequenceFacts f;
        if (ReadSequenceFacts(3, nal, size, f)) AddOwn(1, nal, size, f.id);
    } else if (type == 34) {
        PictureSetFacts p;
        if (ReadPictureSet(3, nal, size, p)) AddOwn(2, nal, size, p.id);
    } else if ((type <= 9 || (type >= 16 && type <= 21)) && !Enough()) {
        Slice s;
        s.header = Rbsp(nal, size, 2, 24);
        RbspBits b(s.header);
        s.first = b.U(1) != 0;
        if (type >= 16) b.U(1);  // no_output_of_prior_pics_flag
        const uint32_t pps = b.Ue();
        if (b.overrun || pps > 63) return;
        s.ppsId = int(pps);
        s.header.insert(s.header.begin(), type);  // kept for reading the address
        slices_.push_back(std::move(s));
    }
}

const std::vector<uint8_t>* StreamSetCheck::FindSet(const StreamParameterSets& sets, size_t list, int id) const {
    for (const auto& e : sets[list].entries)
        if (IdOf(codec_, list, e) == id) return &e;
    return nullptr;
}

bool StreamSetCheck::SliceFits(const Slice& s, const StreamParameterSets& sets) const {
    const size_t sequenceList = codec_ == 2 ? 0 : 1, pictureList = codec_ == 2 ? 1 : 2;
    const auto* ppsNal = FindSet(sets, pictureList, s.ppsId);
    PictureSetFacts pps;
    if (!ppsNal || !ReadPictureSet(codec_, ppsNal->data(), ppsNal->size(), pps)) return false;
    const auto* spsNal = FindSet(sets, sequenceList, pps.spsId);
    SequenceFacts sps;
    if (!spsNal || !ReadSequenceFacts(codec_, spsNal->data(), spsNal->size(), sps)) return false;
    if (codec_ == 3 && !FindSet(sets, 0, sps.vpsId)) return false;
    // A sequence of the same id that the stream carries is the one its pictures have.
    if (const auto* mine = FindSet(own_, sequenceList, sps.id)) {
        SequenceFacts own;
        if (ReadSequenceFacts(codec_, mine->data(), mine->size(), own) &&
            (own.width != sps.width || own.height != sps.height || own.codedUnits != sps.codedUnits))
            return false;
    }
    if (codec_ == 2) return s.firstMb < sps.codedUnits;
    if (s.first) return true;
    // A later segment's address lies inside the picture.
    const std::vector<uint8_t> rbsp(s.header.begin() + 1, s.header.end());
    RbspBits b(rbsp);
    b.U(1);
    if (s.header[0] >= 16) b.U(1);
    b.Ue();
    if (pps.dependentSlices) b.U(1);
    const uint32_t address = b.U(int(CeilLog2(sps.codedUnits)));
    return !b.overrun && address < sps.codedUnits;
}

bool StreamSetCheck::Fits(const StreamParameterSets& sets) const {
    if (slices_.empty()) return false;
    return std::all_of(slices_.begin(), slices_.end(), [&](const Slice& s) { return SliceFits(s, sets); });
}

bool StreamSetCheck::PictureSize(const StreamParameterSets& sets, uint32_t& width, uint32_t& height) const {
    if (slices_.empty()) return false;
    const size_t sequenceList = codec_ == 2 ? 0 : 1, pictureList = codec_ == 2 ? 1 : 2;
    const auto* ppsNal = FindSet(sets, pictureList, slices_.front().ppsId);
    PictureSetFacts pps;
    if (!ppsNal || !ReadPictureSet(codec_, ppsNal->data(), ppsNal->size(), pps)) return false;
    const auto* spsNal = FindSet(sets, sequenceList, pps.spsId);
    SequenceFacts sps;
    if (!spsNal || !ReadSequenceFacts(codec_, spsNal->data(), spsNal->size(), sps)) return false;
    width = sps.width;
    height = sps.height;
    return true;
}

StreamTiming StreamSetCheck::OwnTiming() const {
    if (codec_ == 3)
        for (const auto& e : own_[0].entries) {
            StreamTiming t;
            if (ReadVideoSetTiming(e.data(), e.size(), t)) return t;
        }
    for (const auto& e : own_[codec_ == 2 ? 0 : 1].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(codec_, e.data(), e.size(), f) && f.timing.Known()) return f.timing;
    }
    return {};
}
