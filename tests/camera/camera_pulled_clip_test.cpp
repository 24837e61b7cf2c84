// A clip pulled before its movie header was written is a raw stream: it is
// packed with the parameter sets of the first source that fits its slices,
// a reference file the user gave among them.
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

// An action camera's 1080p H.265 clip pulled at 60 % (its media-data size
// still 0, no movie header, no parameter sets in its data) beside an intact
// 720p clip of the same codec, whose sets do not fit it. With a reference
// file of the pulled clip's settings the stream is packed with the
// reference's sets at its rate, every frame on the card exact; without one
// it goes out unpacked with the red line, never with the 720p sets.
TEST(CameraPulledClips, PulledClipIsPackedWithTheSetsOfAReferenceOfItsSettings) {
    fixtures::TempDir dir;
    const CameraClip settings{.codec = Codec::H265, .bFrames = 0, .frames = 12, .width = 1920, .height = 1080,
                              .noise = 24, .rateNum = 60};
    CameraClip reference = settings;
    reference.frames = 4;
    reference.noise = 26;
    const std::string pulledPath = dir / "P.MP4", referencePath = dir / "R.MP4", besidePath = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(settings, pulledPath));
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, referencePath));
    ASSERT_TRUE(fixtures::MakeCameraClip({.codec = Codec::H265, .bFrames = 0, .frames = 8, .width = 1280,
                                          .height = 720, .noise = 8, .rateNum = 60},
                                         besidePath));
    Bytes recording = fixtures::ReadAll(pulledPath);
    const auto mdat = fixtures::FindTopBox(recording, "mdat");
    ASSERT_TRUE(mdat.has_value());
    ASSERT_GT(fixtures::FindTopBox(recording, "moov")->offset, mdat->offset);
    ASSERT_EQ(mdat->headerSize, 8u);
    // As the camera left it: the media-data size not yet written, the header never.
    std::fill(recording.begin() + long(mdat->offset), recording.begin() + long(mdat->offset) + 4, 0);
    recording.resize(recording.size() * 6 / 10);
    const auto packets = fixtures::FfprobeVideoPackets(pulledPath);
    size_t whole = 0;  // frames wholly on the card
    while (whole < packets.size() && packets[whole].pos + packets[whole].size <= int64_t(recording.size())) ++whole;
    ASSERT_GE(whole, 4u);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(pulledPath));

    for (bool withReference : {true, false}) {
        SCOPED_TRACE(withReference ? "with a reference of its settings" : "without a reference");
        CardTask t(8 << 20);
        const Bytes beside = fixtures::ReadAll(besidePath);
        t.Plant(65536, beside);
        const uint64_t at = (65536 + beside.size() + 65535) / 65536 * 65536;
        ASSERT_LT(at + recording.size(), uint64_t(8 << 20));
        t.Plant(int64_t(at), recording);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        // The deep method learns the layout from the reference; without one
        // the built-in tables find the stream.
        t.New(withReference ? 2 : 0, Codec::H265, 65536);
        if (withReference) t.engine->sampleFileList = {referencePath};
        const auto files = t.Run();
        int matched = 0;
        for (const auto& f : files) {
            if (f.fileClass != 1) continue;
            t.frame.records.clear();
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            const auto unpacked = LinesWith(t, "written unpacked");
            const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(path));
            if (!withReference) {
                // Unpacked, as a byte stream without sets: nothing decodes from it,
                // and nothing was packed with the 720p clip's sets.
                EXPECT_EQ(unpacked.size(), 1u);
                EXPECT_TRUE(frames.empty() || frames[0] != original[0]);
                continue;
            }
            if (frames.empty() || frames[0] != original[0]) continue;  // another stream of the card
            ++matched;
            EXPECT_TRUE(unpacked.empty());
            ASSERT_GE(frames.size(), whole);
            for (size_t k = 0; k < whole; ++k) EXPECT_EQ(frames[k], original[k]) << k;
            const auto stream = fixtures::FfprobeVideoStream(path);
            EXPECT_EQ(stream.at("width"), "1920");
            EXPECT_EQ(stream.at("height"), "1080");
            EXPECT_EQ(stream.at("r_frame_rate"), "60/1");
        }
        if (withReference) {
            EXPECT_EQ(matched, 1);
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}
