#pragma once
// The card trial's cards, made from a seed alone: recordings encoded by
// ffmpeg from a table of encoder set-ups (x264 and x265 presets, CABAC or
// CAVLC, B-frames, open groups, forced key pictures, keying by time with a
// dropped picture, sets before every key picture or once, the encoder's SEI
// kept or dropped), of one group to a few minutes, put on a FAT32 card with
// mtools back to back, some deleted (the tables zeroed), some with their
// movie header or every box header zeroed, two written at once in runs, one
// overwritten in part by random bytes, a photo or another recording's head.
// Each card is scanned, loaded and exported by the camera task engine as
// camsalv runs a task, by the fast and the deep method, and the exports are
// set against the truth:
//   one export       every recording found lies in exactly one export
//   joined           no export holds pictures of two recordings
//   cut short        no "File cut short" line for a recording whose bytes are all on the card
//   another file's bytes  no byte of one file (sampled) in an export of another
//   picture not named     every picture not exported as recorded is named
//   top class        a file whole on the card in one piece, with its header, is exact and in the top class
//   card written     the card is never written
// Pictures are judged by framemd5 at their presentation times (in file order
// for raw streams, which carry no times).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera/engine/camera_task_engine.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "platform/message_target.h"

namespace camtrial {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- the card's description ----

// How a recording's encoder works.
struct Setup {
    bool hevc = false;
    const char* preset = "veryfast";
    int cabac = 1;  // H.264 only
    int bFrames = 0;
    bool openGop = false;
    int gop = 25;
    bool forcedKeys = false;  // key pictures forced every 4 s besides the interval (IDR for x264)
    int dropped = -1;         // keyed every second by time, this picture dropped (-1: keyed by count)
    bool setsEveryKey = false;
    bool seiKept = true;
    int width = 160, height = 120, rate = 25;
};

// How a recording lies on the card.
enum class Fate { Live, Deleted, MoovZeroed, Headerless };
enum class OverSource { Zeros, Random, Photo, OtherHead };

struct Recording {
    Setup setup;
    double seconds = 1;
    bool sound = true;
    Fate fate = Fate::Live;
    bool interleaved = false;  // written at once with the next interleaved one
};

struct Overwrite {
    int target = -1;  // recording
    double at = 0.5;  // of its file
    uint64_t bytes = 0;
    OverSource source = OverSource::Random;
    int other = -1;  // OtherHead: that recording's head
};

struct Card {
    uint64_t seed = 0;
    bool hevc = false;
    uint64_t run = 128 << 10;  // of interleaved recordings
    std::vector<Recording> recordings;
    Overwrite overwrite;  // target -1: none
    std::string what;
};

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

inline std::string SetupText(const Setup& s) {
    std::string t = Format("%s %s %dx%d %d fps", s.hevc ? "x265" : "x264", s.preset, s.width, s.height, s.rate);
    if (!s.hevc) t += s.cabac ? " CABAC" : " CAVLC";
    t += Format(", %d B-frames", s.bFrames);
    if (s.dropped >= 0) t += Format(", keyed every second, picture %d dropped", s.dropped);
    else t += Format(", groups of %d%s", s.gop, s.openGop ? " open" : "");
    if (s.dropped >= 0 && s.openGop) t += ", open";
    if (s.forcedKeys) t += ", keys forced every 4 s";
    t += s.setsEveryKey ? ", sets before every key" : ", sets once";
    t += s.seiKept ? ", encoder SEI" : ", no SEI";
    return t;
}

inline const char* FateName(Fate f) {
    static const char* kNames[] = {"live", "deleted", "moov zeroed", "headers zeroed"};
    return kNames[int(f)];
}

// The card of a seed; the same seed gives the same card.
inline Card Generate(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto chance = [&](double p) { return double(rng() % 1000000) / 1e6 < p; };
    Card c;
    c.seed = seed;
    c.hevc = chance(0.35);
    static const uint64_t kRuns[] = {32 << 10, 128 << 10};
    c.run = kRuns[pick(2)];
    const int n = 1 + pick(4);
    for (int k = 0; k < n; ++k) {
        Recording r;
        Setup& s = r.setup;
        s.hevc = c.hevc;
        if (s.hevc) {
            static const char* kPresets[] = {"ultrafast", "superfast", "veryfast"};
            s.preset = kPresets[pick(3)];
            s.openGop = chance(0.5);
        } else {
            static const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "medium"};
            s.preset = kPresets[pick(4)];
            s.cabac = pick(2);
            s.openGop = chance(0.25);
        }
        static const int kB[] = {0, 0, 2, 3};
        s.bFrames = kB[pick(4)];
        s.rate = chance(0.7) ? 25 : 30;
        static const int kGroups[] = {12, 25, 30, 50};
        s.gop = kGroups[pick(4)];
        if (chance(0.2)) s.forcedKeys = true;
        s.setsEveryKey = chance(0.5);
        s.seiKept = chance(0.6);
        if (chance(0.15)) s.width = 320, s.height = 240;
        // Lengths: one group, a few seconds, or now and then minutes.
        const int length = pick(20);
        const double group = double(s.gop) / s.rate;
        r.seconds = length < 2 ? group : length < 19 ? double(2 + pick(6)) : double(60 + pick(61));
        if (r.seconds > 30) s.width = 160, s.height = 120, s.preset = "ultrafast";
        if (chance(0.2) && r.seconds >= 3) s.dropped = s.rate + 1 + pick(int(r.seconds - 2) * s.rate);
        r.sound = chance(0.8);
        static const Fate kFates[] = {Fate::Live, Fate::Live, Fate::Deleted, Fate::Deleted, Fate::MoovZeroed,
                                      Fate::Headerless};
        r.fate = kFates[pick(6)];
        c.recordings.push_back(r);
    }
    if (n >= 2 && chance(0.3)) {
        c.recordings[size_t(n - 2)].interleaved = c.recordings[size_t(n - 1)].interleaved = true;
        for (int k = n - 2; k < n; ++k)
            if (c.recordings[size_t(k)].fate == Fate::Live) c.recordings[size_t(k)].fate = Fate::Deleted;
    }
    if (chance(0.4)) {
        // Another file written over a recording that is no longer listed.
        std::vector<int> gone;
        for (int k = 0; k < n; ++k)
            if (c.recordings[size_t(k)].fate != Fate::Live) gone.push_back(k);
        if (!gone.empty()) {
            Overwrite& o = c.overwrite;
            o.target = gone[size_t(pick(int(gone.size())))];
            o.at = 0.1 + 0.8 * double(rng() % 1000) / 1000;
            static const uint64_t kBytes[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10};
            o.bytes = kBytes[pick(4)];
            o.source = OverSource(pick(4));
            if (o.source == OverSource::OtherHead) {
                if (n < 2) o.source = OverSource::Photo;
                else o.other = (o.target + 1 + pick(n - 1)) % n;
            }
        }
    }
    std::string what = Format("seed %" PRIu64 ": %s", seed, c.hevc ? "H.265" : "H.264");
    for (size_t k = 0; k < c.recordings.size(); ++k) {
        const Recording& r = c.recordings[k];
        what += Format("; #%zu %.1f s %s%s, %s%s", k, r.seconds, SetupText(r.setup).c_str(), r.sound ? ", AAC" : "",
                       FateName(r.fate), r.interleaved ? Format(", interleaved in %" PRIu64 " KiB runs", c.run >> 10).c_str() : "");
    }
    if (c.overwrite.target >= 0) {
        static const char* kSources[] = {"zeros", "random bytes", "a photo", "the head of #"};
        what += Format("; #%d overwritten at %.0f %% by %" PRIu64 " KiB of %s", c.overwrite.target, c.overwrite.at * 100,
                       c.overwrite.bytes >> 10, kSources[int(c.overwrite.source)]);
        if (c.overwrite.other >= 0) what += std::to_string(c.overwrite.other);
    }
    c.what = what;
    return c;
}

