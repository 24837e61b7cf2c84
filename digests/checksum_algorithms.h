#pragma once
#include <cstdint>

// The checksums and digests logged for every exported file. Each is a small state
// with Init, Update and Final; Update may be called any number of times with any
// counts, the result is that of one call over the concatenated bytes. The
// constructors call Init. Transform is the per-block step; it is public because
// callers that do their own blocking use it directly (it does not count bytes).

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

// 32-bit FCS of PPP; same value as CRC-32, own register.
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

// GOST R 34.11-94 with the test parameter S-boxes.
struct CGOSTHash {
    uint32_t sum[8];
    uint32_t hash[8];
    uint32_t length[8];  // bit count, in the first two words
    uint8_t partial[32];
    uint32_t partialBytes;

    CGOSTHash() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[32]);
    // One 32-byte block: adds it to the sum and the length (bits) and compresses it.
    void Transform(const uint8_t block[32], uint32_t bits);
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

// MD4 (RFC 1320). State cleared after Final.
struct CMD4 {
    uint32_t state[4];
    uint32_t count[2];  // bit count, low then high
    uint8_t block[64];

    CMD4() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[16]);
    void Transform(const uint8_t data[64]);
};

// MD5 (RFC 1321).
struct CMD5 {
    uint32_t count[2];  // bit count, low then high
    uint32_t state[4];
    uint8_t block[64];
    uint8_t digest[16];

    CMD5() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t out[16]);
    void Transform(const uint8_t data[64]);
};

// SHA-1 (FIPS 180-4). The pending block is kept as big-endian words.
struct CSHA1 {
    uint32_t count[2];  // byte count, low then high
    uint32_t hash[5];
    uint32_t words[16];

    CSHA1() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[20]);
    // Compresses the block held in words.
    void Transform();
};

// SHA-256 (FIPS 180-4).
struct CSHA256 {
    uint32_t count[2];  // byte count, low then high
    uint32_t hash[8];
    uint32_t words[16];

    CSHA256() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    void Final(uint8_t digest[32]);
    void Transform();
};

// SHA-512, or SHA-384 after Init384 (FIPS 180-4).
struct CSHA512 {
    uint64_t count[2];  // byte count, low then high
    uint64_t hash[8];
    uint64_t words[16];

    CSHA512() { Init(); }
    void Init();
    void Init384();
    void Update(const uint8_t* data, uint32_t count);
    // length: 48 for SHA-384, 64 for SHA-512; other values are taken as 64.
    void Final(uint8_t* digest, int length);
    void Transform();
};

// Tiger (1996), 192 bits, padding byte 0x01.
struct CTiger {
    uint64_t a, b, c;
    uint64_t bitCount;
    uint32_t count;  // bytes pending in block
    uint8_t block[64];

    CTiger() { Init(); }
    void Init();
    void Update(const uint8_t* data, uint32_t count);
    // a, b, c, each as eight little-endian bytes.
    void Final(uint8_t digest[24]);
    void Transform(const uint8_t data[64]);
};
