// Where a family's anchor bytes stand, or its prefilter holds, in a scan window.
#include <cstring>

#include "analysers/carving.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using Anchor = CCarvingAnalyser::Anchor;

bool MatchesAt(const uint8_t* p, const Anchor& a) {
    for (int k = 0; k < a.size; ++k)
        if (p[k] != a.bytes[k]) return false;
    return true;
}

[[maybe_unused]] int64_t FindByBytes(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    for (int64_t j = from; j < to; ++j)
        if (MatchesAt(bytes + j + a.offset, a)) return j;
    return to;
}

// Disks hold runs of 00 and FF, and text holds spaces: any other byte of the
// anchor is the better one to look for.
int RarestByte(const Anchor& a) {
    auto commonness = [](uint8_t b) { return b == 0x00 ? 3 : b == 0xFF ? 2 : b == 0x20 ? 1 : 0; };
    int best = 0;
    for (int k = 1; k < a.size; ++k)
        if (commonness(a.bytes[k]) < commonness(a.bytes[best])) best = k;
    return best;
}

using Prefilter = CCarvingAnalyser::Prefilter;

bool InRanges(const uint8_t* p, const Prefilter& f) {
    for (int k = 0; k < f.count; ++k) {
        const uint8_t b = p[f.ranges[k].offset];
        if (b < f.ranges[k].low || b > f.ranges[k].high) return false;
    }
    return true;
}

[[maybe_unused]] int64_t FindInRangesByBytes(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    for (int64_t j = from; j < to; ++j)
        if (InRanges(bytes + j, f)) return j;
    return to;
}

}  // namespace

bool CCarvingAnalyser::UsablePrefilter(const Prefilter& f) {
    if (f.count < 1 || f.count > kMaxRanges) return false;
    for (int k = 0; k < f.count; ++k)
        if (f.ranges[k].offset < 0 || f.ranges[k].offset >= kAnchorReach) return false;
    return true;
}

int64_t CCarvingAnalyser::FindInRangesPortable(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    return FindInRangesByBytes(bytes, from, to, f);
}

bool CCarvingAnalyser::UsableAnchor(const Anchor& a) {
    return a.size >= 1 && a.size <= 4 && a.offset >= 0 && a.offset <= kAnchorReach - a.size;
}

int64_t CCarvingAnalyser::FindAnchorPortable(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    const int k = RarestByte(a);
    const uint8_t* base = bytes + a.offset;
    int64_t j = from;
    while (j < to) {
        const void* hit = std::memchr(base + j + k, a.bytes[k], size_t(to - j));
        if (!hit) return to;
        j = static_cast<const uint8_t*>(hit) - base - k;
        if (MatchesAt(base + j, a)) return j;
        ++j;
    }
    return to;
}

#if defined(__SSE2__)

// Compares the anchor's first and last byte at 32 offsets at a time and checks the
// whole anchor only where both stand.
int64_t CCarvingAnalyser::FindAnchorSse2(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    const int last = a.size - 1;
    const __m128i first = _mm_set1_epi8(char(a.bytes[0]));
    const __m128i lastByte = _mm_set1_epi8(char(a.bytes[last]));
    const uint8_t* base = bytes + a.offset;
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto hits = [&](const uint8_t* p) {
        return uint32_t(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(load(p), first), _mm_cmpeq_epi8(load(p + last), lastByte))));
    };
    int64_t j = from;
    for (; to - j >= 32; j += 32) {
        uint32_t mask = hits(base + j) | hits(base + j + 16) << 16;
        while (mask != 0) {
            const int64_t at = j + __builtin_ctz(mask);
            if (MatchesAt(base + at, a)) return at;
            mask &= mask - 1;
        }
    }
    return FindByBytes(bytes, j, to, a);
}

// A byte b lies in [low, high] when b - low (wrapping) is at most high - low.
// 16 offsets at a time; the ranges are tested in order until none is left.
int64_t CCarvingAnalyser::FindInRangesSse2(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    __m128i low[kMaxRanges], span[kMaxRanges];
    for (int k = 0; k < f.count; ++k) {
        low[k] = _mm_set1_epi8(char(f.ranges[k].low));
        span[k] = _mm_set1_epi8(char(uint8_t(f.ranges[k].high - f.ranges[k].low)));
    }
    int64_t j = from;
    for (; to - j >= 16; j += 16) {
        uint32_t mask = 0xFFFF;
        for (int k = 0; k < f.count && mask != 0; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j + f.ranges[k].offset));
            const __m128i d = _mm_sub_epi8(v, low[k]);
            mask &= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, span[k]), d)));
        }
        if (mask != 0) return j + __builtin_ctz(mask);
    }
    return FindInRangesByBytes(bytes, j, to, f);
}

