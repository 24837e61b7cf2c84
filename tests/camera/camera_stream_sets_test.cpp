// What a raw stream's slices need from parameter sets, over clips made by
// ffmpeg: picture sizes and timing read from the sets, the sets a stream
// carries, sets of the same ids but another picture size told apart.
#include <gtest/gtest.h>

#include "camera/engine/camera_stream_sets.h"
#include "media/mp4_reader.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"

using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

struct Movie {
    StreamParameterSets sets;
    StreamInfo info;
    std::vector<Bytes> samples;  // in file order
};

bool Read(const CameraClip& options, const std::string& path, Movie& m) {
    if (!fixtures::MakeCameraClip(options, path)) return false;
    const Bytes file = fixtures::ReadAll(path);
    const Bytes moov = fixtures::MoovOf(file);
    CMp4Reader reader;
    if (moov.empty() || reader.ParseMoov(moov.data(), int(moov.size()), int64_t(file.size())) != 0) return false;
    m.sets = reader.parameterSets;
    m.info = reader.streamInfo;
    for (const auto& [offset, size] : reader.sampleMap)
        m.samples.emplace_back(file.begin() + long(offset), file.begin() + long(offset + size));
    return !m.samples.empty();
}

StreamSetCheck CheckOf(uint8_t codec, const Movie& m) {
    StreamSetCheck check(codec);
    for (const Bytes& s : m.samples)
        for (size_t p = 0; p + 4 <= s.size();) {
            const size_t n = ReadBE32(&s[p]);
            if (n > s.size() - p - 4) break;
            check.AddUnit(&s[p + 4], n);
            p += 4 + n;
        }
    return check;
}

}  // namespace

// Each codec at two picture sizes with the same set ids: the sequence set gives
// the cropped size and the stream's timing; the header gives its exact timing;
// the slices find their sets in their own header, and in the other size's by id
// only, behind which an H.264 key picture then does not decode.
TEST(CameraStreamSets, SizesTimingAndSetsThatFit) {
    JudgeBudget budget;
    struct Case {
        Codec codec;
        int rateNum, rateDen;
    } cases[] = {{Codec::H264, 30, 1}, {Codec::H264, 30000, 1001}, {Codec::H265, 30000, 1001}};
    for (const Case& c : cases) {
        const uint8_t code = c.codec == Codec::H264 ? 2 : 3;
        SCOPED_TRACE(int(code) * 100000 + c.rateNum);
        fixtures::TempDir dir;
        Movie big, small;
        CameraClip options{.codec = c.codec, .bFrames = 0, .frames = 6, .width = 1920, .height = 1080, .noise = 4,
                           .rateNum = c.rateNum, .rateDen = c.rateDen};
        ASSERT_TRUE(Read(options, dir / "big.mp4", big));
        options.width = 640;
        options.height = 360;
        ASSERT_TRUE(Read(options, dir / "small.mp4", small));

        const auto& bigSequence = big.sets[code == 2 ? 0 : 1].entries;
        ASSERT_EQ(bigSequence.size(), 1u);
        SequenceFacts facts;
        ASSERT_TRUE(ReadSequenceFacts(code, bigSequence[0].data(), bigSequence[0].size(), facts));
        EXPECT_EQ(facts.id, 0);
        EXPECT_EQ(facts.width, 1920u);
        EXPECT_EQ(facts.height, 1080u);
        const StreamTiming timing = facts.timing;
        ASSERT_TRUE(timing.Known());
        EXPECT_EQ(uint64_t(timing.timeScale) * uint64_t(c.rateDen), uint64_t(timing.duration) * uint64_t(c.rateNum));
        EXPECT_FALSE(ReadSequenceFacts(code, big.samples[0].data() + 4, big.samples[0].size() - 4, facts));
        // The header's own timing: 30 stays 30, 29.97 stays 30000/1001.
        EXPECT_EQ(uint64_t(big.info.mediaTimeScale) * uint64_t(c.rateDen),
                  uint64_t(big.info.sampleDuration) * uint64_t(c.rateNum));

        // The samples carry no sets: the slices name their header's, and by id
        // alone the other size's too; only their own decode the key picture.
        const StreamSetCheck check = CheckOf(code, big);
        ASSERT_TRUE(check.HasSlices());
        EXPECT_TRUE(check.Own()[0].Empty());
        EXPECT_FALSE(check.Fits(check.Own()));
        EXPECT_TRUE(check.Fits(big.sets));
        EXPECT_TRUE(check.Fits(small.sets));
        uint32_t width = 0, height = 0;
        EXPECT_TRUE(check.PictureSize(big.sets, width, height));
        EXPECT_EQ(width, 1920u);
        EXPECT_EQ(height, 1080u);
        EXPECT_TRUE(KeyPictureDecodes(code, big.sets, big.samples[0], budget));
        EXPECT_TRUE(KeyPictureDecodes(code, small.sets, small.samples[0], budget));
        EXPECT_FALSE(KeyPictureDecodes(code, {}, big.samples[0], budget));
        // The H.265 decoder fills a picture of the wrong size without a word.
        if (code == 2) {
            EXPECT_FALSE(KeyPictureDecodes(code, small.sets, big.samples[0], budget));
            EXPECT_FALSE(KeyPictureDecodes(code, big.sets, small.samples[0], budget));
        }

        // A stream that carries its sets: they are its own, and a header of
        // another picture size no longer fits by id.
        Movie carried = big;
        for (size_t l = 0; l < 3; ++l)
            for (auto it = big.sets[l].entries.rbegin(); it != big.sets[l].entries.rend(); ++it) {
                Bytes unit(4, 0);
                WriteBE32(unit.data(), uint32_t(it->size()));
                unit.insert(unit.end(), it->begin(), it->end());
                carried.samples[0].insert(carried.samples[0].begin(), unit.begin(), unit.end());
            }
        const StreamSetCheck own = CheckOf(code, carried);
        EXPECT_TRUE(own.Fits(own.Own()));
        EXPECT_TRUE(own.Fits(big.sets));
        EXPECT_FALSE(own.Fits(small.sets));
        EXPECT_TRUE(own.OwnTiming().Known());
    }
}

