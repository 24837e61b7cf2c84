#include "analysers/carving.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint8_t kFrameWithoutVideo = 5;
constexpr int32_t kSector = 512;

ClipRecord ClipFromFrame(const FrameProbeResult& r, const CCarvingAnalyser::Traits& t) {
    ClipRecord c;
    c.startFlag = r.kind;
    c.channel = r.channel;
    c.startTime = c.endTime = r.time;
    c.keyFramePos = r.kind == 1 ? t.keyFrameLead : -1;
    c.offset = int64_t(r.offset) + t.clipLead;
    c.size = int64_t(r.length) - t.clipLead;
    return c;
}

}  // namespace

void LogWithSystemName(CTaskEngine& engine, const char* format) {
    char text[256];
    std::snprintf(text, sizeof text, format, DvrSystemName(engine.head.videoType).c_str());
    engine.LogLine(text);
}

void LogAnalysisCompleted(CTaskEngine& engine, bool deep) {
    if (engine.ScanStopped()) return;
    LogWithSystemName(engine, deep ? "%s Deep analysis completed" : "%s Fast analysis completed");
}

void CCarvingAnalyser::LogSystem(const char* format) { LogWithSystemName(Engine(), format); }

void CCarvingAnalyser::Run() {
    CTaskEngine& e = Engine();
    e.store->WriteTaskHeader();
    if (e.head.parseType == 0)
        RunMode(false);
    else if (e.head.parseType == 1)
        RunMode(true);
    e.store->WriteTaskHeader();
}

void CCarvingAnalyser::RunMode(bool deep) {
    LogSystem(deep ? "%s Deep analysising ..." : "%s Fast analysising ...");
    if (deep)
        DeepPass();
    else
        FastPass();
    LogSystem("%s Rebuilding ...");
    RebuildPass();
    LogAnalysisCompleted(Engine(), deep);
}

bool CCarvingAnalyser::DeepContinueAllowed(int64_t rangeEnd) {
    CTaskEngine& e = Engine();
    if (!(e.head.resumePosition < rangeEnd)) {
        e.LogLine("The last scan was completed and does not need to be scanned again");
        return false;
    }
    if (e.head.parseType == 0) {
        e.LogLine("Continue fast analysis is not supported");
        return false;
    }
    return true;
}

int CCarvingAnalyser::Continue() {
    CTaskEngine& e = Engine();
    if (!(e.head.resumePosition < e.RangeEnd())) {
        e.LogLine("The last scan was completed and does not need to be scanned again");
        return -1;
    }
    bool deep = e.head.parseType != 0;
    switch (traits_.continueForm) {
        case ContinueForm::DeepOnly:
            if (e.head.parseType == 0) {
                e.LogLine("Continue fast analysis is not supported");
                return -1;
            }
            deep = true;
            break;
        case ContinueForm::AlwaysDeep:
            deep = true;
            break;
        case ContinueForm::BothModes:
            break;
    }
    PrepareContinue();
    if (traits_.continueForm != ContinueForm::BothModes || e.head.parseType <= 1) RunMode(deep);
    e.store->WriteTaskHeader();
    return 0;
}

void CCarvingAnalyser::PrepareContinue() {
    CTaskMapStore& s = *Engine().store;
    const bool fast = Engine().head.parseType == 0;
    switch (fast && traits_.fastPrepare ? *traits_.fastPrepare : traits_.prepare) {
        case PrepareForm::Continue:
            s.PrepareContinue();
            break;
        case PrepareForm::AppendAll:
            s.PrepareContinueAppendAll();
            break;
        case PrepareForm::KeepSorted:
            s.PrepareContinueKeepSorted();
            break;
    }
}

void CCarvingAnalyser::RebuildPass() {
    CTaskMapStore& s = *Engine().store;
    const bool fast = Engine().head.parseType == 0;
    switch (fast && traits_.fastRebuild ? *traits_.fastRebuild : traits_.rebuild) {
        case RebuildForm::SortMerge:
            if (s.LoadClipIndex() && s.SortClipGroups()) s.MergeClipsIntoFiles();
            break;
        case RebuildForm::CopyMerge:
            if (s.LoadClipIndex() && s.CopyClipGroups()) s.MergeClipsByChannel();
            break;
        case RebuildForm::SizeMerge:
            s.MergeClipsBySize();
            break;
        case RebuildForm::InScan:
            break;
    }
}

void CCarvingAnalyser::Scan() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    e.status.kind = kStatusPassStart;
    e.status.value = end / kMiB;
    e.SendStatus();
    if (!CarveRange(e.head.resumePosition, end, true)) return;
    if (!e.StopRequested()) e.head.resumePosition = end;
    FlushStore();
}

void CCarvingAnalyser::SendPassStart(int64_t value) {
    CTaskEngine& e = Engine();
    e.status.kind = kStatusPassStart;
    e.status.value = value;
    e.SendStatus();
}

