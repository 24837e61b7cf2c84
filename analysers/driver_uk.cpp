#include "analysers/driver_uk.h"

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "engine/task_engine.h"

namespace {

// The block's header up to and including its marker.
constexpr int32_t kProbeBytes = 14;
constexpr uint64_t kMarkerAt = 10;

CCarvingAnalyser::Traits DriverUkTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Packed;
    t.assembly = CCarvingAnalyser::Assembly::OnePerFrame;
    // No byte of a block is fixed, but its date bytes and marker lie
    // within bounds: month, the marker's first byte (which rules out zeros), hour,
    // day, the rest of the marker, minute, second, year (up to 2063, the last year
    // a PackedTime holds). The channel byte takes any value.
    t.anchor = {};
    t.prefilter = {{{1, 0, 12},
                    {int32_t(kMarkerAt), '0', 'z'},
                    {3, 0, 24},
                    {2, 0, 31},
                    {int32_t(kMarkerAt) + 1, '0', 'z'},
                    {int32_t(kMarkerAt) + 2, '0', 'z'},
                    {int32_t(kMarkerAt) + 3, '0', 'z'},
                    {4, 0, 60},
                    {5, 0, 60},
                    {0, 0, 163}},
                   10};
    return t;
}

bool IsLetterOrDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsMarker(const uint8_t m[4]) {
    return IsLetterOrDigit(m[0]) && IsLetterOrDigit(m[1]) && IsLetterOrDigit(m[2]) && IsLetterOrDigit(m[3]);
}

}  // namespace

CDriverUkAnalyser::CDriverUkAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, DriverUkTraits()) {}

void CDriverUkAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset + kHeaderSize;
    if (!p || available < kProbeBytes) return;
    // The marker first: it rules out nearly every offset at the cost of four compares.
    if (!IsMarker(p + kMarkerAt)) return;
    const uint32_t time = PackedFromDateBytes(Engine().settings, 1900, p);
    if (time == 0) return;
    uint8_t next[4];
    PeekBytes(offset, p, available, kBlockSize + kMarkerAt, next);
    r.kind = 1;
    r.channel = uint8_t(p[6] + 1);
    r.time = time;
    r.length = kPayloadSize;
    if (!IsMarker(next)) NoNextHeader(r);
}

void CDriverUkAnalyser::ExportClip(platform::TaskFile& out, int64_t) { GenericExportClip(Engine(), out); }

void CDriverUkAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
