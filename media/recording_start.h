#pragma once
// Where a raw H.264 or H.265 stream shows that another recording begins, read
// picture by picture in decoding order from what the stream itself carries:
// its parameter sets, the encoder's information SEI (its version and options,
// written at a recording's start), and the counters its slices carry.
//
// A picture begins another recording on proof only: sets that differ from
// those in use, the encoder's SEI seen again after key pictures without it,
// an IDR id that the ids before it cannot be followed by. Group lengths and
// keying alone (a camera keyed by time drops pictures and changes rate,
// encoders force key pictures and cut scenes) are told as a place where
// another recording may begin, never as one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/slice_header.h"

// What a picture of a raw stream says of its recording.
struct RecordingPicture {
    // The parameter-set units before its first slice as "length:bytes" one
    // after another ("" none).
    std::string sets;
    bool slice = false;
    bool idr = false;       // by its unit type, read or not
    bool key = false;       // IDR; on H.265 any random-access picture (CRA, BLA, IDR)
    bool recovery = false;  // H.264: a recovery-point SEI before its slice
    // The id (16 bytes) of an encoder's user-data SEI before its slice, "" none.
    std::string info;
    bool read = false;
    SliceHeader header;
    // A slice after the first of its picture: the picture's entry takes it.
    bool LaterSlice() const { return read && !header.firstInPicture; }
};

class RecordingStart {
public:
    enum class Verdict {
        kSame,       // nothing shows another recording
        kNew,        // the stream proves another recording begins here
        kMayBegin,   // group lengths or keying alone: one may begin here
        kInfoAgain,  // the encoder's SEI again one or two key pictures on:
                     // another recording unless the next key pictures
                     // carry it as often (InfoCadenceBreaks)
    };
    // The rules, each of which can be left out (differential runs).
    enum Rule : unsigned {
        kSetsDiffer = 1,
        kInfoSeen = 2,
        kIdrIds = 4,
        kGroupHints = 8,
        kAllRules = 15,
    };
    // Why the last Judge said kNew or kMayBegin, for a log line.
    enum class Reason { kNone, kSets, kInfo, kIdrId, kShortGroup, kOnlyIdr };

    explicit RecordingStart(bool hevc) : reader(hevc) {}

    Verdict Judge(const RecordingPicture& pic) const;
    Reason Why(const RecordingPicture& pic) const;
    // Whether the encoder's SEI, seen again `gap` key pictures without it
    // after the key picture that carried it (kInfoAgain), is not sent as
    // often at the key pictures after: `later` tells of each whether it
    // carries the SEI. Unknown keys (the stream ended) break nothing.
    bool InfoCadenceBreaks(const std::vector<bool>& later) const { return InfoCadenceBreaks(keysWithoutInfo_, later); }
    static bool InfoCadenceBreaks(int64_t gap, const std::vector<bool>& later);
    int64_t InfoGap() const { return keysWithoutInfo_; }

    // The picture belongs to the recording.
    void Take(const RecordingPicture& pic);
    // The picture begins another recording; where it brings no sequence set
    // the sets in use stay.
    void Restart(const RecordingPicture& pic);
    // Nothing shown; the reader is made anew only when it learnt a set.
    void Reset();
    // Bytes were lost before the next picture: whole groups may have gone with
    // them, so neither the group under way nor the ids seen so far tell what
    // may follow.
    void Gap();
    // Learns the units of a sets string.
    void LearnSets(const std::string& units);
    // Sets before any picture (a movie header's, maybe another encoder's):
    // learnt to read slices; the stream's own first sets are those in use.
    void UseSets(const std::string& units);
    int64_t Pictures() const { return pictures_; }

    // The rules in force for every witness made after (all by default).
    static void SetRules(unsigned rules);
    static unsigned Rules();

    SliceHeaderReader reader;
    bool learnt = false;

private:
    bool SetsDiffer(const RecordingPicture& pic) const;
    bool IdrIdBreaks(const SliceHeader& h) const;
    bool ShortGroup(const RecordingPicture& pic) const;
    bool OrdersWhole() const { return groupOrders_.size() == size_t(groupPictures_); }
    void CountOrder(const SliceHeader& h);
    void ClearGroups();

    unsigned rules_ = Rules();
    std::vector<std::string> sets_;  // the set units in use, sorted
    int64_t keysWithoutSets_ = 0;
    bool groupFromIdr_ = false;  // the open group began at an IDR picture
    bool groupWhole_ = false;    // and its counters counted each picture since
    int64_t groupPictures_ = 0;
    uint64_t references_ = 0;
    int64_t shortestGroup_ = 0, longestGroup_ = 0, wholeGroups_ = 0;
    bool otherKeys_ = false;     // key pictures since the group's IDR that are not IDR
    std::vector<bool> groupOrders_;
    int64_t lastOrder_ = 0;
    // The encoder's SEI of the recording's first picture, whether the
    // recording repeats it at its key pictures, and key pictures since one did.
    std::string info_;
    bool infoRepeats_ = false;
    int64_t keysWithoutInfo_ = 0;
    // IDR ids since the last group that was not whole (H.264).
    std::vector<uint32_t> idrIds_;
    int64_t pictures_ = 0;
};

// The parameter-set units of a sets string, one after another.
std::vector<std::string> SetUnits(const std::string& sets);

// Reads a picture's units (each behind a 4-byte length, as an MP4 sample
// holds them) up to its first slice as a RecordingPicture, the reader
// learning the sets among them.
RecordingPicture ReadRecordingPicture(const uint8_t* sample, size_t size, RecordingStart& witness);

// H.264: the id of an encoder's user-data SEI (its first message of payload
// type 5) from the payload after the unit's header, and whether an SEI
// payload holds a recovery point.
std::string UserDataSeiId(const uint8_t* payload, size_t size);
bool SeiHoldsRecoveryPoint(const uint8_t* payload, size_t size);
