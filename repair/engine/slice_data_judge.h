#pragma once
// Whether an H.264 picture's slice data reads to its end on its own, behind
// the reference's sets: the decoder meets an error in it and conceals part
// of the picture, or decodes every macroblock without one. References the
// picture lacks (decoded alone, it has none) are no error here: only its own
// bytes are judged.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/reference_reader.h"

class SliceDataJudge {
public:
    explicit SliceDataJudge(const ReferenceVideo& video);
    ~SliceDataJudge();
    SliceDataJudge(const SliceDataJudge&) = delete;
    SliceDataJudge& operator=(const SliceDataJudge&) = delete;

    // Unknown: H.265 (its decoder conceals nothing), no decoder, or no
    // picture came out.
    enum class Verdict { Whole, Broken, Unknown };
    // The picture's units, each after its length field.
    Verdict Judge(const uint8_t* p, size_t n);

private:
    struct Decoder;
    std::unique_ptr<Decoder> d_;
};
