// Repairs of clips made the way cameras write them: sound interleaved at the
// muxer's default or in 1 s chunks, B-frames, H.264 and H.265, MP4 and MOV,
// proven frame for frame against the intact original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include "common/bytes.h"
#include "fixtures/chunk_layout.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Pcm, MuLaw: 8 kHz mono in a chunk every two frames, as dash cameras write
// it; TwoAac: 48 kHz stereo and 44.1 kHz mono AAC tracks, as phones write.
// Ima: sound the walk cannot judge (IMA ADPCM), in the same chunks.
// Stereo: noise in 48 kHz stereo AAC at 128 kbit/s, frames of 300-400 bytes
// right after the pictures, as phones write.
enum class Sound { None, Interleaved, Chunks, Pcm, MuLaw, TwoAac, Ima, Stereo };
enum class Scene { Moving, Static, Noisy };

struct Clip {
    Codec codec = Codec::H264;
    Container container = Container::Mp4;
    Sound sound = Sound::None;
    int bFrames = 0;
    int frames = 100;
    int gop = 25;
    Scene scene = Scene::Moving;
    std::string rate = "25";
    uint32_t timeScale = 0;  // 0: the muxer's choice
    std::string size = "160x120";
    bool fragmented = false;  // 1 s movie fragments behind an empty movie header
    int rotate = 0;           // degrees in the video track's matrix
    bool inBandSets = false;  // H.264 parameter sets repeated in the data before every key frame
    std::string pixFmt = "yuv420p";
};

std::string MakeMediaClip(const Clip& c, const std::string& dir, const std::string& name) {
    const bool mp4 = c.container == Container::Mp4;
    const std::string path = dir + "/" + name + (mp4 ? ".mp4" : ".mov");
    double fps = std::atof(c.rate.c_str());
    if (auto slash = c.rate.find('/'); slash != std::string::npos) fps /= std::atof(c.rate.c_str() + slash + 1);
    const double seconds = (c.frames + 2) / fps;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    const bool fixed = c.sound == Sound::Pcm || c.sound == Sound::MuLaw || c.sound == Sound::Ima;
    if (fixed) {
        // 640 samples a frame of sound: 80 ms, two pictures at 25 fps.
        cmd << "-f lavfi -i sine=frequency=440:sample_rate=8000:samples_per_frame=640:duration=" << seconds << " ";
    } else if (c.sound == Sound::TwoAac) {
        cmd << "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" << seconds
            << " -f lavfi -i sine=frequency=660:sample_rate=44100:duration=" << seconds << " ";
    } else if (c.sound == Sound::Stereo) {
        cmd << "-f lavfi -i anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:seed=7:duration=" << seconds << " ";
    } else if (c.sound != Sound::None) {
        cmd << "-f lavfi -i sine=frequency=440:sample_rate=" << (c.sound == Sound::Chunks ? 48000 : 16000)
            << ":duration=" << seconds << " ";
    }
    cmd << "-f lavfi -i " << (c.scene == Scene::Static ? "color=c=gray:" : "testsrc=") << "size=" << c.size
        << ":rate=" << c.rate << ":duration=" << seconds
        << (c.scene == Scene::Noisy ? ",geq=lum='random(1)*255':cb=128:cr=128" : "") << " -frames:v " << c.frames << " ";
    if (fixed) {
        cmd << "-map 0:a -map 1:v -ac 1 -c:a "
            << (c.sound == Sound::Pcm ? "pcm_s16le" : c.sound == Sound::MuLaw ? "pcm_mulaw" : "adpcm_ima_qt") << " ";
    } else if (c.sound == Sound::TwoAac) {
        cmd << "-map 0:a -map 1:a -map 2:v -c:a aac -b:a 48k -ac:a:0 2 -ac:a:1 1 ";
    } else if (c.sound == Sound::Stereo) {
        cmd << "-map 0:a -map 1:v -c:a aac -b:a 128k -ac 2 ";
    } else if (c.sound != Sound::None) {
        cmd << "-map 0:a -map 1:v -c:a aac -b:a 32k ";
        if (c.sound == Sound::Chunks) cmd << "-ac 2 -chunk_duration 1000000 ";
    }
    cmd << "-pix_fmt " << c.pixFmt << " ";
    if (c.codec == Codec::H264)
        cmd << "-c:v libx264 -preset veryfast -g " << c.gop << " -bf " << c.bFrames << " ";
    else
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params bframes=" << c.bFrames << ":keyint=" << c.gop
            << ":min-keyint=" << c.gop << ":log-level=error ";
    if (c.timeScale) cmd << "-video_track_timescale " << c.timeScale << " ";
    if (c.fragmented) cmd << "-movflags +frag_keyframe+empty_moov -frag_duration 1000000 ";
    if (c.inBandSets) cmd << "-x264-params repeat-headers=1 ";
    const std::string encoded = c.rotate ? path + ".plain" + (mp4 ? ".mp4" : ".mov") : path;
    cmd << "-f " << (mp4 ? "mp4" : "mov") << " {out}";
    if (!RunWritingFile(cmd.str(), encoded)) return {};
    if (c.rotate) {
        // A phone states its orientation in the track matrix.
        if (!RunQuiet("ffmpeg -nostdin -loglevel error -y -i '" + encoded + "' -map 0 -c copy -metadata:s:v:0 rotate=" +
                      std::to_string(c.rotate) + " '" + path + "'"))
            return {};
        fs::remove(encoded);
    }
    return path;
}

// Hashes of the decoded video frames (display order), or of the packets of
// sound track `track` as stored.
std::vector<std::string> FrameHashes(const std::string& path, bool audio, int track = 0) {
    const std::string cmd = "ffmpeg -nostdin -v error -i {in} " +
                            (audio ? "-map 0:a:" + std::to_string(track) + " -c copy" : "-map 0:v:0 -fps_mode passthrough") +
                            " -f framemd5 - 2>/dev/null";
    std::istringstream in(RunOverFile(cmd, path));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash[, side data]
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 6; ++i) std::getline(fields, field, ',');
        field.erase(0, field.find_first_not_of(' '));
        hashes.push_back(field);
    }
    return hashes;
}

struct Packet {
    int64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};

std::vector<Packet> Packets(const std::string& path, const char* stream) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams " + std::string(stream) +
                                     " -show_entries packet=pos,size,flags -of csv=p=0 '" + path + "'"));
    std::vector<Packet> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        Packet p;
        std::string flags;
        std::istringstream fields(line);
        std::string f;
        std::getline(fields, f, ',');
        p.size = uint32_t(std::stoul(f));
        std::getline(fields, f, ',');
        p.pos = std::stoll(f);
        std::getline(fields, flags, ',');
        p.key = flags.find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// The rotation ffprobe reads from the video track's matrix; "" for none.
std::string Rotation(const std::string& path) {
    std::string r = RunAndRead("ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0 '" +
                               path + "'");
    r.erase(std::remove_if(r.begin(), r.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }),
            r.end());
    return r;
}

size_t CountTopBoxes(const Bytes& file, const std::string& type) {
    size_t count = 0;
    uint64_t at = 0;
    while (file.size() - at >= 8) {
        const uint64_t size = ReadBE32(file.data() + at);
        if (size < 8 || size > file.size() - at) break;
        count += std::string(file.begin() + long(at + 4), file.begin() + long(at + 8)) == type ? 1 : 0;
        at += size;
    }
    return count;
}

// Whether `part` appears in `all` in the same order.
bool InOrder(const std::vector<std::string>& part, const std::vector<std::string>& all) {
    size_t at = 0;
    for (const auto& h : all)
        if (at < part.size() && h == part[at]) ++at;
    return at == part.size();
}

enum class Damage { MoovZeroed, TailCut30, TailCut70, TailCut40, TailCut80, Garbage };

