#pragma once
#include <cstdint>
#include <cstring>

// The buffering every block hash shares: `used` bytes of a partial block wait in
// `block`; whole blocks of N bytes go to `transform`, from the buffer or straight
// from the input. Returns how many bytes wait in `block` afterwards.
template <uint32_t N, typename Transform>
uint32_t FeedBlocks(uint8_t* block, uint32_t used, const uint8_t* data, uint32_t n, Transform&& transform) {
    if (n == 0) return used;
    if (used) {
        const uint32_t take = N - used;
        if (n < take) {
            std::memcpy(block + used, data, n);
            return used + n;
        }
        std::memcpy(block + used, data, take);
        transform(block);
        data += take;
        n -= take;
    }
    for (; n >= N; data += N, n -= N) transform(data);
    if (n) std::memcpy(block, data, n);
    return n;
}
