#pragma once
// The one reader of H.264 and H.265 sequence parameter sets, for the camera's
// stream-set check and the repair's parameter check: picture size, profile,
// chroma format, ids and timing.
#include <cstddef>
#include <cstdint>
#include <vector>

// Exact timing: `duration` units of `timeScale` per picture; 0 when unknown.
struct StreamTiming {
    uint32_t timeScale = 0;
    uint32_t duration = 0;
    bool Known() const { return timeScale > 0 && duration > 0; }
};

// What a sequence parameter set says about the pictures.
struct SequenceFacts {
    int id = -1;
    int vpsId = -1;          // H.265
    uint32_t profile = 0;    // profile_idc (H.264) or general_profile_idc (H.265)
    uint32_t chroma = 1;     // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t width = 0;      // cropped picture, in luma samples
    uint32_t height = 0;
    uint32_t codedWidth = 0;  // the picture the decoder works at, before the cropping
    uint32_t codedHeight = 0;
    bool progressive = true;  // H.264: frames only, no fields
    uint32_t codedUnits = 0; // macroblocks (H.264) or coding tree blocks (H.265) of a picture
    uint32_t bitDepth = 8;   // the larger of luma and chroma
    uint32_t referenceFrames = 0;  // max_num_ref_frames (H.264), the largest decoded picture buffer (H.265)
    // Pictures a decoder may hold back for their order (the largest over
    // H.265 sub-layers); -1 where the set does not state it (an H.264 set
    // without bitstream restrictions).
    int reorder = -1;
    uint32_t orderBits = 0;  // bits of the order count a slice carries (0: counts not carried so)
    uint32_t frameNumBits = 0;     // H.264: bits of a slice's frame number
    uint32_t orderType = 0;        // H.264: pic_order_cnt_type (H.265 carries type 0 counts)
    bool orderDeltasZero = false;  // H.264, counts of type 1: delta_pic_order_always_zero_flag
    bool separatePlanes = false;   // 4:4:4 coded as three planes, each slice naming its own
    bool shortTermOnly = false;  // H.265: read to its long-term flag, which allows none
    StreamTiming timing;     // from its video usability information
    uint64_t countWrap = 0;  // picture order counts are read modulo this (0: not read)

    // The same kind of pictures: a decoder set up by one decodes the other's.
    bool SameStream(const SequenceFacts& o) const {
        return profile == o.profile && chroma == o.chroma && width == o.width && height == o.height &&
               codedWidth == o.codedWidth && codedHeight == o.codedHeight;
    }
};

// codec: 2 H.264, 3 H.265. Each reads one NAL unit with its header; false when
// it cannot be read as that kind of set.
bool ReadSequenceFacts(uint8_t codec, const uint8_t* nal, size_t size, SequenceFacts& out);
// The H.265 video parameter set's own timing; false when it carries none.
bool ReadVideoSetTiming(const uint8_t* nal, size_t size, StreamTiming& out);

// An H.264 sequence set (with its header) changed to pictures of
// width x height, everything else kept; empty when it does not read or the
// size cannot be stated with its chroma format.
std::vector<uint8_t> ResizedSequenceSet(const uint8_t* nal, size_t size, uint32_t width, uint32_t height);
// An H.264 Baseline, Main or Extended sequence set (with its header) restated
// as High 4:2:0 at 8 bits without scaling lists, everything else kept: the
// profile whose picture sets may code an 8x8 transform. Empty where it is of
// another profile or kind.
std::vector<uint8_t> HighSequenceSet(const uint8_t* nal, size_t size);
