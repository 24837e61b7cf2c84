// Grades that follow the bytes a file loses to another: sound a rebuilt file
// counted as placed, lying in the bytes of a file whole on the card, is not
// its own.
#include <algorithm>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_owned_ranges.h"
#include "camera/engine/camera_records.h"
#include "camera/engine/camera_task_engine.h"

// Keeps files whose samples were counted as placed, so their grades can be lowered once every
// record is written. KeepGrade and KeepFastGrade each store the record's position, its certain and
// total counts, the span its header and located bytes cover, and the source ranges of its counted
// samples; a file without such ranges is not kept. GradeOthersBytes must run after all records are
// written: it collects every owned range, counts the counted ranges another owner overlaps,
// regrades with GradeOf, rewrites a record only when its class changes, then empties the list.
void CCameraAnalyser::KeepGrade(int64_t record, const FileRecord& r, uint64_t certain, uint64_t total,
                                const std::vector<uint64_t>& countedOther) {
    GradedFile g;
    g.record = record;
    g.head = r;
    g.head.samples.clear();
    g.entries = r.samples.size();
    g.certain = certain;
    g.total = total;
    g.from = r.moovOffset;
    g.to = r.moovOffset + r.moovSize;
    // Sorted so each sample's file offset is found by binary search.
    std::vector<uint64_t> counted = countedOther;
    std::sort(counted.begin(), counted.end());
    for (const RebuiltSampleEntry& e : r.samples) {
        if (e.sourceOffset == kSampleNotLocated || e.size == 0) continue;
        // The span grows from the header to cover every located sample; it decides whether an
        // overlapping owner encloses this whole file.
        g.from = std::min(g.from, e.sourceOffset);
        g.to = std::max(g.to, e.sourceOffset + e.size);
        if (std::binary_search(counted.begin(), counted.end(), e.fileOffset))
            g.counted.emplace_back(e.sourceOffset, e.sourceOffset + e.size);
    }
    if (!g.counted.empty()) graded_.push_back(std::move(g));
}

void CCameraAnalyser::KeepFastGrade(int64_t record, const FastFileRecord& r, uint64_t certain, uint64_t total,
                                    std::vector<std::pair<uint64_t, uint64_t>> counted) {
    if (counted.empty()) return;
    GradedFile g;
    g.record = record;
    g.fast = r;
    g.certain = certain;
    g.total = total;
    // The span runs from the lowest to the highest end of the ftyp, mdat and header extents.
    g.from = std::min({r.ftyp.offset, r.mdat.offset, r.moovOffset});
    g.to = std::max({r.ftyp.offset + r.ftyp.extent, r.mdat.offset + r.mdat.extent, r.moovOffset + r.moovSize});
    g.counted = std::move(counted);
    graded_.push_back(std::move(g));
}

void CCameraAnalyser::GradeOthersBytes() {
    if (graded_.empty()) return;
    OwnedRanges owned;
    ForEachOwnedRange([&](uint64_t from, uint64_t to, uint64_t record) { owned.Add(from, to, record); });
    for (GradedFile& g : graded_) {
        uint64_t lost = 0;
        for (const auto& [a, b] : g.counted) {
            bool others = false;
            owned.ForEachOverlap(a, b, [&](const OwnedRanges::Range& o) {
                // A file lying inside another's range took those bytes from it, not the reverse.
                others = others || (o.owner != uint64_t(g.record) && !(o.from <= g.from && o.to >= g.to));
            });
            // Each counted range costs one, however many owners overlap it: three ranges, two
            // overlapped, give lost 2.
            lost += others;
        }
        if (lost == 0) continue;
        // lost is capped at certain so the difference cannot wrap: certain 5 and lost 7 grade 0 of
        // total.
        const uint8_t fileClass = GradeOf(g.certain - std::min(lost, g.certain), g.total);
        if (g.fast) {
            if (fileClass == g.fast->fileClass) continue;
            g.fast->fileClass = fileClass;
            // The writer gets a copy of the position, so g.record stays as it was.
            int64_t at = g.record;
            WriteFastFileRecord(*task_.fileSet, at, *g.fast);
            continue;
        }
        if (fileClass == (g.head.kind & 0x3F)) continue;
        g.head.kind = uint8_t((g.head.kind & ~0x3F) | fileClass);
        WriteFileRecordHead(*task_.fileSet, g.record, g.head, g.entries);
    }
    // Emptied so a later call does not regrade the same files.
    graded_.clear();
}
