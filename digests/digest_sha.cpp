// SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4).
#include <cstring>

#include "common/bytes.h"
#include "digests/checksum_algorithms.h"

namespace {

template <typename W>
inline W Rotr(W x, int n) {
    // Callers rotate by 1 to 61 and never by 0, so the left shift stays below the width of W.
    return (x >> n) | (x << (int(sizeof(W)) * 8 - n));
}

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

template <typename W>
W LoadBE(const uint8_t* p) {
    if constexpr (sizeof(W) == 4)
        return ReadBE32(p);
    else
        return ReadBE64(p);
}

template <typename W>
void StoreBE(uint8_t* p, W v) {
    for (size_t i = 0; i < sizeof(W); ++i) p[i] = uint8_t(v >> (8 * (sizeof(W) - 1 - i)));
}

// Feeds bytes into the sixteen big-endian block words of h; used is the number
// of bytes already in the block. Full blocks go to h.Transform().
template <typename Hash, typename W>
void FeedWords(Hash& h, W (&words)[16], uint32_t used, const uint8_t* data, uint32_t count) {
    constexpr uint32_t kBlock = 16 * sizeof(W);
    while (count) {
        // When the block is empty and a whole block is available, the words are loaded directly
        // and the byte-by-byte path is skipped.
        if (used == 0 && count >= kBlock) {
            for (int i = 0; i < 16; ++i) words[i] = LoadBE<W>(data + i * sizeof(W));
            h.Transform();
            data += kBlock;
            count -= kBlock;
            continue;
        }
        // Otherwise bytes are placed one at a time, big-endian. For 32-bit words, used = 5 lands
        // in words[1] at shift 16, bits 23 to 16.
        uint32_t idx = used / sizeof(W), shift = 8 * (sizeof(W) - 1 - used % sizeof(W));
        // A word is cleared when its first byte arrives, so bytes from the previous block do not
        // mix into it.
        if (used % sizeof(W) == 0) words[idx] = 0;
        words[idx] |= W(*data) << shift;
        ++data;
        --count;
        // words is both the buffer and Transform's input, so Transform runs as soon as the last
        // byte lands.
        if (++used == kBlock) {
            h.Transform();
            used = 0;
        }
    }
}

// The largest request, 240 - 112 = 128 bytes from the SHA-512 Final, fits in this table.
const uint8_t kShaPadding[128] = {0x80};

}  // namespace

// ---- SHA-1 ----

void CSHA1::Init() {
    count[0] = count[1] = 0;
    hash[0] = 0x67452301u;
    hash[1] = 0xEFCDAB89u;
    hash[2] = 0x98BADCFEu;
    hash[3] = 0x10325476u;
    hash[4] = 0xC3D2E1F0u;
    std::memset(words, 0, sizeof words);
}

void CSHA1::Transform() {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = words[i];
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
    // Each step sums Rotl(a, 5), the round function, e, the constant and the schedule word, then
    // shifts the words down with b rotated by 30.
    auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
        uint32_t t = Rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999u, w[i]);
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1u, w[i]);
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[i]);
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6u, w[i]);
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
}

void CSHA1::Update(const uint8_t* data, uint32_t n) {
    // count holds bytes, not bits, and a wrap of count[0] carries into count[1]. The low six bits
    // give the offset in the 64-byte block.
    uint32_t used = count[0] & 63;
    uint32_t lo = count[0] + n;
    if (lo < count[0]) ++count[1];
    count[0] = lo;
    FeedWords(*this, words, used, data, n);
}

void CSHA1::Final(uint8_t digest[20]) {
    uint8_t bits[8];
    // The byte count becomes a 64-bit bit count, taken before the padding advances it. For count =
    // {0x20000001, 0}, the two words are 1 and 8.
    WriteBE32(bits, (count[1] << 3) | (count[0] >> 29));
    WriteBE32(bits + 4, count[0] << 3);
    uint32_t used = count[0] & 63;
    // The padding reaches 56 modulo 64, so the 8 length bytes end a block. used = 56 needs 64
    // bytes, a whole extra block.
    Update(kShaPadding, used < 56 ? 56 - used : 120 - used);
    Update(bits, 8);
    // hash and count are left as they are after padding, so Init must run before the next message.
    for (int i = 0; i < 5; ++i) WriteBE32(digest + 4 * i, hash[i]);
}

