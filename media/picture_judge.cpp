#include "media/picture_judge.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}
#include <libde265/de265.h>
#include <wels/codec_api.h>

#include "common/picture_set.h"
#include "common/rbsp_bits.h"
#include "media/judge_decoders.h"
#include "media/nal_units.h"
#include "media/slice_header.h"

static_assert(kJudgePadding >= AV_INPUT_BUFFER_PADDING_SIZE);

namespace {

// Slice headers are read this far: past the slice's address.
constexpr size_t kSliceHeaderBytes = 32;
// Bytes a decoder keeps for each macroblock of a picture beside its samples:
// motion vectors, reference indices, macroblock types.
constexpr uint64_t kSideBytesPerMacroblock = 160;
// Reference frames assumed where no sequence set reads.
constexpr uint32_t kMostReferenceFrames = 16;
// A set given again with other values may mean either to a decoder: slices
// that lean on it pay for the whole picture.
constexpr uint64_t kRedefined = UINT64_MAX;

// The track's decoder configuration; for a raw stream, which has none, one
// built from its parameter sets.
std::vector<uint8_t> DecoderConfig(const ReferenceVideo& v) {
    if (!v.config.empty()) return v.config;
    std::vector<uint8_t> c;
    const uint8_t lengthBits = uint8_t(0xFC | ((v.lengthSize - 1) & 3));
    auto put16 = [&](size_t n) {
        c.push_back(uint8_t(n >> 8));
        c.push_back(uint8_t(n));
    };
    auto add = [&](const std::vector<uint8_t>& set) {
        put16(set.size());
        c.insert(c.end(), set.begin(), set.end());
    };
    if (!v.hevc) {
        c = {1, v.profile, v.compatibility, v.level, lengthBits, uint8_t(0xE0 | (v.parameterSets[0].Count() & 0x1F))};
        for (const auto& e : v.parameterSets[0].entries) add(e);
        c.push_back(uint8_t(v.parameterSets[1].Count()));
        for (const auto& e : v.parameterSets[1].entries) add(e);
        return c;
    }
    c.assign(23, 0);
    c[0] = 1;
    c[21] = lengthBits;
    const uint8_t types[3] = {32, 33, 34};
    for (size_t k = 0; k < 3; ++k) {
        if (v.parameterSets[k].Empty()) continue;
        ++c[22];
        c.push_back(types[k]);
        put16(v.parameterSets[k].Count());
        for (const auto& e : v.parameterSets[k].entries) add(e);
    }
    return c;
}

// A judge's FFmpeg decoder of the configuration, before it is opened: one
// thread, its loop filter off (deblocking does not change whether a picture
// decodes), errors found but ending nothing: each picture is judged by its
// own flags and lines.
bool SetUpDecoder(AVCodecContext* ctx, const std::vector<uint8_t>& config, int errorRecognition) {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return false;
    std::copy(config.begin(), config.end(), ctx->extradata);
    ctx->extradata_size = int(config.size());
    ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | errorRecognition;
    ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    ctx->skip_loop_filter = AVDISCARD_ALL;
    ctx->thread_count = 1;
    return true;
}

// The largest picture the decoder takes (some 2^28 samples), at its most
// memory a sample and its most reference frames.
SequenceFacts LargestSequence() {
    SequenceFacts f;
    f.chroma = 3;
    f.width = f.height = f.codedWidth = f.codedHeight = 16384;
    f.bitDepth = 16;
    f.referenceFrames = kMostReferenceFrames;
    return f;
}

// Bytes of one decoded picture of this sequence, at its coded size.
uint64_t PictureBytes(const SequenceFacts& f) {
    static constexpr uint64_t kChromaSamples[] = {0, 128, 256, 512};  // a macroblock's, per chroma format
    const uint64_t samples = 256 + kChromaSamples[f.chroma & 3];
    return Macroblocks(f.codedWidth, f.codedHeight) * (samples * (f.bitDepth > 8 ? 2 : 1) + kSideBytesPerMacroblock);
}

// The log is the process's: each judge names the decoder it runs and the
// flag its error lines set. Lines of the judges' decoders go nowhere else;
// the rest go on to the library's own printer.
struct LogTarget {
    const void* ctx = nullptr;
    bool* broken = nullptr;
    bool pastEnd = true;  // a read past a slice's end sets the flag too
};
// The judge's first decoder, its decoder of the row below and its decoder
// of slice tails.
thread_local std::array<LogTarget, 3> tLogTargets;

// An arithmetic-coded H.264 slice read past its data's end, beyond the few
// bytes the decoder reads ahead: a line below the error level.
bool ReadPastEnd(const char* fmt) { return fmt != nullptr && std::strncmp(fmt, "bytestream overread", 19) == 0; }

void RouteLog(void* avcl, int level, const char* fmt, va_list vl) {
    for (const LogTarget& t : tLogTargets)
        if (avcl != nullptr && avcl == t.ctx) {
            if ((level <= AV_LOG_ERROR || (t.pastEnd && ReadPastEnd(fmt))) && t.broken != nullptr) *t.broken = true;
            return;
        }
    av_log_default_callback(avcl, level, fmt, vl);
}

void RouteDecoderLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(RouteLog); });
}

// Picture memory is painted with a checkerboard of two values before the
// decoder writes it; the H.265 decoder leaves the blocks of slices it never
// reached as they were. 0x5A5A and 0xA5A5 lie outside every deeper sample's range.
constexpr uint8_t kPaintA = 0x5A, kPaintB = 0xA5;

int SampleBytes(const AVFrame& f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f.format));
    return desc != nullptr && desc->comp[0].depth > 8 ? 2 : 1;
}

// Paints the luma rows from `top` down.
void Paint(AVFrame* f, int top) {
    const size_t bps = size_t(SampleBytes(*f));
    const size_t row = size_t(f->width) * bps;
    thread_local std::vector<uint8_t> rows;  // the two rows of the board
    rows.resize(2 * row);
    for (size_t x = 0; x < row; ++x) {
        rows[x] = (x / bps) & 1 ? kPaintB : kPaintA;
        rows[row + x] = (x / bps) & 1 ? kPaintA : kPaintB;
    }
    for (int y = std::max(top, 0); y < f->height; ++y)
        std::memcpy(f->data[0] + ptrdiff_t(y) * f->linesize[0], rows.data() + size_t(y & 1) * row, row);
}

int PaintedBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
    const int r = avcodec_default_get_buffer2(ctx, f, flags);
    if (r >= 0 && f->data[0] != nullptr && f->linesize[0] > 0) Paint(f, 0);
    return r;
}

// Only the rows below the stream's own picture painted: as many as the
// context's opaque value says.
int PaintedRowsBelow(AVCodecContext* ctx, AVFrame* f, int flags) {
    const int r = avcodec_default_get_buffer2(ctx, f, flags);
    if (r >= 0 && f->data[0] != nullptr && f->linesize[0] > 0) Paint(f, f->height - int(intptr_t(ctx->opaque)));
    return r;
}

// Whether each 16x16 block of the shown picture's luma rows from `top` down
// still holds the paint (`painted`), or each was written (`!painted`).
bool AllBlocks(const AVFrame& f, int top, bool painted) {
    if (f.data[0] == nullptr || f.linesize[0] <= 0) return true;
    const int bps = SampleBytes(f);
    auto at = [&](int x, int y) {
        const uint8_t* p = f.data[0] + ptrdiff_t(y) * f.linesize[0] + ptrdiff_t(x) * bps;
        return bps == 2 ? unsigned(p[0]) << 8 | p[1] : unsigned(p[0]);
    };
    const unsigned a = bps == 2 ? kPaintA * 0x101u : kPaintA, b = bps == 2 ? kPaintB * 0x101u : kPaintB;
    for (int y = std::max(top, 0); y + 2 < f.height; y += 16)
        for (int x = 0; x + 2 < f.width; x += 16) {
            const unsigned s = at(x + 1, y + 1);
            const bool paint = (s == a || s == b) && at(x + 2, y + 1) == (a ^ b ^ s) &&
                               at(x + 1, y + 2) == (a ^ b ^ s) && at(x + 2, y + 2) == s;
            if (paint != painted) return false;
        }
    return true;
}

// Whether every 16x16 block of the shown picture was written: a block whose
// first samples still hold the paint was never decoded.
bool WhollyDecoded(const AVFrame& f) { return AllBlocks(f, 0, false); }

uint64_t LumaHash(const AVFrame& f) {
    uint64_t h = 1469598103934665603ull;
    const int bps = SampleBytes(f);
    for (int y = 0; f.data[0] && y < f.height; ++y) {
        const uint8_t* row = f.data[0] + ptrdiff_t(y) * f.linesize[0];
        for (int x = 0; x < f.width * bps; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
}

// The second H.265 decoder's warnings that say a slice's data does not end
// where its picture does, or that its header does not read. Others (a
// missing reference among them, which undamaged streams draw) say nothing
// of the picture's own bytes.
bool SliceWarning(de265_error w) {
    switch (w) {
        case DE265_WARNING_PREMATURE_END_OF_SLICE_SEGMENT:
        case DE265_WARNING_INCORRECT_ENTRY_POINT_OFFSET:
        case DE265_WARNING_CTB_OUTSIDE_IMAGE_AREA:
        case DE265_WARNING_SLICEHEADER_INVALID:
        case DE265_WARNING_EOSS_BIT_NOT_SET:
        case DE265_WARNING_SLICE_SEGMENT_ADDRESS_INVALID:
        case DE265_WARNING_DEPENDENT_SLICE_WITH_ADDRESS_ZERO:
        case DE265_WARNING_INVALID_SLICE_HEADER_INDEX_ACCESS: return true;
        default: return false;
    }
}

// One libde265 decoder that reads each slice to its end, whichever way its
// data runs out: one picture at a time, its warnings its own.
class De265 {
public:
    De265() { Open(); }
    ~De265() {
        if (ctx_ != nullptr) de265_free_decoder(ctx_);
    }
    De265(const De265&) = delete;
    De265& operator=(const De265&) = delete;
    bool ready() const { return ctx_ != nullptr; }

    void Start(const std::array<ParameterSetList, 3>& sets) {
        // Some warnings are given once in a decoder's life, and a reset does
        // not clear that: after one, the next run gets a new decoder.
        if (warned_) {
            de265_free_decoder(ctx_);
            Open();
            if (ctx_ == nullptr) return;
        }
        de265_reset(ctx_);
        for (const auto& list : sets)
            for (const auto& set : list.entries)
                if (set.size() >= 2 && set.size() <= INT32_MAX) de265_push_NAL(ctx_, set.data(), int(set.size()), 0, nullptr);
    }

    // Decodes one picture; true when one of its slices ends where it should
    // not, or the decoder refuses it.
    bool Broken(const uint8_t* p, size_t n, uint8_t lengthSize, int64_t pts) {
        // A decoder that could not be made again judges nothing clean.
        if (ctx_ == nullptr) return true;
        size_t units = 0;
        ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t len) {
            if (len < 2 || len > INT32_MAX) return;
            if (de265_push_NAL(ctx_, nal, int(len), pts, nullptr) == DE265_OK) ++units;
        });
        de265_push_end_of_frame(ctx_);
        bool broken = false;
        // Each call decodes a unit at most; a few more end the picture.
        for (size_t calls = 0; calls < 2 * units + 8; ++calls) {
            int more = 0;
            const de265_error err = de265_decode(ctx_, &more);
            for (de265_error w = de265_get_warning(ctx_); w != DE265_OK; w = de265_get_warning(ctx_))
                if (SliceWarning(w)) broken = warned_ = true;
            while (de265_get_next_picture(ctx_) != nullptr) {
            }
            if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
            if (err != DE265_OK && err != DE265_ERROR_IMAGE_BUFFER_FULL && !de265_isOK(err)) broken = true;
            if (!more) break;
        }
        return broken;
    }

private:
    void Open() {
        warned_ = false;
        ctx_ = de265_new_decoder();
        if (ctx_ == nullptr) return;
        // Filters change no slice's end.
        de265_set_parameter_bool(ctx_, DE265_DECODER_PARAM_DISABLE_DEBLOCKING, 1);
        de265_set_parameter_bool(ctx_, DE265_DECODER_PARAM_DISABLE_SAO, 1);
    }

    de265_decoder_context* ctx_ = nullptr;
    bool warned_ = false;  // a slice warning since the decoder was made
};

// Where each slice ends, read by libde265 on the stream's own sets, at its
// own depth and chroma format: a slice's syntax (the range of its sample
// offsets and quantisers among it) hangs on them.
class SliceEnds {
public:
    explicit SliceEnds(const std::array<ParameterSetList, 3>& sets) : sets_(sets) {}
    bool ready() const { return decoder_.ready(); }
    void Start() { decoder_.Start(sets_); }
    bool Broken(const uint8_t* p, size_t n, uint8_t lengthSize, int64_t pts) {
        return decoder_.Broken(p, n, lengthSize, pts);
    }

private:
    std::array<ParameterSetList, 3> sets_;
    De265 decoder_;
};

