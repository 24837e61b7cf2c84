// Where one raw stream's recording ends and the next begins, by the stream's
// own syntax: the parameter sets its key pictures carry, and the frame
// numbers and order counts of its pictures, read through the sets in use.
#include <algorithm>
#include <string>
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

// Bytes of a slice unit read: more than any header up to its order count holds.
constexpr uint32_t kSliceStart = 160;

// Whether a sets string holds a sequence set: what a key picture's sets
// begin with. A picture set alone before a picture says nothing of the
// recording.
bool HoldsSequenceSet(bool hevc, const std::string& sets) {
    for (size_t at = 0; at < sets.size();) {
        const size_t colon = sets.find(':', at);
        if (colon == std::string::npos || colon + 1 >= sets.size()) break;
        const uint8_t first = uint8_t(sets[colon + 1]);
        if (hevc ? ((first >> 1) & 0x3F) == 33 : (first & 0x1F) == 7) return true;
        at = colon + 1 + size_t(std::stoul(sets.substr(at, colon - at)));
    }
    return false;
}

// Whether an H.264 SEI unit's payload (after its header) holds a recovery
// point (payload type 6) among the messages it begins with.
bool HoldsRecoveryPoint(const uint8_t* payload, size_t size) {
    for (size_t at = 0; at < size;) {
        uint32_t type = 0, length = 0;
        while (at < size && payload[at] == 0xFF) type += 255, ++at;
        if (at >= size) return false;
        type += payload[at++];
        if (type == 6) return true;
        while (at < size && payload[at] == 0xFF) length += 255, ++at;
        if (at >= size) return false;
        length += payload[at++];
        at += length;
    }
    return false;
}

// The id of a user-data SEI (payload type 5, its first message) from the
// payload after the unit's header: its first 16 bytes; "" for another SEI.
std::string UserDataId(const uint8_t* payload, size_t size) {
    constexpr size_t kId = 16;
    size_t at = 0;
    uint32_t type = 0, length = 0;
    while (at < size && payload[at] == 0xFF) type += 255, ++at;
    if (at >= size) return {};
    type += payload[at++];
    while (at < size && payload[at] == 0xFF) length += 255, ++at;
    if (at >= size) return {};
    length += payload[at++];
    if (type != 5 || length < kId || size - at < kId) return {};
    return std::string(reinterpret_cast<const char*>(payload + at), kId);
}

}  // namespace

void CCameraAnalyser::VisitSetUnits(const std::string& sets,
                                    const std::function<void(const uint8_t*, size_t)>& visit) {
    // "length:bytes" one after another.
    for (size_t at = 0; at < sets.size();) {
        const size_t colon = sets.find(':', at);
        if (colon == std::string::npos) break;
        const size_t n = size_t(std::stoul(sets.substr(at, colon - at)));
        if (n > sets.size() - colon - 1) break;
        visit(reinterpret_cast<const uint8_t*>(sets.data() + colon + 1), n);
        at = colon + 1 + n;
    }
}

CCameraAnalyser::RunPicture CCameraAnalyser::ReadRunPicture(uint64_t offset, uint32_t length,
                                                            SliceHeaderReader& reader, bool& learnt) {
    constexpr int kMostUnits = 16;
    constexpr uint32_t kLargestSet = 4096;
    const uint8_t codec = uint8_t(task_.task.streamCode);
    RunPicture pic;
    uint64_t done = 0;
    for (int k = 0; k < kMostUnits && done + 6 <= length; ++k) {
        uint8_t head[6];
        if (!ReadUnitHead(offset + done, head)) break;
        const uint32_t n = ReadBE32(head);
        if (n < 2 || n > length - done - 4) break;
        const uint8_t type = codec == 3 ? uint8_t((head[4] >> 1) & 0x3F) : uint8_t(head[4] & 0x1F);
        const bool set = codec == 3 ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (SliceHeaderReader::IsSlice(codec == 3, type)) {
            pic.slice = true;
            pic.idr = codec == 3 ? type == 19 || type == 20 : type == 5;
            pic.key = codec == 3 ? type >= 16 && type <= 23 : pic.idr;
            // A reader that holds no set reads no slice.
            if (!learnt) break;
            uint8_t start[kSliceStart];
            const uint32_t got = std::min(n, kSliceStart);
            if (!ReadUnitBytes(offset + done + 4, start, int(got))) break;
            pic.read = reader.Read(start, got, pic.header) == SliceHeaderReader::Status::Read;
            break;
        }
        if (codec != 3 && type == 6 && !pic.recovery) {
            uint8_t payload[32];
            const uint32_t got = std::min<uint32_t>(n - 1, sizeof payload);
            pic.recovery = ReadUnitBytes(offset + done + 5, payload, int(got)) && HoldsRecoveryPoint(payload, got);
        }
        if (codec != 3 && type == 6 && pic.info.empty()) {
            uint8_t payload[32];
            const uint32_t got = std::min<uint32_t>(n - 1, sizeof payload);
            if (ReadUnitBytes(offset + done + 5, payload, int(got))) pic.info = UserDataId(payload, got);
        }
        if (set && n <= kLargestSet) {
            std::string unit(n, '\0');
            if (!ReadAt(offset + done + 4, reinterpret_cast<uint8_t*>(unit.data()), int32_t(n))) break;
            reader.Learn(reinterpret_cast<const uint8_t*>(unit.data()), n);
            learnt = true;
            pic.sets += std::to_string(n) + ":" + unit;
        }
        done += uint64_t(n) + 4;
    }
    return pic;
}

