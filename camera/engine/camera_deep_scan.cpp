#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

constexpr int64_t kWindow = 1048576;
constexpr uint32_t kMoovType = 0x6D6F6F76;  // "moov" read big-endian
// Chain visits allowed per placed sample, beyond the depth bound: a card of
// many equal-length units would otherwise make the count grow without end.
constexpr int64_t kChainBudget = 1 << 16;

// The first offset from i below end with a zero byte at it or an 'm' four
// bytes on (a NAL length below 2^24 begins with a zero byte, a "moov" type with
// 'm'), or end. Reads up to 20 bytes past end.
inline int64_t NextCandidate(const uint8_t* b, int64_t i, int64_t end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i m = _mm_set1_epi8('m');
    for (; i < end; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 4));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(t, m)));
        if (mask) return std::min(end, i + __builtin_ctz(unsigned(mask)));
    }
    return end;
#else
    constexpr uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull;
    for (; i < end; i += 8) {
        uint64_t a, t;
        std::memcpy(&a, b + i, 8);
        std::memcpy(&t, b + i + 4, 8);
        t ^= 0x6D6D6D6D6D6D6D6Dull;
        // The lowest flagged byte of each test is exact.
        const uint64_t mask = (((a - lo) & ~a) | ((t - lo) & ~t)) & hi;
        if (mask) return std::min(end, i + (__builtin_ctzll(mask) >> 3));
    }
    return end;
#endif
}

}  // namespace

CCameraAnalyser::NalRun CCameraAnalyser::FindNalRun(int64_t a, const uint8_t* p, int64_t left) {
    NalRun run;
    const uint32_t l0 = ReadBE32(p);
    const uint32_t maxUnit = task_.settings.videoInfo;
    if (l0 < 2 || l0 > maxUnit || signatureList_.empty()) return run;
    const uint32_t first = uint32_t(p[4]) << 8 | p[5];
    if (!(firstPairs_[first >> 3] & (1u << (first & 7)))) return run;
    const int64_t sourceSize = SourceSize();
    for (const auto& s : signatureList_) {
        if (s[0] != p[4] || s[1] != p[5]) continue;
        int64_t sum = int64_t(l0) + 4;
        int64_t last = sum;
        int64_t q = a;
        int64_t t = 0;
        bool key = IsKeyNal(p[4]);
        bool ok = true;
        for (size_t j = 2; j + 1 < s.size(); j += 2) {
            q += last;
            t += last;
            if (q + 6 >= sourceSize) {
                ok = false;
                break;
            }
            uint8_t unit[6];
            const uint8_t* u = unit;
            if (t + 6 > left) {
                if (!ReadAt(uint64_t(q), unit, 6)) {
                    ok = false;
                    break;
                }
            } else {
                u = p + t;
            }
            const uint32_t lj = ReadBE32(u);
            if (s[j] != u[4] || s[j + 1] != u[5] || lj < 2 || lj > maxUnit) {
                ok = false;
                break;
            }
            key = key || IsKeyNal(u[4]);
            last = int64_t(lj) + 4;
            sum += last;
        }
        if (!ok) continue;
        run.kind = key ? 1 : 0;
        run.start = a;
        run.length = sum;
        run.next = a + sum - last + 6;
        return run;
    }
    return run;
}

void CCameraAnalyser::DeepScan() {
    task_.progress.Clear();
    std::vector<FragmentRecord> runs;
    const uint32_t maxUnit = task_.settings.videoInfo;
    ScanSteps([&](uint64_t pos, const uint8_t* b, int32_t) {
        TaskProgressRecord& pr = task_.progress;
        int64_t i = 0;
        while (i < kWindow) {
            // Offsets where neither test can pass are passed over in blocks.
            if (maxUnit < 0x1000000) {
                i = NextCandidate(b, i, kWindow);
                if (i >= kWindow) break;
            }
            const uint8_t* p = b + i;
            const uint32_t l0 = ReadBE32(p);
            if (ReadBE32(p + 4) == kMoovType && l0 >= 513 && l0 <= 0x9FFFFFF) {
                // A box whose children do not fit goes on to the next test.
                if (ProbeMoov(pos + uint64_t(i), l0, false) >= 0) {
                    i += 512;
                    continue;
                }
            }
            if (l0 < 2 || l0 > maxUnit) {
                ++i;
                continue;
            }
            const NalRun run = FindNalRun(int64_t(pos) + i, p, kWindow - i);
            if (run.next < 0) {
                ++i;
                continue;
            }
            runs.push_back({run.kind, uint64_t(run.start), uint32_t(run.length)});
            pr.counter1 += run.length;
            pr.counter2 += 1;
            i = run.next - int64_t(pos);
        }
        WriteFragmentRecords(*task_.fileSet, pos001_, runs);
        runs.clear();
        return i;
    });
}

