#include "repair/engine/decode_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}
#include <libde265/de265.h>

#include "common/rbsp_bits.h"
#include "media/nal_units.h"
#include "repair/engine/parameter_check.h"

namespace {

// Macroblocks a byte of pictures pays for, and those every output gets
// whatever its size (four 1080p pictures): an intra picture needs well over
// a bit a macroblock, and the key frames pay for the small pictures after them.
constexpr uint64_t kMacroblocksPerByte = 8;
constexpr uint64_t kFreeMacroblocks = 1 << 15;
// Bytes given and not yet decoded before the writer waits for the pool.
constexpr size_t kMaxInFlight = size_t(96) << 20;
// A run kept to decode the leading pictures of the next key frame.
constexpr size_t kMaxHistory = size_t(64) << 20;
constexpr unsigned kMaxThreads = 64;
// Slice headers are read this far: past the slice's address.
constexpr size_t kSliceHeaderBytes = 32;
// Bytes a decoder keeps for each macroblock of a picture beside its samples:
// motion vectors, reference indices, macroblock types.
constexpr uint64_t kSideBytesPerMacroblock = 160;
// Reference frames assumed where no sequence set reads.
constexpr uint32_t kMostReferenceFrames = 16;

enum Status : uint8_t { kNotShown, kClean, kBroken, kUnchecked };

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

uint64_t Macroblocks(uint64_t width, uint64_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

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

// Bytes of one decoded picture of this sequence.
uint64_t PictureBytes(const SequenceFacts& f) {
    static constexpr uint64_t kChromaSamples[] = {0, 128, 256, 512};  // a macroblock's, per chroma format
    const uint64_t samples = 256 + kChromaSamples[f.chroma & 3];
    return Macroblocks(f.codedWidth, f.codedHeight) * (samples * (f.bitDepth > 8 ? 2 : 1) + kSideBytesPerMacroblock);
}

// The log is the process's: each worker names the decoder it runs and the
// flag its error lines set. Lines of the check's decoders go nowhere else;
// the rest go on to the library's own printer.
struct LogTarget {
    const void* ctx = nullptr;
    bool* broken = nullptr;
};
thread_local LogTarget tLogTarget;

void RouteLog(void* avcl, int level, const char* fmt, va_list vl) {
    const LogTarget& t = tLogTarget;
    if (avcl != nullptr && avcl == t.ctx) {
        if (level <= AV_LOG_ERROR && t.broken != nullptr) *t.broken = true;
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

int PaintedBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
    const int r = avcodec_default_get_buffer2(ctx, f, flags);
    if (r < 0 || f->data[0] == nullptr || f->linesize[0] <= 0) return r;
    const size_t bps = size_t(SampleBytes(*f));
    const size_t row = size_t(f->width) * bps;
    thread_local std::vector<uint8_t> rows;  // the two rows of the board
    rows.resize(2 * row);
    for (size_t x = 0; x < row; ++x) {
        rows[x] = (x / bps) & 1 ? kPaintB : kPaintA;
        rows[row + x] = (x / bps) & 1 ? kPaintA : kPaintB;
    }
    for (int y = 0; y < f->height; ++y)
        std::memcpy(f->data[0] + ptrdiff_t(y) * f->linesize[0], rows.data() + size_t(y & 1) * row, row);
    return r;
}

// Whether every 16x16 block of the shown picture was written: a block whose
// first samples still hold the paint was never decoded.
bool WhollyDecoded(const AVFrame& f) {
    if (f.data[0] == nullptr || f.linesize[0] <= 0) return true;
    const int bps = SampleBytes(f);
    auto at = [&](int x, int y) {
        const uint8_t* p = f.data[0] + ptrdiff_t(y) * f.linesize[0] + ptrdiff_t(x) * bps;
        return bps == 2 ? unsigned(p[0]) << 8 | p[1] : unsigned(p[0]);
    };
    const unsigned a = bps == 2 ? kPaintA * 0x101u : kPaintA, b = bps == 2 ? kPaintB * 0x101u : kPaintB;
    for (int y = 0; y + 2 < f.height; y += 16)
        for (int x = 0; x + 2 < f.width; x += 16) {
            const unsigned s = at(x + 1, y + 1);
            if ((s == a || s == b) && at(x + 2, y + 1) == (a ^ b ^ s) && at(x + 1, y + 2) == (a ^ b ^ s) &&
                at(x + 2, y + 2) == s)
                return false;
        }
    return true;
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

// A decoder that reads each slice to its end, whichever way its data runs
// out: one picture at a time, its warnings its own.
class SliceEnds {
public:
    explicit SliceEnds(const ReferenceVideo& v) : video_(v), ctx_(de265_new_decoder()) {
        if (ctx_ == nullptr) return;
        // Filters change no slice's end.
        de265_set_parameter_bool(ctx_, DE265_DECODER_PARAM_DISABLE_DEBLOCKING, 1);
        de265_set_parameter_bool(ctx_, DE265_DECODER_PARAM_DISABLE_SAO, 1);
    }
    ~SliceEnds() {
        if (ctx_ != nullptr) de265_free_decoder(ctx_);
    }
    SliceEnds(const SliceEnds&) = delete;
    SliceEnds& operator=(const SliceEnds&) = delete;
    bool ready() const { return ctx_ != nullptr; }

    // A new run: nothing of the last one is kept but the track's sets.
    void Start() {
        de265_reset(ctx_);
        for (const auto& list : video_.parameterSets)
            for (const auto& set : list.entries)
                if (set.size() >= 2 && set.size() <= INT32_MAX) de265_push_NAL(ctx_, set.data(), int(set.size()), 0, nullptr);
    }

    // Decodes one picture; true when one of its slices ends where it should
    // not, or the decoder refuses it.
    bool Broken(const uint8_t* p, size_t n, uint8_t lengthSize, int64_t pts) {
        size_t units = 0;
        for (size_t at = 0; n - at > lengthSize;) {
            uint64_t len = 0;
            for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + i];
            at += lengthSize;
            if (len > n - at) break;
            if (len >= 2 && len <= INT32_MAX && de265_push_NAL(ctx_, p + at, int(len), pts, nullptr) == DE265_OK) ++units;
            at += size_t(len);
        }
        de265_push_end_of_frame(ctx_);
        bool broken = false;
        // Each call decodes a unit at most; a few more end the picture.
        for (size_t calls = 0; calls < 2 * units + 8; ++calls) {
            int more = 0;
            const de265_error err = de265_decode(ctx_, &more);
            for (de265_error w = de265_get_warning(ctx_); w != DE265_OK; w = de265_get_warning(ctx_))
                broken = broken || SliceWarning(w);
            while (de265_get_next_picture(ctx_) != nullptr) {
            }
            if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
            if (err != DE265_OK && err != DE265_ERROR_IMAGE_BUFFER_FULL && !de265_isOK(err)) broken = true;
            if (!more) break;
        }
        return broken;
    }

private:
    const ReferenceVideo& video_;
    de265_decoder_context* ctx_;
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

// What the sets given so far let a decoder do: the largest picture, the
// memory of decoded pictures it may hold, and where each slice starts.
struct DecodeCheck::Sets {
    struct PictureSet {
        int sequence = -1;  // -1 unknown, -2 redefined
        bool dependentSlices = false;  // H.265: slice headers carry dependent_slice_segment_flag
        bool operator==(const PictureSet&) const = default;
    };
    // A set given again with other values may mean either to a decoder:
    // slices that lean on it pay for the whole picture.
    static constexpr uint64_t kRedefined = UINT64_MAX;
    NalCodec codec = NalCodec::H264;
    uint8_t lengthSize = 4;
    std::array<uint64_t, 32> units{};  // coded units of each sequence set id (CTBs for H.265); 0 unknown, or kRedefined
    std::array<PictureSet, 256> pictureSets{};
    uint64_t macroblocks = 1;  // the largest picture
    uint64_t pictureBytes = 0;
    uint32_t references = 0;

    uint64_t DecoderBytes() const { return pictureBytes * (references + 2); }

    void Sequence(const SequenceFacts& f) {
        macroblocks = std::max(macroblocks, Macroblocks(f.codedWidth, f.codedHeight));
        pictureBytes = std::max(pictureBytes, PictureBytes(f));
        references = std::max(references, f.referenceFrames);
    }

    // A sequence or picture parameter set unit; anything else is passed
    // over. True for a sequence set that reads. One in the data that does
    // not read may still set up the decoder (it ignores a cropping it cannot
    // apply): it counts as the largest picture the decoder takes.
    bool Learn(const uint8_t* nal, size_t size, bool inData) {
        const bool h264 = codec == NalCodec::H264;
        const uint8_t type = h264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
        if (type == (h264 ? 7 : 33)) {
            SequenceFacts f;
            if (!ReadSequenceFacts(h264 ? 2 : 3, nal, size, f)) {
                if (inData) Sequence(LargestSequence());
                return false;
            }
            Sequence(f);
            uint64_t& known = units[size_t(f.id) & 31];
            known = known == 0 || known == f.codedUnits ? f.codedUnits : kRedefined;
            return true;
        }
        if (type == (h264 ? 8 : 34) && size > 2) {
            RbspBits br(Rbsp(nal, size, h264 ? 1 : 2, kSliceHeaderBytes));
            const uint32_t id = br.Ue(), sequence = br.Ue();
            const bool dependent = !h264 && br.U(1) != 0;
            if (br.overrun || id > 255 || sequence > 31) return false;
            const PictureSet set{int(sequence), dependent};
            PictureSet& known = pictureSets[id];
            known = known.sequence == -1 || known == set ? set : PictureSet{-2, false};
        }
        return false;
    }

    // Macroblocks from the slice's start to the end of the largest picture:
    // what the decoder may visit for it. The whole picture where the start
    // does not read.
    uint64_t SliceCost(const uint8_t* nal, size_t size) const {
        const bool h264 = codec == NalCodec::H264;
        if (size <= (h264 ? 1u : 2u)) return macroblocks;
        RbspBits br(Rbsp(nal, size, h264 ? 1 : 2, kSliceHeaderBytes));
        if (h264) {
            const uint64_t first = br.Ue();  // first_mb_in_slice
            if (br.overrun) return macroblocks;
            return first < macroblocks ? macroblocks - first : 1;
        }
        if (br.U(1)) return macroblocks;  // first_slice_segment_in_pic_flag
        const uint8_t type = (nal[0] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) br.U(1);
        const uint32_t id = br.Ue();
        if (br.overrun || id > 255 || pictureSets[id].sequence < 0) return macroblocks;
        const uint64_t ctbs = units[size_t(pictureSets[id].sequence)];
        if (ctbs == 0 || ctbs == kRedefined) return macroblocks;
        if (pictureSets[id].dependentSlices) br.U(1);
        int bits = 0;
        while ((uint64_t(1) << bits) < ctbs) ++bits;
        const uint64_t address = br.U(bits);  // slice_segment_address
        if (br.overrun) return macroblocks;
        return address < ctbs ? std::max<uint64_t>(macroblocks * (ctbs - address) / ctbs, 1) : 1;
    }

    // Learns the picture's own sets, then prices it: each slice pays from its
    // start to the end of the picture, and the picture at least once whole.
    uint64_t Picture(const uint8_t* p, size_t n) {
        std::vector<std::pair<const uint8_t*, size_t>> slices;
        for (size_t at = 0; n - at > lengthSize;) {
            uint64_t len = 0;
            for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + i];
            at += lengthSize;
            if (len == 0 || len > n - at) break;
            const uint8_t* nal = p + at;
            at += size_t(len);
            const uint8_t type = codec == NalCodec::H264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
            if (codec == NalCodec::H264 ? type == 1 || type == 2 || type == 5 : type < 32)
                slices.emplace_back(nal, size_t(len));
            else
                Learn(nal, size_t(len), true);
        }
        // Sets anywhere in the picture count for all its slices.
        uint64_t cost = 0;
        for (const auto& [nal, size] : slices) cost += SliceCost(nal, size);
        return std::max(cost, macroblocks);
    }
};

std::pair<uint32_t, uint32_t> PictureSize(const ReferenceVideo& video) {
    std::pair<uint32_t, uint32_t> size{video.width, video.height};
    const uint8_t codec = video.hevc ? 3 : 2;  // the sequence-set reader's codec codes
    for (const auto& sps : video.parameterSets[video.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(codec, sps.data(), sps.size(), f) &&
            Macroblocks(f.codedWidth, f.codedHeight) > Macroblocks(size.first, size.second))
            size = {f.codedWidth, f.codedHeight};
    }
    return size;
}

uint64_t PictureMacroblocks(const ReferenceVideo& video) {
    const auto [w, h] = PictureSize(video);
    return std::max<uint64_t>(Macroblocks(w, h), 1);
}

uint64_t DecodeAllowance(uint64_t bytes) { return kFreeMacroblocks + bytes * kMacroblocksPerByte; }

struct DecodeCheck::Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    bool ready = false;
    uint64_t reserved = 0;  // of the pool's picture memory
    bool painted = false;  // blocks never decoded show in the picture
    bool logged = false;   // an error line since the flag was cleared
    std::unique_ptr<SliceEnds> ends;  // H.265: reads where each slice's data ends

    // Made on the worker thread that runs it: that thread's log lines of it set `logged`.
    explicit Decoder(const ReferenceVideo& v) {
        const AVCodec* codec = avcodec_find_decoder(v.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !pkt || !frame) return;
        RouteDecoderLog();
        tLogTarget = {ctx, &logged};
        const std::vector<uint8_t> config = DecoderConfig(v);
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return;
        std::copy(config.begin(), config.end(), ctx->extradata);
        ctx->extradata_size = int(config.size());
        // The H.265 decoder conceals nothing and flags no error in slice data.
        if (v.hevc) {
            ctx->get_buffer2 = PaintedBuffer;
            painted = true;
            ends = std::make_unique<SliceEnds>(v);
            if (!ends->ready()) return;
        }
        // Errors are found but end nothing: each picture is judged by its own flags.
        ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
        ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        // Deblocking does not change whether a picture decodes.
        ctx->skip_loop_filter = AVDISCARD_ALL;
        ctx->thread_count = 1;
        ready = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    ~Decoder() {
        if (tLogTarget.ctx == ctx) tLogTarget = {};
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
};

DecodeCheck::DecodeCheck(const ReferenceVideo& video, const std::atomic<int32_t>* stop, unsigned threads)
    : video_(video), stop_(stop), sets_(std::make_unique<Sets>()) {
    threads_ = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    threads_ = std::min(threads_, kMaxThreads);
    allowance_ = int64_t(kFreeMacroblocks);
    sets_->codec = video.hevc ? NalCodec::H265 : NalCodec::H264;
    sets_->lengthSize = video.lengthSize;
    // The track header's size, with as many reference frames as any set may ask for.
    SequenceFacts header;
    header.width = header.codedWidth = video.width;
    header.height = header.codedHeight = video.height;
    header.referenceFrames = kMostReferenceFrames;
    bool read = false;
    for (const auto& list : video.parameterSets)
        for (const auto& set : list.entries)
            if (!set.empty() && sets_->Learn(set.data(), set.size(), false)) read = true;
    if (!read)
        sets_->Sequence(header);
    else
        sets_->macroblocks = std::max(sets_->macroblocks, Macroblocks(video.width, video.height));
}

DecodeCheck::~DecodeCheck() { Finish(); }

void DecodeCheck::Cancel() {
    cancelled_ = true;
    room_.notify_all();
}

bool DecodeCheck::Reserve(Decoder& d, uint64_t bytes) {
    if (bytes <= d.reserved) return true;
    const uint64_t more = bytes - d.reserved;
    if (memory_.fetch_add(more) + more > kMaxDecodedBytes) {
        memory_.fetch_sub(more);
        return false;
    }
    d.reserved = bytes;
    std::lock_guard<std::mutex> lk(m_);
    memoryPeak_ = std::max(memoryPeak_, memory_.load());
    return true;
}

bool DecodeCheck::Spend(uint64_t macroblocks) {
    const int64_t cost = int64_t(macroblocks);
    if (allowance_.fetch_sub(cost, std::memory_order_relaxed) >= cost) return true;
    allowance_.fetch_add(cost, std::memory_order_relaxed);
    return false;
}

void DecodeCheck::Close() {
    if (!open_) return;
    {
        std::lock_guard<std::mutex> lk(open_->m);
        open_->closed = true;
    }
    open_->cv.notify_all();
    open_.reset();
}

static_assert(DecodeCheck::kPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

void DecodeCheck::Picture(std::vector<uint8_t>&& bytes, size_t n, bool key, bool idr, bool lost, bool cut) {
    ++given_;
    bytes_ += n;
    allowance_.fetch_add(int64_t(n * kMacroblocksPerByte), std::memory_order_relaxed);
    auto pic = std::make_shared<Pic>();
    pic->bytes = std::move(bytes);
    pic->n = n;
    std::fill(pic->bytes.begin() + std::ptrdiff_t(n), pic->bytes.begin() + std::ptrdiff_t(n + kPadding), 0);
    pic->lost = lost || cut;
    pic->cost = sets_->Picture(pic->bytes.data(), n);
    pic->memory = sets_->DecoderBytes();
    if (key || !open_) {
        auto run = std::make_shared<Run>();
        // A key frame that is not an instantaneous refresh may be followed by
        // pictures that refer to the run before it.
        run->idr = idr || !key || !open_;
        if (!run->idr) {
            if (historyWhole_) {
                run->prefix = std::make_shared<const std::vector<std::shared_ptr<const Pic>>>(history_);
                if (open_) run->before = open_->verdict;
            }
            run->prefixTainted = lostInHistory_ || !historyWhole_ || lost;
        }
        // A loss before a key frame is no loss to its run.
        pic->lost = cut;
        Close();
        history_.clear();
        historyBytes_ = 0;
        historyWhole_ = true;
        lostInHistory_ = false;
        open_ = run;
        std::lock_guard<std::mutex> lk(m_);
        queue_.push_back(run);
        // A decoder costs megabytes to open: a file of a few runs starts a few;
        // and no more than the pool's picture memory holds at the largest size.
        const uint64_t fit = kMaxDecodedBytes / std::max<uint64_t>(pic->memory, 1);
        if (queue_.size() > idle_ && pool_.size() < std::clamp<uint64_t>(fit, 1, threads_)) {
            pool_.emplace_back([this] { Worker(); });
            ++total_.decoders;
        }
        work_.notify_one();
    }
    lostInHistory_ = lostInHistory_ || pic->lost;
    if (video_.reordered && historyWhole_) {
        historyBytes_ += n;
        if (historyBytes_ <= kMaxHistory) {
            history_.push_back(pic);
        } else {
            historyWhole_ = false;
            history_.clear();
        }
    }
    {
        std::unique_lock<std::mutex> lk(m_);
        inFlight_ += n;
        // The pool is far behind: wait, reading the stop flag.
        while (inFlight_ > kMaxInFlight && !Stopped()) room_.wait_for(lk, std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> lk(open_->m);
        open_->pending.push_back(std::move(pic));
    }
    open_->cv.notify_one();
}

DecodeCount DecodeCheck::Finish(const std::function<void()>& waiting) {
    Close();
    {
        std::lock_guard<std::mutex> lk(m_);
        done_ = true;
    }
    work_.notify_all();
    if (waiting && !pool_.empty())
        while (judged() < given_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waiting();
        }
    for (auto& t : pool_) t.join();
    pool_.clear();
    DecodeCount c = total_;
    c.frames = given_;
    c.peakBytes = memoryPeak_;
    return c;
}

void DecodeCheck::Worker() {
    Decoder d(video_);
    for (;;) {
        std::shared_ptr<Run> run;
        {
            std::unique_lock<std::mutex> lk(m_);
            ++idle_;
            work_.wait(lk, [&] { return !queue_.empty() || done_; });
            --idle_;
            if (queue_.empty()) break;
            run = std::move(queue_.front());
            queue_.pop_front();
        }
        Judge(d, *run);
    }
    memory_.fetch_sub(d.reserved);
}

void DecodeCheck::Judge(Decoder& d, Run& run) {
    const size_t prefix = run.prefix ? run.prefix->size() : 0;
    std::vector<uint8_t> status;
    std::vector<bool> lost;
    std::vector<int64_t> shownAt;  // place in the output order
    int64_t shown = 0;
    bool halted = false;
    bool stopped = false;  // halted by the stop
    bool prefixBroken = false;  // a picture of the run before decoded with errors
    // Of the run before: which pictures decoded with errors here, and where
    // each was shown among them.
    std::vector<bool> prefixBad(prefix, false);
    std::vector<int64_t> prefixShown(prefix, -1);
    int64_t shownBefore = 0;
    DecodeCount c;
    if (d.ready) avcodec_flush_buffers(d.ctx);
    if (d.ready && d.ends) d.ends->Start();
    auto receive = [&] {
        while (avcodec_receive_frame(d.ctx, d.frame) >= 0) {
            const int64_t pts = d.frame->pts;
            const bool ok = d.frame->decode_error_flags == 0 && (d.frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 &&
                            (!d.painted || WhollyDecoded(*d.frame));
            if (pts >= 0 && pts < int64_t(prefix)) {
                prefixBad[size_t(pts)] = prefixBad[size_t(pts)] || !ok;
                if (prefixShown[size_t(pts)] < 0) prefixShown[size_t(pts)] = shownBefore++;
            }
            if (pts >= int64_t(prefix) && pts - int64_t(prefix) < int64_t(status.size())) {
                const size_t i = size_t(pts) - prefix;
                if (status[i] != kBroken) status[i] = ok ? kClean : kBroken;
                if (shownAt[i] < 0) ++c.shown;
                shownAt[i] = shown++;
            }
            av_frame_unref(d.frame);
        }
    };
    // Not sent once the stop is read or the output's bytes pay for no more.
    enum class Sent { Yes, Refused, No };
    auto decode = [&](const Pic& pic, int64_t pts) {
        if (!d.ready) return Sent::Refused;  // a configuration the decoder does not take
        // Nor when its decoders would hold more pictures than the pool has room for.
        if (halted || Stopped() || !Reserve(d, pic.memory * (d.ends ? 2 : 1)) || !Spend(pic.cost)) {
            stopped = stopped || (!halted && Stopped());
            halted = true;
            return Sent::No;
        }
        c.work += pic.cost;
        d.pkt->data = const_cast<uint8_t*>(pic.bytes.data());
        d.pkt->size = int(pic.n);
        d.pkt->pts = pts;
        d.pkt->dts = AV_NOPTS_VALUE;
        d.logged = false;
        // Of the run before, only the pictures others refer to matter.
        if (d.ends) d.ctx->skip_frame = pts < int64_t(prefix) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        const bool refused = avcodec_send_packet(d.ctx, d.pkt) < 0;
        // An error line while it is decoded is about it, whenever it is shown;
        // so is a slice the second decoder finds ending out of place, and
        // a unit that holds bytes no encoder writes.
        // Where a slice ends does not hang on what its references hold: of
        // the run before, the second decoder takes the last picture only,
        // so that it decodes the key frame's leading pictures, not skips them.
        const bool slices = d.ends && pts + 1 >= int64_t(prefix) &&
                            d.ends->Broken(pic.bytes.data(), pic.n, video_.lengthSize, pts);
        size_t from = 0, to = 0;
        const bool broken = slices || ForbiddenBytes(pic.bytes.data(), pic.n, video_.lengthSize, from, to);
        // The run before is decoded here without the run before it: a line
        // about a reference it lacks here (an H.264 picture's marking of
        // one, say) says nothing of its bytes, which its own run judged.
        if ((broken || d.logged) && pts >= int64_t(prefix)) status[size_t(pts) - prefix] = kBroken;
        if (broken && pts < int64_t(prefix)) prefixBad[size_t(pts)] = true;
        receive();
        return refused ? Sent::Refused : Sent::Yes;
    };
    if (run.prefix)
        for (size_t i = 0; i < prefix; ++i) decode(*(*run.prefix)[i], int64_t(i));
    for (;;) {
        std::shared_ptr<const Pic> pic;
        {
            std::unique_lock<std::mutex> lk(run.m);
            run.cv.wait(lk, [&] { return !run.pending.empty() || run.closed; });
            if (run.pending.empty()) break;
            pic = std::move(run.pending.front());
            run.pending.pop_front();
        }
        const size_t i = status.size();
        status.push_back(kNotShown);
        shownAt.push_back(-1);
        lost.push_back(pic->lost);
        const Sent sent = decode(*pic, int64_t(prefix + i));
        if (sent != Sent::No) ++c.packets;
        if (sent == Sent::Refused) {
            ++c.failedPackets;
            status[i] = kBroken;
        }
        if (sent == Sent::No) status[i] = kUnchecked;
        {
            std::lock_guard<std::mutex> lk(m_);
            inFlight_ -= pic->n;
        }
        room_.notify_one();
    }
    if (d.ready && avcodec_send_packet(d.ctx, nullptr) >= 0) receive();
    // The run before's own leading pictures lean on the run before that,
    // which is not given here: their errors here say nothing. Its verdict,
    // from its own run, tells whether they decode.
    for (size_t i = 0; i < prefix; ++i) {
        const bool leadingBefore = i > 0 && prefixShown[0] >= 0 && prefixShown[i] >= 0 && prefixShown[i] < prefixShown[0];
        if (prefixBad[i] && !leadingBefore) prefixBroken = true;
    }

    const size_t n = status.size();
    // Pictures shown before the key frame lean on the run before it: when
    // that was lost, cut or decodes with errors, they follow a loss.
    std::vector<bool> leading(n, false);
    {
        // The run before was judged whole, by the second decoder too, where
        // its pictures were given; the prefix gives that decoder its last only.
        std::lock_guard<std::mutex> lk(run.verdict->m);
        run.verdict->broken = std::any_of(status.begin(), status.end(), [](uint8_t s) { return s != kClean; });
        run.verdict->done = true;
    }
    run.verdict->cv.notify_all();
    if (run.before) {
        // Runs are taken in order, so the one before is judged or being judged.
        std::unique_lock<std::mutex> lk(run.before->m);
        run.before->cv.wait(lk, [&] { return run.before->done; });
        prefixBroken = prefixBroken || run.before->broken;
    }
    if (!run.idr && (run.prefixTainted || !run.prefix || prefixBroken) && n > 0 && shownAt[0] >= 0)
        for (size_t i = 1; i < n; ++i) leading[i] = shownAt[i] >= 0 && shownAt[i] < shownAt[0];
    size_t firstBad = n;
    bool badIsError = false;
    for (size_t i = 0; i < n && firstBad == n; ++i) {
        if (leading[i] || status[i] == kUnchecked) continue;
        if (lost[i]) firstBad = i;
        if (status[i] != kClean) {
            firstBad = i;
            badIsError = !lost[i];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (status[i] == kClean) ++c.intact;
        if (status[i] == kUnchecked) {
            ++c.unchecked;
            if (stopped) ++c.stopped;
        } else if (leading[i])
            ++c.afterLoss;
        else if (i < firstBad)
            ++c.clean;
        else if (i > firstBad || !badIsError)
            ++c.afterLoss;
    }
    judged_.fetch_add(n, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(m_);
    total_.packets += c.packets;
    total_.failedPackets += c.failedPackets;
    total_.clean += c.clean;
    total_.afterLoss += c.afterLoss;
    total_.intact += c.intact;
    total_.unchecked += c.unchecked;
    total_.work += c.work;
    total_.shown += c.shown;
    total_.stopped += c.stopped;
}
