#pragma once
// Picture order counts of length-prefixed pictures, read from their slice
// headers by the codec library's parser.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecParserContext;
struct AVCodecContext;

class PictureOrder {
public:
    // `config` is the track's avcC or hvcC payload.
    PictureOrder(bool hevc, const std::vector<uint8_t>& config);
    ~PictureOrder();
    PictureOrder(const PictureOrder&) = delete;
    PictureOrder& operator=(const PictureOrder&) = delete;

    // Zero bytes that must follow a sample given to Count: the parser may read them.
    static constexpr size_t kPadding = 64;

    bool Ready() const { return parser_ != nullptr; }
    // The order count of the picture; `known` false when none was read.
    int64_t Count(const uint8_t* sample, size_t size, bool& known);

private:
    AVCodecParserContext* parser_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
};
