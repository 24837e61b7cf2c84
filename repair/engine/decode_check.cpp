#include "repair/engine/decode_check.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "repair/engine/nal_units.h"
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

}  // namespace

std::pair<uint32_t, uint32_t> PictureSize(const ReferenceVideo& video) {
    std::pair<uint32_t, uint32_t> size{video.width, video.height};
    const uint8_t codec = video.hevc ? 3 : 2;  // the sequence-set reader's codec codes
    for (const auto& sps : video.parameterSets[video.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(codec, sps.data(), sps.size(), f) &&
            Macroblocks(f.width, f.height) > Macroblocks(size.first, size.second))
            size = {f.width, f.height};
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
    bool painted = false;  // blocks never decoded show in the picture
    bool logged = false;   // an error line since the flag was cleared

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
    : video_(video), stop_(stop), macroblocks_(PictureMacroblocks(video)) {
    threads_ = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    threads_ = std::min(threads_, kMaxThreads);
    allowance_ = int64_t(kFreeMacroblocks);
}

DecodeCheck::~DecodeCheck() { Finish(); }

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
    if (key || !open_) {
        auto run = std::make_shared<Run>();
        // A key frame that is not an instantaneous refresh may be followed by
        // pictures that refer to the run before it.
        run->idr = idr || !key || !open_;
        if (!run->idr) {
            if (historyWhole_) run->prefix = std::make_shared<const std::vector<std::shared_ptr<const Pic>>>(history_);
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
        // A decoder costs megabytes to open: a file of a few runs starts a few.
        if (queue_.size() > idle_ && pool_.size() < threads_) pool_.emplace_back([this] { Worker(); });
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
            if (queue_.empty()) return;
            run = std::move(queue_.front());
            queue_.pop_front();
        }
        Judge(d, *run);
    }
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
    DecodeCount c;
    if (d.ready) avcodec_flush_buffers(d.ctx);
    auto receive = [&] {
        while (avcodec_receive_frame(d.ctx, d.frame) >= 0) {
            const int64_t pts = d.frame->pts;
            const bool ok = d.frame->decode_error_flags == 0 && (d.frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 &&
                            (!d.painted || WhollyDecoded(*d.frame));
            if (pts >= 0 && pts < int64_t(prefix) && !ok) prefixBroken = true;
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
        if (halted || Stopped() || !Spend(macroblocks_)) {
            stopped = stopped || (!halted && Stopped());
            halted = true;
            return Sent::No;
        }
        c.work += macroblocks_;
        d.pkt->data = const_cast<uint8_t*>(pic.bytes.data());
        d.pkt->size = int(pic.n);
        d.pkt->pts = pts;
        d.pkt->dts = AV_NOPTS_VALUE;
        d.logged = false;
        const bool refused = avcodec_send_packet(d.ctx, d.pkt) < 0;
        // An error line while it is decoded is about it, whenever it is shown.
        if (d.logged && pts >= int64_t(prefix)) status[size_t(pts) - prefix] = kBroken;
        if (d.logged && pts < int64_t(prefix)) prefixBroken = true;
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

    const size_t n = status.size();
    // Pictures shown before the key frame lean on the run before it: when
    // that was lost, cut or decodes with errors, they follow a loss.
    std::vector<bool> leading(n, false);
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
