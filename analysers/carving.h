#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/dvr_analyser.h"
#include "engine/task_records.h"

// The carving analyser: finds a family's frames in the selected range, groups
// back-to-back frames of one channel into clips, stores the clips and lets the task
// store rebuild them into recordings. A family supplies its probe and settles the
// variation points below. The probe runs at every offset where a frame can start:
// where the family's anchor stands or its prefilter holds, or at every byte for a
// family with neither.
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
    //     channel and they differ, and a clip without a channel takes the frame's;
    //   KeyFrameRun: only a key frame opens a clip; a key frame of another channel closes
    //     the open clip and opens its own, any other frame joins it whatever its channel,
    //     and after a time gap only a key frame opens the next clip;
    //   KeyChannel: as Standard, but only key frames are tested for the channel, and a clip
    //     without a key frame takes the channel of the first key frame that joins it.
    // In Standard a frame without video (kind 5) never opens a clip and joins the open
    // one of its channel without a time test.
    enum class Assembly {
        Standard,
        KeyTimed,
        KeyTimedFromFirst,
        Run,
        OnePerFrame,
        OnePerFrameByKind,
        ChannelRun,
        KeyFrameRun,
        KeyChannel
    };

    // Bytes every frame of the family carries at a fixed offset from its first byte;
    // the scan looks for them and probes only where they stand. size 0: no anchor,
    // every offset is probed. The probe must fail wherever these bytes are not
    // there; offset + size is at most kAnchorReach, size at most 4 (an anchor
    // outside these bounds is not used).
    struct Anchor {
        int32_t offset = 0;
        uint8_t bytes[4] = {0, 0, 0, 0};
        int32_t size = 0;
    };

    // For a family without an anchor: bytes of its header that lie within bounds
    // (low <= byte <= high). The scan probes only where every one holds; the probe
    // must fail wherever one does not. The first four are tested together and the
    // rest only where those hold, so the ranges that rule out the most bytes (zeros
    // and FF runs too) should come first. Offsets below kAnchorReach.
    struct ByteRange {
        int32_t offset = 0;
        uint8_t low = 0;
        uint8_t high = 0xFF;
    };
    static constexpr int32_t kMaxRanges = 12;
    struct Prefilter {
        ByteRange ranges[kMaxRanges];
        int32_t count = 0;
    };

    struct Traits {
        ContinueForm continueForm = ContinueForm::DeepOnly;
        RebuildForm rebuild = RebuildForm::SortMerge;
        PrepareForm prepare = PrepareForm::Continue;
        TimeGroup timeGroup = TimeGroup::Calendar;
        Assembly assembly = Assembly::Standard;
        int64_t minClipSize = 1024;  // clips of this size or less are dropped
        Anchor anchor;
        Prefilter prefilter;  // used when there is no anchor
        // The fast pass's own rebuild and continue preparation, where they differ from
        // the deep pass's.
        std::optional<RebuildForm> fastRebuild;
        std::optional<PrepareForm> fastPrepare;
        // Bytes at the head of a clip's first frame that the clip leaves out.
        int32_t clipLead = 0;
        // Bytes from a key frame's first byte to what the key-frame position points at.
        int32_t keyFrameLead = 0;
    };

    static constexpr int32_t kProbeSpan = 0x100000;          // offsets probed per window
    static constexpr int32_t kWindowSize = kProbeSpan + 512;  // bytes read per window
    static constexpr int32_t kAnchorReach = kWindowSize - kProbeSpan;

    // The first j in [from, to) where the anchor's bytes stand at bytes + j + offset,
    // `to` when there is none. Reads no byte at or past bytes + to - 1 + offset + size.
    // FindAnchor takes the widest vectors the CPU has (AVX2, else SSE2, which every
    // x86-64 has); FindAnchorPortable looks for the anchor's rarest byte with memchr.
    // All give the same answer.
    static int64_t FindAnchor(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& anchor);
    static int64_t FindAnchorSse2(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& anchor);
    static int64_t FindAnchorPortable(const uint8_t* bytes, int64_t from, int64_t to, const Anchor& anchor);
    // Whether the anchor can be searched for (size 1 to 4, within kAnchorReach).
    static bool UsableAnchor(const Anchor& anchor);
    // The first j in [from, to) where every range of the prefilter holds at
    // bytes + j + its offset, `to` when there is none. Reads no byte past
    // bytes + to - 1 + the largest offset. As FindAnchor: the widest vectors the
    // CPU has; the others give the same answer.
    static int64_t FindInRanges(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& filter);
    static int64_t FindInRangesSse2(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& filter);
    static int64_t FindInRangesPortable(const uint8_t* bytes, int64_t from, int64_t to, const Prefilter& filter);
    // Whether the prefilter can be searched for (1 to kMaxRanges ranges within kAnchorReach).
    static bool UsablePrefilter(const Prefilter& filter);

    CCarvingAnalyser(CTaskEngine& engine, const Traits& traits) : CDvrAnalyser(engine), traits_(traits) {}

    void Run() override;
    int Continue() override;
    int Load() override;
    // Walks the recording's frames and names every place where their counters or
    // their times jump past the recording's rate: a frame number skipped, a whole
    // second or more without a frame or, where only key frames carry a time, a group
    // far longer than the recording's groups.
    std::vector<std::string> MissingFrameLines(const ClipFileRecord& file) override;
    // A frame as the walk of a recording finds it.
    struct WalkedFrame {
        uint32_t time = 0;
        int32_t microsecond = -1;
        uint8_t kind = 0;
        uint8_t channel = 0;
        int64_t counter = -1;  // the header's frame number, -1 where it has none
        // Bytes before it, since the frame before, that read neither as frames nor
        // as a block's fill: damage.
        bool afterDamage = false;
    };
    // The recording's frames in order; empty when a clip does not walk as frames of
    // the family, when a frame that should carry a time has none, or on Stop.
    std::vector<WalkedFrame> WalkFrames(const ClipFileRecord& file);

    // Off: every offset is probed even where the anchor is missing (the reference
    // the anchored search is checked against). On by default.
    void SetAnchorSearch(bool on) { anchorSearch_ = on; }
    // What the scan looks for before it probes.
    const Anchor& ScanAnchor() const { return traits_.anchor; }
    const Prefilter& ScanPrefilter() const { return traits_.prefilter; }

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
    // For a probe whose frame holds but whose next header is missing: the kind moves
    // to endKind, so the frame counts only as the last of a run the scan is in.
    static void NoNextHeader(FrameProbeResult& r) {
        r.endKind = r.kind;
        r.kind = 0;
    }

