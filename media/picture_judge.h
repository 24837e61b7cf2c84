#pragma once
// The one judge of a picture, for the repair's check and the camera's trial
// decodes. A picture is broken when the codec library's decoder flags it or
// logs an error line while decoding it, when a unit holds bytes no encoder
// writes (a run of zeros), and for H.265 (whose decoder flags nothing in slice
// data) when part of the picture was never written or a second decoder finds
// a slice ending out of place. On H.264 a second decoder (progressive 8-bit
// 4:2:0 streams only) answers each instantaneous refresh with an error state
// (or refuses the stream: no verdict), and FFmpeg decodes the pictures on
// sets one macroblock row taller (a row of pairs where fields are coded),
// where a slice that does not end at its picture's last macroblock runs on
// into the row; any error, or the row written at all, is a broken picture;
// an arithmetic-coded refresh slice that stops reading before its last
// bytes (decoded again with them changed, it gives the same picture), or
// reads past its end, is broken too. Each picture is priced at its coded size (before any
// cropping) against an allowance of macroblocks a byte of pictures, and the
// memory of its decoded pictures is charged.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/sequence_set.h"
#include "media/mp4_boxes.h"
#include "media/reference_reader.h"

// Macroblocks a byte of pictures pays for, and those every job gets whatever
// its size (four 1080p pictures): an intra picture needs well over a bit a
// macroblock, and the key frames pay for the small pictures after them.
constexpr uint64_t kMacroblocksPerByte = 8;
constexpr uint64_t kFreeMacroblocks = 1 << 15;
// Macroblocks a judge decodes for `bytes` of pictures.
uint64_t DecodeAllowance(uint64_t bytes);
// Decoded-picture memory all judges of a job may hold together: a picture
// whose decoder would hold more is not decoded.
constexpr uint64_t kMaxDecodedBytes = uint64_t(512) << 20;
// Decoders of a judge that hold pictures from one picture to the next, at
// most (the second H.264 decoder holds its own only while it decodes a
// refresh, or in the one a repair's check keeps open).
constexpr uint64_t kKeptDecoders = 2;
// Zero bytes a decoder may read past a picture.
constexpr size_t kJudgePadding = 64;

// Whether a unit of the picture `p` (units each after a `lengthSize`-byte
// length) holds 00 00 00, 00 00 01 or 00 00 02, which no encoder writes
// inside a unit: a run of zeros is damage. [from, to) runs from the first
// such bytes to the end of the last run of zeros, in the picture's bytes.
bool ForbiddenBytes(const uint8_t* p, size_t n, uint8_t lengthSize, size_t& from, size_t& to);