uint64_t CCameraAnalyser::FragmentKey(uint64_t sourceOffset, uint32_t length) const {
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    const int64_t rel = int64_t(sourceOffset - task_.task.start);
    return uint64_t(rel % int64_t(bs)) << 32 | (keyWithLength_ ? length : 0);
}

uint64_t CCameraAnalyser::SampleKey(uint64_t fileOffset, uint32_t size) const {
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    return (fileOffset % bs) << 32 | (keyWithLength_ ? size : 0);
}

void CCameraAnalyser::MarkBlocks(std::vector<uint8_t>& bitmap, uint64_t offset, uint64_t size) const {
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    if (offset < task_.task.start) return;
    const uint64_t first = (offset - task_.task.start) / bs;
    const uint64_t last = (offset + size - task_.task.start) / bs;
    const uint64_t bits = uint64_t(bitmap.size()) * 8;
    for (uint64_t k = first; k <= last && k < bits; ++k) bitmap[k >> 3] |= uint8_t(1u << (k & 7));
}

bool CCameraAnalyser::IsBlockFree(const std::vector<uint8_t>& bitmap, uint64_t offset) const {
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    if (offset < task_.task.start) return true;
    const uint64_t k = (offset - task_.task.start) / bs;
    if (k >= uint64_t(bitmap.size()) * 8) return true;
    return !(bitmap[k >> 3] & (1u << (k & 7)));
}

void CCameraAnalyser::DeepRebuild() {
    task_.progress.Clear();
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    // One bit per block of the range the source holds, whatever length the task claims.
    const uint64_t end = ScanEnd();
    const uint64_t span = end > task_.task.start ? end - task_.task.start : 0;
    std::vector<uint8_t> bitmap(size_t((span / bs) / 8 + 1), 0);
    fragments_.clear();
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [this](int64_t, const uint8_t* b) {
                         const FragmentRecord r = FragmentRecord::Unpack(b);
                         if (r.offset >= task_.task.start)
                             fragments_.emplace(FragmentKey(r.offset, r.length), Fragment{r.kind, r.offset});
                         return true;
                     });
    RebuildCandidates(bitmap);
    if (!fragments_.empty() && task_.progress.counter3 == 0) NoSamplePlacedLine();
    fragments_.clear();
    RebuildFiles(bitmap);
}

void CCameraAnalyser::RebuildCandidates(std::vector<uint8_t>& bitmap) {
    TaskProgressRecord& pr = task_.progress;
    pr.range = candidateCount;
    task_.PostStatus(kProgressStepStart, kStepRebuild, kColourNormal, "", "");
    int64_t done = 0;
    const uint64_t sourceSize = uint64_t(SourceSize());
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord&) {
        if (offset >= pos002_) return false;
        if (auto c = ReadCandidateRecord(*task_.fileSet, offset)) {
            file_ = std::move(*c);
            rebuildSamples_.clear();
            for (const auto& s : file_.samples) rebuildSamples_.emplace(s.fileOffset, RebuildSample{kSampleNotLocated, s.size});
            if (ChainFragments(bitmap) == 0) {
                if (file_.moovOffset < sourceSize) MarkBlocks(bitmap, file_.moovOffset, file_.moovSize);
                pr.counter1 += int64_t(file_.dataEnd);
                pr.counter2 += int64_t(rebuildSamples_.size());
                pr.counter3 += 1;
            }
            rebuildSamples_.clear();
        }
        pr.position = ++done;
        task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "", "");
        return true;
    });
}

int CCameraAnalyser::ChainFragments(std::vector<uint8_t>& bitmap) {
    uint64_t previous = file_.moovOffset;
    uint64_t linked = 0;
    bool any = false;
    const uint64_t sourceSize = uint64_t(SourceSize());
    for (auto s = rebuildSamples_.begin(); s != rebuildSamples_.end(); ++s) {
        const auto [location, best] = FindSampleLocation(s, previous);
        if (location >= 0) {
            s->second.sourceOffset = uint64_t(location);
            previous = uint64_t(location);
            any = true;
            if (uint64_t(location) < sourceSize) MarkBlocks(bitmap, uint64_t(location), s->second.size);
        }
        if (best > 1) ++linked;
    }
    if (!any) return -1;
    FileRecord r;
    r.kind = uint8_t(kFileKindRebuilt | FileStateClassOf(linked, rebuildSamples_.size()));
    r.moovOffset = file_.moovOffset;
    r.moovSize = file_.moovSize;
    r.dataEnd = file_.dataEnd;
    r.startTime = file_.startTime;
    r.endTime = file_.endTime;
    r.samples.reserve(rebuildSamples_.size());
    for (const auto& [f, s] : rebuildSamples_) r.samples.push_back({f, s.sourceOffset, s.size});
    WriteFileRecord(*task_.fileSet, pos004_, r);
    return 0;
}

