#include "media/reference_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <type_traits>

#include "common/bytes.h"
#include "media/text_format.h"

namespace {

// Samples whose timing and units are read closely; enough for several
// groups of pictures.
constexpr size_t kStudiedSamples = 2000;
// A constant-size sample table lists no sizes: its count is taken up to this.
constexpr uint32_t kMaxConstantSamples = 1u << 22;
// Samples listed with their own size, of all tracks together: sample size
// tables and movie fragments.
constexpr uint64_t kMaxListedSamples = 1u << 22;
// Sizes of a data track's samples too short to hold a key, kept at most.
constexpr size_t kMaxShortSizes = 4;
// Tracks left out are named one by one up to this many.
constexpr size_t kMaxNamedTracks = 16;

struct Box {
    uint32_t type = 0;
    const uint8_t* body = nullptr;
    size_t size = 0;
    size_t header = 8;
};

// Calls `visit` for each child box in [p, p + n); stops at a header that
// does not fit, or when `visit` returns false.
template <typename Visit>
void ForEachBox(const uint8_t* p, size_t n, Visit&& visit) {
    size_t at = 0;
    while (n - at >= 8) {
        uint64_t size = ReadBE32(p + at);
        size_t header = 8;
        if (size == 1) {
            if (n - at < 16) return;
            size = ReadBE64(p + at + 8);
            header = 16;
        } else if (size == 0) {
            size = n - at;
        }
        if (size < header || size > n - at) return;
        const Box box{ReadLE32(p + at + 4), p + at + header, size_t(size) - header, header};
        if constexpr (std::is_same_v<decltype(visit(box)), bool>) {
            if (!visit(box)) return;
        } else {
            visit(box);
        }
        at += size_t(size);
    }
}

Box Child(const Box& parent, uint32_t type, size_t skip = 0) {
    Box found;
    if (parent.size < skip) return found;
    ForEachBox(parent.body + skip, parent.size - skip, [&](const Box& b) {
        if (found.body == nullptr && b.type == type) found = b;
    });
    return found;
}

bool Has(const Box& b) { return b.body != nullptr; }

// Sample entry types of H.264 and H.265 video.
bool IsAvcEntry(uint32_t type) { return type == BoxType("avc1") || type == BoxType("avc3"); }
bool IsHevcEntry(uint32_t type) { return type == BoxType("hvc1") || type == BoxType("hev1"); }

// The sample table of one track, as far as the repair reads it.
struct SampleTable {
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // count, delta
    std::vector<std::pair<uint32_t, int32_t>> ctts;   // count, offset
    uint32_t constantSize = 0;
    uint32_t sampleCount = 0;
    std::vector<uint32_t> sizes;
    std::vector<std::pair<uint32_t, uint32_t>> stsc;  // first chunk, samples per chunk
    std::vector<uint64_t> chunks;
    uint64_t duration = 0;  // of the samples read from movie fragments

    uint32_t Size(uint32_t i) const { return constantSize ? constantSize : sizes[i]; }
};

template <typename Entry, typename Read>
std::vector<Entry> ReadTable(const Box& b, size_t width, Read read) {
    std::vector<Entry> out;
    if (!Has(b) || b.size < 8) return out;
    const uint32_t count = ReadBE32(b.body + 4);
    if (uint64_t(count) * width > b.size - 8) return out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) out.push_back(read(b.body + 8 + size_t(i) * width));
    return out;
}

SampleTable ReadSampleTable(const Box& stbl, uint64_t& budget, uint64_t& bytesLeft) {
    SampleTable t;
    t.stts = ReadTable<std::pair<uint32_t, uint32_t>>(Child(stbl, BoxType("stts")), 8, [](const uint8_t* p) {
        return std::pair<uint32_t, uint32_t>{ReadBE32(p), ReadBE32(p + 4)};
    });
    t.ctts = ReadTable<std::pair<uint32_t, int32_t>>(Child(stbl, BoxType("ctts")), 8, [](const uint8_t* p) {
        return std::pair<uint32_t, int32_t>{ReadBE32(p), int32_t(ReadBE32(p + 4))};
    });
    t.stsc = ReadTable<std::pair<uint32_t, uint32_t>>(Child(stbl, BoxType("stsc")), 12, [](const uint8_t* p) {
        return std::pair<uint32_t, uint32_t>{ReadBE32(p), ReadBE32(p + 4)};
    });
    const Box stco = Child(stbl, BoxType("stco"));
    if (Has(stco)) {
        t.chunks = ReadTable<uint64_t>(stco, 4, [](const uint8_t* p) { return uint64_t(ReadBE32(p)); });
    } else {
        t.chunks = ReadTable<uint64_t>(Child(stbl, BoxType("co64")), 8, [](const uint8_t* p) { return ReadBE64(p); });
    }
    const Box stsz = Child(stbl, BoxType("stsz"));
    if (Has(stsz) && stsz.size >= 12) {
        t.constantSize = ReadBE32(stsz.body + 4);
        const uint32_t count = ReadBE32(stsz.body + 8);
        if (t.constantSize != 0) {
            // No more samples than the file can hold beside the tracks read
            // before, nor than the budget left for all tracks.
            const uint64_t fit = std::min<uint64_t>({count, kMaxConstantSamples, bytesLeft / t.constantSize, budget});
            t.sampleCount = uint32_t(fit);
            budget -= fit;
            bytesLeft -= fit * t.constantSize;
        } else if (uint64_t(count) * 4 <= stsz.size - 12) {
            const uint32_t listed = uint32_t(std::min<uint64_t>(count, budget));
            budget -= listed;
            t.sizes.resize(listed);
            for (uint32_t i = 0; i < listed; ++i) t.sizes[i] = ReadBE32(stsz.body + 12 + size_t(i) * 4);
            t.sampleCount = listed;
        }
    }
    return t;
}

// Calls `visit(chunk index, sample index, file offset, size)` for every
// sample the chunk tables place.
template <typename Visit>
void ForEachSample(const SampleTable& t, Visit&& visit) {
    uint32_t sample = 0;
    size_t rule = 0;
    for (size_t c = 0; c < t.chunks.size() && sample < t.sampleCount; ++c) {
        while (rule + 1 < t.stsc.size() && t.stsc[rule + 1].first <= c + 1) ++rule;
        if (t.stsc.empty()) return;
        uint64_t offset = t.chunks[c];
        for (uint32_t k = 0; k < t.stsc[rule].second && sample < t.sampleCount; ++k, ++sample) {
            const uint32_t size = t.Size(sample);
            if (!visit(c, sample, offset, size)) return;
            offset += size;
        }
    }
}

uint32_t CommonDuration(const SampleTable& t) {
    std::map<uint32_t, uint64_t> counts;
    for (const auto& [count, delta] : t.stts)
        if (delta != 0) counts[delta] += count;
    uint32_t best = 0;
    uint64_t most = 0;
    for (const auto& [delta, count] : counts) {
        if (count > most) {
            most = count;
            best = delta;
        }
    }
    return best;
}

// The mean of the sample durations, bar the last sample's (a muxer often
// cuts it short), with the shortest and the longest.
void ReadDurations(const SampleTable& t, ReferenceVideo& v) {
    uint64_t total = 0, count = 0;
    uint32_t shortest = UINT32_MAX, longest = 0;
    for (size_t i = 0; i < t.stts.size(); ++i) {
        const auto [n, delta] = t.stts[i];
        const uint64_t used = i + 1 == t.stts.size() && n > 0 && count + n > 1 ? n - 1 : n;
        if (used == 0 || delta == 0) continue;
        total += used * delta;
        count += used;
        shortest = std::min(shortest, delta);
        longest = std::max(longest, delta);
    }
    if (count == 0) return;
    v.meanDuration = double(total) / double(count);
    v.shortestDuration = shortest;
    v.longestDuration = longest;
}

