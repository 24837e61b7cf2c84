/*
 * Carves "ASfm" frames for the shared carving scan. The traits set the anchor that finds headers,
 * local-time checks, sort-merge rebuild and standard assembly, in which a frame of kind 5 is added
 * to the open clip of its channel. ProbeFrame leaves the result zeroed, kind 0, unless the magic,
 * payload bounds and timestamp all pass.
 */
#include "analysers/asfm.h"

#include "analysers/index_table.h"
#include "analysers/shared_loaders.h"
#include "common/bytes.h"

namespace {

constexpr uint8_t kMagic[4] = {'A', 'S', 'f', 'm'};
constexpr uint8_t kNoVideo = 5;

CCarvingAnalyser::Traits AsfmTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::Standard;
    t.anchor = {0, {'A', 'S', 'f', 'm'}, 4};
    return t;
}

}  // namespace

CAsfmAnalyser::CAsfmAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, AsfmTraits()) {}

void CAsfmAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // Six bytes past the header cover the start code and the two NAL header bytes that
    // KeyFrameKind reads.
    if (!p || available < int32_t(kHeaderSize + 6) || ReadBE32(p) != ReadBE32(kMagic)) return;
    const uint32_t payload = ReadLE32(p + 12);
    if (payload < kMinPayload || payload > kMaxPayload) return;
    uint32_t time = 0;
    const uint64_t micros = ReadLE64(p + 24);
    if (!CIndexTableAnalyser::SecondsFromMicroseconds(micros, time) || !CheckTime(time)) return;
    // Frames stand on 8-byte steps: a payload of 10 makes 42 bytes, rounded up to 48.
    r.length = (payload + kHeaderSize + 7) & ~7u;
    r.time = time;
    r.microsecond = int32_t(micros % 1000000u);
    r.channel = uint8_t(p[5] + 1);  // byte 255 gives channel 0
    r.kind = ReadBE32(p + kHeaderSize) == 1 ? KeyFrameKind(p + kHeaderSize) : kNoVideo;
    if (!NextHeaderMatches(offset, p, available, r.length, kMagic)) NoNextHeader(r);
}

void CAsfmAnalyser::ExportClip(platform::TaskFile& out, int64_t) {
    JooanExportClipWithoutHeader(Engine(), out, kHeaderSize);
}

void CAsfmAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
