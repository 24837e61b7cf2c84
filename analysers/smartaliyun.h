#pragma once
#include "analysers/record_list.h"

// Type 46: back-to-back "NVR2" frames with a 56-byte header, without time or
// channel. Every run of frames is one clip of channel 1 with time 0; recordings
// are cut by size alone.
class CSmartAliyunAnalyser : public CRecordListAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 56;
    explicit CSmartAliyunAnalyser(CTaskEngine& engine) : CRecordListAnalyser(engine, "NVR2", kHeaderSize) {}
};
