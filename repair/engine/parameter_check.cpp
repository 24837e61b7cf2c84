#include "repair/engine/parameter_check.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/rbsp_bits.h"
#include "repair/engine/engine_report.h"

namespace {

// Sets are read this far: past every field the check needs.
constexpr size_t kSequenceBytes = 1024;
// Distinct sets kept of a damaged file.
constexpr size_t kMaxOwnSets = 32;
// First slices needed before their picture parameter set ids judge a file.
constexpr uint64_t kMinSlices = 3;

bool HighProfile(uint32_t profile) {
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (p == profile) return true;
    return false;
}

bool ReadH264Sequence(RbspBits& br, SequenceFacts& f) {
    f.profile = br.U(8);
    br.U(16);  // constraint flags, level
    f.id = br.Ue();
    f.chroma = 1;
    if (HighProfile(f.profile)) {
        f.chroma = br.Ue();
        if (f.chroma > 3) return false;
        if (f.chroma == 3) br.U(1);  // separate_colour_plane_flag
        br.Ue();                        // bit depths
        br.Ue();
        br.U(1);
        if (br.U(1)) {  // scaling matrices
            for (int i = 0; i < (f.chroma == 3 ? 12 : 8) && !br.overrun; ++i) {
                if (!br.U(1)) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && !br.overrun; ++j) {
                    if (next != 0) next = (last + br.Se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    br.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = br.Ue();
    if (pocType == 0) {
        br.Ue();
    } else if (pocType == 1) {
        br.U(1);
        br.Se();
        br.Se();
        const uint32_t cycle = br.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) br.Se();
    } else if (pocType != 2) {
        return false;
    }
    br.Ue();     // max_num_ref_frames
    br.U(1);  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = br.Ue() + 1, heightUnits = br.Ue() + 1;
    const uint32_t frameMbsOnly = br.U(1);
    if (!frameMbsOnly) br.U(1);
    br.U(1);  // direct_8x8_inference_flag
    uint32_t crop[4] = {};
    if (br.U(1))
        for (auto& c : crop) c = br.Ue();
    if (br.overrun || widthMbs > 1024 || heightUnits > 1024) return false;
    const uint32_t cropX = f.chroma == 1 || f.chroma == 2 ? 2 : 1;
    const uint32_t cropY = (f.chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    f.width = widthMbs * 16 - std::min(widthMbs * 16, cropX * (crop[0] + crop[1]));
    f.height = (2 - frameMbsOnly) * heightUnits * 16 - std::min((2 - frameMbsOnly) * heightUnits * 16, cropY * (crop[2] + crop[3]));
    return true;
}

bool ReadH265Sequence(RbspBits& br, SequenceFacts& f) {
    br.U(4);  // sps_video_parameter_set_id
    const uint32_t subLayers = br.U(3);
    br.U(1);
    br.U(2);  // general profile space, tier
    f.profile = br.U(5);
    br.Skip(32 + 48 + 8);  // compatibility flags, constraint flags, level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = br.U(1) != 0;
        levelPresent[i] = br.U(1) != 0;
    }
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) br.U(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) br.Skip(88);
        if (levelPresent[i]) br.U(8);
    }
    f.id = br.Ue();
    f.chroma = br.Ue();
    if (f.chroma > 3) return false;
    if (f.chroma == 3) br.U(1);
    const uint32_t width = br.Ue(), height = br.Ue();
    uint32_t window[4] = {};
    if (br.U(1))
        for (auto& w : window) w = br.Ue();
    if (br.overrun || width > 16888 || height > 16888) return false;
    const uint32_t subX = f.chroma == 1 || f.chroma == 2 ? 2 : 1, subY = f.chroma == 1 ? 2 : 1;
    f.width = width - std::min(width, subX * (window[0] + window[1]));
    f.height = height - std::min(height, subY * (window[2] + window[3]));
    return true;
}

const char* ProfileName(NalCodec codec, uint32_t profile) {
    if (codec == NalCodec::H265) {
        switch (profile) {
            case 1: return "Main";
            case 2: return "Main 10";
            case 3: return "Main Still Picture";
            case 4: return "Range Extensions";
            default: return nullptr;
        }
    }
    switch (profile) {
        case 66: return "Baseline";
        case 77: return "Main";
        case 88: return "Extended";
        case 100: return "High";
        case 110: return "High 10";
        case 122: return "High 4:2:2";
        case 244: return "High 4:4:4 Predictive";
        case 44: return "CAVLC 4:4:4 Intra";
        default: return nullptr;
    }
}

}  // namespace

bool ReadSequenceFacts(NalCodec codec, const uint8_t* nal, size_t size, SequenceFacts& out) {
    const size_t header = codec == NalCodec::H264 ? 1 : 2;
    if (size <= header) return false;
    RbspBits br(Rbsp(nal + header, size - header, 0, kSequenceBytes));
    SequenceFacts f;
    if (!(codec == NalCodec::H264 ? ReadH264Sequence(br, f) : ReadH265Sequence(br, f))) return false;
    out = f;
    return true;
}

std::string DescribeSequence(NalCodec codec, const SequenceFacts& f) {
    static const char* const kChroma[] = {"monochrome", "4:2:0", "4:2:2", "4:4:4"};
    const char* name = ProfileName(codec, f.profile);
    const std::string profile = name ? name : Format("profile %u", f.profile);
    return Format("%s, %s, %ux%u, sequence set %u", profile.c_str(), kChroma[f.chroma & 3], f.width, f.height, f.id);
}

ParameterCheck::ParameterCheck(const ReferenceVideo& reference)
    : codec_(reference.hevc ? NalCodec::H265 : NalCodec::H264), lengthSize_(reference.lengthSize) {
    for (const auto& sps : reference.parameterSets[reference.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(codec_, sps.data(), sps.size(), f)) reference_.push_back(f);
    }
    for (const auto& pps : reference.parameterSets[reference.hevc ? 2 : 1].entries) {
        const size_t header = reference.hevc ? 2 : 1;
        if (pps.size() <= header) continue;
        RbspBits br(Rbsp(pps.data() + header, pps.size() - header, 0, kSequenceBytes));
        const uint32_t id = br.Ue();
        if (!br.overrun && id < 256) referencePictureSets_[id] = true;
    }
}

void ParameterCheck::AddSequence(const uint8_t* nal, size_t size) {
    SequenceFacts f;
    if (own_.size() >= kMaxOwnSets || !ReadSequenceFacts(codec_, nal, size, f)) return;
    for (const auto& o : own_)
        if (o.id == f.id && o.SameStream(f)) return;
    own_.push_back(f);
}

void ParameterCheck::AddSets(const ParameterSetList& sequenceSets) {
    for (const auto& sps : sequenceSets.entries) AddSequence(sps.data(), sps.size());
}

void ParameterCheck::Picture(const uint8_t* p, size_t size) {
    size_t at = 0;
    bool first = true;
    while (size - at > lengthSize_) {
        uint64_t len = 0;
        for (uint8_t i = 0; i < lengthSize_; ++i) len = (len << 8) | p[at + i];
        at += lengthSize_;
        if (len == 0 || len > size - at) return;
        const uint8_t* nal = p + at;
        at += size_t(len);
        NalFacts f;
        if (!ReadNalFacts(codec_, nal, size_t(len), f)) continue;
        const bool sequence = codec_ == NalCodec::H264 ? f.type == 7 : f.type == 33;
        const bool pictureSet = codec_ == NalCodec::H264 ? f.type == 8 : f.type == 34;
        if (sequence) AddSequence(nal, size_t(len));
        if (pictureSet) {
            const size_t header = codec_ == NalCodec::H264 ? 1 : 2;
            RbspBits br(Rbsp(nal + header, size_t(len) - header, 0, kSequenceBytes));
            const uint32_t id = br.Ue();
            if (!br.overrun && id < 256) ownPictureSets_[id] = true;
        }
        if (f.vcl && first && f.ppsId >= 0) {
            first = false;
            ++slices_;
            const size_t id = size_t(f.ppsId) & 255;
            if (!referencePictureSets_[id] && !ownPictureSets_[id]) {
                ++unknownSlices_;
                unknownId_ = f.ppsId;
            }
        }
    }
}

bool ParameterCheck::Mismatch(std::string& theirs, std::string& ours) const {
    const std::string reference = reference_.empty() ? "no readable sequence set" : DescribeSequence(codec_, reference_[0]);
    for (const auto& own : own_) {
        const auto same = std::find_if(reference_.begin(), reference_.end(), [&](const SequenceFacts& r) { return r.id == own.id; });
        if (same != reference_.end() && same->SameStream(own)) continue;
        theirs = DescribeSequence(codec_, own);
        ours = same != reference_.end() ? DescribeSequence(codec_, *same) : reference;
        return true;
    }
    if (slices_ >= kMinSlices && unknownSlices_ * 2 > slices_) {
        theirs = Format("slices naming picture parameter set %d", unknownId_);
        std::string ids;
        for (size_t i = 0; i < referencePictureSets_.size(); ++i)
            if (referencePictureSets_[i]) ids += (ids.empty() ? "" : ", ") + std::to_string(i);
        ours = "picture parameter sets " + (ids.empty() ? std::string("none") : ids);
        return true;
    }
    return false;
}