// The second H.265 decoder read on a thread of its own, so that it works
// while the first decodes the next pictures: the same pictures in the same
// order, only sooner. One picture waits for it at most (copied, as the
// caller's may go): the first decoder runs a picture ahead, and a stop
// waits for two of its pictures at most.
class SliceEndsBeside {
public:
    SliceEndsBeside(SliceEnds& ends, uint8_t lengthSize)
        : ends_(ends), lengthSize_(lengthSize), thread_([this] { Read(); }) {}
    ~SliceEndsBeside() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    SliceEndsBeside(const SliceEndsBeside&) = delete;
    SliceEndsBeside& operator=(const SliceEndsBeside&) = delete;

    void Give(const uint8_t* p, size_t n, int64_t pts) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return queue_.size() < kMostWaiting; });
        queue_.push_back({std::vector<uint8_t>(p, p + n), pts});
        cv_.notify_all();
    }
    // Once every picture given is read: those whose slices end out of place
    // since the last call.
    std::vector<int64_t> Broken() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return queue_.empty() && !reading_; });
        return std::exchange(broken_, {});
    }

private:
    static constexpr size_t kMostWaiting = 1;
    struct Waiting {
        std::vector<uint8_t> bytes;
        int64_t pts = 0;
    };
    void Read() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Waiting w = std::move(queue_.front());
            queue_.pop_front();
            reading_ = true;
            cv_.notify_all();
            lk.unlock();
            const bool broken = ends_.Broken(w.bytes.data(), w.bytes.size(), lengthSize_, w.pts);
            lk.lock();
            reading_ = false;
            if (broken) broken_.push_back(w.pts);
            cv_.notify_all();
        }
    }

    SliceEnds& ends_;
    uint8_t lengthSize_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Waiting> queue_;
    bool reading_ = false;
    bool done_ = false;
    std::vector<int64_t> broken_;
    std::thread thread_;  // last: it starts reading at once
};

// The second H.264 decoder, with its error concealment off: it answers each
// access unit with an error state of its own. It decodes progressive 8-bit
// 4:2:0 streams of the Baseline, Main and High profiles; elsewhere FFmpeg
// judges alone. Nor does it read variable-length coded slices with the 8x8
// transform: it answers those with a bitstream error where every picture is
// whole.
bool SecondDecoderTakes(const std::array<ParameterSetList, 3>& sets) {
    if (sets[0].Empty()) return false;
    for (const auto& sps : sets[0].entries) {
        SequenceFacts f;
        if (!ReadSequenceFacts(2, sps.data(), sps.size(), f) || !f.progressive || f.chroma != 1 || f.bitDepth != 8 ||
            (f.profile != 66 && f.profile != 77 && f.profile != 100))
            return false;
    }
    for (const auto& pps : sets[1].entries) {
        H264PictureSet p;
        // The flag is read before any scaling lists, which the reader declines.
        const bool read = !pps.empty() && p.Read(pps.data(), pps.size());
        if ((read || p.extended) && !p.cabac && p.transform8x8) return false;
    }
    return true;
}

// Whether an H.264 picture holds an instantaneous refresh slice.
bool HoldsRefresh(const uint8_t* p, size_t n, uint8_t lengthSize) {
    bool refresh = false;
    ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t) { refresh = refresh || (nal[0] & 0x1F) == 5; });
    return refresh;
}

class AccessUnits {
public:
    explicit AccessUnits(const std::array<ParameterSetList, 3>& sets) : sets_(sets) {}
    ~AccessUnits() { Close(); }
    AccessUnits(const AccessUnits&) = delete;
    AccessUnits& operator=(const AccessUnits&) = delete;

    // Closes the decoder kept open for the next refresh.
    void Release() { Close(); }

    // Whether the picture holds an instantaneous refresh.
    bool Takes(const uint8_t* p, size_t n, uint8_t lengthSize) const { return HoldsRefresh(p, n, lengthSize); }

    // Decodes one access unit that holds an instantaneous refresh, in a
    // decoder that knows nothing but the stream's sets: closed after it, or
    // with `keep` kept for the next refresh (which drops every reference)
    // where it decoded clean and brought no sets but the stream's own. Others it
    // passes over: on the pictures after a refresh it saw no damage that
    // FFmpeg's taller decode misses, at four times its cost. A decoder that
    // cannot take the stream (its sets not taken for their level or size, no
    // memory) gives no verdict.
    PictureJudge::Answer Broken(const uint8_t* p, size_t n, uint8_t lengthSize, bool keep) {
        if (!Takes(p, n, lengthSize)) return PictureJudge::Answer::Clean;
        if (decoder_ == nullptr && !Open()) return PictureJudge::Answer::Refused;
        const bool sets = CarriesOtherSets(false, sets_, p, n, lengthSize);
        const PictureJudge::Answer answer = Decode(p, n, lengthSize);
        if (!keep || sets || answer != PictureJudge::Answer::Clean) Close();
        return answer;
    }

private:
    PictureJudge::Answer Decode(const uint8_t* p, size_t n, uint8_t lengthSize) {
        unit_.clear();
        ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t len) {
            unit_.insert(unit_.end(), {0, 0, 0, 1});
            unit_.insert(unit_.end(), nal, nal + len);
        });
        if (unit_.empty() || unit_.size() > size_t(INT32_MAX)) return PictureJudge::Answer::Broken;
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        const int state = decoder_->DecodeFrameNoDelay(unit_.data(), int(unit_.size()), planes, &info);
        // No sets: those given were refused (a level or size it does not
        // take); the picture's own slices name sets FFmpeg judges too.
        if (state & (dsNoParamSets | dsInvalidArgument | dsInitialOptExpected | dsOutOfMemory | dsDstBufNeedExpan))
            return PictureJudge::Answer::Refused;
        return (state & ~dsFramePending) != dsErrorFree ? PictureJudge::Answer::Broken : PictureJudge::Answer::Clean;
    }

    bool Open() {
        if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) {
            decoder_ = nullptr;
            return false;
        }
        int quiet = WELS_LOG_QUIET;
        decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
        SDecodingParam param{};
        param.eEcActiveIdc = ERROR_CON_DISABLE;
        param.sVideoProperty.size = sizeof(param.sVideoProperty);
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        if (decoder_->Initialize(&param) != 0) {
            Close();
            return false;
        }
        std::vector<uint8_t> sets;
        for (const auto& list : sets_)
            for (const auto& set : list.entries) {
                sets.insert(sets.end(), {0, 0, 0, 1});
                sets.insert(sets.end(), set.begin(), set.end());
            }
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        if (!sets.empty() && sets.size() <= size_t(INT32_MAX))
            decoder_->DecodeFrameNoDelay(sets.data(), int(sets.size()), planes, &info);
        return true;
    }
    void Close() {
        if (decoder_ == nullptr) return;
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
        decoder_ = nullptr;
    }

    std::array<ParameterSetList, 3> sets_;
    ISVCDecoder* decoder_ = nullptr;
    std::vector<uint8_t> unit_;
};

