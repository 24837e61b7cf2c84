// The H.264 judge decodes on sequence sets one macroblock row taller (two
// where fields are coded) so that a slice that runs past its picture's last
// macroblock shows. Measured against the plain reading on the stream's own
// sets, over a table of encoder variants made here, intact and damaged: the
// taller reading never calls an intact picture broken, and calls broken
// every picture the plain reading calls broken. The same for the check of
// where a refresh's arithmetic-coded slices stop reading.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/rbsp_bits.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"

using namespace fixtures;

namespace {

struct Variant {
    const char* name;
    const char* preset;
    const char* x264;  // x264 options beyond scenecut=0
    const char* pixFmt;
    const char* size;
    bool setsAhead = false;  // each key picture carries the stream's sets
    const char* bframes = "2";
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

struct Clip {
    ReferenceVideo video;
    std::vector<Bytes> pictures;  // in decoding order
    std::vector<bool> key;
};

bool MakeClip(const std::string& dir, const Variant& v, Clip& clip) {
    const std::string path = dir + "/" + v.name + ".mp4";
    if (!RunWritingFile(std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=") +
                            v.size + ":rate=25,noise=alls=12:allf=t -frames:v 20 -c:v libx264 -preset " + v.preset +
                            " -g 10 -bf " + v.bframes + " -x264-params scenecut=0:" + v.x264 + " -pix_fmt " + v.pixFmt +
                            " -f mp4 {out}",
                        path))
        return false;
    const Bytes file = ReadAll(path);
    const Bytes moov = MoovOf(file);
    bool hevc = true;
    if (moov.empty() || !VideoEntrySets(moov.data(), moov.size(), hevc, clip.video.parameterSets) || hevc)
        return false;
    clip.video.hevc = false;
    clip.video.lengthSize = 4;
    Bytes sets;
    for (const auto* list : {&clip.video.parameterSets[0], &clip.video.parameterSets[1]})
        for (const auto& set : list->entries) {
            for (int i = 3; i >= 0; --i) sets.push_back(uint8_t(set.size() >> (8 * i)));
            sets.insert(sets.end(), set.begin(), set.end());
        }
    for (const PacketPlace& p : FfprobeVideoPackets(path)) {
        Bytes picture(file.begin() + long(p.pos), file.begin() + long(p.pos + p.size));
        bool key = false;
        for (size_t at = 0; at + 5 <= picture.size(); at += 4 + ReadBE32(picture.data() + at))
            key = key || (picture[at + 4] & 0x1F) == 5;
        if (key && v.setsAhead) picture.insert(picture.begin(), sets.begin(), sets.end());
        clip.pictures.push_back(std::move(picture));
        clip.key.push_back(key);
    }
    return clip.pictures.size() == 20;
}

// The slices of a picture, as [from, to) offsets into it.
std::vector<std::pair<size_t, size_t>> Slices(const Bytes& picture) {
    std::vector<std::pair<size_t, size_t>> slices;
    for (size_t at = 0; at + 5 <= picture.size();) {
        const size_t len = ReadBE32(picture.data() + at);
        const uint8_t type = picture[at + 4] & 0x1F;
        if (type == 1 || type == 5) slices.emplace_back(at + 4, std::min(picture.size(), at + 4 + len));
        at += 4 + len;
    }
    return slices;
}

// Each picture's verdict (by its place in decoding order): broken where the
// decoder refused it, logged an error or found damage while decoding it, or
// showed it with error flags or never showed it.
std::vector<bool> Verdicts(const Clip& clip, const std::vector<Bytes>& pictures, bool taller, bool tails = true) {
    PictureJudge judge(clip.video, taller, tails);
    EXPECT_TRUE(judge.ready());
    EXPECT_EQ(judge.SecondCheck(), taller);
    std::vector<bool> broken(pictures.size(), false), shown(pictures.size(), false);
    const PictureJudge::Shown out = [&](int64_t pts, bool ok, uint64_t) {
        if (pts < 0 || size_t(pts) >= pictures.size()) return;
        shown[size_t(pts)] = true;
        if (!ok) broken[size_t(pts)] = true;
    };
    judge.Start();
    for (size_t i = 0; i < pictures.size(); ++i) {
        Bytes padded = pictures[i];
        padded.resize(padded.size() + kJudgePadding, 0);
        const PictureJudge::Given g = judge.Give(padded.data(), pictures[i].size(), int64_t(i), false, true);
        if (g.refused || g.broken()) broken[i] = true;
        judge.Take(out);
    }
    judge.End(out);
    for (size_t i = 0; i < pictures.size(); ++i)
        if (!shown[i]) broken[i] = true;
    return broken;
}

enum class Damage { None, Bit, Bytes, Zeros, After };
struct DamageRow {
    const char* name;
    Damage damage;
    int percent;        // into the slice
    bool keys = true;   // key pictures, or the picture after each
    bool last = true;   // the picture's last slice, or its first
};

// The slice (a unit with its header) with `extra` bytes of data after the
// end its encoder wrote: the old stop bit and the bytes become data, a new
// stop bit follows.
Bytes WithBytesAfterEnd(const uint8_t* nal, size_t len, const Bytes& extra) {
    Bytes rbsp = Rbsp(nal, len, 1);
    while (!rbsp.empty() && rbsp.back() == 0) rbsp.pop_back();
    rbsp.insert(rbsp.end(), extra.begin(), extra.end());
    rbsp.push_back(0x80);
    Bytes out(nal, nal + 1);
    Escape(rbsp, out);
    return out;
}

// The picture with every slice unit replaced by `change` of it.
template <typename Change>
Bytes EachSlice(const Bytes& picture, Change change) {
    Bytes out;
    for (size_t at = 0; at + 4 <= picture.size();) {
        const size_t len = std::min<size_t>(ReadBE32(picture.data() + at), picture.size() - at - 4);
        const uint8_t* nal = picture.data() + at + 4;
        const uint8_t type = nal[0] & 0x1F;
        const Bytes unit = type == 1 || type == 5 ? change(nal, len) : Bytes(nal, nal + len);
        for (int i = 3; i >= 0; --i) out.push_back(uint8_t(unit.size() >> (8 * i)));
        out.insert(out.end(), unit.begin(), unit.end());
        at += 4 + len;
    }
    return out;
}

// The clip's pictures changed as the row says; `damaged` marks those whose
// bytes differ from the clip's.
std::vector<Bytes> Damaged(const Clip& clip, const DamageRow& row, std::mt19937& rng, std::vector<bool>& damaged) {
    std::vector<Bytes> pictures = clip.pictures;
    damaged.assign(pictures.size(), false);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const bool target = row.keys ? bool(clip.key[i]) : i > 0 && clip.key[i - 1];
        if (row.damage == Damage::None || !target) continue;
        if (row.damage == Damage::After) {
            Bytes extra(8);
            for (auto& b : extra) b = uint8_t(0x10 + rng() % 0xE0);
            pictures[i] = EachSlice(pictures[i], [&](const uint8_t* nal, size_t len) { return WithBytesAfterEnd(nal, len, extra); });
        } else {
            const auto slices = Slices(pictures[i]);
            if (slices.empty()) continue;
            const auto [from, to] = row.last ? slices.back() : slices.front();
            // Past the slice header, and room for 8 bytes before its end.
            if (to < from + 24) continue;
            const size_t at = std::min(from + 4 + (to - from - 4) * size_t(row.percent) / 100, to - 8);
            if (row.damage == Damage::Bit) pictures[i][at] ^= uint8_t(1u << (rng() % 8));
            if (row.damage == Damage::Bytes)
                for (size_t k = 0; k < 8; ++k) pictures[i][at + k] = uint8_t(rng());
            if (row.damage == Damage::Zeros) std::fill(pictures[i].begin() + long(at), pictures[i].begin() + long(at + 8), 0);
        }
        damaged[i] = pictures[i] != clip.pictures[i];
    }
    return pictures;
}

class TallerReading : public testing::TestWithParam<Variant> {};

TEST_P(TallerReading, VerdictsAreThePlainReadingsAndTheRowsFinds) {
    const Variant& v = GetParam();
    TempDir dir;
    Clip clip;
    ASSERT_TRUE(MakeClip(dir.Str(), v, clip)) << "ffmpeg failed";

    const DamageRow rows[] = {{"intact", Damage::None, 0, true, false},
                              {"key: bit at 20 %", Damage::Bit, 20, true, false},
                              {"key: bit at 66 %", Damage::Bit, 66, true, true},
                              {"key: bit at 95 %", Damage::Bit, 95, true, true},
                              {"key: 8 bytes at 50 %", Damage::Bytes, 50, true, false},
                              {"key: 8 bytes at 90 %", Damage::Bytes, 90, true, true},
                              {"key: zeros at 40 %", Damage::Zeros, 40, true, false},
                              {"other: bit at 50 %", Damage::Bit, 50, false, false},
                              {"other: bit at 90 %", Damage::Bit, 90, false, true},
                              {"other: 8 bytes at 80 %", Damage::Bytes, 80, false, true},
                              {"other: zeros at 60 %", Damage::Zeros, 60, false, true}};
    std::mt19937 rng(86);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<bool> damaged;
        const std::vector<Bytes> pictures = Damaged(clip, row, rng, damaged);
        const std::vector<bool> plain = Verdicts(clip, pictures, false);
        const std::vector<bool> taller = Verdicts(clip, pictures, true);
        size_t plainBroken = 0, rowFinds = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "picture " << i);
            if (row.damage == Damage::None) {
                EXPECT_FALSE(plain[i]);
            }
            if (plain[i]) {
                ++plainBroken;
                EXPECT_TRUE(taller[i]);
            } else if (taller[i]) {
                // The row's finds are pictures whose own bytes were changed.
                EXPECT_TRUE(damaged[i]);
                ++rowFinds;
            }
        }
        RecordProperty(std::string(row.name), std::to_string(plainBroken) + " plain, " + std::to_string(rowFinds) +
                                                  " more on the taller sets");
    }
}