// ---- SHA-256 ----

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

void CSHA256::Init() {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    count[0] = count[1] = 0;
    std::memcpy(hash, kInit, sizeof hash);
    std::memset(words, 0, sizeof words);
}

void CSHA256::Transform() {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = words[i];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (int i = 0; i < 64; ++i) {
        // t1 adds h, the rotations of e, the choice of f or g by e, the constant and the schedule
        // word. t2 adds the rotations of a to the majority of a, b and c.
        uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        // Only e and a take new values. The other six words each move down one place.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

void CSHA256::Update(const uint8_t* data, uint32_t n) {
    uint32_t used = count[0] & 63;
    uint32_t lo = count[0] + n;
    if (lo < count[0]) ++count[1];
    count[0] = lo;
    FeedWords(*this, words, used, data, n);
}

void CSHA256::Final(uint8_t digest[32]) {
    uint8_t bits[8];
    WriteBE32(bits, (count[1] << 3) | (count[0] >> 29));
    WriteBE32(bits + 4, count[0] << 3);
    uint32_t used = count[0] & 63;
    Update(kShaPadding, used < 56 ? 56 - used : 120 - used);
    Update(bits, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(digest + 4 * i, hash[i]);
}

// ---- SHA-384 / SHA-512 ----

namespace {

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

}  // namespace

void CSHA512::Init() {
    static constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    count[0] = count[1] = 0;
    std::memcpy(hash, kInit, sizeof hash);
    std::memset(words, 0, sizeof words);
}

// Same as Init except for the starting words. Transform and padding are shared, and Final trims
// the output to 48 bytes when asked.
void CSHA512::Init384() {
    static constexpr uint64_t kInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                          0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                          0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    count[0] = count[1] = 0;
    std::memcpy(hash, kInit, sizeof hash);
    std::memset(words, 0, sizeof words);
}

void CSHA512::Transform() {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = words[i];
    for (int i = 16; i < 80; ++i) {
        uint64_t s0 = Rotr(w[i - 15], 1) ^ Rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = Rotr(w[i - 2], 19) ^ Rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (int i = 0; i < 80; ++i) {
        uint64_t t1 = h + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)) + ((e & f) ^ (~e & g)) + kSha512K[i] + w[i];
        uint64_t t2 = (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

void CSHA512::Update(const uint8_t* data, uint32_t n) {
    // count holds a 128-bit byte count in two halves. Its low seven bits give the offset in the
    // 128-byte block.
    uint32_t used = uint32_t(count[0] & 127);
    uint64_t lo = count[0] + n;
    if (lo < count[0]) ++count[1];
    count[0] = lo;
    FeedWords(*this, words, used, data, n);
}

void CSHA512::Final(uint8_t* digest, int length) {
    uint8_t bits[16];
    // The top three bits of count[0] move into the high word. For example, count[0] = 2^61 bytes
    // gives a high word of 1 and a low word of 0.
    StoreBE<uint64_t>(bits, (count[1] << 3) | (count[0] >> 61));
    StoreBE<uint64_t>(bits + 8, count[0] << 3);
    uint32_t used = uint32_t(count[0] & 127);
    // The padding reaches 112 modulo 128, so the 16 length bytes end a block. used = 112 needs 128
    // bytes (112 + 128 + 16 = 256).
    Update(kShaPadding, used < 112 ? 112 - used : 240 - used);
    Update(bits, 16);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i) StoreBE<uint64_t>(full + 8 * i, hash[i]);
    // A length of 48 copies six words. Any other value copies all 64 bytes, so digest must then
    // have room for 64.
    std::memcpy(digest, full, length == 48 ? 48 : 64);
}
