/*
 * Copy assignment for TaskRecord, written out because std::atomic cannot be copied: it stores the
 * source's current stop flag and copies every other field. The copy constructor delegates to it.
 */
#include "engine/task_types.h"

TaskRecord& TaskRecord::operator=(const TaskRecord& o) {
    if (this == &o) return *this;
    frameWindow = o.frameWindow;
    stopFlag.store(o.stopFlag.load());
    parseType = o.parseType;
    videoType = o.videoType;
    blockSize = o.blockSize;
    startOffset = o.startOffset;
    length = o.length;
    resumePosition = o.resumePosition;
    selectionOffset = o.selectionOffset;
    taskFolder = o.taskFolder;
    fileType = o.fileType;
    unused = o.unused;
    sourceDevice = o.sourceDevice;
    return *this;
}
