#include "media/slice_header.h"

#include "common/picture_set.h"
#include "common/rbsp_bits.h"

namespace {

// Payload bytes that hold any slice header up to its order count.
constexpr size_t kHeaderPayload = 128;

bool ReadAvcPictureSet(RbspBits& b, PictureFacts& f) {
    H264PictureSet set;
    if (!set.ReadFields(b)) return false;
    f.id = int(set.id);
    f.sequence = int(set.sequenceId);
    f.cabac = set.cabac;
    f.bottomFieldOrder = set.bottomFieldOrder;
    f.referenceDefaults[0] = set.refL0 + 1;
    f.referenceDefaults[1] = set.refL1 + 1;
    f.weightedPrediction = set.weightedPred;
    f.weightedBipred = set.weightedBipred;
    f.initialQp = 26 + set.initQp;
    f.redundantCounts = set.redundantCount;
    f.complete = !b.overrun && f.referenceDefaults[0] <= 32 && f.referenceDefaults[1] <= 32 && f.weightedBipred <= 2;
    if (!f.complete) f = PictureFacts{f.id, f.sequence, f.cabac, f.bottomFieldOrder};
    return true;
}

bool ReadHevcPictureSet(RbspBits& b, PictureFacts& f) {
    const uint32_t id = b.Ue(), sequence = b.Ue();
    if (b.overrun || id > 63 || sequence > 15) return false;
    f.id = int(id);
    f.sequence = int(sequence);
    f.cabac = true;
    f.dependentSegments = b.U(1) != 0;
    f.outputFlag = b.U(1) != 0;
    f.extraBits = b.U(3);
    if (b.overrun) return false;
    b.U(1);  // sign_data_hiding_enabled_flag
    b.U(1);  // cabac_init_present_flag
    f.referenceDefaults[0] = b.Ue() + 1;
    f.referenceDefaults[1] = b.Ue() + 1;
    f.initialQp = 26 + b.Se();
    b.U(1);  // constrained_intra_pred_flag
    b.U(1);  // transform_skip_enabled_flag
    if (b.U(1)) b.Ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    b.Se();  // pps_cb_qp_offset
    b.Se();  // pps_cr_qp_offset
    b.U(1);  // pps_slice_chroma_qp_offsets_present_flag
    f.weightedPrediction = b.U(1) != 0;
    f.weightedBipred = b.U(1);
    f.complete = !b.overrun && f.referenceDefaults[0] <= 15 && f.referenceDefaults[1] <= 15;
    if (!f.complete) {
        const PictureFacts read = f;
        f = PictureFacts{};
        f.id = read.id;
        f.sequence = read.sequence;
        f.cabac = true;
        f.dependentSegments = read.dependentSegments;
        f.outputFlag = read.outputFlag;
        f.extraBits = read.extraBits;
    }
    return true;
}

}  // namespace

bool ReadPictureFacts(uint8_t codec, const uint8_t* nal, size_t size, PictureFacts& out) {
    const bool hevc = codec == 3;
    const size_t header = hevc ? 2 : 1;
    if (size <= header || (hevc ? ((nal[0] >> 1) & 0x3F) != 34 : (nal[0] & 0x1F) != 8)) return false;
    RbspBits b(Rbsp(nal, size, header, kHeaderPayload));
    PictureFacts f;
    if (!(hevc ? ReadHevcPictureSet(b, f) : ReadAvcPictureSet(b, f))) return false;
    out = f;
    return true;
}

bool SliceHeaderReader::IsSlice(bool hevc, uint8_t type) {
    return hevc ? type <= 9 || (type >= 16 && type <= 21) : type == 1 || type == 2 || type == 5;
}

bool SliceHeaderReader::Learn(const uint8_t* nal, size_t size) {
    const size_t header = hevc_ ? 2 : 1;
    if (size <= header) return true;
    const uint8_t type = hevc_ ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (type == (hevc_ ? 33 : 7)) {
        SequenceFacts f;
        if (!ReadSequenceFacts(hevc_ ? 3 : 2, nal, size, f) || f.id < 0 || f.id > 31) return false;
        sequences_[size_t(f.id)] = f;
    } else if (type == (hevc_ ? 34 : 8)) {
        PictureFacts f;
        if (!ReadPictureFacts(hevc_ ? 3 : 2, nal, size, f)) return false;
        pictures_[size_t(f.id)] = f;
    }
    return true;
}

const SequenceFacts* SliceHeaderReader::Sequence(int id) const {
    if (id < 0 || id > 31 || sequences_[size_t(id)].id < 0) return nullptr;
    return &sequences_[size_t(id)];
}

const PictureFacts* SliceHeaderReader::Picture(uint32_t id) const {
    if (id > 255 || pictures_[id].id < 0) return nullptr;
    return &pictures_[id];
}

