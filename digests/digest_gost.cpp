// GOST R 34.11-94 hash with the test parameter S-boxes.
#include <array>
#include <cstring>

#include "common/bytes.h"
#include "digests/checksum_algorithms.h"
#include "digests/digest_blocks.h"

namespace {

// Row i substitutes the 4-bit group i of a word, group 0 the least significant.
constexpr uint8_t kSBox[8][16] = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},  {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},  {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},  {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},  {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

using RoundTables = std::array<std::array<uint32_t, 256>, 4>;

// Table k, entry b: the substitution of byte b standing in byte k of a word,
// rotated left by 11, so the round function is four lookups.
RoundTables BuildRoundTables() {
    RoundTables t{};
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b) {
            uint32_t v = uint32_t(kSBox[2 * k][b & 15] | (kSBox[2 * k + 1][b >> 4] << 4)) << (8 * k);
            t[k][b] = Rotl(v, 11);
        }
    return t;
}

const RoundTables& Tables() {
    static const RoundTables tables = BuildRoundTables();
    return tables;
}

inline uint32_t F(const RoundTables& t, uint32_t x) {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
}

// GOST 28147-89 encryption of one 64-bit block (lo, hi) under an eight-word key.
void Encrypt(const RoundTables& t, const uint32_t key[8], uint32_t& lo, uint32_t& hi) {
    uint32_t n1 = lo, n2 = hi;
    for (int r = 0; r < 32; r += 2) {
        // Keys 0..7 three times, then 7..0.
        int k1 = r < 24 ? r % 8 : 31 - r;
        int k2 = r < 24 ? (r + 1) % 8 : 30 - r;
        n2 ^= F(t, n1 + key[k1]);
        n1 ^= F(t, n2 + key[k2]);
    }
    lo = n2;
    hi = n1;
}

// The key from the 256-bit w: byte i + 4k of the key is byte 8i + k of w.
void KeyFrom(const uint32_t w[8], uint32_t key[8]) {
    for (int k = 0; k < 8; ++k) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int src = 8 * i + k;
            v |= ((w[src / 4] >> (8 * (src % 4))) & 0xFF) << (8 * i);
        }
        key[k] = v;
    }
}

// A(y4|y3|y2|y1) = (y1^y2)|y4|y3|y2 on 64-bit pieces, y1 the least significant.
void ShiftA(uint32_t u[8]) {
    uint32_t l = u[0] ^ u[2], r = u[1] ^ u[3];
    for (int i = 0; i < 6; ++i) u[i] = u[i + 2];
    u[6] = l;
    u[7] = r;
}

// The linear mixing map psi on sixteen 16-bit words, applied n times.
void Psi(uint16_t y[16], int n) {
    while (n--) {
        uint16_t top = uint16_t(y[0] ^ y[1] ^ y[2] ^ y[3] ^ y[12] ^ y[15]);
        std::memmove(y, y + 1, 15 * sizeof(uint16_t));
        y[15] = top;
    }
}

void ToHalves(const uint32_t w[8], uint16_t y[16]) {
    for (int i = 0; i < 8; ++i) {
        y[2 * i] = uint16_t(w[i]);
        y[2 * i + 1] = uint16_t(w[i] >> 16);
    }
}

void Compress(uint32_t h[8], const uint32_t m[8]) {
    static constexpr uint32_t kC3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                                        0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};
    const RoundTables& t = Tables();
    uint32_t u[8], v[8], w[8], key[8], s[8];
    std::memcpy(u, h, sizeof u);
    std::memcpy(v, m, sizeof v);
    for (int step = 0; step < 4; ++step) {
        if (step > 0) {
            ShiftA(u);
            if (step == 2)
                for (int i = 0; i < 8; ++i) u[i] ^= kC3[i];
            ShiftA(v);
            ShiftA(v);
        }
        for (int i = 0; i < 8; ++i) w[i] = u[i] ^ v[i];
        KeyFrom(w, key);
        s[2 * step] = h[2 * step];
        s[2 * step + 1] = h[2 * step + 1];
        Encrypt(t, key, s[2 * step], s[2 * step + 1]);
    }
    // h' = psi^61(h ^ psi(m ^ psi^12(s)))
    uint16_t ys[16], ym[16], yh[16];
    ToHalves(s, ys);
    ToHalves(m, ym);
    ToHalves(h, yh);
    Psi(ys, 12);
    for (int i = 0; i < 16; ++i) ys[i] ^= ym[i];
    Psi(ys, 1);
    for (int i = 0; i < 16; ++i) ys[i] ^= yh[i];
    Psi(ys, 61);
    for (int i = 0; i < 8; ++i) h[i] = uint32_t(ys[2 * i]) | (uint32_t(ys[2 * i + 1]) << 16);
}

}  // namespace

void CGOSTHash::Init() {
    std::memset(sum, 0, sizeof sum);
    std::memset(hash, 0, sizeof hash);
    std::memset(length, 0, sizeof length);
    std::memset(partial, 0, sizeof partial);
    partialBytes = 0;
    Tables();  // built once, before the first digest
}

void CGOSTHash::Transform(const uint8_t block[32], uint32_t bits) {
    uint32_t m[8];
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        m[i] = ReadLE32(block + 4 * i);
        uint64_t s = uint64_t(sum[i]) + m[i] + carry;
        sum[i] = uint32_t(s);
        carry = s >> 32;
    }
    Compress(hash, m);
    uint64_t len = (uint64_t(length[1]) << 32 | length[0]) + bits;
    length[0] = uint32_t(len);
    length[1] = uint32_t(len >> 32);
}

void CGOSTHash::Update(const uint8_t* data, uint32_t n) {
    partialBytes = FeedBlocks<32>(partial, partialBytes, data, n, [this](const uint8_t* b) { Transform(b, 256); });
}

void CGOSTHash::Final(uint8_t digest[32]) {
    if (partialBytes) {
        std::memset(partial + partialBytes, 0, 32 - partialBytes);
        Transform(partial, partialBytes * 8);
        partialBytes = 0;
    }
    uint32_t len[8], total[8];
    std::memcpy(len, length, sizeof len);
    std::memcpy(total, sum, sizeof total);
    Compress(hash, len);
    Compress(hash, total);
    for (int i = 0; i < 8; ++i) WriteLE32(digest + 4 * i, hash[i]);
}
