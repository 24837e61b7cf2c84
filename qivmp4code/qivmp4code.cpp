// The MP4 writer over libavformat's muxer: tracks and parameter sets are
// gathered until the first sample, then every track becomes a stream whose
// extradata is its configuration record, so the muxer passes the
// length-prefixed video samples and raw AAC frames through unchanged.
#include "qivmp4code/qivmp4code.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "qivmp4code/config_records.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

// MP4AddAudioTrack accepts only this object type indication.
constexpr uint8_t kMpeg4AudioType = 0x40;

// Holds one track's settings, gathered until the header is written, plus the timing state that
// MP4WriteSample advances. Which fields matter depends on whether the track is video, AAC or PCM.
struct Track {
    bool audio = false;
    bool hevc = false;
    uint32_t timeScale = 0;
    // Taken when a sample passes kQivMp4FixedDuration, and used as the frame-rate denominator. PCM
    // tracks use 1.
    uint64_t sampleDuration = 0;
    // Audio tracks carry 1 so that AddTrack's nonzero check passes.
    uint16_t width = 0;
    uint16_t height = 0;
    AvcProfile avc;
    // Means 4-byte NAL lengths, which is where H.265 tracks stay unless changed.
    uint8_t lengthSizeMinusOne = 3;
    NalList vps, sps, pps;
    std::vector<uint8_t> audioConfig;
    uint32_t sampleRate = 0;
    uint16_t channels = 1;
    std::vector<int32_t> matrix;  // empty: identity
    AVCodecID pcm = AV_CODEC_ID_NONE;  // sound of a fixed size per sample
    // Set by Start when the track becomes a muxer stream; null before that.
    AVStream* stream = nullptr;
    // The next sample's decoding time in track units, counted from the track's own zero before
    // `lead` shifts it.
    int64_t nextDts = 0;
    int64_t lastDts = -1;  // of the last sample written; -1 before the first
    // The first sample's composition offset: decoding starts that much before
    // 0, so the first picture is shown at 0 (an edit skips the delay).
    int64_t lead = -1;
    int64_t start = 0;  // units the first sample is shown after 0
    // Becomes true at the first sample, after which `lead` no longer changes.
    bool leadKnown = false;
};

// Backs the opaque handle. It owns the muxer context and the reused packet, and only MP4Close
// frees it.
struct Mp4File {
    AVFormatContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    // 0 leaves the movie time scale to the muxer.
    uint32_t movieTimeScale = 0;
    bool quickTime = false;
    std::vector<Track> tracks;
    bool started = false;  // header written: tracks and parameter sets are fixed
    bool failed = false;   // a write failed: the file is never completed
    int error = 0;         // the system's error number of the first failed write
};

Mp4File* FileOf(QivMp4Handle h) { return static_cast<Mp4File*>(h); }

// The system error behind an FFmpeg result; 0 for FFmpeg's own codes.
int SystemError(int result) { return result < 0 && result > -4096 ? -result : 0; }

// Marks the file failed, keeping the first system error its output met.
void Fail(Mp4File& f, int result = 0) {
    // Once set, the flag stops later samples and keeps MP4Close from writing the trailer.
    f.failed = true;
    // The output's own error is preferred to the call's result, because a buffered write can fail
    // after the call reported success.
    if (f.error == 0 && f.ctx != nullptr && f.ctx->pb != nullptr) f.error = SystemError(f.ctx->pb->error);
    if (f.error == 0) f.error = SystemError(result);
}

// The track while parameter sets may still be added, else null.
Track* OpenTrack(QivMp4Handle h, QivMp4Track id) {
    Mp4File* f = FileOf(h);
    // Ids are 1-based. Once the header is written, null is returned, so every setter refuses
    // changes.
    if (f == nullptr || f->started || id == 0 || id > f->tracks.size()) return nullptr;
    return &f->tracks[id - 1];
}

