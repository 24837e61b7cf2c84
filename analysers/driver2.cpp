/*
 * Probes frames with a ".." marker at +1, a microsecond time and a payload length at +20. It
 * checks that a marker follows each frame. Layout lets a derived form move the header size,
 * channel and time fields, while the marker and length stay fixed.
 */
#include "analysers/driver2.h"

#include "common/bytes.h"

namespace {

CIndexTableAnalyser::Form Driver2Form() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    f.writer = CIndexTableAnalyser::Writer::Jooan;
    // The anchor is the two ".." bytes at offset 1.
    f.anchor = {1, {0x2E, 0x2E, 0, 0}, 2};
    return f;
}

bool HasMarker(const uint8_t* p) { return p[0] == 0x2E && p[1] == 0x2E; }

}  // namespace

CDriver2Analyser::CDriver2Analyser(CTaskEngine& engine) : CDriver2Analyser(engine, {kHeaderSize, 9, 12}) {}

CDriver2Analyser::CDriver2Analyser(CTaskEngine& engine, const Layout& layout)
    : CIndexTableAnalyser(engine, Driver2Form()), layout_(layout) {}

void CDriver2Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // Header bytes the probe reads: through the second byte of the NAL header.
    if (!p || available < int32_t(layout_.headerSize + 6) || !HasMarker(p + 1)) return;
    uint32_t time = 0;
    const uint64_t micros = ReadLE64(p + layout_.timeAt);
    // Microseconds must convert to seconds and pass CheckTime.
    if (!SecondsFromMicroseconds(micros, time) || !CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 20);
    const uint8_t channelByte = p[layout_.channelAt];
    if (payload < kMinPayload || payload > kMaxPayload) return;
    r.length = payload + layout_.headerSize;
    uint8_t next[4];
    // Peeks at the header after this frame; +1 reaches its marker.
    PeekBytes(offset, p, available, uint64_t(r.length) + 1, next);
    r.time = time;
    // Keeps the sub-second part of the microsecond time.
    r.microsecond = int32_t(micros % 1000000u);
    r.channel = uint8_t(channelByte + 1);  // byte 255 gives channel 0
    r.kind = KeyFrameKind(p + layout_.headerSize);
    // A frame with no marker after it still keeps its fields but goes through NoNextHeader.
    if (!HasMarker(next)) NoNextHeader(r);
}
