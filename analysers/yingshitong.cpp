/*
 * Carves frames framed by "liu " and " uil" through the shared carving engine. The traits pick a
 * sort-merge rebuild, calendar time groups, the start marker as anchor at offset 0 and
 * kMinClipSize as the minimum clip. ProbeFrame tests one header for the engine's scan loop, and
 * export and preview reuse the shared clip exporter and clip-stream reader.
 */
#include "analysers/yingshitong.h"

#include <cstring>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartMarker[4] = {'l', 'i', 'u', ' '};
constexpr uint8_t kEndMarker[4] = {' ', 'u', 'i', 'l'};
// Header bytes the probe reads: up to the first byte of the NAL unit.
constexpr int32_t kProbeBytes = CYingShiTongAnalyser::kHeaderSize + 5;

CCarvingAnalyser::Traits YingShiTongTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.assembly = CCarvingAnalyser::Assembly::Standard;
    t.minClipSize = CYingShiTongAnalyser::kMinClipSize;
    t.anchor = {0, {'l', 'i', 'u', ' '}, 4};
    return t;
}

}  // namespace

CYingShiTongAnalyser::CYingShiTongAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, YingShiTongTraits()) {}

void CYingShiTongAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    // The result is cleared first, so an early return leaves only the offset and channel 0 set.
    r = FrameProbeResult{};
    r.channel = 0;
    r.offset = offset;
    if (!p || available < kProbeBytes) return;
    if (std::memcmp(p, kStartMarker, 4) != 0 || std::memcmp(p + 124, kEndMarker, 4) != 0) return;
    // The channel is the byte at +44 plus one, so 0 becomes 1 and 255 wraps to 0.
    r.channel = uint8_t(p[44] + 1);
    r.time = ReadLE32(p + 72);
    if (!CheckTime(r.time)) return;
    const uint32_t n = ReadLE32(p + 60);
    // The payload length at +60 must lie within 5 to 0x200000. Example: 1000 gives a frame of 1128
    // bytes.
    if (n < kMinPayload || n > kMaxPayload) return;
    r.length = n + kHeaderSize;
    r.kind = IsKeyFrame(p);
    // The next frame's header must follow.
    if (!NextHeaderMatches(offset, p, available, r.length, kStartMarker) ||
        !NextHeaderMatches(offset, p, available, uint64_t(r.length) + 124, kEndMarker))
        NoNextHeader(r);
}

// The attr3Length argument is not used here.
void CYingShiTongAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CYingShiTongAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
