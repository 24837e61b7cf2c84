#pragma once
// Whether what a damaged file still says of its stream fits the reference:
// the parameter sets of its surviving header or carried in its data
// (profile, chroma format, picture size, ids), the picture parameter sets
// its slices name, and where it carries no sets, the picture size its first
// key picture decodes at. Pictures decoded with another mode's sets are garbage.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sequence_set.h"
#include "media/nal_units.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"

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
    // what each side holds. Its trial decodes read `stop`.
    bool Mismatch(std::string& theirs, std::string& ours, const std::atomic<int32_t>* stop = nullptr) const;
    // H.264: where the first key picture decodes with errors behind the
    // reference's picture set and cleanly behind it with one setting
    // changed, the field changed; "" otherwise, and where the data carries
    // picture sets of its own (those are decoded).
    std::string DifferingPictureSetField(const std::atomic<int32_t>* stop = nullptr) const;
    // H.264 without sets of the data's own: how many of the first key
    // pictures were tried where every one decodes with errors behind the
    // reference's sets (what a reference of another encoder's settings does
    // to every picture, and damage seldom to each of them); 0 otherwise.
    size_t KeysBrokenBehindReference(const std::atomic<int32_t>* stop = nullptr) const;

private:
    void AddSequence(const uint8_t* nal, size_t size);
    // The size the first key picture decodes at when the reference's sets
    // do not decode it; false when none of the usual sizes does either.
    bool KeyPictureSize(uint32_t& width, uint32_t& height, const std::atomic<int32_t>* stop) const;

    NalCodec codec_;
    uint8_t lengthSize_;
    std::vector<SequenceFacts> reference_;
    std::array<ParameterSetList, 3> referenceSets_;
    std::vector<uint8_t> keyPicture_;  // the first key picture of the data, as the walk yields it
    std::vector<std::vector<uint8_t>> keyPictures_;  // the first few, for KeysBrokenBehindReference
    std::array<bool, 256> referencePictureSets_{};
    std::array<bool, 256> ownPictureSets_{};
    std::vector<SequenceFacts> own_;
    uint64_t slices_ = 0;         // first slices with a readable picture parameter set id
    uint64_t unknownSlices_ = 0;  // of them, naming a set neither side holds
    int unknownId_ = -1;
};