bool CCarvingAnalyser::AllocateScanBuffer(std::vector<uint8_t>& buffer, size_t size) {
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        Engine().LogLine("Not enough memory for the scan window");
        return false;
    }
    return true;
}

bool CCarvingAnalyser::CarveRange(int64_t from, int64_t to, bool resumable, bool flushWhenFull) {
    CTaskEngine& e = Engine();
    // Windows are read from the sector that holds their first offset.
    std::vector<uint8_t> buf;
    try {
        buf.resize(size_t(kWindowSize) + kSector);
    } catch (const std::bad_alloc&) {
        e.LogLine("Not enough memory for the scan window");
        return false;
    }
    int64_t pos = from;
    OpenClip open;

    while (pos < to && !(resumable && e.StopRequested())) {
        const int32_t n = int32_t(std::min<int64_t>(to - pos, kWindowSize));
        const int32_t head = pos > 0 ? int32_t(pos % kSector) : 0;
        const int32_t request = (head + n + kSector - 1) / kSector * kSector;
        int32_t got = 0;
        if (e.ReadSource(pos - head, buf.data(), request, &got) != kSourceOk || got <= head) {
            // A clip is one contiguous byte range: it cannot span a window we could not read.
            Close(open);
            if (e.SourceEndReached()) break;  // nothing lies past the end
            pos += n;
            continue;
        }
        // Past the range or the source the probes see zeros.
        const size_t valid = size_t(head) + size_t(std::min(n, got - head));
        std::memset(buf.data() + valid, 0, buf.size() - valid);
        pos += WalkWindow(Window{buf.data() + head, pos, n}, open);
        if (resumable) {
            if (flushWhenFull && StoreFull()) FlushStore();
            e.head.resumePosition = pos;
        }
        e.status.kind = kStatusScanProgress;
        e.status.sectors = pos / 512;
        e.status.value = pos / kMiB;
        e.SendStatus();
    }
    Close(open);
    return true;
}

int64_t CCarvingAnalyser::WalkWindow(const Window& w, OpenClip& open) {
    return WalkWindowWith(w, open, [this](FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
        ProbeFrame(r, offset, p, available);
    });
}

bool CCarvingAnalyser::StoreFull() const {
    const CTaskMapStore& s = *Engine().store;
    if (traits_.assembly == Assembly::Run) return s.clipList.size() > Engine().clipFlushThreshold;
    return s.ClipMapFull();
}

void CCarvingAnalyser::FlushStore() {
    CTaskMapStore& s = *Engine().store;
    if (traits_.assembly == Assembly::Run)
        s.FlushClipList();
    else
        s.FlushClipMap();
}

void CCarvingAnalyser::Close(OpenClip& open) {
    if (open.clip.size > 0) {
        if (traits_.assembly == Assembly::Run) {
            Engine().store->clipList.push_back(open.clip);
            CountClip(open.clip);
        } else {
            AddClipOf(open, false);
        }
    }
    open = OpenClip{};
}

void CCarvingAnalyser::Take(OpenClip& open, const FrameProbeResult& r) {
    auto start = [&] {
        open.clip = ClipFromFrame(r, traits_);
        open.keyTime = r.kind == 1 || traits_.assembly == Assembly::KeyTimedFromFirst ? r.time : 0;
        open.followsFrame = frameFollows_;
    };
    switch (traits_.assembly) {
        case Assembly::OnePerFrame:
        case Assembly::OnePerFrameByKind: {
            ClipRecord c = ClipFromFrame(r, traits_);
            if (traits_.assembly == Assembly::OnePerFrame) c.startFlag = 1;
            c.keyFramePos = 0;
            AddClip(c);
            return;
        }
        case Assembly::Run:
            if (open.clip.size == 0) {
                start();
                return;
            }
            break;
        case Assembly::ChannelRun:
            if (open.clip.size == 0 || (r.channel != 0 && open.clip.channel != 0 && r.channel != open.clip.channel)) {
                if (open.clip.size != 0) AddClipOf(open, frameFollows_);
                start();
                return;
            }
            if (r.channel != 0) open.clip.channel = r.channel;
            break;
        case Assembly::KeyFrameRun:
            if (open.clip.size == 0 || (r.kind == 1 && r.channel != open.clip.channel) ||
                !IsSameClip(open.clip.endTime, r.time)) {
                if (open.clip.size != 0) AddClipOf(open, frameFollows_);
                open = OpenClip{};
                if (r.kind == 1) start();
                return;
            }
            break;
        case Assembly::KeyChannel: {
            if (open.clip.size == 0) {
                start();
                return;
            }
            const bool keyOfAnotherChannel =
                r.kind == 1 && open.clip.keyFramePos != -1 && r.channel != open.clip.channel;
            if (keyOfAnotherChannel || !IsSameClip(open.clip.endTime, r.time)) {
                AddClipOf(open, frameFollows_);
                start();
                return;
            }
            if (r.kind == 1 && open.clip.keyFramePos == -1) open.clip.channel = r.channel;
            break;
        }
        case Assembly::Standard:
        case Assembly::KeyTimed:
        case Assembly::KeyTimedFromFirst: {
            if (open.clip.size == 0) {
                if (r.kind != kFrameWithoutVideo) start();
                return;
            }
            if (r.kind == kFrameWithoutVideo && r.channel == open.clip.channel) {
                open.clip.size += r.length;
                return;
            }
            const bool keyTimed = traits_.assembly != Assembly::Standard;
            const uint32_t last = keyTimed ? open.keyTime : open.clip.endTime;
            const bool same = keyTimed && r.time == 0 ? true : IsSameClip(last, r.time);
            if (r.channel != open.clip.channel || !same) {
                AddClipOf(open, frameFollows_);
                start();
                return;
            }
            break;
        }
    }
    ClipRecord& c = open.clip;
    const bool firstKey = c.keyFramePos == -1 && r.kind == 1;
    if (firstKey) {
        c.keyFramePos = c.size + traits_.keyFrameLead;
        c.startFlag = 1;
    }
    if (traits_.assembly == Assembly::KeyTimed || traits_.assembly == Assembly::KeyTimedFromFirst) {
        if (r.kind == 1) {
            if (firstKey) c.startTime = r.time;
            c.endTime = r.time;
            open.keyTime = r.time;
        }
    } else {
        c.endTime = r.time;
    }
    c.size += r.length;
}

