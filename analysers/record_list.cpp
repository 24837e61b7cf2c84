/*
 * Shared probe for families whose frames chain behind a four-byte signature. Each frame has its
 * payload length at +12 and its payload after a header whose size the family passes in. The traits
 * continue in both modes, rebuild by size merge, keep the clip list sorted, group by local time
 * and assemble unbroken runs. Loading, export and stream reads go to shared routines.
 */
#include "analysers/record_list.h"

#include <cstring>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// The signature and the payload length.
constexpr int32_t kLengthEnd = 16;

// The signature array holds four letters and a terminator; only the four letters become the
// anchor.
CCarvingAnalyser::Traits RecordListTraits(const char (&signature)[5]) {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SizeMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::KeepSorted;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::Run;
    t.minClipSize = 0;
    t.anchor.offset = 0;
    std::memcpy(t.anchor.bytes, signature, 4);
    t.anchor.size = 4;
    return t;
}

}  // namespace

CRecordListAnalyser::CRecordListAnalyser(CTaskEngine& engine, const char (&signature)[5], uint32_t headerSize)
    : CCarvingAnalyser(engine, RecordListTraits(signature)), headerSize_(headerSize) {
    // signature_ keeps the same four bytes with no terminator and is compared with memcmp.
    std::memcpy(signature_, signature, 4);
}

int CRecordListAnalyser::Load() { return JooanLoad(Engine()); }

void CRecordListAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    // Sixteen bytes are needed to read the signature and the payload length.
    if (!p || available < kLengthEnd || std::memcmp(p, signature_, 4) != 0) return;
    const uint32_t payload = ReadLE32(p + 12);
    if (payload < kMinPayload || payload > kMaxPayload) return;
    r.channel = 1;
    r.offset = offset;
    // With a 72-byte header, a payload of 1,000 gives a frame length of 1,072.
    r.length = payload + headerSize_;
    // 2 also when the payload has no start code.
    r.kind = KeyFrameKindAt(offset, p, available, headerSize_);
    // The next frame must start with the same signature at offset + length.
    if (!NextHeaderMatches(offset, p, available, r.length, signature_)) NoNextHeader(r);
}

void CRecordListAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CRecordListAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