double CutShare(Damage damage) {
    switch (damage) {
        case Damage::TailCut30: return 0.3;
        case Damage::TailCut40: return 0.4;
        case Damage::TailCut70: return 0.7;
        case Damage::TailCut80: return 0.8;
        default: return 1;
    }
}

uint64_t Spoil(Bytes& file, Damage damage) {
    const auto mdat = FindTopBox(file, "mdat");
    const auto moov = FindTopBox(file, "moov");
    EXPECT_TRUE(mdat && moov);
    if (!mdat || !moov) return 0;
    const auto [payload, mediaEnd] = MediaSpan(file);
    EXPECT_GT(mediaEnd, payload);
    const uint64_t payloadSize = mediaEnd - payload;
    switch (damage) {
        case Damage::MoovZeroed:
            std::fill(file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size), 0);
            return file.size();
        case Damage::TailCut30:
        case Damage::TailCut40:
        case Damage::TailCut70:
        case Damage::TailCut80: {
            const uint64_t at = payload + uint64_t(double(payloadSize) * CutShare(damage));
            file.resize(at);
            return at;
        }
        case Damage::Garbage: {
            const uint64_t at = payload + payloadSize * 45 / 100;
            uint32_t x = 99991;
            for (uint64_t i = 0; i < 4096; ++i) {
                x = x * 1103515245u + 12345u;
                file[at + i] = uint8_t(x >> 16);
            }
            return at;
        }
    }
    return 0;
}

struct MediaCase {
    const char* name;
    Clip clip;
    Damage damage;
    std::optional<Clip> reference;  // none: the clip's settings, 40 frames
    int32_t videoInfo = 0;   // 0: the default
    bool keyFrameLost = false;  // the damage takes a group's key frame
};

Clip With(Clip c, int frames, Scene scene, const std::string& size = "160x120") {
    c.frames = frames;
    c.scene = scene;
    c.size = size;
    return c;
}

const Clip kH264Mp4Sound{Codec::H264, Container::Mp4, Sound::Interleaved};
const Clip kH264Mp4SoundB{Codec::H264, Container::Mp4, Sound::Interleaved, 3};
const Clip kH264MovChunksB{Codec::H264, Container::Mov, Sound::Chunks, 3};
const Clip kH265Mp4SoundB{Codec::H265, Container::Mp4, Sound::Interleaved, 3};
const Clip kH265MovSilent{Codec::H265, Container::Mov, Sound::None};
const Clip kH264Mp4Chunks{Codec::H264, Container::Mp4, Sound::Chunks};
const Clip kH265Mp4Sound{Codec::H265, Container::Mp4, Sound::Interleaved};
const Clip kH264MovSoundB{Codec::H264, Container::Mov, Sound::Interleaved, 3};
const Clip kH265MovChunksB{Codec::H265, Container::Mov, Sound::Chunks, 3};
const Clip kH264Mp4SilentB{Codec::H264, Container::Mp4, Sound::None, 3};
const Clip kH264MovPcm{Codec::H264, Container::Mov, Sound::Pcm};
const Clip kH264MovMuLaw{Codec::H264, Container::Mov, Sound::MuLaw};
const Clip kH264Mp4TwoAac{Codec::H264, Container::Mp4, Sound::TwoAac};
const Clip kH264MovIma{Codec::H264, Container::Mov, Sound::Ima};

Clip Fragmented(Clip c) {
    c.fragmented = true;
    c.frames = 250;
    return c;
}
Clip Phone(Clip c) {
    c.rotate = 90;
    c.size = "120x160";
    c.frames = 150;
    return c;
}
const Clip kFragmented = Fragmented(kH264Mp4Sound);
const Clip kPhone = Phone(kH264Mp4Sound);
const Clip kPhoneB = Phone(kH264Mp4SoundB);

