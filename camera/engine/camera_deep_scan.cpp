#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "camera/engine/camera_deep_candidates.h"
#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_stream_sets.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

constexpr int64_t kWindow = 1048576;
// Runs reach past the window: the units there come from blocks of this size.
constexpr size_t kUnitBlock = 65536;
constexpr uint32_t kMoovType = 0x6D6F6F76;  // "moov" read big-endian
constexpr uint32_t kFtypType = 0x66747970;  // "ftyp"
// Fragment look-ups allowed per chain choice, beyond the depth bound: a card
// of many equal-length units would otherwise make the count grow without end.
constexpr int64_t kChainBudget = 1 << 12;
// Boxes of movie fragments looked through between two pictures of one clip.
constexpr int kMaxBridgedBoxes = 8;
// Runs a deep scan holds before it writes them.
constexpr size_t kRunBatch = 4096;
std::atomic<bool> g_cutPictureJoins{true};

// Whether a NAL length test or a "moov" test can pass at b: a length from 2 to
// maxUnit (a zero byte, then one at most maxUnit >> 16, and not 00 00 00 00 or
// 00 00 00 01), or "mo" four bytes on.
inline bool MayStartUnitOrMoov(const uint8_t* b, uint8_t maxLead) {
    const bool length = b[0] == 0 && b[1] <= maxLead && (b[1] | b[2] | (b[3] & 0xFE)) != 0;
    return length || (b[4] == 'm' && b[5] == 'o');
}

#if defined(__SSE2__) && defined(__x86_64__)

__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// MayStartUnitOrMoov at 32 offsets at a time, for CPUs with AVX2.
__attribute__((target("avx2"))) int64_t NextCandidateAvx2(const uint8_t* b, int64_t i, int64_t end,
                                                           uint8_t maxLead) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lead = _mm256_set1_epi8(char(maxLead));
    const __m256i even = _mm256_set1_epi8(char(0xFE));
    for (; i < end; i += 32) {
        const __m256i b1 = Load32(b + i + 1);
        const __m256i rest =
            _mm256_or_si256(_mm256_or_si256(b1, Load32(b + i + 2)), _mm256_and_si256(Load32(b + i + 3), even));
        const __m256i length =
            _mm256_andnot_si256(_mm256_cmpeq_epi8(rest, zero),
                                _mm256_and_si256(_mm256_cmpeq_epi8(Load32(b + i), zero),
                                                 _mm256_cmpeq_epi8(_mm256_min_epu8(b1, lead), b1)));
        const __m256i moov = _mm256_and_si256(_mm256_cmpeq_epi8(Load32(b + i + 4), _mm256_set1_epi8('m')),
                                              _mm256_cmpeq_epi8(Load32(b + i + 5), _mm256_set1_epi8('o')));
        const uint32_t mask = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(length, moov)));
        if (mask) return std::min(end, i + __builtin_ctz(mask));
    }
    return end;
}

// MayStartUnitOrMoov at 64 offsets at a time, for CPUs with AVX-512BW: a zero
// byte before one of at most maxLead, or "mo" four bytes on, marks the offsets
// that MayStartUnitOrMoov then decides one by one. The last 64 offsets before
// end go to the AVX2 form, so no read reaches past the 40 bytes after end.
__attribute__((target("avx512f,avx512bw"))) int64_t NextCandidateAvx512(const uint8_t* b, int64_t i, int64_t end,
                                                                         uint8_t maxLead) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lead = _mm512_set1_epi8(char(maxLead));
    const __m512i m = _mm512_set1_epi8('m');
    const __m512i o = _mm512_set1_epi8('o');
    for (; i + 64 <= end; i += 64) {
        const __mmask64 z = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b + i), zero);
        const __mmask64 length = _mm512_mask_cmple_epu8_mask(z, _mm512_loadu_si512(b + i + 1), lead);
        const __mmask64 mo = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b + i + 4), m),
                                                         _mm512_loadu_si512(b + i + 5), o);
        for (uint64_t mask = _cvtmask64_u64(_kor_mask64(length, mo)); mask != 0; mask &= mask - 1) {
            const int64_t k = i + __builtin_ctzll(mask);
            if (MayStartUnitOrMoov(b + k, maxLead)) return k;
        }
    }
    return NextCandidateAvx2(b, i, end, maxLead);
}

#endif

}  // namespace

int64_t NextDeepScanCandidatePortable(const uint8_t* b, int64_t i, int64_t end, uint32_t maxUnit) {
    const uint8_t maxLead = uint8_t(maxUnit >> 16);
    for (; i < end; ++i)
        if (MayStartUnitOrMoov(b + i, maxLead)) return i;
    return end;
}

#if defined(__SSE2__)

// MayStartUnitOrMoov at 16 offsets at a time.
int64_t NextDeepScanCandidateSse2(const uint8_t* b, int64_t i, int64_t end, uint32_t maxUnit) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lead = _mm_set1_epi8(char(uint8_t(maxUnit >> 16)));
    const __m128i even = _mm_set1_epi8(char(0xFE));
    auto at = [b](int64_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)); };
    for (; i < end; i += 16) {
        const __m128i b1 = at(i + 1);
        const __m128i rest = _mm_or_si128(_mm_or_si128(b1, at(i + 2)), _mm_and_si128(at(i + 3), even));
        const __m128i length = _mm_andnot_si128(
            _mm_cmpeq_epi8(rest, zero),
            _mm_and_si128(_mm_cmpeq_epi8(at(i), zero), _mm_cmpeq_epi8(_mm_min_epu8(b1, lead), b1)));
        const __m128i moov =
            _mm_and_si128(_mm_cmpeq_epi8(at(i + 4), _mm_set1_epi8('m')), _mm_cmpeq_epi8(at(i + 5), _mm_set1_epi8('o')));
        const int mask = _mm_movemask_epi8(_mm_or_si128(length, moov));
        if (mask) return std::min(end, i + __builtin_ctz(unsigned(mask)));
    }
    return end;
}

int64_t NextDeepScanCandidate(const uint8_t* b, int64_t i, int64_t end, uint32_t maxUnit) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512bw");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) return NextCandidateAvx512(b, i, end, uint8_t(maxUnit >> 16));
    if (avx2) return NextCandidateAvx2(b, i, end, uint8_t(maxUnit >> 16));
#endif
    return NextDeepScanCandidateSse2(b, i, end, maxUnit);
}

#else

int64_t NextDeepScanCandidateSse2(const uint8_t* b, int64_t i, int64_t end, uint32_t maxUnit) {
    return NextDeepScanCandidatePortable(b, i, end, maxUnit);
}

int64_t NextDeepScanCandidate(const uint8_t* b, int64_t i, int64_t end, uint32_t maxUnit) {
    return NextDeepScanCandidatePortable(b, i, end, maxUnit);
}

#endif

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
                if (!ReadUnitHead(uint64_t(q), unit)) {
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
        // A run is taken only when every unit of it lies on the source.
        if (!ok || a + sum > sourceSize) continue;
        run.kind = key ? 1 : 0;
        run.start = a;
        run.length = sum;
        run.next = a + sum - last + 6;
        return run;
    }
    return run;
}

bool CCameraAnalyser::ReadUnitBytes(uint64_t offset, uint8_t* out, int n) {
    auto held = [&] { return offset >= unitBlockPos_ && offset - unitBlockPos_ + n <= uint64_t(unitBlockHeld_); };
    const int64_t size = SourceSize();
    if (!unitBlock_.empty() && !held() && offset < uint64_t(std::max<int64_t>(size, 0))) {
        const uint64_t from = offset & ~uint64_t(4095);
        const int32_t n = int32_t(std::min<uint64_t>(unitBlock_.size(), uint64_t(size) - from));
        int32_t got = 0;
        unitBlockHeld_ = 0;
        if (ReadDeviceBytes(task_.source, task_.task.source.get(), int64_t(from), unitBlock_.data(), n, &got) ==
            kSourceOk) {
            unitBlockPos_ = from;
            unitBlockHeld_ = got;
        }
    }
    if (!unitBlock_.empty() && held()) {
        std::memcpy(out, unitBlock_.data() + (offset - unitBlockPos_), size_t(n));
        return true;
    }
    // Bytes the block did not get (a failed read, the end of the file) are read alone.
    return ReadAt(offset, out, n);
}

bool CCameraAnalyser::RunWithin(uint64_t from, uint64_t span) {
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (from >= card) return false;
    std::vector<uint8_t> b(size_t(std::min<uint64_t>(span + 6, card - from)), 0);
    if (b.size() < 6 || !ReadAt(from, b.data(), int32_t(b.size()))) return false;
    for (size_t i = 0; i + 6 <= b.size() && i <= span; ++i)
        if (FindNalRun(int64_t(from + i), &b[i], int64_t(b.size() - i)).next >= 0) return true;
    return false;
}

bool CCameraAnalyser::RunStartsAt(int64_t a) {
    uint8_t six[6];
    if (a < 0 || !ReadAt(uint64_t(a), six, 6)) return false;
    return FindNalRun(a, six, 6).next >= 0;
}