// How many frames the composition order holds a sample back behind the
// decoding order, over the first samples.
void ReadReorder(const SampleTable& t, ReferenceVideo& v) {
    if (t.ctts.empty()) return;
    std::vector<int64_t> pts;
    int64_t dts = 0;
    size_t stts = 0, ctts = 0;
    uint32_t sttsLeft = t.stts.empty() ? 0 : t.stts[0].first;
    uint32_t cttsLeft = t.ctts[0].first;
    while (pts.size() < std::min<size_t>(kStudiedSamples, t.sampleCount)) {
        while (cttsLeft == 0 && ctts + 1 < t.ctts.size()) cttsLeft = t.ctts[++ctts].first;
        while (sttsLeft == 0 && stts + 1 < t.stts.size()) sttsLeft = t.stts[++stts].first;
        if (cttsLeft == 0) break;
        pts.push_back(dts + t.ctts[ctts].second);
        --cttsLeft;
        dts += sttsLeft > 0 ? t.stts[stts].second : v.frameDuration;
        if (sttsLeft > 0) --sttsLeft;
    }
    std::vector<size_t> order(pts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pts[a] < pts[b]; });
    for (size_t rank = 0; rank < order.size(); ++rank) {
        if (order[rank] != rank) v.reordered = true;
        if (order[rank] > rank) v.reorderDelay = std::max<uint32_t>(v.reorderDelay, uint32_t(order[rank] - rank));
    }
}

bool ReadAvcConfig(const Box& avcC, ReferenceVideo& v) {
    const uint8_t* p = avcC.body;
    const size_t n = avcC.size;
    if (n < 7) return false;
    v.profile = p[1];
    v.compatibility = p[2];
    v.level = p[3];
    v.lengthSize = uint8_t((p[4] & 3) + 1);
    size_t at = 5;
    for (int list = 0; list < 2; ++list) {
        if (at >= n) return false;
        const size_t count = list == 0 ? (p[at] & 0x1F) : p[at];
        ++at;
        for (size_t i = 0; i < count; ++i) {
            if (n - at < 2) return false;
            const size_t len = ReadBE16(p + at);
            at += 2;
            if (len == 0 || len > n - at) return false;
            v.parameterSets[size_t(list)].entries.emplace_back(p + at, p + at + len);
            at += len;
        }
    }
    return true;
}

bool ReadHevcConfig(const Box& hvcC, ReferenceVideo& v) {
    const uint8_t* p = hvcC.body;
    const size_t n = hvcC.size;
    if (n < 23) return false;
    v.lengthSize = uint8_t((p[21] & 3) + 1);
    const size_t arrays = p[22];
    size_t at = 23;
    for (size_t a = 0; a < arrays; ++a) {
        if (n - at < 3) return false;
        const uint8_t type = p[at] & 0x3F;
        const size_t count = ReadBE16(p + at + 1);
        at += 3;
        for (size_t i = 0; i < count; ++i) {
            if (n - at < 2) return false;
            const size_t len = ReadBE16(p + at);
            at += 2;
            if (len == 0 || len > n - at) return false;
            if (type >= 32 && type <= 34) v.parameterSets[type - 32].entries.emplace_back(p + at, p + at + len);
            at += len;
        }
    }
    return true;
}

// Descriptor length of an "esds": up to four bytes of seven bits.
bool DescriptorHeader(const uint8_t* p, size_t n, size_t& at, uint8_t& tag, size_t& len) {
    if (at >= n) return false;
    tag = p[at++];
    len = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= n) return false;
        const uint8_t b = p[at++];
        len = (len << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    return len <= n - at;
}

void ReadEsds(const Box& esds, ReferenceAudio& a) {
    const uint8_t* p = esds.body;
    const size_t n = esds.size;
    size_t at = 4;  // version and flags
    uint8_t tag = 0;
    size_t len = 0;
    if (!DescriptorHeader(p, n, at, tag, len) || tag != 3 || n - at < 3) return;
    const uint8_t flags = p[at + 2];
    at += 3;
    if (flags & 0x80) at += 2;
    if (flags & 0x40) {
        if (at >= n) return;
        at += 1 + size_t(p[at]);
    }
    if (flags & 0x20) at += 2;
    if (at > n || !DescriptorHeader(p, n, at, tag, len) || tag != 4 || len < 13) return;
    a.objectType = p[at];
    const size_t end = at + len;
    at += 13;
    if (!DescriptorHeader(p, end, at, tag, len) || tag != 5) return;
    a.config.assign(p + at, p + at + len);
}

