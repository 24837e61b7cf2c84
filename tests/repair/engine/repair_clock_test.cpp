// The clock of a repair against the intact original's presentation times:
// variable frame rates, groups kept after a hole, losses whose time is
// estimated, and sound of every kind after a loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "bench/repair_trial_checks.h"
#include "fixtures/chunk_layout.h"
#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/mapped_file.h"
#include "media/reference_reader.h"
#include "media/text_format.h"
#include "repair/engine/order_count.h"
#include "repair/engine/picture_bounds.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

enum class Timing { Constant, Jittered, TenthDropped, HalfRate, Slowing };
enum class Sound { Aac, Pcm, MuLaw };
// PicturesAfterSound: the pictures from the first at or after `at` stored
// right after a picture shown later than it, sound between them, up to the
// next key frame.
// ZerosAfterFalseUnit: zeros over `lost` pictures from `at`; inside the picture
// before them, bytes that read as a key slice's unit reaching into the zeros.
// Inserted4MiB: 4 MiB of random bytes put in after the picture stored at about
// half the clip; nothing was lost.
enum class Damage { None, Zeros1MiB, Pictures, SoundIntoVideo, HalfSoundIntoVideo, KeyFrame, AacPackets, Garbage64K,
                    PicturesAfterSound, ZerosAfterFalseUnit, Inserted4MiB };

struct ClipSpec {
    bool hevc = false;
    Timing timing = Timing::Constant;
    Sound sound = Sound::Aac;
    int seconds = 8;
    std::string keys;     // -force_key_frames times; empty: every `gop` frames
    int gop = 30;
    bool bframes = true;
    bool growing = false;  // faded in from black: pictures grow tenfold and more
    uint32_t padTo = 0;    // every chunk moved to a border of this many bytes, zeros between
    bool secondChunks = false;  // sound in packets of a second, so chunks of a second of each track
    int videoKbps = 4000;
    // Black from this picture on (> 0), or up to it (< 0): pictures of a
    // hundred bytes beside large ones.
    int black = 0;
    const char* size = "640x360";
    bool fragmented = false;  // a fragment a second, each with its pictures, then its sound
    int chunkMs = 0;          // > 0: chunks of each track of about this long
    bool cues = false;  // a text cue of a drone's telemetry at every picture, behind its 16-bit length
    int orderBits = 0;  // H.265: bits of the order count a slice carries (0: the encoder's choice)
    int crf = 0;        // H.264 at this quality, the encoder's default preset, no grain (0: grainy, veryfast at a rate)
    bool oneHeader = false;  // with `fragmented`: both tracks' samples under one fragment header
};

struct ClockCase {
    const char* name;
    ClipSpec clip;
    Damage damage;
    int lost = 0;            // Damage::Pictures: pictures overwritten
    double slackFrames = 1;  // pictures after the loss may lie this far beyond the stated bound
    size_t at = 0;           // the picture (in file order) the damage starts at; 0: about the middle
    bool before = true;      // pictures stored before the damage are checked to keep their time
    double within = 0;       // > 0: every picture within this many frames of its time, whatever the bound
    bool keyKept = false;    // the damage took no key frame: every picture after it comes back
};

bool Mov(const ClipSpec& c) { return c.sound != Sound::Aac; }

// Pictures of the first five seconds at 30 fps, those after at 15.
constexpr int kHalfRateFrom = 150;
// Pictures that last longer and longer, as a camera's in failing light:
// 1/30 s, and 1/30000 s more each.
constexpr int kSlowingTicks = 3;

