#include "analysers/tplink_old.h"

#include <algorithm>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

CCarvingAnalyser::Traits TpLinkOldTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.fastRebuild = CCarvingAnalyser::RebuildForm::InScan;
    t.fastPrepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    // The payload length is at most 0x200000: its high byte is always 0 and the one
    // below it at most 0x20. One zero byte alone stands every 256 bytes of junk.
    t.prefilter.ranges[0] = {11, 0, 0};
    t.prefilter.ranges[1] = {10, 0, uint8_t(CTpLinkOldAnalyser::kMaxPayload >> 16)};
    t.prefilter.count = 2;
    return t;
}

}  // namespace

CTpLinkOldAnalyser::CTpLinkOldAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, TpLinkOldTraits()) {}

void CTpLinkOldAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    r.channel = 1;
    r.time = MicrosecondsToUnixSeconds(ReadLE64(p));
    r.microsecond = int32_t(ReadLE64(p) % 1000000u);
    const int32_t header = ReadBE32(p + 24) == 1 ? 24 : ReadBE32(p + 32) == 1 ? 32 : 0;
    const uint32_t payload = ReadLE32(p + 8);
    if (header == 0 || payload < kMinPayload || payload > kMaxPayload || !CheckTime(r.time)) return;
    uint32_t length = payload + uint32_t(header);
    if (header == 32) length = (length + 7) & ~7u;
    r.length = length;
    // The next frame's time must be plausible too.
    uint8_t low[4], high[4];
    PeekBytes(offset, p, available, length, low);
    PeekBytes(offset, p, available, uint64_t(length) + 4, high);
    r.kind = KeyFrameKind(p + header);
    if (!CheckTime(MicrosecondsToUnixSeconds(uint64_t(ReadLE32(low)) | uint64_t(ReadLE32(high)) << 32)))
        NoNextHeader(r);
}

void CTpLinkOldAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    SendPassStart(end / 1048576);
    // Each slice is carved, then its clips are written and merged before the next one:
    // a recording that crosses a slice border becomes two.
    for (int64_t slice = std::max<int64_t>(e.head.resumePosition, 0); slice < end && !e.StopRequested();) {
        const int64_t sliceEnd = slice + std::min(end - slice, kSliceSize);
        if (!CarveRange(slice, sliceEnd, true, false)) return;
        e.store->WriteAndMergeClipMap();
        // A finished slice resumes at the next, not where its last window ran past it.
        if (!e.StopRequested() || e.head.resumePosition >= sliceEnd) e.head.resumePosition = sliceEnd;
        slice = sliceEnd;
    }
    if (!e.StopRequested()) e.head.resumePosition = end;
}

void CTpLinkOldAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CTpLinkOldAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