void CCarvingAnalyser::AddClipOf(const OpenClip& open, bool followed) {
    inRun_ = open.followsFrame || followed;
    AddClip(open.clip);
    inRun_ = false;
}

void CCarvingAnalyser::AddClip(const ClipRecord& clip) {
    // A small clip between frames of other channels is frames all the same.
    if (clip.size <= traits_.minClipSize && !inRun_) return;
    Engine().store->AddClip(MakeClipKey(clip.channel, DateHourKey(clip.startTime)), clip);
    CountClip(clip);
}

void CCarvingAnalyser::CountClip(const ClipRecord& clip) {
    CTaskEngine& e = Engine();
    e.status.bytes += clip.size;
    e.status.fileCount += 1;
    e.status.bytesSinceRangeLine += clip.size;
    e.UpdateTimeRange(clip.startTime, clip.endTime);
}

bool CCarvingAnalyser::IsSameClip(uint32_t clipEnd, uint32_t frameTime) const {
    if (clipEnd == 0 || frameTime == 0) return true;
    if (traits_.timeGroup == TimeGroup::Packed) {
        const int64_t gap = PackedElapsedSeconds(clipEnd, frameTime);
        return gap >= 0 && gap < 60;
    }
    return frameTime >= clipEnd && frameTime - clipEnd < 60;
}

bool CCarvingAnalyser::CheckTime(uint32_t t) const {
    const ScanSettings& s = Engine().settings;
    switch (traits_.timeGroup) {
        case TimeGroup::Calendar:
            return CalendarCheckTime(s, t) != 0;
        case TimeGroup::Local:
            return LocalCheckTime(s, t) != 0;
        case TimeGroup::Packed:
            return PackedCheckTime(s, t) != 0;
    }
    return false;
}

uint32_t CCarvingAnalyser::DateHourKey(uint32_t t) const {
    switch (traits_.timeGroup) {
        case TimeGroup::Calendar:
            return CalendarDateHourNumber(t);
        case TimeGroup::Local:
            return LocalDateHourNumber(t);
        case TimeGroup::Packed:
            return PackedDateHourNumber(t);
    }
    return 0;
}

uint32_t CCarvingAnalyser::DateKey(uint32_t t) const {
    switch (traits_.timeGroup) {
        case TimeGroup::Calendar:
            return CalendarDateNumber(t);
        case TimeGroup::Local:
            return LocalDateNumber(t);
        case TimeGroup::Packed:
            return PackedDateNumber(t);
    }
    return 0;
}

int CalendarInTimeFilter(CTaskEngine& e, uint32_t start, uint32_t end) {
    if ((start == 0 && end == 0) || e.fileMask.empty()) return 1;
    return MaskRangesPass(e.fileMask, CalendarMaskTime(start), CalendarMaskTime(end));
}

bool CCarvingAnalyser::InTimeFilter(uint32_t start, uint32_t end) const {
    CTaskEngine& e = Engine();
    switch (traits_.timeGroup) {
        case TimeGroup::Calendar:
            return CalendarInTimeFilter(e, start, end) != 0;
        case TimeGroup::Local:
            return LocalInTimeFilter(e, start, end) != 0;
        case TimeGroup::Packed:
            return PackedInTimeFilter(e, start, end) != 0;
    }
    return false;
}

int CCarvingAnalyser::Load() {
    switch (traits_.timeGroup) {
        case TimeGroup::Calendar:
            break;
        case TimeGroup::Local:
            return LoadLocalTimeClips(Engine());
        case TimeGroup::Packed:
            return LoadPackedTimeClips(Engine());
    }
    return LoadClipFiles(Engine(), CalendarInTimeFilter, CalendarDateNumber);
}

