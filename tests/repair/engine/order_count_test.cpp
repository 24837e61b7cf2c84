// Order counts raised in H.264 and H.265 slice headers: the count reads back raised,
// every other bit of the unit is kept, and its escaping stays valid where
// the change makes or removes emulation prevention bytes beside the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/rbsp_bits.h"
#include "repair/engine/order_count.h"

namespace {

class Bits {
public:
    void U(uint32_t v, int n) { w_.Put(v, n); }
    void Ue(uint32_t v) { w_.Ue(v); }
    size_t Position() const { return w_.Position(); }
    // Trailing bits, then the unit: its header (H.265: and a layer byte of
    // 01) and the payload escaped.
    std::vector<uint8_t> Unit(uint8_t header, bool hevc = false) {
        w_.Bit(1);
        std::vector<uint8_t> unit{header};
        if (hevc) unit.push_back(1);
        Escape(w_.bytes_, unit);
        return unit;
    }

private:
    BitWriter w_;
};

struct SetSpec {
    uint32_t frameNumBits = 4, orderBits = 6;
    bool frameMbsOnly = true, planes = false;
    uint32_t orderType = 0;
};

std::vector<uint8_t> SequenceSet(const SetSpec& s, uint32_t id) {
    Bits b;
    b.U(s.planes ? 244 : 66, 8);
    b.U(0, 8);
    b.U(30, 8);
    b.Ue(id);
    if (s.planes) {
        b.Ue(3);     // chroma_format_idc
        b.U(1, 1);   // separate_colour_plane_flag
        b.Ue(0);
        b.Ue(0);
        b.U(0, 2);   // transform bypass, no scaling matrices
    }
    b.Ue(s.frameNumBits - 4);
    b.Ue(s.orderType);
    if (s.orderType == 0) b.Ue(s.orderBits - 4);
    b.Ue(1);     // reference frames
    b.U(0, 1);
    b.Ue(19);    // 320 wide
    b.Ue(s.frameMbsOnly ? 14 : 7);
    b.U(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly) b.U(0, 1);
    b.U(1, 1);   // direct 8x8
    b.U(0, 2);   // no cropping, no VUI
    return b.Unit(0x67);
}

std::vector<uint8_t> PictureSet(uint32_t id, uint32_t sequence) {
    Bits b;
    b.Ue(id);
    b.Ue(sequence);
    b.U(0, 2);
    return b.Unit(0x68);
}

struct SliceSpec {
    const char* name;
    SetSpec set;
    bool idr = false;
    uint32_t firstMb = 0, frameNum = 0, count = 0, delta = 0;
    bool field = false;         // a bottom field (sets without frames only)
    int emulationChange = 0;    // emulation prevention bytes the change adds (removes, < 0)
};

// The slice, and the bit its count starts at in the payload.
std::vector<uint8_t> Slice(const SliceSpec& c, size_t& countBit) {
    Bits b;
    b.Ue(c.firstMb);
    b.Ue(c.idr ? 7 : 5);  // I or P
    b.Ue(1);              // picture set 1
    if (c.set.planes) b.U(2, 2);
    b.U(c.frameNum, int(c.set.frameNumBits));
    if (!c.set.frameMbsOnly) b.U(c.field ? 3 : 0, c.field ? 2 : 1);
    if (c.idr) b.Ue(300);
    countBit = b.Position();
    b.U(c.count, int(c.set.orderBits));
    // The rest of the header and slice data, with zeros that need escaping.
    for (const uint32_t v : {0x0000u, 0x0102u, 0x0000u, 0x03FFu, 0xA5C3u}) b.U(v, 16);
    return b.Unit(c.idr ? 0x65 : 0x41);
}

// Escaped as a unit must be: no 00 00 followed by 00-02, no 00 00 03 before
// a byte above 3.
bool Escaped(const std::vector<uint8_t>& unit) {
    for (size_t i = 2; i < unit.size(); ++i)
        if (unit[i - 2] == 0 && unit[i - 1] == 0 &&
            (unit[i] <= 2 || (unit[i] == 3 && i + 1 < unit.size() && unit[i + 1] > 3)))
            return false;
    return true;
}

// The payload's bits with the count's left out.
std::vector<bool> BitsBeside(const std::vector<uint8_t>& unit, size_t from, size_t bits) {
    const auto rbsp = Rbsp(unit.data(), unit.size(), 1);
    std::vector<bool> out;
    for (size_t i = 0; i < rbsp.size() * 8; ++i)
        if (i < from || i >= from + bits) out.push_back((rbsp[i / 8] >> (7 - i % 8)) & 1);
    return out;
}

const SliceSpec kSlices[] = {
    // Raised to 56, its low zeros join those of the slice data after it.
    {"PictureGoneRound", {}, false, 0, 5, 14, 42, false, 1},
    {"IdrWraps", {4, 8}, true, 0, 0, 250, 10},
    // 16-bit frame number and count, both zero: the zeros around the count
    // are escaped; raised, fewer of them are.
    {"EscapedRemoved", {16, 16}, false, 0, 0, 0, 0x1234, false, -2},
    // Raised to zero: the count's bits join the zeros before them.
    {"EscapedMade", {16, 16}, false, 0, 0, 0xFFF0, 0x10, false, 2},
    {"IdrEscapedMade", {16, 16}, true, 0, 0, 0xFFFE, 2, false, 1},
    {"BottomField", {5, 7, false}, false, 3, 17, 100, 60, true, 1},
    {"ColourPlanes", {6, 9, true, true}, false, 100, 40, 511, 1, false, 1},
};

class RaiseCountTest : public testing::TestWithParam<SliceSpec> {};

TEST_P(RaiseCountTest, ReadsBackRaisedWithEveryOtherBitKept) {
    const SliceSpec& c = GetParam();
    SliceOrderCounts counts(false, {SequenceSet(c.set, 2)}, {PictureSet(1, 2)});
    ASSERT_EQ(counts.Range(), 1u << c.set.orderBits);
    size_t bit = 0;
    const std::vector<uint8_t> slice = Slice(c, bit);
    uint32_t count = 0;
    ASSERT_TRUE(counts.Read(slice.data(), slice.size(), count));
    EXPECT_EQ(count, c.count);

    std::vector<uint8_t> raised;
    ASSERT_TRUE(counts.Raise(slice.data(), slice.size(), c.delta, raised));
    ASSERT_TRUE(counts.Read(raised.data(), raised.size(), count));
    EXPECT_EQ(count, (c.count + c.delta) % (1u << c.set.orderBits));
    EXPECT_TRUE(Escaped(raised));
    EXPECT_EQ(int(raised.size()) - int(slice.size()), c.emulationChange);
    EXPECT_EQ(raised[0], slice[0]);
    EXPECT_EQ(BitsBeside(raised, bit, c.set.orderBits), BitsBeside(slice, bit, c.set.orderBits));
}

INSTANTIATE_TEST_SUITE_P(Slices, RaiseCountTest, testing::ValuesIn(kSlices),
                         [](const auto& info) { return std::string(info.param.name); });

// H.265: a 320x240 stream of 32x32 blocks (80, so 7 bits of segment address).
struct HevcSlice {
    const char* name;
    uint8_t type = 1;
    bool first = true;
    uint32_t address = 0;
    bool dependent = false;  // a dependent segment: it carries no count
    uint32_t orderBits = 6, extraBits = 0;
    bool outputFlag = false, planes = false, dependentSegments = false;
    uint32_t count = 0, delta = 0;
};

std::vector<uint8_t> HevcSequenceSet(const HevcSlice& c, bool longTerm = false) {
    Bits b;
    b.U(0, 4);  // video set
    b.U(0, 3);  // one sub-layer
    b.U(1, 1);
    b.U(1, 8);  // profile space, tier, Main
    b.U(0x60000000, 32);
    b.U(0x90000000, 32);  // progressive, frames only
    b.U(0, 16);
    b.U(90, 8);  // level
    b.Ue(0);     // id
    b.Ue(c.planes ? 3 : 1);
    if (c.planes) b.U(1, 1);
    b.Ue(320);
    b.Ue(240);
    b.U(0, 1);   // no conformance window
    b.Ue(0);
    b.Ue(0);     // 8 bits
    b.Ue(c.orderBits - 4);
    b.U(1, 1);
    b.Ue(4);
    b.Ue(2);
    b.Ue(0);     // buffering, reordering, latency
    b.Ue(0);
    b.Ue(2);     // blocks of 8 to 32
    for (int i = 0; i < 4; ++i) b.Ue(0);
    b.U(0, 1);   // no scaling lists
    b.U(0, 2);   // amp, sample adaptive offset
    b.U(0, 1);   // PCM
    b.Ue(0);     // no picture sets of its own
    b.U(longTerm, 1);
    if (longTerm) b.Ue(0);
    b.U(0, 3);   // motion vector prediction, intra smoothing, no VUI
    return b.Unit(0x42, true);
}

std::vector<uint8_t> HevcPictureSet(const HevcSlice& c) {
    Bits b;
    b.Ue(3);
    b.Ue(0);
    b.U(c.dependentSegments, 1);
    b.U(c.outputFlag, 1);
    b.U(c.extraBits, 3);
    b.U(0, 4);
    return b.Unit(0x44, true);
}

std::vector<uint8_t> HevcSliceUnit(const HevcSlice& c, size_t& countBit) {
    Bits b;
    b.U(c.first, 1);
    if (c.type >= 16 && c.type <= 23) b.U(0, 1);
    b.Ue(3);  // picture set
    if (!c.first) {
        if (c.dependentSegments) b.U(c.dependent, 1);
        b.U(c.address, 7);
    }
    if (!c.dependent) {
        b.U(0, int(c.extraBits));
        b.Ue(c.type >= 16 ? 2 : 1);  // I for a random-access picture, else P
        if (c.outputFlag) b.U(1, 1);
        if (c.planes) b.U(1, 2);
        countBit = b.Position();
        if (c.type != 19 && c.type != 20) b.U(c.count, int(c.orderBits));
    }
    for (const uint32_t v : {0x0000u, 0x0001u, 0x0000u, 0x5AFFu}) b.U(v, 16);
    return b.Unit(uint8_t(c.type << 1), true);
}

const HevcSlice kHevcSlices[] = {
    {"Trailing", 1, true, 0, false, 6, 0, false, false, false, 40, 30},
    // A second segment of its picture, after extra header bits and an output flag.
    {"SecondSegment", 1, false, 57, false, 8, 2, true, false, true, 200, 100},
    {"CleanRandomAccess", 21, true, 0, false, 6, 0, false, false, false, 63, 1},
    {"ColourPlanes", 0, true, 0, false, 16, 0, false, true, false, 0xFFFF, 1},
    // These carry no count: copied as they are.
    {"DependentSegment", 1, false, 9, true, 6, 0, false, false, true},
    {"Refresh", 19},
};

class RaiseHevcCountTest : public testing::TestWithParam<HevcSlice> {};

TEST_P(RaiseHevcCountTest, ReadsBackRaisedWithEveryOtherBitKept) {
    const HevcSlice& c = GetParam();
    SliceOrderCounts counts(true, {HevcSequenceSet(c)}, {HevcPictureSet(c)});
    ASSERT_EQ(counts.Range(), 1u << c.orderBits);
    size_t bit = 0;
    const std::vector<uint8_t> slice = HevcSliceUnit(c, bit);
    std::vector<uint8_t> raised;
    uint32_t count = 0;
    if (c.dependent || c.type == 19) {
        EXPECT_FALSE(counts.Read(slice.data(), slice.size(), count));
        ASSERT_TRUE(counts.Raise(slice.data(), slice.size(), 5, raised));
        EXPECT_EQ(raised, slice);
        return;
    }
    ASSERT_TRUE(counts.Read(slice.data(), slice.size(), count));
    EXPECT_EQ(count, c.count);
    ASSERT_TRUE(counts.Raise(slice.data(), slice.size(), c.delta, raised));
    ASSERT_TRUE(counts.Read(raised.data(), raised.size(), count));
    EXPECT_EQ(count, (c.count + c.delta) % (1u << c.orderBits));
    EXPECT_TRUE(Escaped(raised));
    ASSERT_GE(raised.size(), 2u);
    EXPECT_EQ(raised[0], slice[0]);
    EXPECT_EQ(raised[1], slice[1]);
    const auto beside = [&](const std::vector<uint8_t>& unit) {
        const auto rbsp = Rbsp(unit.data(), unit.size(), 2);
        std::vector<bool> out;
        for (size_t i = 0; i < rbsp.size() * 8; ++i)
            if (i < bit || i >= bit + c.orderBits) out.push_back((rbsp[i / 8] >> (7 - i % 8)) & 1);
        return out;
    };
    EXPECT_EQ(beside(raised), beside(slice));
}

INSTANTIATE_TEST_SUITE_P(Slices, RaiseHevcCountTest, testing::ValuesIn(kHevcSlices),
                         [](const auto& info) { return std::string(info.param.name); });

// Long-term pictures are named by their counts' low bits: a stream that
// allows them has no count that can be raised.
TEST(RaiseHevcCount, NoneWhereLongTermPicturesMayBeNamed) {
    const HevcSlice c{"", 1};
    SliceOrderCounts counts(true, {HevcSequenceSet(c, true)}, {HevcPictureSet(c)});
    EXPECT_EQ(counts.Range(), 0u);
    size_t bit = 0;
    const std::vector<uint8_t> slice = HevcSliceUnit(c, bit);
    uint32_t count = 0;
    std::vector<uint8_t> out;
    EXPECT_FALSE(counts.Read(slice.data(), slice.size(), count));
    EXPECT_FALSE(counts.Raise(slice.data(), slice.size(), 1, out));
}

void Append(std::vector<uint8_t>& sample, const std::vector<uint8_t>& unit) {
    for (int i = 3; i >= 0; --i) sample.push_back(uint8_t(unit.size() >> (8 * i)));
    sample.insert(sample.end(), unit.begin(), unit.end());
}

// A sample of a delimiter, the sets of a second stream it carries and two
// slices naming them: each slice raised, its length field following it,
// every other unit as it was.
TEST(RaiseCountSample, EverySliceRaisedAndItsLengthFollows) {
    SliceOrderCounts counts(false, {SequenceSet({}, 0)}, {PictureSet(0, 0)});
    const SliceSpec spec{"", {16, 16}, false, 0, 0, 0xFFF0, 0x10};
    size_t bit = 0;
    const std::vector<uint8_t> delimiter{0x09, 0xF0};
    const std::vector<uint8_t> slice = Slice(spec, bit);
    std::vector<uint8_t> sample;
    Append(sample, delimiter);
    Append(sample, SequenceSet(spec.set, 2));
    Append(sample, PictureSet(1, 2));
    Append(sample, slice);
    Append(sample, slice);
    std::vector<uint8_t> out;
    ASSERT_TRUE(counts.RaiseSample(sample.data(), sample.size(), 4, 0x10, out));
    std::vector<std::vector<uint8_t>> units;
    for (size_t at = 0; at + 4 <= out.size();) {
        const size_t n = size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3];
        ASSERT_LE(at + 4 + n, out.size());
        units.emplace_back(out.begin() + long(at + 4), out.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(units[0], delimiter);
    for (size_t i = 3; i < 5; ++i) {
        uint32_t count = 0;
        ASSERT_TRUE(counts.Read(units[i].data(), units[i].size(), count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(units[i].size(), slice.size() + 2);
    }
    uint32_t first = 0;
    ASSERT_TRUE(counts.ReadSample(out.data(), out.size(), 4, first));
    EXPECT_EQ(first, 0u);

    // A length past the sample's end: nothing raised, `out` untouched.
    std::vector<uint8_t> cut(sample.begin(), sample.end() - 3);
    const std::vector<uint8_t> before = out;
    EXPECT_FALSE(counts.RaiseSample(cut.data(), cut.size(), 4, 1, out));
    EXPECT_EQ(out, before);
}

// Counts of another type, a picture set not known, a unit that is no slice:
// nothing read, nothing raised.
TEST(RaiseCountSample, NothingRaisedWhereTheCountCannotBeRead) {
    size_t bit = 0;
    uint32_t count = 0;
    std::vector<uint8_t> out;
    SetSpec typeTwo;
    typeTwo.orderType = 2;
    SliceOrderCounts other(false, {SequenceSet(typeTwo, 2)}, {PictureSet(1, 2)});
    EXPECT_EQ(other.Range(), 0u);
    const std::vector<uint8_t> slice = Slice({"", typeTwo}, bit);
    EXPECT_FALSE(other.Read(slice.data(), slice.size(), count));
    EXPECT_FALSE(other.Raise(slice.data(), slice.size(), 1, out));

    SliceOrderCounts unnamed(false, {SequenceSet({}, 2)}, {PictureSet(0, 2)});
    const std::vector<uint8_t> named = Slice({"", {}}, bit);
    EXPECT_FALSE(unnamed.Read(named.data(), named.size(), count));
    const std::vector<uint8_t> sei{0x06, 0x05, 0x01, 0x00, 0x80};
    EXPECT_FALSE(unnamed.Raise(sei.data(), sei.size(), 1, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
