#pragma once
// The decoders of the single-picture judge, kept open on each thread for the
// streams it judged last: opening one (the refresh decoder zeroes its whole
// picture store) costs more than decoding a key picture. A kept stream's
// decoders are reset before each picture (FFmpeg flushed, libde265 reset to
// the stream's sets, the refresh decoder kept only after a clean refresh), so
// what one picture leaves in them cannot change the next one's verdict.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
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

// Pictures judged while more are given. Threads of their own, each with its
// decoders kept until Finish, start as pictures are given: one for each 16,
// as many as the decoders of the largest picture so far fit in one judge's
// memory (kMaxDecodedBytes) together, and none for fewer than 32 (those are
// judged on the calling thread by Finish). A picture whose decoders would not
// fit beside the running threads' waits until they have judged every picture
// before it and ended. A picture after Stop is not judged, as JudgePicture
// judges none. Give and Finish are called from one thread.
class PaidPictureJudge {
public:
    explicit PaidPictureJudge(const JudgeBudget& budget) : budget_(budget) {}
    ~PaidPictureJudge();
    PaidPictureJudge(const PaidPictureJudge&) = delete;
    PaidPictureJudge& operator=(const PaidPictureJudge&) = delete;

    // The picture's sample and sets stay where they are until Finish.
    void Give(const PaidPicture& picture);
    // Once every picture given is judged: their verdicts, in the order given.
    // The next picture given starts afresh.
    std::vector<PictureVerdict> Finish();
    // Threads judging now (for tests).
    size_t workers() const { return workers_.size(); }

private:
    void Work();
    // Lets the threads judge what is left, and ends them.
    void EndWorkers(std::unique_lock<std::mutex>& lock);

    const JudgeBudget& budget_;
    std::mutex m_;
    std::condition_variable cv_;
    // Deques: a thread writes its picture's verdict while more are given.
    std::deque<PaidPicture> pictures_;
    std::deque<PictureVerdict> verdicts_;
    size_t next_ = 0;  // the first picture no thread has taken
    uint64_t largest_ = 1;
    bool ending_ = false;
    std::vector<std::thread> workers_;
};

// The verdicts of the pictures, in their order, as PaidPictureJudge gives them.
std::vector<PictureVerdict> JudgePaidPictures(const std::vector<PaidPicture>& pictures, const JudgeBudget& budget);
