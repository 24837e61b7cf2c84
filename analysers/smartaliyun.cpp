/*
 * Carves back-to-back frames that open with the NVR2 magic. The probe checks the magic and the
 * payload length, and the traits choose a size-merge rebuild, local-time grouping and run assembly
 * anchored on the magic at byte 0. Loading, export and stream reads go to the shared routines of
 * shared_loaders.h.
 */
#include "analysers/smartaliyun.h"

#include <cstring>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kMagic[4] = {'N', 'V', 'R', '2'};

CCarvingAnalyser::Traits SmartAliyunTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SizeMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::KeepSorted;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::Run;
    t.minClipSize = 0;
    // The anchor names the four magic bytes at byte 0 of a frame.
    t.anchor = {0, {'N', 'V', 'R', '2'}, 4};
    return t;
}

}  // namespace

CSmartAliyunAnalyser::CSmartAliyunAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, SmartAliyunTraits()) {}

int CSmartAliyunAnalyser::Load() { return JooanLoad(Engine()); }

void CSmartAliyunAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    // No check against available here: the caller must supply at least the 56-byte header plus the
    // start code and NAL byte after it.
    if (std::memcmp(p, kMagic, 4) != 0) return;
    const uint32_t payload = ReadLE32(p + 12);
    if (payload < kMinPayload || payload > kMaxPayload) return;
    // A payload without a start code is a frame all the same, never a key frame.
    const uint8_t kind = ReadBE32(p + kHeaderSize) == 1 ? KeyFrameKind(p + kHeaderSize) : 2;
    r.channel = 1;
    r.offset = offset;
    // The next frame is expected right after the payload: a payload of 1000 puts the next NVR2
    // magic 1056 bytes on.
    r.length = payload + kHeaderSize;
    // Channel, offset and length are set either way; only the kind stays at its default when no
    // next header follows.
    if (NextHeaderMatches(offset, p, available, r.length, kMagic)) r.kind = kind;
}

void CSmartAliyunAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CSmartAliyunAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