// A set already in the list succeeds without being added, even when the list is full. The count
// limit applies only to new sets; a null or empty set fails.
bool AddSet(NalList& list, size_t maxCount, const uint8_t* bytes, uint16_t length) {
    if (bytes == nullptr || length == 0) return false;
    std::vector<uint8_t> nal(bytes, bytes + length);
    if (std::find(list.begin(), list.end(), nal) != list.end()) return true;
    if (list.size() >= maxCount) return false;
    list.push_back(std::move(nal));
    return true;
}

bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& record) {
    // av_mallocz zeroes the padding that FFmpeg requires after extradata. The codec parameters own
    // the buffer from here and free it with the context.
    par->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, record.data(), record.size());
    par->extradata_size = int(record.size());
    return true;
}

// Turns the gathered tracks into streams and writes the file header.
bool Start(Mp4File& f) {
    // A second call reports the file's state instead of setting up the streams again.
    if (f.started) return !f.failed;
    f.started = true;
    // With no tracks, nothing is written and no system error is recorded.
    if (f.tracks.empty()) return false;
    AVDictionary* opts = nullptr;
    if (f.movieTimeScale != 0) av_dict_set_int(&opts, "movie_timescale", f.movieTimeScale, 0);
    // The video time scale is kept exactly when every video track shares one;
    // an audio track's is its sample rate.
    uint32_t scale = 0;
    bool oneScale = true;
    // Audio tracks are skipped. Video scales of 90000 and 30000 clear oneScale, leaving the video
    // time scale to the muxer.
    for (const Track& t : f.tracks) {
        if (t.audio) continue;
        oneScale = oneScale && (scale == 0 || scale == t.timeScale);
        scale = t.timeScale;
    }
    if (oneScale && scale != 0) av_dict_set_int(&opts, "video_track_timescale", scale, 0);
    bool ok = true;
    for (Track& t : f.tracks) {
        AVStream* st = avformat_new_stream(f.ctx, nullptr);
        if (st == nullptr) {
            ok = false;
            break;
        }
        AVCodecParameters* par = st->codecpar;
        // For PCM, block_align is the bytes of one sample across all channels. 16-bit stereo gives
        // 16 / 8 * 2 = 4.
        if (t.pcm != AV_CODEC_ID_NONE) {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = t.pcm;
            par->sample_rate = int(t.sampleRate);
            av_channel_layout_default(&par->ch_layout, t.channels);
            par->bits_per_coded_sample = av_get_bits_per_sample(t.pcm);
            par->block_align = par->bits_per_coded_sample / 8 * t.channels;
            st->time_base = AVRational{1, int(t.timeScale)};
            t.stream = st;
            continue;
        }
        if (t.audio) {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = AV_CODEC_ID_AAC;
            // MP4AddAudioTrack always sets sampleRate, so the time scale fallback only guards a
            // zero.
            par->sample_rate = int(t.sampleRate ? t.sampleRate : t.timeScale);
            av_channel_layout_default(&par->ch_layout, t.channels);
            // AAC frames carry 1024 samples each.
            par->frame_size = 1024;
            // Without an AudioSpecificConfig, the stream gets no extradata at all.
            if (!t.audioConfig.empty() && !SetExtradata(par, t.audioConfig)) {
                ok = false;
                break;
            }
            st->time_base = AVRational{1, int(t.timeScale)};
            t.stream = st;
            continue;
        }
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = t.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        // Writes the sample entry with the 'hvc1' tag instead of the muxer's choice for HEVC.
        if (t.hevc) par->codec_tag = MKTAG('h', 'v', 'c', '1');
        par->width = t.width;
        par->height = t.height;
        // The record becomes the stream's extradata, so the muxer writes it as the sample entry's
        // configuration box.
        const auto record = t.hevc ? BuildHevcConfig(t.lengthSizeMinusOne, t.vps, t.sps, t.pps)
                                   : BuildAvcConfig(t.avc, t.lengthSizeMinusOne, t.sps, t.pps);
        if (!SetExtradata(par, record)) {
            ok = false;
            break;
        }
        st->time_base = AVRational{1, int(t.timeScale)};
        // For example, 90000 / 3000 gives 30 frames per second. AddTrack already caps
        // sampleDuration at INT32_MAX, so the min only keeps the cast in range.
        st->avg_frame_rate = av_make_q(int(t.timeScale), int(std::min<uint64_t>(t.sampleDuration, INT32_MAX)));
        // The muxer writes a stream's display matrix into its track header.
        if (!t.matrix.empty()) {
            // Room for the nine 32-bit matrix values, stored as given.
            uint8_t* side = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
            if (side == nullptr) {
                ok = false;
                break;
            }
            std::memcpy(side, t.matrix.data(), 9 * sizeof(int32_t));
        }
        t.stream = st;
    }
    int result = 0;
    // The header is written only if every stream was set up. The muxer consumes the options it
    // recognises.
    if (ok && (result = avformat_write_header(f.ctx, &opts)) < 0) ok = false;
    av_dict_free(&opts);
    // `started` stays true, so a later Start returns false through the failed flag.
    if (!ok) Fail(f, result);
    return ok;
}

