#pragma once
// Walks the media data of a damaged file: length-prefixed NAL units grouped
// into pictures, the audio frames between them, and the bytes that are
// neither, which it steps over to the next place where units chain again.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "media/mapped_file.h"
#include "media/nal_units.h"
#include "media/reference_reader.h"
#include "media/slice_header.h"
#include "repair/engine/data_model.h"
#include "repair/engine/slice_data_judge.h"
#include "repair/engine/sound_model.h"
#include "repair/engine/sound_trail.h"

class AacFrames;

class MediaSink {
public:
    virtual ~MediaSink() = default;
    // One picture or audio frame; its bytes are valid during the call only.
    // False ends the walk.
    virtual bool Video(const uint8_t* p, size_t size, bool key, bool idr) = 0;
    virtual bool Audio(const uint8_t* p, size_t size) = 0;
    // A packet of the walk's sound track `track`; the first is Audio's.
    virtual bool TrackAudio(size_t track, const uint8_t* p, size_t size) { return track != 0 || Audio(p, size); }
    // The walk has reached `offset`.
    virtual void Reached(size_t offset) = 0;
    // The next picture or sound packet given lies at `offset` of the file.
    virtual void Place(size_t offset) { (void)offset; }
    // Bytes [from, to) of the data were skipped or dropped: the pictures from
    // the next one up to the next key frame follow a loss.
    virtual void Lost(size_t from, size_t to) {
        (void)from;
        (void)to;
    }
    // Bytes [from, to) hold a chunk of sound track `track` that does not
    // decode; Lost follows for the same bytes.
    virtual void SoundLost(size_t track, size_t from, size_t to) {
        (void)track;
        (void)from;
        (void)to;
    }
    // Bytes [from, to), skipped, held about `chunks` chunks (`bytes` bytes)
    // of fixed-size sound track `track`; Lost follows for the same bytes.
    virtual void ChunksLost(size_t track, size_t from, size_t to, uint64_t chunks, uint64_t bytes) {
        (void)track;
        (void)from;
        (void)to;
        (void)chunks;
        (void)bytes;
    }
};

// What a walk leaves out: bytes skipped to a place where units chain again,
// units that belong to no picture, sound bytes that do not split into
// packets, and sound where no fragment header lists any.
enum class LossKind : uint8_t { Skipped, Units, Sound, Unlisted };
struct WalkLoss {
    size_t from = 0;
    size_t to = 0;
    LossKind kind = LossKind::Skipped;
};

struct WalkResult {
    uint64_t skipped = 0;       // bytes that were neither video nor audio
    uint64_t resyncs = 0;
    uint64_t audioLeftOut = 0;  // bytes of audio runs that did not split into frames
    uint64_t unitsDropped = 0;  // bytes of units that belong to no picture
    bool stopped = false;
    // Stopped: where the bytes the walk did not read because of Stop begin.
    size_t unreadFrom = SIZE_MAX;
    uint64_t work = 0;          // positions looked at and bytes the audio decoders read
    // Ranges left out in file order, the first kMaxLossesKept of them;
    // `lossCount` counts them all.
    static constexpr size_t kMaxLossesKept = 64;
    std::vector<WalkLoss> losses;
    uint64_t lossCount = 0;
    std::vector<uint64_t> dataSamples;  // samples stepped over, per data track of the settings
    uint64_t soundLost = 0;             // bytes of sound chunks that do not decode
    // Per sound track: chunks of fixed-size sound whose bytes are noise, their
    // bytes, and where the first of them lies.
    struct Noise {
        uint64_t chunks = 0, bytes = 0;
        size_t from = 0, to = 0;
    };
    std::vector<Noise> noise;
    // Per sound track: chunks at the end of the data whose bytes no judge
    // reads (G.711), or that fill up to an end no box states, kept unverified.
    std::vector<Noise> unverified;
    // Per sound track: chunks of fixed-size sound right beside bytes that do
    // not read, which may reach into them; the first few named.
    struct Beside {
        static constexpr size_t kMostRanges = 12;
        uint64_t chunks = 0, bytes = 0;
        std::vector<std::pair<size_t, size_t>> ranges;
    };
    std::vector<Beside> beside;
    void AddLoss(size_t from, size_t to, LossKind kind);
};

