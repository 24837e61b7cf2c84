// Tiger (1996), 192-bit result.
#include <array>
#include <cstring>

#include "common/bytes.h"
#include "digests/checksum_algorithms.h"
#include "digests/digest_blocks.h"

namespace {

using SBoxes = std::array<uint64_t, 1024>;  // four boxes of 256 entries

inline void Round(const uint64_t* t, uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x, uint64_t mul) {
    c ^= x;
    // The even bytes of c index the four boxes in order and are subtracted from a. The odd bytes
    // index them in reverse, are added to b, and b is then multiplied by mul.
    a -= t[uint8_t(c)] ^ t[256 + uint8_t(c >> 16)] ^ t[512 + uint8_t(c >> 32)] ^ t[768 + uint8_t(c >> 48)];
    b += t[768 + uint8_t(c >> 8)] ^ t[512 + uint8_t(c >> 24)] ^ t[256 + uint8_t(c >> 40)] ^ t[uint8_t(c >> 56)];
    b *= mul;
}

inline void Pass(const uint64_t* t, uint64_t& a, uint64_t& b, uint64_t& c, const uint64_t* x, uint64_t mul) {
    Round(t, a, b, c, x[0], mul);
    // The roles of a, b and c rotate each round, so each word serves as c in turn.
    Round(t, b, c, a, x[1], mul);
    Round(t, c, a, b, x[2], mul);
    Round(t, a, b, c, x[3], mul);
    Round(t, b, c, a, x[4], mul);
    Round(t, c, a, b, x[5], mul);
    Round(t, a, b, c, x[6], mul);
    Round(t, b, c, a, x[7], mul);
}

inline void KeySchedule(uint64_t* x) {
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ull;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ ((~x[1]) << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ ((~x[4]) >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ ((~x[7]) << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ ((~x[2]) >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFull;
}

void Compress(const uint64_t* t, const uint64_t* words, uint64_t state[3]) {
    uint64_t x[8];
    std::memcpy(x, words, sizeof x);
    uint64_t a = state[0], b = state[1], c = state[2];
    // Between passes the message words are remixed. The passes use multipliers 5, 7 and 9 and
    // start from rotated roles.
    Pass(t, a, b, c, x, 5);
    KeySchedule(x);
    Pass(t, c, a, b, x, 7);
    KeySchedule(x);
    Pass(t, b, c, a, x, 9);
    // Feed-forward combines the old and new words by XOR, subtraction and addition respectively.
    state[0] = a ^ state[0];
    state[1] = b - state[1];
    state[2] = c + state[2];
}

inline uint8_t ByteOf(uint64_t v, int i) { return uint8_t(v >> (8 * i)); }
inline void SetByte(uint64_t& v, int i, uint8_t b) { v = (v & ~(0xFFull << (8 * i))) | (uint64_t(b) << (8 * i)); }

// The published S-boxes are the result of this generator: every byte column of
// each box starts as the identity and is shuffled by five passes driven by the
// compression function (using the boxes as they stand) over a fixed text.
SBoxes GenerateSBoxes() {
    static const char kSeed[65] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
    uint64_t seed[8];
    // The 64 text characters, without the terminator, are read as eight little-endian words and
    // used as the block for Compress.
    for (int i = 0; i < 8; ++i) seed[i] = ReadLE64(reinterpret_cast<const uint8_t*>(kSeed) + 8 * i);
    SBoxes t{};
    // Every byte of entry i holds i & 255, so each box starts as the identity in every byte
    // column. For example, t[258] = 0x0202020202020202.
    for (int i = 0; i < 1024; ++i) t[i] = 0x0101010101010101ull * uint64_t(i & 255);
    uint64_t state[3] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0xF096A5B4C3B2E187ull};
    int abc = 2;
    for (int pass = 0; pass < 5; ++pass) {
        for (int i = 0; i < 256; ++i) {
            for (int sb = 0; sb < 1024; sb += 256) {
                // abc starts at 2, so the first iteration compresses. After that Compress runs
                // every third iteration, and the three state words are used in turn.
                if (++abc == 3) {
                    abc = 0;
                    Compress(t.data(), seed, state);
                }
                for (int col = 0; col < 8; ++col) {
                    uint64_t& here = t[sb + i];
                    // Each column swaps with an entry chosen by a different byte of the current
                    // state word. If both are the same entry, nothing changes.
                    uint64_t& there = t[sb + ByteOf(state[abc], col)];
                    uint8_t tmp = ByteOf(here, col);
                    SetByte(here, col, ByteOf(there, col));
                    SetByte(there, col, tmp);
                }
            }
        }
    }
    return t;
}

const uint64_t* SBoxTable() {
    // Function-local static: the boxes are generated on the first call only, and C++ runs that
    // initialisation once even with concurrent callers.
    static const SBoxes boxes = GenerateSBoxes();
    return boxes.data();
}

}  // namespace

void CTiger::Init() {
    a = 0x0123456789ABCDEFull;
    b = 0xFEDCBA9876543210ull;
    c = 0xF096A5B4C3B2E187ull;
    bitCount = 0;
    count = 0;
    std::memset(block, 0, sizeof block);
}

void CTiger::Transform(const uint8_t data[64]) {
    uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = ReadLE64(data + 8 * i);
    uint64_t state[3] = {a, b, c};
    Compress(SBoxTable(), x, state);
    a = state[0];
    b = state[1];
    c = state[2];
}

void CTiger::Update(const uint8_t* data, uint32_t n) {
    bitCount += uint64_t(n) << 3;
    count = FeedBlocks<64>(block, count, data, n, [this](const uint8_t* b) { Transform(b); });
}

void CTiger::Final(uint8_t digest[24]) {
    // The length is saved first because the padding Update also adds to bitCount.
    uint64_t bits = bitCount;
    uint8_t pad[64] = {0x01};
    // The padding is a 0x01 byte and zeros up to 56 modulo 64, then the 8-byte length ends the
    // block. count = 0 gives 56 bytes, and count = 60 gives 60.
    Update(pad, count < 56 ? 56 - count : 120 - count);
    uint8_t tail[8];
    WriteLE64(tail, bits);
    Update(tail, 8);
    WriteLE64(digest, a);
    WriteLE64(digest + 8, b);
    WriteLE64(digest + 16, c);
}
