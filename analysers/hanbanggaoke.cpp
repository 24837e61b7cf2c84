/*
 * Carves "HBMS" frames. Each probe checks the magic, the header and payload sizes and a local
 * time, then reports the whole frame, header plus payload, at its first byte. A frame counts as an
 * other frame of channel 0 unless its payload opens a key unit and its "CH" field names a channel.
 * The traits anchor the scan on the magic at byte 0 and assemble clips as key-frame runs. Export
 * and stream reads go to shared helpers.
 */
#include "analysers/hanbanggaoke.h"

#include "analysers/shared_loaders.h"
#include "common/bytes.h"

namespace {

constexpr uint8_t kMagic[4] = {'H', 'B', 'M', 'S'};

CCarvingAnalyser::Traits HanbangGaokeTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::KeyFrameRun;
    t.minClipSize = 0;  // every clip is stored
    t.anchor = {0, {'H', 'B', 'M', 'S'}, 4};
    return t;
}

// The shared key-frame rule, and H.265 IRAP slices (types 16 to 21).
bool IsKeyUnit(const uint8_t* p) {
    if (CCarvingAnalyser::KeyFrameKind(p) == 1) return true;
    const uint8_t b = p[4];
    // The H.265 NAL type sits in bits 1-6 of the first header byte, and (b & 0x81) == 0 requires
    // the top bit and the lowest bit to be zero; for example 26 01 gives type 19, a key unit.
    const int h265 = (b >> 1) & 0x3F;
    return ReadBE32(p) == 1 && (b & 0x81) == 0 && h265 >= 16 && h265 <= 21 && p[5] == 0x01;
}

}  // namespace

CHanbangGaokeAnalyser::CHanbangGaokeAnalyser(CTaskEngine& engine) : CCarvingAnalyser(engine, HanbangGaokeTraits()) {}

int CHanbangGaokeAnalyser::ChannelNumber(const uint8_t text[2]) {
    int i = 0;
    while (i < 2 && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < 2 && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int value = 0;
    while (i < 2 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    return negative ? -value : value;
}

void CHanbangGaokeAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!p || available < 28 || ReadBE32(p) != ReadBE32(kMagic)) return;
    const uint32_t header = p[4];
    // The length word's low bit is dropped: a word of 0x0803 gives 1025 payload bytes.
    const uint32_t payload = ReadLE16(p + 5) >> 1;
    if (header < kMinHeader || payload < kMinPayload) return;
    const uint32_t time = ReadLE32(p + 12);
    if (!CheckTime(time)) return;
    r.time = time;
    r.length = header + payload;
    r.kind = 2;
    r.channel = 0;  // only a key frame names its channel
    // The kind is already 2, so a frame that is cut short, lacks "CH" or has no key unit returns
    // as an other frame of channel 0.
    if (available < int32_t(header + 6) || p[24] != 'C' || p[25] != 'H' || !IsKeyUnit(p + header)) return;
    // A key frame names its channel; -1 and 255 name none, and the frame counts
    // as an other frame.
    const uint8_t channel = uint8_t(ChannelNumber(p + 26) + 1);
    // Example: "-1" gives 0 after the +1 and is rejected, while "03" gives channel 4.
    if (channel == 0) return;
    r.kind = 1;
    r.channel = channel;
}

void CHanbangGaokeAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CHanbangGaokeAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
