#pragma once
// What the walk knows of the records of tracks neither video nor sound
// (telemetry, metadata, timecode, text) between the pictures: what makes a
// record (its key, its size field, the tracks whose samples look alike, its
// rate against the pictures), where one ends (where the next thing the walk
// verifies begins), and what finding that end may cost. The walk asks this
// model as it asks each sound track's model, and knows no record itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "repair/engine/data_samples.h"
#include "repair/engine/data_tally.h"
#include "repair/engine/sound_model.h"

// What the data model asks the walk about the data around a record, beyond
// what the sound models ask.
class RecordPlaces : public WalkPlaces {
public:
    // Bytes [at, at + n) of the data, valid until the next call.
    virtual const uint8_t* RecordBytes(size_t at, size_t n) = 0;
    // A well-formed unit begins at q and what follows it reads well; one
    // longer than the reference's pictures allow holds no chain.
    virtual bool UnitReadsOnAt(size_t q) = 0;
    // What lies at q reads well: units, sound or records in a row, or the
    // end of the data; `unit`: a unit must be among them.
    virtual bool FollowedWell(size_t q, bool unit) = 0;
    // Something known begins at q: the end of the data, a unit (`deep`: one
    // that reads well on and holds no chain), a record's shape, a chunk of sound.
    virtual bool KnownAt(size_t q, bool deep) = 0;
    // A chunk of a sound track known by its chunk sizes at q; `after` is where it ends.
    virtual bool ChunkAt(size_t q, size_t& after) = 0;
    // Bytes of the sound frame that decodes at q, 0 if none.
    virtual size_t SoundFrameAt(size_t q) = 0;
    // A sound frame may begin at q, judged by its first bits alone.
    virtual bool SoundMayOpenAt(size_t q) = 0;
    // A run of sound from q reads on to something known; `start` is where it begins.
    virtual bool SoundRunFrom(size_t q, size_t& start) = 0;
    // Where a chain of units begins in [from, to) whose first unit holds no
    // chain itself; `to` if none.
    virtual size_t HeldChainIn(size_t from, size_t to) = 0;
    // Where any chain begins in [from, to): units, sound or records that
    // lead to units; `to` if none.
    virtual size_t ChainInside(size_t from, size_t to) = 0;
    // What the walk is weighing as it asks, as bits (2: a unit not taken on
    // its own, 4: a chain's search): what is found may differ.
    virtual uint8_t Asking() const = 0;
};

class DataModel {
public:
    // `tally` null: the model counts its own walk's records. `soundReach`:
    // how far before what follows it a run of sound may begin (0: not known).
    DataModel(RecordPlaces& places, size_t end, const std::vector<WalkData>& tracks, DataTally* tally,
              size_t soundReach);
    DataModel(const DataModel&) = delete;
    DataModel& operator=(const DataModel&) = delete;

