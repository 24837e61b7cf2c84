/*
 * Packs one raw Annex B H.264 or H.265 stream into an MP4 file. PackFile maps the input, splits it
 * into units, and builds the track's configuration record from the parameter sets seen before the
 * first picture, with picture size and frame rate read through the codec library's parser. It then
 * feeds every readable unit, in order, to PictureBuilder, which groups units into pictures with
 * 4-byte big-endian lengths and hands each one to the TrackWriter, while progress is reported
 * about every MiB. A file with no units of the codec, or without the needed sets, is logged in red
 * and gives no output.
 */
#include "repair/engine/stream_packer.h"

#include <algorithm>
#include <cinttypes>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/bytes.h"
#include "media/mapped_file.h"
#include "media/nal_units.h"
#include "platform/task_file.h"
#include "qivmp4code/config_records.h"
#include "repair/engine/track_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kDefaultTimeScale = 90000;
// 3600 ticks of a 90000 time scale is 1/25 second.
constexpr uint32_t kDefaultFrameDuration = 3600;  // 25 frames a second
// Time scales below this are multiplied up, as players expect.
constexpr uint32_t kMinTimeScale = 10000;

struct StreamFacts {
    uint32_t width = 0, height = 0;
    AVRational frameRate{0, 1};
};

// Picture size and the frame rate of the SPS timing, through the codec
// library's parser.
StreamFacts ReadStreamFacts(NalCodec codec, const uint8_t* d, size_t n) {
    // Only the bytes up to the end of the first picture are passed in; width and height stay 0 and
    // the rate 0/1 where the parser finds none, and input over INT32_MAX bytes is not parsed.
    StreamFacts facts;
    AVCodecParserContext* parser = av_parser_init(codec == NalCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    if (parser && ctx && n <= size_t(INT32_MAX)) {
        ctx->log_level_offset = AV_LOG_TRACE;
        // H.264 timing counts fields: two ticks a frame.
        if (codec == NalCodec::H264) ctx->ticks_per_frame = 2;
        // The buffer is one complete frame, so a single call parses it without waiting for a
        // following start code.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        // The parser may read past the end: a padded copy.
        std::vector<uint8_t> copy(d, d + n);
        copy.resize(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        uint8_t* outData = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &outData, &outSize, copy.data(), int(n), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) {
            facts.width = uint32_t(parser->width);
            facts.height = uint32_t(parser->height);
        }
        if (ctx->framerate.num > 0 && ctx->framerate.den > 0) facts.frameRate = ctx->framerate;
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&ctx);
    return facts;
}

// The track's time scale and frame duration for a frame rate num/den.
void SetTiming(const AVRational& rate, ReferenceVideo& v) {
    // Example: 30000/1001 is kept as it is; 25/1 is below kMinTimeScale, so k = (10000 + 24) / 25
    // = 400, giving a scale of 10000 and a duration of 400. A missing rate, or one too large for
    // 32 bits, keeps 90000 and 3600.
    v.timeScale = kDefaultTimeScale;
    v.frameDuration = kDefaultFrameDuration;
    if (rate.num <= 0 || rate.den <= 0) return;
    uint64_t scale = uint64_t(rate.num), duration = uint64_t(rate.den);
    if (scale < kMinTimeScale) {
        const uint64_t k = (kMinTimeScale + scale - 1) / scale;
        scale *= k;
        duration *= k;
    }
    if (scale > uint64_t(INT32_MAX) || duration > uint64_t(INT32_MAX)) return;
    v.timeScale = uint32_t(scale);
    v.frameDuration = uint32_t(duration);
}

// Groups units into pictures with 4-byte lengths and hands them on.
class PictureBuilder {
public:
    // The buffer is the job's shared EngineBuffer, emptied on construction and destruction so it
    // holds only the picture being built.
    PictureBuilder(TrackWriter& out, std::vector<uint8_t>& buffer) : out_(out), au_(buffer) { au_.clear(); }
    ~PictureBuilder() { au_.clear(); }
    bool failed() const { return failed_; }
    void Add(const NalFacts& f, const uint8_t* nal, uint32_t len) {
        // The cutter decides from each unit's facts whether it starts a new picture; the picture
        // collected so far is written first.
        if (cutter_.Starts(f)) Flush();
        uint8_t prefix[4];
        WriteBE32(prefix, len);
        au_.insert(au_.end(), prefix, prefix + 4);
        au_.insert(au_.end(), nal, nal + len);
        cutter_.Add(f);
    }
    void Flush() {
        // Only pictures holding a slice unit are written; once a write fails no later picture is
        // handed on, and PackFile's loop stops.
        if (cutter_.HasVcl() && !failed_) failed_ = !out_.AddVideo(au_.data(), au_.size(), cutter_.Key(), cutter_.Idr());
        au_.clear();
        cutter_.Clear();
    }

private:
    TrackWriter& out_;
    std::vector<uint8_t>& au_;
    AccessUnitCutter cutter_;
    bool failed_ = false;
};

}  // namespace

