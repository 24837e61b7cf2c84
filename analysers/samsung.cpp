/*
 * Probes MPEG video PES packets for the carving analyser; each carries a big-endian time and an
 * Annex B unit at +48. A packet with a length field is measured from that field and checked
 * against the packet after it. A packet without one is measured by FindPacketStart, which reads
 * ahead in the source. Export and preview use the shared run readers.
 */
#include "analysers/samsung.h"

#include <new>
#include <vector>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

CCarvingAnalyser::Traits SamsungTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::Standard;
    t.anchor = {0, {0, 0, 1, 0}, 3};
    return t;
}

bool IsVideoPacketStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0xF0) == 0xE0; }

}  // namespace

CSamsungAnalyser::CSamsungAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, SamsungTraits()) {}

int32_t CSamsungAnalyser::FindPacketStart(CTaskEngine& engine, uint64_t offset, bool (*isStart)(const uint8_t*)) {
    if (offset > uint64_t(INT64_MAX)) return 0;
    std::vector<uint8_t> buf;
    try {
        // A failed allocation yields 0, as if no packet start were found.
        buf.assign(size_t(kSearchRead), 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // A failed read leaves zeros, which hold no packet start.
    engine.ReadSource(int64_t(offset), buf.data(), kSearchRead);
    for (int32_t p = int32_t(kNalAt); p <= kSearchEnd; ++p)
        if (isStart(buf.data() + p)) return p == int32_t(kNalAt) ? 0 : p;
    return 0;
}

void CSamsungAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < int32_t(kNalAt + 2) || !IsVideoPacketStart(p)) return;
    const uint32_t time = ReadBE32(p + 27);
    if (!CheckTime(time)) return;
    const uint32_t packet = ReadBE16(p + 4);
    // The unit at +48 must open with 00 00 00 01.
    if (ReadBE32(p + 48) != 1 || (packet != 0 && packet < kMinPacketLength)) return;
    r.time = time;
    r.channel = uint8_t((p[3] & 0x0F) + 1);
    r.kind = KeyFrameKind(p + 48);
    if (packet > 0) {
        // The field counts the bytes after the six-byte start code and length, so a field of 1000
        // gives a 1006-byte packet; the bytes 48 into the packet after it must then read 00 00 00
        // 01.
        r.length = packet + 6;
        if (!NextHeaderMatches(offset, p, available, uint64_t(r.length) + 48, kStartCode)) NoNextHeader(r);
    } else {
        r.length = uint32_t(FindPacketStart(Engine(), offset, IsVideoPacketStart));
        if (r.length == 0) r.kind = 0;
    }
}

void CSamsungAnalyser::ExportClip(platform::TaskFile& out, int64_t) { JooanExportClip(Engine(), out); }

void CSamsungAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