void CCameraAnalyser::DeepScan() {
    task_.progress.Clear();
    std::vector<FragmentRecord> runs;
    const uint32_t maxUnit = task_.settings.videoInfo;
    // A unit longer than this holds more bytes than a picture of one sample
    // does: its run is taken only when a run begins where it ends.
    const int64_t longUnit = int64_t(maxUnit / 2) + 4;
    // End of the last run recorded. The scan goes on inside its last unit, and
    // a run found there is taken only when the unit's length is in doubt (no
    // run begins where the unit ends) and the new run is borne out (one begins
    // where it ends); else it is a byte pattern of the unit's payload.
    int64_t pendingEnd = 0;
    int confirmed = -1;  // whether a run begins at pendingEnd; -1 not looked at yet
    bool pendingOneUnit = false;  // the last run recorded is one unit
    unitBlock_.resize(kUnitBlock);
    unitBlockHeld_ = 0;
    TaskProgressRecord& pr = task_.progress;
    // A file's header at u inside the last run recorded: that run's bytes on
    // the card are not all units of one file; it is dropped.
    auto headerAt = [&](int64_t u) {
        if (runs.empty() || u >= pendingEnd) return;
        FragmentRecord& r = runs.back();
        if (int64_t(r.LastOffset()) >= u || int64_t(r.End()) != pendingEnd) return;
        pr.counter1 -= r.length;
        pr.counter2 -= 1;
        if (r.repeat > 0) --r.repeat;
        else runs.pop_back();
        pendingEnd = 0;
        confirmed = -1;
    };
    ScanSteps([&](uint64_t pos, const uint8_t* b, int32_t) {
        int64_t i = 0;
        while (i < kWindow) {
            // Offsets where neither test can pass are passed over in blocks.
            if (maxUnit < 0x1000000) {
                i = NextDeepScanCandidate(b, i, kWindow, maxUnit);
                if (i >= kWindow) break;
            }
            const uint8_t* p = b + i;
            const uint32_t l0 = ReadBE32(p);
            if (ReadBE32(p + 4) == kMoovType && l0 >= 513 && l0 <= kMaxMoov) {
                // A box whose children do not fit goes on to the next test.
                const int probed = ProbeMoov(pos + uint64_t(i), l0, false, true);
                if (probed > 0) headerAt(int64_t(pos) + i);
                if (probed >= 0) {
                    i += 512;
                    continue;
                }
            }
            // A file's "ftyp" box at a sector start: no unit runs over it.
            if (ReadBE32(p + 4) == kFtypType && l0 >= 16 && l0 <= 64 && (pos + uint64_t(i)) % 512 == 0)
                headerAt(int64_t(pos) + i);
            if (l0 < 2 || l0 > maxUnit) {
                ++i;
                continue;
            }
            const NalRun run = FindNalRun(int64_t(pos) + i, p, kWindow - i);
            if (run.next >= 0 && run.start < pendingEnd) {
                if (confirmed < 0) confirmed = RunStartsAt(pendingEnd) ? 1 : 0;
                if (confirmed == 1 || !RunStartsAt(run.start + run.length)) {
                    ++i;
                    continue;
                }
                // A run of that one unit alone, its length disproved, is no
                // picture: bytes that read as a unit head (in sound, say) and
                // whose length reaches over the pictures after them.
                if (pendingOneUnit) headerAt(run.start);
            }
            // The longer of its first and last units.
            const int64_t longest = std::max<int64_t>(int64_t(l0) + 4, run.start + run.length - (run.next - 6));
            if (run.next < 0 || (longest > longUnit && !RunStartsAt(run.start + run.length))) {
                ++i;
                continue;
            }
            // Runs of other pictures of one length back to back share a record:
            // a card of tiny pictures keeps a record per stretch, not per picture.
            AppendRun(runs, {run.kind, uint64_t(run.start), uint32_t(run.length)}, 0);
            pr.counter1 += run.length;
            pr.counter2 += 1;
            pendingEnd = run.start + run.length;
            confirmed = -1;
            pendingOneUnit = run.next - 6 == run.start;
            i = run.next - int64_t(pos);
            // Runs go out in batches, the last kept back: a window of tiny
            // units holds as little as one of random bytes.
            if (runs.size() >= kRunBatch) {
                const FragmentRecord last = runs.back();
                runs.pop_back();
                WriteFragmentRecords(*task_.fileSet, pos001_, runs);
                runs.clear();
                runs.push_back(last);
            }
        }
        // The last run waits while the scan is inside it: a header found there drops it.
        const bool keepLast = !runs.empty() && pendingEnd > int64_t(pos) + i &&
                              runs.back().End() == uint64_t(pendingEnd);
        FragmentRecord last;
        if (keepLast) {
            last = runs.back();
            runs.pop_back();
        }
        WriteFragmentRecords(*task_.fileSet, pos001_, runs);
        runs.clear();
        if (keepLast) runs.push_back(last);
        return i;
    });
    WriteFragmentRecords(*task_.fileSet, pos001_, runs);
    unitBlock_ = {};
    unitBlockHeld_ = 0;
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

std::pair<const std::pair<uint64_t, uint64_t>*, const std::pair<uint64_t, uint64_t>*> CCameraAnalyser::FragmentsOf(
    uint64_t key) const {
    const auto lo = std::lower_bound(fragmentIndex_.begin(), fragmentIndex_.end(), std::make_pair(key, uint64_t(0)));
    const auto hi = std::upper_bound(lo, fragmentIndex_.end(), std::make_pair(key, UINT64_MAX));
    return {fragmentIndex_.data() + (lo - fragmentIndex_.begin()), fragmentIndex_.data() + (hi - fragmentIndex_.begin())};
}

bool CCameraAnalyser::RunAt(int64_t k, FragmentRecord& run) {
    if (k < 0 || k >= runs_.count) return false;
    const int64_t from = k / runs_.stride * runs_.stride;
    if (runs_.windowFrom != from) {
        runs_.window.clear();
        runs_.windowFrom = from;
        const int64_t at = 256 + from * kFragmentRecordSize;
        ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, at,
                         std::min(pos001_, at + runs_.stride * kFragmentRecordSize), kFragmentRecordSize,
                         int(std::min<int64_t>(runs_.stride, 160000 / kFragmentRecordSize)),
                         [this](int64_t, const uint8_t* b) {
                             runs_.window.push_back(FragmentRecord::Unpack(b));
                             return true;
                         });
    }
    if (k - from >= int64_t(runs_.window.size())) return false;
    run = runs_.window[size_t(k - from)];
    return true;
}

int64_t CCameraAnalyser::FirstRunFrom(uint64_t offset, bool after) {
    auto before = [&](uint64_t o) { return after ? o <= offset : o < offset; };
    // The last window whose first run lies before offset, then the run inside it.
    const auto mark = std::partition_point(runs_.marks.begin(), runs_.marks.end(), before);
    if (mark == runs_.marks.begin()) return 0;
    int64_t k = int64_t(mark - runs_.marks.begin() - 1) * runs_.stride;
    FragmentRecord r;
    for (int64_t n = 0; n < runs_.stride && RunAt(k, r) && before(r.offset); ++n) ++k;
    return k;
}

void CCameraAnalyser::DeepRebuild() {
    task_.progress.Clear();
    streamHead_ = -1;
    streamWritten_ = 0;
    streamPictures_ = 0;
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    // One bit per block of the range the source holds, whatever length the task claims;
    // a source whose size is unknown (or empty) holds no block to mark.
    const uint64_t end = GetSourceFileSize(task_.source) > 0 ? ScanEnd() : 0;
    const uint64_t span = end > task_.task.start ? end - task_.task.start : 0;
    std::vector<uint8_t> bitmap(size_t((span / bs) / 8 + 1), 0);
    // Only runs of a key some candidate's sample has can place a sample: the
    // others stay in the task file, so a card of many tiny runs costs no memory.
    std::vector<uint64_t> sampleKeys;
    size_t distinct = 0;
    auto compact = [&] {
        std::sort(sampleKeys.begin(), sampleKeys.end());
        sampleKeys.erase(std::unique(sampleKeys.begin(), sampleKeys.end()), sampleKeys.end());
        distinct = sampleKeys.size();
    };
    moovStarts_.clear();
    fileHeads_.clear();
    fileSpans_.clear();
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord& head) {
        if (offset >= pos002_) return false;
        moovStarts_.push_back(head.moovOffset);
        if (auto c = ReadCandidateRecord(*task_.fileSet, offset))
            for (const SampleEntry& e : c->samples) sampleKeys.push_back(SampleKey(e.fileOffset, e.size));
        // Copies of one header add no keys.
        if (sampleKeys.size() > 2 * distinct + 65536) compact();
        return true;
    });
    compact();
    // The lengths some sample has: a record of many runs of another length adds nothing.
    std::vector<uint32_t> sampleLengths;
    for (const uint64_t k : sampleKeys) sampleLengths.push_back(uint32_t(k));
    std::sort(sampleLengths.begin(), sampleLengths.end());
    sampleLengths.erase(std::unique(sampleLengths.begin(), sampleLengths.end()), sampleLengths.end());
    fragmentIndex_.clear();
    runs_ = {};
    runs_.count = std::max<int64_t>(pos001_ - 256, 0) / kFragmentRecordSize;
    // At most 65,536 marks: a window is read per look-up.
    runs_.stride = std::max<int64_t>(1024, runs_.count / 65536 + 1);
    bool anyRun = false;
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [&](int64_t at, const uint8_t* b) {
                         const FragmentRecord r = FragmentRecord::Unpack(b);
                         anyRun = true;
                         if ((at - 256) / kFragmentRecordSize % runs_.stride == 0) runs_.marks.push_back(r.offset);
                         if (r.repeat > 0 && keyWithLength_ &&
                             !std::binary_search(sampleLengths.begin(), sampleLengths.end(), r.length))
                             return true;
                         for (uint64_t k = 0, o = r.offset; k <= r.repeat; ++k, o += r.length) {
                             const uint64_t key = FragmentKey(o, r.length);
                             if (o >= task_.task.start && std::binary_search(sampleKeys.begin(), sampleKeys.end(), key))
                                 fragmentIndex_.emplace_back(key, o);
                         }
                         return true;
                     });
    sampleKeys = {};
    std::sort(fragmentIndex_.begin(), fragmentIndex_.end());
    fragmentIndex_.shrink_to_fit();
    chainChoices_.clear();
    fragmentsWithNext_.clear();
    rememberedOffsets_ = 0;
    std::sort(moovStarts_.begin(), moovStarts_.end());
    FindWholeFiles();
    clipWalks_.clear();
    writtenBytes_.clear();
    RebuildCandidates(bitmap);
    clipWalks_.clear();
    writtenBytes_.clear();
    if (anyRun && task_.progress.counter3 == 0) NoSamplePlacedLine();
    OtherCodecLine();
    fragmentIndex_ = {};
    chainChoices_.clear();
    fragmentsWithNext_.clear();
    rememberedOffsets_ = 0;
    runs_ = {};
    moovStarts_ = {};
    wholeFiles_ = {};
    RebuildFiles(bitmap);
    fileHeads_ = {};
    fileSpans_ = {};
    streamHeads_ = {};
}

// A candidate lies whole when its first and last video samples are runs as far
// apart on the card as in the file: from its start to its data end, or to the
// end of its movie header when that follows the data.
void CCameraAnalyser::FindWholeFiles() {
    constexpr int kMostTries = 16;
    wholeFiles_.clear();
    auto runAt = [this](uint64_t offset, uint64_t fileOffset, uint32_t size) {
        return std::binary_search(fragmentIndex_.begin(), fragmentIndex_.end(),
                                  std::make_pair(SampleKey(fileOffset, size), offset));
    };
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord&) {
        if (offset >= pos002_) return false;
        const auto c = ReadCandidateRecord(*task_.fileSet, offset);
        if (!c || c->samples.size() < 2) return true;
        const auto [lo, hi] = std::minmax_element(
            c->samples.begin(), c->samples.end(),
            [](const SampleEntry& x, const SampleEntry& y) { return x.fileOffset < y.fileOffset; });
        const SampleEntry& first = *lo;
        const SampleEntry& last = *hi;
        const auto [from, to] = FragmentsOf(SampleKey(first.fileOffset, first.size));
        int tries = 0;
        for (auto g = from; g != to && tries < kMostTries; ++g, ++tries) {
            if (g->second < first.fileOffset) continue;
            const uint64_t base = g->second - first.fileOffset;
            if (!runAt(base + last.fileOffset, last.fileOffset, last.size)) continue;
            uint64_t to = base + c->dataEnd;
            if (c->moovOffset >= to && c->moovOffset - to <= c->dataEnd) to = c->moovOffset + c->moovSize;
            wholeFiles_.push_back({c->moovOffset, base, to});
            break;
        }
        return true;
    });
}