// ---- making the recordings ----

inline std::string EncodeCommand(const Recording& r, uint64_t noiseSeed, int tone) {
    const Setup& s = r.setup;
    std::ostringstream cmd;
    cmd << "timeout 300 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" << s.width << "x" << s.height
        << ":rate=" << s.rate << ":duration=" << r.seconds;
    if (r.sound) cmd << " -f lavfi -i sine=frequency=" << tone << ":sample_rate=16000:duration=" << r.seconds + 0.6;
    cmd << " -map 0:v" << (r.sound ? " -map 1:a" : "") << " -vf noise=alls=12:allf=t:all_seed=" << noiseSeed;
    if (s.dropped >= 0) cmd << ",select='not(eq(n\\," << s.dropped << "))' -fps_mode vfr";
    cmd << " -pix_fmt yuv420p -threads 2";
    // Keyed by time: a key picture each second of the clock, whatever was dropped.
    const int gop = s.dropped >= 0 ? 1000 : s.gop;
    std::string keys;
    if (s.dropped >= 0) keys = "expr:gte(t,n_forced)";
    else if (s.forcedKeys) keys = "expr:gte(t,n_forced*4)";
    if (s.hevc) {
        cmd << " -c:v libx265 -preset " << s.preset << " -tag:v hvc1 -x265-params log-level=error:pools=2:frame-threads=1:keyint=" << gop
            << ":min-keyint=1:scenecut=0:bframes=" << s.bFrames << ":open-gop=" << (s.openGop ? 1 : 0)
            << ":repeat-headers=" << (s.setsEveryKey ? 1 : 0) << ":info=" << (s.seiKept ? 1 : 0);
    } else {
        cmd << " -c:v libx264 -preset " << s.preset << " -g " << gop << " -bf " << s.bFrames
            << " -x264-params scenecut=0:cabac=" << s.cabac << ":open-gop=" << (s.openGop ? 1 : 0)
            << ":repeat-headers=" << (s.setsEveryKey ? 1 : 0) << (s.forcedKeys ? ":forced-idr=1" : "");
        if (!s.seiKept) cmd << " -bsf:v filter_units=remove_types=6";
    }
    if (!keys.empty()) cmd << " -force_key_frames '" << keys << "'";
    if (r.sound) cmd << " -c:a aac -b:a 24k";
    cmd << " -f mp4 {out}";
    return cmd.str();
}

// One video packet of an original, in decoding order.
struct Packet {
    double pts = 0;
    int64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
    std::string hash;  // of the picture decoded at its time
    size_t shown = 0;  // its number in presentation order
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

inline std::vector<std::string> Fields(const std::string& line, char sep = ',') {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, sep);) {
        x.erase(0, x.find_first_not_of(' '));
        f.push_back(x);
    }
    return f;
}

