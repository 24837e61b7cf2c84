#pragma once
// The decoders of the single-picture judge, kept open on each thread for the
// streams it judged last: opening one (the refresh decoder zeroes its whole
// picture store) costs more than decoding a key picture. A kept stream's
// decoders are reset before each picture (FFmpeg flushed, libde265 reset to
// the stream's sets, the refresh decoder kept only after a clean refresh), so
// what one picture leaves in them cannot change the next one's verdict.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "media/mp4_boxes.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"

class JudgeDecoders {
public:
    // Streams a thread keeps decoders for, at most; together they hold no
    // more decoded-picture memory than one judge may (kMaxDecodedBytes).
    static constexpr size_t kMostStreams = 4;

    // One stream's decoders: the judge and its refresh decoder.
    struct Stream {
        bool hevc = false;
        uint8_t lengthSize = 4;
        std::array<ParameterSetList, 3> sets;
        ReferenceVideo video;
        uint64_t bytes = 0;  // decoded-picture memory charged to it
        std::unique_ptr<PictureJudge> judge;
        std::unique_ptr<RefreshJudge> refresh;
    };

    // The calling thread's.
    static JudgeDecoders& OfThread();

    // The decoders kept for a stream of these sets, opened where none are,
    // charged `bytes` of decoded pictures (the most a picture of it needs):
    // the streams judged longest ago are closed until all fit. The stream is
    // the one judged last from then on.
    Stream& Open(bool hevc, const std::array<ParameterSetList, 3>& sets, uint8_t lengthSize, uint64_t bytes);
    // Closes the stream's decoders: a picture gave them sets of its own.
    void Close(Stream& stream);
    // Closes every stream's decoders.
    void Release();

    size_t streams() const { return streams_.size(); }
    uint64_t bytes() const;

private:
    std::list<Stream> streams_;  // the one judged last first
};

// Whether the picture (length-prefixed units) carries a parameter set other
// than the last of its list in `sets`, byte for byte: a decoder that reads it
// may hold other sets than the stream's afterwards.
bool CarriesOtherSets(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* p, size_t n,
                      uint8_t lengthSize);

// A picture paid for (PayForPicture gave `bytes`), to be judged.
struct PaidPicture {
    bool hevc = false;
    const std::array<ParameterSetList, 3>* sets = nullptr;
    const uint8_t* sample = nullptr;
    size_t n = 0;
    uint8_t lengthSize = 4;
    uint64_t bytes = 0;
};
// Threads that judge pictures side by side, at most.
constexpr size_t kMostJudgeWorkers = 4;
// The verdicts of the pictures, in their order: judged on threads of their
// own, each with its decoders, as many as the pictures' decoders fit in one
// judge's memory (kMaxDecodedBytes) together and at least 16 pictures each
// (fewer pictures are judged on the calling thread). A picture after Stop is
// not judged, as JudgePicture judges none.
std::vector<PictureVerdict> JudgePaidPictures(const std::vector<PaidPicture>& pictures, const JudgeBudget& budget);