void CCameraAnalyser::RebuildCandidates(std::vector<uint8_t>& bitmap) {
    TaskProgressRecord& pr = task_.progress;
    pr.range = candidateCount;
    task_.PostStatus(kProgressStepStart, kStepRebuild, kColourNormal, "", "");
    int64_t done = 0;
    graded_.clear();
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord&) {
        if (offset >= pos002_) return false;
        if (auto c = ReadCandidateRecord(*task_.fileSet, offset)) {
            file_ = std::move(*c);
            const int64_t written = pos004_;
            // A fragmented file's header lists no samples, or its first fragment's.
            if (!RebuildFragmentedClip(bitmap) && !file_.samples.empty()) RebuildCandidate(bitmap);
            if (pos004_ == written) CountOtherCodec(file_);
        }
        pr.position = ++done;
        task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "", "");
        return true;
    });
    GradeOthersBytes();
}

void CCameraAnalyser::RebuildCandidate(std::vector<uint8_t>& bitmap) {
    TaskProgressRecord& pr = task_.progress;
    rebuildSamples_.clear();
    for (const auto& s : file_.samples) rebuildSamples_.emplace(s.fileOffset, RebuildSample{kSampleNotLocated, s.size});
    // The candidate holds the video samples; the file needs those of its other tracks too.
    otherSamples_.clear();
    gradeCodec_ = 0;
    damagedKeys_.clear();
    uncheckedKeys_.clear();
    if (file_.moovSize >= 513 && file_.moovSize <= kMaxMoov &&
        ParseSourceMoov(file_.moovOffset, uint32_t(file_.moovSize))) {
        for (const auto& [o, n] : reader_.otherSamples) otherSamples_.emplace_back(uint64_t(o), n);
        gradeCodec_ = reader_.streamInfo.codec;
        gradeSets_ = reader_.parameterSets;
    }
    TakeGradeTracks();
    reader_.Reset();
    const int chained = ChainFragments(bitmap);
    DamagedKeyPicturesLine(file_.moovOffset);
    if (chained == 0) {
        if (file_.moovOffset < uint64_t(SourceSize())) MarkBlocks(bitmap, file_.moovOffset, file_.moovSize);
        pr.counter1 = AddCapped(pr.counter1, file_.dataEnd);
        pr.counter2 += int64_t(rebuildSamples_.size());
        pr.counter3 += 1;
    }
    rebuildSamples_.clear();
    otherSamples_.clear();
}

bool CCameraAnalyser::InOneBlock(uint64_t offset, uint32_t size) const {
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    const uint64_t start = task_.task.start;
    if (offset < start || size == 0) return false;
    return (offset - start) / bs == (offset + size - 1 - start) / bs;
}

int CCameraAnalyser::ChainFragments(std::vector<uint8_t>& bitmap) {
    uint64_t previous = file_.moovOffset;
    bool any = false;
    const uint64_t sourceSize = uint64_t(SourceSize());
    struct Placed {
        uint64_t file, source;
        uint32_t size;
        bool unambiguous;
    };
    std::vector<Placed> placed;
    for (auto s = rebuildSamples_.begin(); s != rebuildSamples_.end(); ++s) {
        int64_t follows = -1;
        if (!placed.empty()) {
            const Placed& p = placed.back();
            const uint64_t x = p.source + (s->first - p.file);
            if (x >= p.source && x < sourceSize) follows = int64_t(x);
        }
        const Placement where = FindSampleLocation(s, previous, follows);
        if (where.location < 0) continue;
        const uint64_t location = uint64_t(where.location);
        s->second.sourceOffset = location;
        previous = location;
        any = true;
        if (location < sourceSize) MarkBlocks(bitmap, location, s->second.size);
        placed.push_back({s->first, location, s->second.size, where.unambiguous});
    }
    if (!any) return -1;
    // Where the file breaks between two placed samples, its bytes after the
    // first continue on the piece of the second from the break the card bears out.
    splits_.clear();
    for (size_t k = 0; k + 1 < placed.size(); ++k) {
        const Placed& p = placed[k];
        const Placed& n = placed[k + 1];
        if (n.source > p.source && n.source - p.source == n.file - p.file) continue;
        const Split split = FindSplit(p.file, p.source, n.file, n.source);
        if (split.found) splits_[p.file] = split;
    }
    // A sample counts as placed with certainty when its place is decided (the
    // only fragment that fits, the one that continues the file, or the bytes
    // between two samples that lie unbroken) and its units read there add up to
    // it. With the chain test off nothing counts. The top class needs them all.
    uint64_t certain = 0;
    std::set<uint64_t> certainVideo;  // file offsets of the pictures placed with certainty
    std::vector<VideoAnchor> anchors;
    for (const Placed& p : placed) anchors.push_back({p.file, p.source, false});
    // The samples graded where they lie, and the placed one each stands for.
    std::vector<SampleCheck> checks;
    std::vector<size_t> anchorOf;
    std::vector<size_t> pictureOf;  // each check's picture, by its place in file order
    bool lastPlaced = false;        // the last check is of a picture after the last one placed
    if (task_.settings.chainDepth > 0) {
        size_t next = 0;  // the first placed sample after s
        size_t picture = 0;
        for (const auto& [f, s] : rebuildSamples_) {
            const size_t number = picture++;
            while (next < placed.size() && placed[next].file <= f) ++next;
            const Placed* before = next > 0 ? &placed[next - 1] : nullptr;
            const Placed* after = next < placed.size() ? &placed[next] : nullptr;
            const bool located = s.sourceOffset != kSampleNotLocated;
            if (located && !before->unambiguous) continue;
            SourceMap where;
            if (before) {
                const Placed b = *before;
                const auto split = splits_.find(b.file);
                const bool unbroken = !after || (after->source > b.source &&
                                                 after->source - b.source == after->file - b.file);
                if (split != splits_.end()) {
                    if (!split->second.certain) continue;
                    const uint64_t at = split->second.at;
                    const uint64_t resumes = after->source - (after->file - at);
                    where = [b, at, resumes](uint64_t o) {
                        return int64_t(o < at ? b.source + (o - b.file) : resumes + (o - at));
                    };
                } else if (unbroken) {
                    where = [b](uint64_t o) { return int64_t(b.source + (o - b.file)); };
                } else {
                    continue;
                }
            } else if (after && after->source >= after->file - f) {
                const Placed n = *after;
                where = [n](uint64_t o) {
                    return o > n.file || n.file - o > n.source ? int64_t(-1) : int64_t(n.source - (n.file - o));
                };
            } else {
                continue;
            }
            checks.push_back({f, s.size, where});
            anchorOf.push_back(located ? next - 1 : anchors.size());
            pictureOf.push_back(number);
            lastPlaced = !after;
        }
    }
    std::vector<bool> unitsFit = FitsJudgingKeysAhead(checks);
    // The last picture, where it runs on past its block and the file's header
    // lies after it: no picture after it shows that its bytes go on there,
    // unless the header lies right after the file's data from there.
    bool tailUnproven = false;
    if (!checks.empty() && lastPlaced && unitsFit.back()) {
        const SampleCheck& c = checks.back();
        const int64_t at = c.where(c.file);
        uint64_t dataEnd = file_.dataEnd;
        for (const auto& [f, s] : rebuildSamples_) dataEnd = std::max<uint64_t>(dataEnd, f + s.size);
        for (const auto& [f, n] : otherSamples_) dataEnd = std::max<uint64_t>(dataEnd, f + n);
        tailUnproven = at >= 0 && uint64_t(at) >= c.file && file_.moovOffset > uint64_t(at) &&
                       !InOneBlock(uint64_t(at), c.size) && file_.moovOffset - (uint64_t(at) - c.file) != dataEnd;
    }
    // A picture that reads whole where the next one, lying right on after it,
    // does not: what was written over the next may begin inside it, and its
    // length fields alone do not show where its bytes end.
    for (size_t k = 0; k + 1 < checks.size(); ++k) {
        const SampleCheck& c = checks[k];
        const SampleCheck& n = checks[k + 1];
        if (!unitsFit[k] || unitsFit[k + 1] || pictureOf[k + 1] != pictureOf[k] + 1) continue;
        const int64_t at = n.where(n.file);
        if (at >= 0 && c.where(n.file) == at && !SampleFits(n.file, n.size, n.where)) unitsFit[k] = false;
    }
    for (size_t k = 0; k < checks.size(); ++k) {
        if (!unitsFit[k] || !SpanningKeyDecodes(checks[k].file, checks[k].size, checks[k].where)) continue;
        if (tailUnproven && k + 1 == checks.size()) continue;
        ++certain;
        certainVideo.insert(checks[k].file);
        if (anchorOf[k] < anchors.size()) anchors[anchorOf[k]].certain = true;
    }
    std::map<uint64_t, RebuildSample> other;
    for (const auto& [f, n] : otherSamples_)
        if (!rebuildSamples_.count(f)) other.emplace(f, RebuildSample{kSampleNotLocated, n});
    PlaceOtherSamples(other, bitmap);
    std::vector<uint64_t> countedOther;  // file offsets of the other samples counted as placed
    // Every sample of every track counts: sound too.
    if (task_.settings.chainDepth > 0) {
        std::vector<OtherPlace> places;
        places.reserve(other.size());
        for (const auto& [f, s] : other)
            places.push_back({f, s.sourceOffset == kSampleNotLocated ? -1 : int64_t(s.sourceOffset), s.size});
        certain += CertainOtherSamples(places, anchors, file_.moovOffset, file_.moovSize, &splits_, &countedOther);
    }
    const uint8_t fileClass = GradeOf(certain, rebuildSamples_.size() + other.size());
    FileRecord r;
    r.kind = uint8_t(kFileKindRebuilt | fileClass);
    r.moovOffset = file_.moovOffset;
    r.moovSize = file_.moovSize;
    r.dataEnd = file_.dataEnd;
    r.startTime = file_.startTime;
    r.endTime = file_.endTime;
    r.samples.reserve(rebuildSamples_.size() + other.size() + splits_.size());
    // The export names the pictures not placed with certainty.
    for (const auto& [f, s] : rebuildSamples_) r.samples.push_back({f, s.sourceOffset, s.size, !certainVideo.count(f)});
    // A break is an entry of no bytes: the file goes on from there at its source offset.
    for (size_t k = 0; k + 1 < placed.size(); ++k)
        if (const auto split = splits_.find(placed[k].file); split != splits_.end() && split->second.at < placed[k + 1].file)
            r.samples.push_back({split->second.at, placed[k + 1].source - (placed[k + 1].file - split->second.at), 0});
    for (const auto& [f, s] : other) {
        r.samples.push_back({f, s.sourceOffset, s.size});
        r.dataEnd = std::max<uint64_t>(r.dataEnd, f + s.size);
    }
    // The export walks the file in order of its offsets.
    std::sort(r.samples.begin(), r.samples.end(),
              [](const RebuiltSampleEntry& x, const RebuiltSampleEntry& y) { return x.fileOffset < y.fileOffset; });
    // A file stored twice may have been placed on the other copy: it is
    // rebuilt from the one that lies with its header. A copy of a header
    // already rebuilt, with no data of its own, lists that file again: its
    // pictures lie where that file's lie. (Pictures in bytes that another file
    // placed its sound on are a file of their own, written into that sound.)
    MoveToOwnCopy(r, bitmap);
    FileRecord pictures;
    pictures.kind = r.kind;
    for (const RebuiltSampleEntry& e : r.samples)
        if (rebuildSamples_.count(e.fileOffset)) pictures.samples.push_back(e);
    if (RepeatsWrittenBytes(pictures)) return -1;
    // A copy of the file elsewhere, or a sample placed nowhere, leaves its
    // placement in doubt; where it lies whole with its header, its header
    // places it.
    const bool doubted = std::any_of(placed.begin(), placed.end(), [](const Placed& p) { return !p.unambiguous; });
    const bool unplaced = std::any_of(r.samples.begin(), r.samples.end(), [](const RebuiltSampleEntry& e) {
        return e.size > 0 && e.sourceOffset == kSampleNotLocated;
    });
    const uint64_t total = rebuildSamples_.size() + other.size();
    if (fileClass != 32 && (doubted || unplaced || tailUnproven) && WholeWithItsHeader(r)) {
        r.kind = uint8_t(kFileKindRebuilt | 32);
        const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
        for (const RebuiltSampleEntry& e : r.samples)
            if (e.sourceOffset < card) MarkBlocks(bitmap, e.sourceOffset, e.size);
        if (doubted) OwnCopyLine(r);
        certain = total;
        countedOther.clear();
        for (const auto& [f, s] : other) countedOther.push_back(f);
    }
    MarkSamplesAtTheirOwnPlace(r, bitmap);
    DropBreaksTheGapRuleGives(r);
    if ((r.kind & 0x3F) == 32) KeepFileHead(r);
    const int64_t record = pos004_;
    if (WriteFileRecord(*task_.fileSet, pos004_, r)) KeepGrade(record, r, certain, total, countedOther);
    KeepFileSpan(r);
    return 0;
}

