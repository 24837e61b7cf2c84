// Where one raw stream's recording ends and the next begins, by the stream's
// own syntax: the parameter sets its key pictures carry, and the frame
// numbers of its pictures, read through the sets in use.
#include <algorithm>
#include <string>
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "common/rbsp_bits.h"
#include "common/sequence_set.h"

namespace {

// The units of a sets string ("length:bytes" one after another).
std::vector<std::pair<const uint8_t*, size_t>> SetUnits(const std::string& sets) {
    std::vector<std::pair<const uint8_t*, size_t>> units;
    for (size_t at = 0; at < sets.size();) {
        const size_t colon = sets.find(':', at);
        if (colon == std::string::npos) break;
        const size_t n = size_t(std::stoul(sets.substr(at, colon - at)));
        if (n > sets.size() - colon - 1) break;
        units.emplace_back(reinterpret_cast<const uint8_t*>(sets.data() + colon + 1), n);
        at = colon + 1 + n;
    }
    return units;
}

// The H.264 sequence set that each picture set of `sets` names, by the
// picture set's id.
std::vector<std::pair<uint32_t, SequenceFacts>> SequencesByPictureSet(const std::string& sets) {
    std::vector<std::pair<uint32_t, SequenceFacts>> out;
    const auto units = SetUnits(sets);
    for (const auto& [p, n] : units) {
        if (n < 2 || (p[0] & 0x1F) != 8) continue;
        RbspBits b(Rbsp(p, n, 1, 8));
        const uint32_t id = b.Ue(), spsId = b.Ue();
        if (b.overrun) continue;
        for (const auto& [q, m] : units) {
            SequenceFacts f;
            if ((q[0] & 0x1F) == 7 && ReadSequenceFacts(2, q, m, f) && f.id == int(spsId)) out.emplace_back(id, f);
        }
    }
    return out;
}

// The frame number of an H.264 slice, read through the sequence set its
// picture set names: -1 where that is not among `sequences`, or its pictures
// are coded as fields (whose frame numbers count frames, not the units read).
int64_t SliceFrameNum(const uint8_t* nal, size_t size, const std::vector<std::pair<uint32_t, SequenceFacts>>& sequences,
                      uint32_t& bits) {
    RbspBits b(Rbsp(nal, size, 1, 24));
    b.Ue();  // first_mb_in_slice
    b.Ue();  // slice_type
    const uint32_t pps = b.Ue();
    const SequenceFacts* sps = nullptr;
    for (const auto& [id, f] : sequences)
        if (id == pps) sps = &f;
    if (b.overrun || !sps || !sps->progressive || sps->frameNumBits == 0) return -1;
    if (sps->separatePlanes) b.U(2);
    const uint32_t frameNum = b.U(int(sps->frameNumBits));
    if (b.overrun) return -1;
    bits = sps->frameNumBits;
    return frameNum;
}

}  // namespace

CCameraAnalyser::RunPicture CCameraAnalyser::ReadRunPicture(uint64_t offset, uint32_t length,
                                                            const std::string& setsInUse) {
    constexpr int kMostUnits = 16;
    constexpr uint32_t kLargestSet = 4096;
    constexpr int kSliceStart = 32;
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
        const bool slice = codec == 3 ? type < 32 : type >= 1 && type <= 5;
        if (slice) {
            pic.slice = true;
            pic.idr = codec == 2 && type == 5;
            pic.reference = codec == 2 && (head[4] & 0x60) != 0;
            if (codec != 2) break;
            uint8_t start[kSliceStart] = {};
            const int got = int(std::min<uint32_t>(n, kSliceStart));
            const std::string& sets = pic.sets.empty() ? setsInUse : pic.sets;
            if (sets != setsRead_.first) setsRead_ = {sets, SequencesByPictureSet(sets)};
            if (ReadUnitBytes(offset + done + 4, start, got))
                pic.frameNum = SliceFrameNum(start, size_t(got), setsRead_.second, pic.frameNumBits);
            break;
        }
        if (set && n <= kLargestSet) {
            std::string unit(n, '\0');
            if (!ReadAt(offset + done + 4, reinterpret_cast<uint8_t*>(unit.data()), int32_t(n))) break;
            pic.sets += std::to_string(n) + ":" + unit;
        }
        done += uint64_t(n) + 4;
    }
    return pic;
}

bool CCameraAnalyser::StreamSyntax::Restarts(const RunPicture& pic) const {
    if (!pic.slice) return false;
    // Sets that differ from those in use, or sets in a stream that showed
    // none over two key pictures or more: another encoder's.
    if (!pic.sets.empty() && (sets.empty() ? keysWithoutSets >= 2 : pic.sets != sets)) return true;
    // An IDR picture that ends a group short of every whole group before it,
    // the frame numbers counting each picture of that group: the encoder
    // began anew. A frame number not read, or one that skips, confirms nothing.
    return pic.idr && pic.frameNum == 0 && groupWhole && shortestGroup > 0 && groupPictures < shortestGroup;
}

void CCameraAnalyser::StreamSyntax::Take(const RunPicture& pic) {
    if (!pic.sets.empty()) sets = pic.sets;
    if (!pic.slice) return;
    if (pic.idr) {
        if (groupFromIdr && groupWhole && groupPictures > 0)
            shortestGroup = shortestGroup > 0 ? std::min(shortestGroup, groupPictures) : groupPictures;
        if (pic.sets.empty()) ++keysWithoutSets;
        groupFromIdr = true;
        groupPictures = 0;
        references = 0;
        groupWhole = pic.frameNum == 0;
    } else if (pic.frameNum < 0 || pic.frameNumBits == 0 ||
               uint64_t(pic.frameNum) != references % (uint64_t(1) << pic.frameNumBits)) {
        groupWhole = false;
    }
    ++groupPictures;
    references += pic.reference;
}