// Checks the ranges that Start later casts to int, so the casts cannot overflow. Returns the new
// 1-based id, or 0 when the file is absent, started or failed, or on a bad argument.
QivMp4Track AddTrack(QivMp4Handle h, bool audio, bool hevc, uint32_t timeScale, uint64_t sampleDuration,
                     uint16_t width, uint16_t height) {
    Mp4File* f = FileOf(h);
    if (f == nullptr || f->started || f->failed) return 0;
    if (timeScale == 0 || timeScale > uint32_t(std::numeric_limits<int>::max())) return 0;
    if (sampleDuration == 0 || sampleDuration > uint64_t(std::numeric_limits<int32_t>::max())) return 0;
    if (width == 0 || height == 0) return 0;
    Track t;
    t.audio = audio;
    t.hevc = hevc;
    t.timeScale = timeScale;
    t.sampleDuration = sampleDuration;
    t.width = width;
    t.height = height;
    f->tracks.push_back(std::move(t));
    // The id is the track count after the push, so the first track is 1.
    return QivMp4Track(f->tracks.size());
}

}  // namespace

QivMp4Handle MP4Create(const char* path, uint32_t flags) {
    // A null or empty path fails without setting errno.
    if (path == nullptr || *path == '\0') return nullptr;
    auto* f = new Mp4File;
    f->quickTime = (flags & kQivMp4QuickTime) != 0;
    // Uses the "mov" muxer for QuickTime and "mp4" otherwise.
    if (avformat_alloc_output_context2(&f->ctx, nullptr, f->quickTime ? "mov" : "mp4", nullptr) < 0 || f->ctx == nullptr) {
        delete f;
        return nullptr;
    }
    // A plain local file whatever the name looks like: no other protocol is
    // ever opened from a path.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The "file:" prefix keeps a path containing a colon from being read as another protocol's
    // URL.
    const std::string url = std::string("file:") + path;
    const int ret = avio_open2(&f->ctx->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        avformat_free_context(f->ctx);
        delete f;
        // Maps FFmpeg's own codes, which carry no system error, to EIO so that errno is never left
        // unset.
        errno = SystemError(ret) != 0 ? SystemError(ret) : EIO;
        return nullptr;
    }
    return f;
}

void MP4SetTimeScale(QivMp4Handle h, uint32_t timeScale) {
    Mp4File* f = FileOf(h);
    // Values that do not fit an int are ignored, as are calls after the header; 0 restores the
    // muxer's default.
    if (f != nullptr && !f->started && timeScale <= uint32_t(std::numeric_limits<int>::max()))
        f->movieTimeScale = timeScale;
}

