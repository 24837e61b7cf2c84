#include "camera/engine/camera_analyser.h"

#include "camera/engine/camera_blackmagic_analyser.h"
#include "camera/engine/camera_camcorder_analyser.h"
#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_tables.h"
#include "camera/engine/camera_task_engine.h"

CameraAnalyserKind CameraAnalyserForMethod(uint8_t parseMethod) {
    switch (parseMethod) {
    case 42: return CameraAnalyserKind::kBlackMagic;
    case 24:
    case 25:
    case 26:
    case 41: return CameraAnalyserKind::kCamcorder;
    default: return CameraAnalyserKind::kDefault;
    }
}

const CameraProgramProfile& CameraProgram() {
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p;
        p.analyserFor = CameraAnalyserForMethod;
        p.factories[size_t(CameraAnalyserKind::kDefault)] = [](CCameraTaskEngine& t) -> std::unique_ptr<ICameraAnalyser> {
            return std::make_unique<CCameraAnalyser>(t);
        };
        p.factories[size_t(CameraAnalyserKind::kCamcorder)] = [](CCameraTaskEngine& t) -> std::unique_ptr<ICameraAnalyser> {
            return std::make_unique<CCamcorderAnalyser>(t);
        };
        p.factories[size_t(CameraAnalyserKind::kBlackMagic)] = [](CCameraTaskEngine& t) -> std::unique_ptr<ICameraAnalyser> {
            return std::make_unique<CBlackMagicAnalyser>(t);
        };
        p.deviceTypeName = DeviceTypeName;
        p.parseMethodName = ParseMethodName;
        p.systemRows = kCameraSystemRows;
        p.methodsFor = CameraMethodsFor;
        p.modelTableBlock = 1;
        p.titleWord = "Cameras";
        p.programName = "camsalv";
        return p;
    }();
    return profile;
}
