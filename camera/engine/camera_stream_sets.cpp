#include "camera/engine/camera_stream_sets.h"

#include <algorithm>

#include "common/rbsp_bits.h"

namespace {

uint8_t TypeOf(uint8_t codec, uint8_t first) { return codec == 2 ? (first & 0x1F) : ((first >> 1) & 0x3F); }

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