// Sample rate and channels as the AudioSpecificConfig states them.
void ReadAudioConfig(ReferenceAudio& a) {
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    const auto& c = a.config;
    if (c.size() < 2) return;
    uint32_t bits = (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (c.size() > 2 ? uint32_t(c[2]) << 8 : 0) |
                    (c.size() > 3 ? c[3] : 0);
    int used = 5;
    if ((bits >> 27) == 31) used += 6;
    const uint32_t index = (bits >> (32 - used - 4)) & 15;
    used += 4;
    if (index < 13) {
        a.sampleRate = kRates[index];
        const uint32_t channels = (bits >> (32 - used - 4)) & 15;
        if (channels >= 1 && channels <= 7) a.channels = uint16_t(channels == 7 ? 8 : channels);
    }
}

void ReadAudioEntry(const Box& entry, ReferenceAudio& a) {
    if (entry.size < 28) return;
    const uint16_t version = ReadBE16(entry.body + 8);
    a.channels = ReadBE16(entry.body + 16);
    a.sampleRate = ReadBE16(entry.body + 24);
    const size_t children = version == 1 ? 44 : version == 2 ? 64 : 28;
    Box esds = Child(entry, BoxType("esds"), children);
    if (!Has(esds)) {
        const Box wave = Child(entry, BoxType("wave"), children);
        if (Has(wave)) esds = Child(wave, BoxType("esds"));
    }
    if (Has(esds)) ReadEsds(esds, a);
    ReadAudioConfig(a);
}

// Bytes of one sample of one channel, and the format, of the fixed-size sound
// entry types; `bits` and `little` as the entry states them.
FixedSound FixedFormat(uint32_t type, uint16_t bits, bool little, bool isFloat) {
    if (type == BoxType("ulaw")) return FixedSound::MuLaw;
    if (type == BoxType("alaw")) return FixedSound::ALaw;
    if (type == BoxType("raw ")) return bits == 8 || bits == 0 ? FixedSound::U8 : FixedSound::None;
    if (type == BoxType("sowt")) little = true;
    if (type == BoxType("twos")) little = false;
    if (type == BoxType("in24")) bits = 24;
    if (type == BoxType("in32")) bits = 32;
    if (type == BoxType("fl32")) bits = 32, isFloat = true;
    if (type == BoxType("fl64")) bits = 64, isFloat = true;
    const bool integer = type == BoxType("sowt") || type == BoxType("twos") || type == BoxType("in24") ||
                         type == BoxType("in32") || (type == BoxType("lpcm") && !isFloat);
    if (isFloat && (type == BoxType("fl32") || type == BoxType("fl64") || type == BoxType("lpcm"))) {
        if (bits == 32) return little ? FixedSound::F32LE : FixedSound::F32BE;
        if (bits == 64) return little ? FixedSound::F64LE : FixedSound::F64BE;
        return FixedSound::None;
    }
    if (!integer) return FixedSound::None;
    switch (bits) {
        case 8: return FixedSound::S8;
        case 16: return little ? FixedSound::S16LE : FixedSound::S16BE;
        case 24: return little ? FixedSound::S24LE : FixedSound::S24BE;
        case 32: return little ? FixedSound::S32LE : FixedSound::S32BE;
        default: return FixedSound::None;
    }
}

uint32_t BytesPerSample(FixedSound f) {
    switch (f) {
        case FixedSound::S8: case FixedSound::U8: case FixedSound::MuLaw: case FixedSound::ALaw: return 1;
        case FixedSound::S16LE: case FixedSound::S16BE: return 2;
        case FixedSound::S24LE: case FixedSound::S24BE: return 3;
        case FixedSound::S32LE: case FixedSound::S32BE: case FixedSound::F32LE: case FixedSound::F32BE: return 4;
        case FixedSound::F64LE: case FixedSound::F64BE: return 8;
        case FixedSound::None: break;
    }
    return 0;
}

// A QuickTime sound description of fixed-size sound: versions 0 and 1 state
// channels, bits and rate in their first fields, version 2 in its own; an
// "enda" box (alone or in "wave") says the samples are little-endian.
void ReadFixedEntry(const Box& entry, ReferenceAudio& a) {
    if (entry.size < 28) return;
    const uint8_t* p = entry.body;
    const uint16_t version = ReadBE16(p + 8);
    uint32_t channels = ReadBE16(p + 16);
    uint16_t bits = ReadBE16(p + 18);
    uint32_t rate = ReadBE16(p + 24);
    bool little = false, isFloat = false;
    if (version == 2) {
        if (entry.size < 64) return;
        uint64_t raw = ReadBE64(p + 32);
        double r = 0;
        static_assert(sizeof(r) == sizeof(raw));
        std::memcpy(&r, &raw, sizeof(r));
        rate = r >= 1 && r <= 1e7 ? uint32_t(r + 0.5) : 0;
        channels = ReadBE32(p + 40);
        bits = uint16_t(std::min<uint32_t>(ReadBE32(p + 48), 0xFFFF));
        const uint32_t flags = ReadBE32(p + 52);
        isFloat = (flags & 1) != 0;
        little = (flags & 2) == 0;
    }
    const size_t children = version == 1 ? 44 : version == 2 ? 64 : 28;
    Box enda = Child(entry, BoxType("enda"), children);
    if (!Has(enda)) enda = Child(Child(entry, BoxType("wave"), children), BoxType("enda"));
    if (Has(enda) && enda.size >= 2 && version != 2) little = ReadBE16(enda.body) != 0;
    const FixedSound format = FixedFormat(entry.type, bits, little, isFloat);
    const uint32_t bytes = BytesPerSample(format);
    if (format == FixedSound::None || channels == 0 || channels > 64 || rate == 0) return;
    a.fixed = format;
    a.channels = uint16_t(channels);
    a.sampleRate = rate;
    a.frameBytes = bytes * channels;
}

// Sizes in bytes of the chunks of fixed-size sound: samples per chunk times
// the bytes of one sample of every channel, or, where the samples are blocks
// of several (a fragment's run lists blocks with their sizes), the blocks'
// bytes; such blocks' own size is one of the sizes too, the least common.
void ReadChunkBytes(const SampleTable& t, ReferenceAudio& a) {
    std::map<uint32_t, uint64_t> counts;
    std::map<uint32_t, uint64_t> blocks;
    uint64_t samples = 0, lastEnd = UINT64_MAX;
    size_t rule = 0, chunks = 0;
    bool apart = true;
    for (size_t c = 0; c < t.chunks.size() && samples < t.sampleCount && !t.stsc.empty(); ++c) {
        while (rule + 1 < t.stsc.size() && t.stsc[rule + 1].first <= c + 1) ++rule;
        const uint64_t n = std::min<uint64_t>(t.stsc[rule].second, t.sampleCount - samples);
        uint64_t sized = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t size = t.Size(uint32_t(samples + i));
            sized += size;
            if (size > a.frameBytes && size % a.frameBytes == 0) ++blocks[size];
        }
        samples += n;
        const uint64_t bytes = std::max(n * a.frameBytes, sized);
        if (bytes == 0 || bytes > UINT32_MAX) continue;
        apart = apart && t.chunks[c] != lastEnd;
        lastEnd = t.chunks[c] + bytes;
        ++chunks;
        ++counts[uint32_t(bytes)];
        a.largestChunk = std::max(a.largestChunk, bytes);
    }
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (const auto& [bytes, count] : counts) order.push_back({count, bytes});
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [count, bytes] : order) a.chunkBytes.push_back(bytes);
    a.chunksApart = apart && chunks >= 2;
    uint32_t block = 0;
    uint64_t most = 0;
    for (const auto& [size, count] : blocks)
        if (count > most) block = size, most = count;
    if (block != 0 && std::find(a.chunkBytes.begin(), a.chunkBytes.end(), block) == a.chunkBytes.end())
        a.chunkBytes.push_back(block);
}

struct TrackBoxes {
    uint32_t handler = 0;
    uint32_t timeScale = 0;
    uint32_t id = 0;
    bool hasMatrix = false;
    std::array<int32_t, 9> matrix{};
    Box stbl;
    Box entry;  // first sample entry
};

void ReadTrackHeader(const Box& tkhd, TrackBoxes& t) {
    if (!Has(tkhd) || tkhd.size < 4) return;
    const bool v1 = tkhd.body[0] == 1;
    const size_t idAt = v1 ? 20 : 12, matrixAt = v1 ? 52 : 40;
    if (tkhd.size >= idAt + 4) t.id = ReadBE32(tkhd.body + idAt);
    if (tkhd.size < matrixAt + 36) return;
    for (size_t i = 0; i < 9; ++i) t.matrix[i] = int32_t(ReadBE32(tkhd.body + matrixAt + 4 * i));
    t.hasMatrix = true;
}

TrackBoxes ReadTrack(const Box& trak) {
    TrackBoxes t;
    ReadTrackHeader(Child(trak, BoxType("tkhd")), t);
    const Box mdia = Child(trak, BoxType("mdia"));
    if (!Has(mdia)) return t;
    const Box hdlr = Child(mdia, BoxType("hdlr"));
    if (Has(hdlr) && hdlr.size >= 12) t.handler = ReadLE32(hdlr.body + 8);
    const Box mdhd = Child(mdia, BoxType("mdhd"));
    if (Has(mdhd) && mdhd.size >= 24) t.timeScale = ReadBE32(mdhd.body + (mdhd.body[0] == 1 ? 20 : 12));
    t.stbl = Child(Child(mdia, BoxType("minf")), BoxType("stbl"));
    if (!Has(t.stbl)) return t;
    const Box stsd = Child(t.stbl, BoxType("stsd"));
    if (Has(stsd) && stsd.size >= 16) {
        Box first;
        ForEachBox(stsd.body + 8, stsd.size - 8, [&](const Box& b) {
            if (!Has(first)) first = b;
        });
        t.entry = first;
    }
    return t;
}

