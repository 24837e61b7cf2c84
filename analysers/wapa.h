#pragma once
#include "analysers/carving.h"

// Type 18: a 16-byte header (channel at +2, payload length at +4, a date word at
// +12 with its fields in reverse PackedTime order) before an Annex B payload.
class CWapaAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kMinPayload = 5;
    static constexpr uint32_t kMaxPayload = 0x63FFFFF;

    explicit CWapaAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;
};
