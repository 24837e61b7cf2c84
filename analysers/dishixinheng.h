#pragma once
#include "analysers/generic.h"

// Types 33 and 34: the frame form of types 51-97 with a 72-byte header: channel
// at +0, length word E at +8, local time at +20, a start code at +43, the
// payload of E - 28 bytes from +72. Every frame is a clip of its own payload.
class CDiShiXinHengAnalyser : public CGenericAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 72;
    explicit CDiShiXinHengAnalyser(CTaskEngine& engine) : CGenericAnalyser(engine, kHeaderSize) {}
};
