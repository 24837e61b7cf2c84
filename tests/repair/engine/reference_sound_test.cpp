// Sound tracks of a reference: fixed-size sound is read from QuickTime sound
// descriptions of versions 0, 1 and 2, with the sizes of its chunks; every
// sound track is listed in the header's order.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/mp4_files.h"
#include "media/reference_reader.h"

using namespace fixtures;

namespace {

// A sound description: the 28-byte head, the fields of its version, then children.
Bytes SoundEntry(const std::string& type, uint16_t version, uint16_t channels, uint16_t bits, uint32_t rate,
                 const Bytes& versionFields = {}, const Bytes& children = {}) {
    Bytes b(6, 0);
    PutBE16(b, 1);  // data reference
    PutBE16(b, version), PutBE16(b, 0), PutBE32(b, 0);
    PutBE16(b, channels), PutBE16(b, bits), PutBE16(b, version == 1 ? 0xFFFE : 0), PutBE16(b, 0);
    // Sample rate as 16.16 fixed point: 8000 is written as 8000 << 16. A rate above 0xFFFF cannot
    // fit, so 0x10000 is written instead.
    PutBE32(b, rate > 0xFFFF ? 0x10000 : rate << 16);
    return Mp4Box(type, Cat({b, versionFields, children}));
}

Bytes Version1(uint32_t bytesPerFrame, uint32_t bytesPerSample) {
    Bytes b;
    // Version 1 fields, in order: one sample per packet, bytes per packet, bytes per frame, bytes
    // per sample. The stereo twos case, Version1(4, 2), writes 1, 2, 4, 2.
    PutBE32(b, 1), PutBE32(b, bytesPerSample), PutBE32(b, bytesPerFrame), PutBE32(b, bytesPerSample);
    return b;
}

Bytes Version2(double rate, uint32_t channels, uint32_t bits, uint32_t flags) {
    Bytes b;
    // Version 2 fields: the struct size 72, then the rate as the raw bits of a double written
    // big-endian. In the lpcm case these fields give 2 channels at 96000, overriding the head's 3
    // channels and rate 0.
    PutBE32(b, 72);
    uint64_t raw;
    std::memcpy(&raw, &rate, sizeof(raw));
    PutBE64(b, raw);
    PutBE32(b, channels), PutBE32(b, 0x7F000000), PutBE32(b, bits), PutBE32(b, flags);
    // Bytes per packet is bits / 8 * channels: 32 / 8 * 2 = 8, the lpcm case's frameBytes.
    PutBE32(b, bits / 8 * channels), PutBE32(b, 1);
    return b;
}

// A wave box whose enda holds 1, which turns the in24 case from big-endian to S24LE.
Bytes LittleEndian() {
    Bytes enda;
    PutBE16(enda, 1);
    Bytes frma;
    PutBE32(frma, 0x696E3234);  // in24
    return Mp4Box("wave", Cat({Mp4Box("frma", frma), Mp4Box("enda", enda)}));
}

// One sound description with its chunk layout and the values the reader is expected to derive from
// it.
struct SoundCase {
    const char* name;
    Bytes entry;
    std::vector<std::pair<uint32_t, uint32_t>> stsc;  // first chunk, samples per chunk
    size_t chunks;
    FixedSound fixed;
    uint16_t channels;
    uint32_t rate;
    uint32_t frameBytes;
    // Each chunk's bytes are its stsc samples times frameBytes. For lpcm, chunks 1-2 hold 480 × 8
    // = 3840 and chunks 3-5 hold 240 × 8 = 1920, so 1920 (three chunks) comes first.
    std::vector<uint32_t> chunkBytes;  // most common first
};

TEST(ReferenceSound, FixedSizeSoundFromEachVersionOfTheSoundDescription) {
    const SoundCase cases[] = {
        {"sowt, version 0, a last chunk of its own", SoundEntry("sowt", 0, 1, 16, 8000), {{1, 640}, {50, 1440}}, 50,
         FixedSound::S16LE, 1, 8000, 2, {1280, 2880}},
        {"twos, version 1, stereo", SoundEntry("twos", 1, 2, 16, 48000, Version1(4, 2)), {{1, 1024}}, 3,
         FixedSound::S16BE, 2, 48000, 4, {4096}},
        {"in24 made little-endian by enda", SoundEntry("in24", 1, 2, 24, 48000, Version1(6, 3), LittleEndian()),
         {{1, 100}}, 2, FixedSound::S24LE, 2, 48000, 6, {600}},
        {"lpcm, version 2, floats at 96 kHz", SoundEntry("lpcm", 2, 3, 16, 0, Version2(96000.0, 2, 32, 1)),
         {{1, 480}, {3, 240}}, 5, FixedSound::F32LE, 2, 96000, 8, {1920, 3840}},
        {"ulaw", SoundEntry("ulaw", 0, 1, 16, 8000), {{1, 320}}, 4, FixedSound::MuLaw, 1, 8000, 1, {320}},
        {"alaw, stereo", SoundEntry("alaw", 0, 2, 16, 8000), {{1, 320}}, 4, FixedSound::ALaw, 2, 8000, 2, {640}},
        {"raw", SoundEntry("raw ", 0, 1, 8, 11025), {{1, 500}}, 2, FixedSound::U8, 1, 11025, 1, {500}},
        {"ima4: not of a fixed size per sample", SoundEntry("ima4", 1, 1, 16, 8000, Version1(34, 2)), {{1, 64}}, 2,
         FixedSound::None, 1, 8000, 0, {}},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout movie;
        TrackLayout video;
        video.sizes = {100, 100};
        video.stsc = {{1, 2}};
        video.chunkOffsets = {1000};
        TrackLayout sound;
        sound.handler = "soun";
        sound.sampleEntry = c.entry;
        sound.stsc = c.stsc;
        for (size_t i = 0; i < c.chunks; ++i) sound.chunkOffsets.push_back(2000 + 10000 * i);
        // The expected chunkBytes are drawn from stsc and frameBytes, not from this constant
        // sample size of 1.
        sound.constantSize = 1;
        sound.constantCount = 1000000;
        // The same sound track appears twice, so two sounds are listed in header order, and
        // out.audio is checked alongside them.
        movie.tracks = {video, sound, sound};
        const Bytes moov = MakeMoov(movie);
        ReferenceMovie out;
        std::string error;
        ASSERT_TRUE(ReadReferenceMovie(moov.data(), moov.size(), 1 << 20, out, error)) << error;
        ASSERT_EQ(out.sounds.size(), 2u);
        for (const ReferenceAudio& a : {out.audio, out.sounds[0], out.sounds[1]}) {
            EXPECT_TRUE(a.present);
            EXPECT_FALSE(a.Aac());
            EXPECT_EQ(a.fixed, c.fixed);
            EXPECT_EQ(a.Fixed(), c.fixed != FixedSound::None);
            // Sound without a fixed size per sample is only checked for being present and not
            // fixed.
            if (c.fixed == FixedSound::None) continue;
            EXPECT_EQ(a.channels, c.channels);
            EXPECT_EQ(a.sampleRate, c.rate);
            EXPECT_EQ(a.frameBytes, c.frameBytes);
            EXPECT_EQ(a.chunkBytes, c.chunkBytes);
        }
    }
}

}  // namespace