// An FFmpeg decoder with its packet and frame, freed together; its log
// lines go to the thread's routed log `slot`.
struct FfmpegDecoder {
    const AVCodec* codec = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    size_t slot;

    FfmpegDecoder(AVCodecID id, size_t logSlot) : codec(avcodec_find_decoder(id)), slot(logSlot) {
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~FfmpegDecoder() {
        if (tLogTargets[slot].ctx == ctx) tLogTargets[slot] = {};
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;
    bool allocated() const { return ctx && pkt && frame; }
};

// An H.264 sequence set changed to code one macroblock row more than its
// own (a row of pairs where it codes fields), with no cropping; empty where
// it does not read.
std::vector<uint8_t> TallerSequenceSet(const std::vector<uint8_t>& sps) {
    SequenceFacts f;
    if (!ReadSequenceFacts(2, sps.data(), sps.size(), f)) return {};
    return ResizedSequenceSet(sps.data(), sps.size(), f.codedWidth, f.codedHeight + (f.progressive ? 16 : 32));
}

// Whether the stream's slices parse the same on taller sequence sets: a
// slice's syntax hangs on the picture's height only through slice groups
// (the width of slice_group_change_cycle, the groups' map), which no
// picture set may use.
bool SlicesReadTaller(const std::array<ParameterSetList, 3>& sets) {
    for (const auto& pps : sets[1].entries) {
        if (pps.size() < 2) return false;
        RbspBits br(Rbsp(pps.data(), pps.size(), 1, kSliceHeaderBytes));
        br.Ue();
        br.Ue();
        br.U(2);  // entropy coding mode, bottom field order present
        if (br.Ue() != 0 || br.overrun) return false;  // num_slice_groups_minus1
    }
    return true;
}

// Macroblock rows the taller sets add to every sequence set of the stream
// (two where fields are coded); 0 where a set does not read, the sets
// differ in it, or slices would not read the same on them.
int TallerRows(const std::array<ParameterSetList, 3>& sets) {
    if (!SlicesReadTaller(sets)) return 0;
    int rows = 0;
    for (const auto& sps : sets[0].entries) {
        SequenceFacts f;
        if (!ReadSequenceFacts(2, sps.data(), sps.size(), f) || TallerSequenceSet(sps).empty()) return 0;
        const int r = f.progressive ? 1 : 2;
        if (rows != 0 && rows != r) return 0;
        rows = r;
    }
    return rows;
}

// The stream with its sequence sets made taller.
ReferenceVideo TallerVideo(const ReferenceVideo& v) {
    ReferenceVideo taller = v;
    taller.config.clear();
    for (auto& sps : taller.parameterSets[0].entries) sps = TallerSequenceSet(sps);
    return taller;
}

bool IsSequenceSet(const uint8_t* nal) { return (nal[0] & 0x1F) == 7; }

bool HasSequenceSet(const uint8_t* p, size_t n, uint8_t lengthSize) {
    bool found = false;
    ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t) { found = found || IsSequenceSet(nal); });
    return found;
}

// The H.264 picture with its sequence sets made taller, padded, into `out`.
void RestatedPicture(const uint8_t* p, size_t n, uint8_t lengthSize, std::vector<uint8_t>& out) {
    out.clear();
    ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t len) {
        std::vector<uint8_t> sps;
        if (IsSequenceSet(nal)) sps = TallerSequenceSet(std::vector<uint8_t>(nal, nal + len));
        const uint8_t* unit = sps.empty() ? nal : sps.data();
        const size_t size = sps.empty() ? len : sps.size();
        for (int i = lengthSize - 1; i >= 0; --i) out.push_back(uint8_t(uint64_t(size) >> (8 * i)));
        out.insert(out.end(), unit, unit + size);
    });
    out.resize(out.size() + kJudgePadding, 0);
}

// FFmpeg again, on sets that code one macroblock row more than the stream's.
// A slice of arithmetic codes ends where its end flag says, but no decoder
// reads that flag at a picture's last macroblock: damage near a slice's end
// decodes to there unseen. Given a row more, an undamaged slice still stops
// at its flag; a damaged one (whose flag then reads as "go on") runs on into
// the row and out of data, which the decoder logs.
class RowBelow : FfmpegDecoder {
public:
    explicit RowBelow(const ReferenceVideo& v) : FfmpegDecoder(AV_CODEC_ID_H264, 1), lengthSize_(v.lengthSize) {
        if (v.parameterSets[0].Empty() || !SlicesReadTaller(v.parameterSets)) return;
        for (const auto& sps : v.parameterSets[0].entries)
            if (TallerSequenceSet(sps).empty()) return;
        if (!allocated()) return;
        if (!SetUpDecoder(ctx, DecoderConfig(TallerVideo(v)), AV_EF_AGGRESSIVE)) return;
        // The row is never written: nothing to conceal there.
        ctx->error_concealment = 0;
        // Only the parse is asked of it; its pictures are never looked at.
        ctx->skip_loop_filter = AVDISCARD_ALL;
        tLogTargets[1] = {ctx, &logged_};
        ready_ = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    bool ready() const { return ready_; }

    void Start() { avcodec_flush_buffers(ctx); }

    // One picture (length-prefixed units, padded); true when the decoder
    // logs an error while it decodes it. Sequence sets in the picture are
    // made taller too.
    bool Broken(const uint8_t* p, size_t n) {
        const uint8_t* data = p;
        size_t size = n;
        if (HasSequenceSet(p, n, lengthSize_)) {
            RestatedPicture(p, n, lengthSize_, picture_);
            data = picture_.data();
            size = picture_.size() - kJudgePadding;
        }
        if (size > size_t(INT32_MAX)) return true;
        tLogTargets[1] = {ctx, &logged_};
        logged_ = false;
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = int(size);
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) >= 0) av_frame_unref(frame);
        return logged_;
    }

