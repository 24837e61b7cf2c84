#pragma once
// Writes what a walk or a stream yields into a new MP4 (a QuickTime movie when
// it keeps fixed-size sound): the video track with the reference's sample
// entry and timing, composition offsets where pictures are reordered, and a
// track for each kept sound track after it. Created at its first sample, so an
// input that yields nothing leaves no file behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qivmp4code/qivmp4code.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/media_walker.h"
#include "media/reference_reader.h"

class PictureOrder;
class SliceOrderCounts;

class TrackWriter : public MediaSink {
public:
    enum class Outcome { Written, NoVideo, WriteFailed, Undecodable };

    // `audio` null: a movie without sound. `video` and `audio` must outlive the writer.
    TrackWriter(std::string path, const ReferenceVideo& video, const ReferenceAudio* audio);
    // A sound track for each of `sounds` (AAC or fixed-size sound), in order;
    // fixed-size sound needs a QuickTime file (a path ending ".mov").
    TrackWriter(std::string path, const ReferenceVideo& video, std::vector<const ReferenceAudio*> sounds);
    ~TrackWriter() override;
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    bool Video(const uint8_t* p, size_t size, bool key, bool idr) override { return AddVideo(p, size, key, idr); }
    bool Audio(const uint8_t* p, size_t size) override { return TrackAudio(0, p, size); }
    bool TrackAudio(size_t track, const uint8_t* p, size_t size) override;
    void Reached(size_t offset) override {
        if (onReached) onReached(offset);
    }
    // The pictures given next, up to a key frame, follow a loss; so does the
    // picture right before it, whose lengths read though the damage may
    // begin inside it.
    void Lost(size_t from, size_t to) override;
    // Sound read after the last picture given was left out: that picture
    // ended where its units did, as though the sound were written.
    void SoundPassed() { last_ = Last::Other; }
    // Pictures no other refers to were lost here: the pictures after them
    // decode whole, but one decoded before them and shown after them keeps
    // its place.
    void LostUnreferenced();
    // The next packet of sound track `track` starts `ticks` of its time scale
    // later: the packet before it covers sound lost between them (fixed-size
    // sound: `ticks` samples of silence go before it).
    void SoundGap(size_t track, uint64_t ticks);
    // As SoundGap, for a gap the file's own times leave (nothing was lost):
    // its silence is counted apart.
    void SoundPause(size_t track, uint64_t ticks);
    // Pictures lost here took `frames` frames of time: the next picture
    // given starts that much later (the one before it lasts longer).
    void LoseTime(uint64_t frames) {
        if (seenKey_) {
            pendingGap_ += frames;
            timeLost_ += frames;
        }
    }
    // The next picture kept starts `ticks` of the video's time scale later
    // (earlier where negative) than the frames before it say: pictures placed
    // by the sound beside them. Never before the picture written last: what
    // that leaves is carried to the pictures after it.
    void ShiftTime(int64_t ticks) {
        if (seenKey_) pendingShift_ += ticks;
    }
    // Of the pictures lost here, at least `least` and at most `most`. Where
    // the order count of the first picture given next shows it belongs to an
    // order started anew at a key frame lost, it and the rest of its group
    // are left out. `keyIn` false: no key frame is known to lie among them,
    // so a count that reads short of its order may have gone round its range:
    // the pictures are kept, their counts raised to follow those before.
    void LostPictures(uint64_t least, uint64_t most, bool keyIn = true) {
        if (seenKey_) lostRange_ = {least, most, true, keyIn};
    }
    // Pictures after a loss whose order counts were raised in their slice
    // headers, up to the next refresh or loss: by how much against the file
    // (modulo the count range), and how many pictures. The first few runs;
    // `raisedRuns` counts all.
    struct Raised {
        uint32_t by = 0, range = 0;
        uint64_t pictures = 0;
        // Where the run lies in the file (SIZE_MAX: not known) and its first
        // frame in the output's decoding order.
        size_t from = SIZE_MAX, to = 0, toBefore = 0;
        uint64_t frame = 0;
    };
    static constexpr size_t kRaisedNamed = 16;
    const std::vector<Raised>& raised() const { return raised_; }
    uint64_t raisedRuns() const { return raisedRuns_; }
    // Frames of time put in for pictures lost (LoseTime), not for those left out.
    uint64_t timeLost() const { return timeLost_; }
    // The first `ticks` of sound track `track` are not played (the reference
    // skips its encoder's priming). Before the first sample.
    void SkipSound(size_t track, uint64_t ticks) {
        if (track >= skips_.size()) skips_.resize(track + 1, 0);
        skips_[track] = ticks;
    }
    // The first picture is shown `ticks` of the video's scale after the
    // sound starts. Before the first picture.
    void StartPictures(uint64_t ticks) { pictureStart_ = ticks; }
    // A picture; what is held back to learn the display order is copied.
    // After a failed write nothing more is written, but the walk goes on:
    // the pictures are still counted, so the file's are all told.
    bool AddVideo(const uint8_t* p, size_t n, bool key, bool idr);

