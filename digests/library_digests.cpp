// The digests that OpenSSL's libcrypto and librhash compute.
#include <openssl/evp.h>
#include <rhash.h>

#include <cstring>
#include <mutex>
#include <new>

#include "digests/checksum_algorithms.h"

namespace {

using Algorithm = CLibraryDigest::Algorithm;

// Returns null for every algorithm that libcrypto does not compute here. Restart takes that null
// as the sign to use librhash instead.
const EVP_MD* EvpOf(Algorithm a) {
    switch (a) {
        case Algorithm::MD5: return EVP_md5();
        case Algorithm::SHA1: return EVP_sha1();
        case Algorithm::SHA256: return EVP_sha256();
        case Algorithm::SHA384: return EVP_sha384();
        case Algorithm::SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

// Returns 0 for unlisted algorithms, including every EVP one. Restart calls it only after EvpOf
// has returned null.
unsigned RhashOf(Algorithm a) {
    switch (a) {
        case Algorithm::MD4: return RHASH_MD4;
        case Algorithm::Tiger: return RHASH_TIGER;
        case Algorithm::GOST94: return RHASH_GOST94;
        default: return 0;
    }
}

// Digest lengths are kept apart from both libraries, so Finish can size its output even when no
// context exists. The default branch covers SHA-256 and GOST94.
int SizeOf(Algorithm a) {
    switch (a) {
        case Algorithm::MD4:
        case Algorithm::MD5: return 16;
        case Algorithm::SHA1: return 20;
        case Algorithm::Tiger: return 24;
        case Algorithm::SHA384: return 48;
        case Algorithm::SHA512: return 64;
        default: return 32;  // SHA-256, GOST
    }
}

// std::call_once runs the librhash initialisation a single time, even when several threads restart
// digests at once.
void InitRhashOnce() {
    static std::once_flag once;
    std::call_once(once, [] { rhash_library_init(); });
}

}  // namespace

CLibraryDigest::CLibraryDigest(Algorithm algorithm) : algorithm_(algorithm) { Restart(algorithm); }

CLibraryDigest::~CLibraryDigest() { Release(); }

// Both pointers are nulled after freeing, so a later Release, Restart or the destructor frees
// nothing twice.
void CLibraryDigest::Release() {
    if (evp_) EVP_MD_CTX_free(evp_);
    if (rhash_) rhash_free(rhash_);
    evp_ = nullptr;
    rhash_ = nullptr;
}

void CLibraryDigest::Restart(Algorithm algorithm) {
    algorithm_ = algorithm;
    if (const EVP_MD* md = EvpOf(algorithm)) {
        // An existing EVP context is re-initialised in place; only a leftover rhash context is
        // freed first.
        if (rhash_) Release();
        if (!evp_) evp_ = EVP_MD_CTX_new();
        if (!evp_) throw std::bad_alloc();
        ok_ = EVP_DigestInit_ex(evp_, md, nullptr) == 1;
        return;
    }
    // The rhash path never reuses a context. It frees whatever exists, allocates a fresh one, and
    // throws std::bad_alloc when that fails.
    Release();
    InitRhashOnce();
    rhash_ = rhash_init(RhashOf(algorithm));
    if (!rhash_) throw std::bad_alloc();
    ok_ = true;
}

void CLibraryDigest::Update(const uint8_t* data, uint32_t count) {
    // Once ok_ is false, further data is ignored until Finish restarts the object.
    if (count == 0 || !ok_) return;
    if (evp_)
        ok_ = EVP_DigestUpdate(evp_, data, count) == 1;
    else
        ok_ = rhash_update(rhash_, data, count) == 0;
}

void CLibraryDigest::Finish(uint8_t* out) {
    const int size = Size();
    uint8_t digest[EVP_MAX_MD_SIZE] = {};
    bool done = false;
    if (ok_ && evp_) {
        unsigned int n = 0;
        // The EVP result counts only when the library reports exactly Size() bytes.
        done = EVP_DigestFinal_ex(evp_, digest, &n) == 1 && int(n) == size;
    } else if (ok_ && rhash_) {
        done = rhash_final(rhash_, digest) == 0;
    }
    if (done)
        std::memcpy(out, digest, size_t(size));
    else
        std::memset(out, 0, size_t(size));
    // A failure stays visible until the next Init.
    Restart(algorithm_);
    // Restart has just set ok_ for the fresh context. And-ing in done keeps a failed Finish
    // showing even though the new context is usable.
    ok_ = ok_ && done;
}

int CLibraryDigest::Size() const { return SizeOf(algorithm_); }

void CSHA512::Final(uint8_t* digest, int length) {
    uint8_t out[64];
    Finish(out);
    // When length is below Size(), digest is left untouched, yet the hash state has still been
    // consumed and restarted.
    if (length >= Size()) std::memcpy(digest, out, size_t(Size()));
}
