#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "fixtures/video_streams.h"
#include "frame/player/preview_player.h"

namespace fixtures {

// The 60-picture test stream (320 x 240) as one elementary stream, repeated
// until it holds at least `least` bytes.
inline std::vector<uint8_t> PreviewStream(Codec codec, size_t least = 0) {
    const auto& units = TestStream(codec);
    const std::vector<uint8_t> once = Concat(units, 0, units.size());
    std::vector<uint8_t> out = once;
    while (!once.empty() && out.size() < least) out.insert(out.end(), once.begin(), once.end());
    return out;
}

// Random bytes without a single start code.
inline std::vector<uint8_t> NoStartCodes(size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = uint8_t(rng() | 0x02);  // never 0 or 1
    return out;
}

// A recording held in memory; remembers where every read started. Reads at or
// past failFrom fail and leave zeros.
struct MemoryRecording {
    std::vector<uint8_t> bytes;
    int64_t failFrom = -1;
    std::function<void(uint64_t position)> onRead;  // called before the read is served

    mutable std::mutex m;
    std::vector<uint64_t> reads;

    void Read(uint64_t position, uint8_t* buffer, int32_t length, bool& ok) {
        {
            std::lock_guard<std::mutex> lock(m);
            reads.push_back(position);
        }
        if (onRead) onRead(position);
        ok = failFrom < 0 || int64_t(position) < failFrom;
        if (!ok || position >= bytes.size()) return;
        const size_t n = std::min<size_t>(size_t(length), bytes.size() - size_t(position));
        std::memcpy(buffer, bytes.data() + position, n);
    }
    PreviewReader Reader() {
        return [this](uint64_t position, uint8_t* buffer, int32_t length) {
            bool ok = false;
            Read(position, buffer, length, ok);
            return ok;
        };
    }
    std::vector<uint64_t> Reads() const {
        std::lock_guard<std::mutex> lock(m);
        return reads;
    }
};

}  // namespace fixtures