    // Decodes what is written as it goes, with `threads` decoders (0: one per
    // core), reading `stop` between pictures. Before the first picture.
    void CheckWith(const std::atomic<int32_t>* stop, unsigned threads) {
        stop_ = stop;
        threads_ = threads;
    }
    // Writes what is held, closes the file and waits for the check. Any
    // outcome but Written removes the file: an output is Undecodable only
    // when every picture was decoded, none was shown, and it holds no sound.
    Outcome Finish();
    // Before Finish: a field of the reference's picture set the pictures
    // were probably coded without; what is clean then showed no error.
    void SetsDiffer(std::string field) { differingField_ = std::move(field); }
    // Before Finish: the first `keys` key pictures each decode with errors
    // behind the reference's sets; what is clean then showed no error.
    void KeysBroken(uint64_t keys) { keysBroken_ = keys; }
    uint64_t keysBroken() const { return keysBroken_; }
    // Ends the check at once, for a file refused after its walk: what is not
    // decoded yet stays unchecked. How much was.
    DecodeCount CancelCheck();
    // Where the sample given next lies in the file (`from` to `to`), for
    // the lines that name bytes by the pictures checked.
    void SourceAt(size_t from, size_t to) {
        sourceNext_ = from;
        sourceNextEnd_ = to;
        sourceEnd_ = std::max(sourceEnd_, to);
    }
    // Where picture `index` of the check (decoding order) began in the file;
    // SIZE_MAX: not known. And the end of the last sample given.
    size_t CheckedSource(uint64_t index) const {
        return index < checkedSources_.size() ? checkedSources_[size_t(index)] : SIZE_MAX;
    }
    size_t sourceEnd() const { return sourceEnd_; }
    // Pictures judged and written so far.
    uint64_t judgedFrames() const { return check_ ? check_->judged() : 0; }
    uint64_t givenFrames() const { return check_ ? check_->given() : 0; }

    uint64_t videoFrames() const { return videoFrames_; }
    uint64_t audioFrames() const { return audioFrames_; }
    // Pictures left out before the first key frame, and after it those shown before it.
    uint64_t leadingFrames() const { return leading_; }
    // After Finish: frames the first picture written was shown after its
    // decoding, as the order counts tell, counting those left out before it.
    uint64_t startDelay() const { return firstShown_ + shownBeforeStart_; }
    // Pictures left out after their group's key frame was lost.
    uint64_t orphanFrames() const { return orphans_; }
    uint64_t audioDropped() const { return audioDropped_; }
    // Where the sound given next lies in the file.
    void SoundFrom(size_t at) { soundAt_ = at; }
    // Where the file's media data ends: sound left out among another
    // recording's pictures is named up to it.
    void DataEnd(size_t end) { dataEnd_ = end; }
    size_t dataEnd() const { return dataEnd_; }
    // Per sound track: packets left out because they lie after the last
    // picture of the file's own before another recording's first, their
    // bytes and seconds, and where the first lies.
    struct OtherSound {
        uint64_t packets = 0, bytes = 0;
        double seconds = 0;
        size_t from = SIZE_MAX;
    };
    const std::vector<OtherSound>& otherSound() const { return otherSound_; }
    // Silence written into a fixed-size sound track in place of sound lost:
    // samples in all, and where each run of it starts and ends, in samples
    // of the track's time (the first few runs).
    struct Silence {
        uint64_t samples = 0;
        uint64_t paused = 0;  // written where the file's times leave a gap, not counted in `samples`
        uint64_t runs = 0;
        std::vector<std::pair<uint64_t, uint64_t>> at;
    };
    static constexpr size_t kSilenceRunsNamed = 12;
    const std::vector<Silence>& silence() const { return silence_; }
    const std::vector<const ReferenceAudio*>& sounds() const { return sounds_; }
    // After Finish: how the written file decodes.
    const DecodeCount& decoded() const { return decoded_; }
    // Pictures the walk gave, written or left out.
    uint64_t pictures() const { return pictures_; }
    // After Finish gave WriteFailed: the system's error number (0 when it
    // gave none), the bytes the file had when it was removed, and the
    // pictures found from the first key frame on.
    bool writeFailed() const { return failed_; }
    int writeError() const { return writeError_; }
    int64_t writtenBytes() const { return writtenBytes_; }
    uint64_t foundFrames() const { return pictures_ - leading_; }
    const std::string& path() const { return path_; }
    const ReferenceVideo& video() const { return video_; }