protected:
    // Continue's first checks for a family that continues deep tasks only: false,
    // after the log line, for a scan that reached rangeEnd or for a fast task.
    bool DeepContinueAllowed(int64_t rangeEnd);
    virtual void FastPass() { Scan(); }
    virtual void DeepPass() { Scan(); }
    virtual void RebuildPass();
    virtual void PrepareContinue();
    // Closes a clip: drops it when too small, unless it lies between frames
    // (InRun), else stores it under its key.
    virtual void AddClip(const ClipRecord& clip);
    // Whether the clip AddClip is given touches a frame before or after it.
    bool InRun() const { return inRun_; }
    // Bytes from a frame's first byte to the next frame's (the probe's length by default).
    virtual int64_t FrameStep(const FrameProbeResult& r) const { return r.length; }
    // Bytes from where the probe reads a frame to the offset it reports for it.
    virtual int64_t ProbeLead() const { return 0; }
    // Whether each frame the probe finds is one picture, so that a count of frames
    // measures time at the recording's rate.
    virtual bool FramesArePictures() const { return true; }
    // Seconds from frame time a to frame time b in the family's encoding.
    virtual int64_t SecondsBetween(uint32_t a, uint32_t b) const;
    // The text of a frame's time in the lines that name missing frames (the
    // listing's time text by default).
    virtual std::string FrameTimeText(uint32_t t) const;
    // A frame read whole from a recording's bytes: its length (0 where none starts
    // there) and, where the walk keeps it, what it keeps.
    struct HeldFrame {
        int64_t length = 0;
        bool kept = false;
        WalkedFrame frame;
    };
    // Reads the frame at p, given the `available` bytes from p on (at least the
    // walk's header span); reads nothing past them.
    using HeldFrameReader = std::function<HeldFrame(const uint8_t* p, int64_t available)>;
    // The kept frames of the recording's bytes as the export writes them (through
    // ReadStream), in order. Bytes that start no frame (a frame's end before the
    // first header, padding at a block's end, damage) are stepped over to the next
    // place the family's anchor stands. A frame is at most maxFrame bytes, a header
    // headerSpan bytes. Empty on Stop, when the window cannot be had, or where the
    // recording claims more bytes than the source holds.
    std::vector<WalkedFrame> WalkExportedFrames(const ClipFileRecord& file, int64_t maxFrame, int64_t headerSpan,
                                                const HeldFrameReader& read);
    // The lines of MissingFrameLines for the recording's walked frames: from their
    // counters where they number the recording's frames, else from their times.
    std::vector<std::string> LinesFromFrames(const std::vector<WalkedFrame>& frames, const ClipFileRecord& file);

    void Scan();
    // Sends the pass-start status (kind 2) with the pass's scale.
    void SendPassStart(int64_t value);
    // Sizes a scan buffer, zero-filled; false, with a log line, when the memory cannot be had.
    bool AllocateScanBuffer(std::vector<uint8_t>& buffer, size_t size);
    // The window loop over [from, to) with one open clip, closed at the end. Resumable:
    // the stop flag is read before each window, and after it the store is flushed when
    // full (unless flushWhenFull is false) and the resume position kept. False when the
    // window could not be allocated.
    bool CarveRange(int64_t from, int64_t to, bool resumable, bool flushWhenFull = true);
    void LogSystem(const char* format);
    const Traits& traits() const { return traits_; }
    bool AnchorSearch() const { return anchorSearch_; }
    // Adds a stored clip to the status record's totals and time range.
    void CountClip(const ClipRecord& clip);

    // The clip being assembled, with the time of its last key frame, and where the
    // last frame taken ends when its next header proved it (the one place a frame
    // without a next header is taken as its run's last).
    struct OpenClip {
        ClipRecord clip;
        uint32_t keyTime = 0;
        uint64_t nextFrameAt = UINT64_MAX;
        bool followsFrame = false;  // its first frame began where a frame ended
    };
    // One window of the scan: bytes[0] lies at source offset pos; `length` bytes
    // belong to the range, and kWindowSize bytes are readable (zeros past the range).
    struct Window {
        const uint8_t* bytes;
        int64_t pos;
        int32_t length;
    };
    // Probes the window's kProbeSpan offsets and assembles what it finds; returns
    // how far the scan moves (at least kProbeSpan). This form calls the probe
    // through its virtual; a family can override it with WalkWindowOf<itself>,
    // which makes the loop call its probe directly.
    virtual int64_t WalkWindow(const Window& w, OpenClip& open);
    template <class Probe>
    int64_t WalkWindowWith(const Window& w, OpenClip& open, Probe&& probe);
    template <class Family>
    int64_t WalkWindowOf(const Window& w, OpenClip& open) {
        Family& family = static_cast<Family&>(*this);
        return WalkWindowWith(w, open, [&family](FrameProbeResult& r, uint64_t offset, const uint8_t* p,
                                                 int32_t available) { family.Family::ProbeFrame(r, offset, p, available); });
    }