std::pair<int64_t, uint64_t> CCameraAnalyser::FindSampleLocation(std::map<uint64_t, RebuildSample>::iterator s,
                                                                 uint64_t previous) {
    const auto range = fragments_.equal_range(SampleKey(s->first, s->second.size));
    const Fragment* chained = nullptr;
    uint64_t chainedValue = 0;
    const Fragment* nearest = nullptr;
    uint64_t best = 0;
    auto distance = [previous](uint64_t o) { return o > previous ? o - previous : previous - o; };
    int64_t budget = kChainBudget;
    for (auto g = range.first; g != range.second; ++g) {
        uint64_t chain = 0;
        if (task_.settings.chainDepth > 0) CountChain(s, g->second.offset, 0, chain, budget);
        if (chain != 0) {
            if (!chained || chain > chainedValue) {
                chained = &g->second;
                chainedValue = chain;
            }
        } else if (!nearest || distance(g->second.offset) <= distance(nearest->offset)) {
            nearest = &g->second;
        }
        const uint64_t c = chain == UINT64_MAX ? chain - 1 : chain;
        best = std::max(best, c + 1);
    }
    if (chained) return {int64_t(chained->offset), best};
    if (nearest) return {int64_t(nearest->offset), best};
    return {-1, best};
}

void CCameraAnalyser::CountChain(std::map<uint64_t, RebuildSample>::iterator s, uint64_t a, uint32_t depth,
                                 uint64_t& chain, int64_t& budget) {
    auto t = std::next(s);
    if (t == rebuildSamples_.end()) return;
    const auto range = fragments_.equal_range(SampleKey(t->first, t->second.size));
    for (auto g = range.first; g != range.second; ++g) {
        if (--budget < 0) return;
        if (int64_t(t->first - s->first) != int64_t(g->second.offset - a)) continue;
        const uint32_t e = depth + 1;
        chain |= uint64_t(1) << (e % 64);
        if (e < task_.settings.chainDepth) CountChain(t, g->second.offset, e, chain, budget);
    }
}

void CCameraAnalyser::CloseStream(FileRecord& stream) {
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 += int64_t(stream.dataEnd);
    pr.counter2 += int64_t(stream.chunks.size());
    pr.counter3 += 1;
    task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "Rebuild", "");
    WriteFileRecord(*task_.fileSet, pos004_, stream);
    stream.chunks.clear();
    stream.dataEnd = 0;
}

void CCameraAnalyser::RebuildFiles(const std::vector<uint8_t>& bitmap) {
    FileRecord stream;
    stream.kind = kFileKindStream;
    bool open = false;
    FragmentRecord pending;
    // Whether pending followed the last chunk of the stream: it then belongs to
    // the stream even when nothing follows it.
    bool pendingFollows = false;
    auto takePending = [&] {
        if (!pendingFollows) return;
        stream.chunks.push_back({pending.offset, pending.length});
        stream.dataEnd += pending.length;
        pendingFollows = false;
    };
    const uint64_t sourceSize = uint64_t(SourceSize());
    const uint64_t packedSize = task_.settings.packedSize;
    const uint64_t joinGap = task_.settings.audioInfo;
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [&](int64_t, const uint8_t* b) {
                         const FragmentRecord r = FragmentRecord::Unpack(b);
                         if (r.offset >= sourceSize || !IsBlockFree(bitmap, r.offset)) return true;
                         if (!open) {
                             if (r.kind == 1) {
                                 open = true;
                                 pending = r;
                             }
                             return true;
                         }
                         if (stream.dataEnd >= packedSize && r.kind == 1) {
                             takePending();
                             CloseStream(stream);
                             pending = r;
                             return true;
                         }
                         const uint64_t gap = r.offset - pending.offset;
                         const bool follows = r.offset >= pending.offset && gap >= pending.length &&
                                              gap <= uint64_t(pending.length) + joinGap;
                         if (follows) {
                             stream.chunks.push_back({pending.offset, pending.length});
                             stream.dataEnd += pending.length;
                         }
                         pendingFollows = follows;
                         if (stream.dataEnd == 0) {
                             if (r.kind == 1) pending = r;
                             else open = false;
                         } else {
                             pending = r;
                         }
                         return true;
                     });
    if (stream.dataEnd > 0) {
        takePending();
        CloseStream(stream);
    }
}
