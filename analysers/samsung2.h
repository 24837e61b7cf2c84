#pragma once
#include "analysers/carving.h"

// Type 28: MPEG PES packets (video Ex, audio Cx) whose 4-byte start is stored
// in reverse order, padded to 16 bytes, without a time. Clips open at key
// frames.
class CSamsung2Analyser : public CCarvingAnalyser {
public:
    explicit CSamsung2Analyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
};
