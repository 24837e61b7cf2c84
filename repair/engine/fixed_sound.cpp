#include "repair/engine/fixed_sound.h"

#include <cstdlib>

namespace {
// Bytes of one sample of one channel, and where its most significant byte lies.
bool SampleBytes(FixedSound format, size_t& width, bool& bigEndian, bool& unsignedBytes) {
    unsignedBytes = false;
    switch (format) {
        case FixedSound::S16LE: width = 2, bigEndian = false; return true;
        case FixedSound::S16BE: width = 2, bigEndian = true; return true;
        case FixedSound::S24LE: width = 3, bigEndian = false; return true;
        case FixedSound::S24BE: width = 3, bigEndian = true; return true;
        case FixedSound::S32LE: width = 4, bigEndian = false; return true;
        case FixedSound::S32BE: width = 4, bigEndian = true; return true;
        case FixedSound::S8: width = 1, bigEndian = true; return true;
        case FixedSound::U8: width = 1, bigEndian = true, unsignedBytes = true; return true;
        default: return false;
    }
}
}  // namespace

bool LooksLikeNoise(FixedSound format, uint32_t frameBytes, const uint8_t* p, size_t n) {
    // Samples looked at: enough to tell, few enough to cost little.
    constexpr size_t kMinSamples = 64, kMostSamples = 4096;
    size_t width = 0;
    bool bigEndian = false, unsignedBytes = false;
    if (!SampleBytes(format, width, bigEndian, unsignedBytes) || frameBytes < width) return false;
    const size_t samples = n / frameBytes < kMostSamples ? n / frameBytes : kMostSamples;
    if (samples < kMinSamples) return false;
    // The most significant byte of each sample of the first channel.
    uint64_t level = 0, change = 0;
    int previous = 0;
    for (size_t i = 0; i < samples; ++i) {
        const uint8_t top = p[i * frameBytes + (bigEndian ? 0 : width - 1)];
        const int value = unsignedBytes ? int(top) - 128 : int(int8_t(top));
        level += size_t(std::abs(value));
        if (i > 0) change += size_t(std::abs(value - previous));
        previous = value;
    }
    // Random bytes: about 64 on average, and changes larger still; sound
    // this loud throughout changes far less from sample to sample.
    return level * 10 > samples * 128 * 3 && change > level;
}

bool JudgedByBytes(FixedSound format) {
    size_t width = 0;
    bool bigEndian = false, unsignedBytes = false;
    return SampleBytes(format, width, bigEndian, unsignedBytes);
}

bool LooksLikeText(const uint8_t* p, size_t n) {
    constexpr size_t kMinBytes = 64;
    if (n < kMinBytes) return false;
    size_t printable = 0, words = 0, gaps = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        const bool gap = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ';';
        printable += gap || (c > 0x20 && c < 0x7f);
        words += ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
        gaps += gap;
    }
    // 95 % printable, half of it letters and digits, a space, a line's end
    // or a field's comma every 40 bytes at least.
    return printable * 20 >= n * 19 && words * 2 >= n && gaps * 40 >= n;
}