    std::function<void(size_t)> onReached;
    // Sees every picture given, before the writer holds or writes it.
    std::function<void(const uint8_t*, size_t)> onPicture;
    // Called now and then while Finish waits for the check.
    std::function<void()> onChecking;

private:
    struct Pending {
        std::vector<uint8_t> bytes;  // the sample, then zeros the order parser may read
        uint32_t n = 0;
        bool audio = false;
        size_t track = 0;  // of audio
        uint64_t gap = 0;  // of audio: ticks of sound lost before it
        size_t at = SIZE_MAX;  // of audio: where it lies in the file
        bool key = false;
        bool idr = false;
        bool lost = false;  // bytes were lost before it
        bool cut = false;   // right after it
        bool lossNext = false;  // bytes lost after it, before the next picture given
        bool orderKnown = false;
        uint64_t videoGap = 0;  // of video: frames of time lost before it
        int64_t videoShift = 0;  // of video: ticks it moves (ShiftTime)
        int64_t order = 0;
        uint64_t sequence = 0;
        size_t source = SIZE_MAX;  // of video: where it began in the file
        uint64_t serial = 0;  // of video: pictures given up to it
    };
    // A picture left out with its time kept: its order and count, and the pictures given up to it.
    struct LeftOut {
        uint64_t sequence = 0;
        int64_t order = 0;
        uint64_t serial = 0;
        uint64_t loss = 0;  // serial of the first picture after the last loss before it
    };
    std::deque<LeftOut> leftOut_;
    uint64_t lossSerial_ = 0;
    void LeaveOut(const Pending& e);

    bool Open();
    size_t sourceNext_ = SIZE_MAX, sourceNextEnd_ = SIZE_MAX, placeFrom_ = SIZE_MAX, placeTo_ = SIZE_MAX, sourceEnd_ = 0, writeSource_ = SIZE_MAX, lastSource_ = SIZE_MAX;
    std::vector<size_t> checkedSources_;  // of each picture checked
    bool PlaceVideo(const uint8_t* p, size_t n, bool key, bool idr);
    // Closes and removes a file that failed, keeping why and how much it held.
    void Discard(bool closeFailed);
    bool WriteVideo(const uint8_t* p, size_t n, bool key, bool idr, bool lost, bool cut, uint64_t offsetFrames,
                    uint64_t gap = 0, int64_t shift = 0);
    // Hands the last picture written to the check.
    void CheckLast();
    // Sound after the first picture is held until the picture after it shows
    // whether another recording begins there.
    bool WriteAudio(size_t track, const uint8_t* p, size_t n, uint64_t gap = 0, size_t at = SIZE_MAX);
    bool WriteSound(size_t track, const uint8_t* p, size_t n, uint64_t gap);
    // Puts a picture into the file, after the time lost before it and the
    // shift of the one before it.
    bool PutVideo(const uint8_t* p, size_t n, uint64_t advance, int64_t retime, uint64_t offset, bool key);
    // Writes the held sound whose next picture is judged, or leaves it out
    // where that picture is another recording's, and the pictures held
    // behind it; `end`: no picture comes.
    bool ReleaseSound(bool end);
    // A held copy of [p, p + n), zero padded.
    Pending Hold(const uint8_t* p, size_t n);
    // Writes the queue's first picture and the audio before it.
    bool WriteFront();
    int64_t DisplayShift(size_t index) const;
    // Of the queued picture at `index`: the order counts missing right
    // before its own, in steps of the least step seen (0 for a key frame).
    size_t MissingBefore(size_t index) const;
    // Pictures given in the current order whose counts are above `order`.
    size_t ShownLater(int64_t order) const;
    // At the queue's first picture, where bytes were lost right before it:
    // the counts among those written and held that no picture fills and
    // none decoded after the queue could, so the pictures lost there are
    // shown after those that follow them with lower counts.
    void HolesAfterLoss();
    std::vector<int64_t> lostAbove_;  // counts of pictures lost, in lostSequence_
    uint64_t lostSequence_ = UINT64_MAX;
    bool finishing_ = false;  // every picture is given
    void Remove();

