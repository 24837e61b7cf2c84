#pragma once
#include "analysers/record_list.h"

// Type 25: "NVR1" frames with a 64-byte header.
class CNvr1Analyser : public CRecordListAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 64;
    explicit CNvr1Analyser(CTaskEngine& engine) : CRecordListAnalyser(engine, "NVR1", kHeaderSize) {}
};
