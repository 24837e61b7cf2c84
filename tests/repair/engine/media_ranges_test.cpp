#include "repair/engine/media_ranges.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/mp4_files.h"
#include "repair/engine/fragment_times.h"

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
        // Bytes put into the media data, its size left as it was: the media
        // runs on past the size stated, a zeroed movie header after it.
        {"media data longer than its size", Cat({ftyp, mdatA, Filled(40, 5), zeroedMoov}), {{24, 164, true, false}}},
        // ... where the size stated ends at a unit's length, whose first
        // bytes are zeros; a longer zero run is no length.
        {"longer, from a length's zeros", Cat({ftyp, mdatA, Filled(2, 0), Filled(38, 5), zeroedMoov}),
         {{24, 164, true, false}}},
        {"longer, after zeros no length holds", Cat({ftyp, mdatA, Filled(4, 0), Filled(36, 5), zeroedMoov}),
         {{24, 124, true, false}, {128, 164, false, false}}},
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

namespace {

// A fragment header of one track per entry of `tracks`: each with its
// decode time and its samples' sizes (in the run, or one default size in
// the track fragment header where `defaultSize` is set).
struct TrackRun {
    std::vector<uint32_t> sizes;
    uint32_t defaultSize = 0;
    uint32_t count = 0;  // > 0: the count the run claims instead
    uint32_t track = 1;
    uint32_t duration = 0;  // > 0: each sample's, the track fragment header's default
};

// With `sequence` not below 0, a fragment header box stating it first.
Bytes Moof(const std::vector<TrackRun>& tracks, uint64_t decodeTime, int64_t sequence = -1) {
    Bytes trafs;
    if (sequence >= 0) {
        Bytes mfhd;
        PutBE32(mfhd, 0);
        PutBE32(mfhd, uint32_t(sequence));
        trafs = Mp4Box("mfhd", mfhd);
    }
    for (const TrackRun& t : tracks) {
        Bytes tfhd;
        // Default base is the moof.
        PutBE32(tfhd, 0x020000u | (t.defaultSize ? 0x10u : 0u) | (t.duration ? 0x8u : 0u));
        PutBE32(tfhd, t.track);
        if (t.duration) PutBE32(tfhd, t.duration);
        if (t.defaultSize) PutBE32(tfhd, t.defaultSize);
        Bytes tfdt;
        PutBE32(tfdt, 0x01000000u);
        PutBE64(tfdt, decodeTime);
        Bytes trun;
        PutBE32(trun, t.defaultSize ? 0u : 0x200u);
        PutBE32(trun, t.count ? t.count : uint32_t(t.sizes.size()));
        if (!t.defaultSize)
            for (uint32_t s : t.sizes) PutBE32(trun, s);
        trafs = Cat({trafs, Mp4Box("traf", Cat({Mp4Box("tfhd", tfhd), Mp4Box("tfdt", tfdt), Mp4Box("trun", trun)}))});
    }
    return Mp4Box("moof", trafs);
}

// A fragment header that lists one track's samples filling the media data
// box after it tells their count, the first one's size and their decode
// time; one that lists two tracks, sizes that do not fill the box, a count
// beyond the box or a box between tells nothing.
TEST(MediaRanges, FragmentHeaderOfOneTrack) {
    const Bytes mdat = Mp4Box("mdat", Filled(100, 1));
    struct Case {
        const char* name;
        Bytes file;
        uint32_t first, count;
        int64_t time;
    } cases[] = {
        {"sizes in the run", Cat({Moof({{{40, 35, 25}}}, 9000), mdat}), 40, 3, 9000},
        {"one default size", Cat({Moof({{{0, 0, 0, 0}, 25}}, 8192), mdat}), 25, 4, 8192},
        {"sizes short of the box", Cat({Moof({{{40, 35}}}, 0), mdat}), 0, 2, 0},
        {"two tracks", Cat({Moof({{{40, 35, 25}}, {{10}}}, 0), mdat}), 0, 0, -1},
        {"a count beyond the run", Cat({Moof({{{40, 35, 25}, 0, 1000000}}, 0), mdat}), 0, 0, 0},
        {"a box between", Cat({Moof({{{40, 35, 25}}}, 0), Mp4Box("free", Filled(4, 0)), mdat}), 0, 0, -1},
    };
    for (const Case& c : cases) {
        const auto ranges = MediaRanges(c.file.data(), c.file.size());
        ASSERT_EQ(ranges.size(), 1u) << c.name;
        EXPECT_EQ(ranges[0].oneTrackFirst, c.first) << c.name;
        if (c.first > 0) {
            EXPECT_EQ(ranges[0].oneTrackCount, c.count) << c.name;
            EXPECT_EQ(ranges[0].oneTrackTime, c.time) << c.name;
        }
    }
}

// A fragment whose sequence number or decode time does not lie between
// those of the fragments around it is another recording's; a gap in the
// numbers (fragments lost) is not, where the bytes between could hold the
// fragments skipped, or where the decode time continues. Tracks in
// fragments of their own keep their own times; another recording's may
// stand in for several fragments. At the end, a fragment whose number skips
// ahead with no room for those skipped is another recording's, and so is any
// after the box that closes the file. One whose number follows the file's
// is the file's own whatever its time says (one field wrong).
TEST(MediaRanges, FragmentsOfAnotherRecording) {
    struct Fragment {
        int64_t sequence;
        uint64_t time;
        uint32_t track = 1;
        size_t room = 0;        // zeros before it, in fragments
        uint32_t duration = 0;  // of each of its three samples, stated
        bool closed = false;    // the box that closes a file before it
    };
    struct Case {
        const char* name;
        std::vector<Fragment> fragments;
        std::vector<bool> foreign;
    } cases[] = {
        {"in order", {{1, 0}, {2, 1000}, {3, 2000}, {4, 3000}}, {false, false, false, false}},
        {"fragments lost between", {{1, 0}, {2, 1000}, {5, 4000, 1, 2}, {6, 5000}}, {false, false, false, false}},
        {"numbers skipped, too little room for them", {{1, 0}, {2, 1000}, {6, 5000, 1, 1}, {7, 6000}},
         {false, false, true, true}},
        {"numbers skipped, the time continues", {{1, 0, 1, 0, 10}, {2, 30, 1, 0, 10}, {5, 60, 1, 0, 10}},
         {false, false, false}},
        {"the last lies ahead, nothing between", {{1, 0}, {2, 1000}, {3, 2000}, {100, 99000}}, {false, false, false, true}},
        {"the last two lie ahead, nothing between", {{1, 0}, {2, 1000}, {3, 2000}, {100, 99000}, {101, 100000}},
         {false, false, false, true, true}},
        {"the last's number follows, its time does not", {{1, 0, 1, 0, 10}, {2, 30, 1, 0, 10}, {3, 99000, 1, 0, 10}},
         {false, false, false}},
        {"the last's number follows, its time short of the durations stated", {{1, 0, 1, 0, 10}, {2, 30, 1, 0, 10}, {3, 40, 1, 0, 10}},
         {false, false, false}},
        {"after the box that closes the file, number and time following",
         {{1, 0, 1, 0, 10}, {2, 30, 1, 0, 10}, {3, 60, 1, 0, 10, true}}, {false, false, true}},
        {"a pair ahead at the end, one per track",
         {{9, 3000, 1}, {10, 3000, 2}, {11, 4000, 1}, {12, 4000, 2}, {33, 16000, 1}, {34, 16000, 2}},
         {false, false, false, false, true, true}},
        {"a later number in place", {{3, 2000}, {4, 3000}, {100, 99000}, {6, 5000}, {7, 6000}},
         {false, false, true, false, false}},
        {"an earlier number in place", {{30, 2000}, {31, 3000}, {2, 1000}, {33, 5000}}, {false, false, true, false}},
        {"the number follows, the time does not", {{3, 2000}, {4, 3000}, {5, 99000}, {6, 5000}},
         {false, false, false, false}},
        {"the last goes back", {{3, 2000}, {4, 3000}, {5, 4000}, {2, 1000}}, {false, false, false, true}},
        {"the first lies ahead", {{50, 2000}, {4, 3000}, {5, 4000}, {6, 5000}}, {true, false, false, false}},
        {"a pair in place, one per track, the picture fragment after it lost",
         {{9, 3000, 1}, {10, 3000, 2}, {33, 16000, 1}, {34, 16000, 2}, {12, 4000, 2}, {13, 5000, 1}, {14, 5000, 2}},
         {false, false, true, true, false, false, false}},
        {"a number between, its track's time ahead",
         {{3, 2000, 1}, {4, 2000, 2}, {5, 99000, 1}, {6, 3000, 2}, {7, 4000, 1}, {8, 4000, 2}},
         {false, false, false, false, false, false}},
        {"a number between, its time behind", {{1, 0, 1, 0, 10}, {2, 30, 1, 0, 10}, {3, 30, 1, 0, 10}, {4, 90, 1, 0, 10}},
         {false, false, false, false}},
        {"three in place", {{1, 0}, {2, 1000}, {40, 9000}, {41, 10000}, {42, 11000}, {6, 5000}, {7, 6000}, {8, 7000}, {9, 8000}},
         {false, false, true, true, true, false, false, false, false}},
        // Another recording from its start over the file's from its fourth
        // fragment on: its numbers run past the file's last.
        {"another recording from its start, numbers past the file's",
         {{1, 0}, {2, 1000}, {3, 2000}, {1, 0}, {2, 1000}, {3, 2000}, {4, 3000}, {5, 4000}},
         {false, false, false, true, true, true, true, true}},
        {"another recording's first alone, then the file's own",
         {{1, 0}, {2, 1000}, {1, 0}, {3, 2000}, {4, 3000}}, {false, false, true, false, false}},
    };
    const Bytes mdat = Mp4Box("mdat", Filled(100, 1));
    for (const Case& c : cases) {
        Bytes file;
        for (const Fragment& f : c.fragments) {
            const Bytes fragment = Cat({Moof({{{40, 35, 25}, 0, 0, f.track, f.duration}}, f.time, f.sequence), mdat});
            const Bytes close = f.closed ? Mp4Box("mfra", Mp4Box("mfro", Filled(8, 0))) : Bytes();
            file = Cat({file, Filled(f.room * fragment.size(), 0), close, fragment});
        }
        const auto ranges = MediaRanges(file.data(), file.size());
        ASSERT_EQ(ranges.size(), c.fragments.size()) << c.name;
        for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].sequence, c.fragments[i].sequence) << c.name;
        EXPECT_EQ(ForeignFragments(ranges), c.foreign) << c.name;
    }
}

