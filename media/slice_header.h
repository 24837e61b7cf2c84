#pragma once
// The one reader of H.264 and H.265 slice headers: every field up to the
// picture order count, read through the sequence and picture sets the slice
// names (frame number and order-count widths, field flags, segment address
// width), with the bit positions of the fields that are moved in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sequence_set.h"

// What a picture parameter set says that slice headers and their readers need.
struct PictureFacts {
    int id = -1;
    int sequence = -1;                 // the sequence set it names
    bool cabac = false;                // H.264 entropy_coding_mode_flag (H.265 is always CABAC)
    bool bottomFieldOrder = false;     // H.264 bottom_field_pic_order_in_frame_present_flag
    bool redundantCounts = false;      // H.264 redundant_pic_cnt_present_flag
    bool dependentSegments = false;    // H.265 dependent_slice_segments_enabled_flag
    bool outputFlag = false;           // H.265 output_flag_present_flag
    uint32_t extraBits = 0;            // H.265 num_extra_slice_header_bits
    uint32_t referenceDefaults[2] = {};  // num_ref_idx_l0/l1_default_active_minus1 + 1
    bool weightedPrediction = false;   // weighted_pred_flag
    uint32_t weightedBipred = 0;       // H.264 weighted_bipred_idc; H.265 weighted_bipred_flag
    int32_t initialQp = 26;            // 26 + init_qp_minus26
    // Read to its last field above; where the set ends before (its slices'
    // fields are all before those), the fields after are the defaults.
    bool complete = false;
};

// codec: 2 H.264, 3 H.265. Reads one picture set unit with its header;
// false when it cannot be read as one.
bool ReadPictureFacts(uint8_t codec, const uint8_t* nal, size_t size, PictureFacts& out);

// A slice header's fields. Bit positions count from the first bit of the
// payload after the unit header, with emulation prevention removed.
struct SliceHeader {
    uint8_t unitType = 0;
    bool reference = false;      // H.264 nal_ref_idc != 0; H.265 not a sub-layer non-reference picture
    uint32_t temporalId = 0;     // H.265
    bool idr = false;            // H.264 type 5; H.265 types 19 and 20
    bool firstInPicture = false; // H.264 first_mb_in_slice 0; H.265 first_slice_segment_in_pic_flag
    uint32_t address = 0;        // first_mb_in_slice or slice_segment_address
    bool dependent = false;      // H.265 dependent segment: the fields below are its slice's
    uint32_t sliceType = 0;      // as coded: H.264 0..9, H.265 0 B, 1 P, 2 I
    uint32_t pictureSet = 0;
    int sequenceSet = -1;
    // H.264
    uint32_t frameNum = 0;
    size_t frameNumBit = 0;
    uint32_t frameNumBits = 0;
    bool field = false, bottomField = false;
    bool hasIdrId = false;
    uint32_t idrId = 0;
    uint32_t redundantCount = 0;
    // The order count's low bits (H.264 type 0, H.265 pictures other than
    // IDR); orderBits 0 where the slice carries none.
    uint32_t orderLsb = 0;
    size_t orderBit = 0;
    uint32_t orderBits = 0;
    int32_t orderDeltaBottom = 0;          // H.264 type 0
    int32_t orderDeltas[2] = {0, 0};       // H.264 type 1

    // An intra slice (H.264 I or SI, H.265 I); false for dependent segments.
    bool Intra(bool hevc) const {
        return !dependent && (hevc ? sliceType == 2 : sliceType % 5 == 2 || sliceType % 5 == 4);
    }
};

class SliceHeaderReader {
public:
    enum class Status { Read, NotSlice, UnknownSets, Broken };

    explicit SliceHeaderReader(bool hevc) : hevc_(hevc) {}

    // H.264 types 1, 2 and 5; H.265 types 0-9 and 16-21.
    static bool IsSlice(bool hevc, uint8_t type);
    bool Hevc() const { return hevc_; }

    // Learns a sequence or picture set (a unit with its header); other units
    // are ignored. A set sent again replaces the one of its id, as a decoder
    // takes it. False where the unit is such a set and does not read.
    bool Learn(const uint8_t* nal, size_t size);
    // The slice header of a unit with its header. Broken where a field is out
    // of its range (an address past the picture, an IDR with a frame number,
    // a slice type the codec does not have) or the header runs past the unit.
    Status Read(const uint8_t* nal, size_t size, SliceHeader& out) const;

    const SequenceFacts* Sequence(int id) const;
    const PictureFacts* Picture(uint32_t id) const;

private:
    Status ReadAvc(const std::vector<uint8_t>& rbsp, SliceHeader& h) const;
    Status ReadHevc(const std::vector<uint8_t>& rbsp, SliceHeader& h) const;

    bool hevc_ = false;
    std::array<SequenceFacts, 32> sequences_{};
    std::array<PictureFacts, 256> pictures_{};
};
