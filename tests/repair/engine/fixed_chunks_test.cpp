// Runs of fixed-size sound chunks between pictures: a run ends where a
// picture or another track's sample begins, and never passes over the start
// of one, whichever of the reference's chunk sizes is tried first.
#include <gtest/gtest.h>

#include <set>

#include "repair/engine/fixed_chunks.h"

namespace {

// Places where pictures and samples begin, and nothing else reads.
class Places : public WalkPlaces {
public:
    Places(std::set<size_t> pictures, std::set<size_t> samples, size_t size)
        : pictures_(std::move(pictures)), samples_(std::move(samples)), bytes_(size, 0x11) {}
    const uint8_t* SoundBytes(size_t at, size_t n) override {
        (void)n;
        return bytes_.data() + at;
    }
    bool PictureAt(size_t q) override { return pictures_.count(q) > 0; }
    size_t NextPictureStart(size_t q, size_t limit) override {
        const auto it = pictures_.lower_bound(q);
        return it != pictures_.end() && *it < limit ? *it : limit;
    }
    bool SampleAt(size_t q) override { return samples_.count(q) > 0; }
    bool UnitAt(size_t q) override { return PictureAt(q); }
    bool CutUnitAt(size_t) override { return false; }
    bool SampleShapeAt(size_t q) override { return SampleAt(q); }
    size_t NonZeroFrom(size_t q, size_t) override { return q; }
    bool BorderAt(size_t) override { return false; }
    bool OtherFrameAt(size_t, size_t) override { return false; }
    bool Halted() override { return false; }
    bool HaltSeen() const override { return false; }

private:
    std::set<size_t> pictures_, samples_;
    std::vector<uint8_t> bytes_;
};

struct RunCase {
    const char* name;
    std::set<size_t> pictures, samples;
    size_t next;                  // where the run from 0 ends
    std::vector<uint32_t> sizes;  // its chunks
};

TEST(FixedChunkRuns, EndAtThePictureOrSampleThatFollowsWhateverSizeIsTriedFirst) {
    // 16-bit stereo, chunks of two packets most often, of one now and then.
    const RunCase cases[] = {
        // A picture whose size is an odd multiple of the one-packet chunk
        // begins inside the larger chunk and ends on its grid: the run of
        // larger chunks would swallow it whole.
        {"picture inside the first larger chunk, ending on its grid", {4096, 40960}, {}, 4096, {4096}},
        {"picture inside the first larger chunk, a sample after it", {4096}, {40960}, 4096, {4096}},
        {"two packets, then a picture", {8192, 50000}, {}, 8192, {8192}},
        {"three packets, then a picture", {12288, 50000}, {}, 12288, {4096, 4096, 4096}},
        {"two packets, then a sample", {50000}, {8192}, 8192, {8192}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Places places(c.pictures, c.samples, 65536);
        FixedChunks chunks(places, 65536, 4, {8192, 4096}, FixedSound::S16LE, 65536);
        size_t next = 0;
        std::vector<uint32_t> sizes;
        uint64_t leftOut = 0;
        ASSERT_TRUE(chunks.Run(0, next, sizes, leftOut));
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(leftOut, 0u);
    }
}

}  // namespace
