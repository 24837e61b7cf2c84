#include "repair/engine/audio_frames.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {
// Bytes of one channel's frame at most (6144 bits).
constexpr size_t kMaxChannelFrame = 768;
// Bytes of a run decoded at once to find where its frames begin.
constexpr size_t kSplitWindow = 256 << 10;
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

bool AacFrames::Send(const uint8_t* p, size_t n) {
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
    return avcodec_send_packet(ctx_, packet_) >= 0;
}

int AacFrames::DecodeRun(const uint8_t* p, size_t n) {
    runData_ = p;
    runSize_ = n;
    starts_.clear();
    runClean_ = false;
    if (!Send(p, n)) return 0;
    int frames = 0;
    while (true) {
        const int ret = avcodec_receive_frame(ctx_, frame_);
        if (ret == AVERROR(EAGAIN)) {
            runClean_ = true;
            return frames;
        }
        if (ret < 0 || frame_->nb_samples <= 0) return 0;
        // The decoder reads a packet of several frames one frame after
        // another; each frame carries the bytes that were left at its start.
        const size_t left = size_t(frame_->pkt_size);
        starts_.push_back(left <= n ? n - left : SIZE_MAX);
        ++frames;
    }
}

int AacFrames::WholeFrames(const uint8_t* p, size_t n) {
    if (ctx_ == nullptr || n == 0 || n > size_t(INT32_MAX) / 2) return 0;
    return DecodeRun(p, n);
}

bool AacFrames::FirstDecodes(const uint8_t* p, size_t n) {
    if (!Send(p, n)) return false;
    return avcodec_receive_frame(ctx_, frame_) >= 0 && frame_->nb_samples > 0;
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

// What the frame-by-frame search below finds, taken from one decode of the
// whole run: a frame followed by another in the run is as long as the bytes
// between their starts (a shorter prefix runs the decoder out of bits), and
// the last frame of a run read without an error takes the rest.
size_t AacFrames::SplitKnown(size_t n, std::vector<uint32_t>& sizes) const {
    size_t at = 0;
    for (size_t i = 0; i < starts_.size() && starts_[i] == at && at < n; ++i) {
        const size_t rest = n - at;
        const bool last = i + 1 == starts_.size();
        if (last && runClean_ && runSize_ == n && rest <= maxFrame_) {
            sizes.push_back(uint32_t(rest));
            return n;
        }
        const size_t len = last ? 0 : starts_[i + 1] - at;
        if (len == 0 || len > std::min(rest, maxFrame_)) break;
        sizes.push_back(uint32_t(len));
        at += len;
    }
    return at;
}

size_t AacFrames::Split(const uint8_t* p, size_t n, std::vector<uint32_t>& sizes) {
    if (ctx_ == nullptr) return 0;
    if (p != runData_ || runSize_ > n || (runSize_ < n && runSize_ < kSplitWindow))
        DecodeRun(p, std::min(n, kSplitWindow));
    size_t at = SplitKnown(n, sizes);
    while (at < n) {
        const size_t rest = n - at;
        if (rest <= maxFrame_ && WholeFrames(p + at, rest) == 1) {
            sizes.push_back(uint32_t(rest));
            return n;
        }
        const size_t len = FrameLength(p + at, rest);
        if (len == 0) break;
        sizes.push_back(uint32_t(len));
        at += len;
    }
    return at;
}
