#pragma once
// Whether what a damaged file still says of its stream fits the reference:
// the parameter sets of its surviving header or carried in its data
// (profile, chroma format, picture size, ids), and the picture parameter sets
// its slices name. Pictures decoded with another mode's sets are garbage.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "repair/engine/nal_units.h"
#include "repair/engine/reference_reader.h"

struct SequenceFacts {
    uint32_t id = 0;
    uint32_t profile = 0;
    uint32_t chroma = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t width = 0;
    uint32_t height = 0;
    bool SameStream(const SequenceFacts& o) const {
        return profile == o.profile && chroma == o.chroma && width == o.width && height == o.height;
    }
};

// The facts of a sequence parameter set (the NAL unit with its header);
// false when it does not read.
bool ReadSequenceFacts(NalCodec codec, const uint8_t* nal, size_t size, SequenceFacts& out);
// "High, 4:2:0, 1280x720, sequence set 0".
std::string DescribeSequence(NalCodec codec, const SequenceFacts& f);

class ParameterCheck {
public:
    explicit ParameterCheck(const ReferenceVideo& reference);
    // Sequence parameter sets of the damaged file's own sample entry.
    void AddSets(const ParameterSetList& sequenceSets);
    // A picture of length-prefixed units, as the walk yields it.
    void Picture(const uint8_t* p, size_t size);
    // True when the file's stream does not fit; `theirs` and `ours` name
    // what each side holds.
    bool Mismatch(std::string& theirs, std::string& ours) const;

private:
    void AddSequence(const uint8_t* nal, size_t size);

    NalCodec codec_;
    uint8_t lengthSize_;
    std::vector<SequenceFacts> reference_;
    std::array<bool, 256> referencePictureSets_{};
    std::array<bool, 256> ownPictureSets_{};
    std::vector<SequenceFacts> own_;
    uint64_t slices_ = 0;         // first slices with a readable picture parameter set id
    uint64_t unknownSlices_ = 0;  // of them, naming a set neither side holds
    int unknownId_ = -1;
};
