// A fragmented clip with a fragment of another recording of the same camera
// in it: written over one of its own (in the middle or at its end) or
// added after its last. That fragment is named, its pictures are never
// written as the file's, and the file's pictures it replaced are counted
// lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// A second a fragment, one fragment header for both tracks, or one for each
// (`separate`: the pictures' first, then the sound's).
std::string Fragmented(const std::string& path, const std::string& source, int frames, bool separate = false) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration="
        << (frames + 2) / 25.0 << " -f lavfi -i " << source << "=size=320x240:rate=25:duration=" << (frames + 2) / 25.0
        << " -map 1:v -map 0:a -c:a aac -b:a 32k -frames:v " << frames
        << " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p "
           "-movflags +frag_keyframe+empty_moov"
        << (separate ? "+separate_moof" : "") << " -f mp4 '"
        << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

// The fragments of a file: each "moof" box and the "mdat" box after it.
struct Fragment {
    size_t moof = 0, end = 0;
};
std::vector<Fragment> Fragments(const Bytes& file) {
    std::vector<Fragment> out;
    const std::vector<TopBox> boxes = TopBoxes(file);
    for (size_t i = 0; i + 1 < boxes.size(); ++i)
        if (boxes[i].type == "moof" && boxes[i + 1].type == "mdat")
            out.push_back({size_t(boxes[i].offset), size_t(boxes[i + 1].offset + boxes[i + 1].size)});
    return out;
}

struct ForeignCase {
    const char* name;
    bool separate;  // each track in fragments of its own: a pair (pictures, sound) is taken
    // The first of the file's fragments written over (-1: the other's are
    // put in after the file's last fragment).
    int into;
    size_t lostFrom, lostTo;  // the original's pictures that may be missing
    const char* lostLine;  // a line the log holds; null: no loss is told
};

class ForeignFragmentTest : public testing::TestWithParam<ForeignCase> {};

// The other recording (20 s, its fragment numbers running far ahead of the
// file's 8 s) gives the last of its fragments (or pairs) from its ninth
// second on that fits in the space taken: its pictures are not in the
// output and none counts clean, a line names each fragment's sequence
// number and bytes, the pictures of the fragments lost are told lost, and
// every other picture of the file comes back.
TEST_P(ForeignFragmentTest, IsNamedAndItsPicturesNeitherWrittenNorCountedClean) {
    const ForeignCase& c = GetParam();
    TempDir dir;
    const std::string original = Fragmented(dir / "original.mp4", "testsrc", 200, c.separate);
    const std::string other = Fragmented(dir / "other.mp4", "testsrc", 500, c.separate);
    const std::string reference = Fragmented(dir / "reference.mp4", "testsrc", 50, c.separate);
    ASSERT_FALSE(original.empty() || other.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes foreign = ReadAll(other);
    const std::vector<Fragment> own = Fragments(damaged), theirs = Fragments(foreign);
    const size_t span = c.separate ? 2 : 1;
    ASSERT_EQ(own.size(), 8 * span);
    ASSERT_EQ(theirs.size(), 20 * span);
    // Where the other's go: in place, over the file's last fragment up to
    // the file's end (which cuts them short where they are longer), or
    // after the file's end (a cluster of the other file joined to it).
    const size_t at = c.into < 0 ? damaged.size() : own[size_t(c.into)].moof;
    const size_t space = c.into < 0 ? 0 : own[size_t(c.into) + span - 1].end - at;
    const bool last = c.into >= 0 && size_t(c.into) + span == own.size();
    size_t pick = theirs.size();
    for (size_t k = 8 * span; k + span <= theirs.size(); k += span)
        if (c.into < 0 || last || theirs[k + span - 1].end - theirs[k].moof <= space) pick = k;
    ASSERT_LT(pick, theirs.size()) << "no fragment of the other recording fits";
    const size_t from = theirs[pick].moof, to = std::min(theirs[pick + span - 1].end, from + damaged.size() - at);
    if (c.into < 0)
        damaged.insert(damaged.end(), foreign.begin() + long(from), foreign.begin() + long(theirs[pick + span - 1].end));
    else
        std::copy(foreign.begin() + long(from), foreign.begin() + long(to), damaged.begin() + long(at));
    ZeroMovieHeader(damaged);

    const std::vector<std::string> hashes = DecodedFrameHashes(original), otherHashes = DecodedFrameHashes(other);
    ASSERT_EQ(hashes.size(), 200u);
    ASSERT_EQ(otherHashes.size(), 500u);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, hashes, r);
    const std::string all = r.sink.Joined();
    ASSERT_TRUE(fs::exists(r.out)) << all;
    const std::vector<std::string> got = DecodedFrameHashes(r.out);
    const size_t theirFirst = 25 * pick / span;
    const std::set<std::string> theirPictures(otherHashes.begin() + long(theirFirst),
                                              otherHashes.begin() + long(theirFirst + 25));
    for (const std::string& h : got) EXPECT_EQ(theirPictures.count(h), 0u) << "a picture of the other recording\n" << all;
    EXPECT_LE(r.result.cleanFrames, r.exact) << all;
    for (size_t i = 0; i < hashes.size(); ++i)
        if (i < c.lostFrom || i >= c.lostTo) {
            EXPECT_NE(std::find(got.begin(), got.end(), hashes[i]), got.end()) << "picture " << i << "\n" << all;
        }
    for (size_t k = pick; k < pick + span; ++k) {
        std::ostringstream named;
        named << "a fragment of another recording, sequence number " << k + 1 << ", at bytes "
              << at + (theirs[k].moof - from) << "-";
        EXPECT_NE(all.find(named.str()), std::string::npos) << named.str() << "\n" << all;
    }
    if (c.lostLine) {
        EXPECT_NE(all.find(c.lostLine), std::string::npos) << all;
    } else {
        EXPECT_EQ(all.find(" lost about "), std::string::npos) << all;
    }
}

const ForeignCase kForeignCases[] = {
    // Fragment 5 (pictures 100-124) written over in place; the groups
    // before and two after it come back whole.
    {"OneInPlace", false, 4, 100, 150, "video track lost about"},
    // The pictures' fragment of second 5 and the sound's after it, over the
    // file's pair as far as it reaches: two fragment headers in a row whose
    // numbers both lie ahead.
    {"PairInPlace", true, 8, 100, 125, "video track lost about 25 pictures"},
    // At the end: over the last fragment (pictures 175-199) and what
    // follows it up to the file's end, or after the file's end (past the
    // box that closes it: nothing of the file was lost). Nothing after the
    // bytes tells whether they held pictures of the file's own: how many
    // they could have held is told, not a count.
    {"OneOverTheLast", false, 7, 175, 200, "video track may have lost up to"},
    {"OneAfterTheLast", false, -1, 0, 0, nullptr},
    {"PairOverTheLast", true, 14, 175, 200, "video track may have lost up to"},
    {"PairAfterTheLast", true, -1, 0, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, ForeignFragmentTest, testing::ValuesIn(kForeignCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
