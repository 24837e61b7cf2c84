#include <algorithm>
#include <cstdint>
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

// What decoding gives: the pictures, whether any was damaged, and a hash of their pixels.
struct Decoded {
    int frames = 0;
    bool damaged = false;
    uint64_t pixels = 1469598103934665603ull;
};

Decoded DecodePicture(uint8_t codec, const std::vector<uint8_t>& bytes) {
    Decoded d;
    const AVCodec* decoder = avcodec_find_decoder(codec == 2 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!decoder) return d;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (ctx && packet && frame && bytes.size() < size_t(INT32_MAX)) {
        ctx->log_level_offset = AV_LOG_TRACE;  // what the decoder says about the picture is the answer, not a log line
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, decoder, nullptr) >= 0 && av_new_packet(packet, int(bytes.size())) >= 0) {
            std::memcpy(packet->data, bytes.data(), bytes.size());
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    ++d.frames;
                    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) d.damaged = true;
                    // The luma plane: what the picture shows.
                    for (int y = 0; frame->data[0] && y < frame->height; ++y)
                        for (int x = 0; x < frame->width; ++x)
                            d.pixels = (d.pixels ^ frame->data[0][size_t(y) * size_t(frame->linesize[0]) + size_t(x)]) *
                                       1099511628211ull;
                    av_frame_unref(frame);
                }
            };
            if (avcodec_send_packet(ctx, packet) < 0) d.damaged = true;
            drain();
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return d;
}

}  // namespace

bool KeyPictureDecodes(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    if (codec != 2 && codec != 3) return false;
    const Decoded whole = DecodePicture(codec, AnnexBPicture(sets, sample));
    if (whole.frames == 0 || whole.damaged) return false;
    // A sequence set of a smaller picture is filled before the slice's data
    // ends, and the H.265 decoder says nothing of the bytes left: the picture
    // must change when the last quarter of its last slice is cut off.
    uint64_t lastAt = 0, last = 0;
    for (uint64_t p = 0; p + 4 <= sample.size();) {
        const uint64_t n = ReadBE32(&sample[p]);
        if (n > sample.size() - p - 4) break;
        lastAt = p;
        last = n;
        p += 4 + n;
    }
    if (last < 64) return true;
    std::vector<uint8_t> shorter(sample.begin(), sample.begin() + long(lastAt + 4 + last - last / 4));
    WriteBE32(&shorter[lastAt], uint32_t(last - last / 4));
    const Decoded cut = DecodePicture(codec, AnnexBPicture(sets, shorter));
    return cut.frames == 0 || cut.pixels != whole.pixels;
}