// A decoded picture: its presentation time in seconds and its hash.
struct Shown {
    double time = 0;
    std::string hash;
};

inline std::string Quote(const std::string& path) { return "'" + path + "'"; }

// Standard output of a command, whatever its exit status: ffmpeg ends with an
// error where some pictures did not decode, and prints the others.
inline std::string OutputOf(const std::string& command) {
    const std::string full = "( " + command + " ) </dev/null 2>/dev/null";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// framemd5 of the first video track at the times as stored.
inline std::vector<Shown> DecodedPictures(const std::string& path, bool cache) {
    // A file judged again unchanged is not decoded again.
    static std::map<std::pair<std::string, uint64_t>, std::vector<Shown>> decoded;
    const auto key = std::make_pair(path, fixtures::FileFingerprint(path));
    if (const auto d = decoded.find(key); d != decoded.end()) return d->second;
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -threads 2 -copyts -i {in} -map 0:v:0 -fps_mode passthrough -f framemd5 -";
    const std::string text = cache ? fixtures::RunOverFile(cmd, path)
                                   : OutputOf(std::regex_replace(cmd, std::regex("\\{in\\}"), Quote(path)));
    std::vector<Shown> out;
    double num = 1, den = 1;
    for (const std::string& l : Lines(text)) {
        if (l.rfind("#tb 0:", 0) == 0) {
            std::sscanf(l.c_str() + 6, "%lf/%lf", &num, &den);
            continue;
        }
        if (l[0] == '#') continue;
        const auto f = Fields(l);
        if (f.size() < 6 || f[0] != "0") continue;
        out.push_back({std::strtod(f[2].c_str(), nullptr) * num / den, f[5]});
    }
    decoded[key] = out;
    return out;
}

// ffprobe's video packets of the first video track, in decoding order.
inline std::vector<Packet> ProbePackets(const std::string& path, bool cache) {
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,size,flags -of csv=p=0 {in}";
    const std::string text = cache ? fixtures::RunOverFile(cmd, path)
                                   : OutputOf(std::regex_replace(cmd, std::regex("\\{in\\}"), Quote(path)));
    std::vector<Packet> out;
    for (const std::string& l : Lines(text)) {
        const auto f = Fields(l);
        if (f.size() < 4) continue;
        Packet p;
        p.pts = f[0] == "N/A" ? NAN : std::strtod(f[0].c_str(), nullptr);
        p.size = uint32_t(std::strtoul(f[1].c_str(), nullptr, 10));
        p.pos = f[2] == "N/A" ? -1 : std::strtoll(f[2].c_str(), nullptr, 10);
        p.key = f[3].find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// Numbers in presentation order of packets in decoding order.
inline void NumberShown(std::vector<Packet>& packets) {
    std::vector<size_t> order(packets.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return packets[a].pts < packets[b].pts; });
    for (size_t k = 0; k < order.size(); ++k) packets[order[k]].shown = k;
}

// A recording as made: its file, the pictures in presentation order, and its
// packets in decoding order (their card places once it is on the card).
struct Made {
    std::string path;
    Bytes bytes;  // as made
    std::vector<Shown> pictures;
    std::vector<Packet> packets;
    uint64_t moovAt = 0, moovSize = 0;
};

inline bool MakeRecording(const Card& c, size_t k, const fs::path& work, Made& m, std::string& error) {
    const Recording& r = c.recordings[k];
    // The noise and the tone tell the recordings of a card apart.
    const uint64_t noiseSeed = (c.seed * 7919 + k * 104729) % 2000000000;
    const int tone = 300 + int(k) * 170;
    m.path = (work / Format("rec%zu.mp4", k)).string();
    if (!fixtures::RunWritingFile(EncodeCommand(r, noiseSeed, tone), m.path)) {
        error = "ffmpeg could not make recording #" + std::to_string(k);
        return false;
    }
    m.bytes = fixtures::ReadAll(m.path);
    m.pictures = DecodedPictures(m.path, true);
    m.packets = ProbePackets(m.path, true);
    NumberShown(m.packets);
    if (m.pictures.size() != m.packets.size() || m.pictures.empty()) {
        error = Format("recording #%zu: %zu pictures decoded, %zu packets", k, m.pictures.size(), m.packets.size());
        return false;
    }
    for (Packet& p : m.packets) p.hash = m.pictures[p.shown].hash;
    const auto moov = fixtures::FindTopBox(m.bytes, "moov");
    if (!moov) {
        error = "recording #" + std::to_string(k) + " has no movie header";
        return false;
    }
    m.moovAt = moov->offset, m.moovSize = moov->size;
    return true;
}

// A reference the examiner gives for the deep method: 2 s recorded with the
// same set-up (no picture dropped), one per recording of the card.
inline bool MakeReference(const Card& c, size_t k, const fs::path& work, std::string& path) {
    Recording r = c.recordings[k];
    r.seconds = 2;
    r.setup.dropped = -1;
    path = (work / Format("ref%zu.mp4", k)).string();
    return fixtures::RunWritingFile(EncodeCommand(r, (c.seed * 31 + k * 7 + 1) % 2000000000, 1000 + int(k) * 50), path);
}

// ---- the card ----

// Who a stretch of the card belongs to: a recording, the photo, or nobody.
constexpr int kPhoto = 1000;
constexpr int kNobody = -1;

struct Stretch {
    uint64_t cardFrom = 0, length = 0;
    int owner = kNobody;
    uint64_t fileOffset = 0;  // of the owner's file
};

struct Placed {
    std::vector<Stretch> writes;  // in the order written; later ones lie over earlier ones
    int64_t size = 0;
    std::string image;
    // Per recording: where each byte range of its file went (in file order).
    std::vector<std::vector<Stretch>> at;
    std::vector<bool> inOnePiece;
};

inline int OwnerAt(const Placed& p, uint64_t offset) {
    for (size_t k = p.writes.size(); k-- > 0;) {
        const Stretch& s = p.writes[k];
        if (offset >= s.cardFrom && offset - s.cardFrom < s.length) return s.owner;
    }
    return kNobody;
}

// Card offset of a byte of recording k's file, -1 where it was never written.
inline int64_t CardOffset(const Placed& p, size_t k, uint64_t fileOffset) {
    for (const Stretch& s : p.at[k])
        if (fileOffset >= s.fileOffset && fileOffset - s.fileOffset < s.length)
            return int64_t(s.cardFrom + (fileOffset - s.fileOffset));
    return -1;
}

// Whether the card holds byte `fileOffset` of recording k's file where it was
// written: not where a later write put another file's bytes, or bytes of its
// own file from elsewhere (a copy of its head written over it).
inline bool HoldsOwnByte(const Placed& p, size_t k, uint64_t fileOffset) {
    const int64_t at = CardOffset(p, k, fileOffset);
    if (at < 0) return false;
    for (size_t j = p.writes.size(); j-- > 0;) {
        const Stretch& s = p.writes[j];
        if (uint64_t(at) >= s.cardFrom && uint64_t(at) - s.cardFrom < s.length)
            return s.owner == int(k) && s.fileOffset + (uint64_t(at) - s.cardFrom) == fileOffset;
    }
    return false;
}

inline void ZeroBox(Bytes& b, const std::string& type, bool wholeBox) {
    for (const auto& box : fixtures::TopBoxes(b))
        if (box.type == type) {
            const uint64_t n = wholeBox ? box.size : box.headerSize;
            std::fill(b.begin() + long(box.offset), b.begin() + long(std::min<uint64_t>(box.offset + n, b.size())), 0);
        }
}

inline Bytes OnCardBytes(const Recording& r, const Made& m, bool first) {
    Bytes b = m.bytes;
    if (r.fate == Fate::MoovZeroed || r.fate == Fate::Headerless) ZeroBox(b, "moov", true);
    // A headerless recording after the first keeps nothing but its media data.
    if (r.fate == Fate::Headerless && !first) {
        ZeroBox(b, "ftyp", true);
        ZeroBox(b, "free", true);
        ZeroBox(b, "mdat", false);
    }
    return b;
}

inline uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Builds the card image; "" or what failed.
inline std::string MakeCard(const Card& c, const std::vector<Made>& made, const fs::path& work, Placed& p) {
    p.size = 34 << 20;
    p.image = (work / "card.img").string();
    fs::remove(p.image);
    fixtures::FatCard fat(p.image, p.size);
    if (!fat.ok()) return "mkfs.fat failed";
    // Overwrites begin at a 4 KiB boundary, as a camera's writes do.
    const uint64_t cluster = 4096;
    const size_t n = c.recordings.size();
    p.at.assign(n, {});
    p.inOnePiece.assign(n, false);
    uint64_t end = fat.DataStart();
    bool anyDeleted = false;
    for (size_t k = 0; k < n; ++k) {
        const Recording& r = c.recordings[k];
        if (r.interleaved) continue;
        const Bytes b = OnCardBytes(r, made[k], k == 0);
        const std::string local = (work / Format("card%zu.mp4", k)).string();
        fixtures::WriteAll(local, b);
        const std::string name = Format("CLIP%04zu.MP4", k);
        if (!fat.Copy(local, name)) return "mcopy failed for #" + std::to_string(k);
        const int64_t at = fat.FileOffset(name);
        if (at < 0 || fixtures::ReadBytesAt(p.image, at, b.size()) != b)
            return "recording #" + std::to_string(k) + " did not land in one piece";
        p.writes.push_back({uint64_t(at), b.size(), int(k), 0});
        p.at[k].push_back({uint64_t(at), b.size(), int(k), 0});
        p.inOnePiece[k] = true;
        end = std::max(end, AlignUp(uint64_t(at) + b.size(), cluster));
        if (r.fate != Fate::Live) {
            if (!fat.Delete(name)) return "mdel failed";
            anyDeleted = true;
        }
    }
    if (anyDeleted && !fat.ZeroTables()) return "the tables could not be zeroed";
    // Two recordings written at once, in runs, past the copied files.
    std::vector<size_t> inter;
    for (size_t k = 0; k < n; ++k)
        if (c.recordings[k].interleaved) inter.push_back(k);
    if (inter.size() == 2) {
        uint64_t at = AlignUp(end, 1 << 20);
        const Bytes a = OnCardBytes(c.recordings[inter[0]], made[inter[0]], inter[0] == 0);
        const Bytes b = OnCardBytes(c.recordings[inter[1]], made[inter[1]], false);
        size_t ia = 0, ib = 0;
        while (ia < a.size() || ib < b.size()) {
            for (int w = 0; w < 2; ++w) {
                const Bytes& s = w == 0 ? a : b;
                size_t& i = w == 0 ? ia : ib;
                const size_t k = inter[size_t(w)];
                if (i >= s.size()) continue;
                const size_t len = std::min<size_t>(s.size() - i, c.run);
                if (at + len > uint64_t(p.size)) return "the interleaved recordings do not fit";
                if (!fixtures::WriteBytesAt(p.image, int64_t(at), Bytes(s.begin() + long(i), s.begin() + long(i + len))))
                    return "write failed";
                p.writes.push_back({at, len, int(k), i});
                p.at[k].push_back({at, len, int(k), i});
                i += len;
                at += c.run;
            }
        }
    }
    // The overwrite, from a cluster boundary inside the target's file.
    const Overwrite& o = c.overwrite;
    if (o.target >= 0) {
        const size_t t = size_t(o.target);
        const uint64_t fileAt = uint64_t(double(made[t].bytes.size()) * o.at);
        const int64_t cardAt = CardOffset(p, t, fileAt);
        if (cardAt >= 0) {
            const uint64_t from = AlignUp(uint64_t(cardAt), cluster);
            Bytes bytes(size_t(o.bytes), 0);
            int owner = kNobody;
            if (o.source == OverSource::Random) {
                std::mt19937_64 rng(c.seed ^ 0x5eed);
                for (auto& x : bytes) x = uint8_t(rng());
            } else if (o.source == OverSource::Photo) {
                const std::string photo = (work / "photo.jpg").string();
                if (!fixtures::RunWritingFile("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                              "testsrc=size=1280x960 -vf noise=alls=30:all_seed=" +
                                                  std::to_string(c.seed % 100000) +
                                                  " -frames:v 1 -q:v 2 -f image2 -c:v mjpeg {out}",
                                              photo))
                    return "ffmpeg could not make the photo";
                const Bytes jpeg = fixtures::ReadAll(photo);
                bytes.assign(jpeg.begin(), jpeg.begin() + long(std::min<size_t>(jpeg.size(), bytes.size())));
                owner = kPhoto;
            } else if (o.source == OverSource::OtherHead) {
                const Bytes& h = made[size_t(o.other)].bytes;
                bytes.assign(h.begin(), h.begin() + long(std::min<size_t>(h.size(), bytes.size())));
                owner = o.other;
            }
            if (from + bytes.size() <= uint64_t(p.size)) {
                if (!fixtures::WriteBytesAt(p.image, int64_t(from), bytes)) return "write failed";
                p.writes.push_back({from, bytes.size(), owner, 0});
            }
        }
    }
    return "";
}

// ---- running the engine ----

class LogFrame : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg != platform::WM_TASK_PROGRESS) return 0;
        const auto* r = reinterpret_cast<const TaskProgressRecord*>(wParam);
        if (r->kind == kProgressLogLine) lines.push_back({r->title, r->text});
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> lines;
};

