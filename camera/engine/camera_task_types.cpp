/*
 * Copies a camera task record field by field and names the six completeness-class bits of the File
 * Mask.
 */
#include "camera/engine/camera_task_types.h"

// std::atomic cannot be copied, so the stop flag moves by load and store. The copy constructor
// goes through this operator, so a new field must be added here.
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
    rebuildStopped = o.rebuildStopped;
    taskFolder = o.taskFolder;
    fileType = o.fileType;
    modelDataPath = o.modelDataPath;
    source = o.source;
    return *this;
}

const char* FileClassName(uint8_t fileClass) {
    static const char* const kNames[] = {"0-100%", "0-20%", "20-50%", "50-70%", "70-90%", "90-100%"};
    for (int i = 0; i < 6; ++i)
        if (fileClass == (1u << i)) return kNames[i];
    return "";
}