bool ReadVideo(const TrackBoxes& t, const SampleTable& table, bool fragmented, uint64_t fileSize, ReferenceVideo& v) {
    const Box& e = t.entry;
    if (!Has(e) || e.size < 78) return false;
    const uint32_t avcC = BoxType("avcC"), hvcC = BoxType("hvcC");
    if (IsAvcEntry(e.type)) {
        const Box c = Child(e, avcC, 78);
        if (!Has(c) || !ReadAvcConfig(c, v)) return false;
        v.config.assign(c.body, c.body + c.size);
    } else if (IsHevcEntry(e.type)) {
        const Box c = Child(e, hvcC, 78);
        if (!Has(c) || !ReadHevcConfig(c, v)) return false;
        v.config.assign(c.body, c.body + c.size);
        v.hevc = true;
    } else {
        return false;
    }
    v.fourcc = e.type;
    v.width = ReadBE16(e.body + 24);
    v.height = ReadBE16(e.body + 26);
    if (t.hasMatrix) v.matrix = t.matrix;
    v.fragmented = fragmented;
    v.timeScale = t.timeScale;
    v.frameDuration = CommonDuration(table);
    ReadDurations(table, v);
    v.sampleCount = table.sampleCount;
    ReadReorder(table, v);
    ForEachSample(table, [&](size_t, uint32_t index, uint64_t offset, uint32_t size) {
        v.largestSample = std::max(v.largestSample, size);
        if (index == 0 || size < v.smallestSample) v.smallestSample = size;
        v.sampleBytes += size;
        if (index < kStudiedSamples && offset <= fileSize && size <= fileSize - offset)
            v.firstSamples.push_back({offset, size});
        return true;
    });
    return true;
}

void ReadAudio(const TrackBoxes& t, const SampleTable& table, ReferenceAudio& a) {
    if (!Has(t.entry)) return;
    a.present = true;
    a.fourcc = t.entry.type;
    a.timeScale = t.timeScale;
    if (a.fourcc == BoxType("mp4a"))
        ReadAudioEntry(t.entry, a);
    else
        ReadFixedEntry(t.entry, a);
    a.frameDuration = CommonDuration(table);
    if (a.fixed != FixedSound::None) {
        ReadChunkBytes(table, a);
        return;
    }
    size_t lastChunk = SIZE_MAX;
    uint64_t chunkBytes = 0, total = 0, samples = 0;
    auto chunkEnds = [&] {
        if (lastChunk != SIZE_MAX && (a.smallestChunk == 0 || chunkBytes < a.smallestChunk)) a.smallestChunk = chunkBytes;
    };
    ForEachSample(table, [&](size_t chunk, uint32_t, uint64_t, uint32_t size) {
        if (chunk != lastChunk) {
            chunkEnds();
            chunkBytes = 0;
            ++a.chunkCount;
        }
        lastChunk = chunk;
        chunkBytes += size;
        total += size;
        ++samples;
        a.largestSample = std::max(a.largestSample, size);
        a.largestChunk = std::max(a.largestChunk, chunkBytes);
        return true;
    });
    chunkEnds();
    if (samples > 0) a.meanSample = uint32_t(total / samples);
}

