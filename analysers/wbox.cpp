#include "analysers/wbox.h"

#include <algorithm>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Header bytes the probe reads: up to the first byte of the NAL unit.
constexpr int32_t kProbeBytes = CWboxAnalyser::kHeaderSize + 5;

CCarvingAnalyser::Traits WboxTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::InScan;
    t.prepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.assembly = CCarvingAnalyser::Assembly::KeyTimedFromFirst;
    t.minClipSize = 0;
    // A payload length of at most 0x200000 has a zero top byte.
    t.anchor = {35, {0}, 1};
    return t;
}

}  // namespace

CWboxAnalyser::CWboxAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, WboxTraits()) {}

void CWboxAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.channel = 1;
    r.offset = offset;
    if (!p || available < kProbeBytes) return;
    r.time = ReadLE32(p + 4);
    if (!CheckTime(r.time)) return;
    const uint32_t n = ReadLE32(p + 32);
    if (n < kMinPayload || n > kMaxPayload) return;
    r.length = n + kHeaderSize;
    // The next frame's time must be plausible too.
    uint8_t next[4];
    PeekBytes(offset, p, available, uint64_t(n) + 40, next);
    r.kind = KeyFrameKind(p + kHeaderSize);
    if (!CheckTime(ReadLE32(next))) NoNextHeader(r);
}

void CWboxAnalyser::Scan() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    e.status.kind = kStatusPassStart;
    e.status.value = end / 1048576;
    e.SendStatus();
    const int64_t range = std::max<int64_t>(rangeSize, 1);
    int64_t pos = e.head.resumePosition;
    // The stop flag is read between ranges: a range once begun is carved and merged whole.
    while (pos < end && !e.StopRequested()) {
        const int64_t length = std::min(end - pos, range);
        if (!CarveRange(pos, pos + length, false)) return;
        e.store->WriteAndMergeClipMap();
        pos += length;
        e.head.resumePosition = pos;
    }
    if (!e.StopRequested()) e.head.resumePosition = end;
}

void CWboxAnalyser::AddClip(const ClipRecord& clip) {
    if (clip.keyFramePos == -1) return;
    CCarvingAnalyser::AddClip(clip);
}

void CWboxAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CWboxAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