    // Bytes at q have the shape of a record (its key or its size field).
    bool ShapeAt(size_t q);
    // A record of `track` at q, `size` bytes long: its key or size field,
    // and what reads well right after it. `placed`: q is where the
    // interleave puts a record (right after a picture, sound or a record),
    // where a record with no key nor size field is looked for too;
    // `afterPicture`: right after a picture.
    bool RecordAt(size_t q, size_t& size, size_t& track, bool placed = false, bool afterPicture = false);
    // The same asked from inside a sound run: its end is not looked for in
    // another run, which would take the place of the one being read.
    bool RecordInSoundAt(size_t q);
    // A record with no key nor size field at q, where a sound run's frames
    // end, with sound frames or what else reads well after it.
    bool PlacedInSoundAt(size_t q);
    // A record with its key at q, a unit or the end right after it; `after`
    // is where it ends. Unlike RecordAt, looks no further.
    // `placed` non-null: q follows a unit or sound, and a record with no key
    // nor size field, of its track's sizes with a unit's header, a sound
    // frame or chunk, or the end right after it, is a link too; *placed
    // tells it was one.
    bool LinkAt(size_t q, size_t& after, bool* placed = nullptr);
    // Sizes, shortest first, of a record with no key nor size field that
    // may end at `to` and begin at `from` or later, of a track whose records
    // follow sound (none right after a picture in the reference).
    std::vector<size_t> PlacedEndingAt(size_t from, size_t to, size_t& track) const;
    // Records that may begin at q in what runs on past the last picture,
    // as (size, track): `afterSound`, of a track with no key nor size field
    // whose records the reference puts after sound, of the sizes it takes; `closing`, an empty one that ends the data.
    void TrailRecords(size_t q, bool afterSound, bool closing, std::vector<std::pair<size_t, size_t>>& out);
    // The record RecordAt found at q is taken: counted to its track, or to
    // a track alike, which is returned (`adjacent`: it follows another record
    // directly). SIZE_MAX where its bytes are lost up to `lostTo`: more
    // records than the track's rate allows since the last picture, or one
    // that holds a chain of units past its key and size field.
    size_t Take(size_t q, size_t size, size_t track, bool adjacent, size_t& lostTo);
    // A picture was given.
    void Picture() { tally_->Picture(); }
    // The most records of all tracks between two pictures; 0: not known.
    uint32_t MostPerGap() const { return tally_->MostPerGap(); }
    // Positions looked at.
    uint64_t Work() const { return looked_; }
    // What its answers depend on besides the bytes: a sound run is asking,
    // and how often its shapes learnt a longer reach.
    bool AskedFromSound() const { return inSoundRun_; }
    uint64_t Learnt() const { return learnt_; }

private:
    bool Find(size_t q, size_t& size, size_t& track);
    bool KeyedLinkAt(size_t q, size_t& after);
    // A record with no key nor size field at q: of one of the sizes its track
    // takes, with what reads well right after it.
    bool FindPlaced(size_t q, size_t& size, size_t& track, bool afterPicture = false);
    // What follows a record of `track` ending at `after` reads well.
    // `exact`: the record's size is known, not guessed; `bySound`: only
    // sound frames were found after it; `empty`: it is an empty one.
    bool Follows(size_t track, size_t after, bool sound, bool exact, bool& bySound, bool empty = false);
    // Where a record `t` at q whose size no field gives ends: the first place
    // from its shortest end to its longest where something known begins (the
    // end of the data, a unit, another record's key, a chunk or frames of
    // sound). `deep`: what begins there must read well on; else its header
    // is enough. `bySound`: only sound frames were found there.
    bool End(size_t q, const DataShapes::Try& t, bool deep, size_t& after, bool& bySound);
    const uint8_t* Head(size_t q, size_t& n);
    // Another record of `track`'s shape begins at `at`, where the reference
    // shows one between two pictures at most: the first thing known after a
    // record the walk would take, it tells a picture was lost between them,
    // so that record's end is not known. Without this, a damaged picture
    // after a record with no size field would be taken as the record's
    // bytes. A link of a chain may end there: garbage may follow the chain.
    bool Another(size_t track, size_t at);

    RecordPlaces& places_;
    size_t end_;
    size_t soundReach_;
    DataShapes shapes_;
    std::unique_ptr<DataTally> ownTally_;
    DataTally* tally_ = nullptr;
    uint64_t looked_ = 0;
    bool inSoundRun_ = false;
    // Records that may begin where a link of a chain is looked for (these
    // never look for a record's end themselves).
    std::vector<DataShapes::Try> linkTries_, links_;
    // Records found or not at a place, until the shapes learn a longer reach.
    struct Memo {
        size_t at = SIZE_MAX, size = 0, track = 0;
        uint64_t learnt = 0;
        uint8_t asked = 0;  // from inside what it was asked
        bool found = false;
    };
    std::array<Memo, 64> memo_{};
    uint64_t learnt_ = 0;  // times the shapes learnt a longer reach
};