private:
    uint8_t lengthSize_;
    bool ready_ = false;
    bool logged_ = false;
    std::vector<uint8_t> picture_;
};

// Bytes before an arithmetic-coded slice's stop bit that its decoding
// always reads: x264 leaves up to three it never reads (measured), so a
// slice that reads none of its last four stopped early.
constexpr size_t kTailBytes = 4;

// Hash of every plane of the picture's top `width` x `height` luma samples
// (and the chroma samples under them).
uint64_t CodedHash(const AVFrame& f, int width, int height) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f.format));
    uint64_t h = 1469598103934665603ull;
    if (desc == nullptr || f.width < width || f.height < height) return h;
    const int bps = desc->comp[0].depth > 8 ? 2 : 1;
    for (int plane = 0; plane < 3 && f.data[plane] != nullptr; ++plane) {
        const int w = plane == 0 ? width : -((-width) >> desc->log2_chroma_w);
        const int rows = plane == 0 ? height : -((-height) >> desc->log2_chroma_h);
        for (int y = 0; y < rows; ++y) {
            const uint8_t* row = f.data[plane] + ptrdiff_t(y) * f.linesize[plane];
            for (int x = 0; x < w * bps; ++x) h = (h ^ row[x]) * 1099511628211ull;
        }
    }
    return h;
}

// The slice (a unit with its header) with the last kTailBytes bytes of its
// payload before the stop bit inverted, escaped again; empty where the
// payload is too short to hold them past its header.
std::vector<uint8_t> TailChanged(const uint8_t* nal, size_t len) {
    std::vector<uint8_t> rbsp = Rbsp(nal, len, 1);
    size_t end = rbsp.size();
    while (end > 0 && rbsp[end - 1] == 0) --end;  // cabac_zero_words
    if (end < kSliceHeaderBytes + kTailBytes + 1) return {};
    for (size_t i = end - 1 - kTailBytes; i < end - 1; ++i) rbsp[i] ^= 0xFF;
    rbsp.resize(end);
    std::vector<uint8_t> out(nal, nal + 1);
    Escape(rbsp, out);
    return out;
}

// FFmpeg again, on the stream's own sets, for the arithmetic-coded slices
// of an instantaneous refresh: no decoder tells a slice whose decoding ends
// (at its end flag, at the picture's last macroblock) before its data does.
// Each slice is decoded again with the last bytes before its stop bit
// changed: a slice that reads them decodes otherwise or errs; one that
// stopped before them gives the very picture the judge's decode gives,
// which then counts broken.
class SliceTails : FfmpegDecoder {
public:
    explicit SliceTails(const ReferenceVideo& v)
        : FfmpegDecoder(AV_CODEC_ID_H264, 2), lengthSize_(v.lengthSize), sets_(v.parameterSets) {
        if (v.hevc || v.parameterSets[0].Empty() || !allocated()) return;
        for (const auto& list : v.parameterSets)
            for (const auto& set : list.entries)
                if (set.empty() || !reader_.Learn(set.data(), set.size())) return;
        if (!SetUpDecoder(ctx, DecoderConfig(v), AV_EF_AGGRESSIVE)) return;
        // Compared at the coded size: a slice's last blocks may lie in the cropped rows.
        ctx->apply_cropping = 0;
        tLogTargets[2] = {ctx, &logged_};
        ready_ = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    bool ready() const { return ready_; }

    // The picture's hashes (CodedHash) with each slice's tail changed, of
    // the slices whose decode logged nothing; empty where it is not an
    // arithmetic-coded frame of instantaneous refresh slices on the stream's
    // own sets, or every slice read its tail.
    struct Tails {
        int width = 0, height = 0;
        std::vector<uint64_t> hashes;
    };
    Tails Read(const uint8_t* p, size_t n) {
        Tails t;
        if (!ready_ || !HoldsRefresh(p, n, lengthSize_) || CarriesOtherSets(false, sets_, p, n, lengthSize_)) return t;
        std::vector<std::pair<const uint8_t*, size_t>> units;
        size_t slices = 0;
        bool checked = true;
        ForEachUnit(p, n, lengthSize_, [&](const uint8_t* nal, size_t len) {
            units.emplace_back(nal, len);
            if (!SliceHeaderReader::IsSlice(false, nal[0] & 0x1F)) return;
            ++slices;
            SliceHeader h;
            const PictureFacts* pps = nullptr;
            checked = checked && reader_.Read(nal, len, h) == SliceHeaderReader::Status::Read && h.idr && !h.field &&
                      (pps = reader_.Picture(h.pictureSet)) != nullptr && pps->cabac;
        });
        if (!checked || slices == 0) return t;
        for (size_t k = 0; k < units.size(); ++k) {
            if (!SliceHeaderReader::IsSlice(false, units[k].first[0] & 0x1F)) continue;
            const std::vector<uint8_t> changed = TailChanged(units[k].first, units[k].second);
            if (changed.empty()) continue;
            packet_.clear();
            for (size_t u = 0; u < units.size(); ++u) {
                const uint8_t* nal = u == k ? changed.data() : units[u].first;
                const size_t len = u == k ? changed.size() : units[u].second;
                for (int i = lengthSize_ - 1; i >= 0; --i) packet_.push_back(uint8_t(uint64_t(len) >> (8 * i)));
                packet_.insert(packet_.end(), nal, nal + len);
            }
            const size_t size = packet_.size();
            if (size > size_t(INT32_MAX)) return t;
            packet_.resize(size + kJudgePadding, 0);
            tLogTargets[2] = {ctx, &logged_};
            logged_ = false;
            pkt->data = packet_.data();
            pkt->size = int(size);
            int frames = 0;
            uint64_t hash = 0;
            bool flagged = false;
            auto take = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    ++frames;
                    flagged = flagged || frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
                    t.width = frame->width;
                    t.height = frame->height;
                    hash = CodedHash(*frame, frame->width, frame->height);
                    av_frame_unref(frame);
                }
            };
            if (avcodec_send_packet(ctx, pkt) >= 0) take();
            if (avcodec_send_packet(ctx, nullptr) >= 0) take();
            avcodec_flush_buffers(ctx);
            if (frames == 1 && !flagged && !logged_) t.hashes.push_back(hash);
        }
        return t;
    }