uint8_t CCarvingAnalyser::KeyFrameKind(const uint8_t* p) {
    if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) return 2;
    const uint8_t b = p[4];
    const int h264 = b & 0x1F;
    if ((b & 0x80) == 0 && (h264 == 5 || h264 == 7 || h264 == 8)) return 1;
    // An H.265 parameter set has a two-byte header whose second byte is 01 (layer 0,
    // temporal id 1); without that test every H.264 P slice (41) would read as a VPS.
    const int h265 = (b >> 1) & 0x3F;
    if ((b & 0x81) == 0 && (h265 == 32 || h265 == 33 || h265 == 34) && p[5] == 0x01) return 1;
    return 2;
}

bool CCarvingAnalyser::NextHeaderMatches(uint64_t offset, const uint8_t* bytes, int32_t available, uint64_t rel,
                                         const uint8_t sig[4]) const {
    uint8_t got[4];
    PeekBytes(offset, bytes, available, rel, got);
    return std::memcmp(got, sig, 4) == 0;
}

void CCarvingAnalyser::PeekBytes(uint64_t offset, const uint8_t* bytes, int32_t available, uint64_t rel,
                                 uint8_t out[4]) const {
    if (available >= 4 && rel <= uint64_t(available) - 4) {
        std::memcpy(out, bytes + rel, 4);
        return;
    }
    std::memset(out, 0, 4);
    if (offset > uint64_t(INT64_MAX) || rel > uint64_t(INT64_MAX) - offset) return;
    const uint64_t at = offset + rel;
    uint8_t sector[1024] = {};
    Engine().ReadSource(int64_t(at - at % 512), sector, sizeof sector);
    std::memcpy(out, sector + at % 512, 4);
}

namespace {

// Bytes read at a time while walking a recording's frames, and how far past a
// frame's first byte the window must reach before it is probed there.
constexpr int32_t kWalkWindow = 1048576;
constexpr int32_t kWalkReach = 65536;
// More frames than a recording of days holds: beyond it the walk gives no verdict,
// so its memory stays bounded whatever the clips claim.
constexpr size_t kMaxWalkedFrames = size_t(1) << 22;
// The longest frame a walk of exported bytes takes (its window holds four).
constexpr int64_t kMaxHeldFrame = int64_t(1) << 24;
// Bytes between two runs of a recording checked for damage; a longer stretch proves nothing.
constexpr int64_t kMaxCheckedGap = int64_t(64) << 20;
// Bytes of one value from which a run between frames is a block's fill.
constexpr int64_t kLeastFill = 16;

// "12:01:49" of a family's time text "2025-12-15 12-01-49".
std::string ClockText(const std::string& timeText) {
    if (timeText.size() < 8) return timeText;
    std::string t = timeText.substr(timeText.size() - 8);
    for (char& ch : t)
        if (ch == '-') ch = ':';
    return t;
}

// "0.04 s" below a second, "13.8 s" from one on.
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 1.0 ? "%.2f s" : "%.1f s", seconds);
    return text;
}

// Frames that share one time value, in recording order.
struct SecondGroup {
    uint32_t time = 0;
    int64_t count = 0;
    bool damageBefore = false;  // damaged bytes before its first frame
    bool damageInside = false;  // damaged bytes between two of its frames
};

}  // namespace

int64_t CCarvingAnalyser::SecondsBetween(uint32_t a, uint32_t b) const {
    if (traits_.timeGroup == TimeGroup::Packed) return PackedElapsedSeconds(a, b);
    return int64_t(b) - int64_t(a);
}

