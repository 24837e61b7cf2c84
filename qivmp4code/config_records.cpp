/*
 * Builds the "avcC" and "hvcC" decoder configuration records from a track's parameter sets. The
 * AVC record is a fixed header followed by each SPS and PPS behind a 16-bit big-endian length. The
 * HEVC record takes its profile, tier, level, chroma format, bit depths and sub-layer facts from
 * the first SPS that ParseHevcSps accepts. If none parses, defaults are used. The nonempty VPS,
 * SPS and PPS lists are then written as arrays tagged with their NAL types. Put16 and PutArray
 * append big-endian fields to the output vector that each builder grows in place.
 */
#include "qivmp4code/config_records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "common/rbsp_bits.h"

namespace {

// Appends the low 16 bits of v, high byte first: 0x1234 gives 0x12 then 0x34. Higher bits are
// dropped, so a size above 0xFFFF wraps.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Holds the defaults (zero profile bytes, 4:2:0 chroma, 8-bit depths, one sub-layer), and these
// stand in the hvcC header when no SPS parses.
struct HevcSpsFacts {
    std::array<uint8_t, 12> profileTierLevel{};  // general profile space .. general level
    uint8_t maxSubLayersMinus1 = 0;
    uint8_t temporalIdNested = 0;
    uint8_t chromaFormat = 1;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
};

// Reads an SPS NAL, header included, only as far as its bit depths. `out` is written only on
// success, so a failed parse leaves the caller's facts as they were.
bool ParseHevcSps(const std::vector<uint8_t>& nal, HevcSpsFacts& out) {
    // The two header bytes plus at least one payload byte.
    if (nal.size() < 3) return false;
    // Reading starts after the two-byte NAL unit header, so the first field read is the parameter
    // set id.
    RbspBits br(Rbsp(nal.data(), nal.size(), 2));
    br.U(4);  // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = uint32_t(br.U(3));
    const uint8_t nested = uint8_t(br.U(1));
    HevcSpsFacts f;
    f.maxSubLayersMinus1 = uint8_t(maxSubLayersMinus1);
    f.temporalIdNested = nested;
    // These 12 bytes are byte-aligned because exactly 4+3+1 bits precede them, so they are copied
    // as they stand into the record.
    for (auto& b : f.profileTierLevel) b = uint8_t(br.U(8));
    // Eight entries cover the largest sub-layer count the 3-bit field allows (minus1 up to 7).
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.U(1) != 0;
        levelPresent[i] = br.U(1) != 0;
    }
    // With sub-layers present, reserved 2-bit fields pad the flag pairs to eight. For example,
    // minus1 = 1 reads one flag pair and then seven reserved fields.
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) br.U(2);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer profile takes 88 bits and a sub-layer level takes 8.
        if (profilePresent[i]) br.Skip(88);
        if (levelPresent[i]) br.U(8);
    }
    br.Ue();  // sps_seq_parameter_set_id
    const uint32_t chroma = br.Ue();
    // The flag is present only for 4:4:4 chroma (idc 3).
    if (chroma == 3) br.U(1);  // separate_colour_plane_flag
    br.Ue();                      // pic_width_in_luma_samples
    br.Ue();                      // pic_height_in_luma_samples
    if (br.U(1)) {             // conformance_window_flag
        // Left, right, top and bottom offsets.
        for (int i = 0; i < 4; ++i) br.Ue();
    }
    const uint32_t lumaMinus8 = br.Ue();
    const uint32_t chromaMinus8 = br.Ue();
    // Rejects reads past the end and values the record's fields cannot hold: chroma has 2 bits and
    // each bit depth has 3.
    if (br.overrun || chroma > 3 || lumaMinus8 > 7 || chromaMinus8 > 7) return false;
    f.chromaFormat = uint8_t(chroma);
    f.bitDepthLumaMinus8 = uint8_t(lumaMinus8);
    f.bitDepthChromaMinus8 = uint8_t(chromaMinus8);
    out = f;
    return true;
}

// Writes one hvcC array as a byte with the completeness bit over the NAL type, a 16-bit count,
// then each NAL behind its 16-bit length.
void PutArray(std::vector<uint8_t>& out, uint8_t nalType, const NalList& list) {
    out.push_back(uint8_t(0x80 | nalType));  // array_completeness 1
    Put16(out, uint32_t(list.size()));
    for (const auto& nal : list) {
        Put16(out, uint32_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
}

}  // namespace

// Writes version 1, the three profile bytes, the length size in the low 2 bits under 0xFC, and the
// SPS count in the low 5 bits under 0xE0. With lengthSizeMinusOne 3 and one SPS these bytes are
// 0xFF and 0xE1. A count above 31 is masked (32 becomes 0).
std::vector<uint8_t> BuildAvcConfig(const AvcProfile& p, uint8_t lengthSizeMinusOne, const NalList& sps,
                                    const NalList& pps) {
    std::vector<uint8_t> out = {1, p.profile, p.compatibility, p.level, uint8_t(0xFC | (lengthSizeMinusOne & 3)),
                                uint8_t(0xE0 | (sps.size() & 0x1F))};
    for (const auto& nal : sps) {
        Put16(out, uint32_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    // The PPS count is a single byte.
    out.push_back(uint8_t(pps.size()));
    for (const auto& nal : pps) {
        Put16(out, uint32_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::vector<uint8_t> BuildHevcConfig(uint8_t lengthSizeMinusOne, const NalList& vps, const NalList& sps,
                                     const NalList& pps) {
    // Stays at its defaults unless an SPS parses.
    HevcSpsFacts f;
    // The first SPS that parses decides the header; later ones are only copied into the array.
    for (const auto& nal : sps)
        if (ParseHevcSps(nal, f)) break;
    // configurationVersion 1, then the profile, tier and level bytes.
    std::vector<uint8_t> out(1 + f.profileTierLevel.size(), 1);
    std::copy(f.profileTierLevel.begin(), f.profileTierLevel.end(), out.begin() + 1);
    Put16(out, 0xF000);                               // min_spatial_segmentation_idc 0
    out.push_back(0xFC);                              // parallelismType 0
    // The 2-bit chroma format sits under six reserved one-bits, as the bit depths below sit under
    // five.
    out.push_back(uint8_t(0xFC | f.chromaFormat));
    out.push_back(uint8_t(0xF8 | f.bitDepthLumaMinus8));
    out.push_back(uint8_t(0xF8 | f.bitDepthChromaMinus8));
    Put16(out, 0);                                    // avgFrameRate unknown
    // Packs the layer count (minus1 + 1) in 3 bits, the nesting flag and the length size. One
    // sub-layer, nested, with 4-byte lengths gives 8|4|3 = 0x0F.
    out.push_back(uint8_t(((f.maxSubLayersMinus1 + 1) << 3) | (f.temporalIdNested << 2) | (lengthSizeMinusOne & 3)));
    // NAL types 32, 33 and 34 are the HEVC VPS, SPS and PPS, and they are written in that order.
    const std::array<std::pair<uint8_t, const NalList*>, 3> arrays = {{{32, &vps}, {33, &sps}, {34, &pps}}};
    uint8_t count = 0;
    // Empty lists are neither counted nor written, so numOfArrays matches the arrays that follow.
    for (const auto& a : arrays) count += a.second->empty() ? 0 : 1;
    out.push_back(count);
    for (const auto& a : arrays)
        if (!a.second->empty()) PutArray(out, a.first, *a.second);
    return out;
}