// A byte of text: printable, white space, or part of a UTF-8 character.
bool TextByte(uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

// The field of the samples' first bytes that gives each one's size, found
// over samples of at least two sizes (first bytes and size each).
void ReadLengthField(const std::vector<std::pair<std::array<uint8_t, ReferenceData::kKeyBytes>, uint32_t>>& samples,
                     ReferenceData& d) {
    constexpr int64_t kMostAdded = 64;
    bool sizes = false;
    for (const auto& s : samples) sizes = sizes || s.second != samples[0].second;
    if (samples.size() < 2 || !sizes) return;
    for (uint8_t at = 0; size_t(at) + 2 <= ReferenceData::kKeyBytes; ++at) {
        for (const uint8_t width : {uint8_t(4), uint8_t(2)}) {
            if (size_t(at) + width > ReferenceData::kKeyBytes) continue;
            bool fits = true, held = false;
            int64_t add = 0;
            for (size_t i = 0; i < samples.size() && fits; ++i) {
                const auto& [bytes, size] = samples[i];
                if (size < size_t(at) + width) continue;  // too short to hold it
                const int64_t value = width == 4 ? int64_t(ReadBE32(bytes.data() + at)) : int64_t(ReadBE16(bytes.data() + at));
                const int64_t extra = int64_t(size) - value;
                if (!held) add = extra;
                held = true;
                fits = extra == add && extra >= 0 && extra <= kMostAdded;
            }
            if (!fits || !held) continue;
            d.lengthAt = at;
            d.lengthWidth = width;
            d.lengthAdd = int32_t(add);
            return;
        }
    }
}

// Bytes all samples studied share that are a counter's or a clock's high
// digits, not a maker's tag: left of a column of digits that varies, the
// run of digits it ends (a number written out: its high digits change over
// a longer recording, however few samples the reference holds); left of a
// column that counts up (each sample's byte at least the one before: the
// bytes left of it never changed, so it never carried), the zeros and up to
// three other bytes of a big-endian number. A longer recording moves them on.
void DropCountingBytes(const std::vector<std::pair<std::array<uint8_t, ReferenceData::kKeyBytes>, uint32_t>>& heads,
                       std::array<bool, ReferenceData::kKeyBytes>& same) {
    constexpr size_t kKey = ReferenceData::kKeyBytes;
    // Fewer samples count up by chance.
    constexpr size_t kCountingRows = 8;
    std::vector<const std::array<uint8_t, kKey>*> rows;
    for (const auto& [bytes, size] : heads)
        if (size >= kKey) rows.push_back(&bytes);
    if (rows.size() < 2) return;
    auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
    for (size_t col = 1; col < kKey; ++col) {
        if (same[col] || !same[col - 1]) continue;
        size_t carries = 0, rises = 0;
        bool digits = true;
        for (size_t r = 0; r < rows.size(); ++r) {
            const uint8_t b = (*rows[r])[col];
            digits = digits && digit(b);
            if (r == 0) continue;
            const uint8_t before = (*rows[r - 1])[col];
            if (b > before) ++rises;
            if (b < before) ++carries;
        }
        const bool counts = rows.size() >= kCountingRows && rises >= 2 && carries == 0;
        if (!digits && !counts) continue;
        size_t left = col, others = 0;
        while (left > 0 && same[left - 1]) {
            const uint8_t b = (*rows[0])[left - 1];
            if (digits ? !digit(b) : (b != 0 && ++others > 3)) break;
            same[--left] = false;
        }
    }
}

// In text, a field after one whose width changes (a count passing 9, 99)
// moves: past the first column that varies, no byte of text samples is key;
// where that column holds digits, the digits left of it are a number's
// high ones ("120000" of a clock at 12:00:00 to 12:00:02), not a tag.
void DropShiftingText(const std::vector<std::pair<std::array<uint8_t, ReferenceData::kKeyBytes>, uint32_t>>& heads,
                      const ReferenceData& d, std::array<bool, ReferenceData::kKeyBytes>& same) {
    constexpr size_t kKey = ReferenceData::kKeyBytes;
    auto inField = [&](size_t i) { return d.lengthWidth > 0 && i >= d.lengthAt && i < size_t(d.lengthAt) + d.lengthWidth; };
    for (const auto& [bytes, size] : heads) {
        if (size < kKey) continue;
        for (size_t i = 0; i < kKey; ++i)
            if (!inField(i) && !TextByte(bytes[i])) return;
    }
    bool varied = false;
    for (size_t i = 0; i < kKey; ++i) {
        if (inField(i)) continue;
        if (!same[i] && !varied) {
            varied = true;
            auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
            bool digits = true;
            for (const auto& [bytes, size] : heads) digits = digits && (size < kKey || digit(bytes[i]));
            for (size_t left = i; digits && left > 0 && same[left - 1] && !inField(left - 1) && digit(heads[0].first[left - 1]); --left)
                same[left - 1] = false;
        } else if (varied) {
            same[i] = false;
        }
    }
}

// Sizes and chunking of a data track's samples, and the bytes at the same
// place of every sample read from `file`.
void ReadData(const SampleTable& table, const uint8_t* file, uint64_t fileSize, ReferenceData& d) {
    constexpr size_t kKey = ReferenceData::kKeyBytes;
    // Bytes of a sample looked at for text.
    constexpr size_t kTextBytes = 64;
    std::array<uint8_t, kKey> first{};
    std::array<bool, kKey> same{};
    std::vector<std::pair<std::array<uint8_t, kKey>, uint32_t>> heads;  // first bytes and size of samples read
    size_t studied = 0, lastChunk = SIZE_MAX;
    uint32_t inChunk = 0;
    bool text = true;
    ForEachSample(table, [&](size_t chunk, uint32_t index, uint64_t offset, uint32_t size) {
        if (size == 0) return true;
        inChunk = chunk == lastChunk ? inChunk + 1 : 1;
        lastChunk = chunk;
        d.perChunk = std::max(d.perChunk, inChunk);
        ++d.samples;
        const bool readable = file != nullptr && index < kStudiedSamples && offset <= fileSize && size <= fileSize - offset;
        if (readable) {
            std::array<uint8_t, kKey> head{};
            std::copy(file + offset, file + offset + std::min<size_t>(size, kKey), head.begin());
            heads.push_back({head, size});
        }
        if (size < kKey) {
            // Too short for the key: kept apart, so the key and sizes are of the samples that carry data.
            if (std::find(d.shortSizes.begin(), d.shortSizes.end(), size) == d.shortSizes.end() &&
                d.shortSizes.size() < kMaxShortSizes)
                d.shortSizes.push_back(size);
            return true;
        }
        d.smallest = d.smallest == 0 ? size : std::min(d.smallest, size);
        d.largest = std::max(d.largest, size);
        if (!readable) return true;
        for (size_t i = 0; i < kKey; ++i) {
            if (studied == 0) {
                same[i] = true;
                first[i] = file[offset + i];
            } else {
                same[i] = same[i] && file[offset + i] == first[i];
            }
        }
        // Text after a 16-bit length.
        for (size_t i = 2; i < std::min<size_t>(size, kTextBytes) && text; ++i) text = TextByte(file[offset + i]);
        ++studied;
        return true;
    });
    ReadLengthField(heads, d);
    if (studied < 2) return;
    d.text = text && d.lengthWidth == 2 && d.lengthAt == 0;
    DropCountingBytes(heads, same);
    DropShiftingText(heads, d, same);
    for (size_t i = 0; i < kKey; ++i)
        if (same[i]) d.key.push_back({uint8_t(i), first[i]});
}


// How a data track's samples lie among the pictures (`pictures`: their
// places, `pictureEnds`: where they end, both sorted): the most of them, and
// the most chunks of them, between two pictures, how many to a picture from
// the first of them to the last, and how many begin right after a picture.
void ReadDataPlaces(const std::vector<uint64_t>& pictures, const std::vector<uint64_t>& pictureEnds,
                    const SampleTable& table, ReferenceData& d) {
    std::vector<std::pair<uint64_t, size_t>> places;  // place, chunk
    ForEachSample(table, [&](size_t chunk, uint32_t, uint64_t offset, uint32_t size) {
        if (size > 0) places.push_back({offset, chunk});
        // Of those that carry data: a closing empty sample may end the track right after its last picture.
        if (size >= ReferenceData::kKeyBytes && std::binary_search(pictureEnds.begin(), pictureEnds.end(), offset))
            ++d.afterPicture;
        return true;
    });
    if (places.empty()) return;
    std::sort(places.begin(), places.end());
    auto gap = [&](uint64_t offset) { return size_t(std::upper_bound(pictures.begin(), pictures.end(), offset) - pictures.begin()); };
    size_t lastGap = SIZE_MAX, lastChunk = SIZE_MAX;
    uint32_t samples = 0, chunks = 0;
    for (const auto& [offset, chunk] : places) {
        const size_t g = gap(offset);
        if (g != lastGap) samples = chunks = 0;
        ++samples;
        if (g != lastGap || chunk != lastChunk) ++chunks;
        lastGap = g;
        lastChunk = chunk;
        d.perGap = std::max(d.perGap, samples);
        d.chunksPerGap = std::max(d.chunksPerGap, chunks);
    }
    const size_t spanned = gap(places.back().first) - gap(places.front().first);
    if (spanned > 0) d.perPicture = double(places.size() - 1) / double(spanned);
}

using SampleDefaults = FragmentDefaults;

// The track defaults of the header, the first kMaxTrackExtends tracks'; the
// boxes of others are counted in `leftOut`.
std::map<uint32_t, SampleDefaults> ReadTrackExtends(const Box& moov, uint32_t* leftOut = nullptr) {
    std::map<uint32_t, SampleDefaults> out;
    const Box mvex = Child(moov, BoxType("mvex"));
    if (!Has(mvex)) return out;
    ForEachBox(mvex.body, mvex.size, [&](const Box& b) {
        // version and flags, track_ID, description index, duration, size, flags
        if (b.type != BoxType("trex") || b.size < 24) return;
        const uint32_t track = ReadBE32(b.body + 4);
        if (out.size() >= kMaxTrackExtends && out.count(track) == 0) {
            if (leftOut) ++*leftOut;
            return;
        }
        out[track] = {ReadBE32(b.body + 12), ReadBE32(b.body + 16)};
    });
    return out;
}

// Appends the samples of one "trun" box to `t` as one chunk; with no `t`
// only where its data ends is worked out. `next` is where its data starts
// when the box states no offset; it is left at its data's end.
void ReadTrackRun(const Box& trun, uint64_t base, const SampleDefaults& defaults, uint64_t fileSize, uint64_t& next,
                  SampleTable* t, uint64_t& budget) {
    if (trun.size < 8) return;
    const uint8_t* p = trun.body;
    const uint32_t flags = ReadBE32(p) & 0xFFFFFF;
    const bool signedOffsets = p[0] != 0;
    const uint32_t count = ReadBE32(p + 4);
    size_t at = 8;
    if (flags & 0x1) {
        if (trun.size < at + 4) return;
        const int64_t offset = int32_t(ReadBE32(p + at));
        at += 4;
        if (offset < 0 && uint64_t(-offset) > base) return;
        next = base + uint64_t(offset);
    }
    if (flags & 0x4) at += 4;  // first sample flags
    const size_t each = 4 * size_t(((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
    if (at > trun.size || uint64_t(count) * each > trun.size - at) return;
    if (count == 0 || next > fileSize) return;
    if (t == nullptr) {
        if (!(flags & 0x200)) {
            next += uint64_t(count) * defaults.size;
            return;
        }
        for (uint32_t i = 0; i < count; ++i, at += each)
            next += ReadBE32(p + at + ((flags & 0x100) ? 4 : 0));
        return;
    }
    if (count > budget) return;
    budget -= count;
    t->chunks.push_back(next);
    t->stsc.push_back({uint32_t(t->chunks.size()), count});
    for (uint32_t i = 0; i < count; ++i, at += each) {
        size_t field = at;
        uint32_t duration = defaults.duration, size = defaults.size;
        int32_t composition = 0;
        if (flags & 0x100) duration = ReadBE32(p + field), field += 4;
        if (flags & 0x200) size = ReadBE32(p + field), field += 4;
        if (flags & 0x400) field += 4;
        if (flags & 0x800) {
            const uint32_t raw = ReadBE32(p + field);
            composition = signedOffsets ? int32_t(raw) : int32_t(std::min<uint32_t>(raw, INT32_MAX));
        }
        if (!t->stts.empty() && t->stts.back().second == duration)
            ++t->stts.back().first;
        else
            t->stts.push_back({1, duration});
        if (!t->ctts.empty() && t->ctts.back().second == composition)
            ++t->ctts.back().first;
        else
            t->ctts.push_back({1, composition});
        t->sizes.push_back(size);
        t->duration = t->duration > UINT64_MAX - duration ? UINT64_MAX : t->duration + duration;
        next += size;
    }
    t->sampleCount = uint32_t(t->sizes.size());
}

// The samples one movie fragment ("moof" box at `moofStart` in its file)
// lists for the tracks in `tables` (by track id), appended as one chunk per run.
// With `reached`, the decode time each of those tracks' fragments reach (its
// "tfdt", else where it reached before, plus its samples' durations) is kept there.
void ReadMovieFragment(const Box& moof, uint64_t moofStart, uint64_t fileSize,
                       const std::map<uint32_t, SampleDefaults>& extends, std::map<uint32_t, SampleTable>& tables,
                       uint64_t& budget, ReferenceReadWork& work,
                       std::map<uint32_t, uint64_t>* reached = nullptr) {
    uint64_t dataEnd = moofStart;  // where a fragment without a stated base starts
    ForEachBox(moof.body, moof.size, [&](const Box& traf) {
        ++work.boxes;
        if (traf.type != BoxType("traf")) return;
        const Box tfhd = Child(traf, BoxType("tfhd"));
        if (!Has(tfhd) || tfhd.size < 8) return;
        const uint32_t flags = ReadBE32(tfhd.body) & 0xFFFFFF;
        const uint32_t track = ReadBE32(tfhd.body + 4);
        const auto wanted = tables.find(track);
        const auto trex = extends.find(track);
        SampleDefaults defaults = trex != extends.end() ? trex->second : SampleDefaults{};
        uint64_t base = (flags & 0x20000) ? moofStart : dataEnd;
        size_t at = 8;
        auto field = [&](uint32_t bit, size_t width, auto&& use) {
            if (!(flags & bit)) return;
            if (tfhd.size >= at + width) use(tfhd.body + at);
            at += width;
        };
        field(0x1, 8, [&](const uint8_t* q) { base = ReadBE64(q); });
        field(0x2, 4, [](const uint8_t*) {});
        field(0x8, 4, [&](const uint8_t* q) { defaults.duration = ReadBE32(q); });
        field(0x10, 4, [&](const uint8_t* q) { defaults.size = ReadBE32(q); });
        // Runs of other tracks are followed only for where the next one starts.
        SampleTable* into = wanted != tables.end() ? &wanted->second : nullptr;
        const uint64_t durationBefore = into ? into->duration : 0;
        uint64_t next = base;
        ForEachBox(traf.body, traf.size, [&](const Box& trun) {
            ++work.boxes;
            if (trun.type != BoxType("trun")) return;
            const size_t before = into ? into->sizes.size() : 0;
            ReadTrackRun(trun, base, defaults, fileSize, next, into, budget);
            if (into) work.samples += into->sizes.size() - before;
        });
        dataEnd = next;
        if (into && reached) {
            uint64_t time = (*reached)[track];
            const Box tfdt = Child(traf, BoxType("tfdt"));
            if (Has(tfdt) && tfdt.size >= 8 && tfdt.size >= (tfdt.body[0] == 1 ? 12u : 8u))
                time = tfdt.body[0] == 1 ? ReadBE64(tfdt.body + 4) : ReadBE32(tfdt.body + 4);
            const uint64_t added = into->duration - durationBefore;
            (*reached)[track] = time > UINT64_MAX - added ? UINT64_MAX : time + added;
        }
    });
}

// The samples of the tracks in `tables` (by track id) from the file's movie
// fragments ("moof" boxes), as sample tables with one chunk per run; the file
// is walked once for all of them. Stop is read at every top-level box.
void ReadFragments(const uint8_t* file, uint64_t fileSize, const std::map<uint32_t, SampleDefaults>& extends,
                   std::map<uint32_t, SampleTable>& tables, uint64_t& budget, ReferenceReadWork& work,
                   const std::atomic<int32_t>* stop) {
    ForEachBox(file, size_t(fileSize), [&](const Box& moof) {
        if (stop && stop->load(std::memory_order_relaxed) != 0) {
            work.stopped = true;
            return false;
        }
        ++work.boxes;
        if (moof.type == BoxType("moof"))
            ReadMovieFragment(moof, uint64_t(moof.body - file) - moof.header, fileSize, extends, tables, budget, work);
        return true;
    });
}

const char* HandlerName(uint32_t handler) {
    if (handler == BoxType("tmcd")) return "timecode";
    if (handler == BoxType("sbtl") || handler == BoxType("subt") || handler == BoxType("text") ||
        handler == BoxType("clcp"))
        return "subtitles";
    if (handler == BoxType("meta")) return "metadata";
    if (handler == BoxType("hint")) return "hint";
    if (handler == BoxType("vide")) return "video";
    return "data";
}

std::string FourccText(uint32_t type) {
    std::string text(reinterpret_cast<const char*>(&type), 4);
    for (char& ch : text)
        if (ch < 0x20 || ch > 0x7E) ch = '?';
    return text;
}

// "track 3 (timecode, tmcd)": its place in the header, what kind of data it
// holds and its sample entry type.
std::string TrackName(size_t place, const TrackBoxes& t) {
    std::string kind = HandlerName(t.handler);
    if (t.handler != 0) kind += " '" + FourccText(t.handler) + "'";
    if (Has(t.entry)) kind += ", " + FourccText(t.entry.type);
    return "track " + std::to_string(place) + " (" + kind + ")";
}

// What a video track holds, for a line that names it.
struct VideoTrackName {
    size_t place = 0;
    bool hevc = false;
    uint16_t width = 0, height = 0;
};

// "2 video tracks, track 1 (H.264 1280x720) and track 2 (H.264 640x360)".
std::string NameVideoTracks(const std::vector<VideoTrackName>& tracks) {
    std::string names;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const VideoTrackName& t = tracks[k];
        names += (k == 0 ? "" : k + 1 == tracks.size() ? " and " : ", ");
        names += Format("track %zu (%s %ux%u)", t.place, t.hevc ? "H.265" : "H.264", t.width, t.height);
    }
    return Format("%zu video tracks, %s", tracks.size(), names.c_str());
}

}  // namespace

std::string SeveralVideoTracks(const uint8_t* moov, size_t size) {
    std::vector<VideoTrackName> videos;
    size_t place = 0;
    ForEachBox(moov + 8, size >= 8 ? size - 8 : 0, [&](const Box& b) {
        if (b.type != BoxType("trak")) return;
        ++place;
        const TrackBoxes t = ReadTrack(b);
        const Box& e = t.entry;
        if (t.handler != BoxType("vide") || !Has(e) || e.size < 78) return;
        const bool avc = IsAvcEntry(e.type);
        const bool hevc = IsHevcEntry(e.type);
        if (avc || hevc) videos.push_back({place, hevc, ReadBE16(e.body + 24), ReadBE16(e.body + 26)});
    });
    return videos.size() > 1 ? NameVideoTracks(videos) : std::string();
}

// The border the samples of `tables` are padded to in `file`: see ReferenceMovie::padding.
uint32_t ReadPadding(const std::vector<const SampleTable*>& tables, const uint8_t* file, uint64_t fileSize) {
    constexpr uint64_t kLargestBorder = uint64_t(1) << 20, kSmallestBorder = 512;
    // Bytes of gaps looked at, over all of them.
    constexpr uint64_t kMaxGapBytes = uint64_t(64) << 20;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const SampleTable* t : tables)
        ForEachSample(*t, [&](size_t, uint32_t, uint64_t offset, uint32_t size) {
            if (size > 0 && offset <= fileSize && size <= fileSize - offset) spans.push_back({offset, offset + size});
            return true;
        });
    std::sort(spans.begin(), spans.end());
    uint64_t border = kLargestBorder, looked = 0;
    bool padded = false;
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        const uint64_t end = spans[i].second, next = spans[i + 1].first;
        if (next <= end || next - end >= kLargestBorder || looked + (next - end) > kMaxGapBytes) continue;
        looked += next - end;
        if (!std::all_of(file + end, file + next, [](uint8_t b) { return b == 0; })) continue;
        padded = true;
        while (border >= kSmallestBorder && next % border != 0) border /= 2;
        if (border < kSmallestBorder) return 0;
    }
    return padded ? uint32_t(border) : 0;
}

