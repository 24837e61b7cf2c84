/*
 * Plays a preview of an H.264 or HEVC stream found in a recording read through the reader
 * callback. Play resets the flags and the PreviewCursor, then ProbeStream scans the bytes for
 * start codes and lets OpenStreamAt try FFmpeg at each one. FFmpeg reads through a custom input
 * whose ReadPacket takes bytes from the cursor. Once a stream opens, DecodeLoop decodes its
 * packets, and Present scales each picture to YUV 4:2:0 and draws it with SDL into a native window
 * or an off-screen surface. pauseFlag and stopFlag are polled throughout, status goes to barWindow
 * through Report, and Teardown frees every FFmpeg and SDL object before and after each run.
 */
#include "frame/player/preview_player.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int64_t kWindow = 0x100000;      // probe window
// kWindow + 0x200. The scan tests offsets up to kWindow - 1, and a start code test reads three
// bytes past its offset, so those reads stay inside the buffer.
constexpr int32_t kProbeBuffer = 0x100200;  // window plus the bytes a start code may reach into
constexpr int kIoBufferSize = 0x100000;
const char kNotVideo[] = "This is not encoded video stream";

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

bool StartCodeAt(const uint8_t* p) {
    // Matches 00 00 01 or 00 00 00 01; up to four bytes are read.
    return p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
}

}  // namespace

void PreviewCursor::Reset(int64_t totalSize) {
    // The cursor keeps the bytes left rather than a position; the position is total minus
    // remaining.
    total_.store(totalSize);
    remaining_.store(totalSize);
}

void PreviewCursor::SetPosition(int64_t position) {
    const int64_t total = total_.load();
    // Example: with total 1000, position 1200 clamps to 1000 and leaves 0, while position -5
    // leaves all 1000.
    remaining_.store(total - std::clamp<int64_t>(position, 0, std::max<int64_t>(total, 0)));
}

void PreviewCursor::SeekFraction(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const double total = double(total_.load());
    // Example: total 1000 and fraction 0.25 leave 750 remaining, so reads resume at byte 250.
    remaining_.store(int64_t(total - total * fraction));
}

int32_t PreviewCursor::Take(int32_t size, int64_t& position) {
    int64_t remaining = remaining_.load();
    for (;;) {
        // Example: total 1000, remaining 300 and size 512 give n 300 at position 700. With nothing
        // left, it returns 0.
        const int64_t n = std::min<int64_t>(size, remaining);
        if (n <= 0) return 0;
        position = total_.load() - remaining;
        // A failed exchange reloads remaining with the current value and the loop retries, so
        // concurrent takers get distinct byte ranges.
        if (remaining_.compare_exchange_weak(remaining, remaining - n)) return int32_t(n);
    }
}

CPreviewPlayer::CPreviewPlayer() {
    // Probing tries every start code of a recording; FFmpeg's complaints about
    // the ones that lead nowhere are not for the user.
    av_log_set_level(AV_LOG_QUIET);
}

CPreviewPlayer::~CPreviewPlayer() { Teardown(); }

bool CPreviewPlayer::HasPlaybackObjects() const {
    // False after Teardown, which clears every one of these.
    return frame_ || converted_ || window_ || renderer_ || texture_ || target_ || sdlStarted_ || codec_ ||
           format_ || io_ || scaler_ || packet_ || picture_;
}

void CPreviewPlayer::Report(uint8_t kind, const std::string& text) {
    status.kind = kind;
    status.text = text;
    // The message carries the address of the status member, which the next Report overwrites.
    if (barWindow) barWindow->Send(platform::WM_PLAYER_STATUS, reinterpret_cast<uintptr_t>(&status), 0);
}

void CPreviewPlayer::Play(int64_t totalSize) {
    // A leftover run is freed and both flags are lowered before the new run. They are lowered
    // again at the end, so a stop or pause meant for this run does not reach the next.
    Teardown();
    pauseFlag.store(0);
    stopFlag.store(0);
    readFailed_ = false;
    cursor.Reset(totalSize);
    Report(kPlayerStart);
    if (!ProbeStream()) {
        // A stop while probing says nothing about the recording.
        if (!stopFlag.load()) Report(kPlayerError, kNotVideo);
    } else if (DecodeLoop() == LoopEnd::SetUpFailed) {
        Report(kPlayerError, kNotVideo);
    }
    Teardown();
    pauseFlag.store(0);
    stopFlag.store(0);
}

