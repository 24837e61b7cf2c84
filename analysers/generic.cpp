#include "analysers/generic.h"

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

CCarvingAnalyser::Traits GenericTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::OnePerFrameByKind;
    t.minClipSize = 0;  // every frame is stored
    // Every header, whatever its length, has a start code at +43.
    t.anchor = {int32_t(CGenericAnalyser::kStartCodeAt), {0, 0, 0, 1}, 4};
    return t;
}

}  // namespace

CGenericAnalyser::CGenericAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, GenericTraits()) {}

CGenericAnalyser::CGenericAnalyser(CTaskEngine& engine, uint32_t headerSize)
    : CCarvingAnalyser(engine, GenericTraits()), headerSize_(headerSize) {}

void CGenericAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    if (!p || available < int32_t(headerSize_ + 6)) return;
    r.time = ReadLE32(p + 20);
    const uint32_t length = ReadLE32(p + 8);
    // The smallest payload is 5 bytes, whatever the header.
    const uint32_t minLength = kMinLength + (headerSize_ - kHeaderSize);
    if (ReadBE32(p + kStartCodeAt) != 1 || !CheckTime(r.time) || length < minLength || length > kMaxLength) return;
    r.length = length - (headerSize_ - kFrameOverhead);
    r.offset = offset + headerSize_;
    r.channel = uint8_t(p[0] + 1);
    r.kind = KeyFrameKind(p + headerSize_);  // 2 also when the payload has no start code
    const uint64_t next = uint64_t(length) + kFrameOverhead + kStartCodeAt;
    if (!NextHeaderMatches(offset, p, available, next, kStartCode)) NoNextHeader(r);
}

// Only a key frame's clip may open a recording.
int CGenericAnalyser::IsSameRecording(CTaskEngine& engine, uint32_t recordingStart, uint32_t clipEnd) {
    return LocalIsSameRecording(engine, recordingStart, clipEnd);
}

// Only the recording's own run: the clip after it belongs to another recording.
void CGenericAnalyser::ExportClip(platform::TaskFile& out, int64_t) { GenericExportClip(Engine(), out); }

void CGenericAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