#if defined(__x86_64__)

// 64 offsets at a time, without a branch per range: the first Lead ranges (the
// narrowest, by the order of the traits; up to four) are folded into one mask, and
// the rest are checked byte by byte only where all of them hold. For each range,
// (b - low) saturating-minus (high - low) is zero exactly where b is in range, so
// OR-ing those leaves a zero byte only where every range holds.
template <int Lead>
__attribute__((target("avx2"))) int64_t FindInRangesAvx2Lead(const uint8_t* bytes, int64_t from, int64_t to,
                                                              const Prefilter& f) {
    __m256i low[Lead], span[Lead];
    int32_t offset[Lead];
    for (int k = 0; k < Lead; ++k) {
        low[k] = _mm256_set1_epi8(char(f.ranges[k].low));
        span[k] = _mm256_set1_epi8(char(uint8_t(f.ranges[k].high - f.ranges[k].low)));
        offset[k] = f.ranges[k].offset;
    }
    auto misses = [&](const uint8_t* p, int k) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offset[k]));
        return _mm256_subs_epu8(_mm256_sub_epi8(v, low[k]), span[k]);
    };
    const __m256i zero = _mm256_setzero_si256();
    int64_t j = from;
    for (; to - j >= 64; j += 64) {
        const uint8_t* p = bytes + j;
        __m256i a = misses(p, 0), b = misses(p + 32, 0);
        for (int k = 1; k < Lead; ++k) {
            a = _mm256_or_si256(a, misses(p, k));
            b = _mm256_or_si256(b, misses(p + 32, k));
        }
        uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)))) |
                        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)))) << 32;
        while (mask != 0) {
            const int64_t at = j + __builtin_ctzll(mask);
            if (InRanges(bytes + at, f)) return at;
            mask &= mask - 1;
        }
    }
    return CCarvingAnalyser::FindInRangesSse2(bytes, j, to, f);
}

// A filter of fewer than four ranges loads only those it has.
int64_t FindInRangesAvx2(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    switch (f.count) {
        case 0:
            return from < to ? from : to;  // no range: every offset holds
        case 1:
            return FindInRangesAvx2Lead<1>(bytes, from, to, f);
        case 2:
            return FindInRangesAvx2Lead<2>(bytes, from, to, f);
        case 3:
            return FindInRangesAvx2Lead<3>(bytes, from, to, f);
        default:
            return FindInRangesAvx2Lead<4>(bytes, from, to, f);
    }
}

// The same over 64 offsets at a time, for CPUs with AVX2.
__attribute__((target("avx2"))) int64_t FindAnchorAvx2(const uint8_t* bytes, int64_t from, int64_t to,
                                                        const Anchor& a) {
    const int last = a.size - 1;
    const __m256i first = _mm256_set1_epi8(char(a.bytes[0]));
    const __m256i lastByte = _mm256_set1_epi8(char(a.bytes[last]));
    const uint8_t* base = bytes + a.offset;
    auto at = [base](int64_t j) { return reinterpret_cast<const __m256i*>(base + j); };
    int64_t j = from;
    for (; to - j >= 64; j += 64) {
        const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at(j)), first),
                                             _mm256_cmpeq_epi8(_mm256_loadu_si256(at(j + last)), lastByte));
        const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at(j + 32)), first),
                                              _mm256_cmpeq_epi8(_mm256_loadu_si256(at(j + 32 + last)), lastByte));
        uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(low))) |
                        uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
        while (mask != 0) {
            const int64_t hit = j + __builtin_ctzll(mask);
            if (MatchesAt(base + hit, a)) return hit;
            mask &= mask - 1;
        }
    }
    return CCarvingAnalyser::FindAnchorSse2(bytes, j, to, a);
}

#endif

int64_t CCarvingAnalyser::FindAnchor(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return FindAnchorAvx2(bytes, from, to, a);
#endif
    return FindAnchorSse2(bytes, from, to, a);
}

int64_t CCarvingAnalyser::FindInRanges(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return FindInRangesAvx2(bytes, from, to, f);
#endif
    return FindInRangesSse2(bytes, from, to, f);
}

#else

int64_t CCarvingAnalyser::FindAnchorSse2(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    return FindAnchorPortable(bytes, from, to, a);
}

int64_t CCarvingAnalyser::FindAnchor(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& a) {
    return FindAnchorPortable(bytes, from, to, a);
}

int64_t CCarvingAnalyser::FindInRangesSse2(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    return FindInRangesPortable(bytes, from, to, f);
}

int64_t CCarvingAnalyser::FindInRanges(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& f) {
    return FindInRangesPortable(bytes, from, to, f);
}

#endif
