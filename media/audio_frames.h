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
    // Bytes that must be readable after a run given to Prime.
    static constexpr size_t kReadAhead = 64;

    // `config` is the track's AudioSpecificConfig.
    AacFrames(const std::vector<uint8_t>& config, uint16_t channels);
    ~AacFrames();
    AacFrames(const AacFrames&) = delete;
    AacFrames& operator=(const AacFrames&) = delete;

    bool Ready() const { return ctx_ != nullptr; }
    // Largest frame the configuration allows.
    size_t MaxFrame() const { return maxFrame_; }
    // Decodes [p, p + n) once, up to its first bad frame, and notes where its
    // frames begin; a longer run from p goes on from its last frame. Read in
    // place when `readable` bytes from p cover the run and kReadAhead more.
    void Prime(const uint8_t* p, size_t n, size_t readable);
    // A frame of at most MaxFrame() bytes decodes at p.
    bool StartsFrame(const uint8_t* p, size_t n);
    // Drops what is remembered of earlier runs: their bytes may have moved.
    void Forget();

    // What the last Prime found: offsets of the frames that decoded, from the
    // run's start, and whether it read to its end without an error.
    const std::vector<size_t>& PrimedStarts() const { return starts_; }
    bool PrimedClean() const { return primedSize_ != 0 && primedClean_; }
    // Bytes of the frame that decodes at p (at most MaxFrame()), 0 if none.
    size_t FrameAt(const uint8_t* p, size_t n) { return ctx_ ? FrameLength(p, n) : 0; }
    // Frames are audio of this track only when their channel elements are
    // those of `channels` channels: tells tracks apart whose layouts differ.
    void RequireChannels(uint16_t channels) { requiredChannels_ = channels; }
    // Bytes the decoder was given to read or copied so far.
    uint64_t work() const { return work_; }

private:
    // The first frame of [p, p + n) decodes.
    bool FirstDecodes(const uint8_t* p, size_t n);
    // Length of the frame at p: the shortest prefix that decodes; 0 if none.
    size_t FrameLength(const uint8_t* p, size_t n);
    // Sends a padded copy of the run; the decoder's answer.
    int Send(const uint8_t* p, size_t n);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    size_t maxFrame_ = 768;
    std::vector<uint8_t> buffer_;
    // The primed run: where it begins, its length, and the offsets at which
    // its frames begin, rising.
    const uint8_t* primed_ = nullptr;
    size_t primedSize_ = 0;
    bool primedClean_ = false;  // read to its end without an error
    std::vector<size_t> starts_;
    uint16_t requiredChannels_ = 0;
    uint64_t work_ = 0;

    // A frame that came out: decoded samples.
    bool GoodFrame() const;
    bool LayoutFits(const uint8_t* p, size_t n) const;
};
