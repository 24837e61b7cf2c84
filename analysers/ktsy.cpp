/*
 * Probes frames of a 24-byte header followed by an Annex B payload. Its Form continues in both
 * modes, exports through the writer that takes the Attr003.map length, and anchors carving on the
 * start code at offset 24.
 */
#include "analysers/ktsy.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kMinPayload = 9;
constexpr uint32_t kMaxPayload = 0x200000;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

CIndexTableAnalyser::Form KtsyForm() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    f.writer = CIndexTableAnalyser::Writer::DahuaDhfs;
    f.anchor = {int32_t(kHeaderSize), {0, 0, 0, 1}, 4};
    return f;
}

}  // namespace

CKtsyAnalyser::CKtsyAnalyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, KtsyForm()) {}

void CKtsyAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // The probe reads 30 bytes: the header, the start code and the two bytes after it.
    if (!p || available < int32_t(kHeaderSize + 6)) return;
    const uint32_t time = ReadLE32(p + 16);
    if (!CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 20);
    // A payload under 9 bytes or over 0x200000 bytes is refused, as is one not opened by 00 00 00
    // 01.
    if (payload < kMinPayload || payload > kMaxPayload || ReadBE32(p + kHeaderSize) != 1) return;
    r.length = payload + kHeaderSize;
    // The next frame's start code sits at its own offset 24.
    r.time = time;
    r.channel = uint8_t(p[0] + 1);  // byte 255 gives channel 0
    r.kind = KeyFrameKind(p + kHeaderSize);
    // The check lands on the next frame's start code: payload 100 gives length 124 and a start
    // code expected at 148.
    if (!NextHeaderMatches(offset, p, available, uint64_t(r.length) + kHeaderSize, kStartCode)) NoNextHeader(r);
}
