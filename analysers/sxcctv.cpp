/*
 * Probes type-45 frames by a start code at byte 24, a plausible time at byte 12 and a payload
 * length at byte 4, and steps by the 64-byte-padded frame length. Export and stream reads go to
 * the shared routines.
 */
#include "analysers/sxcctv.h"

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

CCarvingAnalyser::Traits SxcctvTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.anchor = {24, {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CSxcctvAnalyser::CSxcctvAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, SxcctvTraits()) {}

void CSxcctvAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.channel = 0;
    r.time = ReadLE32(p + 12);
    // The channel is byte 0 plus 1 in 8 bits, so a byte of 255 gives channel 0.
    r.channel = uint8_t(p[0] + 1);
    const uint32_t payload = ReadLE32(p + 4);
    // A failed check returns with time and channel set but the kind left at its default.
    if (ReadBE32(p + 24) != 1 || !CheckTime(r.time) || payload < kMinPayload || payload > kMaxPayload) return;
    r.kind = KeyFrameKind(p + 24);
    r.offset = offset;
    // Payload 100 gives (100 + 24 + 63) rounded down to a multiple of 64, which is 128.
    r.length = FrameLength(payload);
    // The next frame's start code sits 24 bytes into that frame, so it is looked for at r.length +
    // 24.
    if (!NextHeaderMatches(offset, p, available, uint64_t(r.length) + 24, kStartCode)) NoNextHeader(r);
}

void CSxcctvAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CSxcctvAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
