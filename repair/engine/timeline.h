#pragma once
// The time of what one file's walk gives: what follows a loss is held until
// a key frame tells how much time was lost, then goes on at that time.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "media/reference_reader.h"
#include "media/slice_header.h"
#include "repair/engine/engine_report.h"
#include "repair/engine/media_walker.h"
#include "repair/engine/track_writer.h"

// A range of a file left out (or kept damaged), for the file's loss lines.
struct LossLine {
    size_t from = 0;
    size_t to = 0;
    const char* what = "";
    bool counted = true;  // its bytes are in the file's total of bytes left out
};

// Stands between the walks of one file and its writer: notes where each
// picture and packet lies, and holds the sound found before the first key
// frame until that frame shows whether the sound starts with the pictures
// kept. It does not when it lies among pictures left out before the key
// frame, or in an earlier media data box (the fragment before a cut head):
// then it is left out, and its place is logged.
class Timeline : public MediaSink {
public:
    Timeline(TrackWriter& out, const ReferenceVideo& video, const std::vector<const ReferenceAudio*>& sounds);
    // Everything after bytes lost that held pictures waits for the next key
    // frame, which tells how much time was lost; then it goes on in order,
    // the first picture after the loss that much later.
    bool Video(const uint8_t* p, size_t size, bool key, bool idr) override;
    bool Audio(const uint8_t* p, size_t size) override { return TrackAudio(0, p, size); }
    bool TrackAudio(size_t track, const uint8_t* p, size_t size) override;
    void Reached(size_t offset) override { out_.Reached(offset); }
    void Lost(size_t from, size_t to) override;
    void SoundLost(size_t track, size_t from, size_t to) override;
    void ChunksLost(size_t track, size_t from, size_t to, uint64_t chunks, uint64_t bytes) override;
    void Place(size_t offset) override;
    // One line for the pictures lost in bytes that held them, and one for
    // each loss whose time is estimated: how far what follows may be off.
    // Bytes lost at the end of the data are a cut picture, however they
    // read: the sound there is not counted lost.
    void LogPicturesLost(Reporter& rep, const std::string& path);
    // The walk ended: a chunk of sound lost with no picture after it is the
    // cut end of the data, and so are bytes lost with no key frame after them.
    bool Ended();
    // After Ended: the file ends inside its media data. Pictures decoded
    // after the last one given and shown before it may lie past the end,
    // as its order count tells.
    void CutEnd() { out_.LostUnreferenced(); }
    // One line per sound track that lost sound: about how much, and where;
    // a red one for a track of which nothing was kept.
    void LogSoundLost(Reporter& rep, const std::string& path, const std::vector<std::string>& names);
    // The next walk is of another media data box.
    void NextRange();
    // The file's bytes (null: not at hand), for what the walk's losses began with.
    void Data(const uint8_t* d, size_t n) {
        data_ = d;
        dataSize_ = n;
    }
    // The box walked next holds `pictures` pictures as its fragment's header
    // lists them (0: not known): those its bytes lost held are that many
    // less those given. `decodeTime` (-1: not stated), of the first, in
    // the video's time scale, tells the time lost before it. `durations`
    // (empty: not stated), each picture's, in that scale: the pictures given
    // from it, up to a loss, are placed at the times they tell.
    void TablePictures(uint64_t pictures, int64_t decodeTime, std::vector<uint32_t> durations = {});
    // The box walked next holds sound track `track` alone, its first packet
    // at `decodeTime` of the track's scale as the file's own fragment header
    // states it: after bytes lost, that packet goes at that time.
    void TableSound(size_t track, int64_t decodeTime) {
        soundTableTrack_ = track;
        soundTableTime_ = decodeTime;
    }
    // The first packet of sound track `track` lasts `ticks` of its scale
    // longer than its frame, as the file's first fragment header states;
    // of fixed-size sound, `bytes` (0: not known) are that packet, after
    // which the file's times leave that gap.
    void FirstSoundLonger(size_t track, uint64_t ticks, uint32_t bytes = 0) {
        if (track >= firstLonger_.size()) firstLonger_.resize(track + 1, 0), firstBytes_.resize(track + 1, 0);
        firstLonger_[track] = ticks;
        firstBytes_[track] = bytes;
    }
    // In the media data box of the first key frame, from that frame on: how
    // much longer the pictures last than the first sound track's packets,
    // those of the boxes right after it that hold no picture counted (a
    // fragment may keep each track in a box of its own). Where a box of
    // pictures follows (the next fragment), both end together, so this is
    // how late the sound starts.
    bool SoundLate(double& seconds, double& slack) const;
    bool keyed() const { return keyed_; }
    // Bytes or pictures before the first key frame kept were lost.
    bool headLost() const { return headLost_ || leading_; }
    size_t keyRange() const { return keyRange_; }
    // Pictures and sound left out here, in file order, and damage kept.
    std::vector<LossLine> losses;
    uint64_t lossBytes = 0;
    uint64_t damageUnlisted = 0;  // damaged pictures beyond those kept in `losses`

private:
    struct Held {
        size_t track;
        size_t at;
        size_t range;
        std::vector<uint8_t> bytes;
    };
    // Ranges named per sound track; more are counted.
    static constexpr size_t kMaxSoundRanges = 12;
    // Damaged pictures named; more are counted.
    static constexpr uint64_t kMaxDamageLines = 64;
    static constexpr size_t kMaxTimeLosses = 12;
    // Bytes lost that held pictures, and the frames of time put in for them.
    struct TimeLoss {
        size_t from, to;
        uint64_t frames;
        bool followed;  // a key frame came after it
        double estimate;  // pictures, from the bytes
        double off;       // frames the estimate may be off by
        size_t firstTo;   // end of its first range: what follows may be off from there
        // Counts that go on across bytes that could hold whole ranges of
        // them: no picture lost, or up to `ranges` ranges of `range` each.
        uint64_t range = 0, ranges = 0;
        // Nothing kept after it and no picture cut there: whether it held
        // any picture is not known; `most` it could hold.
        bool open = false;
        uint64_t most = 0;
        // Pictures kept between its ranges, each with bytes lost after it:
        // any may be none of the file's, and the count one short for it.
        uint64_t unsure = 0;
    };
    // A picture kept, and the bytes of the file between it and the picture
    // before it: sound, and where the layout pads, its padding, which the
    // bytes lost hold too.
    struct Recent {
        size_t size;
        bool key;
        size_t between;
        size_t sound;  // of it, sound
    };
    // Pictures of the windows that tell the rate of the data on each side of
    // a loss: a mean group of pictures, within these bounds.
    static constexpr size_t kRateWindow = 24, kMaxRateWindow = 300;
    size_t Window() const;
    // Sizes of the last key frames kept.
    static constexpr size_t kKeySizes = 4;
    std::deque<size_t> keySizes_;
    // Groups of one length in a row before that length is trusted.
    static constexpr uint64_t kTrustedGroups = 3;
    // Frames a count of whole groups may lie from the estimate from the bytes.
    static constexpr double kGroupReach = 2;
    // Bytes of the data a picture over each group measured (its key frame,
    // the other pictures and what lies between them), the least and the
    // most; and the bytes of the group going on.
    double groupRateLeast_ = 0, groupRateMost_ = 0;
    uint64_t groupBytes_ = 0;
    // Across a lost key frame, where groups have held one length and the
    // order counts of the pictures held before the refresh that ends the
    // loss end where a group of that length does: as many
    // as make the group whole again and whole groups more, the one count of
    // that kind the bytes hold at the least and most rates of the groups
    // measured. False where none or more than one does. `given`: pictures
    // of the group before the loss and held after it.
    bool GroupsSay(uint64_t given, double& frames) const;
    std::deque<Recent> recent_;  // the last pictures kept
    // Bytes of the data kept a picture (pictures other than key frames with
    // the sound beside them), and of a key frame; 0 where none was seen.
    struct Rate {
        double perPicture = 0;
        double perKey = 0;
        double soundShare = 0;  // of all the bytes, sound
        double least = 0, most = 0;  // the smallest picture, the largest with the bytes after it
        double near = 0;  // perPicture of the pictures next to the loss alone
        double whole = 0;  // all the bytes a picture, key frames with them
    };
    // Sizes drift along a clip (a rate control settling after a key frame):
    // the pictures next to a loss are most like those it took. Bytes a
    // picture other than a key frame, with those beside it, of the last (or
    // first) few of `pictures`. Not where pictures are reordered: a few of
    // them mix large pictures and small ones that others refer to.
    static constexpr size_t kNearPictures = 8;
    bool reordered_ = false;
    static double NearRate(const std::deque<Recent>& pictures, bool last);
    static Rate RateOf(const std::deque<Recent>& pictures);
    struct Count {
        double pictures = 0;
        double off = 0;  // frames
        std::vector<double> ranges;  // pictures in each range of the loss, before the clamp
    };
    // Pictures lost in the ranges of the pending loss, at the rates of the
    // data before and after it and the reference's; `keyIn`: the ranges held
    // a key frame. The bound covers every one of those counts and the count
    // stays within what the bytes hold at the largest picture and at the
    // lowest byte rate seen.
    Count CountLost(const Rate& before, const Rate& after, bool keyIn) const;
    // Bytes of the reference a picture (with the sound of its time), and its
    // largest and smallest pictures (the largest with that sound); 0: not known.
    double refPerPicture_ = 0, refMost_ = 0, refLeast_ = 0;
    // Bytes lost since the last key frame given, whose time is not put in yet.
    struct PendingLoss {
        size_t from = 0, to = 0;
        uint64_t bytes = 0;
        uint64_t pictures = 0;  // given before it
        Rate before;            // of the data before it
        std::vector<std::pair<size_t, size_t>> ranges;
        std::vector<double> exact;  // of each range, the pictures lost as a header lists them; -1: not known
    } pending_;
    uint64_t table_ = 0, tableGiven_ = 0;  // of the box walked: pictures its header lists, and given
    size_t tableLosses_ = 0;               // ranges of the pending loss begun in it
    int64_t tableTime_ = -1;               // its first picture's decode time, in frames
    int64_t timeOrigin_ = INT64_MIN;       // frames of decode time before the first picture given
    int64_t keyTime_ = -1;                 // frames of time lost before the key frame that ends the loss, as a header says
    int64_t tableTicks_ = -1;              // its first picture's decode time, in the video's scale
    std::vector<uint32_t> tableDurations_;  // each picture's duration as its header lists them
    size_t soundTableTrack_ = SIZE_MAX;    // of the box walked: the sound track its header alone lists
    int64_t soundTableTime_ = -1;          // and its first packet's decode time, in the track's scale
    // Per track: where packets whose time a header stated lie, and that time,
    // until they are kept (one a box).
    std::vector<std::deque<std::pair<size_t, int64_t>>> statedSound_;
    static constexpr size_t kMaxStatedSound = 1024;
    int64_t StatedAt(size_t track, size_t at);
    // Seconds of stated sound time before the output's, per track, where a
    // packet kept with no loss before it had its time stated (NAN: none did).
    std::vector<double> soundOrigin_;
    // At the first packet of a box whose header states the track's time:
    // puts in the gap the bytes lost before it left. False where nothing states it.
    bool PlaceStatedSound(size_t track, uint32_t scale, int64_t stated);
    int64_t tableSum_ = 0;                 // of those given
    int64_t stated_ = -1;                  // the decode time the picture given next has in its header (-1: none)
    double statedOrigin_ = NAN;            // seconds of stated time before the output's start
    double statedStep_ = 0;                // seconds the last picture with a stated time lasts (0: none)
    // Moves the picture given next to its stated time.
    void PlaceStated();
    // What the walk gave after a loss, held until its time is known.
    struct Event {
        enum Kind : uint8_t { Picture, Sound, Gone, SoundGone, At } kind;
        bool key, idr;  // of Gone: `key` marks a chunk of sound alone
        size_t track, from, to;  // of Picture: the bytes between it and the picture before, and their sound
        std::vector<uint8_t> bytes;
        int64_t count = 0;  // of Picture: its order count
        int64_t stated = -1;  // of Picture: its decode time as its header lists it
        bool counted = false;
    };
    std::vector<Event> events_;
    size_t eventBytes_ = 0;
    uint64_t heldPictures_ = 0;  // before the key frame that ends the loss
    bool keyHeld_ = false;       // that key frame is held
    uint64_t afterKey_ = 0;      // pictures held after it
    static constexpr size_t kMaxEvents = 1 << 18;
    bool Holding() const { return pending_.bytes > 0; }
    // False when the hold is full: the loss is settled first.
    bool Hold(Event::Kind kind, const uint8_t* p, size_t size, size_t track, size_t from, size_t to, bool key = false,
              bool idr = false);
    bool Replay();
    // Frames of time put in for the pictures lost before the next picture.
    void LoseTimeNow(uint64_t frames);
    // Of a loss settled, the time of each range after the first, put in
    // where the walk comes to that range again.
    std::vector<std::pair<size_t, uint64_t>> splitTime_;
    bool VideoNow(const uint8_t* p, size_t size, bool key, bool idr, size_t between, size_t sound, int64_t count,
                  bool counted);
    // Bytes of pictures lost before the first key frame kept, and the line
    // that bounds the time they took.
    uint64_t headBytes_ = 0;
    void LogHeadLost(Reporter& rep, const std::string& path) const;
    // A line for each loss whose counts go on where its bytes could hold
    // whole ranges of them: no picture, or whole ranges, were lost.
    void LogWholeRanges(Reporter& rep, const std::string& path) const;
    const uint8_t* data_ = nullptr;
    size_t dataSize_ = 0;
    bool hevc_ = false;
    // Bytes [from, to), to the end of the file, are one picture cut short:
    // units that chain from `from`, the last reaching past the end, of which
    // one slice alone starts a picture, and none the encoder's information
    // SEI (another recording's first picture may be the one cut).
    bool CutPicture(size_t from, size_t to);
    // Order counts of the pictures as their first slice carries them (low
    // bits, or twice the frame number where counts follow frame numbers),
    // and those given since the last refresh.
    SliceHeaderReader slices_{false};
    uint64_t countWrap_ = 0;  // counts are read modulo this (0: not known)
    std::vector<int64_t> runCounts_;
    bool runBroken_ = false;  // a picture of the run whose count did not read
    static constexpr size_t kMaxRunCounts = 1 << 14;
    bool CountOf(const uint8_t* p, size_t size, int64_t& count);
    // H.264 frame numbers of the picture read last and of the one given
    // before it: after a chunk of sound lost between them, the reference
    // pictures their numbers skip were lost with it.
    struct FrameNumber {
        bool read = false, reference = false, idr = false;
        uint32_t number = 0, bits = 0;
    } frameRead_, frameGiven_;
    std::pair<size_t, size_t> chunkLost_{SIZE_MAX, SIZE_MAX};  // a chunk of sound lost since the last picture
    // Reference pictures lost with the chunk of sound lost right before the
    // picture just read; 0 where none or where the numbers cannot tell
    // (`told` false: H.265, a refresh, numbers that do not read or hold).
    uint64_t PicturesInChunk(bool& told) const;
    // After a chunk of sound lost, the pictures after it are held until their
    // order counts tell whether pictures were lost with it: those no other
    // refers to leave the frame numbers as they were. `byNumbers`: reference
    // pictures the frame numbers say were lost (`numbersTell`: they could
    // say); `pictures`: held.
    struct ChunkHold {
        size_t from = SIZE_MAX, to = SIZE_MAX;
        uint64_t byNumbers = 0, pictures = 0;
        bool numbersTell = false;
    } chunkHold_;
    bool ChunkHolding() const { return chunkHold_.from != SIZE_MAX; }
    // Whether the picture just read may start such a hold.
    bool CountsMayTell(bool counted, bool idr) const;
    // Holds a picture after the chunk; false where the hold is full or has enough.
    bool HoldAfterChunk(const uint8_t* p, size_t size, bool key, bool idr, size_t between, size_t sound, int64_t count,
                        bool counted);
    // Puts in the time of the pictures the chunk held, then what was held goes on.
    bool SettleChunk();
    // Pictures lost since the last refresh whose counts are missing from the
    // run (told by the counts or the frame numbers); a loss there that the
    // counts did not tell leaves the run's gaps unexplained.
    uint64_t runKnown_ = 0;
    bool runUntold_ = false;
    // The pictures lost in the chunk: time, line and the writer's marks.
    void ChunkPicturesLost(size_t from, size_t to, uint64_t lost, bool referenced);
    // The first slice header of a sample's units; false where none reads.
    bool FirstSlice(const uint8_t* p, size_t size, SliceHeader& h);
    // Pictures the pending loss took, as the order counts of the pictures
    // on both sides of it tell: the counts missing from those of its run
    // that no picture still to come fills (`fewest`), or that many and whole ranges of the counts more (each
    // `period` pictures). False where they cannot tell: a refresh right after
    // the loss, a count that did not read or that falls on another's, or
    // more than `bytes` hold at the `least` picture.
    bool CountsSay(double& fewest, double& period, double least, uint64_t bytes) const;
    // The counts of the run and of the pictures held after the loss, each
    // side unwrapped, those after placed the fewest whole ranges above; and
    // the step between them. False where they cannot be put together.
    // `runEnds`: a refresh follows those held after the loss.
    bool MergedCounts(std::vector<int64_t>& all, int64_t& step, bool* runEnds = nullptr) const;
    // The picture being read, which settles what is held, is a refresh.
    bool refreshNext_ = false;
    // The counts missing from the run and those held after a loss that no
    // picture still to come can fill, and the step between counts; false as
    // CountsSay.
    bool CountGaps(uint64_t& gaps, double least, uint64_t bytes, int64_t* step = nullptr) const;
    // Whether `pictures` are more than `bytes` hold at the `least` picture.
    static bool MoreThanBytesHold(double pictures, double least, uint64_t bytes);
    // The smallest picture of the reference and of those given lately.
    double SmallestPictureSeen() const;
    // The lowest byte rate seen in the file, in bytes a picture: of the
    // groups measured and the runs kept on each side of a loss, key frames
    // and what lies between the pictures with them; else the reference's.
    double LowestRate(const Rate& before, const Rate& after) const;
    // Whole ranges of `period` pictures the pending loss's bytes could hold
    // at that rate: counts that go on across it cannot tell those from none.
    uint64_t RangesHeld(double period, const Rate& after) const;
    // Frames a count the order counts give (`counted` missing, `pictures`
    // placed, whole ranges of `period`) may be off by.
    double CountedOff(double counted, double pictures, double period) const;
    // The most pictures `bytes` lost could hold: at the fewest bytes a
    // picture takes, and where fixed-size sound lay beside the pictures, as
    // long as that sound would play in the `span` of the file from the
    // first byte lost to the last (their sound may lie between the ranges
    // lost), and a run (and the most its runs strayed) more at either end.
    uint64_t MostPicturesHeld(uint64_t bytes, uint64_t span) const;
    // Pictures the ranges of the pending loss that no header lists could
    // hold, at the fewest bytes a picture takes.
    double EstimatedHold() const;
    // Frames a count of whole groups (`frames`, `first` to make the group
    // whole) may be off by, whatever the pictures showed.
    double WholeGroupsOff(uint64_t frames, uint64_t first) const;
    // Sound given since the last picture, held until what follows it is
    // read: where the units after it open a recording (the encoder's
    // information SEI again after key pictures without it) nothing shows the
    // sound is the file's, and it is left out with a line.
    struct Trailing {
        size_t track, at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Trailing> trailing_;
    size_t trailingBytes_ = 0;
    static constexpr size_t kMaxTrailingBytes = 4 << 20;
    // Key pictures given without the encoder's SEI, and whether one after
    // the first given carried it (the encoder repeats it: it proves nothing).
    uint64_t keysWithoutInfo_ = 0;
    bool infoRepeats_ = false;
    bool firstPictureSeen_ = false;
    void NoteInfo(const uint8_t* p, size_t size, bool key);
    // The units in [from, to) of the file up to the first slice carry the
    // encoder's information SEI.
    bool InfoAt(size_t from, size_t to) const;
    bool HoldTrailing() const;
    bool FlushTrailing();
    void DropTrailing();
    bool AudioNow(size_t track, const uint8_t* p, size_t size);
    void LostNow(size_t from, size_t to, bool soundChunk);
    void SoundLostNow(size_t track, size_t from, size_t to);
    // Pictures given up to the last key frame, and the pictures from one key
    // frame to the next (0: not known).
    uint64_t lastKey_ = 0;
    bool keySeen_ = false;
    uint64_t group_ = 0, steady_ = 0;
    uint64_t groupSum_ = 0, groups_ = 0;  // of the groups measured
    uint64_t groupShortest_ = 0, groupLongest_ = 0;  // of the groups measured
    std::vector<size_t> raisedAt_;  // where each run of pictures whose counts were raised starts
    bool lossInGroup_ = false;
    void Keyed(bool idr);
    // Puts in the time of the pictures lost since the last key frame: where
    // groups of pictures have held one length, as many as make the group
    // whole again, the number nearest the estimate from the bytes; else
    // that estimate. Then what was held after the loss goes on by that clock.
    bool SettleLoss(bool atKey);
    // Frames of picture time the loss took less the sound lost in it, told by
    // the first run of a sound track after it that starts as steadily after
    // the pictures as its runs did before; `spread`: frames it may be off by.
    bool SoundSays(double& frames, double& spread) const;
    // Runs of sound measured before their time against the pictures is trusted.
    static constexpr uint64_t kTrustedRuns = 4;
    // Runs before the last one that its weight in a track's mean place
    // matches, where its runs are chunks.
    static constexpr uint64_t kNearRuns = 2;
    // Packets of AAC a run holds at least, where runs are chunks that tell the sound a loss cut off.
    static constexpr uint64_t kChunkRun = 4;
    // The time of a loss that took pictures is estimated, with a bound.
    bool Estimated() const;
    // Seconds a sound track's count of sound lost may be off by, placed by
    // pictures whose time lost is estimated (0: it is not); and how far its
    // runs may lie from the pictures where nothing told their place.
    double SoundOff(size_t track) const;
    double Apart(size_t track) const;
    // Where pictures are placed at the mean rate or by the sound, how far
    // track `track`'s sound lies from them (0: within a frame, or the rate
    // holds): a gap told by the sound against them may be off as far.
    double Spread(size_t track) const;
    std::vector<TimeLoss> timeLosses_;
    uint64_t timeLossCount_ = 0;
    std::pair<size_t, size_t> lastSoundLost_{SIZE_MAX, SIZE_MAX};
    bool soundChunkOpen_ = false;  // no picture since the last chunk of sound lost
    bool tailSound_ = false;
    // How a sound track's packets keep time against the pictures, and the
    // sound it lost.
    struct SoundClock {
        uint64_t ticks = 0;     // of the packets kept and the gaps put in
        double offset = 0;      // mean of sound time less picture time where its runs start, the last weighing most
        double spread = 0;      // the most a run's start lay from that mean
        uint64_t offsets = 0;
        bool runStart = true;   // a picture came since its last packet
        bool pictureBefore = false;  // a picture was given before its packets
        bool lost = false;      // bytes were lost since its last packet
        bool lostKeyed = false; // of them, after the first key frame kept
        uint64_t lostBytes = 0; // of its chunks that do not decode, since its last packet
        uint64_t lostFrames = 0;      // fixed-size sound: chunks
        uint64_t chunkBytesLost = 0;  // fixed-size sound: bytes of the chunks lost
        uint64_t walkChunks = 0, walkBytes = 0;  // fixed-size sound: lost as the walk counts, not settled yet
        bool gapped = false;          // a gap was put in before the packet being kept
        bool untold = false;          // a gap was put in with no run before the loss to tell its place
        // Packets of the current run, and of the whole runs seen (a picture
        // on each side, no loss in them) the least and the most; of the run
        // a loss cut short, the packets kept.
        uint64_t run = 0, runLeast = 0, runMost = 0, runs = 0, cut = 0;
        uint64_t runTicks = 0;    // of the current run
        double longestRun = 0;    // seconds of the longest run kept
        bool whole = false;
        uint64_t gaps = 0;
        std::vector<std::pair<size_t, size_t>> pending;  // lost since its last packet
        std::vector<std::pair<size_t, size_t>> ranges;   // named
        uint64_t named = 0;
        uint64_t unlistedBytes = 0;  // of the ranges named past those listed
        std::pair<size_t, size_t> ownLoss;  // the last chunk of it that did not decode
        // Sound time less picture time where its runs start, the least and the most.
        double nearest = HUGE_VAL, farthest = -HUGE_VAL;
        uint64_t timeAtLoss = 0;  // picture frames lost before its loss began
        uint64_t countOff = 0;    // frames its count of sound lost may be off by
        bool withPictures = false;  // sound lost with pictures whose time is estimated
    };
    void WithPictures(SoundClock& c);
    // Whole runs of a track lost between pictures that lost no time: as many
    // frames as runs of the lengths seen hold, the nearest to `want`; false
    // where its runs do not tell.
    bool WholeRunsLost(const SoundClock& c, double want, uint64_t& units, uint64_t& off) const;
    // The reference's pictures last different times: they are placed by the
    // sound beside them (see `steerTrack_`), else at the mean rate, and the
    // sound tells how far off that is.
    bool varies_ = false;
    static void Name(SoundClock& c, size_t from, size_t to);
    // Frames about as many as `bytes` of an AAC track hold.
    uint64_t Estimate(size_t track, uint64_t bytes) const;
    // Sound after a loss starts where its time against the pictures says:
    // the frames (chunks) lost are made up by a gap, never more than were
    // lost. `size`: of the packet kept.
    void KeepTime(size_t track, size_t size, int64_t stated = -1);
    // A written picture whose unit holds a run of zeros: its bytes are kept,
    // and named.
    void Damaged(size_t from, size_t to);
    // The picture written last, [from, to), runs into bytes lost right after
    // it: the damage may begin inside it. Its bytes are kept, and named.
    void RunsIntoLoss(size_t from, size_t to);
    // Where the reference's rate varies, the pictures are placed by the
    // first sound track that keeps time (AAC, or fixed-size sound): a picture
    // lasts as long as that sound over the last pictures, and pictures more
    // than a picture from the sound beside them move to it.
    size_t steerTrack_ = SIZE_MAX;
    static constexpr uint64_t kSteerPictures = 16;
    struct Mark {
        uint64_t pictures;
        double sound;
    };
    std::deque<Mark> marks_;  // run starts since the last loss
    double lag_ = 0;          // a run's start less the time of the picture before it, from the first run
    bool lagKnown_ = false;
    double packet_ = 0;       // seconds of the longest packet of the steering track
    double rate_ = 0;         // seconds a picture, as the sound tells (0: not told)
    double shortest_ = 0, longest_ = 0;  // the reference's pictures
    uint64_t steered_ = 0;    // times the pictures moved to the sound
    uint32_t videoScale_ = 0;
    double shiftTarget_ = 0, shift_ = 0;  // seconds the pictures moved off the frame clock
    int64_t shiftTicks_ = 0;
    // Where the next picture after `shown` pictures (and frames lost) goes.
    double Placed(uint64_t shown) const;
    // Seconds a picture lasts: as the sound says, or the reference's frame.
    double Step() const;
    void Shift(double seconds);
    // At a run of the steering track: the sound's time less the picture
    // time, after the pictures moved.
    double Steer(const SoundClock& c, double sound, uint64_t shown, double d);
    void Lose(size_t from, size_t to, const char* what);
    bool Release();
    double PacketSeconds(size_t track, size_t size) const;
    bool Keep(size_t track, const uint8_t* p, size_t size, size_t at);

