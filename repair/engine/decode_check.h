#pragma once
// Judges the pictures of an output while it is written: the pictures are cut
// at key frames into runs, and each run is decoded on its own by one of a pool
// of single-threaded decoders. A picture is clean when it decodes without
// error and nothing before it in its run was lost or broken. Errors are the
// decoder's flags, the error lines its decoder logs while decoding it, a unit
// holding bytes no encoder writes (a run of zeros), and for H.265 (whose
// decoder flags nothing in slice data) any part of the picture the decoder
// never wrote and any slice a second decoder finds ending out of place.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/picture_judge.h"
#include "media/recording_start.h"
#include "media/reference_reader.h"

// How one picture is counted: clean ("decode cleanly"), clean judged by the
// first decode alone ("no error seen"), or neither.
enum class PictureCount : uint8_t { Other, Clean, NoErrorSeen };

struct DecodeCount {
    uint64_t packets = 0;        // pictures given to a decoder
    uint64_t failedPackets = 0;  // of them, refused for bitstream errors
    uint64_t frames = 0;         // pictures written
    uint64_t clean = 0;          // decoded without errors, nothing lost or broken before them in their run
    uint64_t afterLoss = 0;      // after bytes the walk skipped, or after a broken picture, up to the next key frame
    uint64_t intact = 0;         // decoded without errors themselves, wherever they lie
    uint64_t unchecked = 0;      // not decoded: stopped, or beyond what the output's bytes can fill
    uint64_t work = 0;           // macroblocks decoded
    uint64_t decoders = 0;       // decoders opened
    uint64_t peakBytes = 0;      // most decoded-picture memory the pool held at once
    uint64_t shown = 0;          // pictures the decoder gave, with or without errors
    uint64_t stopped = 0;        // of the unchecked, those left because of the stop
    uint64_t seen = 0;           // of the clean, judged by FFmpeg's first decode alone: no error seen
    uint64_t refused = 0;        // refresh pictures the second decoder could not take (no verdict)
    uint64_t declined = 0;       // refresh pictures its memory did not fit beside the pool's (no verdict)
    uint64_t alone = 0;          // pictures the first decoder judged alone: the judge's decoders together do not fit the pool
    uint64_t overMemory = 0;     // of the unchecked, those whose decoders hold more than the pool's memory
    uint64_t runs = 0;           // runs of two pictures or more whose key picture decodes clean
    uint64_t keyThenErrors = 0;  // of them, those where a picture before any loss decodes with errors of its own
    bool ownSets = false;        // the pictures carry picture parameter sets of their own
    // From picture `otherFrom` on (decoding order) the pictures are another
    // recording's, as the stream shows (otherWhy): `otherRecording` of them,
    // none counted clean; `otherClean` would have been.
    uint64_t otherFrom = 0, otherRecording = 0, otherClean = 0;
    RecordingStart::Reason otherWhy = RecordingStart::Reason::kNone;
    // From picture `mayFrom` on another recording may begin, as keying alone
    // shows (mayWhy): the `mayBegin` pictures from
    // there up to any proven start are kept, none counted clean; `mayClean`
    // would have been.
    uint64_t mayFrom = 0, mayBegin = 0, mayClean = 0;
    RecordingStart::Reason mayWhy = RecordingStart::Reason::kNone;
    // Each picture given, in decoding order: how it is counted.
    std::vector<PictureCount> counted;
    // A field of the reference's picture set that the first key picture
    // decodes cleanly only with changed (ParameterCheck).
    std::string differingField;
    // The first key pictures that each decode with errors behind the
    // reference's sets, none of their fields found (ParameterCheck); 0: not so.
    uint64_t keysBroken = 0;
    // The pictures after most clean key pictures err, or the first key
    // picture decodes only with a field changed, behind sets not carried in
    // the pictures: the sets probably are not the file's own.
    bool SetsSuspect() const {
        return !ownSets && (!differingField.empty() || keysBroken > 0 || (runs >= 2 && keyThenErrors * 2 > runs));
    }
    // What is clean showed no error, not that it is right.
    void CountAsSeen() {
        seen = clean;
        for (PictureCount& k : counted)
            if (k == PictureCount::Clean) k = PictureCount::NoErrorSeen;
    }
};

