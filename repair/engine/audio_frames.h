#pragma once
// Raw AAC frames found in media data, judged by the codec library's decoder:
// a run of bytes is audio when the decoder reads it as whole frames.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

class AacFrames {
public:
    // `config` is the track's AudioSpecificConfig.
    AacFrames(const std::vector<uint8_t>& config, uint16_t channels);
    ~AacFrames();
    AacFrames(const AacFrames&) = delete;
    AacFrames& operator=(const AacFrames&) = delete;

    bool Ready() const { return ctx_ != nullptr; }
    // Largest frame the configuration allows.
    size_t MaxFrame() const { return maxFrame_; }
    // Frames the decoder reads from the run when it reads all of it without
    // an error; 0 otherwise. Where each frame began is kept for Split.
    int WholeFrames(const uint8_t* p, size_t n);
    // A frame of at most MaxFrame() bytes decodes at p.
    bool StartsFrame(const uint8_t* p, size_t n);
    // Splits a run into frames from its start: sizes of the frames that
    // decode one after another, stopping at the first that does not. Returns
    // the bytes they cover.
    size_t Split(const uint8_t* p, size_t n, std::vector<uint32_t>& sizes);

private:
    // Decodes the run as one packet and notes where each frame began.
    int DecodeRun(const uint8_t* p, size_t n);
    // Frames from the run's start whose bounds the last DecodeRun showed.
    size_t SplitKnown(size_t n, std::vector<uint32_t>& sizes) const;
    // The first frame of [p, p + n) decodes.
    bool FirstDecodes(const uint8_t* p, size_t n);
    // Length of the frame at p: the shortest prefix that decodes; 0 if none.
    size_t FrameLength(const uint8_t* p, size_t n);
    bool Send(const uint8_t* p, size_t n);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    size_t maxFrame_ = 768;
    std::vector<uint8_t> buffer_;
    // The run DecodeRun read last: where it began, its length, the offsets
    // its frames began at, and whether it read to its end without an error.
    const uint8_t* runData_ = nullptr;
    size_t runSize_ = 0;
    std::vector<size_t> starts_;
    bool runClean_ = false;
};
