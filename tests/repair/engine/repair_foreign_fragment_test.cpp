// A fragmented clip one of whose fragments was overwritten in place by a
// fragment of another recording of the same camera: that fragment is named,
// its pictures are never written as the file's, and the file's pictures it
// replaced are counted lost.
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

// Repairs `damaged` (written into `dir`) from `reference` and checks what
// the other recording's pictures from `theirFirst` (25 of them) left: none
// of them written, the clean count within the exact pictures, and every
// picture of `original` outside [lostFrom, lostTo) back. The log.
std::string RepairAndCheck(const TempDir& dir, const Bytes& damaged, const std::string& original,
                           const std::string& other, const std::string& reference, size_t theirFirst, size_t lostFrom,
                           size_t lostTo) {
    const std::string path = dir / "damaged.mp4";
    WriteAll(path, damaged);
    CollectingSink sink;
    CRepairJob job;
    job.FrameWindow = &sink;
    const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMp4, {path}), ListOf(kRepairMp4, {reference}));
    const std::string out = dir / "damaged_repaired.mp4";
    const std::string all = sink.Joined();
    EXPECT_TRUE(fs::exists(out)) << all;
    if (!fs::exists(out)) return all;
    const std::vector<std::string> hashes = DecodedFrameHashes(original), got = DecodedFrameHashes(out);
    const std::vector<std::string> otherHashes = DecodedFrameHashes(other);
    EXPECT_EQ(hashes.size(), 200u);
    EXPECT_EQ(otherHashes.size(), 500u);
    if (otherHashes.size() < theirFirst + 25) return all;
    const std::set<std::string> theirPictures(otherHashes.begin() + long(theirFirst),
                                              otherHashes.begin() + long(theirFirst + 25));
    for (const std::string& h : got) EXPECT_EQ(theirPictures.count(h), 0u) << "a picture of the other recording\n" << all;
    EXPECT_LE(result.cleanFrames, FramesOfOriginal(out, hashes)) << all;
    for (size_t i = 0; i < hashes.size(); ++i)
        if (i < lostFrom || i >= lostTo) {
            EXPECT_NE(std::find(got.begin(), got.end(), hashes[i]), got.end()) << "picture " << i << "\n" << all;
        }
    return all;
}

// Fragment 5 of a clip (sequence number 5, pictures 100-124) overwritten in
// place by a later fragment of another recording with the same settings,
// whose counter shows other times: its pictures are not in the output and
// none counts clean, a line names its sequence number and bytes, and the
// pictures of the fragment lost are told lost; the fragments around it come
// back.
TEST(ForeignFragment, IsNamedAndItsPicturesNeitherWrittenNorCountedClean) {
    TempDir dir;
    const std::string original = Fragmented(dir / "original.mp4", "testsrc", 200);
    const std::string other = Fragmented(dir / "other.mp4", "testsrc", 500);
    const std::string reference = Fragmented(dir / "reference.mp4", "testsrc", 50);
    ASSERT_FALSE(original.empty() || other.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes foreign = ReadAll(other);
    const std::vector<Fragment> own = Fragments(damaged), theirs = Fragments(foreign);
    ASSERT_EQ(own.size(), 8u);
    ASSERT_EQ(theirs.size(), 20u);
    const Fragment& into = own[4];
    // The last of the other's fragments that fits in place of this one.
    size_t pick = theirs.size();
    for (size_t k = 8; k + 1 < theirs.size(); ++k)
        if (theirs[k].end - theirs[k].moof <= into.end - into.moof) pick = k;
    ASSERT_LT(pick, theirs.size()) << "no fragment of the other recording fits";
    const Fragment& from = theirs[pick];
    std::copy(foreign.begin() + long(from.moof), foreign.begin() + long(from.end), damaged.begin() + long(into.moof));
    ZeroMovieHeader(damaged);
    // The groups before and two after it come back whole.
    const std::string all = RepairAndCheck(dir, damaged, original, other, reference, 25 * pick, 100, 150);
    std::ostringstream named;
    named << "a fragment of another recording, sequence number " << pick + 1 << ", at bytes " << into.moof << "-";
    EXPECT_NE(all.find(named.str()), std::string::npos) << all;
    EXPECT_NE(all.find("video track lost about"), std::string::npos) << all;
}

// Fragments of each track apart: the pictures' fragment of second 5 and the
// sound's after it overwritten by another recording's pair (two fragment
// headers in a row whose numbers both lie ahead), over the file's pair as
// far as it reaches: neither is taken as the file's.
TEST(ForeignFragment, PairOfTrackFragmentsIsNamed) {
    TempDir dir;
    const std::string original = Fragmented(dir / "original.mp4", "testsrc", 200, true);
    const std::string other = Fragmented(dir / "other.mp4", "testsrc", 500, true);
    const std::string reference = Fragmented(dir / "reference.mp4", "testsrc", 50, true);
    ASSERT_FALSE(original.empty() || other.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes foreign = ReadAll(other);
    const std::vector<Fragment> own = Fragments(damaged), theirs = Fragments(foreign);
    ASSERT_EQ(own.size(), 16u);
    ASSERT_EQ(theirs.size(), 40u);
    const Fragment& into = own[8];
    // The last pair of the other's (pictures, sound) that fits in the file's
    // pair there.
    size_t pick = theirs.size();
    for (size_t k = 16; k + 2 < theirs.size(); k += 2)
        if (theirs[k + 1].end - theirs[k].moof < own[9].end - into.moof) pick = k;
    ASSERT_LT(pick, theirs.size()) << "no pair of the other recording fits";
    const size_t from = theirs[pick].moof, to = theirs[pick + 1].end;
    std::copy(foreign.begin() + long(from), foreign.begin() + long(to), damaged.begin() + long(into.moof));
    ZeroMovieHeader(damaged);
    const std::string all = RepairAndCheck(dir, damaged, original, other, reference, 25 * pick / 2, 100, 125);
    for (size_t k : {pick, pick + 1}) {
        std::ostringstream named;
        named << "a fragment of another recording, sequence number " << k + 1 << ", at bytes "
              << into.moof + (theirs[k].moof - from) << "-";
        EXPECT_NE(all.find(named.str()), std::string::npos) << named.str() << "\n" << all;
    }
    EXPECT_NE(all.find("video track lost about 25 pictures"), std::string::npos) << all;
}

}  // namespace
