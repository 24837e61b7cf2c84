#include "digests/checksum_algorithms.h"

#include <zlib.h>

#include <array>
#include <cstdio>

namespace {

// Entry i is i run through eight reflected shift-and-XOR steps of poly.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T poly) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T r = T(i);
        for (int k = 0; k < 8; ++k) r = (r & 1) ? T((r >> 1) ^ poly) : T(r >> 1);
        table[i] = r;
    }
    return table;
}

constexpr auto kCrc16Table = ReflectedTable<uint16_t>(0xA001);
constexpr auto kFcs16Table = ReflectedTable<uint16_t>(0x8408);

template <typename T, size_t N>
T UpdateReflected(T reg, const std::array<T, N>& table, const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) reg = T((reg >> 8) ^ table[(reg ^ data[i]) & 0xFF]);
    return reg;
}

}  // namespace

void CCrc16::Update(const uint8_t* data, uint32_t count) { reg = UpdateReflected(reg, kCrc16Table, data, count); }

void CFcs16::Update(const uint8_t* data, uint32_t count) { reg = UpdateReflected(reg, kFcs16Table, data, count); }

// zlib takes and returns the finished value: the register is that value inverted.
// (Given no bytes it returns its start value, not the one passed in.)
static uint32_t ZlibCrc32(uint32_t reg, const uint8_t* data, uint32_t count) {
    return count == 0 ? reg : uint32_t(crc32_z(reg ^ 0xFFFFFFFFu, data, count)) ^ 0xFFFFFFFFu;
}

void CCrc32::Update(const uint8_t* data, uint32_t count) { reg = ZlibCrc32(reg, data, count); }

void CFcs32::Update(const uint8_t* data, uint32_t count) { reg = ZlibCrc32(reg, data, count); }

// The table-free form of the non-reflected 0x1021 polynomial, one byte at a time.
void CCrc16Ccitt::Update(const uint8_t* data, uint32_t count) {
    uint16_t r = reg;
    for (uint32_t i = 0; i < count; ++i) {
        r = uint16_t((r >> 8) | (r << 8));
        r ^= data[i];
        r ^= uint16_t((r & 0xFF) >> 4);
        r ^= uint16_t(r << 12);
        r ^= uint16_t((r & 0xFF) << 5);
    }
    reg = r;
}

CGHash::~CGHash() {
    volatile uint32_t* p9 = &h9_;
    volatile uint32_t* p33 = &h33_;
    *p9 = 0;
    *p33 = 0;
}

void CGHash::Update(const uint8_t* data, uint32_t count) {
    uint32_t a = h9_, b = h33_;
    for (uint32_t i = 0; i < count; ++i) {
        a = a * 9u + data[i];
        b = b * 33u + data[i];
    }
    h9_ = a;
    h33_ = b;
}

void CGHash::Text(int kind, char* buf) const {
    uint32_t v;
    if (kind == 3)
        v = h9_;
    else if (kind == 5)
        v = h33_;
    else
        return;
    std::snprintf(buf, 9, "%02X%02X%02X%02X", unsigned(v >> 24), unsigned((v >> 16) & 0xFF),
                  unsigned((v >> 8) & 0xFF), unsigned(v & 0xFF));
}
