#pragma once
// Writes what a walk or a stream yields into a new MP4 (a QuickTime movie when
// it keeps fixed-size sound): the video track with the reference's sample
// entry and timing, composition offsets where pictures are reordered, and a
// track for each kept sound track after it. Created at its first sample, so an
// input that yields nothing leaves no file behind.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qivmp4code/qivmp4code.h"
#include "repair/engine/media_walker.h"
#include "repair/engine/reference_reader.h"

// What the codec library's decoder makes of a file's video track, with its
// error detection on.
struct DecodeCount {
    uint64_t packets = 0;
    uint64_t failedPackets = 0;  // refused by the decoder for bitstream errors
    uint64_t frames = 0;         // pictures that came out
    uint64_t clean = 0;          // pictures without decoding errors, less one per refused packet
};

class PictureOrder;

class TrackWriter : public MediaSink {
public:
    enum class Outcome { Written, NoVideo, WriteFailed, Undecodable };

    // `audio` null: a movie without sound. `video` and `audio` must outlive the writer.
    TrackWriter(std::string path, const ReferenceVideo& video, const ReferenceAudio* audio);
    // A sound track for each of `sounds` (AAC or fixed-size sound), in order;
    // fixed-size sound needs a QuickTime file (a path ending ".mov").
    TrackWriter(std::string path, const ReferenceVideo& video, std::vector<const ReferenceAudio*> sounds);
    ~TrackWriter() override;
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    bool Video(const uint8_t* p, size_t size, bool key, bool idr) override { return AddVideo(p, size, key, idr); }
    bool Audio(const uint8_t* p, size_t size) override { return TrackAudio(0, p, size); }
    bool TrackAudio(size_t track, const uint8_t* p, size_t size) override;
    void Reached(size_t offset) override {
        if (onReached) onReached(offset);
    }
    // A picture; what is held back to learn the display order is copied.
    bool AddVideo(const uint8_t* p, size_t n, bool key, bool idr);

    // Writes what is held, closes the file and decodes it; any outcome but
    // Written removes the file.
    Outcome Finish();

    uint64_t videoFrames() const { return videoFrames_; }
    uint64_t audioFrames() const { return audioFrames_; }
    uint64_t leadingFrames() const { return leading_; }
    // Pictures left out after their group's key frame was lost.
    uint64_t orphanFrames() const { return orphans_; }
    uint64_t audioDropped() const { return audioDropped_; }
    // After Finish: how the written file decodes.
    const DecodeCount& decoded() const { return decoded_; }
    const std::string& path() const { return path_; }

    std::function<void(size_t)> onReached;
    // Sees every picture given, before the writer holds or writes it.
    std::function<void(const uint8_t*, size_t)> onPicture;

private:
    struct Pending {
        std::vector<uint8_t> bytes;  // the sample, then zeros the order parser may read
        uint32_t n = 0;
        bool audio = false;
        size_t track = 0;  // of audio
        bool key = false;
        bool orderKnown = false;
        int64_t order = 0;
        uint64_t sequence = 0;
    };

    bool Open();
    bool WriteVideo(const uint8_t* p, size_t n, bool key, uint64_t offsetFrames);
    bool WriteAudio(size_t track, const uint8_t* p, size_t n);
    // A held copy of [p, p + n), zero padded.
    Pending Hold(const uint8_t* p, size_t n);
    // Writes the queue's first picture and the audio before it.
    bool WriteFront();
    int64_t DisplayShift(size_t index) const;
    void Remove();

    std::string path_;
    const ReferenceVideo& video_;
    std::vector<const ReferenceAudio*> sounds_;
    QivMp4Handle file_ = nullptr;
    QivMp4Track videoTrack_ = 0;
    std::vector<QivMp4Track> soundTracks_;
    bool failed_ = false;
    bool seenKey_ = false;
    uint64_t videoFrames_ = 0, audioFrames_ = 0, leading_ = 0, audioDropped_ = 0, orphans_ = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> earlyAudio_;  // track, bytes
    std::vector<std::vector<uint8_t>> spare_;  // buffers of pictures written, for reuse

    std::unique_ptr<PictureOrder> order_;
    std::deque<Pending> queue_;
    size_t queuedVideo_ = 0;
    std::deque<std::pair<uint64_t, int64_t>> shown_;  // sequence and order of the last pictures written
    uint64_t sequence_ = 0;
    // Order counts given since the last instantaneous refresh; a count seen
    // twice means the group went on without its key frame.
    std::unordered_set<int64_t> counts_;
    bool orphaned_ = false;  // leaving pictures out until the next key frame
    int64_t delay_ = -1;  // frames every picture is shifted by; fixed at the first write
    DecodeCount decoded_;
};

DecodeCount CountCleanFrames(const std::string& path);