const Variant kVariants[] = {
    {"UltrafastCavlc", "ultrafast", "cabac=0", "yuv420p", "160x128"},
    {"VeryfastCabac", "veryfast", "cabac=1", "yuv420p", "160x128"},
    {"MediumCabacWeighted8x8", "medium", "cabac=1:8x8dct=1:weightp=2", "yuv420p", "176x120"},
    {"FastCabacNo8x8NoWeights", "fast", "cabac=1:8x8dct=0:weightp=0", "yuv420p", "160x128"},
    {"SlowCavlc8x8Weighted", "slow", "cabac=0:8x8dct=1:weightp=2", "yuv420p", "176x120"},
    {"MbaffCabac", "veryfast", "cabac=1:interlaced=1", "yuv420p", "176x136"},
    {"MbaffCavlc", "veryfast", "cabac=0:interlaced=1", "yuv420p", "160x128"},
    {"FieldsFlaggedCabac", "veryfast", "cabac=1:fake-interlaced=1", "yuv420p", "176x120"},
    {"Chroma422", "veryfast", "cabac=1", "yuv422p", "160x128"},
    {"TenBit", "veryfast", "cabac=1", "yuv420p10le", "176x120"},
    {"TenBit422Cavlc", "veryfast", "cabac=0", "yuv422p10le", "160x128"},
    {"TwoSlicesCabac", "veryfast", "cabac=1:slices=2", "yuv420p", "176x120"},
    {"FourSlicesCavlc", "veryfast", "cabac=0:slices=4", "yuv420p", "160x128"},
    {"FourSlicesMbaff", "veryfast", "cabac=1:slices=4:interlaced=1", "yuv420p", "160x128"},
    {"SetsAheadCabac", "veryfast", "cabac=1", "yuv420p", "176x120", true},
    {"SetsAheadMbaff", "veryfast", "cabac=1:interlaced=1", "yuv420p", "176x136", true},
};
INSTANTIATE_TEST_SUITE_P(H264, TallerReading, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// An arithmetic-coded refresh slice whose decoding stops before its last
// bytes is broken, and so is a slice read past its end. Measured against
// the taller reading without that check, over a table of encoder variants,
// intact and damaged: an intact picture passes exactly as without it, and
// every picture it adds to the broken ones had its own bytes changed.
class SliceTails : public testing::TestWithParam<Variant> {};

TEST_P(SliceTails, IntactPassAsBeforeAndEveryFindIsChanged) {
    const Variant& v = GetParam();
    TempDir dir;
    Clip clip;
    ASSERT_TRUE(MakeClip(dir.Str(), v, clip)) << "ffmpeg failed";
    // Each key picture judged on its own, as the camera's grade does: clean,
    // and given a verdict by the second decoder where it takes the stream,
    // whatever the picture's size.
    const bool second = std::string(v.pixFmt) == "yuv420p" && std::string(v.x264).find("interlaced=1") == std::string::npos;
    for (size_t i = 0; i < clip.pictures.size(); ++i) {
        if (!clip.key[i]) continue;
        JudgeBudget budget;
        const PictureVerdict alone = JudgePicture(false, clip.video.parameterSets, clip.pictures[i].data(),
                                                  clip.pictures[i].size(), 4, budget);
        EXPECT_TRUE(alone.Clean()) << "key picture " << i;
        if (second) {
            EXPECT_FALSE(alone.refused) << "key picture " << i;
            PictureJudge judge(clip.video);
            EXPECT_TRUE(judge.Passing(clip.pictures[i].data(), clip.pictures[i].size(), true)) << "key picture " << i;
            EXPECT_EQ(judge.Refresh(clip.pictures[i].data(), clip.pictures[i].size()), PictureJudge::Answer::Clean);
        }
    }

    const DamageRow rows[] = {{"intact", Damage::None, 0},
                              {"key: bit at 30 %", Damage::Bit, 30},
                              {"key: bit at 70 %", Damage::Bit, 70},
                              {"key: bit at 90 %", Damage::Bit, 90},
                              {"key: bit at 96 %", Damage::Bit, 96},
                              {"key: 8 bytes at 94 %", Damage::Bytes, 94},
                              {"key: 8 bytes after its end", Damage::After, 0},
                              {"other: bit at 50 %", Damage::Bit, 50, false},
                              {"other: bit at 90 %", Damage::Bit, 90, false},
                              {"other: 8 bytes at 96 %", Damage::Bytes, 96, false}};
    std::mt19937 rng(86);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<bool> damaged;
        const std::vector<Bytes> pictures = Damaged(clip, row, rng, damaged);
        const std::vector<bool> without = Verdicts(clip, pictures, true, false);
        const std::vector<bool> with = Verdicts(clip, pictures, true, true);
        size_t finds = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "picture " << i);
            if (row.damage == Damage::None) {
                EXPECT_FALSE(with[i]);
            }
            if (without[i]) {
                EXPECT_TRUE(with[i]);
            }
            if (with[i] && !without[i]) {
                EXPECT_TRUE(damaged[i]);
                ++finds;
            }
            // Data after a slice's end: its decoding stops before its last bytes.
            if (row.damage == Damage::After && clip.key[i]) {
                EXPECT_TRUE(with[i]);
            }
        }
        RecordProperty(std::string(row.name), std::to_string(finds) + " found by the check alone");
    }
}

