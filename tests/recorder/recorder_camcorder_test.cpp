#include <gtest/gtest.h>

#include <typeinfo>

#include "camera/camera_test_support.h"
#include "camera/engine/camera_camcorder_analyser.h"
#include "fixtures/mp4_files.h"
#include "recorder/recorder_tables.h"

using namespace camera_tests;
using fixtures::Bytes;

// recsalv's camcorder method runs camsalv's camcorder analyser on the frame
// starts of its own table row: a movie whose samples begin with a delimiter is
// rebuilt and exported.
TEST(RecorderCamcorder, MethodFourteenRebuildsWithItsOwnTableRow) {
    fixtures::TempDir clips;
    fixtures::ClipOptions o;
    o.delimiters = true;
    const std::string path = fixtures::MakeClip(o, clips.Str(), "xavc");
    ASSERT_FALSE(path.empty());
    const Bytes movie = fixtures::ReadAll(path);
    CardTask t;
    t.engine = std::make_unique<CCameraTaskEngine>(&RecorderProgram());
    t.engine->task.frameWindow = &t.frame;
    t.engine->exportOptions.exportRoot = t.exportRoot;
    t.New(recsalv::kCamcorderMethod, fixtures::Codec::H264);
    t.Plant(65536, movie);
    const auto files = t.Run();
    ICameraAnalyser* a = t.engine->AnalyserOf(CameraAnalyserKind::kCamcorder);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(typeid(*a), typeid(CCamcorderAnalyser));
    ASSERT_EQ(files.size(), 1u);
    const std::string out = t.Export(files[0]);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);
}