bool CPreviewPlayer::ProbeStream() {
    const int64_t total = cursor.Total();
    std::vector<uint8_t> window(kProbeBuffer);
    // Windows start every kWindow bytes, for example at 0, 1 MiB and 2 MiB for a 3 MiB total. Each
    // read takes up to kProbeBuffer bytes, so a start code across a window edge is still seen.
    for (int64_t start = 0; start < total; start += kWindow) {
        // Zeroing first means the tail past a short read at the end holds no start code.
        std::fill(window.begin(), window.end(), 0);
        const int32_t n = int32_t(std::min<int64_t>(total - start, kProbeBuffer));
        // A read the source cannot serve leaves zeros, which hold no start code.
        if (reader) reader(uint64_t(start), window.data(), n);
        for (int64_t i = 0; i < kWindow; ++i) {
            if (!StartCodeAt(&window[size_t(i)])) continue;
            // Offsets are absolute: start plus i is where the cursor is placed for the attempt.
            if (OpenStreamAt(start + i)) return true;
            if (stopFlag.load()) break;
        }
        if (stopFlag.load()) break;
    }
    return false;
}

bool CPreviewPlayer::OpenStreamAt(int64_t position) {
    // The previous attempt's input and decoder are closed before this one is built.
    CloseInput();
    format_ = avformat_alloc_context();
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!format_ || !buffer) {
        // Until io_ owns the buffer, it is freed here.
        av_free(buffer);
        CloseInput();
        return false;
    }
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &CPreviewPlayer::ReadPacket, nullptr, nullptr);
    if (!io_) {
        av_free(buffer);
        CloseInput();
        return false;
    }
    format_->pb = io_;
    // The context is ours to free, even when the open fails early.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Reads for this attempt begin at the start code.
    cursor.SetPosition(position);

    // The bytes come from evidence: only the demuxers that carry the chosen
    // streams, and no protocol, so nothing in them can make FFmpeg open a file or
    // an address. A stream's start shows its format within 64 KiB; probing
    // further only slows the attempts at start codes that lead nowhere.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist",
                codecChoice == kCodecH264   ? "h264,mpeg"
                : codecChoice == kCodecH265 ? "hevc,mpeg"
                                            : "h264,hevc,mpeg",
                0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    av_dict_set(&options, "formatprobesize", "65536", 0);
    const int opened = avformat_open_input(&format_, nullptr, nullptr, &options);
    av_dict_free(&options);
    // On a failed open, FFmpeg frees the context and nulls format_, while the custom IO stays with
    // io_ for CloseInput.
    if (opened < 0 || avformat_find_stream_info(format_, nullptr) < 0) {
        CloseInput();
        return false;
    }
    const AVStream* video = nullptr;
    for (unsigned i = 0; i < format_->nb_streams; ++i)
        if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            video = format_->streams[i];
            break;
        }
    const AVCodecParameters* par = video ? video->codecpar : nullptr;
    // Only the first video stream counts. It is accepted as H.264 unless HEVC alone was chosen, or
    // as HEVC unless H.264 alone was chosen.
    const bool accepted = par && ((par->codec_id == AV_CODEC_ID_H264 && codecChoice != kCodecH265) ||
                                  (par->codec_id == AV_CODEC_ID_HEVC && codecChoice != kCodecH264));
    if (!accepted || par->format == AV_PIX_FMT_NONE || par->width <= 0 || par->height <= 0) {
        CloseInput();
        return false;
    }
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    codec_ = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!codec_ || avcodec_parameters_to_context(codec_, par) < 0 || avcodec_open2(codec_, decoder, nullptr) < 0) {
        CloseInput();
        return false;
    }
    videoStream_ = video->index;
    codecId_ = par->codec_id;
    return true;
}