struct Export {
    std::string path;
    uint8_t fileClass = 0;
    std::vector<std::string> lines;  // naming this export
};

struct MethodRun {
    std::vector<Export> exports;
    std::vector<std::string> log;  // every line, "title: text"
    int failedExports = 0;
};

// A new task of the method over the whole card, scanned, loaded and every
// listed file exported, as camsalv runs one.
inline MethodRun RunMethod(const std::string& image, int64_t size, bool hevc, uint8_t method, uint32_t blockSize,
                           const std::vector<std::string>& references, const fs::path& folder,
                           const std::string& modelsPath) {
    fs::remove_all(folder);
    fs::create_directories(folder / "task");
    LogFrame frame;
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    device->serial = "card";
    device->number = 0;
    device->size = size;
    auto engine = std::make_unique<CCameraTaskEngine>();
    engine->task.frameWindow = &frame;
    engine->exportOptions.exportRoot = (folder / "out").string();
    CameraTaskRecord& r = engine->task;
    r.parseMethod = method;
    r.deviceType = 5;
    r.streamCode = hevc ? 3 : 2;
    r.blockSize = blockSize;
    r.start = 0;
    r.length = uint64_t(size);
    r.resumePosition = 0;
    r.taskFolder = (folder / "task").string();
    r.fileType = "mp4";
    r.modelDataPath = modelsPath;
    r.source = device;
    if (method == 2) engine->sampleFileList = references;
    MethodRun run;
    engine->StartParse();
    engine->LoadTask();
    std::vector<LoadedFileEntry> files;
    for (const auto& [key, f] : engine->loadedFiles) files.push_back(f);
    for (const LoadedFileEntry& f : files) {
        engine->currentExportFile = &f;
        const size_t before = frame.lines.size();
        std::string path;
        if (engine->ExportFile() == 1)
            for (size_t k = before; k < frame.lines.size(); ++k)
                if (frame.lines[k].first == "Recover") path = frame.lines[k].second;
        if (path.empty()) {
            ++run.failedExports;
            continue;
        }
        run.exports.push_back({path, f.fileClass, {}});
    }
    engine.reset();
    std::ofstream log(folder / "log.txt");
    for (const auto& [title, text] : frame.lines) {
        run.log.push_back(title + ": " + text);
        log << run.log.back() << "\n";
    }
    for (Export& e : run.exports)
        for (const std::string& l : run.log)
            if (l.find(" -> " + e.path + ":") != std::string::npos) e.lines.push_back(l);
    return run;
}

