#include "repair/engine/media_ranges.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/mp4_boxes.h"
#include "common/bytes.h"
#include "media/mapped_file.h"

namespace {

// Top-level boxes a camera or muxer writes; a search for the next box after
// a break looks for these.
constexpr std::array<uint32_t, 11> kTopTypes = {
    BoxType("mdat"), BoxType("moof"), BoxType("moov"), BoxType("free"), BoxType("skip"), BoxType("wide"),
    BoxType("mfra"), BoxType("styp"), BoxType("sidx"), BoxType("ftyp"), BoxType("uuid"),
};

bool KnownType(uint32_t type) {
    for (uint32_t t : kTopTypes)
        if (t == type) return true;
    return false;
}

bool PrintableType(uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = uint8_t(type >> (8 * i));
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

struct BoxHeader {
    uint32_t type = 0;
    size_t header = 0;
    size_t size = 0;  // clipped to the file
    bool clipped = false;
};

// The box header at `at`, when it reads well: a printable type and a size
// that holds its header; one cut by the end of the file has a known type.
bool HeaderAt(const uint8_t* d, size_t n, size_t at, BoxHeader& out) {
    uint32_t type = 0;
    TopBoxPlace p;
    if (!BoxHeaderAt(d, n, at, type, p)) return false;
    // Only media data runs to the end of the file unsized.
    if ((p.unsized && type != BoxType("mdat")) || !PrintableType(type)) return false;
    if (p.clipped && !KnownType(type)) return false;
    out.type = type;
    out.header = p.header;
    out.size = p.size;
    out.clipped = p.clipped;
    return true;
}

constexpr size_t kStopStep = size_t(1) << 20;

bool Stopped(const std::atomic<int32_t>* stop) { return stop && stop->load(std::memory_order_relaxed) != 0; }

// The first non-zero byte in [from, n), or `n`; zeros are read eight at a time.
size_t FirstNonZero(const uint8_t* d, size_t from, size_t n, const std::atomic<int32_t>* stop) {
    size_t q = from;
    while (n - q >= 8) {
        uint64_t word;
        std::memcpy(&word, d + q, 8);
        if (word != 0) break;
        q += 8;
        if ((q & (kStopStep - 1)) < 8 && Stopped(stop)) return n;
    }
    while (q < n && d[q] == 0) ++q;
    return q;
}

// One past the last non-zero byte in [from, end), or `from`.
size_t EndOfNonZero(const uint8_t* d, size_t from, size_t end) {
    size_t q = end;
    while (q - from >= 8) {
        uint64_t word;
        std::memcpy(&word, d + q - 8, 8);
        if (word != 0) break;
        q -= 8;
    }
    while (q > from && d[q - 1] == 0) --q;
    return q;
}

// The next place at or after `from` where a known top-level box starts, or `n`.
size_t NextBox(const uint8_t* d, size_t n, size_t from, const std::atomic<int32_t>* stop) {
    for (size_t q = from; q < n && n - q >= 8; ++q) {
        if ((q & (kStopStep - 1)) == 0 && Stopped(stop)) return n;
        BoxHeader h;
        if (KnownType(ReadLE32(d + q + 4)) && HeaderAt(d, n, q, h)) return q;
    }
    return n;
}

}  // namespace

std::vector<MediaRange> MediaRanges(const uint8_t* d, size_t n, const std::atomic<int32_t>* stop) {
    std::vector<MediaRange> out;
    if (d == nullptr) return out;
    size_t at = 0;
    while (at < n && !Stopped(stop)) {
        BoxHeader h;
        if (!HeaderAt(d, n, at, h)) {
            // A header that does not read (zeroed, overwritten): what lies
            // up to the next box is walked as it stands. A box after zeros
            // starts at most four bytes before its first non-zero byte.
            const size_t begin = FirstNonZero(d, at, n, stop);
            const size_t next = NextBox(d, n, std::max(at + 1, begin >= 4 ? begin - 4 : 0), stop);
            const size_t end = EndOfNonZero(d, std::min(begin, next), next);
            if (begin < end) out.push_back({begin, end, false, false});
            at = next;
            continue;
        }
        if (h.type == BoxType("mdat") && h.size > h.header) out.push_back({at + h.header, at + h.size, true, h.clipped});
        at += h.size;
    }
    return out;
}
