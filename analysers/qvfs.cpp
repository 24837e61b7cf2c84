/*
 * Probes frames behind a 20-byte header opened by the sync 00 00 01. Carving anchors on that sync
 * at offset 0. Each accepted frame carries a packed time and is channel 1. The traits carve in
 * deep tasks only, rebuild by sort-merge, and assemble frames around key frames. Shared routines
 * handle export and stream reads.
 */
#include "analysers/qvfs.h"

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Header bytes the probe reads: through the second byte of the NAL header.
constexpr int32_t kProbeBytes = CQvfsAnalyser::kHeaderSize + 6;

CCarvingAnalyser::Traits QvfsTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Packed;
    // Every frame has a time: until a key frame arrives, the gap counts from the first.
    t.assembly = CCarvingAnalyser::Assembly::KeyTimedFromFirst;
    // Only the three sync bytes are matched; the fourth anchor byte lies beyond the anchor size.
    t.anchor = {0, {0, 0, 1, 0}, 3};
    return t;
}

bool IsSync(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

CQvfsAnalyser::CQvfsAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, QvfsTraits()) {}

void CQvfsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // Channel is set before the checks, so refused probes also report channel 1.
    r.channel = 1;
    if (!p || available < kProbeBytes || !IsSync(p)) return;
    const uint32_t payload = ReadLE32(p + 4);
    // Payloads from 1 byte to 0x400000 bytes are accepted.
    if (payload < kMinPayload || payload > kMaxPayload) return;
    const uint32_t time = ReadLE32(p + 8);
    if (!CheckTime(time)) return;
    // Payload 500 gives length 520, and the next sync is peeked at offset 520.
    r.length = payload + kHeaderSize;
    uint8_t next[4];
    PeekBytes(offset, p, available, r.length, next);
    r.time = time;
    r.kind = KeyFrameKind(p + kHeaderSize);
    // A frame with no sync after it keeps its time, kind and length but is marked as having no
    // next header.
    if (!IsSync(next)) NoNextHeader(r);
}

void CQvfsAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CQvfsAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
