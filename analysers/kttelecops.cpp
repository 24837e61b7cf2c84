/*
 * Probes frames with a 256-byte header and reports each frame's payload, not the whole frame. The
 * Form keeps every frame as a clip of its own, split by kind and with no size floor. It exports
 * through the writer that copies whole clips.
 */
#include "analysers/kttelecops.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kMinLength = 261;
constexpr uint32_t kMaxLength = 0x63FFFFF;

CIndexTableAnalyser::Form KttelecopsForm() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    f.assembly = CCarvingAnalyser::Assembly::OnePerFrameByKind;
    f.minClipSize = 0;  // every frame is stored
    f.writer = CIndexTableAnalyser::Writer::Generic;
    f.anchor = {int32_t(kHeaderSize), {0, 0, 0, 1}, 4};
    return f;
}

}  // namespace

CKttelecopsAnalyser::CKttelecopsAnalyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, KttelecopsForm()) {}

// Reports the payload: offset + 256, L - 256 bytes. No next-header check.
void CKttelecopsAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    if (!p || available < int32_t(kHeaderSize + 6)) return;
    // The payload must open with a four-byte start code, and the channel byte at +0 must repeat at
    // +4.
    if (ReadBE32(p + kHeaderSize) != 1 || p[0] != p[4]) return;
    const uint32_t time = ReadLE32(p + 12);
    if (!CheckTime(time)) return;
    const uint32_t length = ReadLE32(p + 8);
    // The length counts the header, so the minimum of 261 leaves 5 payload bytes; a length of
    // 1,256 reports offset + 256 and 1,000 bytes.
    if (length < kMinLength || length > kMaxLength) return;
    r.time = time;
    r.channel = uint8_t(p[0] + 1);  // byte 255 gives channel 0
    r.offset = offset + kHeaderSize;
    r.length = length - kHeaderSize;
    r.kind = KeyFrameKind(p + kHeaderSize);
}
