/*
 * Recognises type 35 frames for the shared carving scan. ProbeFrame reads each 28-byte header,
 * taking the payload length at +16 and the microsecond time at +20. It checks the time, the length
 * and the start code right behind the header before it sizes the frame. Export and stream reads go
 * to the shared loaders.
 */
#include "analysers/tongwei.h"

#include <cstdint>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint64_t kMicroseconds = 1000000;

CCarvingAnalyser::Traits TongweiTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    // Searches are anchored on the start code at +28, directly behind the header.
    t.anchor = {CTongweiAnalyser::kHeaderSize, {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CTongweiAnalyser::CTongweiAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, TongweiTraits()) {}

void CTongweiAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    const uint64_t seconds = ReadLE64(p + 20) / kMicroseconds;
    // A value past the 32-bit range would wrap into a plausible but false time.
    if (seconds > UINT32_MAX) return;
    r.time = uint32_t(seconds);
    r.channel = 1;
    const uint32_t payload = ReadLE32(p + 16);
    if (!CheckTime(r.time) || payload < kMinPayload || payload > kMaxPayload || ReadBE32(p + kHeaderSize) != 1)
        return;
    r.kind = KeyFrameKind(p + kHeaderSize);
    // A payload of 1,000 bytes gives a frame of 1,028 bytes, so the next start code is looked for
    // at 1,056.
    r.length = payload + kHeaderSize;
    // The next frame's start code sits at its own offset 28.
    if (!NextHeaderMatches(offset, p, available, uint64_t(r.length) + kHeaderSize, kStartCode)) NoNextHeader(r);
}

void CTongweiAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CTongweiAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
