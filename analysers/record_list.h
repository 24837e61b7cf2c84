#pragma once
#include "analysers/carving.h"

// Families whose frames are a chain of records behind a four-byte signature, with
// the payload length at +12 and the payload after a fixed-size header; no time and
// no channel. Every unbroken run of frames is one clip of channel 1 at time 0 in
// the clip list, and the recordings are cut by size alone.
class CRecordListAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kMinPayload = 5;
    static constexpr uint32_t kMaxPayload = 0x200000;

    CRecordListAnalyser(CTaskEngine& engine, const char (&signature)[5], uint32_t headerSize);
    int Load() override;
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    uint32_t HeaderSize() const { return headerSize_; }

private:
    uint8_t signature_[4];
    uint32_t headerSize_;
};
