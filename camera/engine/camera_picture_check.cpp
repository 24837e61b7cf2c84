#include <cstring>

#include "camera/engine/camera_stream_sets.h"
#include "common/bytes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

// The sets, then the sample's units, each behind a start code.
std::vector<uint8_t> AnnexBPicture(const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    std::vector<uint8_t> out;
    for (const auto& list : sets)
        for (const auto& e : list.entries) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), e.begin(), e.end());
        }
    for (uint64_t p = 0; p + 4 <= sample.size();) {
        const uint64_t n = ReadBE32(&sample[p]);
        if (n > sample.size() - p - 4) break;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), sample.begin() + long(p + 4), sample.begin() + long(p + 4 + n));
        p += 4 + n;
    }
    return out;
}

}  // namespace

bool KeyPictureDecodes(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    const AVCodec* decoder = avcodec_find_decoder(codec == 2 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!decoder || (codec != 2 && codec != 3)) return false;
    const std::vector<uint8_t> bytes = AnnexBPicture(sets, sample);
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    bool damaged = false;
    if (ctx && packet && frame && bytes.size() < size_t(INT32_MAX)) {
        ctx->log_level_offset = AV_LOG_TRACE;  // what the decoder says about the picture is the answer, not a log line
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, decoder, nullptr) >= 0 && av_new_packet(packet, int(bytes.size())) >= 0) {
            std::memcpy(packet->data, bytes.data(), bytes.size());
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    ++frames;
                    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) damaged = true;
                    av_frame_unref(frame);
                }
            };
            if (avcodec_send_packet(ctx, packet) < 0) damaged = true;
            drain();
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return frames > 0 && !damaged;
}
