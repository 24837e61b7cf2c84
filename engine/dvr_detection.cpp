/*
 * Guesses which DVR family wrote a source by counting, per VideoType, the offsets where each
 * family's probe reports a key frame. DetectDvrSystem opens the source in a separate CTaskEngine.
 * With no range given, it reads superblock signatures into flags and then samples five windows
 * spread over the selection; otherwise it scans the given range in 1 MiB steps. HitCounter pairs
 * each slot of kFrameProbeSlotOrder with the type at the same index of kCountedType, so both
 * arrays must keep the same order. FoldDetectionHits turns the per-type counts into
 * detectionResults, ordered by count.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kRangeStep = 0x100000;
constexpr int32_t kSlack = 512;
constexpr int kGenericType = 51;

// The type each probed slot counts, in the order of kFrameProbeSlotOrder.
constexpr std::array<int, 41> kCountedType = {1,  2,  3,  6,  8,  10, 11, 12, 13, 14, 15, 16, 9,  18,
                                              22, 23, 24, 25, 26, 27, 28, 29, 45, 31, 33, 35, 36, 37,
                                              38, 39, 40, 41, 42, 43, 44, 46, 47, 48, 49, 50, 51};

// For this slot, a table without a factory still gets probed, using IsTpLinkNewFrame instead of an
// analyser object.
constexpr int kTpLinkNewSlot = 17;

// The flag that stops the counting of a type; 0 for none.
uint32_t StopFlagOf(int type) {
    // A type that has no flag is never skipped by HitCounter.
    switch (type) {
    case 1: return CTaskEngine::kDetectBrainair;
    case 2: return CTaskEngine::kDetectHikvisio;
    case 3: return CTaskEngine::kDetectCqfs;
    case 8: return CTaskEngine::kDetectWfsExt1;
    case 10: return CTaskEngine::kDetectWfs04;
    case 11: return CTaskEngine::kDetectJvbk1024;
    case 12: return CTaskEngine::kDetectJvbk512;
    case 13: return CTaskEngine::kDetectUwar256M;
    case 14: return CTaskEngine::kDetectUwar128K;
    default: return 0;
    }
}

bool IsTpLinkNewFrame(const uint8_t* p, int32_t available) {
    // Byte 0x1C is the last one read, so at least 0x1D bytes are needed.
    if (available < 0x1D) return false;
    const uint32_t length = ReadLE32(p + 8);
    if (length < 9 || length > 0x200000 || ReadLE32(p + 0x18) != 0x01000000u) return false;
    const uint8_t b = p[0x1C];
    // The byte is tried as both header layouts. For example, 0x40 gives hevc 32 and is accepted;
    // 0x65 gives avc 5 (and hevc 50) and is accepted.
    const int hevc = (b >> 1) & 0x3F, avc = b & 0x1F;
    return hevc == 32 || hevc == 33 || hevc == 34 || avc == 5 || avc == 7 || avc == 8;
}

uint32_t JvbkFlag(const uint8_t* p) {
    // Any value at 0x2C other than 512 or 1024 yields no flag, even when the signature matches.
    if (std::memcmp(p, "jvbk", 4) != 0) return 0;
    const uint32_t v = ReadLE32(p + 0x2C);
    if (v == 512) return CTaskEngine::kDetectJvbk512;
    return v == 1024 ? uint32_t(CTaskEngine::kDetectJvbk1024) : 0u;
}

// Runs every probe once at one offset and adds its key-frame hits.
class HitCounter {
public:
    // The rows are fixed here once per detection. The slot table may be null, in which case the
    // kTpLinkNewSlot row always uses the built-in test.
    HitCounter(CTaskEngine& probe, uint32_t flags) : flags_(flags) {
        const AnalyserSlotTable* table = probe.SlotTable();
        for (size_t k = 0; k < kFrameProbeSlotOrder.size(); ++k) {
            const int slot = kFrameProbeSlotOrder[k];
            const int type = kCountedType[k];
            // Type 3 is kept even when its flag is set, because Add reroutes its hits to types 5
            // or 4.
            if ((StopFlagOf(type) & flags) && type != 3) continue;  // Dahua frames go to CQFS below
            if (slot == kTpLinkNewSlot && !(table && (*table)[slot].make)) {
                rows_.push_back({nullptr, type});
                continue;
            }
            CDvrAnalyser* a = probe.SlotObject(slot, true);
            if (a && a->HasFrameProbe()) rows_.push_back({a, type});
        }
    }

    // Every row is tried at every offset, so one offset can score hits for several types.
    void Count(uint64_t offset, const uint8_t* bytes, int32_t available) {
        for (const Row& r : rows_) {
            bool key = false;
            if (!r.analyser) {
                key = IsTpLinkNewFrame(bytes, available);
            } else {
                FrameProbeResult out;
                r.analyser->ProbeFrame(out, offset, bytes, available);
                key = out.kind == 1;
            }
            if (key) Add(r.type);
        }
    }

    // Example: a type-3 hit with kDetectCqfs set counts as type 5 only. With only kDetectDhfs set,
    // it counts once for type 3 and once for type 4. With both flags set, the rewrite to 5 comes
    // first, so no type-4 hit is added.
    void Add(int type) {
        // Frames of the shared Dahua probe on a CQFS or DHFS volume belong to those types.
        if (type == 3 && (flags_ & CTaskEngine::kDetectCqfs)) type = 5;
        ++hits[type];
        if (type == 3 && (flags_ & CTaskEngine::kDetectDhfs)) ++hits[4];
    }

    // Keyed by type. DetectDvrSystem also creates entries with a count of 0 through operator[],
    // and these still reach FoldDetectionHits.
    std::map<int, int> hits;

private:
    struct Row {
        CDvrAnalyser* analyser;
        int type;
    };
    uint32_t flags_;
    std::vector<Row> rows_;
};

}  // namespace

uint32_t CTaskEngine::ProbeSuperblocks(CTaskEngine& probe, const DeviceSelection& sel) {
    const int64_t s = sel.startSector * 512;
    uint32_t flags = 0;
    std::vector<uint8_t> a(1024, 0), b(1024, 0);
    // The buffer is zero-filled before each read and ReadSource's result is not checked, so a
    // short or failed read compares as zeros.
    auto read = [&](int64_t at, std::vector<uint8_t>& into) {
        std::fill(into.begin(), into.end(), 0);
        probe.ReadSource(at, into.data(), int32_t(into.size()));
    };
    read(s, a);
    if (std::memcmp(a.data() + 0x210, "HIKVISIO", 8) == 0) flags |= kDetectHikvisio;
    if (std::memcmp(a.data() + 8, "Brainair", 8) == 0) flags |= kDetectBrainair;
    if (std::memcmp(a.data(), "CQFS", 4) == 0) flags |= kDetectCqfs;
    static const uint8_t kWfs04[8] = {'W', 'F', 'S', '0', '.', '4', 0, 0};
    // The WFS0.4 signature is checked first. The jvbk test of the first block runs only when
    // neither WFS signature matched.
    if (std::memcmp(a.data(), kWfs04, 8) == 0)
        flags |= kDetectWfs04;
    else if (std::memcmp(a.data(), "WFS_EXT1", 8) == 0)
        flags |= kDetectWfsExt1;
    else
        flags |= JvbkFlag(a.data());
    read(s + 0x2000000, b);
    // A second jvbk block, 0x2000000 bytes into the selection, can add its flag whatever the first
    // block held.
    flags |= JvbkFlag(b.data());
    // The 0x20000 block is tried first; the 0x10000000 block is read only when the first lacks the
    // 0x5050 mark, so at most one uwar flag is set.
    if (std::memcmp(a.data() + 12, "uwar", 4) == 0) {
        read(s + 0x20000, b);
        if (ReadLE16(b.data()) == 0x5050) {
            flags |= kDetectUwar128K;
        } else {
            read(s + 0x10000000, b);
            if (ReadLE16(b.data()) == 0x5050) flags |= kDetectUwar256M;
        }
    }
    // The Dahua superblock (signature 0x55AA55AA at 328, 0x4400 in) of a DHFS volume.
    read(s + 0x4400, b);
    if (ReadLE32(b.data() + 328) == 0x55AA55AAu) flags |= kDetectDhfs;
    return flags;
}

std::vector<DvrDetectionResult> CTaskEngine::FoldDetectionHits(const std::map<int, int>& hits) {
    std::vector<DvrDetectionResult> out;
    for (const auto& [type, n] : hits) {
        int listed = type;
        // The generic type is listed as 51 plus the distance of its count from 51, modulo 46. For
        // example, 60 hits list as 60 and 10 hits list as 92, so listings range from 51 to 96.
        if (type == kGenericType) listed = kGenericType + int((n > 51 ? int64_t(n) - 51 : 51 - int64_t(n)) % 46);
        const DvrDetectionResult r{n, listed};
        // upper_bound keeps the list ascending by hits. Among equal counts, a later (higher) type
        // goes after earlier ones.
        auto at = std::upper_bound(out.begin(), out.end(), r,
                                   [](const DvrDetectionResult& x, const DvrDetectionResult& y) { return x.hits < y.hits; });
        out.insert(at, r);
    }
    return out;
}

void CTaskEngine::DetectDvrSystem(const DeviceSelection& sel, int64_t start, int64_t length) {
    detectionResults.clear();
    auto send = [this](uint8_t kind, int64_t value) {
        status.kind = kind;
        status.value = value;
        SendStatus();
    };
    // A separate engine holds the read-only handle and the analyser objects, so the
    // open task's source, store and analysers stay as they are.
    CTaskEngine probe(slotTable_);
    probe.settings = settings;
    probe.head.sourceDevice = sel.source;
    probe.head.startOffset = sel.startSector * 512;
    probe.head.length = sel.sectorCount * 512;
    probe.head.selectionOffset = sel.startSector * 512;
    if (sel.source) OpenSourceDevice(probe.source, *sel.source, GENERIC_READ);
    // detectionResults stays empty on this path, because it was cleared before the device was
    // opened.
    if (!sel.source || probe.source.status != kSourceOk) {
        status.kind = kStatusLog;
        status.text = "Failed to access the source device";
        SendStatus();
        return;
    }
    probe.CreateAllAnalysers();
    std::map<int, int> hits;
    // A negative start or a length below 1 selects the whole-selection sampling; otherwise only
    // the given byte range is scanned.
    if (start < 0 || length < 1) {
        send(10, 6);
        const uint32_t flags = ProbeSuperblocks(probe, sel);
        HitCounter counter(probe, flags);
        // operator[] creates a zero entry, so a signature type appears in the results even without
        // frame hits.
        if (flags & kDetectCqfs) counter.hits[5];
        if ((flags & kDetectDhfs) && !(flags & kDetectCqfs)) counter.hits[4];
        const int64_t s = sel.startSector * 512;
        // The selection is split into sevenths, and windows start at the first five boundaries.
        // For example, 7000 sectors give d = 512000, so windows start 512000 to 2560000 bytes in.
        const int64_t d = std::max<int64_t>(sel.sectorCount, 0) * 512 / 7;
        // The window is clamped to 1 byte through 2 MiB, whatever detectionSampleWindow holds.
        const int64_t window = std::clamp<int64_t>(detectionSampleWindow, 1, 0x200000);
        std::vector<uint8_t> buffer(size_t(window + kSlack));
        for (int k = 1; k <= 5; ++k) {
            const int64_t base = s + k * d;
            std::fill(buffer.begin(), buffer.end(), 0);
            probe.ReadSource(base, buffer.data(), int32_t(buffer.size()));
            // A probe near the window's end reads its header from the slack behind it.
            for (int64_t i = 0; i < window && !StopRequested(); ++i)
                counter.Count(uint64_t(base + i), buffer.data() + i, int32_t(window + kSlack - i));
            // Progress runs from 2 to 6, out of the total of 6 sent above.
            send(11, k + 1);
            if (StopRequested()) break;
        }
        // A signature alone proposes its type.
        for (int t : {4, 5})
            if (auto it = counter.hits.find(t); it != counter.hits.end() && it->second == 0) it->second = 1;
        hits = std::move(counter.hits);
    } else {
        // The total announced is the range in whole MiB, and each step reports one more.
        send(10, length / 1048576);
        HitCounter counter(probe, 0);
        std::vector<uint8_t> buffer(size_t(kRangeStep + kSlack));
        int64_t done = 0;
        for (int64_t off = start; off < start + length; off += kRangeStep) {
            std::fill(buffer.begin(), buffer.end(), 0);
            // The read never passes the range's end. Buffer bytes beyond it stay zero, yet Count
            // is still told they are available.
            probe.ReadSource(off, buffer.data(), int32_t(std::min<int64_t>(start + length - off, kRangeStep + kSlack)));
            // The last step probes only the offsets inside the range.
            const int64_t probed = std::min<int64_t>(kRangeStep, start + length - off);
            for (int64_t i = 0; i < probed && !StopRequested(); ++i)
                counter.Count(uint64_t(off + i), buffer.data() + i, int32_t(kRangeStep + kSlack - i));
            send(11, ++done);
            if (StopRequested()) break;
        }
        hits = std::move(counter.hits);
    }
    // The analysers are deleted and the results folded before the source handle closes. A final
    // status value of 0 marks the end.
    probe.DeleteAnalysers();
    detectionResults = FoldDetectionHits(hits);
    CloseSourceDevice(probe.source);
    send(11, 0);
}
