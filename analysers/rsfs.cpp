/*
 * Recognises frames that begin with "RS" and carry a 40-byte header. Each probe checks the header
 * and the frame's time. It then derives the frame's padded length, time, channel and key-frame
 * kind. When the bytes just past the frame do not start with "RS", it calls NoNextHeader.
 */
#include "analysers/rsfs.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kMinPayload = 21;
constexpr uint32_t kMaxPayload = 0x200000;

CIndexTableAnalyser::Form RsfsForm() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    f.writer = CIndexTableAnalyser::Writer::Jooan;
    f.anchor = {0, {'R', 'S', 0, 0}, 2};
    return f;
}

bool HasMagic(const uint8_t* p) { return p[0] == 'R' && p[1] == 'S'; }

}  // namespace

CRsfsAnalyser::CRsfsAnalyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, RsfsForm()) {}

void CRsfsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // At least the header and six payload bytes must be at hand.
    if (!p || available < int32_t(kHeaderSize + 6) || !HasMagic(p)) return;
    uint32_t time = 0;
    const uint64_t micros = ReadLE64(p + 16);
    if (!SecondsFromMicroseconds(micros, time) || !CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 12);
    // Payloads outside 21 .. 2 MiB are refused; a payload of 100 bytes makes a frame of 100 + 40 =
    // 140 bytes, padded to 144.
    if (payload < kMinPayload || payload > kMaxPayload) return;
    // Frames lie on 8-byte steps; the padding belongs to the frame.
    r.length = (payload + kHeaderSize + 7) & ~7u;
    uint8_t next[4];
    PeekBytes(offset, p, available, r.length, next);
    r.time = time;
    r.microsecond = int32_t(micros % 1000000u);
    r.channel = uint8_t(p[6] + 1);  // byte 255 gives channel 0
    r.kind = KeyFrameKind(p + kHeaderSize);
    if (!HasMagic(next)) NoNextHeader(r);
}
