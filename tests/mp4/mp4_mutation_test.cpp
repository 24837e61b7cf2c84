// Seeded random damage to real movie headers: the reader must refuse or read
// them without reading outside the buffer (the sanitizers watch), without
// hanging, and with results that stay inside the file.
#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "media/mp4_reader.h"
#include "common/bytes.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"

using namespace fixtures;

namespace {

struct Header {
    Bytes moov;
    int64_t fileLength;
    std::vector<size_t> boxes;  // offsets of its box headers
};

std::vector<size_t> BoxHeaders(const Bytes& b);

// Movie headers of ffmpeg's files (both codecs, three containers, B-frames,
// a sound track) and a hand-built one with several chunk runs.
const std::vector<Header>& Headers() {
    static const std::vector<Header> headers = [] {
        std::vector<Header> out;
        TempDir dir;
        const struct {
            Codec codec;
            Container container;
            int bFrames;
            bool audio;
        } clips[] = {
            {Codec::H264, Container::Mp4, 2, true},
            {Codec::H264, Container::ThreeGp, 0, false},
            {Codec::H265, Container::Mov, 2, false},
            {Codec::H265, Container::Mp4, 0, true},
        };
        int n = 0;
        for (const auto& c : clips) {
            ClipOptions s;
            s.codec = c.codec;
            s.container = c.container;
            s.bFrames = c.bFrames;
            s.audioFirst = c.audio;
            s.frames = 20;
            const std::string path = MakeClip(s, dir.Str(), "clip" + std::to_string(n++));
            if (path.empty()) continue;
            const Bytes file = ReadAll(path);
            const Bytes moov = MoovOf(file);
            out.push_back({moov, int64_t(file.size()), BoxHeaders(moov)});
        }
        MovieLayout m;
        TrackLayout t;
        t.sizes = {10, 20, 30, 40, 50, 60, 70};
        t.chunkOffsets = {100, 200, 300, 400};
        t.stsc = {{1, 2}, {2, 1}, {4, 3}};
        m.tracks = {t};
        const Bytes moov = MakeMoov(m);
        out.push_back({moov, 1000, BoxHeaders(moov)});
        return out;
    }();
    return headers;
}

// Offsets of every box header in the buffer: where a size or count is worth
// damaging.
std::vector<size_t> BoxHeaders(const Bytes& b) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
        bool letters = true;
        for (size_t k = 4; k < 8 && letters; ++k) letters = std::isalnum(b[i + k]) || b[i + k] == ' ';
        if (letters && ReadBE32(&b[i]) >= 8 && ReadBE32(&b[i]) <= b.size() - i) at.push_back(i);
    }
    return at;
}

uint32_t Interesting(std::mt19937& rng, uint32_t old) {
    static const uint32_t values[] = {0, 1, 2, 7, 8, 9, 16, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000,
                                      0xA00000, 0xA00001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    switch (rng() % 3) {
        case 0: return values[rng() % std::size(values)];
        case 1: return old + uint32_t(int(rng() % 33) - 16);
        default: return rng();
    }
}

Bytes Mutate(const Header& h, std::mt19937& rng) {
    const Bytes& original = h.moov;
    const auto& headers = h.boxes;
    Bytes b = original;
    const int steps = 1 + int(rng() % 6);
    for (int s = 0; s < steps && b.size() >= 8; ++s) {
        switch (rng() % 6) {
            case 0:  // a random byte
                b[rng() % b.size()] = uint8_t(rng());
                break;
            case 1: {  // a box size
                if (headers.empty()) break;
                const size_t at = headers[rng() % headers.size()];
                if (at + 4 <= b.size()) WriteBE32(&b[at], Interesting(rng, ReadBE32(&b[at])));
                break;
            }
            case 2: {  // a field just behind a box header: versions, counts, sizes
                if (headers.empty()) break;
                const size_t at = headers[rng() % headers.size()] + 8 + 4 * (rng() % 5);
                if (at + 4 <= b.size()) WriteBE32(&b[at], Interesting(rng, ReadBE32(&b[at])));
                break;
            }
            case 3: {  // any aligned word
                const size_t at = (rng() % (b.size() / 4)) * 4;
                WriteBE32(&b[at], Interesting(rng, ReadBE32(&b[at])));
                break;
            }
            case 4:  // cut the end
                b.resize(8 + rng() % (b.size() - 7));
                break;
            default: {  // copy a stretch over another
                const size_t len = 1 + rng() % 64;
                if (b.size() <= len) break;
                const size_t from = rng() % (b.size() - len), to = rng() % (b.size() - len);
                std::copy_n(original.begin() + long(std::min(from, original.size() - len)), len, b.begin() + long(to));
            }
        }
    }
    return b;
}

TEST(Mp4Mutation, DamagedHeadersAreReadSafely) {
    const auto& headers = Headers();
    ASSERT_GE(headers.size(), 5u) << "ffmpeg could not write the clips";
    for (const auto& h : headers) {
        CMp4Reader r;
        ASSERT_EQ(r.ParseMoov(h.moov.data(), int(h.moov.size()), h.fileLength), 0);
    }
    std::mt19937 rng(20240611);
    int accepted = 0;
    constexpr int kRounds = 15000;
    CMp4Reader r;
    for (int i = 0; i < kRounds; ++i) {
        const Header& h = headers[size_t(i) % headers.size()];
        const Bytes damaged = Mutate(h, rng);
        // Exactly sized on the heap, so any read past it is a finding.
        const auto buffer = std::make_unique<uint8_t[]>(damaged.size());
        std::copy(damaged.begin(), damaged.end(), buffer.get());
        const int64_t fileLength = i % 3 == 0 ? CMp4Reader::kUnknownFileLength : h.fileLength;
        const int result = r.ParseMoov(buffer.get(), int(damaged.size()), fileLength);
        ASSERT_TRUE(result == 0 || result == -1);
        if (result != 0) {
            ASSERT_TRUE(r.sampleMap.empty()) << "round " << i;
            continue;
        }
        ++accepted;
        ASSERT_LE(r.sampleMap.size(), r.streamInfo.frameCount) << "round " << i;
        for (const auto& [pos, size] : r.sampleMap) {
            ASSERT_GE(pos, 0) << "round " << i;
            ASSERT_LE(pos + int64_t(size), fileLength) << "round " << i;
            ASSERT_LE(pos + int64_t(size), r.streamInfo.dataEnd) << "round " << i;
        }
        ASSERT_LE(r.streamInfo.dataEnd, fileLength) << "round " << i;
        r.Reset();
    }
    // Most damage leaves the video track readable; a mutator that broke
    // every header would test nothing.
    EXPECT_GT(accepted, kRounds / 10);
}

}  // namespace