    TrackWriter& out_;
    std::vector<const ReferenceAudio*> sounds_;
    std::vector<double> soundSeconds_;
    std::vector<double> boxSound_;  // per track, in the box walked, after the first key frame's box
    std::vector<bool> soundKept_;
    std::vector<SoundClock> clocks_;
    std::vector<uint64_t> firstLonger_;  // per sound track, for its first packet kept
    std::vector<uint32_t> firstBytes_;   // per sound track, of that packet (0: not known)
    double frameSeconds_ = 0, pictureSeconds_ = 0;
    size_t keyRange_ = 0;
    bool keyGroupEnded_ = false;  // a box after the first key frame's gave a picture
    size_t at_ = 0;
    size_t range_ = 0;
    bool keyed_ = false;
    bool leading_ = false;
    bool headLost_ = false;
    size_t leadingFrom_ = 0, leadingTo_ = 0;
    std::vector<Held> held_;
    size_t heldBytes_ = 0;
    uint8_t lengthSize_ = 4;
    uint32_t reorder_ = 0;  // frames the reference shows a picture after its decoding, at most
    // Where the walk is, and what it gave since the last picture.
    size_t walkAt_ = 0, lastPictureEnd_ = SIZE_MAX, soundSince_ = 0;
    // The bytes of the picture written last (SIZE_MAX: the last was not written).
    size_t writtenFrom_ = SIZE_MAX, writtenTo_ = SIZE_MAX;
    bool lostSincePicture_ = false;
    uint64_t damaged_ = 0;
};
