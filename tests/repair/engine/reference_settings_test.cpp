// A damaged file repaired with a reference of the same size and profile whose
// encoder settings differ: its pictures decoded behind the reference's sets
// are not the file's, so none is counted clean beyond the exact ones, and a
// line says the reference's picture parameter set probably differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/picture_set.h"
#include "media/reference_reader.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::string Clip(const std::string& dir, const std::string& name, int frames, const std::string& x264) {
    const std::string path = dir + "/" + name + ".mp4";
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25,"
                          "noise=alls=12:allf=t -frames:v " + std::to_string(frames) +
                              " -c:v libx264 -preset veryfast -profile:v high -g 10 -bf 2 -x264-params scenecut=0:" +
                              x264 + " -pix_fmt yuv420p -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

// `original` with its movie header zeroed, repaired in `dir` from
// `reference`: no picture counts clean beyond the exact ones. `hashes` gets
// the original's decoded pictures, `all` the log.
void RepairFromReference(const TempDir& dir, const std::string& original, const std::string& reference,
                         std::vector<std::string>& hashes, CheckedRepair& r, std::string& all) {
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    hashes = DecodedFrameHashes(original);
    Bytes damaged = ReadAll(original);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    RepairChecked(dir.Path(), "damaged", damaged, reference, hashes, r);
    all = r.sink.Joined();
    EXPECT_LE(r.result.cleanFrames - r.result.seenFrames, r.exact) << all;
}

struct Mismatch {
    const char* name;
    const char* file;       // the damaged file's settings
    const char* reference;  // the reference's
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

class ReferenceSettings : public testing::TestWithParam<Mismatch> {};

TEST_P(ReferenceSettings, PicturesBehindOtherSetsAreNotCountedClean) {
    const Mismatch& m = GetParam();
    TempDir dir;
    const std::string original = Clip(dir.Str(), "original", 40, m.file);
    const std::string reference = Clip(dir.Str(), "reference", 20, m.reference);
    std::vector<std::string> hashes;
    CheckedRepair r;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(RepairFromReference(dir, original, reference, hashes, r, all));
    if (r.exact < hashes.size()) {
        static const std::regex claimed(R"(([1-9]\d*) decode cleanly)");
        EXPECT_FALSE(std::regex_search(all, claimed)) << all;
        EXPECT_TRUE(r.sink.HasRedLine("picture parameter set probably differs")) << all;
    }
}

const Mismatch kMismatches[] = {
    {"cavlc_behind_cabac", "cabac=0", "cabac=1"},
    {"cabac_behind_cavlc", "cabac=1", "cabac=0"},
    {"weighted_behind_unweighted", "weightp=2", "weightp=0"},
    {"unweighted_behind_weighted", "weightp=0", "weightp=2"},
    {"one_reference_behind_four", "ref=1", "ref=4"},
    {"four_references_behind_one", "ref=4", "ref=1"},
    {"no_8x8_behind_8x8", "8x8dct=0", "8x8dct=1"},
    {"8x8_behind_no_8x8", "8x8dct=1", "8x8dct=0"},
    {"constant_quantiser_behind_bitrate", "qp=30", "bitrate=400"},
    {"no_psy_behind_psy", "psy=0", "psy=1"},
    {"own_sets_cavlc_behind_cabac", "repeat-headers=1:cabac=0", "cabac=1"},
};

INSTANTIATE_TEST_SUITE_P(Mismatches, ReferenceSettings, testing::ValuesIn(kMismatches),
                         [](const testing::TestParamInfo<Mismatch>& i) { return std::string(i.param.name); });

// The picture sets x264 writes read field by field and written again are
// the same bytes, so a set with one field changed differs in that field only.
TEST(H264PictureSetFields, ReadAndWrittenAgainAsTheEncoderWroteThem) {
    TempDir dir;
    for (const char* x264 : {"cabac=0", "cabac=1:8x8dct=0", "weightp=2:ref=4", "qp=30", "psy=0:8x8dct=1"}) {
        SCOPED_TRACE(x264);
        const std::string clip = Clip(dir.Str(), "sets", 2, x264);
        ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
        std::array<ParameterSetList, 3> sets;
        ASSERT_NO_FATAL_FAILURE(VideoSetsOf(ReadAll(clip), false, sets));
        ASSERT_EQ(sets[1].entries.size(), 1u);
        const std::vector<uint8_t>& pps = sets[1].entries[0];
        H264PictureSet read;
        ASSERT_TRUE(read.Read(pps.data(), pps.size()));
        EXPECT_EQ(read.Write(), pps);
        H264PictureSet changed = read;
        changed.cabac = !changed.cabac;
        const std::vector<uint8_t> written = changed.Write();
        H264PictureSet again;
        ASSERT_TRUE(again.Read(written.data(), written.size()));
        EXPECT_EQ(again.cabac, !read.cabac);
        EXPECT_EQ(again.transform8x8, read.transform8x8);
        EXPECT_EQ(again.initQp, read.initQp);
        EXPECT_EQ(again.chromaQpOffset, read.chromaQpOffset);
    }
}

}  // namespace

