// Where one raw stream's recording ends and the next begins, by the stream's
// own syntax: the parameter sets its key pictures carry, and the frame
// numbers and order counts of its pictures, read through the sets in use.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

// Bytes of a slice unit read: more than any header up to its order count holds.
constexpr uint32_t kSliceStart = 160;

// Whether a unit whose type is a set's is one: its header as the codec writes
// a set's (forbidden bit clear; H.264 a reference's priority, H.265 layer 0
// and a temporal id) and its fields read. Other bytes that end in such a type
// (sound between two pictures) are no set.
bool ReadsAsSet(bool hevc, const uint8_t* nal, size_t n) {
    if (n < (hevc ? 3u : 2u) || (nal[0] & 0x80) != 0) return false;
    if (hevc ? ((nal[0] & 1) != 0 || (nal[1] & 0xF8) != 0 || (nal[1] & 7) == 0) : (nal[0] & 0x60) == 0) return false;
    SliceHeaderReader check(hevc);
    return check.Learn(nal, n);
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
            pic.recovery = ReadUnitBytes(offset + done + 5, payload, int(got)) && SeiHoldsRecoveryPoint(payload, got);
        }
        // The encoder's own SEI: H.264 type 6, H.265 prefix type 39.
        const uint32_t seiHead = codec == 3 ? 2 : 1;
        if ((codec == 3 ? type == 39 : type == 6) && pic.info.empty() && n > seiHead) {
            uint8_t payload[32];
            const uint32_t got = std::min<uint32_t>(n - seiHead, sizeof payload);
            if (ReadUnitBytes(offset + done + 4 + seiHead, payload, int(got))) pic.info = UserDataSeiId(payload, got);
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

std::string CCameraAnalyser::SetsBefore(uint64_t end, uint64_t from, bool* recovery, std::string* info,
                                        uint64_t* unitsFrom) {
    if (unitsFrom) *unitsFrom = end;
    constexpr uint32_t kLargestSet = 512;
    // x265's SEI holds its whole option string.
    const uint32_t kLargestInfo = task_.task.streamCode == 3 ? 4096 : 2048;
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
            const bool set = n <= kLargestSet && (hevc ? type >= 32 && type <= 34 : type == 7 || type == 8) &&
                             ReadBE32(&bytes[at - n - 4]) == n && ReadsAsSet(hevc, &bytes[at - n], n);
            point = !hevc && type == 6 && recovery && n <= kShortSei && (bytes[at - n] & 0x80) == 0 &&
                    SeiHoldsRecoveryPoint(&bytes[at - n + 1], n - 1);
            const size_t head = hevc ? 2 : 1;
            const bool sei = info && info->empty() && type == (hevc ? 39 : 6) && n > head && (bytes[at - n] & 0x80) == 0 &&
                             ReadBE32(&bytes[at - n - 4]) == n;
            id = sei ? UserDataSeiId(&bytes[at - n + head], n - head) : std::string();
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
        if (unitsFrom) *unitsFrom = start + at;
    }
    std::string sets;
    for (auto u = units.rbegin(); u != units.rend(); ++u) sets += std::to_string(u->size()) + ":" + *u;
    return sets;
}


bool CCameraAnalyser::InfoCadenceBreaks(const StreamSyntax& syntax, int64_t at, uint64_t after, uint64_t joinGap) {
    // The key pictures that tell: one on for a SEI sent every key picture,
    // two for every second one. Records are looked at up to where the
    // stream's runs stop following each other.
    constexpr int kMostRecords = 8192;
    const size_t needed = size_t(syntax.InfoGap()) + 1;
    std::vector<bool> later;
    StreamSyntax scratch(syntax.reader.Hevc());
    scratch.reader = syntax.reader;
    scratch.learnt = syntax.learnt;
    uint64_t end = after;
    int records = 0;
    bool stop = false;
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, at, pos001_, kFragmentRecordSize, 256,
                     [&](int64_t, const uint8_t* b) {
                         const FragmentRecord all = FragmentRecord::Unpack(b);
                         FragmentRecord r{all.kind, all.offset, all.length};
                         for (uint32_t k = 0; k <= all.repeat && !stop; ++k, r.offset += all.length) {
                             if (r.offset < end) continue;  // the runs up to the one asked about
                             if (++records > kMostRecords || r.offset > end + joinGap) {
                                 stop = true;
                                 break;
                             }
                             // A copy of a listed file's start is that file's: its key
                             // pictures tell nothing of this stream.
                             uint64_t original = 0;
                             uint64_t copy = r.kind == 1 ? CopyOfFileHeadEnd(r.offset, original) : 0;
                             if (r.kind == 1 && copy == 0) copy = CopyOfStreamHeadEnd(r.offset, original);
                             if (copy > 0) {
                                 end = copy;
                                 continue;
                             }
                             if (r.kind == 1) {
                                 std::string info;
                                 bool recovery = false;
                                 const std::string before = SetsBefore(r.offset, end, &recovery, &info);
                                 scratch.LearnSets(before);
                                 RunPicture pic = ReadRunPicture(r.offset, r.length, scratch.reader, scratch.learnt);
                                 if (pic.info.empty()) pic.info = info;
                                 if (pic.slice && pic.key && !pic.LaterSlice()) later.push_back(!pic.info.empty());
                             }
                             end = r.offset + r.length;
                             stop = later.size() >= needed;
                         }
                         return !stop;
                     });
    return syntax.InfoCadenceBreaks(later);
}

void CCameraAnalyser::MayBeginLine(uint64_t streamStart, const StreamSyntax& syntax, const RunPicture& pic,
                                   uint64_t offset) {
    const int64_t picture = syntax.Pictures();
    std::string when;
    const SequenceFacts* s = syntax.reader.Sequence(pic.header.sequenceSet);
    if (s && s->timing.Known()) {
        char text[48];
        std::snprintf(text, sizeof text, " (%.2f s)",
                      double(picture) * double(s->timing.duration) / double(s->timing.timeScale));
        when = text;
    }
    const std::string why = syntax.Why(pic) == StreamSyntax::Reason::kOnlyIdr
                                ? "an IDR picture in a stream keyed by other key pictures"
                                : "an IDR picture ends a group shorter than the groups before it";
    task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Rebuild",
                     "Raw stream at byte " + std::to_string(streamStart) + ": another recording may begin at its picture " +
                         std::to_string(picture) + when + ", byte " + std::to_string(offset) + ": " + why +
                         "; a camera keyed by time or a forced key picture does the same, so it is kept as one stream");
}
