#include "common/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

void AesExpandKey(AesContext& ctx, const uint8_t key[16]) {
    std::memcpy(ctx.key, key, sizeof ctx.key);
    ctx.rounds = 10;
}

namespace {

// Many blocks under one key schedule (one EVP context), for one thread: Apply
// enciphers or deciphers blocks in place. Blocks stay as they are if the library
// fails, which it does only when it cannot allocate.
class AesBlocks {
public:
    AesBlocks(const AesContext& ctx, bool encrypt);
    ~AesBlocks();
    AesBlocks(const AesBlocks&) = delete;
    AesBlocks& operator=(const AesBlocks&) = delete;
    void Apply(uint8_t* blocks, size_t count);

private:
    EVP_CIPHER_CTX* evp_ = nullptr;
};

AesBlocks::AesBlocks(const AesContext& ctx, bool encrypt) : evp_(EVP_CIPHER_CTX_new()) {
    if (!evp_) return;
    if (EVP_CipherInit_ex(evp_, EVP_aes_128_ecb(), nullptr, ctx.key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(evp_, 0) != 1) {
        EVP_CIPHER_CTX_free(evp_);
        evp_ = nullptr;
    }
}

AesBlocks::~AesBlocks() {
    if (evp_) EVP_CIPHER_CTX_free(evp_);
}

void AesBlocks::Apply(uint8_t* blocks, size_t count) {
    if (!evp_ || !blocks) return;
    // ECB without padding: every whole block comes out at once, in place.
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < size_t(INT_MAX / 16) ? count - done : size_t(INT_MAX / 16);
        int out = 0;
        if (EVP_CipherUpdate(evp_, blocks + 16 * done, &out, blocks + 16 * done, int(16 * n)) != 1) return;
        done += n;
    }
}

}  // namespace

void AesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    if (out != in) std::memcpy(out, in, 16);
    AesBlocks(ctx, true).Apply(out, 1);
}

void AesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    if (out != in) std::memcpy(out, in, 16);
    AesBlocks(ctx, false).Apply(out, 1);
}

namespace {

// Applies the cipher to the whole 16-byte blocks at the start of every unit that
// lie wholly inside the length.
void ForEachUnitBlock(uint8_t* buffer, int64_t length, int32_t unit, AesBlocks& cipher) {
    if (unit < 16 || length <= 0 || buffer == nullptr) return;
    const int64_t blocks = unit / 16;
    for (int64_t s = 0; s < length; s += unit) {
        const int64_t whole = std::min(blocks, (length - s) / 16);
        if (whole <= 0) return;
        cipher.Apply(buffer + s, size_t(whole));
        if (whole < blocks) return;
    }
}

}  // namespace

void AesEncipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit) {
    AesBlocks cipher(ctx, true);
    ForEachUnitBlock(buffer, length, unit, cipher);
}

void AesDecipherUnits(const AesContext& ctx, uint8_t* buffer, int64_t length, int32_t unit) {
    AesBlocks cipher(ctx, false);
    ForEachUnitBlock(buffer, length, unit, cipher);
}