// A break the export finds by itself (the second piece begins in the block of
// the next located sample) is not written: the record lists the file's samples
// once each, and a break only where the file goes on from an earlier block.
void CCameraAnalyser::DropBreaksTheGapRuleGives(FileRecord& r) const {
    const uint64_t sourceSize = uint64_t(SourceSize());
    auto located = [&](const RebuiltSampleEntry& s) {
        return s.sourceOffset != kSampleNotLocated && s.sourceOffset < sourceSize;
    };
    std::vector<RebuiltSampleEntry> kept;
    kept.reserve(r.samples.size());
    const RebuiltSampleEntry* previous = nullptr;  // the last located entry kept
    for (size_t k = 0; k < r.samples.size(); ++k) {
        const RebuiltSampleEntry& s = r.samples[k];
        if (s.size == 0 && previous && located(s)) {
            const RebuiltSampleEntry* next = nullptr;
            for (size_t j = k + 1; j < r.samples.size() && !next; ++j)
                if (located(r.samples[j])) next = &r.samples[j];
            if (next && next->size > 0) {
                const uint64_t a = previous->fileOffset, c = previous->sourceOffset;
                const uint64_t f = next->fileOffset, e = next->sourceOffset;
                const bool unbroken = e > c && e - c == f - a;
                const uint64_t at = GapRuleBreak(a, c, f, e, task_.task.blockSize, task_.task.start);
                if (!unbroken && at == s.fileOffset && at < f && e - (f - at) == s.sourceOffset) continue;
            }
        }
        kept.push_back(s);
        if (located(kept.back())) previous = &kept.back();
    }
    r.samples = std::move(kept);
}

// A sample of another track lies as far from a placed video sample on the card
// as in the file: between two video samples that lie unbroken, after the last
// one or before the first; where the file breaks between them, on the side of
// the break it begins on, or without a break found inside the block of the one
// it adjoins.
void CCameraAnalyser::PlaceOtherSamples(std::map<uint64_t, RebuildSample>& other, std::vector<uint8_t>& bitmap) {
    std::vector<std::pair<uint64_t, uint64_t>> video;  // file offset, source offset of the placed ones
    for (const auto& [f, s] : rebuildSamples_)
        if (s.sourceOffset != kSampleNotLocated) video.emplace_back(f, s.sourceOffset);
    if (video.empty()) return;
    const uint64_t sourceSize = uint64_t(SourceSize());
    auto fits = [&](uint64_t at, uint32_t size) { return at < sourceSize && size <= sourceSize - at; };
    for (auto& [f, s] : other) {
        const auto next = std::upper_bound(video.begin(), video.end(), std::make_pair(f, UINT64_MAX));
        const bool hasPrev = next != video.begin();
        const bool hasNext = next != video.end();
        uint64_t byPrev = UINT64_MAX, byNext = UINT64_MAX;
        if (hasPrev) {
            const auto& p = *std::prev(next);
            byPrev = p.second + (f - p.first);
            if (byPrev < p.second) byPrev = UINT64_MAX;
        }
        if (hasNext && next->second >= next->first - f) byNext = next->second - (next->first - f);
        uint64_t at = UINT64_MAX;
        if (hasPrev && hasNext) {
            const auto& p = *std::prev(next);
            const bool unbroken = next->second > p.second && next->second - p.second == next->first - p.first;
            const auto split = splits_.find(p.first);
            if (unbroken) at = byPrev;
            else if (split != splits_.end())
                at = f < split->second.at ? byPrev : next->second - (next->first - f);
            else if (byPrev != UINT64_MAX && InOneBlock(p.second, uint32_t(std::min<uint64_t>(byPrev + s.size - p.second, UINT32_MAX))))
                at = byPrev;
            else if (byNext != UINT64_MAX && InOneBlock(byNext, uint32_t(std::min<uint64_t>(next->second - byNext + 1, UINT32_MAX))))
                at = byNext;
        } else {
            at = hasPrev ? byPrev : byNext;
        }
        if (at == UINT64_MAX || !fits(at, s.size)) continue;
        s.sourceOffset = at;
        MarkBlocks(bitmap, at, s.size);
    }
}

CCameraAnalyser::Placement CCameraAnalyser::FindSampleLocation(std::map<uint64_t, RebuildSample>::iterator s,
                                                               uint64_t previous, int64_t follows) {
    const uint64_t key = SampleKey(s->first, s->second.size);
    const auto lo = std::lower_bound(fragmentIndex_.begin(), fragmentIndex_.end(), std::make_pair(key, uint64_t(0)));
    const auto hi = std::upper_bound(lo, fragmentIndex_.end(), std::make_pair(key, UINT64_MAX));
    Placement p;
    if (lo == hi) return p;
    const bool following = follows >= 0 && std::binary_search(lo, hi, std::make_pair(key, uint64_t(follows)));
    p.unambiguous = following || hi - lo == 1;
    p.best = 1;
    // Where several fit, the file running on unbroken decides; else a chain,
    // else the nearest after the previous sample, else the nearest before it.
    if (following) {
        p.location = follows;
        return p;
    }
    ChainChoice chained;
    if (task_.settings.chainDepth > 0) chained = ChainedFragment(key, ChainContextOf(s));
    if (chained.found) {
        p.location = int64_t(chained.offset);
        p.best = (chained.value == UINT64_MAX ? chained.value - 1 : chained.value) + 1;
        return p;
    }
    const auto after = std::upper_bound(lo, hi, std::make_pair(key, previous));
    p.location = int64_t(after != hi ? after->second : std::prev(hi)->second);
    return p;
}

CCameraAnalyser::ChainContext CCameraAnalyser::ChainContextOf(std::map<uint64_t, RebuildSample>::iterator s) const {
    // Chain values keep one bit per length: no longer chain counts for more.
    const uint32_t reach = std::min<uint32_t>(task_.settings.chainDepth, 64);
    ChainContext context;
    for (auto t = std::next(s); t != rebuildSamples_.end() && context.size() < 2 * size_t(reach); ++t) {
        context.push_back(t->first - s->first);
        context.push_back(SampleKey(t->first, t->second.size));
    }
    return context;
}

bool CCameraAnalyser::HasFragment(uint64_t key, uint64_t offset) {
    ++chainLookups;
    return std::binary_search(fragmentIndex_.begin(), fragmentIndex_.end(), std::make_pair(key, offset));
}

uint32_t CCameraAnalyser::CountChain(const ChainContext& context, uint64_t a, int64_t& budget) {
    uint32_t length = 0;
    for (size_t j = 0; j + 1 < context.size(); j += 2) {
        if (--budget < 0 || !HasFragment(context[j + 1], a + context[j])) break;
        ++length;
    }
    return length;
}

const std::vector<uint64_t>& CCameraAnalyser::FragmentsWithNext(uint64_t key, uint64_t delta, uint64_t nextKey) {
    constexpr size_t kRememberedOffsets = 1 << 20;
    const auto [known, added] = fragmentsWithNext_.try_emplace({key, delta, nextKey});
    if (!added) return known->second;
    // Found once for every sample that steps alike, with a budget of its own.
    int64_t budget = kChainBudget;
    const auto [lo, hi] = FragmentsOf(key);
    for (auto g = lo; g != hi && budget > 0; ++g) {
        --budget;
        if (HasFragment(nextKey, g->second + delta)) known->second.push_back(g->second);
    }
    rememberedOffsets_ += known->second.size();
    if (rememberedOffsets_ > kRememberedOffsets) {
        // Past its bound the memory starts again, keeping the list in use.
        std::vector<uint64_t> kept = std::move(known->second);
        fragmentsWithNext_.clear();
        rememberedOffsets_ = kept.size();
        return fragmentsWithNext_[{key, delta, nextKey}] = std::move(kept);
    }
    return known->second;
}