// ---- judging ----

// The pictures a "Pictures lost" line names, numbers in decoding order.
inline std::set<size_t> NamedInLine(const std::string& line) {
    std::set<size_t> named;
    const size_t from = line.find("as recorded: picture");
    if (from == std::string::npos) return named;
    size_t to = line.find(';', from);
    if (to == std::string::npos) to = line.size();
    const std::string ranges = line.substr(from, to - from);
    static const std::regex range("([0-9]+)(-([0-9]+))? \\(");
    for (std::sregex_iterator m(ranges.begin(), ranges.end(), range), end; m != end; ++m) {
        const size_t a = std::stoul((*m)[1]), b = (*m)[3].matched ? std::stoul((*m)[3]) : a;
        for (size_t k = a; k <= b && k - a < 1000000; ++k) named.insert(k);
    }
    return named;
}

struct Failure {
    std::string check;
    std::string what;
};

inline bool HasLine(const Export& e, const char* head) {
    for (const std::string& l : e.lines)
        if (l.find(head) != std::string::npos) return true;
    return false;
}

inline std::string Ranges(const std::vector<size_t>& v) {
    std::string out;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += j == i ? std::to_string(v[i]) : Format("%zu-%zu", v[i], v[j]);
        i = j + 1;
        if (out.size() > 60) {
            out += ",...";
            break;
        }
    }
    return out;
}

