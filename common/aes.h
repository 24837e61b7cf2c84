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

// Task-file records: the whole 16-byte blocks at the start of every unit of the
// buffer (units back to back from its start) are enciphered one by one, in
// place; the rest of each unit stays plain. A unit below 16 bytes stays plain,
// and blocks that would reach past length are left alone.
void AesEncipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit);
void AesDecipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit);