CCameraAnalyser::ChainChoice CCameraAnalyser::ChainedFragment(uint64_t key, const ChainContext& context) {
    // Many runs of one key (a card of equal units) follow the same context
    // again and again: what they proved once holds each time.
    constexpr size_t kRemembered = 4096;
    ChainChoice choice;
    if (context.size() < 2) return choice;
    const auto remembered = chainChoices_.find({key, context});
    if (remembered != chainChoices_.end()) return remembered->second;
    const uint32_t longest = uint32_t(context.size() / 2);
    int64_t budget = kChainBudget;
    // Only the fragments with a run of the next sample's key at its distance
    // can have a chain; which they are depends on the key and that step alone.
    const ChainContext rest(context.begin() + 2, context.end());
    for (const uint64_t a : FragmentsWithNext(key, context[0], context[1])) {
        if (budget <= 0) break;
        const uint32_t length = 1 + CountChain(rest, a, budget);
        // Bit (length mod 64) and those below it, bit 0 left out below 64.
        const uint64_t value = length >= 64 ? UINT64_MAX : (uint64_t(1) << length << 1) - 2;
        if (!choice.found || value > choice.value) choice = {true, a, value};
        if (length == longest) break;  // none after it can be chosen
    }
    if (chainChoices_.size() >= kRemembered) chainChoices_.clear();
    chainChoices_.emplace(std::make_pair(key, context), choice);
    return choice;
}

uint8_t GradeOf(uint64_t certain, uint64_t total) {
    if (total > 0 && certain == total) return 32;
    return std::min<uint8_t>(FileStateClassOf(certain, total), 16);
}

bool CCameraAnalyser::UnitHeaderFits(uint8_t h0, uint8_t h1) const {
    if (h0 & 0x80) return false;  // the forbidden bit
    if (task_.task.streamCode == 2) return (h0 & 0x1F) != 0 && (h0 & 0x1F) <= 23;
    if (task_.task.streamCode == 3) return ((h0 >> 1) & 0x3F) <= 47 && (h1 & 7) != 0;
    return true;
}

bool CCameraAnalyser::SampleFits(uint64_t fileOffset, uint32_t size, const SourceMap& where) {
    return UnitsFit(fileOffset, size, where);
}

bool CCameraAnalyser::UnitsFit(uint64_t fileOffset, uint32_t size, const SourceMap& where) {
    constexpr int kMostUnits = 1024;
    uint64_t done = 0;
    for (int k = 0; k < kMostUnits && done < size; ++k) {
        if (size - done < 6) return false;
        const uint64_t o = fileOffset + done;
        uint8_t head[6];
        const int64_t at = where(o);
        if (at < 0) return false;
        if (where(o + 5) == at + 5) {
            if (!ReadAt(uint64_t(at), head, 6)) return false;
        } else {
            // The head lies across a break.
            for (uint64_t b = 0; b < 6; ++b) {
                const int64_t one = where(o + b);
                if (one < 0 || !ReadAt(uint64_t(one), head + b, 1)) return false;
            }
        }
        const uint32_t n = ReadBE32(head);
        if (n < 2 || n > size - done - 4 || !UnitHeaderFits(head[4], head[5])) return false;
        done += uint64_t(n) + 4;
    }
    return done == size;
}

void CCameraAnalyser::TakeGradeTracks() {
    gradeTracks_.clear();
    // A clean verdict holds for the same bytes behind the same sets whichever
    // file is graded: those are kept (up to a bound). The rest are judged
    // again, as one not paid for may be paid for now.
    constexpr size_t kMostKeptVerdicts = 1 << 14;
    if (keyVerdicts_.size() > kMostKeptVerdicts) keyVerdicts_.clear(), keyContents_.clear();
    std::erase_if(keyContents_, [](const auto& c) { return !c.second->second; });
    std::erase_if(keyVerdicts_, [](const auto& v) { return !v.second; });
    gradeName_.clear();
    if (reader_.otherVideo.empty()) return;
    auto name = [](uint32_t place, uint8_t codec, uint32_t width, uint32_t height) {
        return "track " + std::to_string(place) + " (" +
               (codec == 3 ? "H.265 " : codec == 2 ? "H.264 " : "") + std::to_string(width) + "x" +
               std::to_string(height) + ")";
    };
    const StreamInfo& first = reader_.streamInfo;
    gradeName_ = name(reader_.videoPlace, first.codec, first.width, first.height);
    for (const OtherVideoTrack& t : reader_.otherVideo) {
        GradeTrack g;
        g.codec = t.codec;
        g.sets = t.parameterSets;
        g.offsets.reserve(t.samples.size());
        for (const auto& [o, n] : t.samples) g.offsets.push_back(uint64_t(o));
        g.name = name(t.place, t.codec, t.width, t.height);
        gradeTracks_.push_back(std::move(g));
    }
}

const CCameraAnalyser::GradeTrack* CCameraAnalyser::GradeTrackOf(uint64_t fileOffset) const {
    for (const GradeTrack& t : gradeTracks_)
        if (std::binary_search(t.offsets.begin(), t.offsets.end(), fileOffset)) return &t;
    return nullptr;
}

bool CCameraAnalyser::KeyTrialOf(uint64_t fileOffset, uint32_t size, const SourceMap& where, const GradeTrack* track,
                                 KeyTrial& trial) {
    constexpr uint32_t kLargestPicture = 64 << 20;
    if (!decodeSpanningKeys_ || size < 6) return false;
    const int64_t at = where(fileOffset);
    if (at < 0) return false;
    trial.at = uint64_t(at);
    const bool unbroken = where(fileOffset + size - 1) == at + int64_t(size) - 1;
    if (unbroken && InOneBlock(uint64_t(at), size)) return false;
    // Bytes of the file read through where: pieces that lie unbroken, each
    // read once (and, with `pieces`, listed).
    auto readThrough = [&](uint64_t o, uint64_t n, uint8_t* out, KeyPlace::Pieces* pieces = nullptr) {
        for (uint64_t done = 0; done < n;) {
            const int64_t from = where(o + done);
            if (from < 0) return false;
            uint64_t piece = n - done;
            while (piece > 1 && where(o + done + piece - 1) != from + int64_t(piece) - 1) piece = (piece + 1) / 2;
            if (!ReadAt(uint64_t(from), out + done, int32_t(piece))) return false;
            if (pieces) pieces->emplace_back(uint64_t(from), piece);
            done += piece;
        }
        return true;
    };
    const uint8_t codec = track ? track->codec : uint8_t(task_.task.streamCode);
    if ((codec != 2 && codec != 3) || (!track && gradeCodec_ != codec)) return false;
    // A key picture: one of its units is a key slice. Only then are its bytes read.
    constexpr int kMostUnits = 1024;
    bool key = false;
    uint64_t p = 0;
    for (int k = 0; k < kMostUnits && !key && p + 6 <= size; ++k) {
        uint8_t head[6];
        if (!readThrough(fileOffset + p, 6, head)) return false;
        const uint8_t type = codec == 3 ? uint8_t((head[4] >> 1) & 0x3F) : uint8_t(head[4] & 0x1F);
        key = codec == 3 ? type >= 16 && type <= 21 : type == 5;
        p += 4 + uint64_t(ReadBE32(head));
    }
    if (!key) return false;
    trial.place.codec = codec;
    trial.place.sets = track ? track->sets : gradeSets_;
    trial.sample.clear();
    trial.place.pieces.clear();
    if (size <= kLargestPicture) {
        trial.sample.resize(size);
        if (!readThrough(fileOffset, size, trial.sample.data(), &trial.place.pieces)) return false;
    }
    return true;
}

bool CCameraAnalyser::SpanningKeyDecodes(uint64_t fileOffset, uint32_t size, const SourceMap& where,
                                         const GradeTrack* track) {
    KeyTrial t;
    if (!KeyTrialOf(fileOffset, size, where, track, t)) return true;
    // A picture judged at the same place behind the same sets keeps its verdict.
    bool clean = false;
    if (!t.sample.empty()) {
        const auto known = keyVerdicts_.find(t.place);
        if (known != keyVerdicts_.end()) {
            clean = known->second;
        } else {
            clean = !judgeBudget_.Stopped() && PictureDecodesClean(t.place.codec, t.place.sets, t.sample, judgeBudget_);
            // Stop is no verdict: the picture is not checked, and not placed with certainty.
            if (!clean && judgeBudget_.Stopped()) {
                uncheckedKeys_.push_back({fileOffset, t.at, track ? track->name : gradeName_});
                return false;
            }
            keyVerdicts_.emplace(std::move(t.place), clean);
        }
    }
    if (clean) return true;
    damagedKeys_.push_back({fileOffset, t.at, track ? track->name : gradeName_});
    return false;
}

// "the key picture [of track] at file offset F (source offset S), ..." for up to 8 of them.
std::string CCameraAnalyser::NameKeyPictures(const std::vector<DamagedKey>& keys) {
    std::string text;
    const size_t named = std::min<size_t>(keys.size(), 8);
    for (size_t k = 0; k < named; ++k)
        text += (k ? ", " : "") + std::string("the key picture ") +
                (keys[k].track.empty() ? "" : "of " + keys[k].track + " ") + "at file offset " +
                std::to_string(keys[k].file) + " (source offset " + std::to_string(keys[k].source) + ")";
    if (named < keys.size()) text += " and " + std::to_string(keys.size() - named) + " more";
    return text;
}


void CCameraAnalyser::DamagedKeyPicturesLine(uint64_t moovOffset) {
    const std::string clip = "the clip of the movie header at offset " + std::to_string(moovOffset) + ": ";
    if (!uncheckedKeys_.empty())
        task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Rebuild",
                         clip + NameKeyPictures(uncheckedKeys_) +
                             (uncheckedKeys_.size() == 1 ? " spans blocks and was not checked: Stop cut its check short"
                                                         : " span blocks and were not checked: Stop cut their check "
                                                           "short") +
                             "; Continue checks them");
    uncheckedKeys_.clear();
    if (damagedKeys_.empty()) return;
    std::string text = clip + NameKeyPictures(damagedKeys_);
    text += damagedKeys_.size() == 1 ? " spans blocks and does not decode where it lies: it is not placed with certainty"
                                     : " span blocks and do not decode where they lie: they are not placed with certainty";
    task_.PostStatus(kProgressLogLine, kStepRebuild, kColourRed, "Damaged picture", text);
    damagedKeys_.clear();
}

