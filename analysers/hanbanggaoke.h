#pragma once
#include "analysers/carving.h"

// Type 15: "HBMS" frames with a header of H bytes (H at +4, payload length word
// at +5, local time at +12, "CH" and a two-digit channel at +24). Key frames
// carry the channel and open clips; the other frames join the open clip.
class CHanbangGaokeAnalyser : public CCarvingAnalyser {
public:
    static constexpr uint32_t kMinHeader = 20;
    static constexpr uint32_t kMinPayload = 5;

    explicit CHanbangGaokeAnalyser(CTaskEngine& engine);
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // The two characters as a signed decimal number: leading blanks and a sign
    // allowed, reading stops at the first other character, no digits gives 0.
    static int ChannelNumber(const uint8_t text[2]);
};
