// MD2, MD4 and MD5.
#include <cstring>

#include "common/bytes.h"
#include "digests/checksum_algorithms.h"
#include "digests/digest_blocks.h"

namespace {

// Clears memory in a way the optimiser keeps.
void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// MD4 and MD5 pass shift counts from 3 to 23 only, so both shifts stay inside 32 bits.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Adds a byte count to a two-word bit counter.
inline void AddBits(uint32_t count[2], uint32_t bytes) {
    // bytes << 3 loses the top three bits of bytes, so they are added to count[1] as bytes >> 29.
    // A wrap of the low word carries 1, so count holds a 64-bit bit count.
    uint32_t lo = count[0] + (bytes << 3);
    if (lo < count[0]) ++count[1];
    count[0] = lo;
    count[1] += bytes >> 29;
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

// The largest request from PadLE is 120 - 56 = 64 bytes, so this table always covers it.
const uint8_t kMdPadding[64] = {0x80};

// Shared by MD4 and MD5: buffer bytes into 64-byte blocks.
template <typename Hash>
void UpdateBlocks(Hash& h, uint32_t bitCount[2], uint8_t block[64], const uint8_t* data, uint32_t count) {
    if (count == 0) return;
    const uint32_t used = (bitCount[0] >> 3) & 63;
    AddBits(bitCount, count);
    // The offset is derived again from the bit count on each call, so FeedBlocks' return value is
    // not needed.
    FeedBlocks<64>(block, used, data, count, [&](const uint8_t* b) { h.Transform(b); });
}

// Pads to 56 modulo 64 and appends the bit count, little-endian.
template <typename Hash>
void PadLE(Hash& h, const uint32_t bitCount[2]) {
    // The length is serialised before the padding goes through Update, which would advance the
    // real counter. Callers pass a copy.
    uint8_t bits[8];
    WriteLE32(bits, bitCount[0]);
    WriteLE32(bits + 4, bitCount[1]);
    uint32_t used = (bitCount[0] >> 3) & 63;
    // The padding brings the data to 56 modulo 64, so the 8 length bytes end a block. used = 10
    // gives 46 bytes. used = 60 gives 60, and the length ends the following block (60 + 60 + 8 =
    // 128).
    uint32_t pad = used < 56 ? 56 - used : 120 - used;
    h.Update(kMdPadding, pad);
    h.Update(bits, 8);
}

}  // namespace

// ---- MD2 ----

CMD2::~CMD2() { Clear(); }

// Used by both the destructor and Final, so state and buffered input do not stay in memory.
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

// x holds 48 bytes: 0 to 15 carry the chaining state, 16 to 31 the block, and 32 to 47 their XOR.
void CMD2::Transform(const uint8_t data[16]) {
    for (int j = 0; j < 16; ++j) {
        x[16 + j] = data[j];
        x[32 + j] = uint8_t(x[16 + j] ^ x[j]);
    }
    unsigned t = 0;
    // Each of the 18 rounds chains every byte of x through kMd2S. After round j, t has j added
    // modulo 256.
    for (int j = 0; j < 18; ++j) {
        for (int k = 0; k < 48; ++k) t = x[k] ^= kMd2S[t];
        t = (t + j) & 0xFF;
    }
    // The checksum runs alongside the state. Each byte is XORed with kMd2S of the data byte XOR
    // the checksum byte just written, starting from checksum[15].
    uint8_t l = checksum[15];
    for (int j = 0; j < 16; ++j) l = checksum[j] ^= kMd2S[data[j] ^ l];
}

void CMD2::Update(const uint8_t* data, uint32_t n) {
    count = FeedBlocks<16>(block, count, data, n, [this](const uint8_t* b) { Transform(b); });
}

void CMD2::Final(uint8_t digest[16]) {
    uint8_t pad[16];
    // There are always n bytes of value n, from 1 to 16. For example, 5 bytes buffered gives 11
    // bytes of 11, and a full boundary gives 16 bytes of 16.
    uint32_t n = 16 - count;
    std::memset(pad, int(n), n);
    Update(pad, n);
    uint8_t sum[16];
    // The checksum is hashed as one more block from a copy, because Transform rewrites checksum
    // while it reads its input.
    std::memcpy(sum, checksum, 16);
    Transform(sum);
    std::memcpy(digest, x, 16);
    Wipe(sum, sizeof sum);
    Clear();
}

// ---- MD4 ----

void CMD4::Init() {
    state[0] = 0x67452301u;
    state[1] = 0xEFCDAB89u;
    state[2] = 0x98BADCFEu;
    state[3] = 0x10325476u;
    count[0] = count[1] = 0;
    std::memset(block, 0, sizeof block);
}

void CMD4::Transform(const uint8_t data[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = ReadLE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    // Rotation amounts cycle every four steps. o2 and o3 are the orders in which rounds 2 and 3
    // read the message words.
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint32_t* v[4] = {&a, &b, &c, &d};
    // Step i works on the words rotated by i: (a,b,c,d), (d,a,b,c), (c,d,a,b), (b,c,d,a).
    for (int i = 0; i < 16; ++i) {
        // w is a reference and is updated in place, while x, y and z are copies. At i = 1, w is d
        // and x, y, z are a, b, c.
        uint32_t &w = *v[(4 - i % 4) % 4], x = *v[(5 - i % 4) % 4], y = *v[(6 - i % 4) % 4], z = *v[(7 - i % 4) % 4];
        w = Rotl(w + f(x, y, z) + m[i], s1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &w = *v[(4 - i % 4) % 4], x = *v[(5 - i % 4) % 4], y = *v[(6 - i % 4) % 4], z = *v[(7 - i % 4) % 4];
        w = Rotl(w + g(x, y, z) + m[o2[i]] + 0x5A827999u, s2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &w = *v[(4 - i % 4) % 4], x = *v[(5 - i % 4) % 4], y = *v[(6 - i % 4) % 4], z = *v[(7 - i % 4) % 4];
        w = Rotl(w + h(x, y, z) + m[o3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    Wipe(m, sizeof m);
}

void CMD4::Update(const uint8_t* data, uint32_t n) { UpdateBlocks(*this, count, block, data, n); }

void CMD4::Final(uint8_t digest[16]) {
    // A copy is passed so that the padding Update calls, which advance count, do not change the
    // length being encoded.
    uint32_t bits[2] = {count[0], count[1]};
    PadLE(*this, bits);
    for (int i = 0; i < 4; ++i) WriteLE32(digest + 4 * i, state[i]);
    // Everything is wiped after output, so Init must run before the object hashes again.
    Wipe(state, sizeof state);
    Wipe(count, sizeof count);
    Wipe(block, sizeof block);
}

// ---- MD5 ----

namespace {

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void CMD5::Init() {
    count[0] = count[1] = 0;
    state[0] = 0x67452301u;
    state[1] = 0xEFCDAB89u;
    state[2] = 0x98BADCFEu;
    state[3] = 0x10325476u;
    std::memset(block, 0, sizeof block);
    std::memset(digest, 0, sizeof digest);
}

void CMD5::Transform(const uint8_t data[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = ReadLE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // g selects the message word. Round 1 reads them in order, round 2 reads (5i + 1) mod 16,
        // round 3 reads (3i + 5) mod 16 and round 4 reads 7i mod 16. For example, i = 16 reads
        // m[1], i = 32 reads m[5] and i = 48 reads m[0].
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d), g = i; break;
        case 1: f = (d & b) | (~d & c), g = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d, g = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d), g = (7 * i) & 15; break;
        }
        // The four words rotate one place per step: the old d becomes a, and only b takes a newly
        // computed value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5S[i / 16][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void CMD5::Update(const uint8_t* data, uint32_t n) { UpdateBlocks(*this, count, block, data, n); }

void CMD5::Final(uint8_t out[16]) {
    uint32_t bits[2] = {count[0], count[1]};
    PadLE(*this, bits);
    // The result is kept in the digest member, which Init zeroes, and then copied to out.
    for (int i = 0; i < 4; ++i) WriteLE32(digest + 4 * i, state[i]);
    std::memcpy(out, digest, 16);
}
