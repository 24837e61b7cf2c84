/*
 * Checks the AES-128 routines against two fixed key, plaintext and ciphertext vectors, and checks
 * that a key schedule depends only on its key. Each test expands a key into an AesContext, then
 * encrypts or decrypts one 16-byte block with the same buffer as input and output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes.h"

namespace {

// Turns a hex string into bytes two characters at a time; an odd trailing character is dropped,
// because the loop needs both characters of a pair.
std::vector<uint8_t> Hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One test vector as hex text: a 16-byte key, a plaintext block and the ciphertext that key should
// give.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 Appendix B and C.1.
const Vector kVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

}  // namespace

// Each vector must encrypt to its ciphertext and then decrypt back to the plaintext in the same
// buffer. A 128-bit key must give 10 rounds.
TEST(Aes128, KnownAnswersEncryptAndDecryptInPlace) {
    for (const auto& v : kVectors) {
        AesContext ctx;
        auto key = Hex(v.key);
        AesExpandKey(ctx, key.data());
        EXPECT_EQ(ctx.rounds, 10);
        auto block = Hex(v.plain);
        AesEncryptBlock(ctx, block.data(), block.data());
        EXPECT_EQ(block, Hex(v.cipher)) << v.key;
        AesDecryptBlock(ctx, block.data(), block.data());
        EXPECT_EQ(block, Hex(v.plain)) << v.key;
    }
}

// Two contexts expanded from one key must encrypt the same block identically. A key differing in
// one bit of its last byte must not undo the first key's encryption.
TEST(Aes128, KeyScheduleIsStableAndKeySpecific) {
    auto key = Hex(kVectors[1].key);
    AesContext a, b, other;
    AesExpandKey(a, key.data());
    AesExpandKey(b, key.data());
    auto byA = Hex(kVectors[1].plain), byB = byA;
    AesEncryptBlock(a, byA.data(), byA.data());
    AesEncryptBlock(b, byB.data(), byB.data());
    EXPECT_EQ(byA, byB);

    auto otherKey = key;
    // Flips only the lowest bit, so any difference in the result comes from that one key bit.
    otherKey[15] ^= 1;
    AesExpandKey(other, otherKey.data());
    auto block = Hex(kVectors[1].plain);
    AesEncryptBlock(a, block.data(), block.data());
    AesDecryptBlock(other, block.data(), block.data());
    EXPECT_NE(block, Hex(kVectors[1].plain));
}
