/*
 * Carves type-18 frames out of raw disk data for the shared carving engine. WapaTraits sets how
 * the engine behaves: it anchors the search on a 00 00 00 01 start code at header offset 16,
 * continues in both modes, rebuilds by sort-merge and groups clips by packed time. ProbeFrame
 * checks each candidate header and reports its time, channel, length and key-frame kind, and
 * export and stream reads go to the shared loaders.
 */
#include "analysers/wapa.h"

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Header bytes the probe reads: through the second byte of the NAL header.
constexpr int32_t kProbeBytes = CWapaAnalyser::kHeaderSize + 6;

CCarvingAnalyser::Traits WapaTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Packed;
    t.assembly = CCarvingAnalyser::Assembly::Standard;
    t.minClipSize = 0;  // a clip of one small frame is kept
    t.anchor = {int32_t(CWapaAnalyser::kHeaderSize), {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CWapaAnalyser::CWapaAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, WapaTraits()) {}

void CWapaAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < kProbeBytes) return;
    // The four bytes after the header must read 00 00 00 01 as a big-endian word.
    if (ReadBE32(p + kHeaderSize) != 1) return;
    const uint32_t payload = ReadLE32(p + 4);
    if (payload < kMinPayload || payload > kMaxPayload) return;
    const uint32_t time = WapaTimeToPacked(ReadLE32(p + 12));
    if (!CheckTime(time)) return;
    r.time = time;
    r.channel = uint8_t(p[2] + 1);  // byte 255 gives channel 0
    // The length covers header and payload: a payload of 1000 gives 1016.
    r.length = payload + kHeaderSize;
    // The next frame's start code sits at its own offset 16.
    r.kind = KeyFrameKind(p + kHeaderSize);
    // With length 1016 the next start code is checked at offset + 1032; if it is absent the frame
    // is not dropped but passed to NoNextHeader.
    if (!NextHeaderMatches(offset, p, available, uint64_t(r.length) + kHeaderSize, kStartCode)) NoNextHeader(r);
}

void CWapaAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CWapaAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
