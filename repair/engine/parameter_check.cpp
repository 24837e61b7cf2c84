#include "repair/engine/parameter_check.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/picture_set.h"
#include "common/rbsp_bits.h"
#include "repair/engine/engine_report.h"

namespace {

// Picture parameter sets are read this far: past their ids.
constexpr size_t kSequenceBytes = 1024;
// The first key picture is kept up to this size for a trial decode.
constexpr size_t kMaxKeyPicture = 16 << 20;

// Picture sizes cameras record at, tried where the data carries no sets.
constexpr std::pair<uint32_t, uint32_t> kCameraSizes[] = {
    {640, 360},   {640, 480},   {704, 576},   {720, 480},   {720, 576},   {800, 600},   {848, 480},   {960, 540},
    {960, 720},   {1024, 768},  {1280, 720},  {1280, 960},  {1280, 1024}, {1440, 1080}, {1920, 1080}, {2048, 1536},
    {2304, 1296}, {2560, 1440}, {2592, 1944}, {2688, 1520}, {3840, 2160}, {4096, 2160}};

uint8_t CodecCode(NalCodec codec) { return codec == NalCodec::H264 ? 2 : 3; }

// Whether one picture (length-prefixed units) decodes behind these sets with
// nothing the picture judge finds broken.
bool PictureDecodes(NalCodec codec, const std::array<ParameterSetList, 3>& sets, const std::vector<uint8_t>& picture,
                    uint8_t lengthSize, JudgeBudget& budget) {
    return JudgePicture(codec == NalCodec::H265, sets, picture.data(), picture.size(), lengthSize, budget).Clean();
}
// Distinct sets kept of a damaged file.
constexpr size_t kMaxOwnSets = 32;
// Key pictures that must all decode with errors before the reference's sets
// are said not to fit, and the size of each kept for it.
constexpr size_t kKeysTried = 3;
constexpr size_t kMaxKeyTried = 4 << 20;
// First slices needed before their picture parameter set ids judge a file.
constexpr uint64_t kMinSlices = 3;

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

std::string DescribeSequence(NalCodec codec, const SequenceFacts& f) {
    static const char* const kChroma[] = {"monochrome", "4:2:0", "4:2:2", "4:4:4"};
    const char* name = ProfileName(codec, f.profile);
    const std::string profile = name ? name : Format("profile %u", f.profile);
    // A picture cropped from a larger one names the size it is coded at.
    const std::string coded = f.codedWidth > (f.width + 15) / 16 * 16 || f.codedHeight > (f.height + 15) / 16 * 16
                                  ? Format(" (coded %ux%u)", f.codedWidth, f.codedHeight)
                                  : std::string();
    return Format("%s, %s, %ux%u%s, sequence set %d", profile.c_str(), kChroma[f.chroma & 3], f.width, f.height,
                  coded.c_str(), f.id);
}

ParameterCheck::ParameterCheck(const ReferenceVideo& reference)
    : codec_(reference.hevc ? NalCodec::H265 : NalCodec::H264), lengthSize_(reference.lengthSize) {
    for (const auto& sps : reference.parameterSets[reference.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(CodecCode(codec_), sps.data(), sps.size(), f)) reference_.push_back(f);
    }
    referenceSets_ = reference.parameterSets;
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
    if (own_.size() >= kMaxOwnSets || !ReadSequenceFacts(CodecCode(codec_), nal, size, f)) return;
    for (const auto& o : own_)
        if (o.id == f.id && o.SameStream(f)) return;
    own_.push_back(f);
}

void ParameterCheck::AddSets(const ParameterSetList& sequenceSets) {
    for (const auto& sps : sequenceSets.entries) AddSequence(sps.data(), sps.size());
}

void ParameterCheck::Picture(const uint8_t* p, size_t size) {
    bool first = true, keyKept = false;
    ForEachUnit(p, size, lengthSize_, [&](const uint8_t* nal, size_t len) {
        NalFacts f;
        if (!ReadNalFacts(codec_, nal, len, f)) return;
        const bool sequence = codec_ == NalCodec::H264 ? f.type == 7 : f.type == 33;
        const bool pictureSet = codec_ == NalCodec::H264 ? f.type == 8 : f.type == 34;
        if (sequence) AddSequence(nal, len);
        if (pictureSet) {
            const size_t header = codec_ == NalCodec::H264 ? 1 : 2;
            RbspBits br(Rbsp(nal + header, len - header, 0, kSequenceBytes));
            const uint32_t id = br.Ue();
            if (!br.overrun && id < 256) ownPictureSets_[id] = true;
        }
        const bool key = codec_ == NalCodec::H264 ? f.type == 5 : f.type >= 16 && f.type <= 21;
        if (key && keyPicture_.empty() && size <= kMaxKeyPicture) keyPicture_.assign(p, p + size);
        if (key && !keyKept && keyPictures_.size() < kKeysTried && size <= kMaxKeyTried) {
            keyPictures_.emplace_back(p, p + size);
            keyKept = true;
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
    });
}

bool ParameterCheck::Mismatch(std::string& theirs, std::string& ours, const std::atomic<int32_t>* stop) const {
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
    uint32_t width = 0, height = 0;
    if (own_.empty() && !reference_.empty() && KeyPictureSize(width, height, stop)) {
        theirs = Format("pictures of %ux%u (the size its first key picture decodes at)", width, height);
        ours = reference;
        return true;
    }
    return false;
}

std::string ParameterCheck::DifferingPictureSetField(const std::atomic<int32_t>* stop) const {
    const auto& pictureSets = referenceSets_[1].entries;
    if (codec_ != NalCodec::H264 || keyPicture_.empty() || reference_.empty() || pictureSets.size() != 1) return "";
    if (std::find(ownPictureSets_.begin(), ownPictureSets_.end(), true) != ownPictureSets_.end()) return "";
    H264PictureSet set;
    if (!set.Read(pictureSets[0].data(), pictureSets[0].size())) return "";
    // Paid for by the picture's bytes, as the decode check is.
    uint64_t allowance = DecodeAllowance(keyPicture_.size());
    const uint64_t cost = uint64_t((reference_[0].codedWidth + 15) / 16) * ((reference_[0].codedHeight + 15) / 16);
    JudgeBudget budget(stop);
    auto decodes = [&](const std::array<ParameterSetList, 3>& sets) {
        if (cost > allowance) return false;
        allowance -= cost;
        return PictureDecodes(codec_, sets, keyPicture_, lengthSize_, budget);
    };
    if (cost > allowance || decodes(referenceSets_)) return "";
    // What a key picture's own slices read differently by.
    using Change = void (*)(H264PictureSet&);
    static const std::pair<const char*, Change> kChanges[] = {
        {"entropy_coding_mode_flag", [](H264PictureSet& p) { p.cabac = !p.cabac; }},
        {"transform_8x8_mode_flag",
         [](H264PictureSet& p) {
             if (!p.extended) p.secondChromaQpOffset = p.chromaQpOffset;
             p.extended = true;
             p.transform8x8 = !p.transform8x8;
         }},
        {"entropy_coding_mode_flag and transform_8x8_mode_flag",
         [](H264PictureSet& p) {
             p.cabac = !p.cabac;
             if (!p.extended) p.secondChromaQpOffset = p.chromaQpOffset;
             p.extended = true;
             p.transform8x8 = !p.transform8x8;
         }},
        {"constrained_intra_pred_flag", [](H264PictureSet& p) { p.constrainedIntra = !p.constrainedIntra; }},
    };
    for (const auto& [field, change] : kChanges) {
        H264PictureSet changed = set;
        change(changed);
        std::array<ParameterSetList, 3> trial = referenceSets_;
        trial[1].entries[0] = changed.Write();
        // A set of a lower profile codes no 8x8 transform: raised to High for it.
        if (changed.transform8x8 && !set.transform8x8 && referenceSets_[0].entries.size() == 1) {
            const auto& sps = referenceSets_[0].entries[0];
            std::vector<uint8_t> high = HighSequenceSet(sps.data(), sps.size());
            if (!high.empty()) trial[0].entries[0] = std::move(high);
        }
        if (decodes(trial) && !budget.Stopped()) return field;
    }
    // Arithmetic codes start from the slice's quantiser, which the set's
    // initial one shifts: nearest first.
    if (set.cabac)
        for (int32_t d = 1; d <= 51; ++d)
            for (const int32_t qp : {set.initQp - d, set.initQp + d}) {
                if (qp < -26 || qp > 25) continue;
                H264PictureSet changed = set;
                changed.initQp = qp;
                std::array<ParameterSetList, 3> trial = referenceSets_;
                trial[1].entries[0] = changed.Write();
                if (decodes(trial) && !budget.Stopped()) return "pic_init_qp_minus26";
                if (cost > allowance || budget.Stopped()) return "";
            }
    return "";
}

size_t ParameterCheck::KeysBrokenBehindReference(const std::atomic<int32_t>* stop) const {
    if (codec_ != NalCodec::H264 || reference_.empty() || keyPictures_.size() < kKeysTried || !own_.empty()) return 0;
    if (std::find(ownPictureSets_.begin(), ownPictureSets_.end(), true) != ownPictureSets_.end()) return 0;
    // Paid for by the pictures' bytes, as the decode check is.
    uint64_t bytes = 0;
    for (const auto& k : keyPictures_) bytes += k.size();
    uint64_t allowance = DecodeAllowance(bytes);
    const uint64_t cost = uint64_t((reference_[0].codedWidth + 15) / 16) * ((reference_[0].codedHeight + 15) / 16);
    JudgeBudget budget(stop);
    for (const auto& k : keyPictures_) {
        if (cost > allowance) return 0;
        allowance -= cost;
        const PictureVerdict v = JudgePicture(false, referenceSets_, k.data(), k.size(), lengthSize_, budget);
        // One that decodes cleanly, or that was not judged, tells nothing against the sets.
        if (!v.judged || v.Clean() || budget.Stopped()) return 0;
    }
    return keyPictures_.size();
}

bool ParameterCheck::KeyPictureSize(uint32_t& width, uint32_t& height, const std::atomic<int32_t>* stop) const {
    // The H.265 decoder fills a picture of the wrong size without a word: only
    // H.264 pictures tell their size this way.
    const auto& sequences = referenceSets_[0].entries;
    if (codec_ != NalCodec::H264 || keyPicture_.empty() || sequences.size() != 1) return false;
    // The trials are paid for by the picture's bytes, as the decode check is.
    uint64_t allowance = DecodeAllowance(keyPicture_.size());
    auto afford = [&](uint32_t w, uint32_t h) {
        const uint64_t cost = uint64_t((w + 15) / 16) * ((h + 15) / 16);
        if (cost > allowance) return false;
        allowance -= cost;
        return true;
    };
    // The decoder works at the coded size, whatever the set crops it to. A
    // picture not judged there (its decoders would not fit in memory, its
    // bytes do not pay for it) may be of the reference's size: no other
    // size is tried.
    JudgeBudget budget(stop);
    if (!afford(reference_[0].codedWidth, reference_[0].codedHeight)) return false;
    const PictureVerdict own = JudgePicture(false, referenceSets_, keyPicture_.data(), keyPicture_.size(), lengthSize_, budget);
    if (!own.judged || own.Clean()) return false;
    // The largest size that decodes: a smaller one may end inside the picture's data.
    bool found = false;
    for (const auto& [w, h] : kCameraSizes) {
        if (w == reference_[0].width && h == reference_[0].height) continue;
        if (!afford(w, h)) continue;
        std::array<ParameterSetList, 3> trial = referenceSets_;
        trial[0].entries[0] = ResizedSequenceSet(sequences[0].data(), sequences[0].size(), w, h);
        if (trial[0].entries[0].empty() || !PictureDecodes(codec_, trial, keyPicture_, lengthSize_, budget)) continue;
        width = w;
        height = h;
        found = true;
    }
    // Trials cut short by Stop tell no size.
    return found && !budget.Stopped();
}
