#pragma once
#include <cstdint>

// The deep scan's skip over offsets where neither of its tests can pass: a NAL
// length from 2 to maxUnit (maxUnit below 2^24) or a "moov" type four bytes on.
// The first offset from i below end where one may pass, or end. Reads up to 40
// bytes past end. The widest vectors the CPU has, SSE2, or byte by byte: all
// give the same answer.
int64_t NextDeepScanCandidate(const uint8_t* bytes, int64_t i, int64_t end, uint32_t maxUnit);
int64_t NextDeepScanCandidateSse2(const uint8_t* bytes, int64_t i, int64_t end, uint32_t maxUnit);
int64_t NextDeepScanCandidatePortable(const uint8_t* bytes, int64_t i, int64_t end, uint32_t maxUnit);
