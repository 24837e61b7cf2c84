/*
 * Recognises type 42 "JUNK" frames for the index-table analyser, whose form anchors searches on
 * the magic at +0 and writes clips in the Jooan form.
 */
#include "analysers/uisite.h"

#include "common/bytes.h"

namespace {

constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kMinPayload = 1;
constexpr uint32_t kMaxPayload = 0x200000;
constexpr uint8_t kMagic[4] = {'J', 'U', 'N', 'K'};

CIndexTableAnalyser::Form UisiteForm() {
    CIndexTableAnalyser::Form f;
    f.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    f.writer = CIndexTableAnalyser::Writer::Jooan;
    f.anchor = {0, {'J', 'U', 'N', 'K'}, 4};
    return f;
}

}  // namespace

CUisiteAnalyser::CUisiteAnalyser(CTaskEngine& engine) : CIndexTableAnalyser(engine, UisiteForm()) {}

void CUisiteAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // The header and six bytes past it must lie in the window before any field is read.
    if (!p || available < int32_t(kHeaderSize + 6) || ReadBE32(p) != ReadBE32(kMagic)) return;
    const uint32_t time = ReadLE32(p + 12);
    if (!CheckTime(time)) return;
    const uint32_t payload = ReadLE32(p + 36);
    if (payload < kMinPayload || payload > kMaxPayload) return;
    r.length = payload + kHeaderSize;
    r.time = time;
    r.channel = 1;
    r.kind = KeyFrameKind(p + kHeaderSize);
    // A payload of 100 bytes makes a 140-byte frame, so the next magic is expected at +140.
    if (!NextHeaderMatches(offset, p, available, r.length, kMagic)) NoNextHeader(r);
}
