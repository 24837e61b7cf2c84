#include "camera/engine/camera_task_types.h"

CameraTaskRecord& CameraTaskRecord::operator=(const CameraTaskRecord& o) {
    if (this == &o) return *this;
    frameWindow = o.frameWindow;
    stopFlag.store(o.stopFlag.load());
    parseMethod = o.parseMethod;
    deviceType = o.deviceType;
    streamCode = o.streamCode;
    blockSize = o.blockSize;
    start = o.start;
    length = o.length;
    resumePosition = o.resumePosition;
    taskFolder = o.taskFolder;
    fileType = o.fileType;
    modelDataPath = o.modelDataPath;
    source = o.source;
    return *this;
}