bool ReadReferenceMovie(const uint8_t* moov, size_t size, uint64_t fileSize, ReferenceMovie& out, std::string& error,
                        const uint8_t* file, const std::atomic<int32_t>* stop) {
    out = ReferenceMovie{};
    const Box movie{BoxType("moov"), moov + 8, size >= 8 ? size - 8 : 0};
    const auto extends = ReadTrackExtends(movie);
    const bool fragmented = !extends.empty();
    std::vector<TrackBoxes> tracks;
    ForEachBox(movie.body, movie.size, [&](const Box& b) {
        if (b.type == BoxType("trak")) tracks.push_back(ReadTrack(b));
    });
    // Sample tables of the video and sound tracks, then of the others; a
    // fragmented file's are empty, its samples lie in its fragments, read in
    // one walk for all tracks.
    uint64_t budget = kMaxListedSamples;
    // The samples of all tracks together hold no more bytes than the file.
    uint64_t bytesLeft = fileSize;
    std::vector<SampleTable> tables(tracks.size());
    std::map<uint32_t, SampleTable> fragments;
    std::map<uint32_t, size_t> fragmentOwner;  // track id: the one track its fragments belong to
    const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed) != 0; };
    for (const bool media : {true, false}) {
        for (size_t i = 0; i < tracks.size() && !out.work.stopped; ++i) {
            const TrackBoxes& t = tracks[i];
            if (!Has(t.stbl) || media != (t.handler == BoxType("vide") || t.handler == BoxType("soun"))) continue;
            out.work.stopped = stopped();
            if (out.work.stopped) break;
            tables[i] = ReadSampleTable(t.stbl, budget, bytesLeft);
            out.work.samples += tables[i].constantSize != 0 ? tables[i].sampleCount : tables[i].sizes.size();
            if (fragmented && file != nullptr && tables[i].sampleCount == 0 && fragmentOwner.emplace(t.id, i).second)
                fragments[t.id];
        }
    }
    if (!fragments.empty() && !out.work.stopped) ReadFragments(file, fileSize, extends, fragments, budget, out.work, stop);
    if (out.work.stopped) {
        error = "was not read: stopped";
        return false;
    }
    std::vector<ReferenceVideo> videos;
    std::vector<VideoTrackName> videoNames;
    std::vector<std::string> leftOut;
    std::vector<const SampleTable*> placed;  // every track's samples
    std::vector<const SampleTable*> dataTables, videoTables;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TrackBoxes& t = tracks[i];
        if (stopped()) {
            out.work.stopped = true;
            error = "was not read: stopped";
            return false;
        }
        const auto own = fragments.find(t.id);
        const auto owner = fragmentOwner.find(t.id);
        const bool fromFragments = own != fragments.end() && owner != fragmentOwner.end() && owner->second == i &&
                                   tables[i].sampleCount == 0;
        const SampleTable& table = fromFragments ? own->second : tables[i];
        placed.push_back(&table);
        if (t.handler == BoxType("vide")) {
            ReferenceVideo v;
            if (ReadVideo(t, table, fromFragments, fileSize, v)) {
                videoNames.push_back({i + 1, v.hevc, v.width, v.height});
                videos.push_back(std::move(v));
                videoTables.push_back(&table);
            } else {
                leftOut.push_back(TrackName(i + 1, t) + " left out: its video is not readable H.264 or H.265");
            }
        } else if (t.handler == BoxType("soun")) {
            ReferenceAudio a;
            ReadAudio(t, table, a);
            if (!a.present) {
                leftOut.push_back(TrackName(i + 1, t) + " left out: sound without a sample entry");
                continue;
            }
            if (!out.audio.present) out.audio = a;
            out.sounds.push_back(std::move(a));
        } else {
            leftOut.push_back(TrackName(i + 1, t) + " left out: only video and sound are carried");
            ReferenceData d;
            d.name = TrackName(i + 1, t);
            ReadData(table, file, fileSize, d);
            if (d.samples > 0) {
                out.data.push_back(std::move(d));
                dataTables.push_back(&table);
            }
        }
    }
    for (size_t i = 0; i < leftOut.size() && i < kMaxNamedTracks; ++i) out.leftOut.push_back(leftOut[i]);
    if (leftOut.size() > kMaxNamedTracks)
        out.leftOut.push_back(std::to_string(leftOut.size() - kMaxNamedTracks) + " more tracks left out");
    if (videos.empty()) {
        error = "has no H.264 or H.265 video track";
        return false;
    }
    if (videos.size() > 1) {
        // Several cameras' pictures lie in one media data without a header to
        // tell them apart; one output track would alternate between them.
        error = "holds " + NameVideoTracks(videoNames) + ", whose pictures cannot be told apart in damaged data";
        return false;
    }
    out.video = std::move(videos[0]);
    if (!out.data.empty()) {
        std::vector<uint64_t> pictures, pictureEnds;
        ForEachSample(*videoTables[0], [&](size_t, uint32_t, uint64_t offset, uint32_t size) {
            pictures.push_back(offset);
            pictureEnds.push_back(offset + size);
            return true;
        });
        std::sort(pictures.begin(), pictures.end());
        std::sort(pictureEnds.begin(), pictureEnds.end());
        for (size_t k = 0; k < out.data.size(); ++k)
            ReadDataPlaces(pictures, pictureEnds, *dataTables[k], out.data[k]);
    }
    if (file != nullptr) out.padding = ReadPadding(placed, file, fileSize);
    const auto& sets = out.video.parameterSets;
    if (sets[0].Empty() || sets[1].Empty() || (out.video.hevc && sets[2].Empty())) {
        error = "lacks parameter sets";
        return false;
    }
    if (out.video.timeScale == 0 || out.video.frameDuration == 0) {
        error = fragmented ? "is fragmented and its fragments give no video timing" : "has no video timing";
        return false;
    }
    return true;
}