// A reference of another camera (another profile, entropy coding, rate and
// group length) whose sets read the file's slice headers at other widths and
// decode its slices with other tools: every key picture of the file decodes
// with errors behind it. A red line says the reference does
// not fit, nothing counts clean beyond the exact pictures, and no group is
// said to have lost a key frame that is in the file. A reference that fits
// gets no such line.
struct OtherCamera {
    const char* name;
    const char* file;       // ffmpeg's options for the damaged file's stream
    const char* reference;  // and for the reference's
    bool fits;
};

void PrintTo(const OtherCamera& m, std::ostream* os) { *os << m.name; }

class OtherCameraReference : public testing::TestWithParam<OtherCamera> {};

std::string CameraClip(const std::string& dir, const std::string& name, double seconds, const std::string& options) {
    const std::string path = dir + "/" + name + ".mp4";
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=50:duration=" +
                              std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " + options + " -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

TEST_P(OtherCameraReference, KeyPicturesThatDoNotDecodeBehindItAreSaid) {
    const OtherCamera& m = GetParam();
    TempDir dir;
    const std::string original = CameraClip(dir.Str(), "original", 4, m.file);
    const std::string reference = CameraClip(dir.Str(), "reference", 2, m.reference);
    std::vector<std::string> hashes;
    CheckedRepair r;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(RepairFromReference(dir, original, reference, hashes, r, all));
    EXPECT_EQ(r.sink.HasRedLine("the reference probably does not fit the file"), !m.fits) << all;
    if (!m.fits) {
        EXPECT_EQ(all.find("lost its key frame"), std::string::npos) << all;
    } else {
        EXPECT_EQ(r.exact, hashes.size()) << all;
    }
}

const OtherCamera kOtherCameras[] = {
    {"main_cavlc_50_behind_high_30", "-profile:v main -coder 0 -preset veryfast -g 50 -r 50",
     "-profile:v high -preset ultrafast -g 30 -r 30", false},
    {"same_settings", "-preset veryfast -g 25", "-preset veryfast -g 25", true},
};

INSTANTIATE_TEST_SUITE_P(Mismatches, OtherCameraReference, testing::ValuesIn(kOtherCameras),
                         [](const testing::TestParamInfo<OtherCamera>& i) { return std::string(i.param.name); });

// A clip of x264's medium settings (High, arithmetic codes, 8x8 transform,
// three references, weighted prediction) with sound, repaired from a
// reference of another preset of the same encoder, size and rate: the key
// pictures may decode cleanly behind its sets (their slices need no more),
// while the pictures after them, whose reference counts and weights the
// sets' defaults size, do not. A red line says the sets do not fit and no
// picture counts clean beyond those that are exact; a reference of the
// clip's own settings gets no such line and every picture back exact.
struct OtherPreset {
    const char* name;
    const char* reference;  // x264's preset for the reference
    bool fits;
};

void PrintTo(const OtherPreset& m, std::ostream* os) { *os << m.name; }

class OtherPresetReference : public testing::TestWithParam<OtherPreset> {};

std::string PresetClip(const std::string& dir, const std::string& name, int seconds, const std::string& preset) {
    const std::string path = dir + "/" + name + ".mp4";
    const std::string d = std::to_string(seconds);
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=" +
                              d + " -f lavfi -i sine=frequency=440:duration=" + d +
                              " -c:v libx264 -profile:v high -pix_fmt yuv420p -g 45 -preset " + preset +
                              " -c:a aac -ac 1 -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

TEST_P(OtherPresetReference, PicturesAfterTheKeysTellTheSetsDoNotFit) {
    const OtherPreset& m = GetParam();
    TempDir dir;
    const std::string original = PresetClip(dir.Str(), "original", 6, "medium");
    const std::string reference = PresetClip(dir.Str(), "reference", 3, m.reference);
    std::vector<std::string> hashes;
    CheckedRepair r;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(RepairFromReference(dir, original, reference, hashes, r, all));
    const bool said = r.sink.HasRedLine("picture parameter set probably differs") ||
                      r.sink.HasRedLine("the reference probably does not fit the file");
    EXPECT_EQ(said, !m.fits) << all;
    if (m.fits) {
        EXPECT_EQ(r.exact, hashes.size()) << all;
    } else {
        EXPECT_EQ(all.find("lost its key frame"), std::string::npos) << all;
    }
}

const OtherPreset kOtherPresets[] = {
    {"superfast", "superfast", false}, {"veryfast", "veryfast", false}, {"faster", "faster", false},
    {"slow", "slow", false},           {"same_preset", "medium", true},
};

INSTANTIATE_TEST_SUITE_P(Mismatches, OtherPresetReference, testing::ValuesIn(kOtherPresets),
                         [](const testing::TestParamInfo<OtherPreset>& i) { return std::string(i.param.name); });
