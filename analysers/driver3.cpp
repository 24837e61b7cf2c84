/*
 * Probes fixed 24-byte headers with a ".." marker at +1, a channel at +4, a microsecond time at +8
 * and a payload length at +20. Unlike type 43, a frame with no ".." marker right after it is
 * rejected outright, and no sub-second time is kept.
 */
#include "analysers/driver3.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kMinPayload = 21;
constexpr uint32_t kMaxPayload = 0x200000;

CIndexTableAnalyser::Form Driver3Form() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    f.writer = CIndexTableAnalyser::Writer::Jooan;
    f.anchor = {1, {0x2E, 0x2E, 0, 0}, 2};
    return f;
}

bool HasMarker(const uint8_t* p) { return p[0] == 0x2E && p[1] == 0x2E; }

}  // namespace

CDriver3Analyser::CDriver3Analyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, Driver3Form()) {}

void CDriver3Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // The 6 extra bytes cover the start of the payload that KeyFrameKind reads.
    if (!p || available < int32_t(kHeaderSize + 6) || !HasMarker(p + 1)) return;
    uint32_t time = 0;
    if (!SecondsFromMicroseconds(ReadLE64(p + 8), time) || !CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 20);
    // Channel byte 255 would be channel 256, which no record can hold.
    if (payload < kMinPayload || payload > kMaxPayload || p[4] == 0xFF) return;
    r.length = payload + kHeaderSize;
    uint8_t next[4];
    PeekBytes(offset, p, available, uint64_t(r.length) + 1, next);
    // Unlike Driver2, a missing next marker leaves the result empty.
    if (!HasMarker(next)) return;
    r.time = time;
    // Channel bytes 0 to 254 become channels 1 to 255.
    r.channel = uint8_t(p[4] + 1);
    r.kind = KeyFrameKind(p + kHeaderSize);
}
