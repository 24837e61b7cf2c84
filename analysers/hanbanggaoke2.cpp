/*
 * Probes frames with a 104-byte header for the index-table analyser. Sync bytes at +68, a valid
 * time and a length in range make a frame whose payload is reported. A peek at the next header's
 * sync marks where a run ends. A clip that does not start on a key frame loses its key-frame
 * position before it is added.
 */
#include "analysers/hanbanggaoke2.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 104;
constexpr uint32_t kSyncAt = 68;
constexpr uint32_t kMinLength = 42;
constexpr uint32_t kMaxLength = 0x200000;

CIndexTableAnalyser::Form HanbangGaoke2Form() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    f.assembly = CCarvingAnalyser::Assembly::OnePerFrameByKind;
    f.minClipSize = 1024;
    f.writer = CIndexTableAnalyser::Writer::DahuaDhfs;
    // The anchor looks for the three sync bytes 68 bytes into a header.
    f.anchor = {int32_t(kSyncAt), {0, 0, 1, 0}, 3};
    return f;
}

bool HasSync(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

CHanbangGaoke2Analyser::CHanbangGaoke2Analyser(CTaskEngine& engine)
    : CIndexTableAnalyser(engine, HanbangGaoke2Form()) {}

// Reports the payload: offset + 104, L - 36 bytes.
void CHanbangGaoke2Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    if (!p || available < int32_t(kHeaderSize + 6) || !HasSync(p + kSyncAt)) return;
    const uint32_t time = ReadLE32(p + 12);
    if (!CheckTime(time)) return;
    const uint32_t length = ReadLE32(p + 4);
    if (length < kMinLength || length > kMaxLength) return;
    // The next frame begins at L + 68; its sync bytes lie 68 further on.
    uint8_t next[4];
    PeekBytes(offset, p, available, uint64_t(length) + 2 * kSyncAt, next);
    r.time = time;
    r.channel = 1;
    r.offset = offset + kHeaderSize;
    // Example: L = 1060 reports 1024 payload bytes, and FrameStep then moves 1128 bytes to the
    // next header.
    r.length = length - 36;
    r.kind = KeyFrameKind(p + kHeaderSize);
    if (!HasSync(next)) NoNextHeader(r);
}

// An other frame's clip has no key frame.
void CHanbangGaoke2Analyser::AddClip(const ClipRecord& clip) {
    ClipRecord c = clip;
    if (c.startFlag != 1) c.keyFramePos = -1;
    CIndexTableAnalyser::AddClip(c);
}
