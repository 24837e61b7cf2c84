// A byte of the card belongs to one export at most: a file that lies whole on
// the card keeps its bytes, and a rebuilt file whose samples point into them
// names what it loses there.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "camera/engine/camera_owned_ranges.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

// A deleted MOV whose head a live file was written over, camsalv's deep
// method (recsalv's in the recorder tests).
TEST(CameraByteOwners, DeletedClipUnderALiveFileExportsNoByteOfIt) {
    CardTask t(34 << 20);
    ExpectHeadUnderALiveFileExportsNoByteOfIt(t);
}

TEST(CameraByteOwners, SoundUnderALiveFileKeepsTheDeletedClipBelowTheTopClass) {
    const struct {
        const char* name;
        uint8_t method;
        bool moovFirst;
    } rows[] = {
        {"deep method, header last", 16, false},
        {"deep method, header first", 16, true},
        {"fast method, header last", 1, false},
        {"fast method, header first", 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CardTask t(34 << 20, true);
        ExpectSoundUnderALiveFileLowersTheGrade(t, row.moovFirst, row.method);
    }
}

// The ranges of two files whole on the card, looked up by overlap: a range
// that shares its start with another, lies inside it or straddles a look-up's
// start or end is seen, and no owner's own range is another's.
TEST(CameraByteOwners, OwnedRangesAreFoundByOverlap) {
    using Parts = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        const char* name;
        OwnedRanges::Range first, second;
        uint64_t from, to, self;
        Parts others;
    } cases[] = {
        {"same start, past the shorter one", {100, 200, 1}, {100, 150, 2}, 160, 180, 3, {{160, 180}}},
        {"same start, the longer one's own look-up", {100, 200, 1}, {100, 150, 2}, 50, 250, 1, {{100, 150}}},
        {"one inside the other, past the inner one", {0, 1000, 1}, {100, 200, 2}, 300, 400, 3, {{300, 400}}},
        {"one inside the other, seen from the outer", {0, 1000, 1}, {100, 200, 2}, 50, 250, 1, {{100, 200}}},
        {"one inside the other, seen from the inner", {0, 1000, 1}, {100, 200, 2}, 150, 1200, 2, {{150, 1000}}},
        {"straddling the start", {100, 200, 1}, {500, 600, 2}, 50, 150, 3, {{100, 150}}},
        {"straddling the end", {100, 200, 1}, {500, 600, 2}, 150, 250, 3, {{150, 200}}},
        {"overlapping each other, joined", {100, 200, 1}, {150, 300, 2}, 0, 400, 3, {{100, 300}}},
        {"disjoint, a look-up between them", {100, 200, 1}, {300, 400, 2}, 200, 300, 3, {}},
        {"disjoint, a look-up over both", {100, 200, 1}, {300, 400, 2}, 0, 500, 3, {{100, 200}, {300, 400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either order of adding gives the same answer.
        for (const bool swapped : {false, true}) {
            OwnedRanges owned;
            const OwnedRanges::Range& a = swapped ? c.second : c.first;
            const OwnedRanges::Range& b = swapped ? c.first : c.second;
            owned.Add(a.from, a.to, a.owner);
            owned.Add(b.from, b.to, b.owner);
            EXPECT_EQ(owned.OthersIn(c.from, c.to, c.self), c.others);
            std::vector<OwnedRanges::Range> seen;
            owned.ForEachOverlap(c.from, c.to, [&](const OwnedRanges::Range& r) { seen.push_back(r); });
            std::vector<OwnedRanges::Range> expected;
            for (const auto& r : {c.first, c.second})
                if (r.from < c.to && r.to > c.from) expected.push_back(r);
            std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
                return x.from != y.from ? x.from < y.from : x.to < y.to;
            });
            EXPECT_EQ(seen, expected);
        }
    }
}
