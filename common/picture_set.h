#pragma once
// An H.264 picture parameter set, read field by field and written again:
// the repair tries a reference's set with one field changed to learn which
// setting the file's pictures were coded with.
#include <cstddef>
#include <cstdint>
#include <vector>

struct H264PictureSet {
    uint8_t header = 0x68;  // the NAL unit's header byte
    uint32_t id = 0, sequenceId = 0;
    bool cabac = false;  // entropy_coding_mode_flag
    bool bottomFieldOrder = false;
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
    // The unit, emulation prevention in place.
    std::vector<uint8_t> Write() const;
};