const Variant kTailVariants[] = {
    {"UltrafastCabac", "ultrafast", "cabac=1", "yuv420p", "160x128", false, "0"},
    {"VeryfastNo8x8", "veryfast", "cabac=1:8x8dct=0", "yuv420p", "160x128"},
    {"MediumWeighted8x8", "medium", "cabac=1:8x8dct=1:weightp=2", "yuv420p", "640x360", false, "3"},
    {"SlowNoBFrames", "slow", "cabac=1", "yuv420p", "176x120", false, "0"},
    {"TwoSlices", "veryfast", "cabac=1:slices=2", "yuv420p", "640x360"},
    {"FourSlices", "fast", "cabac=1:slices=4", "yuv420p", "160x128"},
    {"Mbaff", "veryfast", "cabac=1:interlaced=1", "yuv420p", "160x128"},
    {"MbaffTall", "veryfast", "cabac=1:interlaced=1:slices=2", "yuv420p", "640x360"},
    {"FieldsFlagged", "veryfast", "cabac=1:fake-interlaced=1", "yuv420p", "176x120"},
    {"Chroma422", "veryfast", "cabac=1", "yuv422p", "160x128"},
    {"TenBit", "veryfast", "cabac=1", "yuv420p10le", "640x360"},
    {"TenBit422", "medium", "cabac=1", "yuv422p10le", "160x128"},
    {"SetsAhead", "veryfast", "cabac=1", "yuv420p", "176x120", true},
};
INSTANTIATE_TEST_SUITE_P(H264, SliceTails, testing::ValuesIn(kTailVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
