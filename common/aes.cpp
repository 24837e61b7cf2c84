#include "common/aes.h"

#include <cstring>

namespace {

struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    Tables() {
        // S-box from the multiplicative inverse in GF(2^8) and the affine map.
        uint8_t p = 1, q = 1;
        do {
            p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
            q ^= static_cast<uint8_t>(q << 1);
            q ^= static_cast<uint8_t>(q << 2);
            q ^= static_cast<uint8_t>(q << 4);
            if (q & 0x80) q ^= 0x09;
            uint8_t x = static_cast<uint8_t>(q ^ Rotl(q, 1) ^ Rotl(q, 2) ^ Rotl(q, 3) ^ Rotl(q, 4));
            sbox[p] = static_cast<uint8_t>(x ^ 0x63);
        } while (p != 1);
        sbox[0] = 0x63;
        for (int i = 0; i < 256; ++i) inv[sbox[i]] = static_cast<uint8_t>(i);
    }
    static uint8_t Rotl(uint8_t v, int s) { return static_cast<uint8_t>((v << s) | (v >> (8 - s))); }
};

const Tables& T() {
    static const Tables t;  // built once, before first use, never changed
    return t;
}

uint8_t Xtime(uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1B : 0)); }

uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

uint32_t SubWord(uint32_t w) {
    const auto& s = T().sbox;
    return (uint32_t(s[w >> 24]) << 24) | (uint32_t(s[(w >> 16) & 0xFF]) << 16) |
           (uint32_t(s[(w >> 8) & 0xFF]) << 8) | s[w & 0xFF];
}

uint32_t InvMixWord(uint32_t w) {
    uint8_t a0 = w >> 24, a1 = (w >> 16) & 0xFF, a2 = (w >> 8) & 0xFF, a3 = w & 0xFF;
    uint8_t b0 = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
    uint8_t b1 = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
    uint8_t b2 = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
    uint8_t b3 = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

void AddRoundKey(uint8_t s[16], const uint32_t* k) {
    for (int c = 0; c < 4; ++c) {
        s[4 * c] ^= k[c] >> 24;
        s[4 * c + 1] ^= (k[c] >> 16) & 0xFF;
        s[4 * c + 2] ^= (k[c] >> 8) & 0xFF;
        s[4 * c + 3] ^= k[c] & 0xFF;
    }
}

void SubShift(uint8_t s[16], const uint8_t* box, bool inverse) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            int src = inverse ? ((c - r + 4) % 4) : ((c + r) % 4);
            t[4 * c + r] = box[s[4 * src + r]];
        }
    std::memcpy(s, t, 16);
}

void MixColumns(uint8_t s[16], bool inverse) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* a = s + 4 * c;
        uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        if (!inverse) {
            a[0] = Mul(a0, 2) ^ Mul(a1, 3) ^ a2 ^ a3;
            a[1] = a0 ^ Mul(a1, 2) ^ Mul(a2, 3) ^ a3;
            a[2] = a0 ^ a1 ^ Mul(a2, 2) ^ Mul(a3, 3);
            a[3] = Mul(a0, 3) ^ a1 ^ a2 ^ Mul(a3, 2);
        } else {
            a[0] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
            a[1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
            a[2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
            a[3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
        }
    }
}

}  // namespace

void AesExpandKey(AesContext& ctx, const uint8_t key[16]) {
    ctx.rounds = 10;
    uint32_t* w = ctx.encKeys;
    for (int i = 0; i < 4; ++i)
        w[i] = (uint32_t(key[4 * i]) << 24) | (uint32_t(key[4 * i + 1]) << 16) | (uint32_t(key[4 * i + 2]) << 8) |
               key[4 * i + 3];
    uint32_t rcon = 0x01;
    for (int i = 4; i < 44; ++i) {
        uint32_t t = w[i - 1];
        if (i % 4 == 0) {
            t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = Xtime(static_cast<uint8_t>(rcon));
        }
        w[i] = w[i - 4] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on rounds 1..9.
    for (int r = 0; r <= 10; ++r)
        for (int c = 0; c < 4; ++c) {
            uint32_t k = w[4 * (10 - r) + c];
            ctx.decKeys[4 * r + c] = (r == 0 || r == 10) ? k : InvMixWord(k);
        }
}

void AesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, ctx.encKeys);
    for (int r = 1; r < 10; ++r) {
        SubShift(s, T().sbox, false);
        MixColumns(s, false);
        AddRoundKey(s, ctx.encKeys + 4 * r);
    }
    SubShift(s, T().sbox, false);
    AddRoundKey(s, ctx.encKeys + 40);
    std::memcpy(out, s, 16);
}

void AesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, ctx.decKeys);
    for (int r = 1; r < 10; ++r) {
        SubShift(s, T().inv, true);
        MixColumns(s, true);
        AddRoundKey(s, ctx.decKeys + 4 * r);
    }
    SubShift(s, T().inv, true);
    AddRoundKey(s, ctx.decKeys + 40);
    std::memcpy(out, s, 16);
}

namespace {

template <typename Op>
void ForEachUnitBlock(uint8_t* buffer, int64_t length, int32_t unit, Op op) {
    if (unit < 16 || length <= 0 || buffer == nullptr) return;
    const int blocks = unit / 16;
    for (int64_t s = 0; s < length; s += unit)
        for (int b = 0; b < blocks; ++b) {
            const int64_t at = s + 16 * int64_t(b);
            if (at + 16 > length) return;
            op(buffer + at);
        }
}

}  // namespace

void AesEncipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit) {
    ForEachUnitBlock(buffer, length, unit, [&](uint8_t* p) { AesEncryptBlock(ctx, p, p); });
}

void AesDecipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit) {
    ForEachUnitBlock(buffer, length, unit, [&](uint8_t* p) { AesDecryptBlock(ctx, p, p); });
}
