#pragma once
// NAL unit headers and access-unit boundaries of H.264 and H.265 streams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class NalCodec : uint8_t { H264, H265 };

struct NalFacts {
    uint8_t type = 0;
    bool vcl = false;
    bool key = false;         // IDR (H.264) or IRAP (H.265) slice
    bool firstSlice = false;  // VCL unit that starts a picture
    bool auStart = false;     // non-VCL unit that can only stand before a picture
    bool parameterSet = false;
};

// Facts of the unit whose first byte is at p, `size` bytes long; false when
// the header is malformed (forbidden bit, H.265 layer or temporal id).
bool ReadNalFacts(NalCodec codec, const uint8_t* p, size_t size, NalFacts& out);

// NAL unit types a stream may hold, learnt from an intact file of the same
// camera; parameter sets, delimiters and SEI are always allowed.
class NalLayout {
public:
    explicit NalLayout(NalCodec codec = NalCodec::H264);
    NalCodec codec() const { return codec_; }
    void Learn(uint8_t type) { allowed_[type & 63] = true; }
    bool Allows(uint8_t type) const { return allowed_[type & 63]; }
    // A header that reads well and whose type the reference showed.
    bool Valid(const uint8_t* p, size_t size, NalFacts* facts = nullptr) const;

private:
    NalCodec codec_;
    std::array<bool, 64> allowed_{};
};

// Groups NAL units into access units: Starts() says whether this unit begins
// a new one, given what the current one holds so far.
class AccessUnitCutter {
public:
    bool Starts(const NalFacts& nal) const { return hasVcl_ && (nal.firstSlice || nal.auStart); }
    void Add(const NalFacts& nal) {
        hasVcl_ = hasVcl_ || nal.vcl;
        key_ = key_ || nal.key;
    }
    bool HasVcl() const { return hasVcl_; }
    bool Key() const { return key_; }
    void Clear() { hasVcl_ = key_ = false; }

private:
    bool hasVcl_ = false;
    bool key_ = false;
};

// One NAL unit of an Annex B stream: offset of its header and its length,
// trailing zero bytes not counted.
struct AnnexBNal {
    size_t offset = 0;
    size_t size = 0;
};
std::vector<AnnexBNal> SplitAnnexB(const uint8_t* data, size_t size);
