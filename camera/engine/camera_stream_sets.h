#pragma once
// The parameter sets a raw H.264 or H.265 stream needs: which sets its slices
// name, which sets it carries itself, and whether a given collection of sets
// (its own, or those of a movie header) serves every slice seen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/mp4_boxes.h"
#include "common/sequence_set.h"
#include "media/picture_judge.h"

// H.264: SPS, PPS (third empty); H.265: VPS, SPS, PPS, as the MP4 reader keeps them.
using StreamParameterSets = std::array<ParameterSetList, 3>;

class StreamSetCheck {
public:
    // Slices looked at: enough to meet every set a camera's stream names.
    static constexpr size_t kSliceLimit = 64;

    explicit StreamSetCheck(uint8_t codec) : codec_(codec) {}
    // One NAL unit of the stream, header first.
    void AddUnit(const uint8_t* nal, size_t size);
    bool Enough() const { return slices_.size() >= kSliceLimit; }
    bool HasSlices() const { return !slices_.empty(); }
    // The sets the stream carries, the first of each id.
    const StreamParameterSets& Own() const { return own_; }
    // Whether every slice seen names a picture set of `sets` whose sequence set
    // (and for H.265 video set) is there, starts inside that sequence's
    // picture, and where the stream carries a sequence set of the same id has
    // its picture size.
    bool Fits(const StreamParameterSets& sets) const;
    // The picture size of the sequence set the first slice needs, from `sets`.
    bool PictureSize(const StreamParameterSets& sets, uint32_t& width, uint32_t& height) const;
    // The timing the stream's own sets give: from the sequence set, for H.265
    // from the video set first.
    StreamTiming OwnTiming() const;

private:
    struct Slice {
        int ppsId = -1;
        bool first = true;            // H.265: the first segment of its picture
        uint32_t firstMb = 0;         // H.264
        std::vector<uint8_t> header;  // H.265: the header's first bytes, read again per picture set
    };
    bool AddOwn(size_t list, const uint8_t* nal, size_t size, int id);
    const std::vector<uint8_t>* FindSet(const StreamParameterSets& sets, size_t list, int id) const;
    bool SliceFits(const Slice& s, const StreamParameterSets& sets) const;

    uint8_t codec_;
    StreamParameterSets own_;
    std::vector<Slice> slices_;
};

// Whether a key picture (a sample of length-prefixed units) decodes without
// damage behind these sets: a sequence set of another picture size or layout
// leaves the decoder concealing most of the picture. Each trial is paid for
// from `budget` and none runs once it reads Stop: a picture not judged does
// not decode.
bool KeyPictureDecodes(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample,
                       JudgeBudget& budget);
// Whether a picture (a sample of length-prefixed units) decodes behind these
// sets with nothing the picture judge finds broken.
bool PictureDecodesClean(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample,
                         JudgeBudget& budget);
// How many pictures of a run (a key picture, then the pictures after it in
// decoding order) decode behind these sets with nothing the picture judge
// finds broken, each judged on its own while one decoder reads them in turn:
// sets that differ only in what predicted pictures read (reference counts,
// weighted prediction) pass the key picture and fail those. 0 where the run
// is not judged (stopped, or not paid for).
size_t CleanPicturesOfRun(uint8_t codec, const StreamParameterSets& sets,
                          const std::vector<std::vector<uint8_t>>& run, JudgeBudget& budget);