std::vector<CCarvingAnalyser::WalkedFrame> CCarvingAnalyser::WalkFrames(const ClipFileRecord& file) {
    CTaskEngine& e = Engine();
    const std::vector<uint8_t> run = ReadRecordingRun(e, file);
    const int64_t sourceSize = GetSourceFileSize(e.source);
    const bool keyTimed = KeyTimed();
    std::vector<WalkedFrame> frames;
    std::vector<uint8_t> window;
    int64_t windowStart = -1, windowLength = 0;
    // Holds the bytes from at on (up to kWalkReach of them) in the window; false on Stop.
    auto hold = [&](int64_t at) {
        const int64_t windowEnd = windowStart + windowLength;
        if (windowStart >= 0 && at >= windowStart && at < windowEnd &&
            (at + kWalkReach <= windowEnd || windowEnd >= sourceSize))
            return true;
        if (e.StopRequested()) return false;
        if (window.empty() && !AllocateScanBuffer(window, size_t(kWalkWindow))) return false;
        std::fill(window.begin(), window.end(), 0);
        int32_t got = 0;
        e.ReadSource(at, window.data(), kWalkWindow, &got);
        windowStart = at;
        windowLength = std::clamp<int64_t>(got, 0, kWalkWindow);
        return true;
    };
    // The bytes a frame at `at` takes, 0 where none starts there.
    auto frameAt = [&](int64_t at, FrameProbeResult& r) -> int64_t {
        ProbeFrame(r, uint64_t(at), window.data() + (at - windowStart), int32_t(windowStart + windowLength - at));
        if (r.kind == 0) r.kind = r.endKind;
        return r.kind == 0 ? 0 : FrameStep(r);
    };
    // Whether bytes [from, to) between two of the recording's runs hold something other
    // than the family's frames (any channel's) and runs of one byte value (a block's
    // fill): damage. -1 on Stop or where the stretch is too long to tell.
    auto damaged = [&](int64_t from, int64_t to) -> int {
        if (to - from > kMaxCheckedGap) return 0;
        while (from < to) {
            if (!hold(from)) return -1;
            FrameProbeResult r;
            if (const int64_t step = frameAt(from, r); step > 0) {
                from += step;
                continue;
            }
            const uint8_t fill = window[size_t(from - windowStart)];
            int64_t next = from + 1;
            while (next < to) {
                if (!hold(next)) return -1;
                if (window[size_t(next - windowStart)] != fill) break;
                next += 1;
            }
            // A short run of one value that no frame follows is no fill.
            if (next < to && next - from < kLeastFill) {
                if (!hold(next)) return -1;
                FrameProbeResult n;
                if (frameAt(next, n) <= 0) return 1;
            }
            from = next;
        }
        return 0;
    };
    int64_t walked = -1;  // where the walk of the run before stopped
    for (size_t k = 0; k + kClipRecordSize <= run.size(); k += kClipRecordSize) {
        const ClipRecord c = ClipRecord::Unpack(run.data() + k);
        int64_t end = 0;
        if (c.size <= 0 || c.offset < 0 || __builtin_add_overflow(c.offset, c.size, &end) || end > sourceSize)
            return {};
        int64_t at = c.offset - traits_.clipLead - ProbeLead();
        if (at < 0) return {};
        bool unread = false;
        if (walked >= 0 && walked < at) {
            const int d = damaged(walked, at);
            if (d < 0) return {};
            unread = d > 0;
        }
        while (at < end) {
            if (!hold(at)) return {};
            FrameProbeResult r;
            const int64_t step = frameAt(at, r);
            // Bytes that do not walk as the family's frames: no verdict on this recording.
            // A frame without a time tells nothing of holes: no verdict either (in the
            // key-timed families, a key frame without one).
            const bool untimed = r.time == 0 && (!keyTimed || r.kind == 1);
            if (step <= 0 || untimed || frames.size() >= kMaxWalkedFrames) return {};
            frames.push_back({r.time, r.microsecond, r.kind, r.channel, r.counter, unread});
            unread = false;
            at += step;
        }
        walked = at;
    }
    return frames;
}

std::vector<CCarvingAnalyser::WalkedFrame> CCarvingAnalyser::WalkExportedFrames(const ClipFileRecord& file,
                                                                               int64_t maxFrame, int64_t headerSpan,
                                                                               const HeldFrameReader& read) {
    CTaskEngine& e = Engine();
    const int64_t total = file.totalSize;
    if (total <= 0 || total > GetSourceFileSize(e.source) || headerSpan <= 0 || maxFrame < headerSpan ||
        maxFrame > kMaxHeldFrame)
        return {};
    // A window holds several of the longest frames, so each read moves on by most of it.
    const int64_t windowSize = 4 * maxFrame;
    std::vector<uint8_t> window;
    if (!AllocateScanBuffer(window, size_t(windowSize))) return {};
    const Anchor& anchor = traits_.anchor;
    // The anchor is looked for only where a whole header still lies in the window.
    const bool anchored = UsableAnchor(anchor) && anchor.offset + anchor.size <= headerSpan;
    std::vector<WalkedFrame> frames;
    int64_t start = -1, held = 0;  // the window's place in the recording and the bytes it holds
    int64_t at = 0;
    while (at + headerSpan <= total) {
        if (start < 0 || (at + maxFrame > start + held && start + held < total)) {
            if (e.StopRequested()) return {};
            held = std::min(windowSize, total - at);
            std::fill(window.begin(), window.end(), 0);
            ReadStream(file, uint64_t(at), window.data(), int32_t(held));
            start = at;
        }
        const int64_t rel = at - start;
        const HeldFrame f = read(window.data() + rel, held - rel);
        if (f.length > 0 && f.length <= held - rel) {
            if (f.kept) {
                if (frames.size() >= kMaxWalkedFrames) return {};
                frames.push_back(f.frame);
            }
            at += f.length;
            continue;
        }
        const int64_t last = held - headerSpan + 1;
        at = start + (anchored && rel + 1 < last ? FindAnchor(window.data(), rel + 1, last, anchor) : rel + 1);
    }
    return frames;
}

std::string CCarvingAnalyser::FrameTimeText(uint32_t t) const { return Engine().FormatFileTime(t); }

std::vector<std::string> CCarvingAnalyser::MissingFrameLines(const ClipFileRecord& file) {
    return LinesFromFrames(WalkFrames(file), file);
}

