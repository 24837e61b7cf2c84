#include "camera/frame/camera_main_frame.h"
#include "frame/child_window.h"
#include "frame/command_ids.h"
#include "frame/frame_fixture.h"
#include "recorder/recorder_tables.h"

namespace {

// camsalv and recsalv start as dvrsalv does: a drive the enumeration could not
// open is logged in red, and the Device window stays in front.
TEST_F(FrameTest, CameraProgramsStartOnTheDeviceWindowWithTheirNotesLogged) {
    for (const CameraProgramProfile* profile : {&CameraProgram(), &RecorderProgram()}) {
        SCOPED_TRACE(profile->programName);
        app_.reset();
        makeFrame_ = [profile](const CVantorForVideoApp::Options& o) { return MakeCameraFrame(o.hooks, profile); };
        FrameHooks hooks;
        hooks.enumerateDrives = [](SourceDeviceList& list) {
            list.AddNote("Cannot open drive 0 (/dev/sdz): Permission denied");
        };
        Start(hooks);
        EXPECT_EQ(frame_->ViewMode(), kViewDevice);
        EXPECT_TRUE(frame_->Child(kViewDevice)->isVisible());
        EXPECT_FALSE(frame_->Child(kViewLog)->isVisible());
        int red = 0;
        for (const LogLine& l : LogLines(*frame_))
            if (l.text == QStringLiteral("Error    : ..............................Cannot open drive 0 (/dev/sdz): "
                                         "Permission denied") &&
                l.colour == QColor(Qt::red))
                ++red;
        EXPECT_EQ(red, 1);
    }
}

}  // namespace
