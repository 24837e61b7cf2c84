#pragma once
#include <cstddef>
#include <cstdint>

// AES-128 (FIPS-197) on 16-byte blocks, computed by OpenSSL's libcrypto. The
// context only holds the key: every call makes its own key schedule, so one
// context serves any number of threads.
struct AesContext {
    uint8_t key[16] = {};
    int rounds = 0;  // 10 once a key is set
};

void AesExpandKey(AesContext& ctx, const uint8_t key[16]);
// in and out may be the same 16 bytes.
void AesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);

// Task-file records: the whole 16-byte blocks at the start of every unit of the
// buffer (units back to back from its start) are enciphered under one key
// schedule, in
// place; the rest of each unit stays plain. A unit below 16 bytes stays plain,
// and blocks that would reach past length are left alone.
void AesEncipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit);
void AesDecipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit);
