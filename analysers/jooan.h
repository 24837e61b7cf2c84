#pragma once
#include "analysers/record_list.h"

// Type 24: "NVR1" frames with a 72-byte header.
class CJooanAnalyser : public CRecordListAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 72;
    explicit CJooanAnalyser(CTaskEngine& engine) : CRecordListAnalyser(engine, "NVR1", kHeaderSize) {}
};