std::string CCameraAnalyser::SetsBefore(uint64_t end, uint64_t from, bool* recovery, std::string* info) {
    constexpr uint32_t kLargestSet = 512;
    constexpr uint32_t kLargestInfo = 2048;
    constexpr size_t kShortSei = 32;
    constexpr int kMostSets = 3;
    const bool hevc = task_.task.streamCode == 3;
    if (end <= from) return {};
    const uint64_t window = kMostSets * (kLargestSet + 4) + (info ? kLargestInfo + 4 : 0);
    const uint64_t start = std::max(from, end - std::min<uint64_t>(end, window));
    std::vector<uint8_t> bytes(size_t(end - start));
    if (bytes.empty() || !ReadAt(start, bytes.data(), int32_t(bytes.size()))) return {};
    std::vector<std::string> units;  // last first
    for (size_t at = bytes.size(); int(units.size()) < kMostSets;) {
        // The shortest unit behind a 4-byte length that ends at `at` and is a set.
        size_t found = 0;
        bool point = false;
        std::string id;
        for (size_t n = 2; n <= (info ? kLargestInfo : kLargestSet) && n + 4 <= at; ++n) {
            const uint8_t type = hevc ? uint8_t((bytes[at - n] >> 1) & 0x3F) : uint8_t(bytes[at - n] & 0x1F);
            const bool set = n <= kLargestSet && (hevc ? type >= 32 && type <= 34 : type == 7 || type == 8);
            point = !hevc && type == 6 && recovery && n <= kShortSei && (bytes[at - n] & 0x80) == 0 &&
                    HoldsRecoveryPoint(&bytes[at - n + 1], n - 1);
            const bool sei = info && info->empty() && !hevc && type == 6 && (bytes[at - n] & 0x80) == 0 &&
                             ReadBE32(&bytes[at - n - 4]) == n;
            id = sei ? UserDataId(&bytes[at - n + 1], n - 1) : std::string();
            if ((set || point || !id.empty()) && ReadBE32(&bytes[at - n - 4]) == n) {
                found = n;
                break;
            }
        }
        if (found == 0) break;
        if (point) *recovery = true;
        else if (!id.empty()) *info = id;
        else units.emplace_back(reinterpret_cast<const char*>(&bytes[at - found]), found);
        at -= found + 4;
    }
    std::string sets;
    for (auto u = units.rbegin(); u != units.rend(); ++u) sets += std::to_string(u->size()) + ":" + *u;
    return sets;
}

bool CCameraAnalyser::StreamSyntax::Restarts(const RunPicture& pic) const {
    if (!pic.slice) return false;
    const bool hevc = reader.Hevc();
    // Sets that differ from those in use, or sets in a stream that showed
    // none over two key pictures or more: another encoder's.
    if (HoldsSequenceSet(hevc, pic.sets) && (sets.empty() ? keysWithoutSets >= 2 : pic.sets != sets))
        return true;
    // The rest is read at an IDR picture (its order count at 0 where it
    // carries one; a picture's later slices say nothing) after a group whose
    // every picture was counted from its own IDR picture: by the frame
    // numbers, and on H.265 by the order counts. A count not read, or one
    // that skips or repeats, confirms nothing.
    const SliceHeader& h = pic.header;
    if (!pic.read || !pic.idr || !h.firstInPicture || (!hevc && h.orderLsb != 0)) return false;
    // The encoder's own SEI that began the recording, again after two IDR
    // pictures or more without it, in a stream that wrote it nowhere else:
    // the encoder began anew (a stream that repeats it, before every IDR
    // picture or every second one, shows that before this).
    if (!pic.info.empty() && pic.info == info && !infoRepeats && idrsWithoutInfo >= 2) return true;
    if (!groupFromIdr || !groupWhole || (hevc && !OrdersWhole())) return false;
    // An encoder that keys by CRA or refresh pictures writes one IDR
    // picture a recording; or the IDR picture ends a group short of the
    // fixed interval the whole groups before it showed: the encoder began anew.
    return otherKeys || (FixedInterval() && groupPictures < shortestGroup);
}

