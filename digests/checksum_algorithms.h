#pragma once
#include <cstdint>

// The checksums and digests logged for every exported file. Each is a small state
// with Init, Update and Final; Update may be called any number of times with any
// counts, the result is that of one call over the concatenated bytes. The
// constructors call Init. CRC-32 and FCS-32 come from zlib; MD4, MD5, the SHAs,
// Tiger and GOST from OpenSSL's libcrypto and librhash; the others, which no
// library offers, are our own. Transform is the per-block step of our own block
// hashes; it is public because callers that do their own blocking use it directly
// (it does not count bytes).

// CRC-16/USB: reflected 0x8005, initial FFFF, final XOR FFFF.
struct CCrc16 {
    uint16_t reg;
    CCrc16() { Init(); }
    void Init() { reg = 0xFFFF; }
    void Update(const uint8_t* data, uint32_t count);
    uint16_t Final() const { return uint16_t(reg ^ 0xFFFF); }
};

// CRC-16/GENIBUS: 0x1021 not reflected, initial FFFF, final XOR FFFF.
struct CCrc16Ccitt {
    uint16_t reg;
    CCrc16Ccitt() { Init(); }
    void Init() { reg = 0xFFFF; }
    void Update(const uint8_t* data, uint32_t count);
    uint16_t Final() const { return uint16_t(reg ^ 0xFFFF); }
};

// CRC-32 of ISO-HDLC / IEEE 802.3.
struct CCrc32 {
    uint32_t reg;
    CCrc32() { Init(); }
    void Init() { reg = 0xFFFFFFFFu; }
    void Update(const uint8_t* data, uint32_t count);
    uint32_t Final() const { return reg ^ 0xFFFFFFFFu; }
};

// 16-bit FCS of PPP (CRC-16/X-25).
struct CFcs16 {
    uint16_t reg;
    CFcs16() { Init(); }
    void Init() { reg = 0xFFFF; }
    void Update(const uint8_t* data, uint32_t count);
    uint16_t Final() const { return uint16_t(reg ^ 0xFFFF); }
};

// 32-bit FCS of PPP: the polynomial, register and final step of CRC-32, so the
// same value.
struct CFcs32 {
    uint32_t reg;
    CFcs32() { Init(); }
    void Init() { reg = 0xFFFFFFFFu; }
    void Update(const uint8_t* data, uint32_t count);
    uint32_t Final() const { return reg ^ 0xFFFFFFFFu; }
};

// Two multiplicative accumulators: h = h*9 + b (GHASH32-3) and h = h*33 + b
// (GHASH32-5), modulo 2^32. No final step.
class CGHash {
public:
    CGHash() { Init(); }
    virtual ~CGHash();
    void Init() { h9_ = 0, h33_ = 0; }
    void Update(const uint8_t* data, uint32_t count);
    // kind 3: the x9 accumulator, kind 5: the x33 one, as 8 upper-case hex digits
    // and a terminating zero (buf holds at least 9 chars); other kinds leave buf alone.
    void Text(int kind, char* buf) const;
    uint32_t Value3() const { return h9_; }
    uint32_t Value5() const { return h33_; }

private:
    uint32_t h9_;
    uint32_t h33_;
};

// A digest that a library computes: OpenSSL's EVP (MD5, the SHAs) or librhash
// (MD4, Tiger, GOST R 34.11-94). Not copyable; Finish restarts it.
class CLibraryDigest {
public:
    enum class Algorithm { MD4, MD5, SHA1, SHA256, SHA384, SHA512, Tiger, GOST94 };

    explicit CLibraryDigest(Algorithm algorithm);
    virtual ~CLibraryDigest();
    CLibraryDigest(const CLibraryDigest&) = delete;
    CLibraryDigest& operator=(const CLibraryDigest&) = delete;

    // Starts over with the given algorithm.
    void Restart(Algorithm algorithm);
    void Update(const uint8_t* data, uint32_t count);
    // Writes Size() bytes and starts over; zeros when the library failed.
    void Finish(uint8_t* out);
    int Size() const;
    // False once the library refused a step (the algorithm may be disabled there):
    // the value would be wrong and must not be shown.
    bool Ok() const { return ok_; }

private:
    void Release();

    Algorithm algorithm_;
    bool ok_ = false;
    struct evp_md_ctx_st* evp_ = nullptr;
    struct rhash_context* rhash_ = nullptr;
};

// GOST R 34.11-94 with the test parameter S-boxes.
struct CGOSTHash : CLibraryDigest {
    CGOSTHash() : CLibraryDigest(Algorithm::GOST94) {}
    void Init() { Restart(Algorithm::GOST94); }
    void Final(uint8_t digest[32]) { Finish(digest); }
};

// HAVAL, 5 passes, 256-bit fingerprint, version 1. State cleared after Final.
struct CHaval {
    uint32_t countLow;   // bit count
    uint32_t countHigh;
    uint32_t fingerprint[8];
    uint8_t block[128];

    CHaval() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[32]);
    void Transform(const uint8_t data[128]);
};

// MD2 (RFC 1319). State cleared after Final and on destruction.
class CMD2 {
public:
    uint8_t x[48];
    uint8_t checksum[16];
    uint8_t block[16];
    uint32_t count;  // bytes pending in block

    CMD2() { Init(); }
    virtual ~CMD2();
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[16]);
    // One 16-byte block: the state and the checksum.
    void Transform(const uint8_t data[16]);

private:
    void Clear();
};

// MD4 (RFC 1320).
struct CMD4 : CLibraryDigest {
    CMD4() : CLibraryDigest(Algorithm::MD4) {}
    void Init() { Restart(Algorithm::MD4); }
    void Final(uint8_t digest[16]) { Finish(digest); }
};

// MD5 (RFC 1321).
struct CMD5 : CLibraryDigest {
    CMD5() : CLibraryDigest(Algorithm::MD5) {}
    void Init() { Restart(Algorithm::MD5); }
    void Final(uint8_t digest[16]) { Finish(digest); }
};

// SHA-1 (FIPS 180-4).
struct CSHA1 : CLibraryDigest {
    CSHA1() : CLibraryDigest(Algorithm::SHA1) {}
    void Init() { Restart(Algorithm::SHA1); }
    void Final(uint8_t digest[20]) { Finish(digest); }
};

// SHA-256 (FIPS 180-4).
struct CSHA256 : CLibraryDigest {
    CSHA256() : CLibraryDigest(Algorithm::SHA256) {}
    void Init() { Restart(Algorithm::SHA256); }
    void Final(uint8_t digest[32]) { Finish(digest); }
};

// SHA-512, or SHA-384 after Init384 (FIPS 180-4).
struct CSHA512 : CLibraryDigest {
    CSHA512() : CLibraryDigest(Algorithm::SHA512) {}
    void Init() { Restart(Algorithm::SHA512); }
    void Init384() { Restart(Algorithm::SHA384); }
    // Writes the digest, 48 bytes after Init384 and 64 otherwise; length is the
    // room at digest (nothing is written when it is too small).
    void Final(uint8_t* digest, int length);
};

// Tiger (1996), 192 bits, padding byte 0x01; the digest is a, b, c, each as
// eight little-endian bytes.
struct CTiger : CLibraryDigest {
    CTiger() : CLibraryDigest(Algorithm::Tiger) {}
    void Init() { Restart(Algorithm::Tiger); }
    void Final(uint8_t digest[24]) { Finish(digest); }
};