// Macroblocks (16x16) of the largest coded picture the stream's sequence
// sets (or, without any that read, the track header) describe.
uint64_t PictureMacroblocks(const ReferenceVideo& video);
// The largest picture the stream states, width by height as coded (before
// any cropping): what a decoder works at.
std::pair<uint32_t, uint32_t> PictureSize(const ReferenceVideo& video);

class DecodeCheck {
public:
    // Where each worker's second H.265 decoder reads: on a thread of its own
    // beside the first where the pictures' memory keeps the pool below one
    // worker a core (`Auto`), always, or never. The verdicts are the same.
    enum class Beside { Auto, Always, Never };
    // `stop` may be null; `threads` 0: one per core.
    DecodeCheck(const ReferenceVideo& video, const std::atomic<int32_t>* stop, unsigned threads,
                Beside beside = Beside::Auto);
    ~DecodeCheck();
    DecodeCheck(const DecodeCheck&) = delete;
    DecodeCheck& operator=(const DecodeCheck&) = delete;

    // Zero bytes the decoder may read past a picture.
    static constexpr size_t kPadding = 64;
    // A picture as written, in decoding order: its `n` bytes, then at least
    // kPadding zeros. `lost`: bytes were skipped or dropped since the picture
    // before it; `cut`: right after it, so the damage may begin inside it.
    // Waits while the pool is far behind.
    void Picture(std::vector<uint8_t>&& bytes, size_t n, bool key, bool idr, bool lost, bool cut);
    // Decodes nothing more (the file is refused): what is not decoded yet
    // stays unchecked. Finish still waits, for a picture at most a decoder.
    void Cancel();
    // Waits for every run to be judged, calling `waiting` (if any) now and then.
    DecodeCount Finish(const std::function<void()>& waiting = {});
    // Pictures judged so far, and given.
    uint64_t judged() const { return judged_.load(std::memory_order_relaxed); }
    uint64_t given() const { return given_; }
    // The first picture of another recording, as far as the pictures given
    // show it; and the picture that may begin one while the key pictures
    // after it are awaited (-1: none).
    std::optional<uint64_t> otherFrom() const { return otherFrom_; }
    RecordingStart::Reason otherWhy() const { return otherWhy_; }
    int64_t otherCandidate() const { return candidate_; }

private:
    struct Pic {
        std::vector<uint8_t> bytes;  // the picture, then the decoder's padding
        size_t n = 0;
        uint64_t index = 0;  // in decoding order
        bool lost = false;  // it, and what follows in its run, come after a loss
        uint64_t cost = 0;    // macroblocks the decoder may visit
        uint64_t memory = 0;  // bytes of decoded pictures its decoder may hold
        uint64_t passing = 0;  // and a decoder opened for a refresh alone
    };
    struct Run {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::shared_ptr<const Pic>> pending;  // given, not yet decoded
        bool closed = false;
        bool idr = true;
        bool refresh = false;  // it begins at an instantaneous refresh
        // For a key frame that is not an instantaneous refresh: the run
        // before, decoded first and not counted; null when not kept.
        std::shared_ptr<const std::vector<std::shared_ptr<const Pic>>> prefix;
        bool prefixTainted = false;  // a loss or a cut lies in or after it
        // Whether each run's pictures all decoded clean, told once it is
        // judged; the next run's leading pictures wait for the run before.
        struct Verdict {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            bool broken = false;
            bool firstOnly = false;  // some picture judged by the first decode alone
        };
        std::shared_ptr<Verdict> verdict = std::make_shared<Verdict>();
        std::shared_ptr<Verdict> before;  // the run before's, when its pictures are the prefix
    };
    struct Decoder;

