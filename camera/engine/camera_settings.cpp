#include "camera/engine/camera_settings.h"

#include "platform/task_file.h"

const CameraFixedValues& DefaultCameraFixedValues() {
    static const CameraFixedValues values = [] {
        CameraFixedValues v;
        v.scanFactors = {512, 128, 16};
        v.modelDataFileName = "camera_models.dat";
        v.modelTableOffset = 0;
        v.modelTableKey = {0x43, 0x61, 0x6D, 0x2D, 0x4D, 0x6F, 0x64, 0x65,
                           0x6C, 0x2D, 0x54, 0x61, 0x62, 0x6C, 0x65, 0x31};
        v.taskFileKey = {0x43, 0x61, 0x6D, 0x2D, 0x54, 0x61, 0x73, 0x6B,
                         0x2D, 0x46, 0x69, 0x6C, 0x65, 0x4B, 0x65, 0x79};
        return v;
    }();
    return values;
}

CameraScanSettings::CameraScanSettings() : taskRoot(platform::DefaultTaskRoot()) {}
