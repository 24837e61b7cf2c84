#pragma once
#include "analysers/carving.h"

// Type 27: MPEG PES packets 00 00 01 Ex whose header carries a big-endian Unix
// time at +27, with an Annex B unit from +48.
class CSamsungAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kNalAt = 52;
    // Packet lengths 1 .. 52 are refused; 0 means "up to the next packet".
    static constexpr uint32_t kMinPacketLength = 53;
    static constexpr int32_t kSearchRead = 0x200200;
    static constexpr int32_t kSearchEnd = 0xFFFFF;

    explicit CSamsungAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // The first position from kNalAt to kSearchEnd at which a packet start that
    // `isStart` accepts lies in the source from offset on; 0 when there is none or
    // when it lies at kNalAt, right behind the header, so the packet holds no unit.
    static int32_t FindPacketStart(CTaskEngine& engine, uint64_t offset, bool (*isStart)(const uint8_t*));
};