private:
    uint8_t lengthSize_;
    std::array<ParameterSetList, 3> sets_;
    SliceHeaderReader reader_{false};
    bool ready_ = false;
    bool logged_ = false;
    std::vector<uint8_t> packet_;
};

}  // namespace

bool ForbiddenBytes(const uint8_t* p, size_t n, uint8_t lengthSize, size_t& from, size_t& to) {
    bool found = false;
    for (size_t at = 0; lengthSize > 0 && n - at > lengthSize;) {
        uint64_t len = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + i];
        at += lengthSize;
        len = std::min<uint64_t>(len, n - at);
        const uint8_t* u = p + at;
        // A match ending at i + 2 needs u[i + 2] <= 2; a larger byte there
        // rules out the three places that would hold it.
        for (size_t i = 0; i + 2 < len;) {
            if (u[i + 2] > 2) {
                i += 3;
            } else if (u[i + 1] != 0) {
                i += 2;
            } else if (u[i] != 0) {
                i += 1;
            } else {
                size_t end = i + 3;
                while (end < len && u[end] == 0) ++end;
                if (!found) from = at + i;
                to = at + end;
                found = true;
                i = end;
            }
        }
        at += size_t(len);
    }
    return found;
}

uint64_t DecodeAllowance(uint64_t bytes) { return kFreeMacroblocks + bytes * kMacroblocksPerByte; }

// ---- pricing ----

PictureCost::PictureCost(const ReferenceVideo& video) : hevc_(video.hevc), lengthSize_(video.lengthSize) {
    bool read = false;
    for (const auto& list : video.parameterSets)
        for (const auto& set : list.entries)
            if (!set.empty() && Learn(set.data(), set.size(), false)) read = true;
    if (!read) {
        SequenceFacts header;
        header.width = header.codedWidth = video.width;
        header.height = header.codedHeight = video.height;
        header.referenceFrames = kMostReferenceFrames;
        Sequence(header);
    } else {
        macroblocks_ = std::max(macroblocks_, Macroblocks(video.width, video.height));
    }
}

void PictureCost::Sequence(const SequenceFacts& f) {
    macroblocks_ = std::max(macroblocks_, Macroblocks(f.codedWidth, f.codedHeight));
    pictureBytes_ = std::max(pictureBytes_, PictureBytes(f));
    references_ = std::max(references_, f.referenceFrames);
}

// A sequence or picture parameter set unit; anything else is passed over.
// True for a sequence set that reads. One in the data that does not read may
// still set up the decoder (it ignores a cropping it cannot apply): it counts
// as the largest picture the decoder takes.
bool PictureCost::Learn(const uint8_t* nal, size_t size, bool inData) {
    const bool h264 = !hevc_;
    const uint8_t type = h264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
    if (type == (h264 ? 7 : 33)) {
        SequenceFacts f;
        if (!ReadSequenceFacts(h264 ? 2 : 3, nal, size, f)) {
            if (inData) Sequence(LargestSequence());
            return false;
        }
        Sequence(f);
        uint64_t& known = units_[size_t(f.id) & 31];
        known = known == 0 || known == f.codedUnits ? f.codedUnits : kRedefined;
        return true;
    }
    if (type == (h264 ? 8 : 34) && size > 2) {
        RbspBits br(Rbsp(nal, size, h264 ? 1 : 2, kSliceHeaderBytes));
        const uint32_t id = br.Ue(), sequence = br.Ue();
        const bool dependent = !h264 && br.U(1) != 0;
        if (br.overrun || id > 255 || sequence > 31) return false;
        const PictureSet set{int(sequence), dependent};
        PictureSet& known = pictureSets_[id];
        known = known.sequence == -1 || known == set ? set : PictureSet{-2, false};
    }
    return false;
}

// Macroblocks from the slice's start to the end of the largest picture: what
// the decoder may visit for it. The whole picture where the start does not read.
uint64_t PictureCost::SliceCost(const uint8_t* nal, size_t size) const {
    const bool h264 = !hevc_;
    if (size <= (h264 ? 1u : 2u)) return macroblocks_;
    RbspBits br(Rbsp(nal, size, h264 ? 1 : 2, kSliceHeaderBytes));
    if (h264) {
        const uint64_t first = br.Ue();  // first_mb_in_slice
        if (br.overrun) return macroblocks_;
        return first < macroblocks_ ? macroblocks_ - first : 1;
    }
    if (br.U(1)) return macroblocks_;  // first_slice_segment_in_pic_flag
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    if (type >= 16 && type <= 23) br.U(1);
    const uint32_t id = br.Ue();
    if (br.overrun || id > 255 || pictureSets_[id].sequence < 0) return macroblocks_;
    const uint64_t ctbs = units_[size_t(pictureSets_[id].sequence)];
    if (ctbs == 0 || ctbs == kRedefined) return macroblocks_;
    if (pictureSets_[id].dependentSlices) br.U(1);
    int bits = 0;
    while ((uint64_t(1) << bits) < ctbs) ++bits;
    const uint64_t address = br.U(bits);  // slice_segment_address
    if (br.overrun) return macroblocks_;
    return address < ctbs ? std::max<uint64_t>(macroblocks_ * (ctbs - address) / ctbs, 1) : 1;
}

uint64_t PictureCost::Picture(const uint8_t* p, size_t n) {
    std::vector<std::pair<const uint8_t*, size_t>> slices;
    ForEachUnit(p, n, lengthSize_, [&](const uint8_t* nal, size_t len) {
        const uint8_t type = !hevc_ ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
        if (!hevc_ ? type == 1 || type == 2 || type == 5 : type < 32)
            slices.emplace_back(nal, len);
        else
            Learn(nal, len, true);
    });
    // Sets anywhere in the picture count for all its slices.
    uint64_t cost = 0;
    for (const auto& [nal, size] : slices) cost += SliceCost(nal, size);
    return std::max(cost, macroblocks_);
}

// ---- decoding ----