// A sound track the walk keeps: frames its decoder reads, or sound of a fixed
// size per sample, in chunks of the sizes the reference holds.
struct WalkSound {
    AacFrames* aac = nullptr;          // null: fixed-size sound
    uint32_t frameBytes = 0;           // fixed-size sound: bytes of one sample of every channel
    std::vector<uint32_t> chunkBytes;  // fixed-size sound: sizes of its chunks, most common first
    // AAC: sizes of its chunks, smallest and largest; 0 when not known.
    uint32_t smallestChunk = 0, largestChunk = 0;
    FixedSound format = FixedSound::None;  // fixed-size sound: how its samples are stored
    // AAC: bytes of its largest chunk, however seldom its chunks lie; 0 when not known.
    uint32_t longestRun = 0;
    // Fixed-size sound: the reference never stores a chunk right after the one before it.
    bool chunksApart = false;
};

struct WalkSettings {
    uint8_t lengthSize = 4;  // bytes of each NAL length
    // Longer units need what follows them to read well, and no chain of
    // units, sound or samples may begin inside them.
    uint64_t maxNal = 0;
    int chain = 12;          // units that must follow each other where the walk resumes
    size_t maxAudioRun = 0;  // longest run of audio searched between two pictures
    // The data may hold sound the walk cannot judge: a picture whose units
    // chain up to bytes that are neither, with a picture start close after
    // them, is enough to resume at.
    bool unjudgedSound = false;
    // The border the reference pads its samples to with zeros (0: it pads
    // none): only such zeros are stepped over without a loss.
    uint32_t padding = 0;
    // The walk's end is where the file's own media data ends (not a
    // fragment's): sound no judge can read may be kept up to it, named.
    bool lastData = false;
    // The walk's end is one the file's own boxes state (a media data box's
    // size, a box right after the bytes): else it is only where the bytes
    // stop, which another file's bytes written after them move.
    bool endProven = false;
    // Per sound track: the range lies outside every box of a fragmented
    // file, where no header lists what it holds, and the track's bytes
    // cannot be judged by their values (fixed-size sound): none is taken.
    std::vector<bool> unlisted;
    std::vector<WalkData> data;
    // Whose each data sample is, over all the walks of a file (null: this
    // walk's own).
    DataTally* tally = nullptr;
    // Reads slice headers through the parameter sets in use (null: none
    // are read): a slice that continues the stream is a picture whatever
    // its length against maxNal.
    const SliceHeaderReader* slices = nullptr;
    // Judges a picture after which nothing reads (null: none): one whose
    // slice data breaks is damage, not a picture.
    SliceDataJudge* sliceData = nullptr;
};

// The walk knows units and pictures; what else lies between them it asks
// each sound track's model and the data tracks' model.
class MediaWalker final : private RecordPlaces {
public:
    // `aac` null: the data holds no audio that can be kept.
    // Walks the window's file up to `end`.
    MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings, AacFrames* aac,
                const std::atomic<int32_t>& stop);
    // Several sound tracks, told apart by their decoders or their chunk sizes.
    MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings,
                std::vector<WalkSound> sounds, const std::atomic<int32_t>& stop);
    MediaWalker(const MediaWalker&) = delete;
    MediaWalker& operator=(const MediaWalker&) = delete;
    WalkResult Walk(size_t begin, MediaSink& sink);