private:
    // Whether a run's last frame of `step` bytes at `at` lies wholly on the source.
    bool LastFrameOnSource(uint64_t at, int64_t step) const;
    void RunMode(bool deep);
    // Lines from the frame numbers of the recording's channel; false where they do not
    // count its frames one by one (the times then tell).
    bool CounterMissingLines(const std::vector<WalkedFrame>& frames, uint8_t channel, const std::string& span,
                             std::vector<std::string>& lines);
    // Lines of the key-timed families: from the times of key frames only.
    std::vector<std::string> KeyGroupMissingLines(const std::vector<WalkedFrame>& frames, const std::string& span);
    // Lines from the microseconds of the frames' times; false where they do not run
    // on from frame to frame (the whole seconds then tell).
    bool FineMissingLines(const std::vector<WalkedFrame>& frames, const std::string& span,
                          std::vector<std::string>& lines);
    bool KeyTimed() const {
        return traits_.assembly == Assembly::KeyTimed || traits_.assembly == Assembly::KeyTimedFromFirst;
    }
    void Take(OpenClip& open, const FrameProbeResult& r);
    void Close(OpenClip& open);
    // AddClip with InRun telling whether the clip touches a frame on either side.
    void AddClipOf(const OpenClip& open, bool followed);
    bool StoreFull() const;
    void FlushStore();

    Traits traits_;
    bool anchorSearch_ = true;
    bool frameFollows_ = false;  // the frame being taken begins where the last one ended
    bool inRun_ = false;
};

template <class Probe>
int64_t CCarvingAnalyser::WalkWindowWith(const Window& w, OpenClip& open, Probe&& probe) {
    const bool anchored = anchorSearch_ && UsableAnchor(traits_.anchor);
    const bool filtered = anchorSearch_ && !anchored && UsablePrefilter(traits_.prefilter);
    int64_t i = 0;
    while (i < kProbeSpan) {
        if (anchored || filtered) {
            // No frame starts before the next anchor: each offset skipped is a miss.
            const int64_t next = anchored ? FindAnchor(w.bytes, i, kProbeSpan, traits_.anchor)
                                          : FindInRanges(w.bytes, i, kProbeSpan, traits_.prefilter);
            if (next != i) {
                if (open.clip.size > 0) Close(open);
                i = next;
                if (i >= kProbeSpan) break;
            }
        }
        FrameProbeResult r;
        const int32_t available = int32_t(std::max<int64_t>(0, w.length - i));
        const uint64_t at = uint64_t(w.pos + i);
        probe(r, at, w.bytes + i, available);
        // A frame after which nothing follows is its run's last when the frame
        // before it, proven by its next header, ends here.
        const bool last = r.kind == 0 && r.endKind != 0 && at == open.nextFrameAt;
        if (last) {
            r.kind = r.endKind;
            if (r.channelFromNext) r.channel = open.clip.channel;
        }
        const int64_t step = r.kind == 0 ? 0 : FrameStep(r);
        if (step <= 0 || (last && !LastFrameOnSource(at, step))) {
            if (open.clip.size > 0) Close(open);
            open.nextFrameAt = UINT64_MAX;
            i += 1;
            continue;
        }
        frameFollows_ = at == open.nextFrameAt;
        Take(open, r);
        open.nextFrameAt = last ? UINT64_MAX : at + uint64_t(step);
        i += step;
    }
    return i;
}

// Logs the format as a kind-1 line, its %s replaced by the name of the task's system.
void LogWithSystemName(CTaskEngine& engine, const char* format);
// The pass's completed line; a pass that Stop cut short leaves it to the frame's stopped line.
void LogAnalysisCompleted(CTaskEngine& engine, bool deep);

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