    void Worker();
    void Judge(Decoder& d, Run& run);
    void Close();
    bool Stopped() const {
        return cancelled_.load(std::memory_order_relaxed) ||
               (stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0);
    }
    bool Spend(uint64_t macroblocks);
    // Of the run before a key frame that is not a refresh, the pictures
    // FFmpeg decodes for the pictures that refer to it (H.265: its key
    // picture, its last reference pictures, and enough between them for the
    // order counts to follow; H.264: all).
    std::vector<bool> PrefixToDecode(const std::vector<std::shared_ptr<const Pic>>& prefix) const;
    // Whether the picture carries a picture parameter set.
    bool CarriesPictureSet(const uint8_t* p, size_t n) const;
    // Reads the picture for a new recording's start (RecordingStart).
    void WatchRecording(const uint8_t* p, size_t n, uint64_t index, bool afterLoss);
    // Takes `more` bytes of the pool's picture memory, with `wait` waiting
    // while a passing decoder (`passing`: one for a single picture) holds
    // what is missing; false once stopped or when it cannot come.
    bool Hold(uint64_t more, bool passing, bool wait);
    void Free(uint64_t bytes, bool passing);
    // Grows the decoder's share of the pool's picture memory to `bytes`.
    bool Reserve(Decoder& d, uint64_t bytes);
    // The refresh judged by the decoder the pool keeps open, which takes the
    // room kept for one passing decoder: busy while another worker uses it
    // (`wait`: waits for it), no room where it does not fit.
    enum class Kept { Done, Busy, NoRoom };
    Kept KeptRefresh(const Pic& pic, bool wait, PictureJudge::Answer& answer);

    const ReferenceVideo& video_;
    const std::atomic<int32_t>* stop_;
    // Where another recording begins: the first picture found, and the key
    // picture that carried the encoder's SEI again while the key pictures
    // after it tell whether the stream sends it so often.
    RecordingStart start_;
    std::optional<uint64_t> otherFrom_;
    RecordingStart::Reason otherWhy_ = RecordingStart::Reason::kNone;
    // The first picture where another recording may begin.
    std::optional<uint64_t> mayFrom_;
    RecordingStart::Reason mayWhy_ = RecordingStart::Reason::kNone;
    int64_t candidate_ = -1, candidateGap_ = 0;
    std::vector<bool> later_;
    unsigned threads_;
    std::unique_ptr<PictureCost> cost_;  // the sequence and picture sets given so far
    // H.265: reference pictures kept at the end of the run before (0: every
    // picture given), and the most pictures in decoding order between two given.
    size_t prefixTail_ = 0;
    size_t prefixGap_ = 0;
    bool beside_ = false;  // H.265: each worker's second decoder reads on a thread of its own
    std::atomic<bool> cancelled_{false};
    std::mutex memoryM_;
    std::condition_variable memoryFreed_;
    uint64_t memory_ = 0;      // held by the pool's decoders, under memoryM_
    uint64_t memoryPeak_ = 0;  // under memoryM_
    unsigned passing_ = 0;     // passing decoders holding memory, under memoryM_
    std::mutex refreshM_;
    RefreshJudge refresh_;      // under refreshM_
    uint64_t refreshHeld_ = 0;  // picture memory it holds, under refreshM_

    std::mutex m_;
    std::condition_variable work_, room_;
    std::deque<std::shared_ptr<Run>> queue_;
    std::vector<std::thread> pool_;  // grows while runs wait and no worker is idle
    unsigned idle_ = 0;              // workers waiting for a run
    bool done_ = false;
    size_t inFlight_ = 0;  // bytes given and not yet decoded
    DecodeCount total_;

    std::shared_ptr<Run> open_;
    std::vector<std::shared_ptr<const Pic>> history_;  // the open run's pictures, for the next run's prefix
    size_t historyBytes_ = 0;
    bool historyWhole_ = true;
    bool lostInHistory_ = false;
    uint64_t given_ = 0, bytes_ = 0;
    bool ownSets_ = false;
    std::atomic<uint64_t> judged_{0};
    std::atomic<int64_t> allowance_{0};
};
