#include "analysers/driver2.h"

#include "common/bytes.h"

namespace {

// Header bytes the probe reads: through the second byte of the NAL header.
constexpr int32_t kProbeBytes = CDriver2Analyser::kHeaderSize + 6;

CIndexTableAnalyser::Form Driver2Form() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    f.writer = CIndexTableAnalyser::Writer::Jooan;
    f.anchor = {1, {0x2E, 0x2E, 0, 0}, 2};
    return f;
}

bool HasMarker(const uint8_t* p) { return p[0] == 0x2E && p[1] == 0x2E; }

}  // namespace

CDriver2Analyser::CDriver2Analyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, Driver2Form()) {}

void CDriver2Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < kProbeBytes || !HasMarker(p + 1)) return;
    uint32_t time = 0;
    if (!SecondsFromMicroseconds(ReadLE64(p + 12), time) || !CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 20);
    // Channel byte 255 would be channel 256, which no record can hold.
    if (payload < kMinPayload || payload > kMaxPayload || p[9] == 0xFF) return;
    r.length = payload + kHeaderSize;
    uint8_t next[4];
    PeekBytes(offset, p, available, uint64_t(r.length) + 1, next);
    if (!HasMarker(next)) return;
    r.time = time;
    r.channel = uint8_t(p[9] + 1);
    r.kind = KeyFrameKind(p + kHeaderSize);
}