// The break lies at a block border of the file (both pieces begin on one) after
// the first sample's start and at most at the second's. Runs and movie headers
// of other files bound it: the first piece holds none of them after the first
// sample, the second none before the second sample. Every video sample between
// must read as whole units through it. It is certain when only one border fits.
CCameraAnalyser::Split CCameraAnalyser::FindSplit(uint64_t a, uint64_t c, uint64_t f, uint64_t e) {
    constexpr uint64_t kMostBorders = 4096;
    constexpr int kMostLooks = 4096;
    Split split;
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    const uint64_t sourceSize = uint64_t(SourceSize());
    if (f <= a || e < f - a || (f - a) / bs > kMostBorders) return split;
    const uint64_t gap = f - a;
    auto ours = [&](uint64_t fileOffset, uint32_t length) {
        const auto s = rebuildSamples_.find(fileOffset);
        return s != rebuildSamples_.end() && s->second.size == length;
    };
    // Bounds of the break from what other files left after c and before e.
    uint64_t high = f, low = a + 1;
    int looks = 0;
    FragmentRecord r;
    for (int64_t k = FirstRunFrom(c, true); RunAt(k, r) && r.offset < c + gap && looks < kMostLooks; ++k, ++looks)
        if (r.offset > c && !ours(a + (r.offset - c), r.length)) {
            high = a + (r.offset - c);
            break;
        }
    looks = 0;
    for (int64_t k = FirstRunFrom(e, false); k > 0 && looks < kMostLooks; ++looks) {
        if (!RunAt(--k, r)) break;
        if (r.offset >= e) continue;
        if (r.offset + gap <= e) break;
        if (!ours(f - (e - r.offset), r.length)) {
            low = std::max(low, f - (e - r.offset) + 1);
            break;
        }
    }
    for (auto m = std::upper_bound(moovStarts_.begin(), moovStarts_.end(), c); m != moovStarts_.end() && *m < c + gap; ++m)
        if (*m != file_.moovOffset) {
            high = std::min(high, a + (*m - c));
            break;
        }
    for (auto m = std::lower_bound(moovStarts_.begin(), moovStarts_.end(), e); m != moovStarts_.begin();) {
        --m;
        if (*m + gap <= e) break;
        if (*m != file_.moovOffset) {
            low = std::max(low, f - (e - *m) + 1);
            break;
        }
    }
    // Nor does either piece reach into a file that lies whole.
    for (const WholeFile& w : wholeFiles_) {
        if (w.moovOffset == file_.moovOffset) continue;
        if (w.from > c && w.from < c + gap) high = std::min(high, a + (w.from - c));
        if (w.to < e && w.to + gap > e) low = std::max(low, f - (e - w.to));
    }
    uint64_t fallback = 0;
    bool any = false;
    int fitting = 0;
    // A sample wholly on one side of the break reads the same for every border:
    // it is read once per side (-1 not yet, 0 no, 1 yes).
    struct Between {
        uint64_t file;
        uint32_t size;
        int first = -1, second = -1;
    };
    std::vector<Between> between;
    for (auto s = rebuildSamples_.find(a); s != rebuildSamples_.end() && s->first < f; ++s)
        between.push_back({s->first, s->second.size});
    const uint64_t top = std::min(high, f) / bs * bs;
    for (uint64_t x = top; x > a && x >= low; x = x >= bs ? x - bs : 0) {
        if (c + (x - a) > sourceSize) continue;
        if (!any) fallback = x;
        any = true;
        const uint64_t resumes = e - (f - x);
        const SourceMap where = [=](uint64_t o) { return int64_t(o < x ? c + (o - a) : resumes + (o - x)); };
        bool fits = true;
        for (Between& b : between) {
            if (b.file + b.size <= x) {
                if (b.first < 0) b.first = SampleFits(b.file, b.size, where) ? 1 : 0;
                fits = b.first == 1;
            } else if (b.file >= x) {
                if (b.second < 0) b.second = SampleFits(b.file, b.size, where) ? 1 : 0;
                fits = b.second == 1;
            } else {
                fits = SampleFits(b.file, b.size, where);
            }
            if (!fits) break;
        }
        if (!fits) continue;
        // Pieces are whole clusters from the file's start: of the borders that
        // fit, the one of the largest power of two is the likeliest.
        if (++fitting == 1 || __builtin_ctzll(x) > __builtin_ctzll(split.at)) split.at = x;
    }
    if (fitting == 0) {
        if (!any) return split;
        split.at = fallback;
    }
    split.found = true;
    split.certain = fitting == 1;
    return split;
}

void CCameraAnalyser::AddStreamChunk(FileRecord& stream, uint64_t offset, uint32_t size, bool joined) {
    constexpr size_t kBatch = 4096;  // entries a piece: 49,152 bytes, whole cipher blocks
    constexpr uint64_t kMostEntries = (UINT32_MAX - kFileRecordHeadSize) / kStreamEntrySize;
    // The rest of a cut picture stays in the record of its first bytes.
    if (!joined && streamWritten_ + stream.chunks.size() + 1 >= kMostEntries) CloseStream(stream);
    if (!joined) ++streamPictures_;
    // Pictures of one size back to back share an entry.
    if (!stream.chunks.empty() && !joined) {
        StreamChunkEntry& last = stream.chunks.back();
        if (!last.joined && last.size == size && last.repeat < StreamChunkEntry::kMostRepeat &&
            offset < (uint64_t(1) << 48) && last.LastOffset() + last.size == offset) {
            ++last.repeat;
            return;
        }
    }
    stream.chunks.push_back({offset, size, 0, joined});
    if (stream.chunks.size() < kBatch) return;
    if (streamHead_ < 0) {
        streamHead_ = pos004_;
        streamWritten_ = 0;
    }
    WriteStreamEntries(*task_.fileSet, streamHead_, streamWritten_, stream.chunks);
    streamWritten_ += stream.chunks.size();
    stream.chunks.clear();
}

void CCameraAnalyser::CloseStream(FileRecord& stream) {
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 = AddCapped(pr.counter1, stream.dataEnd);
    pr.counter2 += int64_t(streamPictures_);
    streamPictures_ = 0;
    pr.counter3 += 1;
    task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "Rebuild", "");
    if (streamHead_ < 0) {
        WriteFileRecord(*task_.fileSet, pos004_, stream);
    } else {
        // The entries before went out in pieces: the rest, then the head.
        const uint64_t entries = streamWritten_ + stream.chunks.size();
        if (WriteStreamEntries(*task_.fileSet, streamHead_, streamWritten_, stream.chunks) &&
            WriteFileRecordHead(*task_.fileSet, streamHead_, stream, entries))
            pos004_ = streamHead_ + kFileRecordHeadSize + int64_t(entries) * kStreamEntrySize;
    }
    streamHead_ = -1;
    stream.moovOffset = 0;
    stream.moovSize = 0;
    streamWritten_ = 0;
    stream.chunks.clear();
    stream.dataEnd = 0;
}

bool CCameraAnalyser::FragmentBoxesBetween(uint64_t from, uint64_t to) {
    static constexpr char kTypes[][5] = {"moof", "mdat", "free", "skip"};
    for (int boxes = 0; boxes < kMaxBridgedBoxes && from + 8 <= to; ++boxes) {
        uint8_t h[8];
        if (!ReadAt(from, h, 8)) return false;
        const uint64_t size = ReadBE32(h);
        if (std::none_of(std::begin(kTypes), std::end(kTypes),
                         [&](const char* t) { return std::memcmp(h + 4, t, 4) == 0; }))
            return false;
        if (std::memcmp(h + 4, "mdat", 4) == 0 && from + 8 == to) return true;
        if (size < 8 || size > to - from) return false;
        from += size;
    }
    return false;
}

CCameraAnalyser::GapRead CCameraAnalyser::ClipBoxBetween(uint64_t from, uint64_t to, uint64_t* box) {
    constexpr size_t kPiece = 1 << 20;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    to = std::min(to, card);
    if (from >= to) return GapRead::kNoBox;
    // A box header reads when its size fits its type: "ftyp" at a sector start
    // as files begin, "moof" with its "mfhd", "moov" no larger than a header
    // read whole, "mdat" of at least its header (or to the end of its file).
    auto reads = [&](const uint8_t* h, uint64_t at, const uint8_t* mfhd) {
        const uint32_t size = ReadBE32(h);
        if (std::memcmp(h + 4, "ftyp", 4) == 0) return at % 512 == 0 && size >= 16 && size <= 64;
        if (std::memcmp(h + 4, "moov", 4) == 0) return size >= 16 && size <= kMaxMoov;
        if (std::memcmp(h + 4, "moof", 4) == 0) return size >= 24 && std::memcmp(mfhd, "mfhd", 4) == 0;
        if (std::memcmp(h + 4, "mdat", 4) == 0) return size == 0 || size == 1 || size >= 8;
        return false;
    };
    std::vector<uint8_t> b(std::min<uint64_t>(to - from, kPiece) + 16);
    for (uint64_t at = from; at < to;) {
        if (task_.StopRequested()) return GapRead::kStopped;
        // Each piece reads 16 bytes more, so a header at its end reads whole.
        const uint64_t n = std::min<uint64_t>(to - at, kPiece);
        const uint64_t held = std::min<uint64_t>(n + 16, card - at);
        std::fill(b.begin(), b.end(), 0);
        if (!ReadAt(at, b.data(), int32_t(held))) {
            at += n;
            continue;
        }
        auto found = [&](uint64_t j) {
            if (box) *box = at + j;
            return GapRead::kBox;
        };
        for (uint64_t j = (512 - at % 512) % 512; j < n; j += 512)
            if (j + 16 <= held && reads(&b[j], at + j, &b[j + 12])) return found(j);
        // The other types begin with 'm' at the type's first byte.
        for (const uint8_t* p = b.data() + 4; p < b.data() + n + 4;) {
            p = static_cast<const uint8_t*>(std::memchr(p, 'm', size_t(b.data() + n + 4 - p)));
            if (p == nullptr) break;
            const size_t j = size_t(p - b.data()) - 4;
            if (j + 16 <= held && reads(&b[j], at + j, &b[j + 12])) return found(j);
            ++p;
        }
        at += n;
    }
    return GapRead::kNoBox;
}

void CCameraAnalyser::SetCutPictureJoins(bool on) { g_cutPictureJoins = on; }

