/*
 * Probes MPEG PES packets whose four start bytes are stored reversed. Video packets carry an
 * access unit at +48; audio packets get kind 2. A length comes from the packet length field,
 * padded to 16 bytes. When that field is 0, FindPacketStart searches the source for the next
 * reversed video or audio start instead.
 */
#include "analysers/samsung2.h"

#include "analysers/samsung.h"
#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

CCarvingAnalyser::Traits Samsung2Traits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::CopyMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::KeyFrameRun;
    t.anchor = {1, {1, 0, 0, 0}, 3};
    return t;
}

bool IsReversedStart(const uint8_t* p, uint8_t high) {
    return (p[0] & 0xF0) == high && p[1] == 1 && p[2] == 0 && p[3] == 0;
}
bool IsVideoStart(const uint8_t* p) { return IsReversedStart(p, 0xE0); }
bool IsPacketStart(const uint8_t* p) { return IsReversedStart(p, 0xE0) || IsReversedStart(p, 0xC0); }

}  // namespace

CSamsung2Analyser::CSamsung2Analyser(CTaskEngine& engine) : CCarvingAnalyser(engine, Samsung2Traits()) {}

void CSamsung2Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < int32_t(CSamsungAnalyser::kNalAt + 2)) return;
    const uint32_t packet = ReadBE16(p + 4);
    if (packet != 0 && packet < CSamsungAnalyser::kMinPacketLength) return;
    uint8_t kind = 0;
    if (IsVideoStart(p) && ReadBE32(p + 48) == 1)
        kind = KeyFrameKind(p + 48);
    else if (IsReversedStart(p, 0xC0))
        kind = 2;
    else
        return;
    // The low nibble of the reversed stream id names the channel, counted from 1; no time is read
    // for these packets.
    r.channel = uint8_t((p[0] & 0x0F) + 1);
    r.kind = kind;
    if (packet > 0) {
        // A field of 1000 gives 1006 bytes, padded to 1008, and the bytes at that point must open
        // another video or audio packet.
        r.length = (packet + 6 + 15) & ~15u;
        uint8_t next[4];
        PeekBytes(offset, p, available, r.length, next);
        if (!IsPacketStart(next)) NoNextHeader(r);
    } else {
        // A start found right behind the header, or none within the search, gives 0, which clears
        // the kind.
        r.length = uint32_t(CSamsungAnalyser::FindPacketStart(Engine(), offset, IsPacketStart));
        if (r.length == 0) r.kind = 0;
    }
}

// The run only: the clip after it belongs to another recording.
void CSamsung2Analyser::ExportClip(platform::TaskFile& out, int64_t) { GenericExportClip(Engine(), out); }

void CSamsung2Analyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
