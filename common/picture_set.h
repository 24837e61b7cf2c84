#pragma once
// An H.264 picture parameter set, read field by field and written again:
// the repair tries a reference's set with one field changed to learn which
// setting the file's pictures were coded with. Its first fields are read
// here for the slice header reader too.
#include <cstddef>
#include <cstdint>
#include <vector>

class RbspBits;

struct H264PictureSet {
    uint8_t header = 0x68;  // the NAL unit's header byte
    uint32_t id = 0, sequenceId = 0;
    bool cabac = false;  // entropy_coding_mode_flag
    bool bottomFieldOrder = false;
    uint32_t sliceGroups = 1;  // num_slice_groups_minus1 + 1
    uint32_t refL0 = 0, refL1 = 0;  // num_ref_idx_lX_default_active_minus1
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    int32_t initQp = 0, initQs = 0, chromaQpOffset = 0;  // the "minus26" values and chroma_qp_index_offset
    bool deblockingControl = false, constrainedIntra = false, redundantCount = false;
    bool extended = false;  // the fields below are present
    bool transform8x8 = false;
    int32_t secondChromaQpOffset = 0;

    // False where the unit is not a picture set this reader takes (slice
    // groups, scaling matrices) or does not read to its trailing bits.
    bool Read(const uint8_t* nal, size_t size);
    // The payload's fields from pic_parameter_set_id to
    // redundant_pic_cnt_present_flag, a slice group map passed over. False
    // where the ids overrun or are out of range (256 sets, 32 sequence sets),
    // or the groups are more than 8 or their map is not one the syntax has;
    // the fields after the map are read as they come (`b.overrun` tells).
    bool ReadFields(RbspBits& b);
    // The unit, emulation prevention in place.
    std::vector<uint8_t> Write() const;
};