QivMp4Track MP4AddH264VideoTrack(QivMp4Handle h, uint32_t timeScale, uint64_t sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t profile, uint8_t profileCompatibility, uint8_t level,
                                 uint8_t nalLengthSizeMinusOne) {
    // Allows 1, 2 or 4-byte lengths (minus one: 0, 1, 3). A minus-one of 2 (3-byte lengths) is
    // refused before any track is added.
    if (nalLengthSizeMinusOne == 2 || nalLengthSizeMinusOne > 3) return 0;
    const QivMp4Track id = AddTrack(h, false, false, timeScale, sampleDuration, width, height);
    if (id != 0) {
        Track& t = FileOf(h)->tracks[id - 1];
        t.avc = AvcProfile{profile, profileCompatibility, level};
        t.lengthSizeMinusOne = nalLengthSizeMinusOne;
    }
    return id;
}

QivMp4Track MP4AddH265VideoTrack(QivMp4Handle h, uint32_t timeScale, uint64_t sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t) {
    return AddTrack(h, false, true, timeScale, sampleDuration, width, height);
}

QivMp4Track MP4AddAudioTrack(QivMp4Handle h, uint32_t timeScale, uint64_t sampleDuration, uint8_t audioType) {
    if (audioType != kMpeg4AudioType) return 0;
    // Width and height of 1 only satisfy AddTrack's checks.
    const QivMp4Track id = AddTrack(h, true, false, timeScale, sampleDuration, 1, 1);
    if (id != 0) FileOf(h)->tracks[id - 1].sampleRate = timeScale;
    return id;
}

QivMp4Track MP4AddPcmAudioTrack(QivMp4Handle h, uint32_t sampleRate, uint16_t channels, QivMp4PcmFormat format) {
    // Indexed by QivMp4PcmFormat, whose values start at 1, so entry 0 is a placeholder and the
    // order must follow the enum.
    static const AVCodecID kCodecs[] = {
        AV_CODEC_ID_NONE,      AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S8,
        AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE,
        AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE,
        AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_ALAW,
    };
    Mp4File* f = FileOf(h);
    // Only QuickTime files take PCM tracks, with 1 to 64 channels.
    if (f == nullptr || !f->quickTime || format == 0 || size_t(format) >= std::size(kCodecs) || channels == 0 ||
        channels > 64)
        return 0;
    // Uses a time scale of the sample rate and a duration of 1, so a block of N samples per
    // channel lasts N units.
    const QivMp4Track id = AddTrack(h, true, false, sampleRate, 1, 1, 1);
    if (id != 0) {
        Track& t = f->tracks[id - 1];
        t.pcm = kCodecs[format];
        t.sampleRate = sampleRate;
        t.channels = channels;
    }
    return id;
}

bool MP4SetTrackESConfiguration(QivMp4Handle h, QivMp4Track id, const uint8_t* config, uint32_t size) {
    Track* t = OpenTrack(h, id);
    // PCM and video tracks take no ES configuration. The size limit is 0xFFFF bytes.
    if (t == nullptr || !t->audio || t->pcm != AV_CODEC_ID_NONE || config == nullptr || size == 0 || size > 0xFFFF)
        return false;
    t->audioConfig.assign(config, config + size);
    return true;
}

bool MP4SetAudioFormat(QivMp4Handle h, QivMp4Track id, uint32_t sampleRate, uint16_t channels) {
    Track* t = OpenTrack(h, id);
    if (t == nullptr || !t->audio || t->pcm != AV_CODEC_ID_NONE || sampleRate == 0 ||
        sampleRate > uint32_t(std::numeric_limits<int>::max()) ||
        channels == 0 || channels > 64)
        return false;
    t->sampleRate = sampleRate;
    t->channels = channels;
    return true;
}

bool MP4SetVideoNalLengthSize(QivMp4Handle h, QivMp4Track id, uint8_t nalLengthSizeMinusOne) {
    Track* t = OpenTrack(h, id);
    // Applies to H.264 and H.265 tracks alike and refuses 3-byte lengths.
    if (t == nullptr || t->audio || nalLengthSizeMinusOne == 2 || nalLengthSizeMinusOne > 3) return false;
    t->lengthSizeMinusOne = nalLengthSizeMinusOne;
    return true;
}