std::vector<std::string> CCarvingAnalyser::LinesFromFrames(const std::vector<WalkedFrame>& frames,
                                                          const ClipFileRecord& file) {
    const std::string span = "Channel " + std::to_string(file.channel) + " " +
                             ClockText(Engine().FormatFileTime(file.startTime)) + "-" +
                             ClockText(Engine().FormatFileTime(file.endTime));
    // A frame number says what was lost before any time does.
    if (std::vector<std::string> lines; CounterMissingLines(frames, file.channel, span, lines)) return lines;
    // Families whose other frames carry no time of their own tell from key frames.
    if (KeyTimed()) return KeyGroupMissingLines(frames, span);
    if (std::vector<std::string> lines; FineMissingLines(frames, span, lines)) return lines;
    if (frames.size() < 2) return {};
    std::vector<SecondGroup> groups;
    for (const WalkedFrame& f : frames) {
        if (f.time == 0) return {};
        if (groups.empty() || groups.back().time != f.time) groups.push_back({f.time, 0, f.afterDamage, false});
        else groups.back().damageInside |= f.afterDamage;
        groups.back().count += 1;
    }
    // The rate: frames in each second that has a second with frames on either side.
    auto inside = [&](size_t k) {
        return k > 0 && k + 1 < groups.size() && SecondsBetween(groups[k - 1].time, groups[k].time) == 1 &&
               SecondsBetween(groups[k].time, groups[k + 1].time) == 1;
    };
    int64_t fewest = INT64_MAX, most = 0, sum = 0, seconds = 0;
    for (size_t k = 0; k < groups.size(); ++k) {
        if (!inside(k)) continue;
        fewest = std::min(fewest, groups[k].count);
        most = std::max(most, groups[k].count);
        sum += groups[k].count;
        seconds += 1;
    }
    if (seconds == 0) return {};
    // A second holding fewer frames than others is no proof (a camera lowers its rate):
    // frames are missing there only where damaged bytes lie among its frames or at
    // either of its ends.
    auto damagedShort = [&](size_t k) {
        return inside(k) && groups[k].count < most &&
               (groups[k].damageBefore || groups[k].damageInside || groups[k + 1].damageBefore);
    };
    // Where every other such second holds the same count, the frames a damaged second
    // lacks are told to the frame.
    bool even = true;
    for (size_t k = 0; k < groups.size(); ++k) even = even && (!inside(k) || damagedShort(k) || groups[k].count == most);
    std::vector<std::string> lines;
    for (size_t k = 0; k + 1 < groups.size(); ++k) {
        if (damagedShort(k)) {
            // Short seconds side by side are told as one stretch.
            size_t last = k;
            while (damagedShort(last + 1)) ++last;
            // Where the rate varies, the seconds on either side give it here.
            const int64_t rate = even ? most : std::max(groups[k - 1].count, groups[last + 1].count);
            int64_t missing = 0;
            for (size_t j = k; j <= last; ++j) missing += std::max<int64_t>(rate - groups[j].count, 0);
            missing = std::max<int64_t>(missing, 1);
            lines.push_back(span + ": frames missing between " + ClockText(FrameTimeText(groups[k].time)) + " and " +
                            ClockText(FrameTimeText(groups[last].time)) + " (" + (even ? "" : "about ") +
                            SecondsText(double(missing) / double(rate)) + ")");
            k = last;
            continue;
        }
        const SecondGroup& a = groups[k];
        const SecondGroup& b = groups[k + 1];
        const int64_t gap = SecondsBetween(a.time, b.time);
        if (gap < 2) continue;
        // Whole seconds without a frame lie between the two; at a steady rate the
        // frames of the two edge seconds place the hole to the frame.
        const bool exact = fewest == most && a.count <= most && b.count <= most;
        char amount[96];
        if (exact) {
            const int64_t missing = most * (gap + 1) - a.count - b.count;
            std::snprintf(amount, sizeof amount, "%.1f s", double(missing) / double(most));
        } else {
            const double rate = double(sum) / double(seconds);
            const double missing = std::max(rate * double(gap + 1) - double(a.count + b.count), rate * double(gap - 1));
            std::snprintf(amount, sizeof amount, "about %.1f s, at least %lld s", missing / rate,
                          static_cast<long long>(gap - 1));
        }
        lines.push_back(span + ": frames missing between " + ClockText(FrameTimeText(a.time)) + " and " +
                        ClockText(FrameTimeText(b.time)) + " (" + amount + ")");
    }
    return lines;
}

