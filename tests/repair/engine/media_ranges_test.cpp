#include "repair/engine/media_ranges.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/mp4_files.h"

using namespace fixtures;

namespace {

struct Range {
    size_t begin, end;
    bool box, clipped;
    bool operator==(const Range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.begin << ", " << r.end << ")" << (r.box ? " box" : " loose") << (r.clipped ? " clipped" : "");
}

std::vector<Range> RangesOf(const Bytes& file) {
    std::vector<Range> out;
    for (const auto& r : MediaRanges(file.data(), file.size())) out.push_back({r.begin, r.end, r.box, r.clipped});
    return out;
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

struct RangesCase {
    const char* name;
    Bytes file;
    std::vector<Range> ranges;
};

// Every media data box is found, fragment headers and other boxes are
// stepped over, and bytes behind a header that does not read are kept up to
// the next box, zero runs left out.
TEST(MediaRanges, EveryMediaDataBoxAndTheBytesWhereBoxesBreak) {
    const Bytes ftyp = Mp4Box("ftyp", Filled(8, 0));      // 16 bytes
    const Bytes moof = Mp4Box("moof", Filled(40, 7));     // 48 bytes
    const Bytes mdatA = Mp4Box("mdat", Filled(100, 1));   // 108 bytes
    const Bytes mdatB = Mp4Box("mdat", Filled(50, 2));    // 58 bytes
    const Bytes moov = Mp4Box("moov", Filled(30, 3));     // 38 bytes
    Bytes zeroedMoov = Filled(38, 0);
    Bytes overwritten = moof;  // a fragment header whose size field is lost
    for (int i = 0; i < 8; ++i) overwritten[size_t(i)] = uint8_t(0xA5 + i);
    Bytes large = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    PutBE64(large, 16 + 20);
    large.insert(large.end(), 20, 9);
    Bytes unsized = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    unsized.insert(unsized.end(), 30, 4);
    Bytes cut = mdatA;
    cut.resize(60);

    const RangesCase cases[] = {
        {"fragments", Cat({ftyp, moov, moof, mdatA, moof, mdatB}),
         {{16 + 38 + 48 + 8, 16 + 38 + 48 + 108, true, false}, {16 + 38 + 48 + 108 + 48 + 8, 16 + 38 + 48 + 108 + 48 + 58, true, false}}},
        {"zeroed movie header before the fragments", Cat({ftyp, zeroedMoov, moof, mdatA}),
         {{16 + 38 + 48 + 8, 16 + 38 + 48 + 108, true, false}}},
        {"zeroed movie header at the end", Cat({ftyp, mdatA, zeroedMoov}), {{24, 124, true, false}}},
        {"overwritten fragment header", Cat({ftyp, moof, mdatA, overwritten, mdatB}),
         {{16 + 48 + 8, 16 + 48 + 108, true, false}, {172, 172 + 48, false, false}, {172 + 48 + 8, 172 + 48 + 58, true, false}}},
        {"media data cut short", Cat({ftyp, cut}), {{24, 76, true, true}}},
        {"64-bit size", Cat({ftyp, large}), {{32, 52, true, false}}},
        {"size to the end", Cat({ftyp, unsized}), {{24, 54, true, false}}},
        {"no boxes", Filled(64, 0x11), {{0, 64, false, false}}},
        {"zeros", Filled(64, 0), {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RangesOf(c.file), c.ranges);
    }
}

}  // namespace

namespace {

// Long zero runs are crossed quickly and a stop ends the search: what was
// found before it is returned.
TEST(MediaRanges, ZeroRunsAndStop) {
    Bytes file = Cat({Mp4Box("ftyp", Bytes(8, 0)), Mp4Box("mdat", Bytes(100, 1))});
    const size_t zerosAt = file.size();
    file.resize(zerosAt + (3 << 20), 0);
    const Bytes moof = Mp4Box("moof", Bytes(40, 7)), mdat = Mp4Box("mdat", Bytes(50, 2));
    file.insert(file.end(), moof.begin(), moof.end());
    file.insert(file.end(), mdat.begin(), mdat.end());
    const size_t last = zerosAt + (3 << 20) + moof.size() + 8;
    EXPECT_EQ(RangesOf(file), (std::vector<Range>{{24, 124, true, false}, {last, last + 50, true, false}}));

    std::atomic<int32_t> stop{1};
    const auto stopped = MediaRanges(file.data(), file.size(), &stop);
    EXPECT_TRUE(stopped.empty());
}

}  // namespace