// Pieces of 64 bytes of each file on the card, each lying in the card's
// bytes of one owner only.
struct Piece {
    uint64_t cardAt = 0;
    int owner = kNobody;
    Bytes bytes;
};

inline uint64_t Key8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::vector<Piece> SamplePieces(const Placed& p, const Bytes& card) {
    std::vector<Piece> pieces;
    for (const Stretch& s : p.writes) {
        if (s.owner == kNobody) continue;
        for (uint64_t at = s.cardFrom + 1000; at + 64 <= s.cardFrom + s.length; at += 4096) {
            if (OwnerAt(p, at) != s.owner || OwnerAt(p, at + 63) != s.owner) continue;
            Bytes b(card.begin() + long(at), card.begin() + long(at + 64));
            if (std::set<uint8_t>(b.begin(), b.end()).size() < 24) continue;
            pieces.push_back({at, s.owner, std::move(b)});
        }
    }
    // Drop a piece whose bytes lie anywhere in another owner's bytes.
    std::unordered_multimap<uint64_t, size_t> byKey;
    for (size_t k = 0; k < pieces.size(); ++k) byKey.emplace(Key8(pieces[k].bytes.data()), k);
    std::vector<bool> drop(pieces.size(), false);
    for (size_t at = 0; at + 64 <= card.size(); ++at) {
        const auto range = byKey.equal_range(Key8(card.data() + at));
        for (auto it = range.first; it != range.second; ++it) {
            const Piece& q = pieces[it->second];
            if (std::memcmp(q.bytes.data(), card.data() + at, 64) == 0 && OwnerAt(p, at) != q.owner) drop[it->second] = true;
        }
    }
    std::vector<Piece> kept;
    for (size_t k = 0; k < pieces.size(); ++k)
        if (!drop[k]) kept.push_back(pieces[k]);
    return kept;
}

// The owners whose pieces lie in the bytes of a file.
inline std::map<int, size_t> OwnersIn(const std::string& path, const std::vector<Piece>& pieces) {
    std::map<int, size_t> found;
    const Bytes b = fixtures::ReadAll(path);
    std::unordered_multimap<uint64_t, size_t> byKey;
    for (size_t k = 0; k < pieces.size(); ++k) byKey.emplace(Key8(pieces[k].bytes.data()), k);
    for (size_t at = 0; at + 64 <= b.size(); ++at) {
        const auto range = byKey.equal_range(Key8(b.data() + at));
        for (auto it = range.first; it != range.second; ++it)
            if (std::memcmp(pieces[it->second].bytes.data(), b.data() + at, 64) == 0) ++found[pieces[it->second].owner];
    }
    return found;
}

inline std::string OwnerName(int owner) {
    return owner == kPhoto ? "the photo" : owner == kNobody ? "no recording" : "#" + std::to_string(owner);
}

