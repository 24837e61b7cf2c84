// Fragmented clips, as body cameras write them (a movie fragment per key
// picture, one "moof" per track, mono 16 kHz AAC), and their fragmented files
// as the deep method's references.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

constexpr int64_t kCardSize = 34 << 20;

const CameraClip kBodyCamera{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 100, .width = 640,
                             .height = 360, .rateNum = 25, .fragmented = true};

}  // namespace

TEST(CameraFragmentedClips, Explore) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4", plainPath = dir / "P.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(kBodyCamera, clipPath));
    CameraClip reference = kBodyCamera;
    reference.noise = 16;
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, referencePath));
    reference.fragmented = false;
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, plainPath));
    const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const auto sound = fixtures::Md5Column(fixtures::SoundPacketMd5(clipPath));
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(clipPath, "C.MP4"));
    for (const std::string& ref : {referencePath, plainPath}) {
        t.New(2, Codec::H264, 512);
        t.engine->task.length = fat.DataStart() + (4 << 20);
        t.engine->sampleFileList = {ref};
        t.frame.records.clear();
        const auto files = t.Run();
        for (const auto& f : files) {
            const std::string out = t.Export(f);
            const auto got = fixtures::Md5Column(fixtures::VideoFrameMd5(out));
            const auto gs = fixtures::Md5Column(fixtures::SoundPacketMd5(out));
            size_t same = 0;
            for (size_t k = 0; k < got.size(); ++k) same += std::find(frames.begin(), frames.end(), got[k]) != frames.end();
            size_t ss = 0;
            for (size_t k = 0; k < gs.size(); ++k) ss += std::find(sound.begin(), sound.end(), gs[k]) != sound.end();
            std::printf("file class %d: %zu frames, %zu of %zu right; sound %zu, %zu of %zu\n", int(f.fileClass), got.size(), same, frames.size(), gs.size(), ss, sound.size());
        }
        for (const auto& l : t.frame.LogLines()) std::printf("  %s\n", l.c_str());
    }
}
