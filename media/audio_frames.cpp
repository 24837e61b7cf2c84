#include "media/audio_frames.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {
// Bytes of one channel's frame at most (6144 bits).
constexpr size_t kMaxChannelFrame = 768;
static_assert(AacFrames::kReadAhead >= AV_INPUT_BUFFER_PADDING_SIZE);

// Packet data the decoder reads in place; nothing to free.
void KeepData(void*, uint8_t*) {}
}  // namespace

AacFrames::AacFrames(const std::vector<uint8_t>& config, uint16_t channels) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr || config.empty() || config.size() > 0xFFFF) return;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return;
    // Candidates that are not audio are the rule here: keep the decoder's
    // complaints below the log's default level.
    ctx->log_level_offset = AV_LOG_TRACE;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata != nullptr) {
        std::memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = int(config.size());
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (ctx->extradata == nullptr || packet_ == nullptr || frame_ == nullptr || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return;
    }
    ctx_ = ctx;
    maxFrame_ = kMaxChannelFrame * std::clamp<size_t>(channels, 1, 8);
}

AacFrames::~AacFrames() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

bool AacFrames::GoodFrame() const { return frame_->nb_samples > 0; }

// The first channel element of the raw frame at p, after any fill and data
// elements, is the one a track of the required channels holds: a single
// channel element for one channel, a channel pair for two. The decoder takes
// either for the other layout, so this tells two such tracks apart.
bool AacFrames::LayoutFits(const uint8_t* p, size_t n) const {
    if (requiredChannels_ != 1 && requiredChannels_ != 2) return true;
    size_t bit = 0;
    auto take = [&](unsigned count) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i, ++bit) {
            if (bit / 8 >= n) return uint32_t(0xFFFFFFFF);
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return v;
    };
    constexpr uint32_t kSce = 0, kCpe = 1, kDse = 4, kFil = 6;
    for (int elements = 0; elements < 16; ++elements) {
        const uint32_t id = take(3);
        if (id == kFil) {
            uint32_t count = take(4);
            if (count == 15) count += take(8) - 1;
            bit += size_t(count) * 8;
        } else if (id == kDse) {
            take(4);
            const uint32_t align = take(1);
            uint32_t count = take(8);
            if (count == 255) count += take(8);
            if (align) bit = (bit + 7) / 8 * 8;
            bit += size_t(count) * 8;
        } else {
            return id == (requiredChannels_ == 1 ? kSce : kCpe);
        }
        if (bit / 8 >= n) return false;
    }
    return false;
}

int AacFrames::Send(const uint8_t* p, size_t n) {
    work_ += n;
    // What an earlier packet left is decoded away rather than flushed: a
    // flush makes the decoder set itself up again.
    while (avcodec_receive_frame(ctx_, frame_) >= 0) {
    }
    // The decoder may read past the end: give it a padded copy.
    buffer_.assign(p, p + n);
    buffer_.resize(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av_packet_unref(packet_);
    packet_->data = buffer_.data();
    packet_->size = int(n);
    return avcodec_send_packet(ctx_, packet_);
}

void AacFrames::Prime(const uint8_t* p, size_t n, size_t readable) {
    // A longer run from the same place goes on from its last frame.
    size_t base = 0;
    if (p == primed_ && primedSize_ > 0 && n > primedSize_ && !starts_.empty()) {
        base = starts_.back();
        starts_.pop_back();
    } else {
        starts_.clear();
    }
    primed_ = p;
    primedSize_ = 0;
    primedClean_ = false;
    const size_t size = n - base;
    if (ctx_ == nullptr || size == 0 || n > size_t(INT32_MAX) / 2) {
        starts_.clear();
        return;
    }
    int sent = AVERROR(ENOMEM);
    if (readable >= n + kReadAhead) {
        // Read in place: bytes past the end count only for a frame that
        // overruns it, and such a frame fails whatever they are.
        while (avcodec_receive_frame(ctx_, frame_) >= 0) {
        }
        av_packet_unref(packet_);
        uint8_t* data = const_cast<uint8_t*>(p + base);
        packet_->buf = av_buffer_create(data, int(size), KeepData, nullptr, AV_BUFFER_FLAG_READONLY);
        if (packet_->buf != nullptr) {
            packet_->data = data;
            packet_->size = int(size);
            sent = avcodec_send_packet(ctx_, packet_);
        }
        av_packet_unref(packet_);
    } else {
        sent = Send(p + base, size);
    }
    if (sent < 0) {
        work_ += std::min(size, maxFrame_);
        // The decoder refused the run's first frame: the run holds no whole
        // frames.
        if (base == 0 && sent != AVERROR(EAGAIN) && sent != AVERROR(ENOMEM)) primedSize_ = n;
        starts_.clear();
        return;
    }
    primedSize_ = n;
    while (true) {
        const int ret = avcodec_receive_frame(ctx_, frame_);
        if (ret == AVERROR(EAGAIN)) {
            primedClean_ = true;
            break;
        }
        if (ret < 0 || !GoodFrame()) break;
        // The decoder reads a packet of several frames one after another;
        // each frame carries the bytes that were left at its start.
        const size_t left = size_t(frame_->pkt_size);
        const size_t at = left <= size ? n - left : SIZE_MAX;
        const bool first = starts_.empty() || starts_.back() < base;
        if (at != SIZE_MAX && !LayoutFits(p + at, n - at)) break;
        if (at == SIZE_MAX || (first ? at != base : at <= starts_.back())) {
            // Not the layout expected: tell nothing.
            primedSize_ = 0;
            starts_.clear();
            break;
        }
        starts_.push_back(at);
    }
    while (avcodec_receive_frame(ctx_, frame_) >= 0) {
    }
    // The decoder read the frames that came out and tried one more.
    const size_t read = starts_.empty() || starts_.back() < base ? 0 : starts_.back() - base;
    work_ += std::min(size, read + maxFrame_);
}

void AacFrames::Forget() {
    primed_ = nullptr;
    primedSize_ = 0;
    primedClean_ = false;
    starts_.clear();
}

bool AacFrames::FirstDecodes(const uint8_t* p, size_t n) {
    if (!LayoutFits(p, n) || Send(p, n) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) >= 0 && GoodFrame();
}

bool AacFrames::StartsFrame(const uint8_t* p, size_t n) {
    return ctx_ != nullptr && n > 0 && FirstDecodes(p, std::min(n, maxFrame_));
}

size_t AacFrames::FrameLength(const uint8_t* p, size_t n) {
    size_t hi = std::min(n, maxFrame_);
    if (hi == 0 || !FirstDecodes(p, hi)) return 0;
    // A prefix shorter than the frame runs the decoder out of bits.
    size_t lo = 0;
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (FirstDecodes(p, mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}
