#pragma once
#include <cstddef>
#include <cstdint>

// Little- and big-endian field readers and writers. Callers check bounds first;
// the Checked variants do it themselves and give 0 outside the buffer.
inline uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ReadLE64(const uint8_t* p) { return uint64_t(ReadLE32(p)) | (uint64_t(ReadLE32(p + 4)) << 32); }
inline uint16_t ReadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t ReadBE64(const uint8_t* p) { return (uint64_t(ReadBE32(p)) << 32) | ReadBE32(p + 4); }

inline void WriteLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline uint32_t ReadLE32Checked(const uint8_t* buf, size_t size, size_t off) {
    return (off <= size && size - off >= 4) ? ReadLE32(buf + off) : 0;
}
inline uint64_t ReadLE64Checked(const uint8_t* buf, size_t size, size_t off) {
    return (off <= size && size - off >= 8) ? ReadLE64(buf + off) : 0;
}

// Adds a count taken from outside (a task file, a disk) to a running total of
// such counts without overflow: the total stops at the largest int64_t.
inline int64_t AddCapped(int64_t total, uint64_t n) {
    const uint64_t room = total < 0 ? uint64_t(INT64_MAX) : uint64_t(INT64_MAX) - uint64_t(total);
    return n > room ? INT64_MAX : int64_t(uint64_t(total) + n);
}