bool MP4SetTrackMatrix(QivMp4Handle h, QivMp4Track id, const int32_t matrix[9]) {
    Track* t = OpenTrack(h, id);
    if (t == nullptr || t->audio || matrix == nullptr) return false;
    t->matrix.assign(matrix, matrix + 9);
    return true;
}

// Does nothing with either argument.
void MP4SetVideoProfileLevel(QivMp4Handle, uint8_t) {}

bool MP4AddH264SequenceParameterSet(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint16_t length) {
    Track* t = OpenTrack(h, id);
    // The avcC header holds at most 31 SPS in 5 bits and 255 PPS in a byte.
    return t != nullptr && !t->audio && !t->hevc && AddSet(t->sps, 31, bytes, length);
}

bool MP4AddH264PictureParameterSet(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint16_t length) {
    Track* t = OpenTrack(h, id);
    return t != nullptr && !t->audio && !t->hevc && AddSet(t->pps, 255, bytes, length);
}

bool MP4AddH265VideoParameterSet(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint16_t length) {
    Track* t = OpenTrack(h, id);
    // An hvcC array's count field is 16 bits.
    return t != nullptr && t->hevc && AddSet(t->vps, 0xFFFF, bytes, length);
}

bool MP4AddH265SequenceParameterSet(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint16_t length) {
    Track* t = OpenTrack(h, id);
    return t != nullptr && t->hevc && AddSet(t->sps, 0xFFFF, bytes, length);
}

bool MP4AddH265PictureParameterSet(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint16_t length) {
    Track* t = OpenTrack(h, id);
    return t != nullptr && t->hevc && AddSet(t->pps, 0xFFFF, bytes, length);
}

bool MP4WriteSample(QivMp4Handle h, QivMp4Track id, const uint8_t* bytes, uint32_t size, uint64_t duration,
                    uint64_t renderingOffset, bool syncSample) {
    Mp4File* f = FileOf(h);
    // A failed file refuses every later sample.
    if (f == nullptr || f->failed || id == 0 || id > f->tracks.size()) return false;
    // The muxer drops empty packets, and a sample of 2 GiB or more does not fit one.
    if (bytes == nullptr || size == 0 || size > uint32_t(std::numeric_limits<int>::max())) return false;
    // The first sample of any track writes the header, which freezes every track's settings and
    // parameter sets.
    if (!Start(*f)) return false;
    Track& t = f->tracks[id - 1];
    // The fixed duration is substituted before the range checks below.
    if (duration == kQivMp4FixedDuration) duration = t.sampleDuration;
    // Limiting values to half the int64 range keeps nextDts plus a duration, and the shifted times
    // below, from overflowing.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
    if (duration > uint64_t(kMax) || renderingOffset > uint64_t(kMax) || t.nextDts > kMax - int64_t(duration))
        return false;

    // One packet is allocated on first use and reused for every sample; MP4Close frees it.
    if (f->packet == nullptr && (f->packet = av_packet_alloc()) == nullptr) {
        Fail(*f, AVERROR(ENOMEM));
        return false;
    }
    // The muxer writes the caller's bytes before it returns; no copy is made.
    AVPacket* pkt = f->packet;
    // Clears the previous sample's fields, including its flags, before the caller's bytes are
    // attached.
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t*>(bytes);
    pkt->size = int(size);
    const AVRational scale{1, int(t.timeScale)};
    // Sets the lead at the first sample: the skip set by MP4SetTrackSkip, otherwise this sample's
    // offset, minus start. With an offset of 2000 and a start of 0, dts is -2000 and pts is 0. A
    // start of 500 gives a lead of 1500 and a first pts of 500.
    if (!t.leadKnown) t.lead = (t.lead >= 0 ? t.lead : int64_t(renderingOffset)) - t.start;
    t.leadKnown = true;
    pkt->stream_index = t.stream->index;
    // Converts from track units to the stream's time base, which the muxer may have changed while
    // writing the header.
    pkt->dts = av_rescale_q(t.nextDts - t.lead, scale, t.stream->time_base);
    pkt->pts = av_rescale_q(t.nextDts - t.lead + int64_t(renderingOffset), scale, t.stream->time_base);
    pkt->duration = av_rescale_q(int64_t(duration), scale, t.stream->time_base);
    if (syncSample) pkt->flags |= AV_PKT_FLAG_KEY;
    const int ret = av_write_frame(f->ctx, pkt);
    av_packet_unref(pkt);
    // Checks the output's error as well as the result, since a buffered write can fail without the
    // call reporting it.
    if (ret < 0 || f->ctx->pb->error < 0) {
        Fail(*f, ret);
        return false;
    }
    // Records lastDts so that MP4RetimeTrack can keep decoding order.
    t.lastDts = t.nextDts;
    t.nextDts += int64_t(duration);
    return true;
}