SliceHeaderReader::Status SliceHeaderReader::Read(const uint8_t* nal, size_t size, SliceHeader& out) const {
    const size_t header = hevc_ ? 2 : 1;
    if (size <= header) return Status::NotSlice;
    SliceHeader h;
    if (hevc_) {
        h.unitType = (nal[0] >> 1) & 0x3F;
        if (!IsSlice(true, h.unitType)) return Status::NotSlice;
        if ((nal[0] & 0x80) != 0 || (nal[1] & 7) == 0) return Status::Broken;
        h.temporalId = (nal[1] & 7) - 1u;
        h.reference = h.unitType >= 16 || (h.unitType & 1) != 0;
        h.idr = h.unitType == 19 || h.unitType == 20;
    } else {
        h.unitType = nal[0] & 0x1F;
        if (!IsSlice(false, h.unitType)) return Status::NotSlice;
        if ((nal[0] & 0x80) != 0) return Status::Broken;
        h.reference = (nal[0] & 0x60) != 0;
        h.idr = h.unitType == 5;
        if (h.idr && !h.reference) return Status::Broken;
    }
    const std::vector<uint8_t> rbsp = Rbsp(nal, size, header, kHeaderPayload);
    const Status status = hevc_ ? ReadHevc(rbsp, h) : ReadAvc(rbsp, h);
    if (status == Status::Read) out = h;
    return status;
}

SliceHeaderReader::Status SliceHeaderReader::ReadAvc(const std::vector<uint8_t>& rbsp, SliceHeader& h) const {
    RbspBits b(rbsp);
    h.address = b.Ue();
    h.firstInPicture = h.address == 0;
    h.sliceType = b.Ue();
    h.pictureSet = b.Ue();
    if (b.overrun || h.sliceType > 9 || h.pictureSet > 255) return Status::Broken;
    const PictureFacts* p = Picture(h.pictureSet);
    const SequenceFacts* s = p ? Sequence(p->sequence) : nullptr;
    if (!s) return Status::UnknownSets;
    h.sequenceSet = s->id;
    if (h.address >= s->codedUnits) return Status::Broken;
    if (h.idr && !h.Intra(false)) return Status::Broken;
    if (s->separatePlanes) b.U(2);  // colour_plane_id
    h.frameNumBit = b.Position();
    h.frameNumBits = s->frameNumBits;
    h.frameNum = b.U(int(s->frameNumBits));
    if (h.idr && h.frameNum != 0) return Status::Broken;
    if (!s->progressive) {
        h.field = b.U(1) != 0;
        if (h.field) h.bottomField = b.U(1) != 0;
    }
    if (h.idr) {
        h.hasIdrId = true;
        h.idrId = b.Ue();
        if (h.idrId > 65535) return Status::Broken;
    }
    if (s->orderType == 0) {
        h.orderBit = b.Position();
        h.orderBits = s->orderBits;
        h.orderLsb = b.U(int(s->orderBits));
        if (p->bottomFieldOrder && !h.field) h.orderDeltaBottom = b.Se();
    } else if (s->orderType == 1 && !s->orderDeltasZero) {
        h.orderDeltas[0] = b.Se();
        if (p->bottomFieldOrder && !h.field) h.orderDeltas[1] = b.Se();
    }
    if (p->redundantCounts) {
        h.redundantCount = b.Ue();
        if (h.redundantCount > 127) return Status::Broken;
    }
    return b.overrun ? Status::Broken : Status::Read;
}

SliceHeaderReader::Status SliceHeaderReader::ReadHevc(const std::vector<uint8_t>& rbsp, SliceHeader& h) const {
    RbspBits b(rbsp);
    h.firstInPicture = b.U(1) != 0;
    if (h.unitType >= 16 && h.unitType <= 23) b.U(1);  // no_output_of_prior_pics_flag
    h.pictureSet = b.Ue();
    if (b.overrun || h.pictureSet > 63) return Status::Broken;
    const PictureFacts* p = Picture(h.pictureSet);
    const SequenceFacts* s = p ? Sequence(p->sequence) : nullptr;
    if (!s) return Status::UnknownSets;
    h.sequenceSet = s->id;
    if (!h.firstInPicture) {
        if (p->dependentSegments) h.dependent = b.U(1) != 0;
        h.address = b.U(int(CeilLog2(s->codedUnits)));
        if (h.address == 0 || h.address >= s->codedUnits) return Status::Broken;
    }
    if (h.dependent) return b.overrun ? Status::Broken : Status::Read;
    b.Skip(int(p->extraBits));  // slice_reserved_flag
    h.sliceType = b.Ue();
    if (h.sliceType > 2 || (h.unitType >= 16 && h.sliceType != 2)) return Status::Broken;
    if (p->outputFlag) b.U(1);      // pic_output_flag
    if (s->separatePlanes) b.U(2);  // colour_plane_id
    if (!h.idr) {
        h.orderBit = b.Position();
        h.orderBits = s->orderBits;
        h.orderLsb = b.U(int(s->orderBits));
    }
    return b.overrun ? Status::Broken : Status::Read;
}
