// A fragmented clip with a fragment of another recording of the same camera
// in it: written over one of its own (in the middle or at its end) or
// added after its last. That fragment is named, its pictures are never
// written as the file's, and the file's pictures it replaced are counted
// lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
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


// Each track in fragments of its own, a picture rate that varies where the
// content changes (so pictures are placed at the mean rate), and a pair of
// the other recording's fragments over a pair of the file's. Repaired once
// for the suite.
class ForeignFragmentAtTheMeanRate : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const TempDir& dir = *dir_;
        auto make = [&](const std::string& name, int seconds, bool other) {
            const char* look = other ? ",hflip,negate" : "";
            std::ostringstream parts, cmd;
            const char* sources[] = {"testsrc2=size=320x240:rate=30:duration=0.4000,noise=alls=60:allf=t",
                                     "testsrc2=size=320x240:rate=30:duration=1.4000,noise=alls=60:allf=t",
                                     "mandelbrot=size=320x240:rate=30:maxiter=64,trim=duration=0.8333",
                                     "testsrc2=size=320x240:rate=30:duration=2.3667,noise=alls=60:allf=t"};
            for (int i = 0; i < 4; ++i)
                parts << sources[i] << ",format=yuv420p,setsar=1,setpts=PTS-STARTPTS" << look << "[s" << i << "];";
            cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed="
                << (other ? 2 : 1) << ":sample_rate=48000:duration=6 -f lavfi -i '" << parts.str()
                << "[s0][s1][s2][s3]concat=n=4[out0]' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest -pix_fmt yuv420p "
                   "-threads 1 -c:v libx264 -preset superfast -x264-params cabac=0 -g 50 -bf 0 -b:v 1M -maxrate 1M "
                   "-bufsize 2M -movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -t "
                << seconds << " -f mp4 {out}";
            const std::string path = dir / name;
            return RunWritingFile(cmd.str(), path) ? path : std::string();
        };
        original_ = make("original.mp4", 5, false);
        const std::string other = make("other.mp4", 5, true), reference = make("reference.mp4", 2, false);
        if (original_.empty() || other.empty() || reference.empty()) return;
        Bytes damaged = ReadAll(original_);
        const Bytes foreign = ReadAll(other);
        // The pictures' fragments (track 1), each up to the next one: its sound's follows it.
        auto pictureFragments = [](const Bytes& file) {
            std::vector<size_t> at;
            for (const Fragment& f : Fragments(file))
                if (f.moof + 48 <= file.size() && std::string(file.begin() + long(f.moof + 36), file.begin() + long(f.moof + 40)) == "tfhd" &&
                    ReadBE32(file.data() + f.moof + 44) == 1)
                    at.push_back(f.moof);
            return at;
        };
        const std::vector<size_t> own = pictureFragments(damaged), theirs = pictureFragments(foreign);
        if (own.size() < 12 || theirs.size() < 11) return;
        const size_t from = theirs[theirs.size() / 2], to = theirs[theirs.size() / 2 + 1];
        std::copy(foreign.begin() + long(from), foreign.begin() + long(to), damaged.begin() + long(own[10]));
        ZeroMovieHeader(damaged);
        const std::string damagedPath = dir / "damaged.mp4";
        WriteAll(damagedPath, damaged);
        CRepairJob job;
        CollectingSink sink;
        job.FrameWindow = &sink;
        const RepairOutcome result =
            RunRepairJob(job, ListOf(kRepairMp4, {damagedPath}), ListOf(kRepairMp4, {reference}));
        log_ = sink.Joined();
        repaired_ = result.filesDone + result.filesPartial == 1;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(original_.empty()) << "ffmpeg failed, or the clips hold too few fragments";
        ASSERT_TRUE(repaired_) << log_;
        ASSERT_NE(log_.find("placed at the mean rate"), std::string::npos) << log_;
    }
    static std::string Repaired() { return *dir_ / "damaged_repaired.mp4"; }

    static inline TempDir* dir_ = nullptr;
    static inline std::string original_, log_;
    static inline bool repaired_ = false;
};

// The sound lost is counted within the bound its line states.
TEST_F(ForeignFragmentAtTheMeanRate, SoundLostIsCountedWithinItsStatedBound) {
    const std::string& log = log_;
    const double lost = double(PacketsOf(original_, "a:0").size()) - double(PacketsOf(Repaired(), "a:0").size());
    ASSERT_GT(lost, 1.0) << log;
    const size_t line = log.find("(mp4a) lost about ");
    ASSERT_NE(line, std::string::npos) << log;
    const double counted = std::stod(log.substr(line + 18));
    const size_t end = log.find('\n', line), off = log.find("the count may be off by up to ", line);
    const double bound = off < end ? std::stod(log.substr(off + 30)) : 0.0;
    EXPECT_LE(std::abs(counted - lost), bound / (1024.0 / 48000) + 1e-6) << lost << " frames lost\n" << log;
}

// The sound after the loss is placed by its count: a line says it keeps its
// time only where no packet moves off its time by more than a frame.
TEST_F(ForeignFragmentAtTheMeanRate, SoundPlacedByItsCountIsNotSaidToKeepItsTime) {
    size_t missing = 0;
    double farthest = 0;
    for (const auto& [packet, move] : NearestMoves(PacketsOf(original_, "a:0"), PacketsOf(Repaired(), "a:0"), missing))
        farthest = std::max(farthest, std::abs(move));
    if (farthest > 1024.0 / 48000)
        EXPECT_EQ(log_.find("keeps its time"), std::string::npos) << "sound moved by " << farthest << " s\n" << log_;
}

}  // namespace