bool MP4SetTrackSkip(QivMp4Handle h, QivMp4Track id, uint64_t skip) {
    Track* t = OpenTrack(h, id);
    // Skip is only for AAC and PCM tracks and must fit int32.
    if (t == nullptr || !t->audio || skip > uint64_t(std::numeric_limits<int32_t>::max())) return false;
    t->lead = int64_t(skip);
    return true;
}

bool MP4SetTrackStart(QivMp4Handle h, QivMp4Track id, uint64_t start) {
    Track* t = OpenTrack(h, id);
    // Start applies to any track type but must fit int32.
    if (t == nullptr || start > uint64_t(std::numeric_limits<int32_t>::max())) return false;
    t->start = int64_t(start);
    return true;
}

bool MP4AdvanceTrack(QivMp4Handle h, QivMp4Track id, uint64_t duration) {
    Mp4File* f = FileOf(h);
    // Moves only the next decoding time and writes nothing. It works before or after the header.
    if (f == nullptr || f->failed || id == 0 || id > f->tracks.size()) return false;
    Track& t = f->tracks[id - 1];
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
    if (duration > uint64_t(kMax) || t.nextDts > kMax - int64_t(duration)) return false;
    t.nextDts += int64_t(duration);
    return true;
}

bool MP4RetimeTrack(QivMp4Handle h, QivMp4Track id, int64_t duration) {
    Mp4File* f = FileOf(h);
    if (f == nullptr || f->failed || id == 0 || id > f->tracks.size()) return false;
    Track& t = f->tracks[id - 1];
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
    // The bounds keep nextDts plus a negative or positive duration within range.
    if (duration > kMax || duration < -kMax || t.nextDts > kMax - duration) return false;
    // Samples keep their decoding order: the next starts after the last.
    if (t.nextDts + duration <= t.lastDts) return false;
    t.nextDts += duration;
    return true;
}

bool MP4Close(QivMp4Handle h, uint32_t) {
    Mp4File* f = FileOf(h);
    if (f == nullptr) return false;
    // A file with tracks but no samples gets its header written here.
    bool ok = !f->failed && Start(*f);
    int result = 0;
    // The trailer (the movie header) is written only if nothing failed, so a failed file stays
    // incomplete.
    if (ok && (result = av_write_trailer(f->ctx)) < 0) ok = false;
    if (f->ctx->pb != nullptr) {
        if (f->ctx->pb->error < 0) ok = false;
        if (!ok) Fail(*f, result);
        // Closing flushes buffered output, which can fail on its own.
        if ((result = avio_closep(&f->ctx->pb)) < 0) {
            ok = false;
            Fail(*f, result);
        }
    }
    // Reads the error before the handle is freed.
    const int error = f->error;
    avformat_free_context(f->ctx);
    av_packet_free(&f->packet);
    delete f;
    // errno is left untouched when failure came from FFmpeg's own codes.
    if (!ok && error != 0) errno = error;
    return ok;
}
