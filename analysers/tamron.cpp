/*
 * Probes type-40 frames by their 80-byte header and reports only the payload, so each clip holds
 * the Annex B bytes without headers. Export goes to GenericExportClip; stream reads go to the
 * shared routine.
 */
#include "analysers/tamron.h"

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Header bytes the probe reads: up to the first byte of the NAL unit.
constexpr int32_t kProbeBytes = CTamronAnalyser::kHeaderSize + 5;

CCarvingAnalyser::Traits TamronTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.assembly = CCarvingAnalyser::Assembly::OnePerFrameByKind;
    t.minClipSize = 0;
    t.anchor = {CTamronAnalyser::kHeaderSize, {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CTamronAnalyser::CTamronAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, TamronTraits()) {}

void CTamronAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.channel = 0;
    // The guard keeps every read below inside the 85 bytes the probe needs.
    if (!p || available < kProbeBytes) return;
    r.channel = uint8_t(p[8] + 1);
    if (ReadBE32(p + kHeaderSize) != 1) return;
    const uint32_t time = ReadLE32(p);
    // Both the time at byte 0 and the second time at byte 56 must be plausible.
    if (!CheckTime(time) || !CheckTime(ReadLE32(p + 56))) return;
    const uint32_t n = ReadLE32(p + 64);
    if (n < kMinLength || n > kMaxLength) return;
    r.kind = KeyFrameKind(p + kHeaderSize);
    r.time = time;
    // The length field counts 12 bytes more than the payload: 1012 gives a 1000-byte payload, and
    // the minimum of 17 gives 5.
    r.length = n - 12;
    // Moving the offset past the header keeps the header out of the clip.
    r.offset = offset + kHeaderSize;
}

void CTamronAnalyser::ExportClip(platform::TaskFile& out, int64_t) { GenericExportClip(Engine(), out); }

void CTamronAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