uint32_t VideoEntryType(const uint8_t* moov, size_t size) {
    uint32_t type = 0;
    ForEachBox(moov + 8, size >= 8 ? size - 8 : 0, [&](const Box& b) {
        if (type != 0 || b.type != BoxType("trak")) return;
        const TrackBoxes t = ReadTrack(b);
        if (t.handler == BoxType("vide") && Has(t.entry)) type = t.entry.type;
    });
    return type;
}

bool VideoEntrySets(const uint8_t* moov, size_t size, bool& hevc, std::array<ParameterSetList, 3>& sets) {
    bool found = false;
    ForEachBox(moov + 8, size >= 8 ? size - 8 : 0, [&](const Box& b) {
        if (found || b.type != BoxType("trak")) return;
        const TrackBoxes t = ReadTrack(b);
        const Box& e = t.entry;
        if (t.handler != BoxType("vide") || !Has(e) || e.size < 78) return;
        ReferenceVideo v;
        if (IsAvcEntry(e.type)) {
            const Box c = Child(e, BoxType("avcC"), 78);
            found = Has(c) && ReadAvcConfig(c, v);
        } else if (IsHevcEntry(e.type)) {
            const Box c = Child(e, BoxType("hvcC"), 78);
            v.hevc = true;
            found = Has(c) && ReadHevcConfig(c, v);
        }
        if (found) {
            hevc = v.hevc;
            sets = v.parameterSets;
        }
    });
    return found;
}

