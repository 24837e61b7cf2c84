// A byte of the card belongs to one export at most: a file that lies whole on
// the card keeps its bytes, and a rebuilt file whose samples point into them
// names what it loses there.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

namespace {

// 64-byte pieces of `from`, one each 4 KiB, that lie nowhere in `other` and
// hold at least 24 different bytes: a stretch of `from` that `other` cannot hold by chance.
std::vector<Bytes> TellingPieces(const Bytes& from, const Bytes& other) {
    std::vector<Bytes> pieces;
    for (size_t at = 1000; at + 64 <= from.size(); at += 4096) {
        Bytes p(from.begin() + long(at), from.begin() + long(at + 64));
        if (std::set<uint8_t>(p.begin(), p.end()).size() < 24) continue;
        if (std::search(other.begin(), other.end(), p.begin(), p.end()) != other.end()) continue;
        pieces.push_back(std::move(p));
    }
    return pieces;
}

size_t PiecesIn(const std::vector<Bytes>& pieces, const Bytes& file) {
    size_t n = 0;
    for (const Bytes& p : pieces) n += std::search(file.begin(), file.end(), p.begin(), p.end()) != file.end();
    return n;
}

}  // namespace

// Two deleted clips written at once, their clusters interleaved in runs, fast
// method: each file's header lists its samples as if it lay whole, so past
// its first run its places hold the other clip's bytes. Each export holds no
// piece of the other clip, and names every picture it does not show as
// recorded. H.264 with sound, H.265 with B-frames, H.264 in runs of 32 KiB.
TEST(CameraByteOwners, FastExportsOfClipsWrittenAtOnceHoldNoByteOfEachOther) {
    const struct {
        const char* what;
        Codec codec;
        int bFrames;
        uint64_t run;
    } cards[] = {
        {"H.264, sound, 128 KiB runs", Codec::H264, 0, 128 << 10},
        {"H.265, B-frames, 128 KiB runs", Codec::H265, 2, 128 << 10},
        {"H.264, B-frames, 32 KiB runs", Codec::H264, 2, 32 << 10},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string clips[] = {dir / "A.MP4", dir / "B.MP4"};
        ASSERT_TRUE(fixtures::MakeCameraClip(
            {.codec = c.codec, .sound = true, .bFrames = c.bFrames, .frames = 100, .width = 160, .height = 120}, clips[0]));
        ASSERT_TRUE(fixtures::MakeCameraClip(
            {.codec = c.codec, .bFrames = c.bFrames, .frames = 125, .width = 160, .height = 120, .noise = 16}, clips[1]));
        const Bytes bytes[] = {fixtures::ReadAll(clips[0]), fixtures::ReadAll(clips[1])};
        const std::vector<Bytes> pieces[] = {TellingPieces(bytes[0], bytes[1]), TellingPieces(bytes[1], bytes[0])};
        ASSERT_GT(pieces[0].size(), 4u);
        ASSERT_GT(pieces[1].size(), 4u);
        size_t pictures[2];
        for (int k = 0; k < 2; ++k) pictures[k] = fixtures::VideoFrameMd5OneThread(clips[k]).size();
        constexpr int64_t kCard = 34 << 20;
        CardTask t(kCard);
        fixtures::FatCard fat(t.imagePath, kCard);
        ASSERT_TRUE(fat.ok());
        const uint64_t end = fat.WriteInterleaved(fat.DataStart() + (1 << 20), bytes[0], bytes[1], c.run);
        t.New(1, c.codec, fat.ClusterSize());
        t.engine->task.length = end + (1 << 20);
        bool exported[2] = {false, false};
        for (const auto& f : t.Run()) {
            if (f.fileClass == 1) continue;
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            std::set<size_t> wrong[2];
            for (int k = 0; k < 2; ++k) wrong[k] = WrongPictures(clips[k], path);
            const int k = pictures[0] - wrong[0].size() >= pictures[1] - wrong[1].size() ? 0 : 1;
            exported[k] = true;
            SCOPED_TRACE(clips[k]);
            EXPECT_EQ(PiecesIn(pieces[1 - k], fixtures::ReadAll(path)), 0u);
            if (wrong[k].empty()) continue;
            const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
            ASSERT_EQ(lines.size(), 1u);
            const std::set<size_t> said = NamedPictures(lines[0]);
            for (const size_t w : wrong[k]) EXPECT_TRUE(said.count(w)) << "picture " << w << " not named";
        }
        EXPECT_TRUE(exported[0] && exported[1]);
    }
}