// Macroblocks (16x16) of a picture of that size.
inline uint64_t Macroblocks(uint64_t width, uint64_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

// What the sets given so far let a decoder do: the largest coded picture, the
// memory of decoded pictures it may hold, and where each slice starts.
class PictureCost {
public:
    // The stream's own sets; where none reads, a picture of the track
    // header's size with as many reference frames as any set may ask for.
    explicit PictureCost(const ReferenceVideo& video);
    // Learns the picture's own sets, then prices it: each slice pays from its
    // start to the end of the picture, and the picture at least once whole.
    uint64_t Picture(const uint8_t* p, size_t n);
    // Bytes of decoded pictures a decoder of the sets so far may hold; and
    // those the second H.264 decoder takes to decode a refresh (measured:
    // some five pictures more than the sets' reference frames).
    uint64_t DecoderBytes() const { return pictureBytes_ * (references_ + 2); }
    uint64_t RefreshDecoderBytes() const { return hevc_ ? 0 : pictureBytes_ * (references_ + 6); }
    // All a judge's decoders at once.
    uint64_t JudgeBytes() const { return kKeptDecoders * DecoderBytes() + RefreshDecoderBytes(); }
    uint64_t macroblocks() const { return macroblocks_; }

private:
    struct PictureSet {
        int sequence = -1;              // -1 unknown, -2 redefined
        bool dependentSlices = false;  // H.265: slice headers carry dependent_slice_segment_flag
        bool operator==(const PictureSet&) const = default;
    };
    void Sequence(const SequenceFacts& f);
    bool Learn(const uint8_t* nal, size_t size, bool inData);
    uint64_t SliceCost(const uint8_t* nal, size_t size) const;

    bool hevc_ = false;
    uint8_t lengthSize_ = 4;
    std::array<uint64_t, 32> units_{};  // coded units of each sequence set id; 0 unknown, or redefined
    std::array<PictureSet, 256> pictureSets_{};
    uint64_t macroblocks_ = 1;  // the largest picture
    uint64_t pictureBytes_ = 0;
    uint32_t references_ = 0;
};

// One stream's decoders, reused from picture to picture on the thread that
// made it (its decoder's log lines are that thread's).
class PictureJudge {
public:
    // Both decoders read the stream at its own bit depth and chroma format.
    // `taller` false: H.264 decoded on its own sets alone, with no check of
    // where slices end (the plain reading the taller one is measured against);
    // `tails` false: no check of where H.264 slices stop reading (a
    // refresh's slice that stops before its last bytes, a read past the end).
    explicit PictureJudge(const ReferenceVideo& video, bool taller = true, bool tails = true);
    ~PictureJudge();
    PictureJudge(const PictureJudge&) = delete;
    PictureJudge& operator=(const PictureJudge&) = delete;

    // False for a configuration the decoder does not take.
    bool ready() const;
    // Decoders that judge each picture and hold their pictures between them.
    int decoders() const;
    // Whether `Refresh` judges this picture given with `second`: a decoder
    // opened for it alone, which holds pictures only while it decodes it.
    bool Passing(const uint8_t* p, size_t n, bool second) const;
    // That decoder's verdict on the picture; refused: it cannot take the
    // stream (no verdict). It leans on nothing before the picture, so it may
    // come at any time.
    enum class Answer { Clean, Broken, Refused };
    Answer Refresh(const uint8_t* p, size_t n);
    // Whether `Give` with `second` runs a second check of where each slice
    // ends (H.264: the taller decode; H.265: the second decoder).
    bool SecondCheck() const;
    // H.265: the second decoder reads on a thread of its own while the
    // first goes on; `Give` then leaves where slices end out of `damaged`,
    // and SlicesBroken tells it. The same decodes, in the same order.
    void ReadBeside();
    // With ReadBeside, once the second decoder has read every picture given:
    // the times of those given since the last call (or Start) whose slices
    // end out of place. Empty otherwise.
    std::vector<int64_t> SlicesBroken();
    // A new run: nothing of the last one is kept but the stream's sets.
    void Start();
    // One picture in decoding order (length-prefixed units, then at least
    // kJudgePadding readable bytes). `referencesOnly`: of a run before, decoded
    // only for the pictures that refer to it; `second`: the second decoder
    // reads it too (on H.264, only pictures of a run that began at an
    // instantaneous refresh; the refresh itself is judged by `Refresh` as
    // well; the taller decode reads every picture given with it). Refused: the decoder took none of it; logged: an error
    // line while it was decoded (which may be about a reference it lacks);
    // damaged: a slice ending out of place or bytes no encoder writes.
    struct Given {
        bool refused = false;
        bool logged = false;
        bool damaged = false;
        bool broken() const { return logged || damaged; }
    };
    Given Give(const uint8_t* p, size_t n, int64_t pts, bool referencesOnly, bool second);
    // Each picture out: its time, whether it came whole without error flags,
    // and with `hash` a hash of what its luma shows.
    using Shown = std::function<void(int64_t pts, bool ok, uint64_t luma)>;
    void Take(const Shown& shown, bool hash = false);
    // The run's end: the pictures still held come out.
    void End(const Shown& shown, bool hash = false);

private:
    struct Decoders;
    std::unique_ptr<Decoders> d_;
};

// The decoder `PictureJudge::Refresh` opens for each refresh, kept open
// from refresh to refresh (it holds RefreshDecoderBytes while open): used by
// one thread at a time, whichever.
class RefreshJudge {
public:
    explicit RefreshJudge(const ReferenceVideo& video);
    ~RefreshJudge();
    RefreshJudge(const RefreshJudge&) = delete;
    RefreshJudge& operator=(const RefreshJudge&) = delete;
    // The same verdict as `PictureJudge::Refresh`.
    PictureJudge::Answer Refresh(const uint8_t* p, size_t n);
    // Closes the decoder, giving back its pictures.
    void Release();

private:
    struct Units;
    std::unique_ptr<Units> u_;
    uint8_t lengthSize_;
};

// A budget of trial decodes: macroblocks paid for by the bytes judged (and
// kFreeMacroblocks once), and a stop flag read before each picture.
class JudgeBudget {
public:
    explicit JudgeBudget(const std::atomic<int32_t>* stop = nullptr) : stop_(stop) {}
    bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0; }
    // Pays for `cost` macroblocks of a picture of `bytes` bytes; false (and
    // nothing spent) when the allowance does not reach.
    bool Spend(uint64_t cost, uint64_t bytes);

private:
    const std::atomic<int32_t>* stop_;
    uint64_t allowance_ = kFreeMacroblocks;
};

// One picture judged on its own behind `sets` (H.264: SPS, PPS; H.265: VPS,
// SPS, PPS), by the judge the calling thread keeps for them.
struct PictureVerdict {
    bool judged = false;  // false: stopped, or declined undecoded (its bytes do not pay for its size)
    bool refused = false;  // the refresh decoder could not take the stream: FFmpeg's verdict alone
    int frames = 0;
    bool broken = false;
    uint64_t luma = 0;  // with hashing, of the pictures out
    bool Clean() const { return judged && frames > 0 && !broken; }
};
PictureVerdict JudgePicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample, size_t n,
                            uint8_t lengthSize, JudgeBudget& budget, bool hashLuma = false);
// The two steps of JudgePicture. The price: not stopped, its decoders within
// the memory one judge may hold, and paid from `budget`; the decoded-picture
// memory of its decoders, or 0 where it is not decoded.
uint64_t PayForPicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample, size_t n,
                       uint8_t lengthSize, JudgeBudget& budget);
// The verdict of a picture paid for (`bytes` from PayForPicture), by the
// decoders the calling thread keeps.
PictureVerdict JudgePaidPicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample,
                                size_t n, uint8_t lengthSize, uint64_t bytes, bool hashLuma = false);
