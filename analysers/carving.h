#pragma once
#include <cstdint>
#include <string>

#include "engine/dvr_analyser.h"
#include "engine/task_records.h"

// The carving analyser: finds a family's frames byte by byte in the selected range,
// groups back-to-back frames of one channel into clips, stores the clips and lets
// the task store rebuild them into recordings. A family supplies its probe and
// settles the variation points below.
class CCarvingAnalyser : public CDvrAnalyser {
public:
    enum class ContinueForm { BothModes, DeepOnly, AlwaysDeep };
    enum class RebuildForm { SortMerge, CopyMerge, SizeMerge, InScan };
    enum class PrepareForm { Continue, AppendAll, KeepSorted };
    // How a family's u32 times break down: Unix seconds by the 1970 day calendar or
    // the local zone, or PackedTime fields.
    enum class TimeGroup { Calendar, Local, Packed };
    // How frames become clips:
    //   Standard: runs of one channel, each frame within the same-clip gap of the last;
    //   KeyTimed: as Standard, but times come from key frames only;
    //   KeyTimedFromFirst: as KeyTimed, but until a key frame arrives the gap is
    //     measured from the clip's first frame;
    //   Run: every accepted frame extends the clip, which goes to the clip list;
    //   OnePerFrame: every frame is a clip of its own, flagged as a key frame;
    //   OnePerFrameByKind: every frame is a clip of its own, flagged with its kind;
    //   ChannelRun: times play no part; a frame joins unless both it and the clip name a
    //     channel and they differ, and a clip without a channel takes the frame's.
    enum class Assembly { Standard, KeyTimed, KeyTimedFromFirst, Run, OnePerFrame, OnePerFrameByKind, ChannelRun };

    // Bytes every frame of the family carries at a fixed offset from its first byte;
    // the scan looks for them and probes only where they stand. size 0: no anchor,
    // every offset is probed.
    struct Anchor {
        int32_t offset = 0;
        uint8_t bytes[4] = {0, 0, 0, 0};
        int32_t size = 0;
    };

    struct Traits {
        ContinueForm continueForm = ContinueForm::DeepOnly;
        RebuildForm rebuild = RebuildForm::SortMerge;
        PrepareForm prepare = PrepareForm::Continue;
        TimeGroup timeGroup = TimeGroup::Calendar;
        Assembly assembly = Assembly::Standard;
        int64_t minClipSize = 1024;  // clips of this size or less are dropped
        Anchor anchor;
    };

    static constexpr int32_t kProbeSpan = 0x100000;          // offsets probed per window
    static constexpr int32_t kWindowSize = kProbeSpan + 512;  // bytes read per window

    CCarvingAnalyser(CTaskEngine& engine, const Traits& traits) : CDvrAnalyser(engine), traits_(traits) {}

    void Run() override;
    int Continue() override;
    int Load() override;

    // Time rules of the family's time group.
    bool CheckTime(uint32_t t) const;
    uint32_t DateHourKey(uint32_t t) const;
    uint32_t DateKey(uint32_t t) const;
    bool InTimeFilter(uint32_t start, uint32_t end) const;
    // A frame continues a clip when either time is 0 or it follows within 60 s.
    virtual bool IsSameClip(uint32_t clipEnd, uint32_t frameTime) const;

    // Key-frame rule for the 6 bytes at p (start code, NAL header): 1 for an H.264 IDR
    // slice, SPS or PPS or an H.265 VPS, SPS or PPS; 2 otherwise.
    static uint8_t KeyFrameKind(const uint8_t* p);
    // Whether the 4 bytes at offset + rel are `sig`; read from the given bytes when
    // they lie within them, otherwise from the source.
    bool NextHeaderMatches(uint64_t offset, const uint8_t* bytes, int32_t available, uint64_t rel,
                           const uint8_t sig[4]) const;
    // The 4 bytes at offset + rel, from the given bytes when they lie within them,
    // otherwise from the source (zeros where it cannot be read).
    void PeekBytes(uint64_t offset, const uint8_t* bytes, int32_t available, uint64_t rel, uint8_t out[4]) const;
    // KeyFrameKind of the start code and NAL header at offset + rel, read as PeekBytes does.
    uint8_t KeyFrameKindAt(uint64_t offset, const uint8_t* bytes, int32_t available, uint64_t rel) const;

protected:
    virtual void FastPass() { Scan(); }
    virtual void DeepPass() { Scan(); }
    virtual void RebuildPass();
    virtual void PrepareContinue();
    // Closes a clip: drops it when too small, else stores it under its key.
    virtual void AddClip(const ClipRecord& clip);
    // Bytes from a frame's first byte to the next frame's (the probe's length by default).
    virtual int64_t FrameStep(const FrameProbeResult& r) const { return r.length; }

    void Scan();
    // The window loop over [from, to) with one open clip, closed at the end. Resumable:
    // the stop flag is read before each window, and after it the store is flushed when
    // full and the resume position kept. False when the window could not be allocated.
    bool CarveRange(int64_t from, int64_t to, bool resumable);
    void LogSystem(const char* format);
    const Traits& traits() const { return traits_; }
    // Adds a stored clip to the status record's totals and time range.
    void CountClip(const ClipRecord& clip);

private:
    // The clip being assembled, with the time of its last key frame.
    struct OpenClip {
        ClipRecord clip;
        uint32_t keyTime = 0;
    };
    void RunMode(bool deep);
    void Take(OpenClip& open, const FrameProbeResult& r);
    void Close(OpenClip& open);
    bool StoreFull() const;
    void FlushStore();

    Traits traits_;
};

// Logs the format as a kind-1 line, its %s replaced by the name of the task's system.
void LogWithSystemName(CTaskEngine& engine, const char* format);

// The in-house calendar texts and same-recording rule (UTC, no time zone).
std::string CalendarTimeText(uint32_t t);
std::string CalendarDateText(uint32_t t);
// The same, "unknown" and "Date" for time 0.
std::string CalendarTimeTextOrUnknown(uint32_t t);
std::string CalendarDateTextOrDate(uint32_t t);
int CalendarIsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipEnd);
// The file mask over calendar times: 1 when both times are 0, the mask is empty,
// or the recording overlaps a range.
int CalendarInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);
