// HAVAL with 5 passes, a 256-bit fingerprint, version 1.
#include <cstring>

#include "common/bytes.h"
#include "digests/checksum_algorithms.h"
#include "digests/digest_blocks.h"

namespace {

// The fractional part of pi in 32-bit words: the first eight are the initial
// fingerprint, the next 128 the constants of passes 2 to 5.
constexpr uint32_t kPi[136] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
    0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917,
    0x9216D5D9, 0x8979FB1B, 0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
    0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16, 0x636920D8, 0x71574E69,
    0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658, 0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5,
    0x9C30D539, 0x2AF26013, 0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
    0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60, 0xE65525F3, 0xAA55AB94,
    0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6, 0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993,
    0xB3EE1411, 0x636FBC2A, 0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193, 0x61D809CC, 0xFB21A991,
    0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1, 0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5,
    0x0F6D6FF3, 0x83F44239, 0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
    0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3, 0x6EEF0B6C, 0x137A3BE4,
    0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176, 0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4,
    0x7D84A5C3, 0x3B8B5EBE, 0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
    0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B, 0x075372C9, 0x80991B7B,
    0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B, 0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4,
};

// Word order of each pass.
constexpr uint8_t kOrder[5][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    {5, 14, 26, 18, 11, 28, 7, 16, 0, 23, 20, 22, 1, 10, 4, 8, 30, 3, 21, 9, 17, 24, 29, 6, 19, 12, 15, 13, 2, 25, 31, 27},
    {19, 9, 4, 20, 28, 17, 8, 22, 29, 14, 25, 12, 24, 30, 16, 26, 31, 15, 7, 3, 1, 0, 18, 27, 13, 6, 21, 10, 23, 11, 5, 2},
    {24, 4, 0, 14, 2, 7, 28, 23, 26, 6, 30, 20, 18, 25, 19, 3, 22, 11, 31, 21, 8, 27, 12, 9, 1, 29, 5, 15, 17, 10, 16, 13},
    {27, 3, 21, 26, 17, 11, 20, 29, 19, 0, 12, 7, 13, 8, 31, 10, 5, 9, 14, 30, 18, 6, 28, 24, 2, 23, 16, 22, 4, 1, 25, 15},
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The five Boolean functions, arguments in the order x6 .. x0.
inline uint32_t F1(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x1 & (x0 ^ x4)) ^ (x2 & x5) ^ (x3 & x6) ^ x0;
}
inline uint32_t F2(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x2 & ((x1 & ~x3) ^ (x4 & x5) ^ x6 ^ x0)) ^ (x4 & (x1 ^ x5)) ^ (x3 & x5) ^ x0;
}
inline uint32_t F3(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x3 & ((x1 & x2) ^ x6 ^ x0)) ^ (x1 & x4) ^ (x2 & x5) ^ x0;
}
inline uint32_t F4(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x4 & ((x5 & ~x2) ^ (x3 & ~x6) ^ x1 ^ x6 ^ x0)) ^ (x3 & ((x1 & x2) ^ x5 ^ x6)) ^ (x2 & x6) ^ x0;
}
inline uint32_t F5(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x0 & ((x1 & x2 & x3) ^ ~x5)) ^ (x1 & x4) ^ (x2 & x5) ^ (x3 & x6);
}

// Each pass applies its function to the seven words permuted as the 5-pass
// variant prescribes.
inline uint32_t Phi(int pass, uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                    uint32_t x0) {
    // Pass values 0 to 3 select F1 to F4. Any other value, including pass 4 from Transform, falls
    // through to F5.
    switch (pass) {
    case 0: return F1(x3, x4, x1, x0, x5, x2, x6);
    case 1: return F2(x6, x2, x1, x0, x3, x4, x5);
    case 2: return F3(x2, x6, x0, x4, x3, x1, x5);
    case 3: return F4(x1, x5, x3, x2, x0, x4, x6);
    default: return F5(x2, x5, x0, x6, x4, x3, x1);
    }
}

void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

