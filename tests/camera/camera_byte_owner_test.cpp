// A byte of the card belongs to one export at most: a file that lies whole on
// the card keeps its bytes, and a rebuilt file whose samples point into them
// names what it loses there.
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

// A deleted MOV (H.264 and 16-bit PCM, its header last) whose head a live
// file was written over: the live file comes back exact; the deleted one's
// export holds none of the live file's sectors, its line says how much of
// its sound lay in them, and it is below the top class.
TEST(CameraByteOwners, DeletedClipUnderALiveFileExportsNoByteOfIt) {
    fixtures::TempDir dir;
    const std::string deleted = dir / "A.MOV", live = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.mov = true, .sound = true, .bFrames = 0, .frames = 150, .pcm = true}, deleted));
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 40, .noise = 16}, live));
    const Bytes liveBytes = fixtures::ReadAll(live);
    constexpr int64_t kCard = 34 << 20;
    CardTask t(kCard);
    fixtures::FatCard fat(t.imagePath, kCard);
    ASSERT_TRUE(fat.ok());
    ASSERT_TRUE(fat.Copy(deleted, "A.MOV"));
    const int64_t at = fat.FileOffset("A.MOV");
    ASSERT_GT(at, 0);
    ASSERT_TRUE(fat.Delete("A.MOV"));
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at, liveBytes));
    t.New(16, Codec::H264, fat.ClusterSize());
    t.engine->task.length = uint64_t(at) + fixtures::ReadAll(deleted).size() + (1 << 20);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 2u);
    const auto liveFrames = fixtures::VideoFrameMd5(live);
    int liveFound = 0, deletedFound = 0;
    for (const auto& f : files) {
        const std::string path = t.Export(f);
        ASSERT_FALSE(path.empty());
        if (fixtures::VideoFrameMd5(path) == liveFrames) {
            ++liveFound;
            EXPECT_EQ(f.fileClass, 32);
            continue;
        }
        ++deletedFound;
        EXPECT_LT(f.fileClass, 32);
        // No sector of the live file at the place it took in the deleted one.
        const Bytes e = fixtures::ReadAll(path);
        size_t same = 0;
        for (size_t k = 0; k + 512 <= liveBytes.size() && k + 512 <= e.size(); k += 512)
            same += std::equal(liveBytes.begin() + long(k), liveBytes.begin() + long(k + 512), e.begin() + long(k));
        EXPECT_EQ(same, 0u);
        ExpectSoundOfAnotherFileLine(t, path);
    }
    EXPECT_EQ(liveFound, 1);
    EXPECT_EQ(deletedFound, 1);
}

TEST(CameraByteOwners, SoundUnderALiveFileKeepsTheDeletedClipBelowTheTopClass) {
    for (const bool moovFirst : {false, true}) {
        SCOPED_TRACE(moovFirst ? "header first" : "header last");
        CardTask t(34 << 20, true);
        ExpectSoundUnderALiveFileLowersTheGrade(t, moovFirst);
    }
}