// Sets one method's exports against the truth.
inline std::vector<Failure> Judge(const Card& c, const std::vector<Made>& made, const Placed& p,
                                  const std::vector<Piece>& pieces, const MethodRun& run, const char* method,
                                  bool deep) {
    std::vector<Failure> failures;
    auto fail = [&](const char* check, const std::string& what) {
        failures.push_back({check, std::string(method) + ": " + what});
    };
    const size_t n = c.recordings.size();
    if (run.failedExports > 0) fail("export failed", Format("%d listed files not exported", run.failedExports));
    // Every picture hash of the originals.
    std::unordered_map<std::string, std::pair<size_t, size_t>> byHash;  // recording, presentation number
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < made[k].pictures.size(); ++i) byHash[made[k].pictures[i].hash] = {k, i};
    // Per picture of each recording: its bytes as made on the card.
    std::vector<std::vector<bool>> intact(n);
    std::vector<bool> allIntact(n, true), headerOnCard(n, false), headOnCard(n, false);
    for (size_t k = 0; k < n; ++k) {
        const Made& m = made[k];
        for (const Packet& q : m.packets) {
            bool ok = q.pos >= 0;
            for (uint64_t b = 0; ok && b < q.size; b += 512) ok = HoldsOwnByte(p, k, uint64_t(q.pos) + b);
            intact[k].push_back(ok);
            if (!ok) allIntact[k] = false;
        }
        const Recording& r = c.recordings[k];
        headerOnCard[k] = r.fate == Fate::Live || r.fate == Fate::Deleted;
        if (headerOnCard[k])
            headerOnCard[k] = HoldsOwnByte(p, k, m.moovAt) && HoldsOwnByte(p, k, m.moovAt + m.moovSize - 1);
        // Its boxes before the first sample ("ftyp" to the "mdat" header), which the fast method pairs.
        if (const auto mdat = fixtures::FindTopBox(m.bytes, "mdat"); mdat && headerOnCard[k]) {
            headOnCard[k] = true;
            for (uint64_t b = 0; headOnCard[k] && b < mdat->offset + mdat->headerSize; ++b)
                headOnCard[k] = HoldsOwnByte(p, k, b);
        }
        // Every byte of the file where it was written.
        for (uint64_t b = 0; allIntact[k] && b < m.bytes.size(); b += 512) allIntact[k] = HoldsOwnByte(p, k, b);
    }
    // Each export: its pictures and whose they are.
    struct Seen {
        std::vector<Shown> pictures;
        std::map<size_t, size_t> of;  // recording -> pictures of it
        std::map<int, size_t> pieces;  // owner -> pieces of its bytes
        int owner = -1;
    };
    std::vector<Seen> seen(run.exports.size());
    std::vector<std::vector<size_t>> exportsOf(n);
    for (size_t e = 0; e < run.exports.size(); ++e) {
        Seen& s = seen[e];
        s.pictures = DecodedPictures(run.exports[e].path, false);
        for (const Shown& x : s.pictures) {
            const auto h = byHash.find(x.hash);
            if (h != byHash.end()) ++s.of[h->second.first];
        }
        s.pieces = OwnersIn(run.exports[e].path, pieces);
        size_t best = 0;
        for (const auto& [k, count] : s.of)
            if (count > best) best = count, s.owner = int(k);
        // An export that shows no picture of any recording is the one whose bytes it holds most of.
        for (const auto& [k, count] : s.pieces)
            if (s.of.empty() && k >= 0 && size_t(k) < n && count > best) best = count, s.owner = k;
        if (s.owner >= 0) exportsOf[size_t(s.owner)].push_back(e);
        if (s.of.size() > 1) {
            std::string list;
            for (const auto& [k, count] : s.of) list += Format("%s#%zu (%zu pictures)", list.empty() ? "" : ", ", k, count);
            fail("joined", run.exports[e].path + " holds pictures of " + list);
        }
    }
    // Pieces of one file in an export of another.
    for (size_t e = 0; e < run.exports.size(); ++e)
        for (const auto& [owner, count] : seen[e].pieces)
            if (owner != seen[e].owner)
                fail("another file's bytes", Format("%zu sampled pieces of %s in %s, an export of %s", count,
                                                    OwnerName(owner).c_str(), fs::path(run.exports[e].path).filename().c_str(),
                                                    OwnerName(seen[e].owner).c_str()));
    for (size_t k = 0; k < n; ++k) {
        const Made& m = made[k];
        // What the method should find: a file in one piece with its movie header, and for the fast method,
        // which pairs them, its boxes before its media data too; or any whole group (deep).
        bool findable = headerOnCard[k] && p.inOnePiece[k] && (deep || headOnCard[k]);
        if (deep)
            for (size_t i = 0; i < m.packets.size(); ++i)
                if (m.packets[i].key && intact[k][i]) findable = true;
        const auto& mine = exportsOf[k];
        if (mine.empty()) {
            if (findable) fail("one export", Format("#%zu is in no export", k));
            continue;
        }
        if (mine.size() > 1) {
            std::string list;
            for (size_t e : mine)
                list += Format("%s%s (%zu pictures)", list.empty() ? "" : ", ",
                               fs::path(run.exports[e].path).filename().c_str(), seen[e].of[k]);
            // A raw stream rebuilt in pieces says where it goes on.
            size_t continued = 0;
            for (size_t e : mine) continued += HasLine(run.exports[e], "Stream continued ->") ? 1 : 0;
            if (mine.size() - continued > 1)
                fail("one export", Format("#%zu in %zu exports: %s", k, mine.size(), list.c_str()));
        }
        for (size_t e : mine) {
            const Export& x = run.exports[e];
            const Seen& s = seen[e];
            const bool raw = x.fileClass == 1;
            if (allIntact[k] && HasLine(x, "File cut short ->"))
                fail("cut short", Format("#%zu lies whole on the card, %s told: %s", k,
                                         fs::path(x.path).filename().c_str(), [&] {
                                             for (const auto& l : x.lines)
                                                 if (l.find("File cut short") != std::string::npos) return l.substr(0, 200);
                                             return std::string();
                                         }().c_str()));
            // Which of the recording's pictures (presentation order) the export shows as recorded.
            std::vector<bool> right(m.pictures.size(), false);
            long shift = 0;
            if (!raw) {
                for (const Shown& y : s.pictures) {
                    const auto h = byHash.find(y.hash);
                    if (h == byHash.end() || h->second.first != k) continue;
                    if (std::fabs(m.pictures[h->second.second].time - y.time) < 0.0015) right[h->second.second] = true;
                }
            } else {
                // A raw stream carries no times: in order from its first picture of the recording.
                bool aligned = false;
                for (size_t j = 0; j < s.pictures.size() && !aligned; ++j) {
                    const auto h = byHash.find(s.pictures[j].hash);
                    if (h != byHash.end() && h->second.first == k) shift = long(h->second.second) - long(j), aligned = true;
                }
                for (size_t j = 0; aligned && j < s.pictures.size(); ++j) {
                    const long i = long(j) + shift;
                    if (i >= 0 && size_t(i) < m.pictures.size() && m.pictures[size_t(i)].hash == s.pictures[j].hash)
                        right[size_t(i)] = true;
                }
            }
            // The pictures the export's lines name, in presentation order of the recording.
            std::set<size_t> named;
            bool tailTold = false;
            for (const std::string& l : x.lines) {
                if (l.find("Pictures lost ->") != std::string::npos) {
                    for (size_t d : NamedInLine(l)) {
                        if (!raw && d < m.packets.size()) named.insert(m.packets[d].shown);
                        else if (raw && long(d) + shift >= 0) named.insert(size_t(long(d) + shift));
                    }
                }
                if (l.find("File cut short ->") != std::string::npos || l.find("Source ends ->") != std::string::npos ||
                    l.find("Picture left out ->") != std::string::npos || l.find("Clip end not found ->") != std::string::npos)
                    tailTold = true;
            }
            size_t first = m.pictures.size(), last = 0;
            for (size_t i = 0; i < right.size(); ++i)
                if (right[i]) first = std::min(first, i), last = i;
            std::vector<size_t> unnamed;
            for (size_t i = 0; i < right.size(); ++i) {
                if (right[i] || named.count(i)) continue;
                // A raw stream answers for the pictures between its first and last as recorded.
                if (raw && (i < first || i > last)) continue;
                // A rebuilt file's pictures after a cut it tells of are told.
                if (!raw && i > last && tailTold) continue;
                // With several exports, a picture right in another is no loss.
                bool elsewhere = false;
                for (size_t e2 : mine) elsewhere |= e2 != e;
                if (elsewhere) continue;
                unnamed.push_back(i);
            }
            if (!unnamed.empty())
                fail("picture not named", Format("#%zu: %zu of its %zu pictures are not as recorded in %s and not named: %s",
                                                 k, unnamed.size(), m.pictures.size(), fs::path(x.path).filename().c_str(),
                                                 Ranges(unnamed).c_str()));
            // A file whole on the card in one piece with its header: exact, top class.
            if (allIntact[k] && headerOnCard[k] && p.inOnePiece[k] && mine.size() == 1) {
                const size_t wrong = size_t(std::count(right.begin(), right.end(), false));
                if (x.fileClass != 32 || wrong > 0)
                    fail("top class", Format("#%zu lies whole on the card: class %u, %zu pictures not as recorded%s", k,
                                             x.fileClass, wrong,
                                             [&] {
                                                 for (const auto& l : x.lines)
                                                     if (l.find("Pictures lost") != std::string::npos)
                                                         return "; " + l.substr(0, 160);
                                                 return std::string();
                                             }().c_str()));
            }
        }
    }
    return failures;
}

