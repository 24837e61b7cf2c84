#pragma once
#include <cstdint>
#include <vector>

// Decoder configuration records of the sample entries, built from the
// parameter sets of a track. Samples carry NAL lengths of
// lengthSizeMinusOne + 1 bytes.

using NalList = std::vector<std::vector<uint8_t>>;

struct AvcProfile {
    uint8_t profile = 0;
    uint8_t compatibility = 0;
    uint8_t level = 0;
};

// "avcC": at most 31 SPS and 255 PPS, each below 64 KiB.
std::vector<uint8_t> BuildAvcConfig(const AvcProfile& p, uint8_t lengthSizeMinusOne, const NalList& sps,
                                    const NalList& pps);

// "hvcC": the profile, tier, level, chroma format and bit depths come from the
// first SPS that parses; arrays in the order VPS, SPS, PPS.
std::vector<uint8_t> BuildHevcConfig(uint8_t lengthSizeMinusOne, const NalList& vps, const NalList& sps,
                                     const NalList& pps);
