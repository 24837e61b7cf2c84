// What the walk takes for another track's sample at a place: a key that
// says something or a field that gives the sample's size, never a short key
// or none; sizes up to several times the longest seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/engine/data_samples.h"
#include "repair/engine/data_tally.h"

namespace {

struct ShapeCase {
    const char* name;
    WalkData data;
    std::string bytes;  // at the place looked at
    size_t tries;       // samples that may begin there
    uint32_t from = 0, to = 0;
    bool exact = false;
};

WalkData Keyed(const std::string& key, uint32_t smallest, uint32_t largest) {
    WalkData d;
    d.smallest = smallest;
    d.largest = largest;
    for (size_t i = 0; i < key.size(); ++i) d.key.push_back({uint8_t(i), uint8_t(key[i])});
    return d;
}

WalkData Sized(uint8_t at, uint8_t width, int32_t add, uint32_t smallest, uint32_t largest, bool text) {
    WalkData d;
    d.smallest = smallest;
    d.largest = largest;
    d.lengthAt = at;
    d.lengthWidth = width;
    d.lengthAdd = add;
    d.text = text;
    return d;
}

TEST(DataShapes, SamplesAreKnownByAKeyThatSaysSomethingOrTheirSizeField) {
    const std::string body(80, 'x');
    const ShapeCase cases[] = {
        {"no key and no field: never", Keyed("", 150, 160), body, 0},
        {"a key of two bytes: never", Keyed("GP", 150, 160), "GP" + body, 0},
        {"a key of zeros and one byte: never", Keyed(std::string("\0\0\0\x01", 4), 150, 160),
         std::string("\0\0\0\x01", 4) + body, 0},
        // Shorter than any the reference showed: down to the key's end.
        {"a key of four bytes: its end to 32 times the largest", Keyed("TLMY", 150, 160), "TLMY" + body, 1, 4,
         5120},
        {"the same key, one byte off", Keyed("TLMY", 150, 160), "TLMX" + body, 0},
        {"text behind its length: that size", Sized(0, 2, 2, 150, 160, true), std::string("\0\x30", 2) + body, 1, 50,
         50, true},
        {"text of a size up to 32 times the largest", Sized(0, 2, 2, 150, 160, true),
         std::string("\x13\xFE", 2) + body, 1, 5120, 5120, true},
        {"text longer than that", Sized(0, 2, 2, 150, 160, true), std::string("\x13\xFF", 2) + body, 0},
        {"binary where text is", Sized(0, 2, 2, 150, 160, true), std::string("\0\x30\x01", 3) + body, 0},
        {"a tag and its size", Sized(4, 4, 8, 150, 160, false), std::string("GPS5\0\0\0\xC8", 8) + body, 1, 208, 208,
         true},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DataShapes shapes({c.data});
        std::vector<DataShapes::Try> tries;
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const size_t n = std::min(c.bytes.size(), DataShapes::kHeadBytes);
        shapes.At(p, n, 100000, tries);
        ASSERT_EQ(tries.size(), c.tries);
        if (c.tries == 0) continue;
        EXPECT_EQ(tries[0].from, c.from);
        EXPECT_EQ(tries[0].to, c.to);
        EXPECT_EQ(tries[0].exact, c.exact);
    }
}

// Tracks of one shape are tried once; a sample found teaches the sizes its
// track's later samples may take: 32 times the longest seen.
TEST(DataShapes, TracksOfOneShapeAreOneAndSamplesFoundTeachSizes) {
    std::vector<WalkData> tracks(300, Keyed("TLMY", 150, 160));
    DataShapes shapes(tracks);
    std::vector<DataShapes::Try> tries;
    const std::string bytes = "TLMY" + std::string(60, 'x');
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    shapes.At(p, bytes.size(), 100000, tries);
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0].to, 5120u);
    shapes.Learn(tries[0].track, 300);
    shapes.At(p, bytes.size(), 100000, tries);
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0].to, 9600u);
    // A shorter one teaches nothing; the end of the data bounds the reach.
    shapes.Learn(tries[0].track, 200);
    shapes.At(p, bytes.size(), 1000, tries);
    EXPECT_EQ(tries[0].to, 1000u);
}

// A track's rate against the pictures: no more of its samples between two
// pictures than the reference holds, those of a track alike counting too;
// where the reference does not tell, any number.
TEST(DataTally, SamplesKeepTheirTracksRate) {
    WalkData one = Keyed("TLMY", 150, 160);
    one.perGap = 1;
    WalkData unknown = Keyed("GPMF", 150, 160);
    {
        DataTally tally({one});
        EXPECT_TRUE(tally.Room(0));
        tally.Count(0, 150, false);
        EXPECT_FALSE(tally.Room(0));
        tally.Picture();
        EXPECT_TRUE(tally.Room(0));
        EXPECT_EQ(tally.MostPerGap(), 1u);
    }
    {
        // Two tracks alike: a second sample may be the other's, a third not.
        DataTally tally({one, one});
        tally.Count(0, 150, false);
        EXPECT_TRUE(tally.Room(0));
        tally.Count(0, 150, true);
        EXPECT_FALSE(tally.Room(0));
        EXPECT_EQ(tally.MostPerGap(), 2u);
    }
    {
        // Samples a file gathers after many pictures: as many as the rate
        // gives for them, a quarter more.
        WalkData rated = one;
        rated.perPicture = 1;
        DataTally tally({rated});
        for (int i = 0; i < 8; ++i) tally.Picture();
        size_t taken = 0;
        while (tally.Room(0) && taken < 100) {
            tally.Count(0, 150, true);
            ++taken;
        }
        EXPECT_EQ(taken, 10u);
        // After one picture, one.
        tally.Picture();
        tally.Count(0, 150, false);
        EXPECT_FALSE(tally.Room(0));
    }
    {
        DataTally tally({one, unknown});
        tally.Count(1, 150, false);
        tally.Count(1, 150, false);
        EXPECT_TRUE(tally.Room(1));
        EXPECT_EQ(tally.MostPerGap(), 0u);
    }
}

}  // namespace
