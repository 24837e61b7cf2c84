#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/task_types.h"
#include "platform/message_target.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;
struct SDL_Renderer;
struct SDL_Surface;
struct SDL_Texture;
struct SDL_Window;

// Kinds of WM_PLAYER_STATUS.
enum : uint8_t {
    kPlayerError = 1,    // the record's text is logged
    kPlayerStart = 2,    // a run starts; the cursor holds the new total
    kPlayerPlaying = 3,  // the read position moved
};

// The bar's codec choice.
enum PreviewCodec : int { kCodecDefault = 0, kCodecH264 = 1, kCodecH265 = 2 };

// Fills length bytes of the recording from position on; false when the source
// could not serve them (what was not read stays zero).
using PreviewReader = std::function<bool(uint64_t position, uint8_t* buffer, int32_t length)>;

// Where the next read of the recording starts. Written by the read callback on
// the preview worker and by a seek click on the UI thread.
class PreviewCursor {
public:
    void Reset(int64_t totalSize);
    int64_t Total() const { return total_.load(); }
    int64_t Remaining() const { return remaining_.load(); }
    int64_t Position() const { return Total() - Remaining(); }
    void SetPosition(int64_t position);
    // The next read continues at total size x fraction (fraction clamped to 0..1).
    void SeekFraction(double fraction);
    // Up to size bytes from the read position on: their count (0 at the end) and
    // where they start. A seek that comes in meanwhile wins over this advance.
    int32_t Take(int32_t size, int64_t& position);

private:
    std::atomic<int64_t> total_{0};
    std::atomic<int64_t> remaining_{0};
};

// One presented picture.
struct PreviewPicture {
    int width = 0;   // the decoded picture
    int height = 0;
    // The drawn surface as 32-bit 0xAARRGGBB pixels, row after row, when the
    // player draws off-screen; null when it draws into a native window.
    const uint32_t* pixels = nullptr;
    int surfaceWidth = 0;
    int surfaceHeight = 0;
};

// Plays one recording: finds an H.264 or H.265 elementary stream in its bytes,
// decodes it, converts every picture to planar YUV 4:2:0 and draws it with SDL,
// into a native window or, without one, into an off-screen surface.
class CPreviewPlayer {
public:
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };

    CPreviewPlayer();
    ~CPreviewPlayer();
    CPreviewPlayer(const CPreviewPlayer&) = delete;
    CPreviewPlayer& operator=(const CPreviewPlayer&) = delete;

    // Set before Play.
    platform::MessageTarget* barWindow = nullptr;  // receives WM_PLAYER_STATUS
    uintptr_t surfaceWindow = 0;                   // native window SDL draws into; 0: off-screen
    int surfaceWidth = 0;                          // size of the off-screen surface
    int surfaceHeight = 0;
    int codecChoice = kCodecDefault;
    Rect destination;  // where each picture is drawn on the surface
    PreviewReader reader;
    // Called on the worker after each presented picture.
    std::function<void(const PreviewPicture&)> onPicture;

    PreviewCursor cursor;
    std::atomic<int> pauseFlag{0};
    std::atomic<int> stopFlag{0};

    // The whole run on the calling thread; reports through barWindow.
    void Play(int64_t totalSize);
    bool ProbeStream();
    bool OpenStreamAt(int64_t position);
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);

    // True while any FFmpeg or SDL object of a run exists.
    bool HasPlaybackObjects() const;
    // The codec id of the open stream (AVCodecID), 0 when none.
    int OpenCodecId() const { return codecId_; }

    TaskStatusRecord status;

private:
    enum class LoopEnd { Done, SetUpFailed, Reported };
    LoopEnd DecodeLoop();
    bool SetUpDrawing(int width, int height);
    // Draws the decoded frame; false when the picture could not be converted.
    bool Present(int width, int height);
    // Draws the texture into the destination and presents it.
    void Redraw();
    void WaitWhilePaused();
    void CloseInput();
    void Teardown();
    void Report(uint8_t kind, const std::string& text = {});

    AVFrame* frame_ = nullptr;      // decoded
    AVFrame* converted_ = nullptr;  // YUV 4:2:0 in picture_
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    SDL_Surface* target_ = nullptr;  // off-screen drawing
    bool sdlStarted_ = false;
    AVCodecContext* codec_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint8_t* picture_ = nullptr;
    int videoStream_ = -1;
    int codecId_ = 0;

    // Reads fail the run only once the stream plays; before, they read as zeros.
    bool playing_ = false;
    bool readFailed_ = false;
    int64_t failedPosition_ = 0;
};
