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
    bool idr = false;         // a picture that resets the picture order (IDR, H.265 BLA)
    bool firstSlice = false;  // VCL unit that starts a picture
    bool auStart = false;     // non-VCL unit that can only stand before a picture
    bool parameterSet = false;
    int ppsId = -1;           // slice units with a readable header: the picture parameter set named
    bool intra = false;       // H.264 slice of I or SI type
    bool recoveryPoint = false;  // H.264 SEI: the picture it stands before decodes whole from itself on
};

// Facts of the unit whose first byte is at p, `size` bytes long; false when
// the header is malformed: forbidden bit, a type the codec does not define,
// a reference or temporal id the type forbids, an H.265 layer above 0, or a
// slice header whose first fields cannot be.
bool ReadNalFacts(NalCodec codec, const uint8_t* p, size_t size, NalFacts& out);
// ReadNalFacts reads no further than this into a unit: the same facts come
// from its first kNalFactsBytes bytes as from all of it.
constexpr size_t kNalFactsBytes = 64;

// Whether a unit that is not a slice is whole as its type: parameter sets
// read to their end with the trailing bits right, SEI messages fill the
// unit, delimiters and end units have their one size. Unknown for types
// whose payload is not checked, and SEI or filler units longer than
// kMaxCheckedUnit. `p` holds the unit's first min(size, kMaxCheckedUnit)
// bytes.
enum class UnitShape : uint8_t { Whole, Broken, Unknown };
UnitShape NonVclShape(NalCodec codec, const uint8_t* p, size_t size);
// Longest parameter set taken (real ones are a few hundred bytes), and
// longest unit whose payload is read for its shape.
constexpr size_t kMaxCheckedUnit = 4096;

// Which well-formed units a stream is likely to hold, learnt from an intact
// file of the same camera. Every well-formed unit is accepted; what the
// reference showed ranks above what it did not.
class NalLayout {
public:
    explicit NalLayout(NalCodec codec = NalCodec::H264);
    NalCodec codec() const { return codec_; }
    void Learn(const NalFacts& f);
    // A picture parameter set (NAL unit with its header) whose id slices may name.
    void LearnPictureSet(const uint8_t* p, size_t size);
    // A well-formed header; `facts` gets what it says.
    bool Valid(const uint8_t* p, size_t size, NalFacts* facts = nullptr) const;
    // A unit of a type the reference showed, and for slices a parameter set it holds.
    bool Ranked(const NalFacts& f) const;
    // A slice naming a picture parameter set the reference holds; an H.264
    // data partition only where the reference showed one (one profile alone
    // uses them; any other unit may read as one by chance).
    bool KnownSlice(const NalFacts& f) const {
        return f.vcl && f.ppsId >= 0 && pps_[size_t(f.ppsId) & 255] && (codec_ != NalCodec::H264 || f.type != 2 || types_[2]);
    }

private:
    NalCodec codec_;
    std::array<bool, 64> types_{};
    std::array<bool, 256> pps_{};
};

// Groups NAL units into access units: Starts() says whether this unit begins
// a new one, given what the current one holds so far.
class AccessUnitCutter {
public:
    bool Starts(const NalFacts& nal) const { return hasVcl_ && (nal.firstSlice || nal.auStart); }
    void Add(const NalFacts& nal) {
        if (nal.vcl && !hasVcl_) {
            idr_ = nal.idr;
            // An H.264 intra picture at a recovery point opens a group as an
            // H.265 clean random access picture does: a key frame, no refresh.
            key_ = key_ || (recovery_ && nal.intra);
        }
        if (!hasVcl_) recovery_ = recovery_ || nal.recoveryPoint;
        hasVcl_ = hasVcl_ || nal.vcl;
        key_ = key_ || nal.key;
    }
    bool HasVcl() const { return hasVcl_; }
    bool Key() const { return key_; }
    bool Idr() const { return idr_; }
    void Clear() { hasVcl_ = key_ = idr_ = recovery_ = false; }

private:
    bool hasVcl_ = false;
    bool key_ = false;
    bool idr_ = false;
    bool recovery_ = false;  // a recovery point before the first slice
};

// Calls unit(nal, size) for each unit of a picture stored as units each after
// a `lengthSize`-byte big-endian length (1 to 4). The walk stops at a length
// of 0 or one that runs past the picture; false then, or when bytes too few
// for a unit are left over.
template <class Unit>
bool ForEachUnit(const uint8_t* p, size_t n, uint8_t lengthSize, Unit&& unit) {
    size_t at = 0;
    while (n - at > lengthSize) {
        uint64_t len = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + i];
        at += lengthSize;
        if (len == 0 || len > n - at) return false;
        unit(p + at, size_t(len));
        at += size_t(len);
    }
    return at == n;
}

// One NAL unit of an Annex B stream: offset of its header and its length,
// trailing zero bytes not counted.
struct AnnexBNal {
    size_t offset = 0;
    size_t size = 0;
};
std::vector<AnnexBNal> SplitAnnexB(const uint8_t* data, size_t size);