private:
    // Bytes [at, at + n) of the data, valid until the next call.
    const uint8_t* Bytes(size_t at, size_t n);
    // The same for the sound models' decoders, which remember runs by where they lie.
    const uint8_t* SoundBytes(size_t at, size_t n) override;
    const uint8_t* RecordBytes(size_t at, size_t n) override { return Bytes(at, n); }
    bool UnitReadsOnAt(size_t q) override;
    size_t HeldChainIn(size_t from, size_t to) override;
    uint8_t Asking() const override { return uint8_t((inUnitCheck_ ? 2 : 0) | (inChainSearch_ ? 4 : 0)); }
    bool SampleAt(size_t q) override;
    bool PlacedSampleAt(size_t q) override;
    bool UnitAt(size_t q) override;
    bool CutUnitAt(size_t q) override;
    bool SliceHeadAt(size_t q) override;
    bool SampleShapeAt(size_t q) override { return DataShapeAt(q); }
    bool OtherFrameAt(size_t track, size_t q) override;
    bool BorderAt(size_t q) override { return settings_.padding != 0 && q < end_ && q % settings_.padding == 0; }
    bool HaltSeen() const override { return halted_; }
    uint64_t LengthAt(size_t at);
    // A well-formed unit that fits the data.
    bool UnitAt(size_t at, uint32_t& len, NalFacts& f);
    // A unit the walk takes: a slice ranked and of a usual length, another
    // unit that reads whole as its type, or one followed by what reads well.
    bool Plausible(size_t at, uint32_t len, const NalFacts& f);
    bool Weigh(size_t at, uint32_t len, const NalFacts& f);
    // The picture [from, to), after which nothing reads, decodes broken on
    // its own: its bytes are damage.
    bool BrokenBeforeNothing(size_t from, size_t to);
    // The slice at `at`, after which what reads is cut short by damage, is
    // a picture of the stream whatever its length: it continues the last
    // slice taken, a little reads after it and it decodes whole.
    bool ProvenBeforeDamage(size_t at, uint32_t len, const NalFacts& f);
    // Whether the unit at `at`, not a slice, reads whole as its type.
    UnitShape ShapeAt(size_t at, uint32_t len);
    // A unit at q the walk would take whatever its length: ranked or a slice
    // of the reference's sets, and whole when it is not a slice; `after` is
    // where it ends.
    bool TrustedAt(size_t q, size_t& after);
    // Where a chain begins in [from, to): a unit the walk would trust with
    // what reads well after it, or a chunk of sound or another track's
    // sample that leads to one; `to` if none. Each byte is looked at once
    // over the calls of one walk that search forward.
    size_t ChainInside(size_t from, size_t to) override;
    bool ChainStartAt(size_t q);
    // The chain at q begins with a chunk of sound or another track's
    // sample that ends at `to` or past it, not with a unit.
    bool LinkReachesEnd(size_t q, size_t to);
    // The bytes from q to the end of the data are a run of sound: the
    // recording's last chunks after its last picture; at a fragment's end,
    // only sound judged by its bytes.
    bool SoundToEnd(size_t q);
    // The same for units alone, of lengths the reference allows, in one
    // pass over the bytes: cheap enough for every unit taken. `pictures`:
    // only a chain that begins a picture counts, as inside a unit that
    // reads as a picture of the reference's stream.
    size_t UnitChainInside(size_t from, size_t to, bool pictures = false);
    // What lies at q, after a unit the walk does not take on its own, reads
    // well: units, sound frames or chunks in a row, or the end of the data.
    bool FollowedWell(size_t q, bool unit = false) override;
    // The same with `need` in place of the weight FollowedWell asks.
    bool FollowedBy(size_t q, bool unit, int need);
    // A chunk of a sound track known by its chunk sizes at q, followed by a
    // unit, a sample's shape or the end.
    bool ChunkAt(size_t q, size_t& after) override;
    // Bytes of the sound frame that decodes at q, 0 if none.
    size_t SoundFrameAt(size_t q) override;
    // The data model's records: see DataModel.
    // `placed`: q follows a picture, sound or a record, as a record does;
    // `afterPicture`: right after a picture.
    bool DataSampleAt(size_t q, size_t& size, size_t& track, bool placed = false, bool afterPicture = false) {
        return records_.RecordAt(q, size, track, placed, afterPicture);
    }
    bool DataShapeAt(size_t q) { return records_.ShapeAt(q); }
    bool DataLinkAt(size_t q, size_t& after, bool* placed = nullptr) { return records_.LinkAt(q, after, placed); }
    // A sound frame may begin at q, judged by its first bits alone.
    bool SoundMayOpenAt(size_t q) override;
    // Something known begins at q: the end of the data, a unit (`deep`: one
    // that reads well on), another track's sample, a chunk of sound.
    bool KnownAt(size_t q, bool deep) override;
    // The unit at q holds no chain of units inside it, as the walk asks of
    // every unit it takes: what follows a sample or a sound run may begin there.
    bool UnitHolds(size_t q, uint32_t len, const NalFacts& f);
    // A run of some sound track's frames or chunks from q reads on to a
    // place where something known begins; `start` is where it begins, q or
    // a little later.
    bool SoundRunFrom(size_t q, size_t& start) override;
    // A run from `at` of the size of a sound track's chunks, up to the
    // first picture after `at`, that does not decode: sound lost.
    bool LostSoundAt(size_t at, size_t& next, size_t& track);
    // Where the reference's chunks do not tell sound lost: bytes from `at`,
    // where nothing reads after a picture or sound and the walk would resume
    // only further on, up to the first picture
    // within its reach whose first slice continues the stream from
    // the last slice taken (its frame number the same or the next; on H.265
    // its order count near), are sound lost, of the first track whose frames
    // decode, no more than its largest chunk and a frame. The pictures'
    // counters tell what else they held.
    bool SoundLostBeforeNext(size_t at, size_t& next, size_t& track);
    std::vector<uint32_t> longestRuns_;  // per sound track: WalkSound::longestRun
    bool VideoAt(size_t at, uint32_t& len, NalFacts& f) { return UnitAt(at, len, f) && Plausible(at, len, f); }
    // The slice header of the unit at `at`, read through the sets in use.
    bool SliceAt(size_t at, uint32_t len, SliceHeader& h);
    // A slice that continues the stream from `before`: another slice of its
    // picture further on, or the first slice of a picture up to `pictures`
    // on (an IDR anywhere; on H.264 a frame number the same or up to
    // `pictures` on, on H.265 an order count near).
    bool Continues(const SliceHeader& before, const SliceHeader& h, uint32_t pictures) const;
    // The unit at `at` is a slice that continues the stream from the last
    // slice taken; `h` gets its header.
    bool Witnessed(size_t at, uint32_t len, const NalFacts& f, SliceHeader& h);
    // A picture's first slice at q whose length runs past the end of the
    // data, its header read through the reference's sets: an IDR, or one
    // that continues from the last slice taken.
    bool CutPictureAt(size_t q) { return CutUnitAt(q) && SliceHeadAt(q); }
    // The chain found at q inside a witnessed slice `h` begins with a slice
    // that continues from `h`, a few pictures on at most: the slice's length
    // was garbage.
    bool ChainContinues(size_t q, const SliceHeader& h);
    // Audio frames from `at` up to the next picture; `next` is where they
    // end, `track` the sound track they belong to.
    bool AudioRun(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut, size_t& track);
    // Counts the chunks [from, to) among those kept unverified.
    static void AddUnverified(WalkResult::Noise& kept, size_t from, size_t to, uint64_t chunks);
    // Counts the chunk [from, to) among those beside bytes that do not read.
    static void AddBeside(WalkResult::Beside& kept, size_t from, size_t to);
    // Zeros fill the bytes right after q (else right before it): damage
    // that ends or begins with them did not reach past q.
    bool ZerosAt(size_t q, bool after);
    // Gives the sound [at, at + size) of track `track` to the sink, or leaves
    // it out (false) where no fragment header lists it.
    bool GiveSound(MediaSink& sink, WalkResult& result, size_t track, size_t at, size_t size, bool& failed);
    bool Unlisted(size_t track) const;
    // Gives the sound of a trail and counts its records.
    void GiveTrail(const std::vector<TrailPiece>& trail, MediaSink& sink, WalkResult& result, bool& failed);
    // A picture begins at q: a first unit the reference ranks, that reads well.
    bool PictureAt(size_t q) override;
    size_t NextPictureStart(size_t q, size_t limit) override;
    bool ContinuingPictureAt(size_t q) override;
    size_t NonZeroFrom(size_t q, size_t limit) override;
    // Sound frames that decode from `at`, a place the walk reached, up to
    // where a unit's header begins though no picture reads there: the sound
    // before a damaged unit.
    bool FramesBeforeUnit(size_t at, size_t& next, std::vector<uint32_t>& sizes, size_t& track);
    // Sound frames that decode from `at` up to where they stop reading,
    // with nothing known after them: the sound before damaged bytes.
    bool FramesUntilStop(size_t at, size_t& next, std::vector<uint32_t>& sizes, size_t& track);
    // Where data cut inside a sound frame goes on: the second frame of the
    // first run within a frame's length after `from` whose frames read up to
    // a picture; `from` if none.
    size_t HeadSound(size_t from);
    // Zeros over [from, to) pad what lies before them up to a border, as
    // the reference pads its samples.
    bool Padding(size_t from, size_t to) const;
    // Where padding is known: the border a run of zeros from q reaches, the
    // end of the data when they reach it; q where none does.
    size_t PaddedUpTo(size_t q);
    // The border the data pads to, learnt where the reference shows none:
    // runs of zeros that end at multiples of one block size, before a
    // picture or sound that reads there, in the data's first bytes; 0 if none.
    uint32_t LearnPadding(size_t begin);
    // Chunks of a fixed-size sound track that end at `to`, inside [from, to).
    bool ChunksBefore(size_t from, size_t to, std::vector<uint32_t>& sizes, size_t& track);
    // Where units chain again from `from`; the end of the data where none
    // do, or where Stop ended the search (halted_ then).
    size_t Resync(size_t from);
    // Where the data pads to borders: the first border in (from, to) that
    // zeros end at and where a run of sound begins; `to` if none.
    size_t SoundAtBorder(size_t from, size_t to);
    bool ChainFrom(size_t q);
    bool Stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }
    // Reads the stop flag once per kStopWork of work.
    bool Halted() override;
    uint64_t Work() const;

    FileWindow& window_;
    uint64_t audioGeneration_ = 0;
    size_t end_;
    const NalLayout& layout_;
    WalkSettings settings_;
    std::vector<std::unique_ptr<SoundModel>> sounds_;  // one per sound track
    const std::atomic<int32_t>& stop_;
    std::vector<uint32_t> scratch_;
    DataModel records_;
    SoundTrail trail_;  // what runs on past the last picture
    bool inUnitCheck_ = false;  // a unit not taken on its own is weighed against a sample
    uint64_t positions_ = 0;
    uint64_t stopCheckedAt_ = 0;
    bool halted_ = false;
    size_t zeroFrom_ = 0, zeroTo_ = 0;        // [zeroFrom_, zeroTo_) holds only zeros
    size_t pictureFrom_ = 0, pictureAt_ = 0;  // no picture start in [pictureFrom_, pictureAt_)
    bool pictureFound_ = false;               // and one at pictureAt_
    // No chain begins in [noChainFrom_, noChainTo_); one begins at
    // noChainTo_ when chainFound_.
    size_t noChainFrom_ = SIZE_MAX, noChainTo_ = 0;
    bool chainFound_ = false;
    bool inChainSearch_ = false;
    size_t holdsAt_ = SIZE_MAX;  // the last unit UnitHolds judged, and its verdict
    bool holds_ = false;
    // A unit at garbageAt_ was refused for the chain at garbageChain_ inside it.
    size_t garbageAt_ = SIZE_MAX, garbageChain_ = 0;
    // The last slice the walk took, where nothing was lost after it.
    SliceHeader lastSlice_;
    bool lastSliceKnown_ = false;
    // Where the last bytes that did not read end, and the last chunk of
    // fixed-size sound given (whether a line names it already).
    size_t lossEnd_ = SIZE_MAX;
    bool unverifiedGiven_ = false;  // the sound given now is counted unverified
    struct FixedGiven {
        size_t at = SIZE_MAX, end = SIZE_MAX, track = 0;
        bool named = false;
    } lastFixed_;
    bool inSoundToEnd_ = false;  // SoundToEnd is asking
    uint64_t garbageSets_ = 0;   // times garbageAt_ was set
    // Verdicts of Plausible by place and what was asking, while the walk
    // took nothing: nested searches ask of the same units many times.
    struct Weighed {
        size_t at = SIZE_MAX;
        uint64_t epoch = 0, learnt = 0;
        size_t garbageAt = SIZE_MAX, garbageChain = 0;
        uint8_t asked = 0;
        bool plausible = false, garbage = false;
    };
    static constexpr size_t kWeighedSlots = size_t(1) << 14;
    std::vector<Weighed> weighed_;
    uint64_t epoch_ = 1;  // moves on whenever the walk takes or loses anything
};

// Tests only: every unit is weighed anew wherever it is asked of again, as
// the plain walk does (off by default); for comparing both ways.
void WeighUnitsAnewForTests(bool on);

// Pictures whose first slice reads well under `codec`, counted over the
// units that chain from place to place in [begin, end); tells which codec
// the data holds. With `perBlock`, each picture is also added to the block of
// `blockBytes` from `begin` its first slice starts in.
uint64_t CountPictureStarts(const uint8_t* data, size_t begin, size_t end, NalCodec codec, uint8_t lengthSize,
                            std::vector<uint32_t>* perBlock = nullptr, size_t blockBytes = 0);