// Makes the card of a seed and runs both methods over it; the failures, or
// one "no result" failure when the card could not be made.
// `timing`, where given, gets a line per step with its seconds.
inline std::vector<Failure> RunCard(uint64_t seed, const fs::path& work, const std::string& modelsPath,
                                    std::FILE* timing = nullptr) {
    // Seconds since the last call, for the card's timing lines.
    auto last = std::chrono::steady_clock::now();
    auto Seconds = [&last] {
        const auto now = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(now - last).count();
        last = now;
        return s;
    };
    const Card c = Generate(seed);
    fs::create_directories(work);
    std::vector<Made> made(c.recordings.size());
    std::string error;
    for (size_t k = 0; k < made.size(); ++k)
        if (!MakeRecording(c, k, work, made[k], error)) return {{"no result", error}};
    std::vector<std::string> references(made.size());
    for (size_t k = 0; k < made.size(); ++k)
        if (!MakeReference(c, k, work, references[k])) return {{"no result", "ffmpeg could not make a reference"}};
    Placed p;
    error = MakeCard(c, made, work, p);
    if (!error.empty()) return {{"no result", error}};
    if (timing) std::fprintf(timing, "made in %.1f s\n", Seconds());
    const Bytes card = fixtures::ReadAll(p.image);
    const std::vector<Piece> pieces = SamplePieces(p, card);
    if (timing) std::fprintf(timing, "%zu pieces sampled in %.1f s\n", pieces.size(), Seconds());
    const uint64_t fingerprint = fixtures::FileFingerprint(p.image);
    std::vector<Failure> failures;
    // The task's block size is the card's cluster size, as the examiner sets it.
    for (const auto& [method, name, deep] : {std::tuple<uint8_t, const char*, bool>{1, "fast", false}, {2, "deep", true}}) {
        const MethodRun run = RunMethod(p.image, p.size, c.hevc, method, 512, references, work / name, modelsPath);
        if (timing) std::fprintf(timing, "%s run in %.1f s\n", name, Seconds());
        for (Failure& f : Judge(c, made, p, pieces, run, name, deep)) failures.push_back(std::move(f));
        if (timing) std::fprintf(timing, "%s judged in %.1f s\n", name, Seconds());
    }
    if (fixtures::FileFingerprint(p.image) != fingerprint) failures.push_back({"card written", "the card image changed"});
    return failures;
}

}  // namespace camtrial
