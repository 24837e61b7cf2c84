/*
 * Carves "NDAp" frames, each stored as a clip of its own. With OnePerFrameByKind assembly every
 * accepted frame becomes one clip whose start flag is the frame's kind, and a zero minimum size
 * keeps even the smallest. ProbeFrame reports the payload past the 32-byte header, and the scan
 * moves 36 bytes on from each header.
 */
#include "analysers/caps.h"

#include "analysers/shared_loaders.h"
#include "common/bytes.h"

namespace {

constexpr uint8_t kMagic[4] = {'N', 'D', 'A', 'p'};

CCarvingAnalyser::Traits CapsTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::OnePerFrameByKind;
    t.minClipSize = 0;  // every frame is stored
    t.anchor = {0, {'N', 'D', 'A', 'p'}, 4};
    return t;
}

}  // namespace

CCapsAnalyser::CCapsAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, CapsTraits()) {}

void CCapsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    if (!p || available < int32_t(kHeaderSize + 6) || ReadBE32(p) != ReadBE32(kMagic)) return;
    const uint32_t time = ReadLE32(p + 4);
    if (!CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 16);
    // Only payloads that open with a start code are taken, so every frame here has video, and
    // KeyFrameKind reads bytes up to +37.
    if (payload < kMinPayload || payload > kMaxPayload || ReadBE32(p + kHeaderSize) != 1) return;
    r.time = time;
    // The low nibble, 0 to 15, gives channels 1 to 16.
    r.channel = uint8_t((p[8] & 0x0F) + 1);
    r.offset = offset + kHeaderSize;
    r.length = payload;
    r.kind = KeyFrameKind(p + kHeaderSize);
}

// Only the recording's own run: the clip after it belongs to another recording.
void CCapsAnalyser::ExportClip(platform::TaskFile& out, int64_t) { GenericExportClip(Engine(), out); }

void CCapsAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