bool ReadFragmentedMovie(const uint8_t* moov, size_t size, FragmentedMovie& out) {
    out = FragmentedMovie{};
    if (moov == nullptr || size < 8) return false;
    const Box movie{BoxType("moov"), moov + 8, size - 8};
    const Box mvex = Child(movie, BoxType("mvex"));
    if (!Has(mvex)) return false;
    out.extends = ReadTrackExtends(movie, &out.extendsLeftOut);
    int videos = 0;
    ForEachBox(movie.body, movie.size, [&](const Box& b) {
        if (b.type != BoxType("trak")) return;
        const TrackBoxes t = ReadTrack(b);
        if (t.id != 0 && t.timeScale != 0 && out.trackScales.size() < kMaxTrackExtends) out.trackScales[t.id] = t.timeScale;
        const uint32_t e = Has(t.entry) ? t.entry.type : 0;
        if (t.handler != BoxType("vide") || !(IsAvcEntry(e) || IsHevcEntry(e))) return;
        ++videos;
        out.videoTrack = t.id;
        out.hevc = IsHevcEntry(e);
    });
    if (videos != 1 || out.videoTrack == 0) return false;
    // version, then creation and modification times, time scale and duration,
    // 32 or 64 bits wide; "mehd" gives the fragments' whole duration.
    const Box mvhd = Child(movie, BoxType("mvhd"));
    uint64_t timeScale = 0, duration = 0;
    if (Has(mvhd) && mvhd.size >= 4) {
        const bool v1 = mvhd.body[0] == 1;
        if (mvhd.size >= (v1 ? 32u : 20u)) {
            out.modificationTime = uint32_t(v1 ? ReadBE64(mvhd.body + 12) : ReadBE32(mvhd.body + 8));
            timeScale = ReadBE32(mvhd.body + (v1 ? 20 : 12));
            duration = v1 ? ReadBE64(mvhd.body + 24) : ReadBE32(mvhd.body + 16);
        }
    }
    const Box mehd = Child(mvex, BoxType("mehd"));
    if (Has(mehd) && mehd.size >= 8) {
        const bool v1 = mehd.body[0] == 1;
        if (mehd.size >= (v1 ? 12u : 8u)) {
            out.fragmentsDuration = v1 ? ReadBE64(mehd.body + 4) : ReadBE32(mehd.body + 4);
            duration = std::max<uint64_t>(duration, out.fragmentsDuration);
        }
    }
    out.movieScale = uint32_t(std::min<uint64_t>(timeScale, UINT32_MAX));
    if (timeScale > 0 && duration != UINT64_MAX && duration != UINT32_MAX)
        out.seconds = uint32_t(std::min<uint64_t>(duration / timeScale, UINT32_MAX));
    return true;
}

ClipFragment ReadClipFragment(const uint8_t* moof, size_t size, uint64_t moofStart, const FragmentedMovie& movie,
                              uint64_t fileSize, std::map<uint32_t, uint64_t>& reached, uint64_t& budget,
                              ReferenceReadWork& work) {
    ClipFragment out;
    std::map<uint32_t, SampleTable> tables;
    tables[movie.videoTrack];
    for (const auto& e : movie.extends) tables[e.first];
    ForEachBox(moof, size, [&](const Box& box) {
        if (box.type != BoxType("moof")) return false;
        const Box mfhd = Child(box, BoxType("mfhd"));
        if (Has(mfhd) && mfhd.size >= 8) out.sequence = int64_t(ReadBE32(mfhd.body + 4));
        ReadMovieFragment(box, moofStart, fileSize, movie.extends, tables, budget, work, &reached);
        return false;
    });
    for (const auto& [track, t] : tables) {
        auto& into = track == movie.videoTrack ? out.pictures : out.others;
        size_t sample = 0;
        for (size_t c = 0; c < t.chunks.size(); ++c) {
            uint64_t at = t.chunks[c];
            for (uint32_t i = 0; i < t.stsc[c].second && sample < t.sizes.size(); ++i, ++sample) {
                into.emplace_back(at, t.sizes[sample]);
                at += t.sizes[sample];
            }
        }
    }
    // Whether some timed track's fragments reach the duration the header states.
    if (movie.fragmentsDuration > 0 && movie.movieScale > 0)
        for (const auto& [track, time] : reached) {
            const auto scale = movie.trackScales.find(track);
            if (scale != movie.trackScales.end() &&
                (unsigned __int128)time * movie.movieScale >= (unsigned __int128)movie.fragmentsDuration * scale->second)
                out.durationReached = true;
        }
    return out;
}

bool RandomAccessFragments(const uint8_t* mfra, size_t size, size_t most, std::vector<uint64_t>& moofs) {
    bool fits = true;
    ForEachBox(mfra, size, [&](const Box& box) {
        if (box.type != BoxType("mfra")) return false;
        ForEachBox(box.body, box.size, [&](const Box& tfra) {
            if (tfra.type != BoxType("tfra")) return true;
            // version and flags, track, the widths of the entry's numbers, count
            if (tfra.size < 16) return fits = false;
            const bool v1 = tfra.body[0] == 1;
            const uint32_t lengths = ReadBE32(tfra.body + 8);
            const size_t entry = (v1 ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
            const uint64_t count = ReadBE32(tfra.body + 12);
            if (count > (tfra.size - 16) / entry || count > most - moofs.size()) return fits = false;
            for (uint64_t k = 0; k < count; ++k) {
                const uint8_t* e = tfra.body + 16 + k * entry;
                moofs.push_back(v1 ? ReadBE64(e + 8) : ReadBE32(e + 4));
            }
            return true;
        });
        return false;
    });
    return fits;
}