bool CCameraAnalyser::StreamSyntax::FixedInterval() const {
    return wholeGroups >= 2 && shortestGroup == longestGroup;
}

bool CCameraAnalyser::StreamSyntax::OrdersWhole() const {
    return groupOrders.size() == size_t(groupPictures);
}

void CCameraAnalyser::StreamSyntax::CountOrder(const SliceHeader& h) {
    constexpr int64_t kMostOrders = int64_t(1) << 16;
    if (h.orderBits == 0 || h.orderBits > 16) {
        groupWhole = false;
        return;
    }
    const int64_t range = int64_t(1) << h.orderBits;
    const int64_t lsb = h.orderLsb, lastLsb = lastOrder % range;
    int64_t order = lastOrder - lastLsb + lsb;
    if (lsb < lastLsb && lastLsb - lsb >= range / 2) order += range;
    else if (lsb > lastLsb && lsb - lastLsb > range / 2) order -= range;
    if (order < 0 || order >= kMostOrders) {
        groupWhole = false;
        return;
    }
    // Later counts go from pictures of the lowest layer that others refer to
    // (not leading pictures).
    if (h.temporalId == 0 && h.reference && (h.unitType < 6 || h.unitType > 9)) lastOrder = order;
    if (size_t(order) >= groupOrders.size()) groupOrders.resize(size_t(order) + 1);
    if (groupOrders[size_t(order)]) groupWhole = false;
    groupOrders[size_t(order)] = true;
}

void CCameraAnalyser::StreamSyntax::LearnSets(const std::string& units) {
    if (units.empty()) return;
    VisitSetUnits(units, [&](const uint8_t* unit, size_t n) { reader.Learn(unit, n); });
    learnt = true;
}

void CCameraAnalyser::StreamSyntax::Take(const RunPicture& pic) {
    LearnSets(pic.sets);
    const bool hevc = reader.Hevc();
    const bool sequenceSet = HoldsSequenceSet(hevc, pic.sets);
    if (sequenceSet) sets = pic.sets;
    if (!pic.slice) return;
    const SliceHeader& h = pic.header;
    if (pic.LaterSlice()) return;
    if (pictures++ == 0) {
        info = pic.info;
    } else if (!info.empty()) {
        if (pic.info == info) infoRepeats = true;
        if (pic.idr) idrsWithoutInfo = pic.info == info ? 0 : idrsWithoutInfo + 1;
    }
    if (pic.key && !sequenceSet) ++keysWithoutSets;
    if (pic.idr) {
        if (groupFromIdr && groupWhole && groupPictures > 0 && (!hevc || OrdersWhole())) {
            shortestGroup = shortestGroup > 0 ? std::min(shortestGroup, groupPictures) : groupPictures;
            longestGroup = std::max(longestGroup, groupPictures);
            ++wholeGroups;
        }
        groupFromIdr = true;
        groupPictures = 0;
        references = 0;
        groupWhole = pic.read;
        otherKeys = false;
        groupOrders.assign(1, true);
        lastOrder = 0;
    } else {
        if (hevc ? pic.key : sequenceSet || pic.recovery) otherKeys = true;
        if (hevc) {
            if (pic.read) CountOrder(h);
            else groupWhole = false;
        } else if (!pic.read || h.field || h.frameNumBits == 0 ||
                   h.frameNum != references % (uint64_t(1) << h.frameNumBits)) {
            groupWhole = false;
        }
    }
    ++groupPictures;
    references += pic.read && h.reference;
}

void CCameraAnalyser::StreamSyntax::ClearGroups() {
    keysWithoutSets = 0;
    groupFromIdr = groupWhole = false;
    groupPictures = 0;
    references = 0;
    shortestGroup = longestGroup = wholeGroups = 0;
    otherKeys = false;
    groupOrders.clear();
    lastOrder = 0;
    info.clear();
    infoRepeats = false;
    idrsWithoutInfo = 0;
    pictures = 0;
}

void CCameraAnalyser::StreamSyntax::Reset() {
    if (learnt) reader = SliceHeaderReader(reader.Hevc());
    sets.clear();
    learnt = false;
    ClearGroups();
}

void CCameraAnalyser::StreamSyntax::Restart(const RunPicture& pic) {
    if (HoldsSequenceSet(reader.Hevc(), pic.sets)) Reset();
    else ClearGroups();
    Take(pic);
}
