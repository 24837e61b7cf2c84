/*
 * Reads type 23 recordings in two ways. The fast pass walks the 1 GiB segments and reads each
 * one's index from behind its video. It turns the valid entries into clips and writes and merges
 * them segment by segment, saving the resume position after each. The deep pass carves frames with
 * ProbeFrame through the shared carving scan. AddClip filters the clips of both passes, and
 * IsSameRecording bounds how far a clip may lie from its recording's start.
 */
#include "analysers/tplink_new.h"

#include <algorithm>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

CCarvingAnalyser::Traits TpLinkNewTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.fastRebuild = CCarvingAnalyser::RebuildForm::InScan;
    t.fastPrepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::KeyChannel;
    t.keyFrameLead = CTpLinkNewAnalyser::kHeaderSize;
    // The anchor is the start code right behind the 24-byte header, where ProbeFrame demands it.
    t.anchor = {24, {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CTpLinkNewAnalyser::CTpLinkNewAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, TpLinkNewTraits()) {}

void CTpLinkNewAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t) {
    r = FrameProbeResult{};
    const uint32_t payload = ReadLE32(p + 8);
    if (payload < kMinPayload || payload > kMaxPayload || ReadBE32(p + kHeaderSize) != 1) return;
    r.kind = KeyFrameKind(p + kHeaderSize);
    r.channel = r.kind == 1 ? p[12] : 0;
    // A time of 1,600,000,000,500,000 microseconds gives 1,600,000,000 seconds and a microsecond
    // of 500,000.
    r.time = MicrosecondsToUnixSeconds(ReadLE64(p));
    r.microsecond = int32_t(ReadLE64(p) % 1000000u);
    r.length = payload + kHeaderSize;
    r.offset = offset;
}

int CTpLinkNewAnalyser::IsSameRecording(CTaskEngine& e, uint32_t recordingStart, uint32_t clipTime) {
    if (recordingStart == 0 || clipTime == 0) return 1;
    const int64_t gap = int64_t(clipTime) - int64_t(recordingStart);
    switch (e.head.parseType) {
        case 0:
            return gap >= 0 && gap <= 10800 ? 1 : 0;
        case 1:
            return gap >= 0 && gap <= 10799 ? 1 : 0;
        // Any other parse type never joins a clip to a recording unless one of the times is 0.
        default:
            return 0;
    }
}

void CTpLinkNewAnalyser::AddClip(const ClipRecord& clip) {
    if (clip.keyFramePos == -1) return;
    CCarvingAnalyser::AddClip(clip);
}

void CTpLinkNewAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    SendPassStart(end / 1048576);
    std::vector<uint8_t> index;
    if (!AllocateScanBuffer(index, size_t(kIndexLength))) return;
    int64_t origin = e.head.resumePosition > 0 ? e.head.resumePosition : kFirstSegment;
    while (origin < end && !e.StopRequested()) {
        // The loop stops once a segment's index would begin at or past the range end.
        if (end - origin <= kVideoSpan) break;
        // The index is cut at the range end: when the range ends 0x1000 bytes past the video, the
        // index read is 0x1000 bytes long.
        const int64_t n = std::min(kIndexLength, end - origin - kVideoSpan);
        // The buffer is cleared so that bytes of the previous segment's index do not remain where
        // this read writes none.
        std::fill(index.begin(), index.end(), uint8_t(0));
        if (e.ReadSource(origin + kVideoSpan, index.data(), int32_t(n)) != kSourceOk) {
            // An index that cannot be read passes its segment over without a report.
            origin += kSegmentSize;
            continue;
        }
        if (ReadSegmentIndex(origin, index.data(), n)) e.store->WriteAndMergeClipMap();
        origin += kSegmentSize;
        // The resume point moves only once a whole segment is done, so a stop resumes at the next
        // segment.
        e.head.resumePosition = origin;
        e.status.kind = kStatusScanProgress;
        e.status.sectors = origin / 512;
        e.status.value = origin / 1048576;
        e.SendStatus();
    }
    if (!e.StopRequested()) e.head.resumePosition = end;
}

bool CTpLinkNewAnalyser::ReadSegmentIndex(int64_t origin, const uint8_t* index, int64_t length) {
    // An entry's bytes lie before the index, so an index that could be read names
    // bytes inside the source.
    bool valid = false;
    for (int64_t k = 0; k + kIndexEntrySize <= length; k += kIndexEntrySize) {
        const uint8_t* p = index + k;
        const uint32_t start = ReadLE32(p), stop = ReadLE32(p + 4);
        // The list ends at its first empty or reversed entry.
        if (start == 0 || stop == 0 || start > stop) break;
        const uint32_t offset = ReadLE32(p + 8), size = ReadLE32(p + 12);
        // Other bad entries are skipped. Both times must pass the time check, and the clip must
        // lie wholly inside the segment's video, so an entry at 0x3BAFFFE0 with size 0x40 is
        // refused.
        if (!CheckTime(start) || !CheckTime(stop) || offset >= kVideoSpan || size < kMinEntryLength ||
            size > kMaxEntryLength || int64_t(offset) + size > kVideoSpan)
            continue;
        ClipRecord c;
        c.startFlag = 1;
        c.channel = 1;
        c.startTime = start;
        c.endTime = stop;
        // The key frame follows the 24-byte frame header at the clip's start.
        c.keyFramePos = kHeaderSize;
        c.offset = origin + offset;
        c.size = size;
        AddClip(c);
        valid = true;
    }
    return valid;
}

void CTpLinkNewAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CTpLinkNewAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
