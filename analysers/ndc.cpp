/*
 * Probes chunks from their type byte. A key chunk must carry a valid date and a payload start
 * code. The chunk's length comes from its two 24-bit fields, and the byte just before the next
 * chunk's type gives this chunk's channel. Frames are grouped by packed time and assembled around
 * key chunks. The shared key-chunk filter stores the clips, and shared routines export and read
 * them.
 */
#include "analysers/ndc.h"

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

// Header bytes the probe reads from the window: type, "dc" and both lengths; key
// chunks also their date.
constexpr int32_t kIdBytes = 10;
// A key chunk's date is 6 bytes at offset 35, so 41 bytes are needed.
constexpr int32_t kKeyBytes = CNdcAnalyser::kDateAt + 6;

CCarvingAnalyser::Traits NdcTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::AlwaysDeep;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Packed;
    t.assembly = CCarvingAnalyser::Assembly::KeyTimed;
    t.minClipSize = 0;
    // The probe offset is the type byte, so "dc" sits at anchor offset 1.
    t.anchor = {1, {'d', 'c', 0, 0}, 2};
    return t;
}

bool IsChunkType(uint8_t b) { return b == '2' || b == '3' || b == '4'; }

// Little-endian 24-bit value.
uint32_t Read24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

}  // namespace

CNdcAnalyser::CNdcAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, NdcTraits()) {}

void CNdcAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < kIdBytes) return;
    if (!IsChunkType(p[0]) || p[1] != 'd' || p[2] != 'c') return;
    const uint32_t l1 = Read24(p + 3);
    const uint32_t l2 = Read24(p + 7);
    // The second length must be under 450 and smaller than the first.
    if (l2 >= kMaxHeaderLength || l1 <= l2) return;
    const bool key = p[0] == '2';
    uint32_t time = 0;
    if (key) {
        if (available < kKeyBytes) return;
        // The date is decoded with base year 2000; a result of 0 refuses the chunk.
        time = PackedFromDateBytes(Engine().settings, 2000, p + kDateAt);
        if (time == 0) return;
        uint8_t code[4];
        // A key chunk's payload start code is expected l2 + 11 bytes past the type byte.
        PeekBytes(offset, p, available, uint64_t(l2) + 11, code);
        if (ReadBE32(code) != 1) return;
    }
    // The next chunk's id: its channel byte, then a type byte and "dc".
    const uint64_t length = uint64_t(l1) + l2 + 12;
    uint8_t next[4];
    PeekBytes(offset, p, available, length - 1, next);
    // Kind 1 for key chunks and 2 for others; non-key chunks keep time 0.
    r.kind = key ? 1 : 2;
    r.channel = uint8_t(next[0] + 1);  // byte 255 gives channel 0
    r.channelFromNext = true;
    r.time = time;
    r.length = uint32_t(length);
    if (!IsChunkType(next[1]) || next[2] != 'd' || next[3] != 'c') NoNextHeader(r);
}

void CNdcAnalyser::AddClip(const ClipRecord& clip) { HikvisionBrainaireAddClip(Engine(), clip); }

void CNdcAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CNdcAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