// Another recording's fragment written over a fragment's media data from
// one of its samples on: the file's bytes end at its header, which is read
// as a fragment of its own, and it and the one after it are another's.
TEST(MediaRanges, FragmentInsideAnotherFragmentsData) {
    const Bytes mdat = Mp4Box("mdat", Filled(100, 1));
    auto fragment = [&](int64_t sequence, uint64_t time) { return Cat({Moof({{{40, 35, 25}}}, time, sequence), mdat}); };
    const Bytes head = Cat({fragment(1, 0), fragment(2, 1000)});
    const Bytes third = Moof({{{40, 35, 25}}}, 2000, 3);
    const Bytes theirs = fragment(1, 0);
    Bytes file = Cat({head, third, Mp4Box("mdat", Cat({Filled(40, 1), theirs}))});
    const size_t inside = head.size() + third.size() + 8 + 40;
    file = Cat({file, fragment(2, 1000)});
    const auto ranges = MediaRanges(file.data(), file.size());
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[2].end, inside);
    EXPECT_EQ(ranges[3].fragmentAt, inside);
    EXPECT_EQ(ranges[3].sequence, 1);
    EXPECT_EQ(ranges[3].end, inside + theirs.size());
    EXPECT_EQ(ForeignFragments(ranges), (std::vector<bool>{false, false, false, true, true}));
    // Bytes that only spell the type are the fragment's own.
    Bytes spelled = Cat({head, third, Mp4Box("mdat", Cat({Filled(40, 1), Bytes{0, 0, 0, 16, 'm', 'o', 'o', 'f'}, Filled(52, 1)}))});
    const auto own = MediaRanges(spelled.data(), spelled.size());
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[2].end, spelled.size());
}