int PackFile(const std::string& path, uint8_t mode, int index, int64_t& jobBytes, CRepairJob& job, Reporter& rep) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Cannot open " + path + ": it " + platform::InputFileProblem(path), kLogRed);
        return 0;
    }
    if (file.size() == 0) {
        rep.Log("Cannot use " + path + ": it is empty (0 bytes)", kLogRed);
        return 0;
    }
    rep.Range(kProgressFileStart, int64_t(file.size()));
    const NalCodec codec = mode == kCodecH264 ? NalCodec::H264 : NalCodec::H265;
    const uint8_t* d = file.data();
    // A null mapping gives no units, which the check below then reports as no video.
    const auto nals = d ? SplitAnnexB(d, file.size()) : std::vector<AnnexBNal>{};

    ReferenceVideo v;
    v.hevc = codec == NalCodec::H265;
    // Parameter sets before the first picture configure the track.
    size_t firstVclEnd = 0;
    for (const auto& nal : nals) {
        NalFacts f;
        if (!ReadNalFacts(codec, d + nal.offset, nal.size, f)) continue;
        if (f.vcl) {
            firstVclEnd = nal.offset + nal.size;
            break;
        }
        if (!f.parameterSet) continue;
        // The standard's set types map to slots from 0: H.264 from type 7, H.265 from type 32.
        const size_t slot = codec == NalCodec::H264 ? f.type - 7 : f.type - 32;
        auto& list = v.parameterSets[slot].entries;
        std::vector<uint8_t> set(d + nal.offset, d + nal.offset + nal.size);
        // Sets over 65535 bytes are left out, as configuration records store 16-bit set lengths; a
        // repeated set is kept once.
        if (set.size() <= 0xFFFF && std::find(list.begin(), list.end(), set) == list.end()) list.push_back(set);
    }
    // Bytes in which no unit of the codec reads are no video stream at all.
    const bool anyUnit = std::any_of(nals.begin(), nals.end(), [&](const AnnexBNal& nal) {
        NalFacts f;
        return ReadNalFacts(codec, d + nal.offset, nal.size, f) && (f.vcl || f.parameterSet);
    });
    if (!anyUnit) {
        jobBytes += int64_t(file.size());
        rep.FileDone(int64_t(file.size()), jobBytes, index);
        rep.Log(Format("%s is not a video file: no %s pictures or parameter sets in it, no file written", path.c_str(),
                       codec == NalCodec::H264 ? "H.264" : "H.265"),
                kLogRed);
        return 0;
    }
    // H.264 needs slots 0 and 1 filled, H.265 slots 0 to 2, and a picture must follow the sets.
    const size_t needed = codec == NalCodec::H264 ? 2 : 3;
    bool haveSets = firstVclEnd > 0;
    for (size_t i = 0; i < needed; ++i) haveSets = haveSets && !v.parameterSets[i].Empty();
    if (!haveSets) {
        jobBytes += int64_t(file.size());
        rep.FileDone(int64_t(file.size()), jobBytes, index);
        rep.Log(Format("%s: no %s parameter sets before the first picture, no file written", path.c_str(),
                       codec == NalCodec::H264 ? "H.264" : "H.265"),
                kLogRed);
        return 0;
    }
    const StreamFacts facts = ReadStreamFacts(codec, d, firstVclEnd);
    v.width = uint16_t(std::min<uint32_t>(facts.width, 0xFFFF));
    v.height = uint16_t(std::min<uint32_t>(facts.height, 0xFFFF));
    SetTiming(facts.frameRate, v);
    if (!v.hevc) {
        // For H.264 the three bytes after the SPS's one-byte unit header are profile,
        // compatibility and level.
        const auto& sps = v.parameterSets[0].entries.front();
        if (sps.size() >= 4) {
            v.profile = sps[1];
            v.compatibility = sps[2];
            v.level = sps[3];
        }
    }

    // The pictures' order counts put them in display order; the writer reads
    // them behind the track's configuration record.
    v.lengthSize = 4;
    const auto& sets = v.parameterSets;
    v.config = v.hevc ? BuildHevcConfig(3, sets[0].entries, sets[1].entries, sets[2].entries)
                      : BuildAvcConfig(AvcProfile{v.profile, v.compatibility, v.level}, 3, sets[0].entries,
                                       sets[1].entries);
    v.reordered = true;
    const std::string outPath = FreeOutputPath(OutputFolder(job, path), fs::path(path).stem().string(), "");
    TrackWriter out(outPath, v, nullptr);
    // A negative CheckThreads is taken as 0.
    out.CheckWith(&job.StopFlag, unsigned(std::max(0, job.CheckThreads)));
    PictureBuilder pictures(out, job.EngineBuffer);
    bool stopped = false;
    uint64_t bad = 0;
    const int64_t jobStart = jobBytes;
    size_t lastReport = 0;
    for (const auto& nal : nals) {
        if (pictures.failed()) break;
        if (Stopped(job)) {
            stopped = true;
            break;
        }
        NalFacts f;
        // Units too long for a 32-bit length with its prefix, or whose facts do not read, are
        // counted and left out.
        if (nal.size > UINT32_MAX - 4 || !ReadNalFacts(codec, d + nal.offset, nal.size, f)) {
            ++bad;
            continue;
        }
        pictures.Add(f, d + nal.offset, uint32_t(nal.size));
        // Progress goes out once at least a MiB of unit offsets has passed since the last report.
        if (nal.offset - lastReport >= size_t(kMiB)) {
            lastReport = nal.offset;
            jobBytes = jobStart + int64_t(nal.offset);
            rep.Bytes(int64_t(nal.offset), jobBytes, index);
        }
    }
    // A stopped job does not write the half-built picture.
    if (!stopped) pictures.Flush();
    // The whole file counts as done for job progress, whether it was stopped or its writing
    // failed.
    jobBytes = jobStart + int64_t(file.size());
    rep.FileDone(int64_t(file.size()), jobBytes, index);
    if (bad > 0) rep.Log(Format("%s: %" PRIu64 " malformed NAL units left out", path.c_str(), bad));
    return FinishOutput(out, rep, path, stopped, "packed", "Packed");
}