int CPreviewPlayer::ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto* player = static_cast<CPreviewPlayer*>(opaque);
    int64_t position = 0;
    const int32_t n = size > 0 ? player->cursor.Take(size, position) : 0;
    // With no bytes left, the input ends with AVERROR_EOF.
    if (n <= 0) return AVERROR_EOF;
    // Zeroing before the read makes whatever the reader leaves unwritten read as zeros.
    std::memset(buffer, 0, size_t(n));
    const bool ok = player->reader && player->reader(uint64_t(position), buffer, n);
    // While probing, unreadable bytes are zeros; once playing, they end the run.
    if (!ok && player->playing_) {
        player->readFailed_ = true;
        player->failedPosition_ = position;
        return AVERROR(EIO);
    }
    return n;
}

bool CPreviewPlayer::SetUpDrawing(int width, int height) {
    // The program keeps its own handling of SIGINT and SIGTERM.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // With a native window handle the picture is drawn into it, falling back to a software
    // renderer. Otherwise it goes to an off-screen ARGB surface of at least 1 x 1 pixel.
    if (surfaceWindow) {
        if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0) return false;
        // Set right after SDL_Init so that Teardown calls SDL_Quit even when a later step fails.
        sdlStarted_ = true;
        window_ = SDL_CreateWindowFrom(reinterpret_cast<const void*>(surfaceWindow));
        if (!window_) return false;
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    } else {
        if (SDL_Init(SDL_INIT_TIMER) != 0) return false;
        sdlStarted_ = true;
        target_ = SDL_CreateRGBSurfaceWithFormat(0, std::max(1, surfaceWidth), std::max(1, surfaceHeight), 32,
                                                 SDL_PIXELFORMAT_ARGB8888);
        if (!target_) return false;
        renderer_ = SDL_CreateSoftwareRenderer(target_);
    }
    if (!renderer_) return false;
    // The texture has the stream's size in planar YUV, the layout converted_ holds.
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, width, height);
    return texture_ != nullptr;
}

bool CPreviewPlayer::Present(int width, int height) {
    const int w = frame_->width, h = frame_->height;
    // A picture without a size or pixel format is not drawn.
    if (w <= 0 || h <= 0 || frame_->format < 0) return false;
    // A picture whose size or format differs from the stream's start is scaled
    // to the texture rather than read past its planes.
    scaler_ = sws_getCachedContext(scaler_, w, h, AVPixelFormat(frame_->format), width, height, AV_PIX_FMT_YUV420P,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);
    // sws_getCachedContext reuses scaler_ while the size and format stay the same, and replaces it
    // when they change.
    if (!scaler_) return false;
    // converted_ points into picture_, laid out by DecodeLoop for the stream's size.
    sws_scale(scaler_, frame_->data, frame_->linesize, 0, h, converted_->data, converted_->linesize);
    SDL_UpdateYUVTexture(texture_, nullptr, converted_->data[0], converted_->linesize[0], converted_->data[1],
                         converted_->linesize[1], converted_->data[2], converted_->linesize[2]);
    Redraw();
    // onPicture gets the decoded size. Surface pixels and size are filled in only when drawing
    // off-screen.
    if (onPicture) {
        PreviewPicture picture;
        picture.width = w;
        picture.height = h;
        if (target_) {
            picture.pixels = static_cast<const uint32_t*>(target_->pixels);
            picture.surfaceWidth = target_->w;
            picture.surfaceHeight = target_->h;
        }
        onPicture(picture);
    }
    return true;
}

void CPreviewPlayer::Redraw() {
    SDL_RenderClear(renderer_);
    // destination is read at each redraw, so a moved or resized target takes effect without a new
    // picture.
    const SDL_Rect to{destination.x, destination.y, destination.w, destination.h};
    SDL_RenderCopy(renderer_, texture_, nullptr, &to);
    SDL_RenderPresent(renderer_);
}

void CPreviewPlayer::WaitWhilePaused() {
    // Polls every 100 ms until pause is lowered or stop is raised.
    while (pauseFlag.load() == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stopFlag.load()) break;
        // The texture still holds the picture; a presented back buffer does not.
        Redraw();
    }
}

