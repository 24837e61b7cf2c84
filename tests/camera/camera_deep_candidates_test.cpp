#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "camera/engine/camera_deep_candidates.h"
#include "common/bytes.h"

namespace {

// The deep scan's own first tests at an offset: a NAL length from 2 to maxUnit, or
// a "moov" type four bytes on.
bool EitherTestMayPass(const uint8_t* p, uint32_t maxUnit) {
    const uint32_t l0 = ReadBE32(p);
    return (l0 >= 2 && l0 <= maxUnit) || ReadBE32(p + 4) == 0x6D6F6F76;
}

}  // namespace

// The skip passes over no offset where either test of the deep scan can pass, all
// three forms stop at the same offset, and runs of zeros or of bytes without a
// zero are passed over whole. The buffer ends 40 bytes past the last offset, so
// ASan sees any read beyond that.
TEST(CameraDeepScanCandidates, SkipOnlyOffsetsWhereNoTestCanPass) {
    std::mt19937 rng(5);
    for (uint32_t maxUnit : {0u, 1u, 2u, 0xFFu, 0x100u, 0xFFFFu, 0x10000u, 0x1FFFFFu, 0xFFFFFFu}) {
        for (int64_t end : {0, 1, 15, 16, 17, 31, 32, 33, 64, 500, 4000}) {
            std::vector<uint8_t> b(size_t(end) + 40);
            // Lengths at their bounds, zeros, 'm' and "moov", and random bytes.
            for (size_t i = 0; i < b.size(); ++i) b[i] = rng() % 3 == 0 ? uint8_t(rng()) : 0;
            for (int k = 0; k < end / 8; ++k) {
                const size_t at = rng() % b.size();
                const uint32_t values[] = {0, 1, 2, maxUnit, maxUnit + 1, 513, uint32_t(rng())};
                const uint32_t v = values[rng() % 7];
                if (at + 8 <= b.size()) {
                    WriteBE32(&b[at], v);
                    if (rng() % 4 == 0) std::copy_n("moov", 4, b.begin() + long(at) + 4);
                    if (rng() % 4 == 0) std::copy_n("mo", 2, b.begin() + long(at) + 4);
                }
            }
            for (int64_t from = 0; from <= end; ++from) {
                const int64_t got = NextDeepScanCandidate(b.data(), from, end, maxUnit);
                ASSERT_EQ(NextDeepScanCandidateSse2(b.data(), from, end, maxUnit), got) << maxUnit << " " << from;
                ASSERT_EQ(NextDeepScanCandidatePortable(b.data(), from, end, maxUnit), got) << maxUnit << " " << from;
                ASSERT_GE(got, from);
                ASSERT_LE(got, end);
                for (int64_t k = from; k < got; ++k)
                    ASSERT_FALSE(EitherTestMayPass(&b[size_t(k)], maxUnit)) << "skipped " << k << ", max " << maxUnit;
            }
        }
    }
    std::vector<uint8_t> zeros(4096 + 40, 0);
    EXPECT_EQ(NextDeepScanCandidate(zeros.data(), 0, 4096, 0x200000), 4096);
    std::vector<uint8_t> noZero(4096 + 40);
    for (auto& x : noZero) x = uint8_t(1 + rng() % 255);
    for (size_t i = 4; i < noZero.size(); ++i)
        if (noZero[i] == 'o' && noZero[i - 1] == 'm') noZero[i] = 'p';
    EXPECT_EQ(NextDeepScanCandidate(noZero.data(), 0, 4096, 0x200000), 4096);
}
