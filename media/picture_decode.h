#pragma once
// A trial decode of one picture through the codec library's decoder.
#include <cstdint>
#include <vector>

// What the codec library's decoder makes of one picture in Annex B form (its
// sets, then its units): the pictures out, whether any had errors, and with
// `hashPixels` a hash of their luma.
struct DecodedPicture {
    int frames = 0;
    bool damaged = false;
    uint64_t pixels = 1469598103934665603ull;
};
DecodedPicture DecodeAnnexBPicture(bool hevc, const std::vector<uint8_t>& bytes, bool hashPixels);