// Resets the bit count and copies the first eight kPi words as the starting fingerprint. Final
// zeroes the fingerprint, so Init has to run again before the next message.
void CHaval::Init() {
    countLow = countHigh = 0;
    std::memcpy(fingerprint, kPi, sizeof fingerprint);
    std::memset(block, 0, sizeof block);
}

void CHaval::Transform(const uint8_t data[128]) {
    uint32_t w[32];
    for (int i = 0; i < 32; ++i) w[i] = ReadLE32(data + 4 * i);
    uint32_t t[8];
    // The passes work on the copy t, so the old fingerprint is still intact to be added back at
    // the end.
    std::memcpy(t, fingerprint, sizeof t);
    for (int pass = 0; pass < 5; ++pass) {
        for (int i = 0; i < 32; ++i) {
            // Step i updates t[7 - i % 8]; the other seven follow it downwards.
            auto at = [&](int k) -> uint32_t& { return t[(7 - i + k + 64) % 8]; };
            // At step 0, at(k) is t[(7 + k) % 8], so Phi receives t[6] down to t[0] and the result
            // lands in t[7]. At step 1 every slot moves down one, and t[6] is written. The + 64
            // keeps the left operand of % non-negative for i up to 31.
            uint32_t f = Phi(pass, at(7), at(6), at(5), at(4), at(3), at(2), at(1));
            // Pass 0 adds no constant. Pass p from 1 on reads the 32 words starting at kPi[8 + 32
            // * (p - 1)], so pass 4, step 31 reads kPi[135], the last entry.
            uint32_t c = pass == 0 ? 0 : kPi[8 + 32 * (pass - 1) + i];
            at(0) = Rotr(f, 7) + Rotr(at(0), 11) + w[kOrder[pass][i]] + c;
        }
    }
    for (int i = 0; i < 8; ++i) fingerprint[i] += t[i];
}

void CHaval::Update(const uint8_t* data, uint32_t n) {
    if (n == 0) return;
    uint32_t used = (countLow >> 3) & 127;
    // countLow keeps the low 32 bits of the bit count. n << 3 drops the top three bits of n, which
    // the following lines add to countHigh as n >> 29, and a wrap of the low word carries 1. For
    // example, countLow = 0xFFFFFFF8 with n = 2 gives lo = 8, which is smaller, so countHigh gains
    // 1.
    uint32_t lo = countLow + (n << 3);
    if (lo < countLow) ++countHigh;
    countLow = lo;
    countHigh += n >> 29;
    // The block offset is rebuilt from countLow on every call, so the value FeedBlocks returns is
    // not kept.
    FeedBlocks<128>(block, used, data, n, [this](const uint8_t* b) { Transform(b); });
}

void CHaval::Final(uint8_t digest[32]) {
    // Fingerprint length, passes and version, then the bit count.
    uint8_t tail[10];
    // The byte packs the low two bits of 256 (which are 0), the pass count and the version: (0 <<
    // 6) | 40 | 1 = 41. The next byte is 256 >> 2 = 64.
    tail[0] = uint8_t(((256 & 3) << 6) | (5 << 3) | 1);
    tail[1] = uint8_t(256 >> 2);
    // The count is serialised before padding, because the padding Update calls below advance
    // countLow and countHigh.
    WriteLE32(tail + 2, countLow);
    WriteLE32(tail + 6, countHigh);
    uint32_t used = (countLow >> 3) & 127;
    uint8_t pad[128] = {0x01};
    // The padding is a 0x01 byte followed by zeros, up to 118 bytes modulo 128, so the 10 tail
    // bytes end a block. With used = 100 it adds 18 bytes. With used = 120 it adds 126, and the
    // tail ends a second block (120 + 126 + 10 = 256).
    Update(pad, used < 118 ? 118 - used : 246 - used);
    Update(tail, 10);
    for (int i = 0; i < 8; ++i) WriteLE32(digest + 4 * i, fingerprint[i]);
    Wipe(fingerprint, sizeof fingerprint);
    Wipe(block, sizeof block);
    countLow = countHigh = 0;
}