// 640x360 grainy moving pictures at 30 fps with noise for sound, interleaved as a camera writes them.
std::string MakeClip(const ClipSpec& c, const std::string& path, int seconds) {
    std::ostringstream cmd;
    if (c.cues)
        cmd << "i=0; while [ $i -lt " << seconds * 30 << " ]; do s=$((i*100/3)); e=$(((i+1)*100/3)); "
            << "printf '%d\\n00:00:%02d,%03d --> 00:00:%02d,%03d\\nSrtCnt:%d DiffTime:33ms 2024-05-01 12:00:%02d.%03d "
            << "[iso: 100] [shutter: 1/500.0] [fnum: 2.8] [ev: 0] [ct: 5500] [focal_len: 24.00] "
            << "[latitude: 22.5%04d] [longitude: 113.9%04d]\\n\\n' $((i+1)) $((s/1000)) $((s%1000)) $((e/1000)) "
            << "$((e%1000)) $i $((s/1000)) $((s%1000)) $((i*7%10000)) $((i*13%10000)); i=$((i+1)); done | ";
    const int rate = c.sound == Sound::MuLaw ? 8000 : 48000;
    // Pictures at half the rate last twice as long: the sound lasts as long as they do.
    const int frames = seconds * 30;
    const double soundSeconds =
        c.timing == Timing::HalfRate ? std::max(seconds, 5 + (seconds * 30 - kHalfRateFrom) / 15)
        : c.timing == Timing::Slowing ? (3000.0 * frames + kSlowingTicks / 2.0 * frames * frames) / 90000 + 0.1
                                      : seconds;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.3:seed=7:"
        << "sample_rate=" << rate << ":duration=" << soundSeconds << (c.secondChunks ? ",asetnsamples=n=" + std::to_string(rate) : "")
        << " -f lavfi -i 'testsrc=size=" << c.size << ":rate=30:duration="
        << seconds << (c.crf > 0 ? "" : c.growing ? ",noise=alls=40:allf=t" : ",noise=alls=10:allf=t");
    if (c.growing) cmd << ",fade=t=in:st=0:d=" << seconds;
    if (c.black > 0) cmd << ",fade=t=out:s=" << c.black << ":n=1";
    if (c.black < 0) cmd << ",fade=t=in:s=" << -c.black - 1 << ":n=1";
    // Frame durations around 1/30 s: 3250, 3250 and 2500 ticks of 90 kHz, so
    // the most common is not the mean; or every tenth frame left out.
    if (c.timing == Timing::Jittered) cmd << ",settb=1/90000,setpts=floor(N/3)*9000+mod(N\\,3)*3250";
    if (c.timing == Timing::TenthDropped) cmd << ",select=mod(n\\,10)";
    if (c.timing == Timing::HalfRate)
        cmd << ",settb=1/90000,setpts=if(lt(N\\," << kHalfRateFrom << ")\\,N*3000\\," << kHalfRateFrom * 3000
            << "+(N-" << kHalfRateFrom << ")*6000)";
    if (c.timing == Timing::Slowing) cmd << ",settb=1/90000,setpts=N*3000+floor(N*N*" << kSlowingTicks / 2.0 << ")";
    cmd << "'" << (c.cues ? " -f srt -i -" : "") << " -map 1:v -map 0:a" << (c.cues ? " -map 2:s -c:s mov_text" : "")
        << " -ac 1 -pix_fmt yuv420p -fps_mode passthrough -video_track_timescale 90000 ";
    cmd << (c.sound == Sound::Aac ? "-c:a aac -b:a 96k " : c.sound == Sound::Pcm ? "-c:a pcm_s16le " : "-c:a pcm_mulaw ");
    if (c.hevc) {
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -crf 26 -x265-params log-level=error:bframes="
            << (c.bframes ? 3 : 0) << ":keyint=" << c.gop << ":min-keyint=" << c.gop << ":scenecut=0"
            << (c.orderBits > 0 ? ":log2-max-poc-lsb=" + std::to_string(c.orderBits) : "") << " ";
    } else if (c.crf > 0) {
        cmd << "-c:v libx264 -crf " << c.crf << " -g " << c.gop << " ";
    } else {
        cmd << "-c:v libx264 -preset veryfast " << (c.growing ? "-crf 20 " : "-b:v " + std::to_string(c.videoKbps) + "k ") << "-bf " << (c.bframes ? 3 : 0);
        if (c.keys.empty())
            cmd << " -g " << c.gop << " -sc_threshold 0 ";
        else
            cmd << " -g 1000 -sc_threshold 0 -force_key_frames '" << c.keys << "' ";
    }
    if (c.fragmented)
        cmd << "-movflags +frag_keyframe+empty_moov" << (c.oneHeader ? "" : "+separate_moof") << " -frag_duration 1000000 ";
    if (c.chunkMs > 0) cmd << "-chunk_duration " << c.chunkMs * 1000 << " ";
    cmd << "-f " << (Mov(c) ? "mov" : "mp4") << " {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

using Packet = TimedPacket;

// Each of `original` found in `repaired` by its hash (each used once): how far its time moved.
std::vector<std::pair<const Packet*, double>> Moves(const std::vector<Packet>& original,
                                                    const std::vector<Packet>& repaired) {
    size_t missing = 0;
    return NearestMoves(original, repaired, missing);
}

// The output's video packets, those whose order counts the repair raised in
// their slice headers taking the hash of the original's packet they came
// from. The log names them ("order counts of the N pictures (frames F-G) in
// bytes X-Y raised by D (modulo R)"): the original's first N packets stored from X on,
// each matched, in order, to an output packet that lowered back by D is that
// packet byte for byte. Every other packet keeps its own hash; `raised`
// counts those matched, `named` those the log names.
std::vector<Packet> OutputVideo(const std::string& out, const Bytes& original, const std::vector<Packet>& video,
                                const std::string& log, size_t& raised, size_t& named) {
    std::vector<Packet> packets = PacketsOf(out, "v:0");
    raised = named = 0;
    const std::string line = "order counts of the ";
    if (log.find(line) == std::string::npos) return packets;
    const Bytes outBytes = ReadAll(out);
    TopBoxPlace moov;
    bool hevc = false;
    std::array<ParameterSetList, 3> sets;
    if (!FindTopLevelBox(outBytes.data(), outBytes.size(), mp4type::kMoov, moov) ||
        !VideoEntrySets(outBytes.data() + moov.offset, moov.size, hevc, sets))
        return packets;
    SliceOrderCounts counts(hevc, sets[hevc ? 1 : 0].entries, sets[hevc ? 2 : 1].entries);
    std::set<size_t> taken;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t n = std::stoul(log.substr(at + line.size()));
        const size_t byAt = log.find(" raised by ", at), rangeAt = log.find(" (modulo ", at);
        if (byAt == std::string::npos || rangeAt == std::string::npos) continue;
        // "... pictures (frames F-G) in bytes A-B raised by", or "... after byte A raised by".
        const size_t bytesAt = log.rfind(" in bytes ", byAt), byteAt = log.rfind(" after byte ", byAt);
        uint64_t from = 0;
        if (bytesAt != std::string::npos && bytesAt > at) from = std::stoull(log.substr(bytesAt + 10));
        else if (byteAt != std::string::npos && byteAt > at) from = std::stoull(log.substr(byteAt + 12));
        else continue;
        const uint32_t by = uint32_t(std::stoul(log.substr(byAt + 11))), range = uint32_t(std::stoul(log.substr(rangeAt + 9)));
        named += n;
        auto o = std::find_if(video.begin(), video.end(), [&](const Packet& p) { return uint64_t(p.pos) >= from; });
        size_t next = 0;
        std::vector<uint8_t> lowered;
        for (size_t k = 0; k < n && o != video.end(); ++k, ++o) {
            const auto stored = original.begin() + o->pos;
            for (size_t i = next; i < packets.size(); ++i) {
                const Packet& q = packets[i];
                if (taken.count(i) || std::abs(int64_t(q.size) - int64_t(o->size)) > 16 ||
                    !counts.RaiseSample(outBytes.data() + q.pos, q.size, 4, range - by, lowered) ||
                    lowered.size() != o->size || !std::equal(lowered.begin(), lowered.end(), stored))
                    continue;
                taken.insert(i);
                packets[i].hash = o->hash;
                next = i + 1;
                ++raised;
                break;
            }
        }
    }
    return packets;
}

// The largest "may be off by up to" of the log's lines: those of the first
// sound track's sound lost (`sound`), or all others; -1 if none. And the most
// that line says the sound after a loss may lie from the pictures (0 if none).
double StatedBound(const std::string& log, bool sound) {
    std::istringstream in(log);
    double largest = -1;
    for (std::string line; std::getline(in, line);) {
        const bool soundLine = line.find("sound track 1 ") != std::string::npos && line.find(" lost about ") != std::string::npos;
        const size_t at = line.find("may be off by up to ");
        if (soundLine == sound && at != std::string::npos) largest = std::max(largest, std::stod(line.substr(at + 20)));
    }
    return largest;
}
double StatedApart(const std::string& log) {
    const double apart = LargestAfter(log, " and may lie up to ", -1);
    return std::max(apart, 0.0);
}

