/*
 * Wraps a single-threaded H.264 decoder, opened behind the reference's configuration record, and
 * judges one picture at a time by decoding it from a flushed state and draining every frame it
 * gives. A packet the decoder refuses, or a frame carrying decode error flags, marks the picture
 * broken; a picture that yields frames without either is whole.
 */
#include "repair/engine/slice_data_judge.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

struct SliceDataJudge::Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    bool ready = false;
    std::vector<uint8_t> padded;

    // Leaves ready false for H.265, for an empty configuration, or when an allocation or opening
    // fails, so Judge then answers Unknown; the destructor frees whatever was allocated.
    explicit Decoder(const ReferenceVideo& video) {
        if (video.hevc || video.config.empty()) return;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (ctx == nullptr || pkt == nullptr || frame == nullptr) return;
        // The decoder takes the configuration from extradata, which it expects zero-padded past
        // its end.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(video.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) return;
        std::copy(video.config.begin(), video.config.end(), ctx->extradata);
        ctx->extradata_size = int(video.config.size());
        // Corrupt pictures are still output, so damage shows as error flags on a frame instead of
        // a missing frame; skipping the loop filter saves work that judging does not need.
        ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        ctx->skip_loop_filter = AVDISCARD_ALL;
        ctx->thread_count = 1;
        // Its complaints about damage are expected: kept out of the log.
        ctx->log_level_offset = AV_LOG_TRACE;
        ready = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
};

SliceDataJudge::SliceDataJudge(const ReferenceVideo& video) : d_(std::make_unique<Decoder>(video)) {}
SliceDataJudge::~SliceDataJudge() = default;

SliceDataJudge::Verdict SliceDataJudge::Judge(const uint8_t* p, size_t n) {
    Decoder& d = *d_;
    // An empty picture, or one whose padded size would not fit the int packet size, cannot be
    // judged.
    if (!d.ready || n == 0 || n > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return Verdict::Unknown;
    // Nothing of the picture before is kept.
    avcodec_flush_buffers(d.ctx);
    // A zero-padded copy, as the decoder may read past the packet's end.
    d.padded.assign(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(d.padded.data(), p, n);
    av_packet_unref(d.pkt);
    d.pkt->data = d.padded.data();
    d.pkt->size = int(n);
    bool broken = avcodec_send_packet(d.ctx, d.pkt) < 0;
    // The packet only borrows padded's bytes; sending an empty packet afterwards drains the
    // decoder, so this one picture comes out despite any frame delay.
    d.pkt->data = nullptr;
    d.pkt->size = 0;
    int frames = 0;
    if (avcodec_send_packet(d.ctx, nullptr) >= 0)
        while (avcodec_receive_frame(d.ctx, d.frame) >= 0) {
            ++frames;
            broken = broken || d.frame->decode_error_flags != 0;
            av_frame_unref(d.frame);
        }
    if (broken) return Verdict::Broken;
    return frames > 0 ? Verdict::Whole : Verdict::Unknown;
}
