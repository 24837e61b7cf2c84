#pragma once
#include <cstdint>

// AES-128 (FIPS-197) on single 16-byte blocks.
struct AesContext {
    uint32_t encKeys[44] = {};
    uint32_t decKeys[44] = {};
    int rounds = 0;
};

void AesExpandKey(AesContext& ctx, const uint8_t key[16]);
// in and out may be the same 16 bytes.
void AesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);