    std::string path_;
    const ReferenceVideo& video_;
    std::vector<const ReferenceAudio*> sounds_;
    QivMp4Handle file_ = nullptr;
    QivMp4Track videoTrack_ = 0;
    std::vector<QivMp4Track> soundTracks_;
    std::vector<uint64_t> gaps_;  // per sound track, for its next packet
    std::vector<uint64_t> skips_;  // per sound track
    uint64_t pictureStart_ = 0;
    std::vector<uint64_t> soundTicks_;  // per sound track: its time written so far
    std::vector<Silence> silence_;      // per sound track
    std::vector<uint64_t> pauses_;      // per sound track, of its gaps to come: the file's own
    bool failed_ = false;
    int writeError_ = 0;
    int64_t writtenBytes_ = 0;
    bool seenKey_ = false;
    uint64_t videoFrames_ = 0, audioFrames_ = 0, leading_ = 0, audioDropped_ = 0, orphans_ = 0;
    // Sound held until its next picture is judged, and the pictures after
    // it, so that both go to the file in the order they were given.
    struct Held {
        bool video = false;
        size_t track = 0;  // of sound
        std::vector<uint8_t> bytes;
        uint64_t gap = 0;       // of sound: ticks lost before it
        size_t at = SIZE_MAX;   // of sound: where it lies in the file
        uint64_t before = 0;    // of sound: pictures written before it
        uint64_t advance = 0;   // of a picture: ticks lost before it
        int64_t retime = 0;     // of a picture: ticks the one before it is moved by
        uint64_t offset = 0;    // of a picture: its display offset, in ticks
        bool key = false;       // of a picture
    };
    std::deque<Held> held_;
    uint64_t heldBytes_ = 0;
    // Beyond this the sound held is written unjudged.
    static constexpr uint64_t kMaxHeldSound = uint64_t(64) << 20;
    size_t soundAt_ = SIZE_MAX, dataEnd_ = 0;
    std::vector<OtherSound> otherSound_;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> earlyAudio_;  // track, bytes
    std::vector<std::vector<uint8_t>> spare_;  // buffers of pictures written, for reuse

