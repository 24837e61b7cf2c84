/*
 * Decodes one Annex B picture as a single packet through libavcodec. It opens a fresh one-thread
 * decoder, sends the bytes, collects frames, then flushes to collect any held back. Frames are
 * counted and marked damaged on decoder error flags. With hashPixels, their luma is folded into a
 * hash.
 */
#include "media/picture_decode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

DecodedPicture DecodeAnnexBPicture(bool hevc, const std::vector<uint8_t>& bytes, bool hashPixels) {
    DecodedPicture d;
    const AVCodec* decoder = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return d;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // av_new_packet takes an int size, so larger inputs are not tried and give an empty result.
    if (ctx && packet && frame && bytes.size() < size_t(INT32_MAX)) {
        ctx->log_level_offset = AV_LOG_TRACE;  // the decoder's complaints are the answer, not log lines
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, decoder, nullptr) >= 0 && av_new_packet(packet, int(bytes.size())) >= 0) {
            std::memcpy(packet->data, bytes.data(), bytes.size());
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    ++d.frames;
                    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) d.damaged = true;
                    // The luma plane: what the picture shows.
                    for (int y = 0; hashPixels && frame->data[0] && y < frame->height; ++y)
                        for (int x = 0; x < frame->width; ++x)
                            d.pixels = (d.pixels ^ frame->data[0][size_t(y) * size_t(frame->linesize[0]) + size_t(x)]) *
                                       1099511628211ull;
                    av_frame_unref(frame);
                }
            };
            // A refused packet marks damage, but draining still runs to count any output.
            if (avcodec_send_packet(ctx, packet) < 0) d.damaged = true;
            drain();
            // A null packet puts the decoder into draining mode, releasing frames it held back.
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
    }
    // These free calls run on every path, including when allocation or opening failed.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return d;
}
