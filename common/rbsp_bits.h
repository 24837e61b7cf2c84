#pragma once
// Bits of a NAL unit's payload (RBSP), as parameter sets and slice headers
// are read: emulation prevention bytes removed, Exp-Golomb codes.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

// The payload of a NAL unit after `header` bytes, every 00 00 03 reduced to
// 00 00, at most `limit` bytes of it.
inline std::vector<uint8_t> Rbsp(const uint8_t* nal, size_t size, size_t header, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    out.reserve(size > header ? std::min(size - header, limit) : 0);
    int zeros = 0;
    for (size_t i = header; i < size && out.size() < limit; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// Bits of a field that holds any value below `v` (the ceiling of its log2).
inline uint32_t CeilLog2(uint64_t v) {
    uint32_t bits = 0;
    while (bits < 64 && (uint64_t(1) << bits) < v) ++bits;
    return bits;
}

// Reads past the end give zeros and set `overrun`.
class RbspBits {
public:
    explicit RbspBits(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Up to 32 bits.
    uint32_t U(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v <<= 1;
            if (pos_ / 8 < bytes_.size())
                v |= (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
            else
                overrun = true;
            ++pos_;
        }
        return v;
    }
    void Skip(int n) {
        for (; n > 24; n -= 24) U(24);
        U(n);
    }
    // Exp-Golomb; a code longer than 32 bits is a broken stream.
    uint32_t Ue() {
        int zeros = 0;
        while (U(1) == 0) {
            if (++zeros > 31 || overrun) {
                overrun = true;
                return 0;
            }
        }
        return uint32_t((uint64_t(1) << zeros) - 1 + U(zeros));
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

    // Bits read so far.
    size_t Position() const { return pos_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

    bool overrun = false;

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// Writes a payload bit by bit, as parameter sets and slice headers are
// written; the last byte is padded with zeros.
class BitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) Bit((value >> i) & 1);
    }
    void Ue(uint32_t value) {
        const uint64_t v = uint64_t(value) + 1;
        int bits = 0;
        while ((v >> bits) > 1) ++bits;
        Put(0, bits);
        for (int i = bits; i >= 0; --i) Bit(uint32_t(v >> i) & 1);
    }
    void Se(int32_t value) { Ue(value > 0 ? uint32_t(2 * int64_t(value) - 1) : uint32_t(-2 * int64_t(value))); }
    void Bit(uint32_t bit) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
        ++used_;
    }
    // Bits written so far.
    size_t Position() const { return used_; }
    std::vector<uint8_t> bytes_;

private:
    size_t used_ = 0;
};

// The payload escaped again (the inverse of Rbsp), appended to `out`: 03
// before any 00-03 that follows two zeros, and after a last zero.
inline void Escape(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}
