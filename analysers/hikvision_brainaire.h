#pragma once
#include "analysers/carving.h"

// Type 2: a header in sector 0 points at an index of 80-byte entries, one per
// recorded segment (fast); the deep analysis carves MPEG program streams. Fast
// times are local Unix seconds, deep times PackedTime words from the stream maps.
class CHikvisionBrainaireAnalyser : public CCarvingAnalyser {
public:
    static constexpr int32_t kEntrySize = 80;
    static constexpr int32_t kPackHeaderLength = 20;

    explicit CHikvisionBrainaireAnalyser(CTaskEngine& engine);

    // Pack headers, program stream maps (key frames, carrying the time) and other
    // packets of a program stream.
    void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) override;
    bool IsSameClip(uint32_t clipEnd, uint32_t frameTime) const override;
    int Load() override;
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    using CCarvingAnalyser::CheckTime;
    // An index entry is accepted: length 80, size not 0, both times plausible local times.
    int CheckTime(const uint8_t* entry) const;
    // The PackedTime word of a program stream map (bytes 16-23, shifted right by 30).
    static uint32_t MapTime(const uint8_t* map);

    // Dispatch routines; the time encoding follows the task's analysis mode.
    static std::string TimeText(uint8_t parseType, uint32_t t);
    static std::string DateText(uint8_t parseType, uint32_t t);
    static int IsSameRecording(CTaskEngine& engine, uint32_t fileStart, uint32_t clipTime);
    static int InTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);

protected:
    CHikvisionBrainaireAnalyser(CTaskEngine& engine, const Traits& traits);
    void FastPass() override;
    void AddClip(const ClipRecord& clip) override;
    // Packs, maps and packets: a picture takes several.
    bool FramesArePictures() const override { return false; }
    // The walked frames' times are the maps' packed times.
    int64_t SecondsBetween(uint32_t a, uint32_t b) const override;

public:
    // Holes are told in deep tasks only, whose listed times are the maps' own.
    std::vector<std::string> MissingFrameLines(const ClipFileRecord& file) override;
};