struct PictureJudge::Decoders : FfmpegDecoder {
    bool ready = false;
    bool painted = false;  // blocks never decoded show in the picture
    int rowsBelow = 0;     // H.264: luma rows below the stream's picture, painted
    bool logged = false;   // an error line since the flag was cleared
    bool pastEnd = true;   // H.264: a read past a slice's end counts as an error line
    uint8_t lengthSize = 4;
    std::unique_ptr<SliceEnds> ends;  // H.265: reads where each slice's data ends
    std::unique_ptr<SliceEndsBeside> beside;  // `ends` on a thread of its own
    std::unique_ptr<AccessUnits> units;  // H.264: a second decoder's error state for each picture
    std::unique_ptr<RowBelow> rows;  // H.264: where each slice's end flag stands
    // H.264: instantaneous refreshes whose slices' tails were changed, by
    // time, with the pictures that gives where no error was logged; a
    // shown picture equal to one of them has a slice that stopped early.
    std::unique_ptr<SliceTails> tails;
    std::vector<std::pair<int64_t, SliceTails::Tails>> tailsDue;
    // H.264: the decode itself runs on sets this many macroblock rows taller
    // than the stream's, which it leaves out of its error count, so that
    // one decode tells both a picture's errors and where its slices end.
    int tallerRows = 0;
    std::vector<uint8_t> restated;  // a picture whose own sequence sets were made taller

    Decoders(const ReferenceVideo& v, bool taller, bool checkTails)
        : FfmpegDecoder(v.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, 0), lengthSize(v.lengthSize) {
        if (!allocated()) return;
        RouteDecoderLog();
        if (!v.hevc && taller) tallerRows = TallerRows(v.parameterSets);
        pastEnd = checkTails;
        // An H.264 slice of variable-length codes whose data goes on after
        // its last macroblock is an error too.
        if (!SetUpDecoder(ctx, DecoderConfig(tallerRows > 0 ? TallerVideo(v) : v),
                          v.hevc ? 0 : AV_EF_AGGRESSIVE))
            return;
        // A picture decoded to its last row of its own is whole: the rows
        // below it, never coded, are no error to conceal.
        ctx->skip_bottom = tallerRows;
        // A slice whose end flag does not end it at the picture's last
        // macroblock may still find data for the whole row below (a picture
        // of a larger size, damage that reads on): a row below written at
        // all is a slice that did not end where it should.
        if (tallerRows > 0) {
            rowsBelow = 16 * tallerRows;
            ctx->opaque = reinterpret_cast<void*>(intptr_t(rowsBelow));
            ctx->get_buffer2 = PaintedRowsBelow;
        }
        // The H.265 decoder conceals nothing and flags no error in slice data.
        if (v.hevc) {
            // A picture hash in the stream is of the filtered picture, which
            // this decode leaves unfiltered: it would fail on every picture.
            ctx->err_recognition &= ~AV_EF_CRCCHECK;
            ctx->get_buffer2 = PaintedBuffer;
            painted = true;
            ends = std::make_unique<SliceEnds>(v.parameterSets);
            if (!ends->ready()) return;
        } else if (SecondDecoderTakes(v.parameterSets)) {
            units = std::make_unique<AccessUnits>(v.parameterSets);
        }
        // The taller decode shows the picture uncropped, to compare with.
        if (tallerRows > 0 && checkTails) {
            tails = std::make_unique<SliceTails>(v);
            if (!tails->ready()) tails.reset();
        }
        if (!v.hevc && taller && tallerRows == 0) {
            rows = std::make_unique<RowBelow>(v);
            if (!rows->ready()) rows.reset();
        }
        // The decoder's complaints are the answer: the log lines are routed, never printed.
        tLogTargets[0] = {ctx, &logged, pastEnd};
        ready = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
};

PictureJudge::PictureJudge(const ReferenceVideo& video, bool taller, bool tails)
    : d_(std::make_unique<Decoders>(video, taller, tails)) {}
PictureJudge::~PictureJudge() = default;

bool PictureJudge::ready() const { return d_->ready; }
int PictureJudge::decoders() const {
    return 1 + (d_->ends != nullptr) + (d_->rows != nullptr) + (d_->tails != nullptr);
}
bool PictureJudge::Passing(const uint8_t* p, size_t n, bool second) const {
    return second && d_->units && d_->units->Takes(p, n, d_->lengthSize);
}

bool PictureJudge::SecondCheck() const { return d_->ends != nullptr || d_->rows != nullptr || d_->tallerRows > 0; }

void PictureJudge::ReadBeside() {
    if (d_->ready && d_->ends && !d_->beside) d_->beside = std::make_unique<SliceEndsBeside>(*d_->ends, d_->lengthSize);
}

std::vector<int64_t> PictureJudge::SlicesBroken() {
    return d_->beside ? d_->beside->Broken() : std::vector<int64_t>{};
}

PictureJudge::Answer PictureJudge::Refresh(const uint8_t* p, size_t n) {
    return d_->units ? d_->units->Broken(p, n, d_->lengthSize, false) : Answer::Refused;
}

struct RefreshJudge::Units : AccessUnits {
    using AccessUnits::AccessUnits;
};

RefreshJudge::RefreshJudge(const ReferenceVideo& video)
    : u_(!video.hevc && SecondDecoderTakes(video.parameterSets) ? std::make_unique<Units>(video.parameterSets) : nullptr),
      lengthSize_(video.lengthSize) {}
RefreshJudge::~RefreshJudge() = default;

PictureJudge::Answer RefreshJudge::Refresh(const uint8_t* p, size_t n) {
    return u_ ? u_->Broken(p, n, lengthSize_, true) : PictureJudge::Answer::Refused;
}

void RefreshJudge::Release() {
    if (u_) u_->Release();
}

void PictureJudge::Start() {
    if (!d_->ready) return;
    avcodec_flush_buffers(d_->ctx);
    // The reader beside is idle once it has told what it read.
    if (d_->beside) d_->beside->Broken();
    if (d_->ends) d_->ends->Start();
    if (d_->rows) d_->rows->Start();
    d_->tailsDue.clear();
}

PictureJudge::Given PictureJudge::Give(const uint8_t* p, size_t n, int64_t pts, bool referencesOnly, bool second) {
    Given g;
    if (!d_->ready || n > size_t(INT32_MAX)) {
        g.refused = true;
        return g;
    }
    Decoders& d = *d_;
    tLogTargets[0] = {d.ctx, &d.logged, d.pastEnd};
    const uint8_t* data = p;
    size_t size = n;
    // Sequence sets a picture carries are restated as the decoder's own were.
    if (d.tallerRows > 0 && HasSequenceSet(p, n, d.lengthSize)) {
        RestatedPicture(p, n, d.lengthSize, d.restated);
        data = d.restated.data();
        size = d.restated.size() - kJudgePadding;
        if (size > size_t(INT32_MAX)) {
            g.refused = true;
            return g;
        }
    }
    d.pkt->data = const_cast<uint8_t*>(data);
    d.pkt->size = int(size);
    d.pkt->pts = pts;
    d.pkt->dts = AV_NOPTS_VALUE;
    d.logged = false;
    if (d.ends) d.ctx->skip_frame = referencesOnly ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (second && d.beside) d.beside->Give(p, n, pts);
    g.refused = avcodec_send_packet(d.ctx, d.pkt) < 0;
    // An error line while it is decoded is about it, whenever it is shown;
    // so is a slice the second decoder finds ending out of place, and a unit
    // that holds bytes no encoder writes.
    bool slices = false;
    if (second) {
        if (d.ends && !d.beside && d.ends->Broken(p, n, d.lengthSize, pts)) slices = true;
        if (d.rows && d.rows->Broken(p, n)) slices = true;
    }
    // A refresh the decode passed: where its slices stop reading, told when it is shown.
    if (second && !referencesOnly && d.tails && !d.logged && !g.refused) {
        SliceTails::Tails t = d.tails->Read(p, n);
        if (!t.hashes.empty()) d.tailsDue.emplace_back(pts, std::move(t));
    }
    size_t from = 0, to = 0;
    g.logged = d.logged;
    g.damaged = slices || ForbiddenBytes(p, n, d.lengthSize, from, to);
    return g;
}

void PictureJudge::Take(const Shown& shown, bool hash) {
    Decoders& d = *d_;
    if (!d.ready) return;
    // Whether the shown picture is a refresh one of whose slices stopped
    // reading before its tail: the same picture with that tail changed.
    auto stoppedEarly = [&](const AVFrame& f) {
        auto due = std::find_if(d.tailsDue.begin(), d.tailsDue.end(), [&](const auto& t) { return t.first == f.pts; });
        if (due == d.tailsDue.end()) return false;
        const SliceTails::Tails t = std::move(due->second);
        d.tailsDue.erase(due);
        return f.width == t.width &&
               std::find(t.hashes.begin(), t.hashes.end(), CodedHash(f, t.width, t.height)) != t.hashes.end();
    };
    while (avcodec_receive_frame(d.ctx, d.frame) >= 0) {
        const bool early = stoppedEarly(*d.frame);
        const bool ok = d.frame->decode_error_flags == 0 && (d.frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 &&
                        (!d.painted || WhollyDecoded(*d.frame)) &&
                        (d.rowsBelow == 0 || AllBlocks(*d.frame, d.frame->height - d.rowsBelow, true)) && !early;
        shown(d.frame->pts, ok, hash ? LumaHash(*d.frame) : 0);
        av_frame_unref(d.frame);
    }
}

void PictureJudge::End(const Shown& shown, bool hash) {
    if (!d_->ready) return;
    tLogTargets[0] = {d_->ctx, &d_->logged, d_->pastEnd};
    if (avcodec_send_packet(d_->ctx, nullptr) >= 0) Take(shown, hash);
}

// ---- one picture on its own ----

bool JudgeBudget::Spend(uint64_t cost, uint64_t bytes) {
    const uint64_t paid = bytes > (UINT64_MAX - allowance_) / kMacroblocksPerByte ? UINT64_MAX : allowance_ + bytes * kMacroblocksPerByte;
    if (cost > paid) {
        allowance_ = paid;
        return false;
    }
    allowance_ = paid - cost;
    return true;
}

uint64_t PayForPicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample, size_t n,
                       uint8_t lengthSize, JudgeBudget& budget) {
    if (budget.Stopped() || lengthSize < 1 || lengthSize > 4) return 0;
    ReferenceVideo video;
    video.hevc = hevc;
    video.lengthSize = lengthSize;
    video.parameterSets = sets;
    // Priced at the coded size of the sets it was given and those it carries.
    PictureCost cost(video);
    const uint64_t macroblocks = cost.Picture(sample, n);
    // Each of its decoders holds pictures of that size.
    const bool fits = cost.JudgeBytes() <= kMaxDecodedBytes;
    if (!fits || !budget.Spend(macroblocks, n)) return 0;
    return std::max<uint64_t>(cost.JudgeBytes(), 1);
}

PictureVerdict JudgePicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample, size_t n,
                            uint8_t lengthSize, JudgeBudget& budget, bool hashLuma) {
    const uint64_t bytes = PayForPicture(hevc, sets, sample, n, lengthSize, budget);
    return bytes == 0 ? PictureVerdict{} : JudgePaidPicture(hevc, sets, sample, n, lengthSize, bytes, hashLuma);
}