bool CCarvingAnalyser::CounterMissingLines(const std::vector<WalkedFrame>& frames, uint8_t channel,
                                           const std::string& span, std::vector<std::string>& lines) {
    std::vector<const WalkedFrame*> counted;
    for (const WalkedFrame& f : frames)
        if (f.counter >= 0 && f.channel == channel) counted.push_back(&f);
    if (counted.size() < 2) return false;
    // Steps of the 32-bit number, which wraps to 0.
    auto stepOf = [](const WalkedFrame* a, const WalkedFrame* b) { return uint32_t(b->counter - a->counter); };
    // jumpsTo[k]: the steps up to frame k that skip a number.
    std::vector<size_t> jumpsTo(counted.size(), 0);
    for (size_t k = 1; k < counted.size(); ++k) {
        const uint32_t step = stepOf(counted[k - 1], counted[k]);
        // A number that repeats or runs back was started again: it does not count this
        // recording's frames from end to end.
        if (step == 0 || step > 0x7FFFFFFFu) return false;
        jumpsTo[k] = jumpsTo[k - 1] + (step > 1 ? 1 : 0);
    }
    // Nearly every step one: the number counts the channel's frames, not frames of
    // several streams.
    if (jumpsTo.back() * 10 > counted.size() - 1) return false;
    // The rate: the numbers each whole second spans, from its first frame to the next
    // second's first, where seconds with frames lie on either side and no number is
    // skipped there (a lost first frame would shift the count between two seconds).
    int64_t fewest = INT64_MAX, most = 0, sum = 0, seconds = 0;
    std::vector<size_t> firsts;  // index of each second's first frame
    for (size_t k = 0; k < counted.size(); ++k)
        if (k == 0 || counted[k]->time != counted[k - 1]->time) firsts.push_back(k);
    for (size_t g = 1; g + 1 < firsts.size(); ++g) {
        const WalkedFrame* before = counted[firsts[g - 1]];
        const WalkedFrame* first = counted[firsts[g]];
        const WalkedFrame* next = counted[firsts[g + 1]];
        if (before->time == 0 || SecondsBetween(before->time, first->time) != 1 ||
            SecondsBetween(first->time, next->time) != 1 || jumpsTo[firsts[g + 1]] != jumpsTo[firsts[g] - 1])
            continue;
        const int64_t n = stepOf(first, next);
        fewest = std::min(fewest, n);
        most = std::max(most, n);
        sum += n;
        seconds += 1;
    }
    std::vector<std::string> found;
    for (size_t k = 1; k < counted.size(); ++k) {
        const WalkedFrame* a = counted[k - 1];
        const WalkedFrame* b = counted[k];
        const int64_t missing = int64_t(stepOf(a, b)) - 1;
        if (missing == 0) continue;
        if (a->time != 0 && b->time != 0) {
            const int64_t gap = SecondsBetween(a->time, b->time);
            // Times that run back, or more frames than the time between the two holds
            // at the recording's highest rate: the number does not run on here.
            if (gap < 0 || (seconds > 0 && missing > most * (gap + 1))) return false;
        }
        std::string amount = std::to_string(missing) + (missing == 1 ? " frame" : " frames");
        if (seconds > 0 && fewest == most)
            amount += ", " + SecondsText(double(missing) / double(most));
        else if (seconds > 0)
            amount += ", about " + SecondsText(double(missing) * double(seconds) / double(sum));
        found.push_back(span + ": frames missing between " + ClockText(FrameTimeText(a->time)) + " and " +
                        ClockText(FrameTimeText(b->time)) + " (" + amount + ")");
    }
    lines = std::move(found);
    return true;
}

bool CCarvingAnalyser::FineMissingLines(const std::vector<WalkedFrame>& frames, const std::string& span,
                                        std::vector<std::string>& lines) {
    // The pictures' times in microseconds from the first; frames without video
    // keep a clock of their own.
    std::vector<const WalkedFrame*> pictures;
    for (const WalkedFrame& f : frames) {
        if (f.microsecond < 0) return false;
        if (f.kind != kFrameWithoutVideo) pictures.push_back(&f);
    }
    if (pictures.size() < 3) return false;
    std::vector<int64_t> steps;
    for (size_t k = 1; k < pictures.size(); ++k) {
        const int64_t step = SecondsBetween(pictures[k - 1]->time, pictures[k]->time) * 1000000 +
                             (pictures[k]->microsecond - pictures[k - 1]->microsecond);
        // A clock that does not run on from picture to picture does not time them.
        if (step <= 0) return false;
        steps.push_back(step);
    }
    std::vector<int64_t> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const int64_t usual = sorted[sorted.size() / 2];
    // A step of one and a half usual ones or more lacks a picture at least.
    auto isGap = [usual](int64_t step) { return 2 * step >= 3 * usual; };
    int64_t shortest = INT64_MAX, longest = 0;
    for (int64_t step : steps) {
        if (isGap(step)) continue;
        shortest = std::min(shortest, step);
        longest = std::max(longest, step);
    }
    // Steps within a tenth of each other: the rate is the recorder's own.
    const bool steady = 10 * (longest - shortest) <= usual;
    for (size_t k = 0; k < steps.size(); ++k) {
        if (!isGap(steps[k])) continue;
        const double missing = double(steps[k] - usual) / 1e6;
        const std::string amount =
            steady ? SecondsText(missing)
                   : "about " + SecondsText(missing) + ", at least " + SecondsText(double(steps[k] - longest) / 1e6);
        lines.push_back(span + ": frames missing between " + ClockText(FrameTimeText(pictures[k]->time)) +
                        " and " + ClockText(FrameTimeText(pictures[k + 1]->time)) + " (" + amount + ")");
    }
    return true;
}