const MediaCase kMediaCases[] = {
    {"H264Mp4SoundMoovZeroed", kH264Mp4Sound, Damage::MoovZeroed, {}},
    {"H264Mp4SoundBFramesMoovZeroed", kH264Mp4SoundB, Damage::MoovZeroed, {}},
    {"H264MovChunksBFramesTailCut30", kH264MovChunksB, Damage::TailCut30, {}},
    {"H265Mp4SoundBFramesTailCut70", kH265Mp4SoundB, Damage::TailCut70, {}},
    {"H265MovSilentGarbage", kH265MovSilent, Damage::Garbage, {}},
    {"H264Mp4ChunksGarbage", kH264Mp4Chunks, Damage::Garbage, {}},
    {"H264Mp4SilentBFramesTailCut70", kH264Mp4SilentB, Damage::TailCut70, {}},
    // Pictures lost among reordered ones; in 150 frames the damage takes a
    // group's key frame and the rest of that group is left out.
    {"H264Mp4SoundBFramesGarbage", kH264Mp4SoundB, Damage::Garbage, {}},
    {"H264Mp4SoundBFramesLostKeyFrame", With(kH264Mp4SoundB, 150, Scene::Moving), Damage::Garbage, {}, 0, true},
    {"H265MovChunksBFramesMoovZeroed", kH265MovChunksB, Damage::MoovZeroed, {}},
    // A static reference shorter than one group of pictures: the clip's later
    // key frames are of types the reference never holds.
    {"H265Mp4SoundShortReference", kH265Mp4Sound, Damage::MoovZeroed, With(kH265Mp4Sound, 10, Scene::Static)},
    {"H264Mp4SoundShortReference", kH264Mp4SoundB, Damage::MoovZeroed, With(kH264Mp4SoundB, 10, Scene::Static)},
    // Key frames far larger than anything the reference holds.
    {"H264MovSoundBFramesLargeKeyFrames", With(kH264MovSoundB, 100, Scene::Noisy, "320x240"), Damage::MoovZeroed,
     With(kH264MovSoundB, 40, Scene::Static, "320x240"), 1000},
    {"H265MovChunksLargeKeyFrames", With(kH265MovChunksB, 100, Scene::Noisy, "320x240"), Damage::Garbage,
     With(kH265MovChunksB, 40, Scene::Static, "320x240"), 1000},
    // Movie fragments: a media data box a second, each behind its fragment
    // header; the reference plain or fragmented itself.
    {"FragmentedMoovZeroed", kFragmented, Damage::MoovZeroed, With(kH264Mp4Sound, 40, Scene::Moving)},
    {"FragmentedTailCut40", kFragmented, Damage::TailCut40, With(kH264Mp4Sound, 40, Scene::Moving)},
    {"FragmentedTailCut80", kFragmented, Damage::TailCut80, With(kH264Mp4Sound, 40, Scene::Moving)},
    {"FragmentedGarbage", kFragmented, Damage::Garbage, With(kH264Mp4Sound, 40, Scene::Moving)},
    {"FragmentedReferenceMoovZeroed", kFragmented, Damage::MoovZeroed, With(kFragmented, 60, Scene::Moving)},
    {"FragmentedReferenceTailCut40", kFragmented, Damage::TailCut40, With(kFragmented, 60, Scene::Moving)},
    // A phone's clip turned a quarter in its track matrix.
    {"PhoneRotatedMoovZeroed", kPhone, Damage::MoovZeroed, With(kPhone, 40, Scene::Moving, "120x160")},
    {"PhoneRotatedTailCut40", kPhone, Damage::TailCut40, With(kPhone, 40, Scene::Moving, "120x160")},
    {"PhoneRotatedTailCut80", kPhone, Damage::TailCut80, With(kPhone, 40, Scene::Moving, "120x160")},
    {"PhoneRotatedGarbage", kPhone, Damage::Garbage, With(kPhone, 40, Scene::Moving, "120x160")},
    // Order counts that a decoder reorders by though no picture is reordered.
    {"PhoneRotatedBFramesGarbage", kPhoneB, Damage::Garbage, With(kPhoneB, 40, Scene::Moving, "120x160"), 0, true},
    // Sound of a fixed size per sample, and two sound tracks.
    {"H264MovPcmMoovZeroed", kH264MovPcm, Damage::MoovZeroed, {}},
    {"H264MovPcmTailCut40", kH264MovPcm, Damage::TailCut40, {}},
    {"H264MovPcmTailCut80", kH264MovPcm, Damage::TailCut80, {}},
    {"H264MovPcmGarbage", kH264MovPcm, Damage::Garbage, {}},
    {"H264MovMuLawMoovZeroed", kH264MovMuLaw, Damage::MoovZeroed, {}},
    {"H264MovMuLawTailCut40", kH264MovMuLaw, Damage::TailCut40, {}},
    {"H264MovMuLawTailCut80", kH264MovMuLaw, Damage::TailCut80, {}},
    {"H264MovMuLawGarbage", kH264MovMuLaw, Damage::Garbage, {}},
    {"H264Mp4TwoAacMoovZeroed", kH264Mp4TwoAac, Damage::MoovZeroed, {}},
    {"H264Mp4TwoAacTailCut40", kH264Mp4TwoAac, Damage::TailCut40, {}},
    {"H264Mp4TwoAacTailCut80", kH264Mp4TwoAac, Damage::TailCut80, {}},
    {"H264Mp4TwoAacGarbage", kH264Mp4TwoAac, Damage::Garbage, {}},
    // Sound the walk cannot judge costs no picture around it.
    {"H264MovUnjudgedSoundMoovZeroed", kH264MovIma, Damage::MoovZeroed, {}},
    {"H264MovUnjudgedSoundGarbage", kH264MovIma, Damage::Garbage, {}},
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class MediaRepairTest : public testing::TestWithParam<MediaCase> {};

// Every video frame whose sample lies wholly before the damage decodes as in
// the original, in display order, and the sound before the damage comes back
// packet for packet.
TEST_P(MediaRepairTest, FramesAndSoundBeforeTheDamageComeBack) {
    const MediaCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeMediaClip(c.clip, dir.Str(), "original");
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    if (c.clip.fragmented) {
        EXPECT_GE(CountTopBoxes(ReadAll(original), "moof"), 5u);
    }
    const Clip refClip = c.reference ? *c.reference : With(c.clip, 40, Scene::Moving);
    const std::string reference = MakeMediaClip(refClip, dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";

    Bytes damaged = ReadAll(original);
    const uint64_t damageAt = Spoil(damaged, c.damage);
    const std::string damagedPath = dir / ("damaged" + fs::path(original).extension().string());
    WriteAll(damagedPath, damaged);

    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    if (c.videoInfo) job.VideoInfo = c.videoInfo;
    const uint8_t mode = c.clip.container == Container::Mp4 ? kRepairMp4 : kRepairMov;
    const RepairOutcome result = RunRepairJob(job, ListOf(mode, {damagedPath}), ListOf(mode, {reference}));
    // Sound the walk cannot keep is skipped with the garbage around it: when that
    // is most of the media data the file may be marked partly recovered.
    ASSERT_EQ(result.filesDone + result.filesPartial, 1) << sink.Joined();
    // Fixed-size sound is carried in a QuickTime movie.
    const bool fixed = c.clip.sound == Sound::Pcm || c.clip.sound == Sound::MuLaw;
    const std::string out = dir / (fixed ? "damaged_repaired.mov" : "damaged_repaired.mp4");
    ASSERT_TRUE(fs::exists(out));
    EXPECT_TRUE(SameBytes(damagedPath, damaged));

    if (c.videoInfo) {
        uint32_t refLargest = 0, key = 0;
        for (const auto& p : Packets(reference, "v:0")) refLargest = std::max(refLargest, p.size);
        for (const auto& p : Packets(original, "v:0"))
            if (p.key) key = std::max(key, p.size);
        EXPECT_GE(key, 20 * refLargest) << "the clip's key frames are not large enough to test";
    }

    // Video: display-order hashes of the frames wholly before the damage.
    const auto origHashes = FrameHashes(original, false);
    const auto outHashes = FrameHashes(out, false);
    const auto videoPackets = Packets(original, "v:0");
    ASSERT_EQ(origHashes.size(), size_t(c.clip.frames));
    size_t whole = 0;
    for (const auto& p : videoPackets) whole += uint64_t(p.pos) + p.size <= damageAt ? 1 : 0;
    // A file is judged against the frames it held (a cut file's, those before
    // the cut): one that keeps fewer than half of them clean is partly
    // recovered, any other is repaired.
    if (c.clip.sound != Sound::Ima) {
        const bool cut = c.damage != Damage::MoovZeroed && c.damage != Damage::Garbage;
        const uint64_t held = cut ? whole : uint64_t(c.clip.frames);
        EXPECT_EQ(result.filesPartial == 1, result.cleanFrames * 2 < held) << sink.Joined();
    }
    if (c.damage == Damage::MoovZeroed) {
        EXPECT_EQ(outHashes, origHashes) << sink.Joined();
    } else {
        // Decoding order is file order, so the frames before the damage are
        // the first `whole` decoded; their display order is the original's.
        std::vector<std::string> before;
        // Display positions of the first `whole` frames in decoding order:
        // read from the original's packets' presentation order.
        std::istringstream in(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                                         original + "'"));
        std::vector<int64_t> pts;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
                pts.push_back(std::stoll(line));
        ASSERT_EQ(pts.size(), origHashes.size());
        std::vector<int64_t> sorted = pts;
        std::sort(sorted.begin(), sorted.end());
        std::vector<bool> keep(origHashes.size(), false);
        for (size_t i = 0; i < whole; ++i)
            keep[size_t(std::lower_bound(sorted.begin(), sorted.end(), pts[i]) - sorted.begin())] = true;
        for (size_t k = 0; k < origHashes.size(); ++k)
            if (keep[k]) before.push_back(origHashes[k]);
        EXPECT_GT(before.size(), 20u);
        EXPECT_TRUE(InOrder(before, outHashes)) << before.size() << " frames before the damage\n" << sink.Joined();
    }

    // The track matrix of the reference (a phone's rotation) is kept.
    EXPECT_EQ(Rotation(out), Rotation(reference));
    if (c.clip.rotate) {
        EXPECT_EQ(Rotation(out), std::to_string(c.clip.rotate));
    }

    // Container timestamps put the frames in display order too.
    std::istringstream shown(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" +
                                        out + "'"));
    std::vector<int64_t> framePts;
    for (std::string line; std::getline(shown, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) framePts.push_back(std::stoll(line));
    EXPECT_EQ(framePts.size(), outHashes.size());
    EXPECT_TRUE(std::is_sorted(framePts.begin(), framePts.end()) &&
                std::adjacent_find(framePts.begin(), framePts.end()) == framePts.end())
        << [&] {
               std::ostringstream all;
               for (int64_t t : framePts) all << t << ' ';
               return all.str();
           }();
    // Frames that decode as in the original, after the damage too, come out in
    // the original's display order; a picture concealed by its neighbour may
    // repeat it.
    std::vector<std::string> known;
    for (const auto& h : outHashes)
        if ((known.empty() || known.back() != h) && std::find(origHashes.begin(), origHashes.end(), h) != origHashes.end())
            known.push_back(h);
    EXPECT_TRUE(InOrder(known, origHashes)) << known.size() << " frames as in the original\n" << sink.Joined();
    EXPECT_EQ(sink.Joined().find("frames of a group that lost its key frame dropped") != std::string::npos, c.keyFrameLost)
        << sink.Joined();

    // Sound: on each track, the packets wholly before the damage, in order.
    if (c.clip.sound == Sound::None || c.clip.sound == Sound::Ima) {
        EXPECT_TRUE(Packets(out, "a:0").empty());
        if (c.clip.sound == Sound::Ima) {
            EXPECT_NE(sink.Joined().find("sound track 1 (ima4) left out"), std::string::npos) << sink.Joined();
        }
        return;
    }
    if (fixed) {
        // The original holds a chunk of sound after every two pictures; so
        // does the repair of the intact file, each chunk where it was (the
        // chunk before the first picture goes right after it).
        for (const std::string& file : c.damage == Damage::MoovZeroed ? std::vector{original, out} : std::vector{original}) {
            SCOPED_TRACE(file);
            std::vector<std::pair<int64_t, bool>> order;  // position, sound
            for (const auto& p : Packets(file, "v:0")) order.push_back({p.pos, false});
            for (const auto& p : Packets(file, "a:0")) order.push_back({p.pos, true});
            std::sort(order.begin(), order.end());
            int pictures = 0, chunks = 0;
            for (const auto& [pos, sound] : order) {
                if (!sound) {
                    ++pictures;
                    continue;
                }
                if (chunks > (file == out ? 1 : 0)) {
                    EXPECT_EQ(pictures, 2) << "at " << pos;
                }
                pictures = 0;
                ++chunks;
            }
            EXPECT_GE(chunks, c.clip.frames / 2 - 1);
        }
        // The output's sound track keeps the reference's format and rate.
        const std::string probe = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                                  "-of csv=p=0 '";
        EXPECT_EQ(RunAndRead(probe + out + "'"), RunAndRead(probe + reference + "'"));
    }
    const int tracks = c.clip.sound == Sound::TwoAac ? 2 : 1;
    EXPECT_TRUE(Packets(out, ("a:" + std::to_string(tracks)).c_str()).empty()) << "more sound tracks than the original";
    for (int track = 0; track < tracks; ++track) {
        SCOPED_TRACE(track);
        const std::string stream = "a:" + std::to_string(track);
        const auto origAudio = FrameHashes(original, true, track);
        const auto outAudio = FrameHashes(out, true, track);
        const auto audioPackets = Packets(original, stream.c_str());
        ASSERT_EQ(audioPackets.size(), origAudio.size());
        std::vector<std::string> soundBefore;
        for (size_t i = 0; i < audioPackets.size(); ++i)
            if (uint64_t(audioPackets[i].pos) + audioPackets[i].size <= damageAt) soundBefore.push_back(origAudio[i]);
        EXPECT_GT(soundBefore.size(), fixed ? 15u : 10u);
        if (c.damage == Damage::MoovZeroed) {
            EXPECT_EQ(outAudio, origAudio) << sink.Joined();
        } else {
            EXPECT_TRUE(InOrder(soundBefore, outAudio)) << soundBefore.size() << " packets before the damage\n"
                                                        << sink.Joined();
        }
        // No packet of another track came in.
        if (tracks > 1) {
            for (const auto& h : outAudio)
                EXPECT_NE(std::find(origAudio.begin(), origAudio.end(), h), origAudio.end()) << sink.Joined();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, MediaRepairTest, testing::ValuesIn(kMediaCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct MismatchCase {
    const char* name;
    Clip clip;
    Clip reference;
    Damage damage;
    // Red-line texts naming what the damaged file and the reference hold;
    // empty when nothing in the file names its stream and the decode check
    // alone refuses it.
    std::vector<std::string> named;
};

Clip High(Clip c, const std::string& size, const std::string& pixFmt, int frames) {
    c.size = size;
    c.pixFmt = pixFmt;
    c.frames = frames;
    return c;
}

const Clip kHigh720 = High(kH264Mp4SoundB, "1280x720", "yuv420p", 50);
const Clip kHigh444 = High(kH264Mp4SoundB, "1280x720", "yuv444p", 20);
const Clip kHigh1080 = High(kH264Mp4SoundB, "1920x1080", "yuv420p", 20);
const Clip kHevcReference = With(kH265Mp4SoundB, 30, Scene::Moving);
const Clip kHevc720 = With(kH265Mp4SoundB, 20, Scene::Moving, "1280x720");
const std::string kOwn = "holds High, 4:2:0, 1280x720, sequence set 0";
const std::string kPictures720 = "holds pictures of 1280x720 (the size its first key picture decodes at)";
const std::string kReference1080 = "holds High, 4:2:0, 1920x1080, sequence set 0: not repaired";

const MismatchCase kMismatchCases[] = {
    {"High444ReferenceMoovZeroed", kHigh720, kHigh444, Damage::MoovZeroed, {}},
    {"High444ReferenceTailCut40", kHigh720, kHigh444, Damage::TailCut40, {}},
    {"High444ReferenceGarbage", kHigh720, kHigh444, Damage::Garbage, {kOwn, "High 4:4:4 Predictive, 4:4:4, 1280x720"}},
    {"Reference1080pMoovZeroed", kHigh720, kHigh1080, Damage::MoovZeroed, {kPictures720, kReference1080}},
    {"Reference1080pTailCut80", kHigh720, kHigh1080, Damage::TailCut80, {kPictures720, kReference1080}},
    {"Reference1080pGarbage", kHigh720, kHigh1080, Damage::Garbage, {kOwn, "High, 4:2:0, 1920x1080"}},
    {"HevcReferenceMoovZeroed", kH264Mp4SoundB, kHevcReference, Damage::MoovZeroed, {"H.264 video, the reference", "H.265: not"}},
    {"HevcReferenceTailCut40", kH264Mp4SoundB, kHevcReference, Damage::TailCut40, {"H.264 video, the reference", "H.265: not"}},
    {"HevcReferenceTailCut80", kH264Mp4SoundB, kHevcReference, Damage::TailCut80, {"H.264 video, the reference", "H.265: not"}},
    {"HevcReferenceGarbage", kH264Mp4SoundB, kHevcReference, Damage::Garbage, {"H.264 video, the reference", "H.265: not"}},
    // The data carries no sets: the size its first key picture decodes at names it.
    {"Reference720pFor1080pMoovZeroed", kHigh1080, kHigh720, Damage::MoovZeroed,
     {"holds pictures of 1920x1080", "holds High, 4:2:0, 1280x720, sequence set 0: not repaired"}},
    {"Hevc720pReferenceFor720pMoovZeroed", kHigh720, kHevc720, Damage::MoovZeroed,
     {"H.264 video, the reference", "H.265: not"}},
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class ReferenceMismatchTest : public testing::TestWithParam<MismatchCase> {};

// A reference of another codec, profile or picture size never yields a file
// counted repaired: the red line names both sides where the file still says
// what it holds, else no frame decodes cleanly. The output is removed when no
// picture decodes without errors, else kept and marked partly recovered.
TEST_P(ReferenceMismatchTest, NeverCountedRepaired) {
    const MismatchCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeMediaClip(c.clip, dir.Str(), "original");
    const std::string reference = MakeMediaClip(c.reference, dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    Spoil(damaged, c.damage);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const RepairOutcome& result = r.result;
    const CollectingSink& sink = r.sink;
    EXPECT_EQ(result.filesDone, 0) << sink.Joined();
    EXPECT_EQ(result.cleanFrames, 0u) << sink.Joined();
    EXPECT_TRUE(sink.HasRedLine("0 of 1 files repaired")) << sink.Joined();
    for (const auto& text : c.named) EXPECT_TRUE(sink.HasRedLine(text)) << text << "\n" << sink.Joined();
    const bool kept = fs::exists(dir / "damaged_repaired.mp4");
    if (c.named.empty()) {
        EXPECT_TRUE(sink.HasRedLine(kept ? "Partly recovered" : "do not decode, no file written")) << sink.Joined();
    } else {
        EXPECT_FALSE(kept);
    }
    EXPECT_TRUE(SameBytes(dir / "damaged.mp4", damaged));
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, ReferenceMismatchTest, testing::ValuesIn(kMismatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parameter sets carried in the media data (written before every key frame)
// name the file's stream even when its header is lost.
TEST(ReferenceMismatch, SetsInTheDataAreComparedWithTheReferences) {
    TempDir dir;
    Clip clip = kHigh720;
    clip.inBandSets = true;
    const std::string original = MakeMediaClip(clip, dir.Str(), "inband");
    const std::string reference = MakeMediaClip(kHigh444, dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty());
    Bytes damaged = ReadAll(original);
    Spoil(damaged, Damage::MoovZeroed);
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const RepairOutcome& result = r.result;
    const CollectingSink& sink = r.sink;
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_TRUE(sink.HasRedLine(kOwn + "; the reference")) << sink.Joined();
    EXPECT_TRUE(sink.HasRedLine("holds High 4:4:4 Predictive, 4:4:4, 1280x720, sequence set 0: not repaired")) << sink.Joined();
    EXPECT_FALSE(fs::exists(dir / "damaged_repaired.mp4"));

    // The same file with a reference of its own settings is repaired, every frame clean.
    const std::string fitting = MakeMediaClip(High(kH264Mp4SoundB, "1280x720", "yuv420p", 20), dir.Str(), "fitting");
    ASSERT_FALSE(fitting.empty());
    CheckedRepair again;
    RepairChecked(dir.Path(), "damaged", damaged, fitting, {}, again);
    const RepairOutcome& repaired = again.result;
    const CollectingSink& good = again.sink;
    EXPECT_EQ(repaired.filesDone, 1) << good.Joined();
    EXPECT_EQ(repaired.frames, uint64_t(kHigh720.frames));
    EXPECT_EQ(repaired.cleanFrames, uint64_t(kHigh720.frames));
    EXPECT_NE(good.Joined().find("Repair finished: 1 of 1 files repaired; 50 of 50 frames decode cleanly"), std::string::npos)
        << good.Joined();
    EXPECT_EQ(FrameHashes(dir / "damaged_repaired.mp4", false), FrameHashes(original, false));
}

}  // namespace

// What the walk leaves out: nothing that reads, and every range it does
// leave out has a line naming its bytes.
namespace {

struct RepairRun {
    CollectingSink sink;
    RepairOutcome result;
};

RepairRun RepairOne(const std::string& damaged, const std::string& reference, uint8_t mode) {
    RepairRun run;
    CRepairJob job;
    job.FrameWindow = &run.sink;
    run.result = RunRepairJob(job, ListOf(mode, {damaged}), ListOf(mode, {reference}));
    return run;
}

// Lines saying that bytes were skipped, dropped or left out.
std::vector<std::string> LossLines(const CollectingSink& sink) {
    std::vector<std::string> out;
    for (const auto& [text, colour] : sink.lines)
        if (text.find(" skipped") != std::string::npos || text.find(" left out") != std::string::npos ||
            text.find(" dropped") != std::string::npos)
            out.push_back(text);
    return out;
}

// The decoded sound of the first track, hashed whole: packets may be cut
// otherwise than in the original.
std::string SoundHash(const std::string& path) {
    return RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f md5 - 2>/dev/null");
}

// A 1280x720 clip at 40 Mbit/s with B-frames and mono AAC: single channel
// frames begin with a byte that makes their first four read as a length of
// 16 to 33 MB, so a long clip offers the walk many of them as a unit that
// swallows whatever follows.
TEST(WalkLosses, HighBitrateClipComesBackWholeWithOnlyItsHeaderZeroed) {
    TempDir dir;
    // Seeded sound and a single-threaded encoder make the same bytes every
    // time: whether a frame reads as such a unit, and what lies where it
    // would end, is a matter of the bytes.
    auto make = [&](int seconds, const std::string& name, int seed) {
        const std::string path = dir / (name + ".mp4");
        const std::string s = std::to_string(seconds);
        const bool ok = RunQuiet(
            "timeout 300 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:"
            "sample_rate=48000:seed=" + std::to_string(seed) + ":duration=" + s + " -f lavfi -i testsrc2=size=1280x720:rate=30:duration=" + s +
            ",noise=alls=20:allf=t -map 1:v -map 0:a -c:v libx264 -threads 1 -preset ultrafast -g 60 -bf 2 -b:v 40M -maxrate 40M "
            "-bufsize 80M -pix_fmt yuv420p -c:a aac -b:a 128k -ac 1 -f mp4 '" + path + "'");
        return ok ? path : std::string();
    };
    const std::string original = make(20, "original", 4);
    const std::string reference = make(2, "reference", 1);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    ASSERT_GT(fs::file_size(original), 90u << 20) << "not the bitrate that shows the fault";
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    const std::string damagedPath = dir / "damaged.mp4";
    WriteAll(damagedPath, damaged);

    const RepairRun run = RepairOne(damagedPath, reference, kRepairMp4);
    EXPECT_EQ(run.result.filesDone, 1) << run.sink.Joined();
    EXPECT_EQ(run.result.frames, 600u);
    EXPECT_EQ(run.result.cleanFrames, 600u);
    EXPECT_TRUE(LossLines(run.sink).empty()) << run.sink.Joined();
    const std::string out = dir / "damaged_repaired.mp4";
    EXPECT_EQ(FrameHashes(out, false), FrameHashes(original, false));
    EXPECT_EQ(FrameHashes(out, true), FrameHashes(original, true));
    EXPECT_TRUE(SameBytes(damagedPath, damaged));
}

struct FakeSetCase {
    const char* name;
    Clip clip;
    Bytes header;  // NAL header of the parameter set the garbage starts like
};

Clip Sized(Clip c) {
    c.size = "640x360";
    return c;
}

const FakeSetCase& FakeSetCaseAt(int i) {
    static const FakeSetCase cases[] = {
        {"H264SequenceSet", Sized(kH264Mp4SoundB), {0x67}},
        {"H264PictureSetTwoSoundTracks", Sized(kH264Mp4TwoAac), {0x68}},
        {"H265SequenceSet", Sized(kH265Mp4Sound), {0x42, 0x01}},
        {"H265VideoSet", Sized(kH265Mp4Sound), {0x40, 0x01}},
    };
    return cases[i];
}

class FakeSetTest : public testing::TestWithParam<int> {};

// A few garbage bytes before a picture read as the length and header of a
// parameter set that reaches far into the data, shorter than the longest
// unit the walk takes. They are skipped, with a line naming them, and no
// picture or sound packet after them is lost.
TEST_P(FakeSetTest, GarbageReadingAsAHugeParameterSetCostsNoFrame) {
    const FakeSetCase& c = FakeSetCaseAt(GetParam());
    TempDir dir;
    const std::string original = MakeMediaClip(c.clip, dir.Str(), "original");
    const std::string reference = MakeMediaClip(With(c.clip, 40, Scene::Moving, "640x360"), dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes file = ReadAll(original);
    ZeroMovieHeader(file);
    const auto mdat = FindTopBox(file, "mdat");
    ASSERT_TRUE(mdat && mdat->headerSize == 8);
    const auto pictures = Packets(original, "v:0");
    const uint64_t at = uint64_t(pictures[pictures.size() * 3 / 4].pos);
    const uint64_t rest = mdat->offset + mdat->size - at;
    ASSERT_LT(rest, 2u << 20) << "longer than the longest unit the walk takes";
    Bytes garbage;
    PutBE32(garbage, uint32_t(rest - 100));
    garbage.insert(garbage.end(), c.header.begin(), c.header.end());
    file.insert(file.begin() + long(at), garbage.begin(), garbage.end());
    const uint32_t size = ReadBE32(file.data() + mdat->offset) + uint32_t(garbage.size());
    for (int i = 0; i < 4; ++i) file[mdat->offset + i] = uint8_t(size >> (24 - 8 * i));
    const std::string damaged = dir / "damaged.mp4";
    WriteAll(damaged, file);

    const RepairRun run = RepairOne(damaged, reference, kRepairMp4);
    EXPECT_EQ(run.result.filesDone, 1) << run.sink.Joined();
    const std::string out = dir / "damaged_repaired.mp4";
    EXPECT_EQ(FrameHashes(out, false), FrameHashes(original, false)) << run.sink.Joined();
    const int tracks = c.clip.sound == Sound::TwoAac ? 2 : 1;
    for (int track = 0; track < tracks; ++track)
        EXPECT_EQ(FrameHashes(out, true, track), FrameHashes(original, true, track)) << track;
    const std::string line = "bytes " + std::to_string(at) + "-" + std::to_string(at + garbage.size()) + " skipped";
    const auto losses = LossLines(run.sink);
    EXPECT_TRUE(std::any_of(losses.begin(), losses.end(), [&](const std::string& l) { return l.find(line) != l.npos; }))
        << line << "\n" << run.sink.Joined();
}

INSTANTIATE_TEST_SUITE_P(WalkLosses, FakeSetTest, testing::Range(0, 4),
                         [](const auto& info) { return std::string(FakeSetCaseAt(info.param).name); });

// Sound at the end of the data: PCM after the last picture is kept whole;
// AAC cut inside a frame keeps its whole frames, and the cut one is logged
// with its bytes.
TEST(WalkLosses, SoundAtTheEndOfTheData) {
    TempDir dir;
    {
        SCOPED_TRACE("PCM after the last picture");
        auto make = [&](const std::string& name, const std::string& sound, int frames) {
            const std::string path = dir / (name + ".mov");
            const bool ok = RunQuiet(
                "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:"
                "samples_per_frame=640:duration=" + sound + " -f lavfi -i testsrc=size=640x360:rate=25:duration=" +
                std::to_string(frames / 25.0) + " -frames:v " + std::to_string(frames) + " -map 0:a -map 1:v -ac 1 -c:a pcm_s16le -pix_fmt yuv420p -c:v libx264 "
                "-preset veryfast -g 25 -bf 0 -f mov '" + path + "'");
            return ok ? path : std::string();
        };
        // 0.2 s of sound after the last of 100 pictures: 3200 bytes, a run of
        // no chunk size the reference holds.
        const std::string original = make("pcm", "4.2", 100);
        const std::string reference = make("pcmref", "1.6", 40);
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        const auto pictures = Packets(original, "v:0");
        const auto sound = Packets(original, "a:0");
        ASSERT_FALSE(pictures.empty() || sound.empty());
        ASSERT_GT(sound.back().pos, pictures.back().pos) << "no sound after the last picture";
        Bytes file = ReadAll(original);
        ZeroMovieHeader(file);
        const std::string damaged = dir / "pcmdamaged.mov";
        WriteAll(damaged, file);
        const RepairRun run = RepairOne(damaged, reference, kRepairMov);
        EXPECT_EQ(run.result.filesDone, 1) << run.sink.Joined();
        const std::string out = dir / "pcmdamaged_repaired.mov";
        EXPECT_EQ(FrameHashes(out, false), FrameHashes(original, false));
        EXPECT_EQ(SoundHash(out), SoundHash(original));
        EXPECT_FALSE(SoundHash(out).empty());
        EXPECT_TRUE(LossLines(run.sink).empty()) << run.sink.Joined();
    }
    {
        SCOPED_TRACE("AAC cut inside a frame");
        const Clip clip = Sized(kH264Mp4Sound);
        const std::string original = MakeMediaClip(clip, dir.Str(), "aac");
        const std::string reference = MakeMediaClip(With(clip, 40, Scene::Moving, "640x360"), dir.Str(), "aacref");
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        // A sound packet at about 60% of the data after another in the same run.
        std::vector<std::pair<Packet, bool>> all;  // packet, sound
        for (const auto& p : Packets(original, "v:0")) all.push_back({p, false});
        for (const auto& p : Packets(original, "a:0")) all.push_back({p, true});
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.pos < b.first.pos; });
        size_t i = all.size() * 6 / 10;
        while (i < all.size() && !(all[i - 1].second && all[i].second)) ++i;
        ASSERT_LT(i, all.size());
        const Packet cut = all[i].first;
        const uint64_t end = uint64_t(cut.pos) + cut.size / 2;
        Bytes file = ReadAll(original);
        file.resize(end);
        const std::string damaged = dir / "aacdamaged.mp4";
        WriteAll(damaged, file);
        const RepairRun run = RepairOne(damaged, reference, kRepairMp4);
        EXPECT_EQ(run.result.filesDone, 1) << run.sink.Joined();
        const std::string line = "bytes " + std::to_string(cut.pos) + "-" + std::to_string(end) +
                                 " left out, sound that does not split into packets";
        EXPECT_NE(run.sink.Joined().find(line), std::string::npos) << line << "\n" << run.sink.Joined();
        // Every sound packet before the cut one is kept, in order.
        const auto origSound = FrameHashes(original, true);
        const auto outSound = FrameHashes(dir / "aacdamaged_repaired.mp4", true);
        size_t before = 0;
        for (const auto& [p, isSound] : all) before += isSound && p.pos < cut.pos ? 1 : 0;
        ASSERT_GE(origSound.size(), before);
        EXPECT_EQ(outSound, std::vector<std::string>(origSound.begin(), origSound.begin() + long(before)));
    }
}

// A phone's clip: AAC frames right after the pictures, of 300-400 bytes.
// Whatever the damage, every sound packet written is a packet of the
// original, none two frames joined or a frame cut; with only the header
// lost, all of them in order and no line of a loss.
TEST(WalkLosses, EverySoundPacketIsAnOriginalFrame) {
    TempDir dir;
    const Clip clip = With(Clip{Codec::H264, Container::Mp4, Sound::Stereo}, 150, Scene::Moving, "320x240");
    const std::string original = MakeMediaClip(clip, dir.Str(), "original");
    const std::string reference = MakeMediaClip(With(clip, 40, Scene::Moving, "320x240"), dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto pictures = Packets(original, "v:0"), sound = Packets(original, "a:0");
    size_t afterPicture = 0;
    for (const Packet& a : sound)
        afterPicture += std::any_of(pictures.begin(), pictures.end(),
                                    [&](const Packet& v) { return v.pos + v.size == a.pos; });
    ASSERT_GT(afterPicture, sound.size() / 4) << "sound does not follow the pictures";
    const auto want = FrameHashes(original, true);
    for (const Damage damage : {Damage::MoovZeroed, Damage::Garbage, Damage::TailCut40}) {
        SCOPED_TRACE(int(damage));
        Bytes file = ReadAll(original);
        Spoil(file, damage);
        if (damage == Damage::Garbage) ZeroMovieHeader(file);
        const std::string damaged = dir / "damaged.mp4", out = dir / "damaged_repaired.mp4";
        WriteAll(damaged, file);
        fs::remove(out);
        const RepairRun run = RepairOne(damaged, reference, kRepairMp4);
        const std::string all = run.sink.Joined();
        ASSERT_TRUE(fs::exists(out)) << all;
        const auto got = FrameHashes(out, true);
        std::map<std::string, int> left;
        for (const auto& h : want) ++left[h];
        for (size_t i = 0; i < got.size(); ++i) EXPECT_GT(left[got[i]]--, 0) << "packet " << i << "\n" << all;
        if (damage != Damage::MoovZeroed) continue;
        EXPECT_EQ(got, want) << all;
        EXPECT_TRUE(LossLines(run.sink).empty()) << all;
        EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    }
}

struct HeadCutCase {
    const char* name;
    // Where the file now begins, in the sound that opens a fragment
    // (share of its bytes), or in its pictures after the key frame.
    double soundShare;
    bool inPictures;
};

// A fragmented file whose head is cut: its first sound and picture kept
// start together, or a line says how far apart they start, close to the
// truth.
TEST(WalkLosses, FragmentedFileWithItsHeadCutKeepsSoundAndPictureTogether) {
    TempDir dir;
    Clip clip = Sized(Fragmented(kH264Mp4Sound));
    const std::string original = MakeMediaClip(clip, dir.Str(), "original");
    const std::string reference = MakeMediaClip(With(kH264Mp4Sound, 40, Scene::Moving, "640x360"), dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto pictures = Packets(original, "v:0");
    const auto sound = Packets(original, "a:0");
    // The fourth key frame opens a fragment; the sound of that fragment lies
    // before it, between the fragment's header and its pictures.
    std::vector<Packet> keys;
    for (const auto& p : pictures)
        if (p.key) keys.push_back(p);
    ASSERT_GE(keys.size(), 6u);
    const Packet key = keys[3];
    std::vector<Packet> fragmentSound;
    for (const auto& p : sound)
        if (p.pos < key.pos && p.pos > keys[2].pos) fragmentSound.push_back(p);
    ASSERT_GE(fragmentSound.size(), 8u);
    const Bytes whole = ReadAll(original);
    const auto origPictures = FrameHashes(original, false);
    const auto origSound = FrameHashes(original, true);
    const double frameSeconds = 1.0 / 25, packetSeconds = 1024.0 / 16000;

    const HeadCutCase cases[] = {
        {"in the sound's first packets", 0.05, false},
        {"in the sound's middle", 0.5, false},
        {"in the sound's last packets", 0.9, false},
        {"among the pictures after the key frame", 0, true},
    };
    for (const HeadCutCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t cut = 0;
        if (c.inPictures) {
            cut = size_t(key.pos) + key.size + 7;
        } else {
            const Packet& p = fragmentSound[size_t(double(fragmentSound.size()) * c.soundShare)];
            cut = size_t(p.pos) + p.size / 2;
        }
        const std::string damaged = dir / "damaged.mp4";
        const Bytes cutFile(whole.begin() + long(cut), whole.end());
        WriteAll(damaged, cutFile);
        fs::remove(dir / "damaged_repaired.mp4");
        const RepairRun run = RepairOne(damaged, reference, kRepairMp4);
        EXPECT_EQ(run.result.filesDone, 1) << run.sink.Joined();
        EXPECT_EQ(run.result.cleanFrames, run.result.frames);
        const auto outPictures = FrameHashes(dir / "damaged_repaired.mp4", false);
        const auto outSound = FrameHashes(dir / "damaged_repaired.mp4", true);
        ASSERT_FALSE(outPictures.empty() || outSound.empty()) << run.sink.Joined();
        const auto picture = std::find(origPictures.begin(), origPictures.end(), outPictures[0]);
        const auto packet = std::find(origSound.begin(), origSound.end(), outSound[0]);
        ASSERT_TRUE(picture != origPictures.end() && packet != origSound.end());
        const double late = double(packet - origSound.begin()) * packetSeconds -
                            double(picture - origPictures.begin()) * frameSeconds;
        const std::string log = run.sink.Joined();
        const size_t said = log.find("the sound starts about ");
        if (said == std::string::npos) {
            EXPECT_LT(std::abs(late), 2 * (frameSeconds + packetSeconds)) << late << " s\n" << log;
        } else {
            const double stated = std::atof(log.c_str() + said + 23);
            const bool after = log.find(" s after the first picture", said) != std::string::npos;
            EXPECT_NEAR(after ? stated : -stated, late, 2 * packetSeconds) << log;
        }
        EXPECT_TRUE(SameBytes(damaged, cutFile));
    }
}

// A fragmented QuickTime file kept from its first fragment on, one picture in
// its middle overwritten: its head is not lost, and no line says it is,
// whatever sound lies beside the pictures.
TEST(WalkLosses, FragmentedFileWithItsHeadKeptIsNotToldHeadLost) {
    struct Sound {
        const char* name;
        const char* options;
    };
    const Sound sounds[] = {
        {"mu-law", "-ar 8000 -c:a pcm_mulaw"},
        {"16-bit PCM", "-ar 48000 -c:a pcm_s16le"},
        {"AAC", "-ar 48000 -c:a aac"},
    };
    TempDir dir;
    for (const Sound& k : sounds) {
        SCOPED_TRACE(k.name);
        auto make = [&](const std::string& name, int seconds) {
            const std::string path = dir / (name + ".mov");
            return RunQuiet("timeout 120 ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
                            "sample_rate=8000:duration=" + std::to_string(seconds + 1) +
                            " -f lavfi -i testsrc2=size=320x240:rate=30:duration=" + std::to_string(seconds) +
                            ",noise=alls=60:allf=t -map 1:v -map 0:a " + k.options +
                            " -ac 1 -shortest -pix_fmt yuv420p -threads 1 -c:v libx264 -preset medium -x264-params "
                            "cabac=0 -g 12 -bf 0 -b:v 1M -maxrate 1M -bufsize 2M -movflags "
                            "+frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -t " +
                            std::to_string(seconds) + " -f mov '" + path + "'")
                       ? path
                       : std::string();
        };
        const std::string original = make("original", 6), reference = make("reference", 2);
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        const auto pictures = Packets(original, "v:0");
        ASSERT_GT(pictures.size(), 150u);
        Bytes file = ReadAll(original);
        const Packet& hit = pictures[pictures.size() * 3 / 4];
        std::mt19937 rng(5);
        for (size_t i = size_t(hit.pos); i < size_t(hit.pos) + hit.size; ++i) file[i] = uint8_t(rng());
        ZeroMovieHeader(file);
        const std::string damaged = dir / "damaged.mov";
        WriteAll(damaged, file);
        fs::remove(dir / "damaged_repaired.mov");
        fs::remove(dir / "damaged_repaired.mp4");
        const RepairRun run = RepairOne(damaged, reference, kRepairMov);
        const std::string log = run.sink.Joined();
        ASSERT_EQ(run.result.filesDone + run.result.filesPartial, 1) << log;
        EXPECT_EQ(log.find("the head of the file is lost"), std::string::npos) << log;
        // Its first picture comes back first.
        // AAC is written to an MP4.
        const fs::path repaired = dir / (fs::exists(dir / "damaged_repaired.mov") ? "damaged_repaired.mov" : "damaged_repaired.mp4");
        const auto out = FrameHashes(repaired, false);
        const auto want = FrameHashes(original, false);
        ASSERT_FALSE(out.empty() || want.empty()) << log;
        EXPECT_EQ(out.front(), want.front()) << log;
    }
}

// A plain MP4 (x264 with AAC) whose media data's tail is replaced by another
// MP4 file's bytes (its boxes and pictures, no sound): the file's own head is
// whole, and no line says it is lost, whatever the sound against the pictures
// of the media data the file's own is followed by.
TEST(WalkLosses, AnotherFileInPlaceOfTheTailIsNotToldHeadLost) {
    TempDir dir;
    auto make = [&](const std::string& path, int seconds) {
        return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                              "anoisesrc=color=pink:amplitude=0.2:seed=2:sample_rate=48000:duration=" +
                                  std::to_string(seconds + 1) +
                                  " -f lavfi -i 'testsrc2=size=640x360:rate=25:duration=" + std::to_string(seconds) +
                                  "' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest -pix_fmt yuv420p -threads 1 "
                                  "-c:v libx264 -preset superfast -x264-params cabac=0 -bf 3 -g 50 -f mp4 {out}",
                              path)
                   ? path
                   : std::string();
    };
    const std::string original = make(dir / "original.mp4", 7), reference = make(dir / "reference.mp4", 2);
    const std::string other = dir / "other.mp4";
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "testsrc=size=320x240:rate=25:duration=4 -c:v libx264 -threads 1 -preset veryfast -g 25 "
                               "-pix_fmt yuv420p -f mp4 {out}",
                               other));
    Bytes file = ReadAll(original);
    ZeroMovieHeader(file);
    const auto [begin, end] = MediaSpan(file);
    const Bytes tail = ReadAll(other);
    // From 90 % of the media data, or its last 2000 bytes, 72000 bytes of the other file, repeated.
    for (const size_t from : {size_t(begin + (end - begin) * 9 / 10), size_t(end - 2000)}) {
        SCOPED_TRACE(from);
        Bytes damaged(file.begin(), file.begin() + long(from));
        for (size_t i = 0; i < 72000; ++i) damaged.push_back(tail[i % tail.size()]);
        const std::string path = dir / "damaged.mp4";
        WriteAll(path, damaged);
        fs::remove(dir / "damaged_repaired.mp4");
        const RepairRun run = RepairOne(path, reference, kRepairMp4);
        const std::string log = run.sink.Joined();
        ASSERT_EQ(run.result.filesDone + run.result.filesPartial, 1) << log;
        EXPECT_EQ(log.find("the head of the file is lost"), std::string::npos) << log;
    }
}

}  // namespace

namespace {

// Whether a line names a byte range that overlaps [from, to).
bool NamesBytes(const CollectingSink& sink, uint64_t from, uint64_t to) {
    for (const auto& [text, colour] : sink.lines)
        for (size_t at = text.find("bytes "); at != std::string::npos; at = text.find("bytes ", at + 1)) {
            unsigned long long a = 0, b = 0;
            if (std::sscanf(text.c_str() + at, "bytes %llu-%llu", &a, &b) == 2 && a < to && b > from) return true;
        }
    return false;
}

// `file` with its movie header and bytes [from, to) zeroed, repaired as
// "damaged.mp4": no picture counts clean that is not one of `hashes`; where
// bytes were zeroed a line names them and every group whose key frame lies
// after them comes back.
RepairRun RepairZeroed(const TempDir& dir, Bytes file, uint64_t from, uint64_t to, const std::string& reference,
                       const std::vector<std::string>& hashes, const std::vector<Packet>& pictures) {
    ZeroMovieHeader(file);
    std::fill(file.begin() + long(from), file.begin() + long(to), 0);
    const std::string path = dir / "damaged.mp4", out = dir / "damaged_repaired.mp4";
    WriteAll(path, file);
    fs::remove(out);
    RepairRun run = RepairOne(path, reference, kRepairMp4);
    const std::string all = run.sink.Joined();
    EXPECT_TRUE(fs::exists(out)) << all;
    EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(out, hashes)) << all;
    if (from == to) return run;
    EXPECT_TRUE(NamesBytes(run.sink, from, to)) << all;
    size_t key = 0;
    while (key < pictures.size() && !(pictures[key].key && uint64_t(pictures[key].pos) >= to)) ++key;
    EXPECT_LT(key, pictures.size());
    const auto got = FrameHashes(out, false);
    for (size_t i = key; i < hashes.size(); ++i)
        EXPECT_NE(std::find(got.begin(), got.end(), hashes[i]), got.end()) << "picture " << i << "\n" << all;
    return run;
}

// Zeros over pictures and sound of ffmpeg's own layout, where the reference
// shows no padding: an unwritten cluster of 8 KiB, and a run from a
// picture's start over fifteen pictures, a key frame among them, and the
// sound between them. The zeros are named, no picture counts clean that is
// not as in the original, and the groups after them come back whole.
TEST(WalkLosses, ZerosAreNamedNotTakenForPadding) {
    TempDir dir;
    const Clip clip = With(kH264Mp4Sound, 150, Scene::Moving);
    const std::string original = MakeMediaClip(clip, dir.Str(), "original");
    const std::string reference = MakeMediaClip(With(clip, 40, Scene::Moving), dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto hashes = FrameHashes(original, false);
    const auto pictures = Packets(original, "v:0");
    ASSERT_EQ(hashes.size(), pictures.size());
    const uint64_t cluster = uint64_t(pictures[60].pos) / 8192 * 8192;
    // A picture right after sound frames, and one at least twelve pictures
    // on right after a picture: zeros from the first up to the second's
    // length field begin where sound ends and end where a length begins.
    const auto sound = Packets(original, "a:0");
    size_t first = 40, last = 0;
    auto afterSound = [&](size_t i) {
        return std::any_of(sound.begin(), sound.end(), [&](const Packet& a) { return a.pos + a.size == pictures[i].pos; });
    };
    while (first < 60 && !afterSound(first)) ++first;
    for (size_t j = first + 12; j < first + 30 && j < pictures.size() && last == 0; ++j)
        if (pictures[j - 1].pos + pictures[j - 1].size == pictures[j].pos) last = j;
    ASSERT_TRUE(first < 60 && last != 0) << "no such pictures";
    struct Row {
        const char* name;
        uint64_t from, to;
    };
    const Row rows[] = {
        {"an 8 KiB cluster", cluster, cluster + 8192},
        {"from sound to a picture's length", uint64_t(pictures[first].pos), uint64_t(pictures[last].pos)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_LT(row.to, uint64_t(pictures.back().pos));
        RepairZeroed(dir, ReadAll(original), row.from, row.to, reference, hashes, pictures);
    }
}

// A camera's layout that begins each chunk at an 8 KiB border, zeros
// between, and a reference of that layout. Undamaged, the zeros are padding:
// every picture and sound packet comes back, no line names a loss. One
// 8 KiB cluster zeroed where a picture lay: the zeros are named, no picture
// counts clean that is not as in the original, and the groups after it come
// back whole.
TEST(WalkLosses, PaddingTheReferenceShowsIsNoLoss) {
    TempDir dir;
    const Clip clip = With(kH264Mp4Sound, 150, Scene::Moving);
    const std::string plain = MakeMediaClip(clip, dir.Str(), "plain");
    const std::string plainReference = MakeMediaClip(With(clip, 40, Scene::Moving), dir.Str(), "plain_reference");
    ASSERT_FALSE(plain.empty() || plainReference.empty()) << "ffmpeg failed";
    const Bytes padded = PadChunks(ReadAll(plain), 8192);
    const Bytes paddedReference = PadChunks(ReadAll(plainReference), 8192);
    ASSERT_FALSE(padded.empty() || paddedReference.empty()) << "not ffmpeg's layout";
    const std::string original = dir / "original.mp4", reference = dir / "reference.mp4";
    WriteAll(original, padded);
    WriteAll(reference, paddedReference);
    const auto hashes = FrameHashes(original, false);
    ASSERT_EQ(hashes, FrameHashes(plain, false));
    const auto sound = FrameHashes(original, true);
    const auto pictures = Packets(original, "v:0");
    const uint64_t cluster = uint64_t(pictures[60].pos) / 8192 * 8192;
    {
        SCOPED_TRACE("undamaged");
        const RepairRun run = RepairZeroed(dir, padded, 0, 0, reference, hashes, pictures);
        const std::string all = run.sink.Joined();
        const std::string out = dir / "damaged_repaired.mp4";
        EXPECT_EQ(run.result.filesDone, 1) << all;
        EXPECT_EQ(FrameHashes(out, false), hashes) << all;
        EXPECT_EQ(run.result.cleanFrames, hashes.size()) << all;
        EXPECT_EQ(FrameHashes(out, true), sound) << all;
        EXPECT_TRUE(LossLines(run.sink).empty()) << all;
        EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    }
    SCOPED_TRACE("a cluster zeroed");
    RepairZeroed(dir, padded, cluster, cluster + 8192, reference, hashes, pictures);
}

}  // namespace
