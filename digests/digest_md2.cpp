// MD2, which no library offers.
#include <cstring>

#include "digests/checksum_algorithms.h"
#include "digests/digest_blocks.h"

namespace {

// Clears memory in a way the optimiser keeps.
void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// The permutation of 0..255 built from the digits of pi (RFC 1319).
constexpr uint8_t kMd2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

}  // namespace

// Wipes state, checksum and buffered bytes through Clear.
CMD2::~CMD2() { Clear(); }

void CMD2::Clear() {
    Wipe(x, sizeof x);
    Wipe(checksum, sizeof checksum);
    Wipe(block, sizeof block);
    Wipe(&count, sizeof count);
}

void CMD2::Init() {
    std::memset(x, 0, sizeof x);
    std::memset(checksum, 0, sizeof checksum);
    std::memset(block, 0, sizeof block);
    count = 0;
}

void CMD2::Transform(const uint8_t data[16]) {
    for (int j = 0; j < 16; ++j) {
        // Bytes 16 to 31 of x receive the block, and bytes 32 to 47 receive the block XORed with
        // the chaining bytes 0 to 15.
        x[16 + j] = data[j];
        x[32 + j] = uint8_t(x[16 + j] ^ x[j]);
    }
    unsigned t = 0;
    // Each of the 18 rounds replaces all 48 bytes of x in one chain through kMd2S, then adds the
    // round number to t modulo 256.
    for (int j = 0; j < 18; ++j) {
        for (int k = 0; k < 48; ++k) t = x[k] ^= kMd2S[t];
        t = (t + j) & 0xFF;
    }
    uint8_t l = checksum[15];
    // Checksum byte j is XORed with kMd2S of data byte j XOR the checksum byte just updated,
    // starting from the old last byte.
    for (int j = 0; j < 16; ++j) l = checksum[j] ^= kMd2S[data[j] ^ l];
}

void CMD2::Update(const uint8_t* data, uint32_t n) {
    // FeedBlocks returns the number of bytes left waiting in block, which Final needs for the
    // padding length.
    count = FeedBlocks<16>(block, count, data, n, [this](const uint8_t* b) { Transform(b); });
}

void CMD2::Final(uint8_t digest[16]) {
    uint8_t pad[16];
    // count is below 16 here, so n runs from 1 to 16. For example, 3 bytes buffered gives 13 bytes
    // of value 13.
    uint32_t n = 16 - count;
    std::memset(pad, int(n), n);
    Update(pad, n);
    uint8_t sum[16];
    std::memcpy(sum, checksum, 16);
    // The 16-byte checksum is hashed as an extra block after padding. A copy is used because
    // Transform rewrites checksum.
    Transform(sum);
    std::memcpy(digest, x, 16);
    Wipe(sum, sizeof sum);
    Clear();
}