std::vector<std::string> CCarvingAnalyser::KeyGroupMissingLines(const std::vector<WalkedFrame>& frames,
                                                                 const std::string& span) {
    // Each group: from a key frame's time to the next key frame's, with the frames
    // walked between them.
    struct KeyGroup {
        uint32_t from = 0, to = 0;
        int64_t seconds = 0, frames = 0;
    };
    std::vector<KeyGroup> groups;
    size_t lastKey = SIZE_MAX;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (frames[k].kind != 1) continue;
        if (lastKey != SIZE_MAX) {
            const int64_t seconds = SecondsBetween(frames[lastKey].time, frames[k].time);
            // Times that run back tell nothing of the rate.
            if (seconds < 0) return {};
            groups.push_back({frames[lastKey].time, frames[k].time, seconds, int64_t(k - lastKey)});
        }
        lastKey = k;
    }
    if (groups.size() < 3) return {};
    std::vector<int64_t> lengths;
    for (const KeyGroup& g : groups) lengths.push_back(g.seconds);
    std::nth_element(lengths.begin(), lengths.begin() + long(lengths.size() / 2), lengths.end());
    const int64_t usual = lengths[lengths.size() / 2];
    // A recorder's groups vary with whole-second times and with its own key-frame
    // choice: a group past twice the usual length and a second holds a hole.
    const int64_t longest = 2 * usual + 1;
    // The usual groups' frames per second, and a floor of the rate from the longest
    // row of them: its frames took less than its seconds and one.
    int64_t usualFrames = 0, usualSeconds = 0, rowFrames = 0, rowSeconds = 0, bestFrames = 0, bestSeconds = 0;
    for (const KeyGroup& g : groups) {
        if (g.seconds > longest) {
            rowFrames = rowSeconds = 0;
            continue;
        }
        usualFrames += g.frames;
        usualSeconds += g.seconds;
        rowFrames += g.frames;
        rowSeconds += g.seconds;
        if (rowFrames > bestFrames) bestFrames = rowFrames, bestSeconds = rowSeconds;
    }
    const bool counted = FramesArePictures() && usualFrames > 0 && usualSeconds > 0;
    std::vector<std::string> lines;
    for (const KeyGroup& g : groups) {
        if (g.seconds <= longest) continue;
        // The frames walked in the group take the usual time per frame; the rest of
        // the group is missing. At the rate's floor they take at most `taken`.
        double about = double(g.seconds - usual);
        long long least = 0;
        if (counted) {
            about = double(g.seconds) - double(g.frames) * double(usualSeconds) / double(usualFrames);
            const double taken = double(g.frames) * double(bestSeconds + 1) / double(bestFrames);
            least = static_cast<long long>(std::floor(double(g.seconds - 1) - taken));
        }
        char amount[96];
        if (least >= 1)
            std::snprintf(amount, sizeof amount, "about %.1f s, at least %lld s", std::max(about, double(least)), least);
        else
            std::snprintf(amount, sizeof amount, "about %.1f s, at most %lld s", std::max(about, 0.0),
                          static_cast<long long>(g.seconds + 1));
        lines.push_back(span + ": frames missing between " + ClockText(FrameTimeText(g.from)) + " and " +
                        ClockText(FrameTimeText(g.to)) + " (" + amount + ")");
    }
    return lines;
}

bool CCarvingAnalyser::LastFrameOnSource(uint64_t at, int64_t step) const {
    const int64_t size = GetSourceFileSize(Engine().source);
    return size > 0 && at <= uint64_t(size) && uint64_t(step) <= uint64_t(size) - at;
}

uint8_t CCarvingAnalyser::KeyFrameKindAt(uint64_t offset, const uint8_t* bytes, int32_t available,
                                         uint64_t rel) const {
    uint8_t b[8];
    PeekBytes(offset, bytes, available, rel, b);
    PeekBytes(offset, bytes, available, rel + 4, b + 4);
    return KeyFrameKind(b);
}

std::string CalendarTimeText(uint32_t t) { return DateTimeText(CalendarBreakdown(t)); }

std::string CalendarDateText(uint32_t t) { return DateOnlyText(CalendarBreakdown(t)); }

std::string CalendarTimeTextOrUnknown(uint32_t t) { return t == 0 ? "unknown" : CalendarTimeText(t); }

std::string CalendarDateTextOrDate(uint32_t t) { return t == 0 ? "Date" : CalendarDateText(t); }

int CalendarIsSameRecording(CTaskEngine&, uint32_t recordingStart, uint32_t clipEnd) {
    if (recordingStart == 0 || clipEnd == 0) return 1;
    return clipEnd >= recordingStart && clipEnd - recordingStart <= 3600 ? 1 : 0;
}