PictureVerdict JudgePaidPicture(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* sample,
                                size_t n, uint8_t lengthSize, uint64_t bytes, bool hashLuma) {
    PictureVerdict v;
    // The decoders the thread keeps for the stream, made where it has none.
    JudgeDecoders& kept = JudgeDecoders::OfThread();
    JudgeDecoders::Stream& stream = kept.Open(hevc, sets, lengthSize, bytes);
    PictureJudge& judge = *stream.judge;
    v.judged = true;
    std::vector<uint8_t> padded(n + kJudgePadding, 0);
    std::memcpy(padded.data(), sample, n);
    judge.Start();
    uint64_t luma = 1469598103934665603ull;
    const PictureJudge::Shown shown = [&](int64_t, bool ok, uint64_t h) {
        ++v.frames;
        v.broken = v.broken || !ok;
        luma = (luma ^ h) * 1099511628211ull;
    };
    const PictureJudge::Given g = judge.Give(padded.data(), n, 0, false, true);
    judge.Take(shown, hashLuma);
    judge.End(shown, hashLuma);
    v.broken = v.broken || g.refused || g.broken();
    v.luma = luma;
    // The refresh decoder (a costly open) is asked only of a picture FFmpeg
    // passed; one it refuses keeps FFmpeg's verdict.
    if (v.frames > 0 && !v.broken && judge.Passing(padded.data(), n, true)) {
        const PictureJudge::Answer refresh = stream.refresh->Refresh(padded.data(), n);
        v.broken = refresh == PictureJudge::Answer::Broken;
        v.refused = refresh == PictureJudge::Answer::Refused;
    }
    // Decoders that read sets of the picture's own would judge the next
    // picture on them, and a decoder that concealed damage may conceal the
    // next picture's from it: opened again for it.
    if (CarriesOtherSets(hevc, sets, sample, n, lengthSize))
        kept.Close(stream);
    else if (!v.Clean())
        stream.judge.reset();
    return v;
}
