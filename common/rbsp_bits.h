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
