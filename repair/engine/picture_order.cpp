/*
 * Reads each picture's order count with the codec library's parser. The constructor copies the
 * track's configuration into a zero-padded extradata buffer; if any setup step fails, parser_
 * stays null and Ready() reports false. Count resets a sentinel, parses one whole sample, and
 * reads the number back.
 */
#include "repair/engine/picture_order.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

// The parser may read this far past a sample's end, so the padding callers promise must cover it.
static_assert(PictureOrder::kPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

PictureOrder::PictureOrder(bool hevc, const std::vector<uint8_t>& config) {
    if (config.empty() || config.size() > 0xFFFF) return;
    parser_ = av_parser_init(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || ctx_ == nullptr) {
        if (parser_) av_parser_close(parser_);
        parser_ = nullptr;
        return;
    }
    ctx_->log_level_offset = AV_LOG_TRACE;
    ctx_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx_->extradata == nullptr) {
        av_parser_close(parser_);
        parser_ = nullptr;
        return;
    }
    std::memcpy(ctx_->extradata, config.data(), config.size());
    ctx_->extradata_size = int(config.size());
    // Each sample handed over is one whole picture, so the parser returns it at once rather than
    // waiting for the next.
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

PictureOrder::~PictureOrder() {
    if (parser_) av_parser_close(parser_);
    avcodec_free_context(&ctx_);
}

int64_t PictureOrder::Count(const uint8_t* sample, size_t size, bool& known) {
    known = false;
    if (parser_ == nullptr || size == 0 || size > size_t(INT_MAX)) return 0;
    // INT_MIN stays only when parsing read no slice header, which leaves `known` false.
    parser_->output_picture_number = INT_MIN;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser_, ctx_, &out, &outSize, sample, int(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (parser_->output_picture_number == INT_MIN) return 0;
    known = true;
    return parser_->output_picture_number;
}
