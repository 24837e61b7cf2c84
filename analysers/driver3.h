#pragma once
#include "analysers/driver2.h"

// Type 44: the ".." frame form with a 24-byte header: channel at +4, a time in
// microseconds since 1970 at +8, payload length at +20.
class CDriver3Analyser : public CDriver2Analyser {
public:
    static constexpr uint32_t kHeaderSize = 24;
    explicit CDriver3Analyser(CTaskEngine& engine) : CDriver2Analyser(engine, {kHeaderSize, 4, 8}) {}
};
