/*
 * Decides, picture by picture, whether a stream of length-prefixed H.264 or H.265 samples has
 * begun a new recording. ReadRecordingPicture takes from each sample its parameter sets, its first
 * user-data SEI id, any recovery point and its first slice header. Judge weighs that picture
 * against what the RecordingStart has kept, and Take then folds the picture into that state. The
 * state follows the current group from its IDR (picture count, frame numbers or order counts,
 * whether every picture was accounted for), along with the lengths of whole groups, the IDR ids
 * and the sets in use. Judge reads only what earlier pictures left, so it is asked before Take
 * changes it; Restart, Reset, ClearGroups and Gap drop state after a decision or a break. Sets
 * pass between the functions as one string of "length:bytes" records.
 */
#include "media/recording_start.h"

#include <algorithm>
#include <atomic>

namespace {

// Rules in force for RecordingStart, shared across threads; SetRules and Rules only store and load
// it.
std::atomic<unsigned> g_rules{RecordingStart::kAllRules};

bool IsSet(bool hevc, uint8_t first) {
    // The unit type sits in bits 1-6 of the first byte on H.265 and in the low five bits on H.264;
    // sets are VPS, SPS, PPS (32-34) or SPS, PPS (7, 8).
    const uint8_t type = hevc ? uint8_t((first >> 1) & 0x3F) : uint8_t(first & 0x1F);
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool IsSequenceSet(bool hevc, uint8_t first) {
    return hevc ? ((first >> 1) & 0x3F) == 33 : (first & 0x1F) == 7;
}

bool HoldsSequenceSet(bool hevc, const std::vector<std::string>& units) {
    // Empty units are skipped, so u[0] is never read past the end.
    return std::any_of(units.begin(), units.end(),
                       [&](const std::string& u) { return !u.empty() && IsSequenceSet(hevc, uint8_t(u[0])); });
}

// Reads one SEI message's type and length from `at`; false past the end.
bool MessageHead(const uint8_t* payload, size_t size, size_t& at, uint32_t& type, uint32_t& length) {
    // Each 0xFF byte adds 255 and the next other byte ends the field, as SEI codes type and size:
    // FF 05 gives 260. False when either field runs off the end; otherwise `at` is left just past
    // the size.
    type = length = 0;
    while (at < size && payload[at] == 0xFF) type += 255, ++at;
    if (at >= size) return false;
    type += payload[at++];
    while (at < size && payload[at] == 0xFF) length += 255, ++at;
    if (at >= size) return false;
    length += payload[at++];
    return true;
}

}  // namespace

std::string UserDataSeiId(const uint8_t* payload, size_t size) {
    // Only the first message is looked at: type 5 (user data unregistered) with at least 16 bytes
    // gives its 16-byte identifier, anything else an empty string.
    constexpr size_t kId = 16;
    size_t at = 0;
    uint32_t type = 0, length = 0;
    if (!MessageHead(payload, size, at, type, length)) return {};
    // `size - at < kId` keeps the copy inside the payload even when the stated length is larger
    // than what is left.
    if (type != 5 || length < kId || size - at < kId) return {};
    return std::string(reinterpret_cast<const char*>(payload + at), kId);
}

bool SeiHoldsRecoveryPoint(const uint8_t* payload, size_t size) {
    // A length running past the end just ends the loop; a head that cannot be read gives false.
    for (size_t at = 0; at < size;) {
        uint32_t type = 0, length = 0;
        if (!MessageHead(payload, size, at, type, length)) return false;
        // Type 6 is the recovery point message.
        if (type == 6) return true;
        at += length;
    }
    return false;
}

// Parses the records ReadRecordingPicture writes, a decimal length, a colon, then that many bytes:
// "3:abc2:de" gives "abc" and "de".
std::vector<std::string> SetUnits(const std::string& sets) {
    std::vector<std::string> out;
    for (size_t at = 0; at < sets.size();) {
        const size_t colon = sets.find(':', at);
        // Stops at the first malformed record and keeps those before it: no colon, an empty
        // length, more than nine digits (which keeps stoul far from overflow), or a length past
        // the end.
        if (colon == std::string::npos || colon == at || colon - at > 9) break;
        const size_t n = size_t(std::stoul(sets.substr(at, colon - at)));
        if (n > sets.size() - colon - 1) break;
        out.push_back(sets.substr(colon + 1, n));
        at = colon + 1 + n;
    }
    return out;
}

void RecordingStart::SetRules(unsigned rules) { g_rules = rules; }
unsigned RecordingStart::Rules() { return g_rules; }

// binary_search relies on Take storing sets_ sorted; any unit of the picture missing from sets_ is
// a change, while a picture with fewer units than sets_ is not.
bool RecordingStart::SetsDiffer(const RecordingPicture& pic) const {
    std::vector<std::string> units = SetUnits(pic.sets);
    if (!HoldsSequenceSet(reader.Hevc(), units)) return false;
    // Sets in a stream that showed none over two key pictures or more: another encoder's.
    if (sets_.empty()) return keysWithoutSets_ >= 2;
    // The same sets sent again, in any order, are the same.
    return std::any_of(units.begin(), units.end(),
                       [&](const std::string& u) { return !std::binary_search(sets_.begin(), sets_.end(), u); });
}

bool RecordingStart::IdrIdBreaks(const SliceHeader& h) const {
    // The ids of the recording's IDR pictures, each group whole since: an
    // encoder keeps one id, alternates two or counts up. An id none of the
    // ways it showed can come to is a counter begun anew.
    const size_t n = idrIds_.size();
    // Fewer than two kept ids, or a header without one, gives no verdict.
    if (n < 2 || !h.hasIdrId) return false;
    // alternate can only start true when the first two ids differ; each pattern is then tested
    // pair by pair. Example: 3, 4, 5 is counting only, so 6 passes and 0 breaks; 0, 1 fits
    // alternating and counting, so 0 or 2 passes and 5 breaks.
    bool constant = true, alternate = idrIds_[0] != idrIds_[1], counting = true;
    for (size_t i = 1; i < n; ++i) {
        constant = constant && idrIds_[i] == idrIds_[i - 1];
        counting = counting && idrIds_[i] == idrIds_[i - 1] + 1;
        if (i >= 2) alternate = alternate && idrIds_[i] == idrIds_[i - 2] && idrIds_[i] != idrIds_[i - 1];
    }
    // Ids following no pattern, such as 0, 2, 5, say nothing.
    if (!constant && !alternate && !counting) return false;
    if (constant && h.idrId == idrIds_.back()) return false;
    if (alternate && h.idrId == idrIds_[n - 2]) return false;
    if (counting && h.idrId == idrIds_.back() + 1) return false;
    return true;
}

bool RecordingStart::ShortGroup(const RecordingPicture& pic) const {
    const bool hevc = reader.Hevc();
    const SliceHeader& h = pic.header;
    // Only an IDR can end a group short, and on H.264 only one whose order count lsb is 0.
    if (!pic.idr || (!hevc && h.orderLsb != 0)) return false;
    if (!groupFromIdr_ || !groupWhole_ || (hevc && !OrdersWhole())) return false;
    // Example: two or more whole groups, all of 30 pictures, then an IDR after 12 is short;
    // another key picture inside the group is enough by itself.
    const bool fixed = wholeGroups_ >= 2 && shortestGroup_ == longestGroup_;
    return otherKeys_ || (fixed && groupPictures_ < shortestGroup_);
}

RecordingStart::Reason RecordingStart::Why(const RecordingPicture& pic) const {
    // The sets rule looks at any slice picture, even one whose header could not be read; the
    // others need a read first slice of a key picture after the first picture.
    if (!pic.slice) return Reason::kNone;
    if ((rules_ & kSetsDiffer) && SetsDiffer(pic)) return Reason::kSets;
    const SliceHeader& h = pic.header;
    if (!pic.read || !pic.key || !h.firstInPicture || pictures_ == 0) return Reason::kNone;
    // The first picture's user-data id back after at least two key pictures without it.
    if ((rules_ & kInfoSeen) && !pic.info.empty() && pic.info == info_ && keysWithoutInfo_ >= 2) return Reason::kInfo;
    if ((rules_ & kIdrIds) && !reader.Hevc() && pic.idr && groupFromIdr_ && groupWhole_ && IdrIdBreaks(h))
        return Reason::kIdrId;
    if ((rules_ & kGroupHints) && ShortGroup(pic)) return otherKeys_ ? Reason::kOnlyIdr : Reason::kShortGroup;
    return Reason::kNone;
}

RecordingStart::Verdict RecordingStart::Judge(const RecordingPicture& pic) const {
    // With no reason from Why, the first picture's user-data id again before any key picture
    // repeated it is kInfoAgain; fewer than two keys have then gone without it, since two or more
    // would have made Why give kInfo.
    switch (Why(pic)) {
        case Reason::kSets:
        case Reason::kInfo:
        case Reason::kIdrId:
            return Verdict::kNew;
        case Reason::kShortGroup:
        case Reason::kOnlyIdr:
            return Verdict::kMayBegin;
        case Reason::kNone:
            break;
    }
    // The SEI again one key picture on, or two: a stream that sends it so
    // often, or a recording of one or two groups before this one.
    if ((rules_ & kInfoSeen) && pic.slice && pic.read && pic.key && pic.header.firstInPicture && pictures_ > 0 &&
        !pic.info.empty() && pic.info == info_ && !infoRepeats_)
        return Verdict::kInfoAgain;
    return Verdict::kSame;
}

bool RecordingStart::InfoCadenceBreaks(int64_t gap, const std::vector<bool>& later) {
    // Sent every key picture (gap 0) or every second one (gap 1).
    const size_t every = size_t(std::max<int64_t>(gap, 0)) + 1;
    // Each later[k] is matched against every `every`-th key: with gap 1, later must read false,
    // true, false, true; a negative gap counts as 0, every key picture.
    for (size_t k = 0; k < later.size(); ++k)
        if (later[k] != ((k + 1) % every == 0)) return true;
    return false;
}

void RecordingStart::CountOrder(const SliceHeader& h) {
    // Order counts stay below 2^16, so groupOrders_ never holds more than 65536 flags.
    constexpr int64_t kMostOrders = int64_t(1) << 16;
    if (h.orderBits == 0 || h.orderBits > 16) {
        groupWhole_ = false;
        return;
    }
    const int64_t range = int64_t(1) << h.orderBits;
    const int64_t lsb = h.orderLsb, lastLsb = lastOrder_ % range;
    // The lsb is placed in the period of lastOrder_, then moved a period up or down when it
    // wrapped, as the H.265 order count msb is derived: with 4 bits, lastOrder_ 14 and lsb 2 give
    // 14-14+2+16 = 18; lastOrder_ 18 and lsb 15 give 16+15-16 = 15.
    int64_t order = lastOrder_ - lastLsb + lsb;
    if (lsb < lastLsb && lastLsb - lsb >= range / 2) order += range;
    else if (lsb > lastLsb && lsb - lastLsb > range / 2) order -= range;
    if (order < 0 || order >= kMostOrders) {
        groupWhole_ = false;
        return;
    }
    // Later counts go from pictures of the lowest layer that others refer to
    // (not leading pictures).
    if (h.temporalId == 0 && h.reference && (h.unitType < 6 || h.unitType > 9)) lastOrder_ = order;
    if (size_t(order) >= groupOrders_.size()) groupOrders_.resize(size_t(order) + 1);
    // A second picture with the same order count means the group is not one unbroken run.
    if (groupOrders_[size_t(order)]) groupWhole_ = false;
    groupOrders_[size_t(order)] = true;
}

void RecordingStart::LearnSets(const std::string& units) {
    if (units.empty()) return;
    for (const std::string& u : SetUnits(units)) reader.Learn(reinterpret_cast<const uint8_t*>(u.data()), u.size());
    learnt = true;
}

void RecordingStart::UseSets(const std::string& units) {
    // Sets from a header (a reference's) may be another encoder's: they read
    // the slices, and the stream's own first sets are the ones in use. Nor
    // are sets that come after key pictures without any proof then.
    LearnSets(units);
    // INT64_MIN / 4 keeps the count Take increments far below the 2 that SetsDiffer needs, with
    // room to count without overflow, until ClearGroups sets it back to 0.
    keysWithoutSets_ = INT64_MIN / 4;
}

void RecordingStart::Take(const RecordingPicture& pic) {
    LearnSets(pic.sets);
    const bool hevc = reader.Hevc();
    std::vector<std::string> units = SetUnits(pic.sets);
    const bool sequenceSet = HoldsSequenceSet(hevc, units);
    // sets_ is replaced, sorted, only when the picture brings a unit not yet known, so a resend of
    // some known units keeps the full list.
    if (sequenceSet) {
        std::sort(units.begin(), units.end());
        const bool known = std::all_of(units.begin(), units.end(), [&](const std::string& u) {
            return std::binary_search(sets_.begin(), sets_.end(), u);
        });
        if (!known) sets_ = std::move(units);
    }
    if (!pic.slice) return;
    const SliceHeader& h = pic.header;
    if (pic.LaterSlice()) return;
    // The first picture's user-data id is the one later key pictures are compared with; a key
    // picture carrying it marks a repeat and resets the count of keys without it.
    if (pictures_++ == 0) {
        info_ = pic.info;
    } else if (!info_.empty() && pic.key) {
        if (pic.info == info_) infoRepeats_ = true;
        keysWithoutInfo_ = pic.info == info_ ? 0 : keysWithoutInfo_ + 1;
    }
    if (pic.key && !sequenceSet) ++keysWithoutSets_;
    if (pic.idr) {
        // An IDR closes the group before it, which counts toward the shortest and longest only if
        // it began at an IDR, had every picture accounted for and held at least one.
        const bool whole = groupFromIdr_ && groupWhole_ && groupPictures_ > 0 && (!hevc || OrdersWhole());
        if (whole) {
            shortestGroup_ = shortestGroup_ > 0 ? std::min(shortestGroup_, groupPictures_) : groupPictures_;
            longestGroup_ = std::max(longestGroup_, groupPictures_);
            ++wholeGroups_;
        }
        // Ids are followed only over groups whose every picture was counted.
        if (!whole || !pic.read || !h.hasIdrId) idrIds_.clear();
        if (pic.read && h.hasIdrId && h.firstInPicture) idrIds_.push_back(h.idrId);
        groupFromIdr_ = true;
        groupPictures_ = 0;
        references_ = 0;
        groupWhole_ = pic.read;
        otherKeys_ = false;
        // Order count 0 is the IDR's own and is marked taken.
        groupOrders_.assign(1, true);
        lastOrder_ = 0;
    } else {
        // Other key pictures are, on H.265, any key that is not an IDR; on H.264, a picture
        // bringing a sequence set or a recovery point SEI.
        if (hevc ? pic.key : sequenceSet || pic.recovery) otherKeys_ = true;
        // On H.264 frame_num must equal the reference pictures read so far in the group, modulo
        // 2^frameNumBits: after the IDR and one more reference picture the next carries 2. Fields
        // and headers without frame_num bits end the count.
        if (hevc) {
            if (pic.read) CountOrder(h);
            else groupWhole_ = false;
        } else if (!pic.read || h.field || h.frameNumBits == 0 ||
                   h.frameNum != references_ % (uint64_t(1) << h.frameNumBits)) {
            groupWhole_ = false;
        }
    }
    // groupPictures_ and references_ include the IDR itself, since both were zeroed before these
    // lines.
    ++groupPictures_;
    references_ += pic.read && h.reference;
}

// Forgets groups, ids and info, keeping the reader and sets_.
void RecordingStart::ClearGroups() {
    keysWithoutSets_ = 0;
    groupFromIdr_ = groupWhole_ = false;
    groupPictures_ = 0;
    references_ = 0;
    shortestGroup_ = longestGroup_ = wholeGroups_ = 0;
    otherKeys_ = false;
    groupOrders_.clear();
    lastOrder_ = 0;
    info_.clear();
    infoRepeats_ = false;
    keysWithoutInfo_ = 0;
    idrIds_.clear();
    pictures_ = 0;
}

void RecordingStart::Gap() {
    groupWhole_ = false;
    idrIds_.clear();
}

void RecordingStart::Reset() {
    // A reader that learnt sets is replaced by a new one of the same codec.
    if (learnt) reader = SliceHeaderReader(reader.Hevc());
    sets_.clear();
    learnt = false;
    ClearGroups();
}

void RecordingStart::Restart(const RecordingPicture& pic) {
    // A restarting picture that brings a sequence set drops the old sets too; otherwise only group
    // state goes. The picture is then taken as the first.
    if (HoldsSequenceSet(reader.Hevc(), SetUnits(pic.sets))) Reset();
    else ClearGroups();
    Take(pic);
}

RecordingPicture ReadRecordingPicture(const uint8_t* sample, size_t size, RecordingStart& witness) {
    // Units are read in order up to and including the first slice; any after it are not looked at.
    constexpr size_t kSliceStart = 160;
    const bool hevc = witness.reader.Hevc();
    RecordingPicture pic;
    // at + 5 leaves room for the 4-byte length and the unit's first byte; a length under 2 or past
    // the sample ends the walk.
    for (size_t at = 0; at + 5 <= size;) {
        const uint32_t n = uint32_t(sample[at]) << 24 | uint32_t(sample[at + 1]) << 16 |
                           uint32_t(sample[at + 2]) << 8 | sample[at + 3];
        if (n < 2 || n > size - at - 4) break;
        const uint8_t* unit = sample + at + 4;
        const uint8_t type = hevc ? uint8_t((unit[0] >> 1) & 0x3F) : uint8_t(unit[0] & 0x1F);
        if (SliceHeaderReader::IsSlice(hevc, type)) {
            pic.slice = true;
            pic.idr = hevc ? type == 19 || type == 20 : type == 5;
            // On H.265 every type 16-23 is a key picture and 19, 20 are IDR; on H.264 only an IDR
            // (5) is key.
            pic.key = hevc ? type >= 16 && type <= 23 : pic.idr;
            // The header is read only once sets were learnt, and from at most 160 bytes of the
            // unit.
            if (witness.learnt)
                pic.read = witness.reader.Read(unit, std::min<size_t>(n, kSliceStart), pic.header) ==
                           SliceHeaderReader::Status::Read;
            break;
        }
        const size_t head = hevc ? 2 : 1;
        // SEI is type 39 on H.265 and 6 on H.264, its messages after the 2- or 1-byte unit header;
        // recovery points are sought on H.264 only, and the first user-data id found is kept.
        const bool sei = hevc ? type == 39 : type == 6;
        if (sei && n > head) {
            if (!hevc && !pic.recovery) pic.recovery = SeiHoldsRecoveryPoint(unit + head, n - head);
            if (pic.info.empty()) pic.info = UserDataSeiId(unit + head, n - head);
        }
        if (IsSet(hevc, unit[0])) {
            // Sets are learnt at once, so a slice later in the same sample is read with them, and
            // are kept as "length:bytes" for SetUnits.
            witness.reader.Learn(unit, n);
            witness.learnt = true;
            pic.sets += std::to_string(n) + ":" + std::string(reinterpret_cast<const char*>(unit), n);
        }
        at += size_t(n) + 4;
    }
    return pic;
}