std::optional<CCameraAnalyser::CutPicture> CCameraAnalyser::CutPictureGoesOn(uint64_t last, uint64_t after,
                                                                              uint64_t box, uint64_t next,
                                                                              uint64_t fewest, uint64_t most) {
    // Runs of clusters begin on 4 KiB of the card at least (the task's block
    // when larger): the cut and the place the picture goes on are such starts.
    const uint64_t grain = std::max<uint64_t>(task_.task.blockSize, 4096), start = task_.task.start;
    const uint32_t maxUnit = task_.settings.videoInfo;
    if (firstPairs_.empty() || after < start || box < after || next <= box) return std::nullopt;
    // Sound between pictures proves a place only when its sizes vary little:
    // a chunk may be as much smaller or larger than those seen as they differ
    // at most. The sound before the cut picture is passed over whatever its size.
    constexpr uint64_t kSoundSpread = 128;
    const uint64_t before = std::max<uint64_t>(most, task_.settings.audioInfo);
    if (fewest == 0 || most - fewest > kSoundSpread) {
        fewest = most = 0;
    } else {
        fewest = fewest > kSoundSpread / 2 ? fewest - kSoundSpread / 2 : 1;
        most += kSoundSpread / 2;
    }
    constexpr int kMostUnits = 64, kMostResumes = 32;
    constexpr size_t kLastUnits = 4;
    // Unit heads read in all: the search is bounded whatever the bytes.
    int64_t budget = 1 << 14;
    auto gapFits = [&](uint64_t g) { return g == 0 || (fewest > 0 && g >= fewest && g <= most); };
    auto unitReads = [&](const uint8_t* h) {
        const uint32_t n = ReadBE32(h);
        return n >= 2 && n <= maxUnit && (h[4] & 0x80) == 0;
    };
    auto aligned = [&](uint64_t o) { return o >= start && (o - start) % grain == 0; };
    auto grainAt = [&](uint64_t o) { return start + (o - start) / grain * grain; };
    // Bytes of the picture at v: those before the cut `c` where they lie, the rest from `resume` on.
    auto readJoined = [&](uint64_t v, uint64_t c, uint64_t resume, uint8_t* out, int n) {
        for (int k = 0; k < n;) {
            const uint64_t at = v + uint64_t(k);
            const int take = at < c ? int(std::min<uint64_t>(uint64_t(n - k), c - at)) : n - k;
            if (!ReadUnitBytes(at < c ? at : resume + (at - c), out + k, take)) return false;
            k += take;
        }
        return true;
    };
    // Every reading that fits: a proof only when it is the one.
    std::optional<CutPicture> found;
    int fits = 0;
    uint8_t h[6];
    // The picture at s cut at c inside its unit at `crossing`, read on from
    // each 4 KiB start past the box, nearest the next run first; false once
    // the budget is spent.
    auto readOn = [&](uint64_t s, uint64_t crossing, uint64_t c) {
        for (uint64_t resume = grainAt(next), n = 0; resume > box && n < kMostResumes && fits < 2;
             resume -= grain, ++n) {
            uint64_t v = crossing;
            for (int u = 0; u < kMostUnits && budget > 0; ++u, --budget) {
                if (v > c) {
                    const uint64_t at = resume + (v - c);
                    if (at > next) break;
                    if (gapFits(next - at) && at - resume <= UINT32_MAX) {
                        found = CutPicture{s, resume, uint32_t(c - s), uint32_t(at - resume)};
                        ++fits;
                        break;
                    }
                }
                uint8_t u6[6];
                if (!readJoined(v, c, resume, u6, 6) || !unitReads(u6)) break;
                v += uint64_t(ReadBE32(u6)) + 4;
                // The unit read first is the one the cut lies in.
                if (u == 0 && v <= c) break;
            }
            if (budget <= 0) return false;
            if (resume < start + grain) break;
        }
        return true;
    };
    // The stream's last picture, its units read from its start up to where
    // its run ended: the cut is a 4 KiB start inside one of its last units.
    if (last >= start && last < after && after - last <= UINT32_MAX && grainAt(after - 1) > last) {
        std::vector<uint64_t> units;
        uint64_t q = last;
        while (q < after && units.size() < size_t(kMostUnits) && ReadUnitHead(q, h) && unitReads(h)) {
            units.push_back(q);
            q += uint64_t(ReadBE32(h)) + 4;
        }
        constexpr int kMostCuts = 16;
        if (q == after)
            for (size_t k = units.size(), tried = 0; k > 0 && tried < kLastUnits && fits < 2; --k, ++tried) {
                const uint64_t crossing = units[k - 1];
                const uint64_t end = k < units.size() ? units[k] : after;
                for (uint64_t c = grainAt(end - 1), cuts = 0; c > crossing && cuts < kMostCuts && fits < 2; ++cuts) {
                    if (!readOn(last, crossing, c)) return std::nullopt;
                    if (c < start + grain) break;
                    c -= grain;
                }
            }
    }
    for (uint64_t g = 0; g <= before && after + g < box && fits < 2; ++g) {
        const uint64_t s = after + g;
        if (!ReadUnitHead(s, h) || !unitReads(h)) continue;
        const uint32_t pair = uint32_t(h[4]) << 8 | h[5];
        if (!(firstPairs_[pair >> 3] & (1u << (pair & 7)))) continue;
        // The picture's units where they lie, up to the other file's box: the
        // cut lies inside one of the last of them (or in its length field). A
        // unit that begins a picture of the stream's signatures ends it.
        std::vector<uint64_t> units;
        bool another = false;
        for (uint64_t q = s; units.size() < size_t(kMostUnits) && q < box && --budget > 0;) {
            if (q > s && RunStartsAt(int64_t(q))) {
                another = true;
                break;
            }
            units.push_back(q);
            if (q + 6 > box || !ReadUnitHead(q, h) || !unitReads(h)) break;
            q += uint64_t(ReadBE32(h)) + 4;
        }
        if (another) continue;
        for (size_t k = units.size(), tried = 0; k > 0 && tried < kLastUnits && fits < 2; --k, ++tried) {
            const uint64_t crossing = units[k - 1];
            // The cut: the other file's box itself where it begins inside the
            // unit (or its head), else the one 4 KiB start inside it before the box.
            uint64_t end = crossing + 6;
            if (ReadUnitHead(crossing, h) && unitReads(h)) end = std::max(end, crossing + 4 + ReadBE32(h));
            uint64_t c = 0;
            if (aligned(box) && box > crossing && box < end) {
                c = box;
            } else {
                const uint64_t last = grainAt(std::min(end - 1, box));
                if (last <= crossing || (last - grain > crossing && last >= start + grain)) continue;
                c = last;
            }
            if (c - s > UINT32_MAX) continue;
            if (!readOn(s, crossing, c)) return std::nullopt;
        }
    }
    if (fits != 1) return std::nullopt;
    return found;
}

bool CCameraAnalyser::CutSoundGoesOn(uint64_t after, uint64_t box, uint64_t next, uint64_t fewest, uint64_t most) {
    const uint64_t grain = std::max<uint64_t>(task_.task.blockSize, 4096), start = task_.task.start;
    if (after < start || box <= after || next <= box || (box - start) % grain != 0) return false;
    // Sizes that vary little, each as much smaller or larger than those seen as they differ at most.
    constexpr uint64_t kSoundSpread = 128;
    if (fewest == 0 || most - fewest > kSoundSpread) return false;
    fewest = fewest > kSoundSpread / 2 ? fewest - kSoundSpread / 2 : 1;
    most += kSoundSpread / 2;
    const uint64_t resume = start + (next - start) / grain * grain;
    if (resume <= box) return false;
    const uint64_t passed = (box - after) + (next - resume);
    if (passed < fewest || passed > most) return false;
    // Sound only: no picture of the stream begins in the bytes passed over.
    for (uint64_t at = after; at < box; ++at)
        if (RunStartsAt(int64_t(at))) return false;
    for (uint64_t at = resume; at < next; ++at)
        if (RunStartsAt(int64_t(at))) return false;
    return true;
}

