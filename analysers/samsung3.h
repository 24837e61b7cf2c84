#pragma once
#include <array>
#include <vector>

#include "analysers/carving.h"

// Type 29: channels written as MPEG program-stream packets, video 0xE0-0xEF and audio
// 0xC0-0xCF (the low four bits name the channel), each video packet carrying one
// access unit 48 bytes in. A clip opens at a key frame's access unit and takes every
// packet after it until a miss or a key frame of another channel. The packets carry
// no time: every recording has times 0. Export and preview put a fixed H.264
// parameter-set prefix before every clip.
class CSamsung3Analyser : public CCarvingAnalyser {
public:
    static constexpr int32_t kPacketHeaderSize = 48;  // to the access unit's start code
    static constexpr uint16_t kMinPacketLength = 53;  // PES packet length field, 0 = unbounded
    static constexpr std::array<uint8_t, 21> kParameterSets = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00,
                                                               0x1E, 0x9A, 0x74, 0x0B, 0x04, 0xB2, 0x00,
                                                               0x00, 0x00, 0x01, 0x68, 0xCE, 0x32, 0x28};

    explicit CSamsung3Analyser(CTaskEngine& engine);

    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // Writes the prefix and the clip for every ClipRecord of the buffer: the run only.
    void CopySegments(platform::TaskFile& out, const uint8_t* records, int byteCount);
    // The preview stream of a run: for each clip the prefix, then the clip's bytes.
    void ReadStreamBytes(const uint8_t* records, int byteCount, uint64_t position, uint8_t* out, int32_t length);

private:
    // Length of an unbounded packet: the distance to the next packet header within the
    // first MiB after its own header, 0 when there is none. Searched in the probe's
    // bytes first, then read from the source past them.
    uint32_t UnboundedLength(uint64_t offset, const uint8_t* bytes, int32_t available);
    static constexpr int64_t kSearchPiece = 65536;

    std::vector<uint8_t> search_;
};