    std::unique_ptr<PictureOrder> order_;
    std::deque<Pending> queue_;
    size_t queuedVideo_ = 0;
    std::deque<std::pair<uint64_t, int64_t>> shown_;  // sequence and order of the last pictures written
    std::deque<int64_t> shownAt_;  // their display times, in frames, beside shown_
    // Time lost before the front picture that would show it after a picture
    // of its order decoded before it: the part that keeps it before that
    // picture, the rest moved to the next picture.
    void KeepGapInOrder(Pending& e, int64_t frames);
    uint64_t sequence_ = 0;
    // Order counts given since the last instantaneous refresh; a count seen
    // twice means the group went on without its key frame.
    std::unordered_set<int64_t> counts_;
    int64_t highest_ = INT64_MIN;  // of counts_
    void NewOrder() {
        countStep_ = CountStep();
        ++sequence_;
        counts_.clear();
        highest_ = INT64_MIN;
    }
    bool orphaned_ = false;  // leaving pictures out until the next key frame
    // Order counts wrap at this (0: not known); from a loss to the next
    // refresh each count is put back within half of it of the one before.
    // True where it was moved.
    int64_t orderWrap_ = -1;
    bool unwrapping_ = false, lastOrderKnown_ = false;
    int64_t lastOrder_ = 0;
    bool Unwrap(int64_t& order, bool known, bool idr, bool lost);
    struct LostRange {
        uint64_t least = 0, most = 0;
        bool given = false, keyIn = true;
    } lostRange_;  // LostPictures, for the next picture
    // Raises the counts of the picture after a loss that reads short of the
    // order before it, and of those after it up to the next refresh, so that
    // they follow that order: false where its counts cannot be raised.
    bool StartRaise(Pending& e);
    // Raises the counts carried in a picture's slices by `delta` (modulo their
    // range), and its count read by `by`; false where they cannot be.
    bool RaiseCounts(Pending& e, uint32_t delta, int64_t by);
    // The picture being placed joins the last run listed (+1), or the one
    // counted last leaves it (-1).
    void CountRaised(int by);
    std::unique_ptr<SliceOrderCounts> sliceCounts_;
    bool raising_ = false, runListed_ = false;
    int64_t raiseBy_ = 0;      // added to the counts read
    uint32_t raiseDelta_ = 0;  // added to the counts carried, modulo their range
    std::vector<Raised> raised_;
    uint64_t raisedRuns_ = 0;
    int64_t countStep_ = 0;   // of the orders before this one
    uint64_t countWrap_ = 0;  // order counts are read modulo this (0: not known)
    // The least step between the counts of the current order, or of one
    // before where it holds too few (0: none seen).
    int64_t CountStep() const;
    // The picture right after the pictures lost (`order`, when `known`)
    // opens no order of its own yet belongs to one started anew: its count
    // falls short of its order going on past them.
    bool Restarted(int64_t order, bool known, const LostRange& lost) const;
    // The count right after the pictures lost tells whether its order went
    // on: the count range holds the most that order could have moved.
    bool Told(bool known, const LostRange& lost) const;
    uint64_t ReorderDepth() const { return std::max<uint64_t>(2, reorderDelay_ + 1); }
    // Frames a picture may be shown after later ones are decoded: the
    // reference's, or more where the stream's sequence set allows more.
    uint64_t reorderDelay_ = 0;
    // The most pictures decoded before one and shown after it that every
    // sequence set states (-1: one states none).
    int statedReorder_ = -1;
    bool reordered_ = false;
    int64_t delay_ = -1;  // frames every picture is shifted by; fixed at the first write
    // The first key frame given, when it opens a group that shows pictures
    // given after it before it.
    bool started_ = false, openStart_ = false;
    int64_t startOrder_ = 0;
    uint64_t startSequence_ = 0;
    uint64_t shownBeforeStart_ = 0;
    int64_t shownFrame_ = 0;  // display time of the last picture written, in frames
    uint64_t decodeFrames_ = 0;  // decoding time of the next picture, in frames from the first
    uint64_t firstShown_ = 0;    // frames the first picture written is shown after its decoding
    DecodeCount decoded_;
    std::string differingField_;
    uint64_t keysBroken_ = 0;
    bool lost_ = false;  // bytes lost since the last picture held or written
    // Where the last thing given went, when it was a picture.
    enum class Last { Other, Queued, Written } last_ = Last::Other;
    bool queuedLast_ = false;  // the last picture given was queued (sound or data may follow it)
    // The last picture written, given to the check with the next one: a loss
    // right after it marks it.
    std::vector<uint8_t> lastBytes_;
    size_t lastSize_ = 0;
    bool lastKey_ = false, lastIdr_ = false, lastLost_ = false, lastCut_ = false, lastHeld_ = false;
    uint64_t pictures_ = 0;
    uint64_t pendingGap_ = 0;  // frames of time before the next picture kept
    int64_t pendingShift_ = 0;  // ticks the next picture kept moves
    int64_t carriedShift_ = 0;
    uint64_t lastDuration_ = 0;  // ticks the picture written last lasts so far  // ticks of a shift not made yet: it would have put a picture before the last
    uint64_t timeLost_ = 0;
    const std::atomic<int32_t>* stop_ = nullptr;
    unsigned threads_ = 0;
    std::unique_ptr<DecodeCheck> check_;
};