// Own fragments whose numbers follow one another, each listing its
// samples' durations, tell each other's decode times: one that disagrees
// with most of its run (or does not read) is mended and said; a run whose
// times have no majority is not known. Numbers that skip, and runs that
// state no durations, tell nothing across them.
TEST(MediaRanges, OwnFragmentTimesMendedFromTheDurationsAroundThem) {
    constexpr uint64_t kUnread = 0xFF00000000000000ull;
    struct Fragment {
        int64_t sequence;
        uint64_t time;
        uint32_t duration = 10;  // of each of its three samples; 0: not stated
        size_t room = 0;         // fragments of zeros before it
    };
    struct Case {
        const char* name;
        std::vector<Fragment> fragments;
        std::vector<int64_t> times;  // each fragment's decode time afterwards
        size_t mended;
    } cases[] = {
        {"in order", {{1, 0}, {2, 30}, {3, 60}}, {0, 30, 60}, 0},
        {"one behind in the middle", {{1, 0}, {2, 30}, {3, 30}, {4, 90}}, {0, 30, 60, 90}, 1},
        {"one ahead at the end", {{1, 0}, {2, 30}, {3, 99000}}, {0, 30, 60}, 1},
        {"one that does not read", {{1, 0}, {2, 30}, {3, kUnread}, {4, 90}}, {0, 30, 60, 90}, 1},
        {"the first wrong", {{1, 500}, {2, 30}, {3, 60}}, {0, 30, 60}, 1},
        {"after fragments lost, the first of the run wrong",
         {{1, 0}, {2, 30}, {4, 30, 10, 1}, {5, 120}, {6, 150}}, {0, 30, 90, 120, 150}, 1},
        {"after fragments lost, two that disagree", {{1, 0}, {2, 30}, {4, 30, 10, 1}, {5, 120}}, {0, 30, -1, -1}, 2},
        {"numbers that skip tell nothing", {{1, 0}, {2, 30}, {4, 999, 10, 1}}, {0, 30, 999}, 0},
        {"no durations stated", {{1, 0, 0}, {2, 30, 0}, {3, 999, 0}}, {0, 30, 999}, 0},
    };
    const Bytes mdat = Mp4Box("mdat", Filled(100, 1));
    for (const Case& c : cases) {
        Bytes file;
        for (const Fragment& f : c.fragments) {
            const Bytes fragment = Cat({Moof({{{40, 35, 25}, 0, 0, 1, f.duration}}, f.time, f.sequence), mdat});
            file = Cat({file, Filled(f.room * fragment.size(), 0), fragment});
        }
        auto ranges = MediaRanges(file.data(), file.size());
        ASSERT_EQ(ranges.size(), c.fragments.size()) << c.name;
        const std::vector<bool> foreign = ForeignFragments(ranges);
        EXPECT_EQ(foreign, std::vector<bool>(ranges.size(), false)) << c.name;
        const std::vector<MendedTime> mended = MendFragmentTimes(ranges, foreign, file.data(), file.size());
        EXPECT_EQ(mended.size(), c.mended) << c.name;
        for (size_t i = 0; i < ranges.size(); ++i) {
            ASSERT_EQ(ranges[i].runs.size(), 1u) << c.name;
            EXPECT_EQ(ranges[i].runs[0].decode, c.times[i]) << c.name << ", fragment " << i;
            EXPECT_EQ(ranges[i].oneTrackTime, c.times[i]) << c.name << ", fragment " << i;
        }
        const std::vector<std::string> lines = MendedTimeLines(mended, ranges, "f.mp4", 12);
        ASSERT_EQ(lines.size(), c.mended) << c.name;
        for (const std::string& line : lines) EXPECT_NE(line.find("decode time (tfdt)"), std::string::npos) << line;
    }
}

}  // namespace