// The pictures a decoder may hold back for their order, as each encoder's
// sequence set states them: none without B-frames, some with them.
TEST(CameraStreamSets, SequenceSetsStateTheirReorderDepth) {
    for (const Codec codec : {Codec::H264, Codec::H265})
        for (const int bFrames : {0, 3}) {
            const uint8_t code = codec == Codec::H264 ? 2 : 3;
            SCOPED_TRACE(int(code) * 10 + bFrames);
            fixtures::TempDir dir;
            Movie m;
            ASSERT_TRUE(Read({.codec = codec, .bFrames = bFrames, .frames = 8, .width = 160, .height = 120},
                             dir / "clip.mp4", m));
            const auto& sequence = m.sets[code == 2 ? 0 : 1].entries;
            ASSERT_EQ(sequence.size(), 1u);
            SequenceFacts facts;
            ASSERT_TRUE(ReadSequenceFacts(code, sequence[0].data(), sequence[0].size(), facts));
            if (bFrames == 0) EXPECT_EQ(facts.reorder, 0);
            else EXPECT_GE(facts.reorder, 1);
        }
}

// Damaged units read as nothing: no set, no slice, no crash.
TEST(CameraStreamSets, DamagedUnitsAreIgnored) {
    JudgeBudget budget;
    for (uint8_t code : {2, 3}) {
        StreamSetCheck check(code);
        uint32_t x = 7;
        for (int k = 0; k < 2000; ++k) {
            Bytes unit(size_t(1 + (k % 40)));
            for (auto& b : unit) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
            check.AddUnit(unit.data(), unit.size());
            SequenceFacts facts;
            ReadSequenceFacts(code, unit.data(), unit.size(), facts);
            StreamTiming timing;
            ReadVideoSetTiming(unit.data(), unit.size(), timing);
            const Bytes resized = ResizedSequenceSet(unit.data(), unit.size(), 640, 360);
            if (!resized.empty()) {
                EXPECT_TRUE(ReadSequenceFacts(2, resized.data(), resized.size(), facts));
            }
        }
        check.AddUnit(nullptr, 0);
        uint32_t w = 0, h = 0;
        check.PictureSize(check.Own(), w, h);
        check.Fits(check.Own());
        EXPECT_FALSE(KeyPictureDecodes(code, check.Own(), Bytes{0, 0, 0, 2, 0x65, 0x88}, budget));
    }
}

// An H.264 sequence set restated at another picture size keeps every other
// field: read back it gives the new size with the same id, profile, chroma
// format and timing; restated at its own size it is the same bytes; and a key
// picture of the other size decodes behind it.
TEST(CameraStreamSets, ResizedSequenceSetKeepsAllButTheSize) {
    JudgeBudget budget;
    fixtures::TempDir dir;
    Movie big, small;
    CameraClip options{.codec = Codec::H264, .bFrames = 0, .frames = 3, .width = 1920, .height = 1080, .noise = 4,
                       .rateNum = 25, .rateDen = 1};
    ASSERT_TRUE(Read(options, dir / "big.mp4", big));
    options.width = 640;
    options.height = 360;
    ASSERT_TRUE(Read(options, dir / "small.mp4", small));
    const Bytes& sequence = big.sets[0].entries.at(0);
    SequenceFacts before;
    ASSERT_TRUE(ReadSequenceFacts(2, sequence.data(), sequence.size(), before));

    struct Size {
        uint32_t width, height;
    } sizes[] = {{640, 360}, {1280, 720}, {704, 576}, {3840, 2160}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.width);
        const Bytes resized = ResizedSequenceSet(sequence.data(), sequence.size(), s.width, s.height);
        SequenceFacts after;
        ASSERT_TRUE(ReadSequenceFacts(2, resized.data(), resized.size(), after));
        EXPECT_EQ(after.width, s.width);
        EXPECT_EQ(after.height, s.height);
        EXPECT_EQ(after.id, before.id);
        EXPECT_EQ(after.profile, before.profile);
        EXPECT_EQ(after.chroma, before.chroma);
        EXPECT_EQ(after.timing.timeScale, before.timing.timeScale);
        EXPECT_EQ(after.timing.duration, before.timing.duration);
    }
    EXPECT_EQ(ResizedSequenceSet(sequence.data(), sequence.size(), 1920, 1080), sequence);
    // An odd size cannot be cropped in 4:2:0; a set of another kind is no sequence set.
    EXPECT_TRUE(ResizedSequenceSet(sequence.data(), sequence.size(), 641, 360).empty());
    const Bytes& picture = big.sets[1].entries.at(0);
    EXPECT_TRUE(ResizedSequenceSet(picture.data(), picture.size(), 640, 360).empty());

    StreamParameterSets restated = big.sets;
    restated[0].entries[0] = ResizedSequenceSet(sequence.data(), sequence.size(), 640, 360);
    EXPECT_FALSE(KeyPictureDecodes(2, big.sets, small.samples[0], budget));
    EXPECT_TRUE(KeyPictureDecodes(2, restated, small.samples[0], budget));
}
