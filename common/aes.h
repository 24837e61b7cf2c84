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

// Many blocks under one key schedule, for one thread: Apply enciphers (or
// deciphers) `count` blocks in place. Blocks stay as they are if the library
// fails, which it does only when it cannot allocate.
class AesBlocks {
public:
    AesBlocks(const AesContext& ctx, bool encrypt);
    ~AesBlocks();
    AesBlocks(const AesBlocks&) = delete;
    AesBlocks& operator=(const AesBlocks&) = delete;
    void Apply(uint8_t* blocks, size_t count);

private:
    struct evp_cipher_ctx_st* evp_ = nullptr;
};