// The seconds the sound-lost line of the first sound track states; -1 if none.
double SoundSecondsLost(const std::string& log) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("sound track 1 ");
        const size_t lost = line.find(" lost about ", at);
        if (at == std::string::npos || lost == std::string::npos) continue;
        return std::stod(line.substr(line.find(" (", lost) + 2));
    }
    return -1;
}

// Garbage over [from, to) of the file, or zeros.
void Overwrite(Bytes& file, uint64_t from, uint64_t to, bool zeros) {
    uint32_t x = 4242;
    for (uint64_t i = from; i < to && i < file.size(); ++i) {
        x = x * 1103515245u + 12345u;
        file[i] = zeros ? 0 : uint8_t(x >> 16);
    }
}

class ClockTest : public testing::TestWithParam<ClockCase> {};

// What follows a loss plays at its original time within the bound the log
// states (within a frame where none is stated), pictures and sound together;
// every group whose key frame is whole comes back; the sound lost is counted
// within the bound its line states, else to a packet.
TEST_P(ClockTest, WhatFollowsPlaysAtItsTime) {
    const ClockCase& c = GetParam();
    TempDir dir;
    const std::string ext = Mov(c.clip) ? ".mov" : ".mp4";
    const std::string original = MakeClip(c.clip, dir / ("original" + ext), c.clip.seconds);
    // A reference whose rate changes changes it at the same place.
    const std::string reference =
        MakeClip(c.clip, dir / ("reference" + ext), c.clip.timing == Timing::HalfRate ? c.clip.seconds : 3);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    for (const std::string& path : {original, reference})
        if (c.clip.padTo > 0) {
            const Bytes padded = PadChunks(ReadAll(path), c.clip.padTo);
            ASSERT_FALSE(padded.empty()) << "not ffmpeg's layout";
            WriteAll(path, padded);
        }
    const auto video = PacketsOf(original, "v:0");
    const auto sound = PacketsOf(original, "a:0");
    ASSERT_GT(video.size(), 60u);
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    // The damage, from the picture stored at about half the clip.
    const size_t half = video.size() / 2;
    uint64_t from = 0, to = 0;
    switch (c.damage) {
        case Damage::None: break;
        case Damage::Inserted4MiB: from = to = uint64_t(video[half].pos) + video[half].size; break;
        case Damage::Zeros1MiB:
            from = uint64_t(video[c.at > 0 ? c.at : half * 8 / 10].pos);
            to = from + (1 << 20);
            break;
        case Damage::Pictures:
            // `lost` pictures and the sound between them.
            from = uint64_t(video[c.at > 0 ? c.at : half].pos);
            to = uint64_t(video[(c.at > 0 ? c.at : half) + size_t(c.lost)].pos);
            break;
        case Damage::SoundIntoVideo: {
            // From the sound chunk after that picture into the middle of the next picture.
            const Packet& next = video[half + 1];
            auto s = std::find_if(sound.begin(), sound.end(), [&](const Packet& p) { return p.pos > video[half].pos; });
            ASSERT_TRUE(s != sound.end() && s->pos < next.pos) << "no sound between two pictures";
            from = uint64_t(s->pos);
            to = uint64_t(next.pos) + next.size / 2;
            break;
        }
        case Damage::HalfSoundIntoVideo: {
            // Zeros from half into the first run of sound after that picture
            // to half into the run of pictures after it.
            size_t k = c.at > 0 ? c.at : half;
            auto s = sound.end();
            for (; k + 1 < video.size(); ++k) {
                s = std::find_if(sound.begin(), sound.end(), [&](const Packet& p) { return p.pos > video[k].pos; });
                if (s != sound.end() && s->pos < video[k + 1].pos) break;
            }
            ASSERT_TRUE(k + 1 < video.size()) << "no sound between two pictures";
            uint64_t soundEnd = uint64_t(s->pos);
            for (auto t = s; t != sound.end() && t->pos < video[k + 1].pos; ++t) soundEnd = uint64_t(t->pos) + t->size;
            size_t v = k + 1;
            uint64_t videoEnd = uint64_t(video[v].pos);
            for (; v < video.size() && (v == k + 1 || uint64_t(video[v].pos) == videoEnd); ++v)
                videoEnd = uint64_t(video[v].pos) + video[v].size;
            from = (uint64_t(s->pos) + soundEnd) / 2;
            to = (uint64_t(video[k + 1].pos) + videoEnd) / 2;
            break;
        }
        case Damage::KeyFrame: {
            size_t k = half;
            while (k < video.size() && !video[k].key) ++k;
            ASSERT_LT(k + 1, video.size());
            from = uint64_t(video[k].pos);
            to = from + video[k].size;
            break;
        }
        case Damage::AacPackets: {
            // 48 packets of sound, the pictures between them whole.
            size_t s = 0;
            while (s < sound.size() && sound[s].pos < video[c.at > 0 ? c.at : half].pos) ++s;
            ASSERT_LT(s + 48, sound.size());
            for (size_t i = s; i < s + 48; ++i) Overwrite(damaged, uint64_t(sound[i].pos), sound[i].pos + sound[i].size, false);
            break;
        }
        case Damage::Garbage64K:
            from = uint64_t(video[half].pos) + video[half].size / 2;
            to = from + (64 << 10);
            break;
        case Damage::PicturesAfterSound: {
            size_t k = c.at;
            auto soundBetween = [&](size_t i) {
                return std::any_of(sound.begin(), sound.end(),
                                   [&](const Packet& p) { return p.pos > video[i - 1].pos && p.pos < video[i].pos; });
            };
            while (k < video.size() && !video[k].key && !(video[k - 1].t > video[k].t && soundBetween(k))) ++k;
            size_t key = k;
            while (key < video.size() && !video[key].key) ++key;
            ASSERT_TRUE(key < video.size() && key > k) << "no picture shown later, then sound, then the next";
            from = uint64_t(video[k].pos);
            to = uint64_t(video[key].pos);
            break;
        }
        case Damage::ZerosAfterFalseUnit: {
            from = uint64_t(video[c.at].pos);
            to = uint64_t(video[c.at + size_t(c.lost)].pos);
            // The key slice's unit of the first key frame: its header and slice header.
            const Packet& key = video.front();
            uint64_t unit = uint64_t(key.pos);
            while (unit + 4 < uint64_t(key.pos) + key.size && (damaged[unit + 4] & 0x1F) != 5)
                unit += 4 + ReadBE32(damaged.data() + unit);
            const Packet& before = video[c.at - 1];
            ASSERT_TRUE(unit + 20 < uint64_t(key.pos) + key.size && !before.key && before.size > 64);
            // In the middle of the picture before: a length that reaches 64 bytes into the zeros.
            const uint64_t q = uint64_t(before.pos) + before.size / 2;
            WriteBE32(damaged.data() + q, uint32_t(from + 64 - (q + 4)));
            std::copy(damaged.begin() + long(unit + 4), damaged.begin() + long(unit + 20), damaged.begin() + long(q + 4));
            break;
        }
    }
    Overwrite(damaged, from, to,
              c.damage == Damage::Zeros1MiB || c.damage == Damage::HalfSoundIntoVideo ||
                  c.damage == Damage::ZerosAfterFalseUnit);
    if (c.damage == Damage::Inserted4MiB) {
        Bytes noise(4 << 20);
        Overwrite(noise, 0, noise.size(), false);
        damaged.insert(damaged.begin() + long(from), noise.begin(), noise.end());
    }
    const std::string damagedPath = dir / ("damaged" + ext);
    WriteAll(damagedPath, damaged);

    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    const uint8_t mode = Mov(c.clip) ? kRepairMov : kRepairMp4;
    const RepairOutcome result = RunRepairJob(job, ListOf(mode, {damagedPath}), ListOf(mode, {reference}));
    const std::string log = sink.Joined();
    const std::string out = dir / ("damaged_repaired" + ext);
    ASSERT_EQ(result.filesDone + result.filesPartial, 1) << log;

    const double frame = double(video.back().t - video.front().t) / double(video.size() - 1);
    // The pictures' bound; the sound's, where its count is placed by them.
    const double stated = std::max(0.0, StatedBound(log, false));
    const double soundOwn = std::max(0.0, StatedBound(log, true)), soundStated = std::max(stated, soundOwn);
    const double countBound = soundOwn;
    // What bytes could hold whatever the pictures showed: as many as the
    // fewest bytes a picture takes fit in, and a frame. A bound drawn from
    // the original's byte rate holds for pictures like those alone.
    auto heldAtMost = [&](uint64_t bytes) {
        return double(MostPicturesIn(bytes, c.clip.hevc, 4)) * frame + frame;
    };
    if (c.damage == Damage::Inserted4MiB) {
        // Nothing was lost; the bound of what the bytes could have held is
        // no more than they hold at the fewest bytes a picture takes, with
        // the sound the walk lost beside them.
        EXPECT_EQ(log.find("video track lost about"), std::string::npos) << log;
        const double most = 1.02 * heldAtMost(4 << 20) + 2 * frame;
        EXPECT_LE(stated, most) << log;
        EXPECT_LE(LargestAfter(log, "pictures (0.00 to ", -1), most) << log;
        EXPECT_LE(LargestAfter(log, "pictures (0.00 or ", -1), most) << log;
    }
    if (c.damage == Damage::Pictures) {
        // A time estimated from the bytes lost is bounded by what they could
        // hold, with the sound the walk lost beside them.
        EXPECT_LE(stated, 1.02 * heldAtMost(to - from) + 2 * frame) << log;
    }
    if (c.clip.timing == Timing::Jittered) {
        EXPECT_NE(log.find("frame rate varies"), std::string::npos) << log;
    }

    // Pictures whose counts were raised after a loss: each named, and found.
    size_t raised = 0, named = 0;
    const auto outPackets = OutputVideo(out, ReadAll(original), video, log, raised, named);
    EXPECT_EQ(raised, named) << "pictures whose slice headers were changed not found\n" << log;

    // Pictures: those after the damage at their time, within the bound.
    const auto origPictures = PicturesOf(original);
    const auto outPictures = PicturesOf(out);
    // Pictures that look alike (black ones) do not tell which is which: their
    // stored packets, which differ, tell how far each moved.
    std::multiset<std::string> looks;
    for (const Packet& p : origPictures) looks.insert(p.hash);
    std::map<long long, double> packetMoves;
    for (const auto& [p, move] : Moves(video, outPackets)) packetMoves[std::llround(p->t * 1000)] = move;
    // Every picture written is shown at a time of its own: two at one time
    // make a player doubt every time after them.
    std::set<long long> shownAt;
    size_t twice = 0;
    for (const Packet& p : outPackets) twice += shownAt.insert(std::llround(p.t * 1e5)).second ? 0 : 1;
    EXPECT_EQ(twice, 0u) << "pictures written at a time another picture has\n" << log;
    // Every picture stored before the damage is written, as the damaged file holds it.
    std::multiset<std::string> written;
    for (const Packet& p : outPackets) written.insert(p.hash);
    size_t unwritten = 0;
    for (const Packet& p : video) {
        if (uint64_t(p.pos) + p.size > from) break;
        std::string hash = Md5Hex(Bytes(damaged.begin() + p.pos, damaged.begin() + p.pos + p.size));
        std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        const auto it = written.find("MD5:" + hash);
        if (it == written.end()) ++unwritten;
        else written.erase(it);
    }
    EXPECT_EQ(unwritten, 0u) << "pictures stored before the damage not written\n" << log;
    std::vector<std::pair<const Packet*, double>> pictureMoves;
    for (const auto& [p, move] : Moves(origPictures, outPictures))
        if (looks.count(p->hash) == 1) pictureMoves.push_back({p, move});
    for (const Packet& p : origPictures)
        if (const auto it = packetMoves.find(std::llround(p.t * 1000)); looks.count(p.hash) > 1 && it != packetMoves.end())
            pictureMoves.push_back({&p, it->second});
    double lossTime = 1e9;
    for (const Packet& p : video)
        if (uint64_t(p.pos) + p.size > from && uint64_t(p.pos) < to) lossTime = std::min(lossTime, p.t);
    if (c.damage == Damage::None || c.damage == Damage::AacPackets || c.damage == Damage::Inserted4MiB) lossTime = -1;
    double pictureMove = 0, worstPicture = 0;
    size_t after = 0, far = 0;
    for (const auto& [p, move] : pictureMoves) {
        if (p->t <= lossTime) continue;
        ++after;
        pictureMove += move;
        worstPicture = std::max(worstPicture, std::abs(move));
        if (std::abs(move) > stated + c.slackFrames * frame + 0.002) ++far;
    }
    EXPECT_GT(after, 0u) << log;
    EXPECT_EQ(far, 0u) << after << " pictures after the loss, stated bound " << stated << ", worst " << worstPicture
                       << "\n" << log;
    if (c.within > 0) {
        EXPECT_LE(worstPicture, c.within * frame + 0.002) << "the sound beside the pictures places them\n" << log;
    }
    if (after > 0) pictureMove /= double(after);
    // Pictures stored before the loss, whole, at their time (within a frame:
    // one shown after pictures lost may move up by one).
    std::set<double> storedBefore;
    for (const Packet& p : video)
        if (uint64_t(p.pos) + p.size <= from) storedBefore.insert(std::round(p.t * 1000));
    size_t before = 0, moved = 0;
    std::string movedAt;
    for (const auto& [p, move] : pictureMoves) {
        if (!c.before || lossTime < 0 || !storedBefore.count(std::round(p->t * 1000))) continue;
        ++before;
        if (std::abs(move) <= frame + 0.002) continue;
        ++moved;
        movedAt += Format(" %.3f s by %+.3f s;", p->t, move);
    }
    EXPECT_EQ(moved, 0u) << before << " pictures before the loss at " << lossTime << " s, moved:" << movedAt << "\n"
                         << log;
    // The output lasts as long as the original, within the bound.
    if (!outPictures.empty()) {
        EXPECT_LE(std::abs(outPictures.back().t - origPictures.back().t), stated + c.slackFrames * frame + 0.002)
            << "the output lasts " << outPictures.back().t << " s, the original " << origPictures.back().t << " s\n"
            << log;
    }

    // Every group whose key frame lies whole after the damage comes back;
    // the pictures dropped are those of the group whose key frame it took.
    std::multiset<std::string> outVideo;
    for (const Packet& p : outPackets) outVideo.insert(p.hash);
    bool whole = false;
    size_t missing = 0, ownMissing = 0;
    for (const Packet& p : video) {
        if (uint64_t(p.pos) < to) continue;
        whole = whole || p.key;
        const auto it = outVideo.find(p.hash);
        if (it != outVideo.end()) outVideo.erase(it);
        else ++(whole ? missing : ownMissing);
    }
    EXPECT_EQ(missing, 0u) << "pictures of whole groups after the damage left out\n" << log;
    const std::string droppedLine = " frames of a group that lost its key frame dropped";
    const size_t dropped = log.find(droppedLine) == std::string::npos
                               ? 0
                               : std::stoul(log.substr(log.rfind(": ", log.find(droppedLine)) + 2));
    EXPECT_EQ(dropped, ownMissing) << log;
    if (c.keyKept) {
        EXPECT_EQ(ownMissing, 0u) << "pictures of a group whose key frame is whole left out\n" << log;
    }

    // Sound after the damage: at its time and with the pictures.
    const auto outSound = PacketsOf(out, "a:0");
    ASSERT_FALSE(outSound.empty()) << log;
    double soundMove = 0, lostSeconds = 0, keptSeconds = 0, worstSound = 0, countedSeconds = -1;
    size_t soundAfter = 0, soundFar = 0;
    if (c.clip.sound == Sound::Aac) {
        const double aacFrame = 1024.0 / 48000;
        const auto moves = Moves(sound, outSound);
        std::set<const Packet*> found;
        for (const auto& [p, move] : moves) {
            found.insert(p);
            if (uint64_t(p->pos) < to) continue;
            ++soundAfter;
            soundMove += move;
            worstSound = std::max(worstSound, std::abs(move));
            if (std::abs(move) > soundStated + aacFrame + 0.002) ++soundFar;
        }
        if (c.damage == Damage::KeyFrame) {
            // Every packet out is one of the original's, and all those
            // stored before the damaged picture are out.
            std::multiset<std::string> stored;
            for (const Packet& p : sound) stored.insert(p.hash);
            for (const Packet& p : outSound) EXPECT_TRUE(stored.count(p.hash)) << "packet at " << p.t << " s\n" << log;
            for (const Packet& p : sound) {
                if (uint64_t(p.pos) + p.size <= from) {
                    EXPECT_TRUE(found.count(&p)) << "packet at " << p.pos << "\n" << log;
                }
            }
        }
        // Every packet lost lies in a range a line names, or among the bytes
        // a line counts past those it lists.
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const trial::LogFacts facts = trial::ReadLog(lines, damagedPath);
        uint64_t unlisted = facts.unlistedBytes;
        size_t unnamed = 0;
        for (const Packet& p : sound) {
            if (found.count(&p) || trial::Overlaps(facts.named, uint64_t(p.pos), uint64_t(p.pos) + p.size)) continue;
            if (unlisted >= p.size) unlisted -= p.size;
            else ++unnamed;
        }
        EXPECT_EQ(unnamed, 0u) << "sound packets lost in no named range\n" << log;
        const double lostFrames = double(sound.size() - found.size());
        lostSeconds = lostFrames * aacFrame;
        const double counted = std::max(0.0, LargestAfter(log, "(mp4a) lost about ", -1));
        countedSeconds = counted * aacFrame;
        // Within the bound its line states, else to a packet: the sound after
        // a gap keeps its place to a frame fewer.
        EXPECT_LE(std::abs(counted - lostFrames), std::max(1.0, countBound / aacFrame) + 1e-6)
            << counted << " frames counted for " << lostFrames << "\n" << log;
    } else {
        // Blocks of fixed-size sound: found by their bytes in the original.
        const Bytes orig = ReadAll(original);
        const Bytes outBytes = ReadAll(out);
        const double rate = c.clip.sound == Sound::Pcm ? 48000 * 2 : 8000;
        const Packet* first = &sound.front();
        double chunk = 0;
        uint64_t lastFound = 0;
        for (const Packet& p : sound) chunk = std::max(chunk, p.size / rate);
        size_t silent = 0;
        for (const Packet& p : outSound) {
            // Silence put in for sound lost is no block of the original.
            const auto block = outBytes.begin() + p.pos;
            if (p.size < 64 || std::all_of(block, block + 64, [&](uint8_t b) { return b == *block; })) {
                ++silent;
                continue;
            }
            keptSeconds += p.size / rate;
            // Blocks come in the original's order: looked for from the last one found.
            auto at = std::search(orig.begin() + long(lastFound), orig.end(), outBytes.begin() + p.pos,
                                  outBytes.begin() + p.pos + 64);
            if (at == orig.end())
                at = std::search(orig.begin(), orig.end(), outBytes.begin() + p.pos, outBytes.begin() + p.pos + 64);
            ASSERT_TRUE(at != orig.end()) << "a block of sound not in the original at " << p.t << " s\n" << log;
            lastFound = uint64_t(at - orig.begin());
            const uint64_t pos = uint64_t(at - orig.begin());
            const Packet* s = first;
            for (const Packet& q : sound)
                if (uint64_t(q.pos) <= pos) s = &q;
            const double t = s->t + double(pos - uint64_t(s->pos)) / rate;
            if (pos < to) continue;
            ++soundAfter;
            soundMove += p.t - t;
            worstSound = std::max(worstSound, std::abs(p.t - t));
            if (std::abs(p.t - t) > soundStated + chunk + 0.002) ++soundFar;
        }
        // Silence written is bytes the original did not hold: a line tells it
        // (in place of sound lost, or where the file's own times leave a gap).
        EXPECT_EQ(silent > 0, log.find(" of silence written ") != std::string::npos)
            << silent << " blocks of silence\n" << log;
        double total = 0;
        for (const Packet& p : sound) total += p.size / rate;
        lostSeconds = total - keptSeconds;
        const double counted = std::max(0.0, SoundSecondsLost(log));
        countedSeconds = counted;
        EXPECT_LE(std::abs(counted - lostSeconds), std::max(chunk, countBound) + 0.001)
            << counted << " s counted for " << lostSeconds << "\n" << log;
    }
    // The measures, for the test's XML report.
    RecordProperty("measured", Format("bound %.3f s, sound %.3f s; pictures after: worst %.3f s, mean %+.3f s; sound after: worst "
                                      "%.3f s, mean %+.3f s; sound lost %.3f s, counted %.3f s",
                                      stated, soundOwn, worstPicture, pictureMove, worstSound,
                                      soundAfter ? soundMove / double(soundAfter) : 0.0, lostSeconds, countedSeconds));
    EXPECT_EQ(soundFar, 0u) << soundAfter << " sound packets after the loss, stated bound " << stated << "\n" << log;
    // The sound stored after the damage against the pictures stored after
    // it, by their packets: pictures decoded after a loss inside a group
    // differ from the original's, so few of them are found by what they show.
    double storedMove = 0;
    size_t storedAfter = 0;
    for (const auto& [p, move] : Moves(video, outPackets))
        if (uint64_t(p->pos) >= to) storedMove += move, ++storedAfter;
    if (soundAfter > 0 && storedAfter > 0) {
        storedMove /= double(storedAfter);
        EXPECT_LE(std::abs(soundMove / double(soundAfter) - storedMove), std::max(frame, StatedApart(log)) + 0.002)
            << "pictures moved " << storedMove << " s, sound " << soundMove / double(soundAfter) << " s\n" << log;
    }
}