CPreviewPlayer::LoopEnd CPreviewPlayer::DecodeLoop() {
    frame_ = av_frame_alloc();
    converted_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    const int width = codec_->width, height = codec_->height;
    const int pictureSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    // Objects already allocated when setup fails are freed by Teardown in Play.
    if (!frame_ || !converted_ || !packet_ || pictureSize <= 0) return LoopEnd::SetUpFailed;
    picture_ = static_cast<uint8_t*>(av_malloc(size_t(pictureSize)));
    if (!picture_ || av_image_fill_arrays(converted_->data, converted_->linesize, picture_, AV_PIX_FMT_YUV420P,
                                          width, height, 1) < 0)
        return LoopEnd::SetUpFailed;
    // The first scaler uses the decoder's format; Present swaps it when a picture differs.
    scaler_ = sws_getContext(width, height, codec_->pix_fmt, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                             nullptr, nullptr);
    if (!scaler_) return LoopEnd::SetUpFailed;
    if (!SetUpDrawing(width, height)) {
        Report(kPlayerError, std::string("The preview surface could not be set up: ") + SDL_GetError());
        return LoopEnd::Reported;
    }
    // From here, ReadPacket treats a failed read as an error instead of zeros.
    playing_ = true;
    Report(kPlayerPlaying);

    // Pictures the decoder has ready; a negative result is a decoder failure.
    auto drain = [&]() -> int {
        for (;;) {
            const int r = avcodec_receive_frame(codec_, frame_);
            // No picture ready, the end of the stream and a damaged picture all end the drain
            // without failure.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r == AVERROR_INVALIDDATA) return 0;
            if (r < 0) return r;
            Present(width, height);
            av_frame_unref(frame_);
            // Pausing is checked after each picture, so a pause holds the current picture on
            // screen.
            WaitWhilePaused();
            if (stopFlag.load()) return 0;
        }
    };

    int failure = 0;
    while (!stopFlag.load()) {
        // Any read failure or the end of input ends the loop; a read error from ReadPacket shows
        // up through readFailed_ below.
        if (av_read_frame(format_, packet_) < 0) break;
        Report(kPlayerPlaying);
        if (stopFlag.load()) {
            av_packet_unref(packet_);
            break;
        }
        // Packets of other streams are dropped.
        if (packet_->stream_index != videoStream_) {
            av_packet_unref(packet_);
            continue;
        }
        const int sent = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        // Damaged pictures are skipped packet by packet.
        if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
            failure = sent;
            break;
        }
        if ((failure = drain()) < 0) break;
    }
    playing_ = false;
    // Checked first because a read error ends the loop the same way the end of input does.
    if (readFailed_) {
        Report(kPlayerError, "Preview stopped: the recording could not be read at byte " +
                                 std::to_string(failedPosition_));
        return LoopEnd::Reported;
    }
    if (failure == 0 && !stopFlag.load()) {
        // The end of the stream: the pictures the decoder still holds.
        if (avcodec_send_packet(codec_, nullptr) >= 0) failure = drain();
    }
    if (failure < 0) {
        Report(kPlayerError, "Preview stopped: the video decoder failed (" + ErrorText(failure) + ")");
        return LoopEnd::Reported;
    }
    return LoopEnd::Done;
}

void CPreviewPlayer::CloseInput() {
    // Each free call takes a pointer to the field and leaves it null.
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_) {
        // The buffer is freed through io_, since FFmpeg may have replaced the one passed in.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    videoStream_ = -1;
    codecId_ = 0;
}

void CPreviewPlayer::Teardown() {
    // Texture, renderer and window go in that order, each before the object it was made from.
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (target_) SDL_FreeSurface(target_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    target_ = nullptr;
    // SDL_Quit runs only for a run that started SDL.
    if (sdlStarted_) SDL_Quit();
    sdlStarted_ = false;
    // Every pointer ends null, so Teardown can run again, as Play and the destructor both do.
    av_frame_free(&frame_);
    av_frame_free(&converted_);
    av_packet_free(&packet_);
    av_freep(&picture_);
    CloseInput();
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    playing_ = false;
}