void CCameraAnalyser::RebuildFiles(const std::vector<uint8_t>& bitmap) {
    FileRecord stream;
    stream.kind = kFileKindStream;
    bool opened = false;
    FragmentRecord pending;
    // Whether pending followed the last chunk of the stream: it then belongs to
    // the stream even when nothing follows it.
    bool pendingFollows = false;
    const uint64_t sourceSize = uint64_t(SourceSize());
    // A picture's slices in runs of their own are one entry: the picture is
    // held until a run that is not its later slice comes.
    bool pendingLater = false;
    // Whether the pending run's slice reads through the stream's sets.
    bool pendingSlice = false;
    StreamChunkEntry held;
    // End of the stream's last run taken, and the fewest and widest bytes it
    // passed over between two runs it took (its clip's sound).
    uint64_t takenEnd = 0, fewestPassed = 0, widestPassed = 0;
    auto passed = [&](uint64_t at) {
        if (takenEnd == 0 || at <= takenEnd) return;
        widestPassed = std::max(widestPassed, at - takenEnd);
        fewestPassed = fewestPassed == 0 ? at - takenEnd : std::min(fewestPassed, at - takenEnd);
    };
    auto addPending = [&] {
        passed(pending.offset);
        takenEnd = pending.offset + pending.length;
        if (pendingLater && held.size > 0 && held.sourceOffset + held.size == pending.offset &&
            held.size <= UINT32_MAX - pending.length) {
            held.size += pending.length;
        } else {
            if (held.size > 0) AddStreamChunk(stream, held.sourceOffset, held.size);
            held = {pending.offset, pending.length};
        }
        stream.dataEnd += pending.length;
    };
    auto closeStream = [&] {
        if (held.size > 0) AddStreamChunk(stream, held.sourceOffset, held.size);
        held = {};
        takenEnd = fewestPassed = widestPassed = 0;
        CloseStream(stream);
    };
    // A picture cut by the end of a run, after the stream's last: its two pieces, one picture.
    auto addCut = [&](const CutPicture& cut) {
        if (held.size > 0) AddStreamChunk(stream, held.sourceOffset, held.size);
        held = {};
        passed(cut.from);
        AddStreamChunk(stream, cut.from, cut.first);
        AddStreamChunk(stream, cut.restAt, cut.rest, true);
        stream.dataEnd += uint64_t(cut.first) + cut.rest;
        takenEnd = cut.restAt + cut.rest;
    };
    // The last fragment is kept only as a whole unit on the source.
    auto takePending = [&] {
        if (!pendingFollows || pending.offset > sourceSize || pending.length > sourceSize - pending.offset) return;
        addPending();
        pendingFollows = false;
    };
    const uint64_t packedSize = task_.settings.packedSize;
    const uint64_t joinGap = task_.settings.audioInfo;
    std::optional<uint64_t> stoppedAt;
    // What the open stream has shown of its recording; the runs' unit heads
    // are read a block at a time. Sets in runs of their own go with the
    // picture after them.
    const bool hevc = task_.task.streamCode == 3;
    StreamSyntax syntax(hevc);
    std::string looseSets;
    unitBlock_.resize(kUnitBlock);
    unitBlockHeld_ = 0;
    // Where the units read as the last picture's (its sets and SEI right
    // before its run) begin: its entry begins there, so the export carries them.
    uint64_t unitsFrom = 0;
    // `after`: where the run before it ended, the sets in between read as the
    // picture's; 0 none.
    auto picture = [&](const FragmentRecord& r, uint64_t after) {
        std::string before, info;
        bool recovery = false;
        unitsFrom = r.offset;
        if (after > 0 && r.offset > after && looseSets.empty()) {
            before = SetsBefore(r.offset, after, &recovery, &info, &unitsFrom);
            syntax.LearnSets(before);
        }
        RunPicture pic = ReadRunPicture(r.offset, r.length, syntax.reader, syntax.learnt);
        pic.sets = before + pic.sets;
        pic.recovery = pic.recovery || recovery;
        if (pic.info.empty()) pic.info = info;
        if (!pic.slice) {
            looseSets += pic.sets;
            pic.sets.clear();
        } else if (!looseSets.empty()) {
            pic.sets = looseSets + pic.sets;
            looseSets.clear();
        }
        return pic;
    };
    // End of the run before the one walked, 0 none.
    uint64_t previousEnd = 0;
    // The last copy of a listed file's start met: its runs and boxes are that file's bytes.
    uint64_t copyFrom = 0, copyEnd = 0;
    // Where the open stream's first run lies; the record of the run walked.
    uint64_t streamStart = 0;
    int64_t recordAt = 0;
    // The run as the stream's entry, from where its picture's units begin.
    auto pendOn = [&](const FragmentRecord& r) {
        pending = r;
        if (unitsFrom < r.offset && r.offset - unitsFrom <= UINT32_MAX - r.length) {
            pending.length += uint32_t(r.offset - unitsFrom);
            pending.offset = unitsFrom;
        }
    };
    auto openAt = [&](const FragmentRecord& r) {
        opened = r.kind == 1;
        if (!opened) return;
        streamStart = r.offset;
        syntax.Reset();
        looseSets.clear();
        // The sets right before the stream's first run are its first picture's.
        const RunPicture pic = picture(r, std::max<uint64_t>(previousEnd, 1));
        pendOn(r);
        pendingLater = pic.LaterSlice();
        pendingSlice = pic.slice;
        syntax.Take(pic);
    };
    auto walk = [&](const FragmentRecord& r) {
                         if (r.offset >= sourceSize || !IsBlockFree(bitmap, r.offset)) return true;
                         if (!opened) {
                             openAt(r);
                             return true;
                         }
                         if (stream.dataEnd >= packedSize && r.kind == 1) {
                             takePending();
                             closeStream();
                             openAt(r);
                             return true;
                         }
                         const uint64_t gap = r.offset - pending.offset;
                         const uint64_t after = pending.offset + pending.length;
                         const bool bridged = r.offset > after && FragmentBoxesBetween(after, r.offset);
                         // A stream is one recording: it ends where another clip's
                         // boxes begin.
                         uint64_t box = 0;
                         GapRead between =
                             !bridged && r.offset > after ? ClipBoxBetween(after, r.offset, &box) : GapRead::kNoBox;
                         // The boxes of a copy of a listed file's start lying in the
                         // gap are that file's: they begin no recording where the
                         // stream's own media data box holds r too.
                         uint64_t dataAt = 0, dataSize = 0;
                         if (between == GapRead::kBox && copyEnd > copyFrom && after <= copyFrom &&
                             copyEnd <= r.offset && box >= copyFrom && box < copyEnd &&
                             MediaDataBoxBefore(streamStart, dataAt, dataSize) && dataAt < copyFrom &&
                             r.End() <= dataAt + dataSize)
                             between = ClipBoxBetween(copyEnd, r.offset, &box);
                         // Stop in a gap: the stream ends before it, as a stream
                         // ends at a box, and no run after it is walked.
                         if (between == GapRead::kStopped) {
                             if (stream.dataEnd > 0) {
                                 takePending();
                                 closeStream();
                             }
                             stoppedAt = after;
                             return false;
                         }
                         // Two clips written at once: a picture the end of the
                         // stream's run cuts goes on in a later run, exactly up to r.
                         std::optional<CutPicture> cut;
                         // A file that begins at a cluster start after it is where
                         // the other bytes begin; a box inside another file's run
                         // may lie past a cut inside the stream's last picture.
                         const uint64_t cluster = std::max<uint64_t>(task_.task.blockSize, 4096);
                         if (between == GapRead::kBox && g_cutPictureJoins) {
                             const bool fileStart = box >= task_.task.start && (box - task_.task.start) % cluster == 0;
                             cut = CutPictureGoesOn(fileStart ? after : pending.offset, after, box, r.offset,
                                                    fewestPassed, widestPassed);
                         }
                         // Or, with no box between and r past the join, another
                         // file's run began at a cluster start after the stream's
                         // last run, or inside its last picture.
                         if (between == GapRead::kNoBox && !bridged && g_cutPictureJoins && r.offset > after &&
                             r.offset - after > joinGap && after >= task_.task.start) {
                             const uint64_t other =
                                 task_.task.start + ((after - task_.task.start) / cluster + 1) * cluster;
                             if (other < r.offset)
                                 cut = CutPictureGoesOn(pending.offset, after, other, r.offset, fewestPassed,
                                                        widestPassed);
                         }
                         // Or the sound after its last picture is cut so, and r goes on after the rest.
                         bool soundCut = between == GapRead::kBox && g_cutPictureJoins && !cut &&
                                         CutSoundGoesOn(after, box, r.offset, fewestPassed, widestPassed);
                         // A new recording begins where the stream shows one
                         // (sets that differ, an encoder begun anew); only a
                         // picture that the next run follows counts: units that
                         // look like one in other data say nothing.
                         const uint64_t grain = std::max<uint64_t>(task_.task.blockSize, 4096);
                         const RunPicture pic =
                             picture(r, cut        ? cut->restAt + cut->rest
                                        : soundCut ? task_.task.start + (r.offset - task_.task.start) / grain * grain
                                                   : after);
                         const StreamSyntax::Verdict verdict = syntax.Judge(pic);
                         const bool restarts =
                             (verdict == StreamSyntax::Verdict::kNew ||
                              (verdict == StreamSyntax::Verdict::kInfoAgain &&
                               InfoCadenceBreaks(syntax, recordAt, r.offset + r.length, joinGap))) &&
                             RunWithin(r.offset + r.length, joinGap);
                         // A new recording the stream shows outweighs the join.
                         if (restarts) {
                             cut.reset();
                             soundCut = false;
                         }
                         if (verdict == StreamSyntax::Verdict::kMayBegin &&
                             (between != GapRead::kBox || cut || soundCut))
                             MayBeginLine(streamStart, syntax, pic, r.offset);
                         if ((between == GapRead::kBox && !cut && !soundCut) || restarts) {
                             if (stream.dataEnd > 0) {
                                 takePending();
                                 closeStream();
                             }
                             pendingFollows = false;
                             // A recording the stream proves begins at its first picture, key or not.
                             opened = r.kind == 1 || (restarts && pic.slice);
                             if (opened) pendOn(r);
                             streamStart = r.offset;
                             pendingLater = pic.LaterSlice();
                             pendingSlice = pic.slice;
                             syntax.Restart(pic);
                             return true;
                         }
                         const bool follows = cut || soundCut || bridged ||
                                              (r.offset >= pending.offset && gap >= pending.length &&
                                               gap <= uint64_t(pending.length) + joinGap);
                         if (follows) {
                             // The last picture cut goes on as the cut picture.
                             if (!cut || cut->from != pending.offset) addPending();
                             if (cut) addCut(*cut);
                         } else {
                             // A run that followed the stream ends it there (the last
                             // picture of a movie fragment before the next "moof").
                             // A picture with gaps wider than the join gap on both
                             // sides (a camcorder's PCM sound) lies inside the stream,
                             // which goes on after it: kept when its slice reads
                             // through the stream's sets.
                             if (stream.dataEnd > 0 && pendingSlice) pendingFollows = true;
                             takePending();
                         }
                         pendingFollows = follows;
                         if (stream.dataEnd == 0) {
                             // The stream starts again at r.
                             syntax.Reset();
                             if (r.kind == 1) pendOn(r);
                             else opened = false;
                         } else {
                             pendOn(r);
                         }
                         pendingLater = pic.LaterSlice();
                         pendingSlice = pic.slice;
                         if (opened) syntax.Take(pic);
                         return true;
    };
    // The pictures of the runs left out before a stream opens (no key picture
    // among them), one after another within the join gap: when a stream opens
    // at a key picture right after them, its record names them.
    struct LeftOut {
        uint64_t from = 0, end = 0, pictures = 0;
    } leftOut;
    RecordingStart leftOutSyntax(hevc);
    SortFileHeads();
    KeepStreamHeads(bitmap);
    auto onRun = [&](const FragmentRecord& r) {
        if (r.offset < copyEnd) return true;
        const bool free = r.offset < sourceSize && IsBlockFree(bitmap, r.offset);
        if (free && r.kind == 1) {
            uint64_t original = 0;
            if (const uint64_t end = CopyOfFileHeadEnd(r.offset, original, &copyFrom); end > 0) {
                copyEnd = end;
                previousEnd = std::max(previousEnd, end);
                task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Rebuild",
                                 "Copy of a file's start at bytes " + std::to_string(copyFrom) + "-" +
                                     std::to_string(end) + ": the same bytes as the file listed from source byte " +
                                     std::to_string(original - (r.offset - copyFrom)) +
                                     " on; not listed as a raw stream of its own");
                return true;
            }
            if (const uint64_t end = CopyOfStreamHeadEnd(r.offset, original); end > 0) {
                copyFrom = r.offset;
                copyEnd = end;
                previousEnd = std::max(previousEnd, end);
                task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Rebuild",
                                 "Copy of a raw stream's start at bytes " + std::to_string(r.offset) + "-" +
                                     std::to_string(end) + ", inside the bytes of a rebuilt file: the same bytes as "
                                     "the raw stream from source byte " + std::to_string(original) +
                                     " on; not listed as a raw stream of its own");
                return true;
            }
        }
        const bool wasOpen = opened;
        const bool go = walk(r);
        previousEnd = std::max(previousEnd, r.End());
        const bool chained = leftOut.pictures > 0 && r.offset >= leftOut.end && r.offset - leftOut.end <= joinGap;
        if (free && !opened) {
            if (!chained) leftOut = {r.offset, r.offset, 0};
            const RunPicture pic = ReadRunPicture(r.offset, r.length, leftOutSyntax.reader, leftOutSyntax.learnt);
            leftOut.pictures += pic.slice && !pic.LaterSlice();
            leftOut.end = r.End();
        } else {
            if (free && opened && !wasOpen && chained && stream.dataEnd == 0) {
                stream.moovOffset = leftOut.from;
                stream.moovSize = leftOut.pictures;
            }
            leftOut = {};
        }
        return go;
    };
    // A record of several runs back to back gives them one by one.
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [&](int64_t at, const uint8_t* b) {
                         const FragmentRecord all = FragmentRecord::Unpack(b);
                         FragmentRecord r{all.kind, all.offset, all.length};
                         recordAt = at;
                         for (uint32_t k = 0; k <= all.repeat; ++k, r.offset += all.length)
                             if (!onRun(r)) return false;
                         return true;
                     });
    if (stream.dataEnd > 0) {
        // The last picture past a gap no wider than the stream passed over
        // before (its clip's sound) is its own too.
        if (pendingSlice && pending.offset >= takenEnd && pending.offset - takenEnd <= widestPassed)
            pendingFollows = true;
        takePending();
        closeStream();
    }
    if (stoppedAt)
        task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Rebuild",
                         "Rebuild stopped at byte " + std::to_string(*stoppedAt) +
                             ": the raw streams found after it are not listed");
    unitBlock_ = {};
    unitBlockHeld_ = 0;
}