const char* kUnequalKeys = "0,1,1.4,2.5,3.3,4.1,4.5,5.6,6.2,7.1,7.5";
// Groups of 12, 31, 18, 25 and 14 frames at 30 fps, over and over.
const char* kGroups12to31 = "expr:eq(n,0)+eq(mod(n,100),12)+eq(mod(n,100),43)+eq(mod(n,100),61)+eq(mod(n,100),86)+eq(mod(n,100),0)";

// Groups of 25 frames for 2.5 s, then of 35.
const char* kGroups25Then35 = "expr:eq(n,0)+lt(n,75)*eq(mod(n,25),0)+gte(n,75)*eq(mod(n-75,35),0)";

const ClockCase kClockCases[] = {
    {"VariableRateH265", {true, Timing::Jittered, Sound::Aac, 10, "", 30, false}, Damage::None, 0, 2},
    {"TenthFrameDropped", {false, Timing::TenthDropped, Sound::Aac, 6, "", 27, false}, Damage::None, 0, 2},
    // Groups of 29 with a key frame at 297, zeros from picture 269 over it.
    {"PcmMovZeros", {false, Timing::Constant, Sound::Pcm, 14, "expr:eq(n,0)+eq(mod(n,29),7)", 29, true},
     Damage::Zeros1MiB, 0, 1, 269, false},
    {"UnequalGroupsZeros", {false, Timing::Constant, Sound::Aac, 8, kUnequalKeys}, Damage::Zeros1MiB},
    {"Growing10Lost", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, true}, Damage::Pictures, 10},
    {"Growing30Lost", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, true}, Damage::Pictures, 30},
    {"Groups12to31Lost10", {false, Timing::Constant, Sound::Aac, 7, kGroups12to31}, Damage::Pictures, 10},
    {"Groups12to31Lost20", {false, Timing::Constant, Sound::Aac, 7, kGroups12to31}, Damage::Pictures, 20},
    {"Padded8KLost20", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 8192}, Damage::Pictures, 20},
    // 48 AAC packets over random bytes in the padded layout: each garbled
    // chunk of sound is skipped up to the next border, between pictures
    // whose counts go on: no picture is told lost.
    {"Padded8KAacPacketsRandom", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 8192}, Damage::AacPackets},
    // Fifteen pictures inside a second's chunk of pictures, groups of unequal length.
    {"PcmSecondChunksLost15", {false, Timing::Constant, Sound::Pcm, 5, kUnequalKeys, 30, false, false, 0, true, 800},
     Damage::Pictures, 15, 1, 100},
    {"SoundIntoVideo", {false, Timing::Constant, Sound::Aac, 6, "", 60}, Damage::SoundIntoVideo},
    // Zeros from half into a run of sound to half into the pictures after it.
    {"HalfSoundIntoVideo", {false, Timing::Constant, Sound::Aac, 6, "", 60}, Damage::HalfSoundIntoVideo},
    {"PcmMovHalfSoundIntoVideo", {false, Timing::Constant, Sound::Pcm, 6, "", 30, true}, Damage::HalfSoundIntoVideo},
    // The same in chunks of a quarter of a second: a dozen sound frames, eight pictures.
    {"HalfSoundIntoVideoQuarterChunks",
     {false, Timing::Constant, Sound::Aac, 6, "", 60, true, false, 0, false, 4000, 0, "640x360", false, 250},
     Damage::HalfSoundIntoVideo},
    {"QuarterChunksLost20",
     {false, Timing::Constant, Sound::Aac, 6, "", 60, true, false, 0, false, 4000, 0, "640x360", false, 250},
     Damage::Pictures, 20},
    {"PcmMovHalfSoundIntoVideoQuarterChunks",
     {false, Timing::Constant, Sound::Pcm, 8, "", 30, true, false, 0, false, 4000, 0, "640x360", false, 250},
     Damage::HalfSoundIntoVideo},
    {"KeyFrameLost", {false, Timing::Constant, Sound::Aac, 6, "", 30}, Damage::KeyFrame},
    {"AacPacketsRandom", {false, Timing::Constant, Sound::Aac, 8, "", 60}, Damage::AacPackets},
    // The same two in one long group, as an encoder writes by default: the
    // order counts tell the pictures lost, and the sound keeps its place by them.
    {"HalfSoundIntoVideoLongGroup", {false, Timing::Constant, Sound::Aac, 6, "", 250}, Damage::HalfSoundIntoVideo},
    {"AacPacketsRandomLongGroup", {false, Timing::Constant, Sound::Aac, 8, "", 250}, Damage::AacPackets},
    // Groups of 250 at the encoder's default preset and quality (small
    // pictures): the zeros end inside the picture after the sound, and the
    // bytes up to the next picture read as a chunk of sound alone; the frame
    // numbers after it tell the picture lost with it, and the sound keeps
    // its place beside the pictures.
    {"DefaultsHalfSoundIntoPicture",
     {false, Timing::Constant, Sound::Aac, 10, "", 250, true, false, 0, false, 4000, 0, "640x360", false, 0, false, 0, 23},
     Damage::HalfSoundIntoVideo, 0, 1, 45},
    // Zeros from half into a run of sound to half into the picture after it,
    // at 1500 kbps and at the defaults: the bytes up to the next picture read
    // as a chunk of sound alone, and the picture lost with them may be one no
    // other refers to, which leaves the frame numbers as they were; the order
    // counts after it tell it, and nothing where none was lost.
    {"Grainy1500HalfSoundIntoPicture40", {false, Timing::Constant, Sound::Aac, 6, "", 60, true, false, 0, false, 1500},
     Damage::HalfSoundIntoVideo, 0, 1, 40, true, 1},
    {"Grainy1500HalfSoundIntoBPicture", {false, Timing::Constant, Sound::Aac, 6, "", 60, true, false, 0, false, 1500},
     Damage::HalfSoundIntoVideo, 0, 1, 42, true, 1},
    {"DefaultsHalfSoundIntoBPicture",
     {false, Timing::Constant, Sound::Aac, 10, "", 250, true, false, 0, false, 4000, 0, "640x360", false, 0, false, 0, 23},
     Damage::HalfSoundIntoVideo, 0, 1, 10, true, 1},
    {"HalfSoundIntoPictureH265", {true, Timing::Constant, Sound::Aac, 6, "", 60, true}, Damage::HalfSoundIntoVideo, 0, 1, 42,
     true, 1},
    // 48 of the 470 AAC packets of a 10 s clip at the defaults over random bytes.
    {"DefaultsAacPacketsRandom",
     {false, Timing::Constant, Sound::Aac, 10, "", 250, true, false, 0, false, 4000, 0, "640x360", false, 0, false, 0, 23},
     Damage::AacPackets},
    // Chunks of a quarter of a second (a dozen sound packets, eight
    // pictures) at 300-800 kbps, 48 of the 470 AAC packets over random
    // bytes: each garbled chunk ends at the picture whose slice continues
    // the stream, and the pictures between come back at their time.
    {"QuarterChunksAacPacketsRandom300",
     {false, Timing::Constant, Sound::Aac, 10, "", 60, true, false, 0, false, 300, 0, "640x360", false, 250},
     Damage::AacPackets, 0, 1, 0, true, 1},
    {"QuarterChunksAacPacketsRandom500",
     {false, Timing::Constant, Sound::Aac, 10, "", 60, true, false, 0, false, 500, 0, "640x360", false, 250},
     Damage::AacPackets, 0, 1, 0, true, 1},
    {"QuarterChunksAacPacketsRandom800",
     {false, Timing::Constant, Sound::Aac, 10, "", 60, true, false, 0, false, 800, 0, "640x360", false, 250},
     Damage::AacPackets, 0, 1, 0, true, 1},
    {"MuLawGarbage", {false, Timing::Constant, Sound::MuLaw, 6, "", 30, false}, Damage::Garbage64K},
    {"PcmGarbage", {false, Timing::Constant, Sound::Pcm, 6, "", 30, false}, Damage::Garbage64K},
    // 1 MiB of zeros from 45 % of the pictures.
    {"PcmMovZerosAt45", {false, Timing::Constant, Sound::Pcm, 14, "", 30, true}, Damage::Zeros1MiB, 0, 1, 189},
    // G.711 in chunks of a second, one of them among twenty pictures lost.
    {"MuLawFragmentedLost20", {false, Timing::Constant, Sound::MuLaw, 8, "", 30, false, false, 0, false, 4000, 0, "640x360", true},
     Damage::Pictures, 20, 1, 125},
    // 30 fps for five seconds, then 15: the pictures follow the sound beside them.
    {"HalfRate", {false, Timing::HalfRate, Sound::Aac, 8, "", 30, false}, Damage::None, 0, 2, 0, true, 2},
    {"HalfRateLost20Late", {false, Timing::HalfRate, Sound::Aac, 8, "", 30, false}, Damage::Pictures, 20, 2, 185},
    // 25 lost at 30 fps, where the pictures before the loss shrink from twice
    // the size of those it took: the pictures next to it tell their size.
    {"HalfRateLost25Early", {false, Timing::HalfRate, Sound::Aac, 8, "", 30, false}, Damage::Pictures, 25, 2, 60},
    // Pictures that grow 1.6 s longer than the reference's mean over 12 s.
    {"SlowingRate", {false, Timing::Slowing, Sound::Aac, 12, "", 30, false, false, 0, false, 4000, 0, "160x120"},
     Damage::None, 0, 2, 0, true, 2},
    // Right after the first key frame: 75 pictures lost, those after black
    // (a hundred bytes each), or those before and in the loss black. No
    // sound before the loss tells the time lost: the count holds within its bound.
    {"BlackAfterFirstKeyLost75", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 76},
     Damage::Pictures, 75, 1, 1},
    {"BlackBeforeFirstKeyLost75", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, -76},
     Damage::Pictures, 75, 1, 1},
    // The key frame stored right before the zeros, its group lost after
    // them, and the pictures after them of a group whose key frame they took:
    // those are left out, so that the key frame keeps its time.
    {"PcmMovZerosKeyBeforeLoss", {false, Timing::Constant, Sound::Pcm, 14, "expr:eq(n,0)+eq(mod(n,29),7)", 29, true},
     Damage::Zeros1MiB, 0, 1, 269},
    // Groups of 25 that change to 35 after three of them: the loss's count
    // is not made a whole group of 25, and the pictures after it of a group
    // whose key frame it took are left out by their order counts.
    {"Groups25Then35Lost35", {false, Timing::Constant, Sound::Aac, 7, kGroups25Then35}, Damage::Pictures, 35},
    {"Groups25Then35Lost12", {false, Timing::Constant, Sound::Aac, 7, kGroups25Then35}, Damage::Pictures, 12},
    // A picture shown after the B-frames stored after it, then sound, then
    // those B-frames lost up to a key frame: it keeps its time.
    {"PictureBeforeLossAfterSound", {false, Timing::Constant, Sound::Aac, 6, "", 30}, Damage::PicturesAfterSound, 0, 1, 84},
    // A cue at every picture behind its 16-bit length (a drone's telemetry):
    // zeros read as empty cues, and a false unit inside the picture before
    // the zeros reaches into them.
    {"CuesZerosAfterFalseUnit", {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", false, 0, true},
     Damage::ZerosAfterFalseUnit, 10, 1, 64},
    // G.711 in fragments of a second, key frames four times the other
    // pictures, 20 pictures lost across a fragment's border: the fragment
    // headers left whole count the pictures and state the time.
    {"MuLawFragmentsLost20AcrossBorder", {false, Timing::Constant, Sound::MuLaw, 8, "", 30, false, false, 0, false, 500, 0, "640x360", true},
     Damage::Pictures, 20, 1, 142},
    // AAC in fragments of a second, the first picture lasting the encoder's
    // priming longer than the rest, as the muxer writes it: the fragment
    // headers state every picture's time, whole and after 20 lost.
    {"AacFragments", {false, Timing::Constant, Sound::Aac, 8, "", 30, false, false, 0, false, 4000, 0, "640x360", true},
     Damage::None, 0, 1, 0, true, 0.1},
    {"AacFragmentsLost20", {false, Timing::Constant, Sound::Aac, 8, "", 30, false, false, 0, false, 4000, 0, "640x360", true},
     Damage::Pictures, 20, 1, 0, true, 0.1},
    // Random bytes over pictures 40-69 in decoding order (B-frames, groups of
    // unequal length, a key frame among them) and the sound between them:
    // the pictures lost are larger than any beside them, and nothing left
    // tells the time of the sound lost with them: its count holds within its bound.
    {"BFramesUnequalGroupsRandom", {false, Timing::Constant, Sound::Aac, 6, kUnequalKeys}, Damage::Pictures, 30, 1, 40},
    // 80 pictures lost inside a group of 300 whose key frame is kept: their
    // order counts go round the count range, so the 40 pictures after them
    // read below those before; kept, their counts raised in their slice
    // headers so that a decoder shows them after those.
    {"LongGroupLost80", {false, Timing::Constant, Sound::Aac, 8, "", 300}, Damage::Pictures, 80, 1, 0, true, 0, true},
    // The same on H.265 with counts of 6 bits, 56 pictures lost: the sound
    // lost with them is told by the pictures' estimate, within its bound.
    {"LongGroupLost56H265",
     {true, Timing::Constant, Sound::Aac, 8, "", 300, true, false, 0, false, 4000, 0, "640x360", false, 0, false, 6},
     Damage::Pictures, 56, 1, 0, true, 0, true},
    // AAC in fragments of a second at the encoder's defaults (B-frames),
    // both tracks under one fragment header or each under its own, and
    // without B-frames under one header: the first picture is shown its
    // composition offset after its decoding and the first sound packet
    // lasts the longer, as the first header states; whole, and 20 lost.
    {"AacFragmentsDefaultsOneHeader",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23, true},
     Damage::None, 0, 1, 0, true, 0.1},
    {"AacFragmentsDefaults",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23},
     Damage::None, 0, 1, 0, true, 0.1},
    {"AacFragmentsNoBFramesOneHeader",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, false, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 0, true},
     Damage::None, 0, 1, 0, true, 0.1},
    {"AacFragmentsDefaultsOneHeaderLost20",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23, true},
     Damage::Pictures, 20, 1, 0, true, 0.1},
    {"AacFragmentsDefaultsLost20",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23},
     Damage::Pictures, 20, 1, 0, true, 0.1},
    // The same with G.711 in the sound's place: the pictures start as late
    // as the first header states, and the first sound packet lasts as long.
    {"MuLawFragmentsDefaultsOneHeader",
     {false, Timing::Constant, Sound::MuLaw, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23, true},
     Damage::None, 0, 1, 0, true, 0.1},
    {"MuLawFragmentsDefaultsLost20",
     {false, Timing::Constant, Sound::MuLaw, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", true, 0, false, 0, 23},
     Damage::Pictures, 20, 1, 0, true, 0.1},
    // 4 MiB of random bytes put into a whole clip of small pictures (x265 at
    // its quality default, x264 at its defaults): nothing lost, and the bound
    // of what those bytes could have held no longer than they play at the
    // file's lowest byte rate.
    {"Inserted4MiBH265", {true, Timing::Constant, Sound::Aac, 6, "", 30, true}, Damage::Inserted4MiB, 0, 1, 0, true, 1, true},
    {"Inserted4MiBH264",
     {false, Timing::Constant, Sound::Aac, 6, "", 30, true, false, 0, false, 4000, 0, "640x360", false, 0, false, 0, 23},
     Damage::Inserted4MiB, 0, 1, 0, true, 1, true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, ClockTest, testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

