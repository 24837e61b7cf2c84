// Field trial of the repair, run by hand: device-like clips made by `ffmpeg`
// (a long clip of 20-120 s and a reference of 3-4 s made with the same
// settings), damaged (at the start, middle or end, one picture to 8 MiB, with
// or without a key picture, bytes inserted, cut, a fragment of another
// recording in place, a fragment table's sizes zeroed), repaired by the engine
// and set against the original: frames exact at their presentation times
// (framemd5, -copyts), each picture counted clean the original's picture at
// its place, every picture and sound packet missing from the output inside a
// range the log names, every frame and sound packet within the time bound the
// log states ("may be off by up to"), every sound packet written one of the
// original's or inside the silence a line states, every loss told one that
// happened (its count within its bound of the truth), and the repair's time
// against one full decode of its output. One row per case and a summary:
//   build-rel/bench/repair_trial [--jobs=4] [--only=TEXT] [--work=DIR] [--timeout=600]
// Each clip is made and each case repaired in a process of its own, --jobs at
// once; the clips stay in the work folder ($TMPDIR/repair_trial) and are made
// again only when their making changed. Exits 1 when a case fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/repair_trial_checks.h"
#include "common/bytes.h"
#include "fixtures/chunk_layout.h"
#include "fixtures/data_clips.h"
#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/text_format.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::TimedPacket;

namespace {

enum class Sound { None, Aac, Pcm16, Pcm24, MuLaw };

// What a stretch of a generated clip shows: a still picture, slow change, a
// moving test pattern, or noise over it; stretches meet at a scene cut.
enum class Content { Still, Calm, Pattern, Busy };
struct Segment {
    Content content = Content::Pattern;
    double seconds = 1;
};

// A data track's records, as a device writes one per picture (or per second).
struct Records {
    enum Kind {
        Counter,  // binary: "DEVC", two fixed bytes, "STRM" and a 4-digit counter; no size field
        Tagged,   // binary: "TLMY" and a 32-bit size field
        Drone,    // text behind its 16-bit length: "SrtCnt:N DiffTime:33ms ..."
        Gps,      // text behind its 16-bit length: "$GPRMC,..." once a second
        Raw,      // binary: a counter byte, then random bytes; no byte alike in every record, no size field
    } kind = Counter;
    int minSize = 300, maxSize = 500;  // bytes of a record in the clip
    int refMin = 0, refMax = 0;        // the reference's, where they differ
    // A run of `runPictures` pictures from `runAt` of the clip whose records
    // take runMin-runMax bytes: a device writing less or more for a while.
    double runAt = -1;
    int runPictures = 0, runMin = 0, runMax = 0;
};

struct Layout {
    const char* name = "";
    const char* what = "";
    bool hevc = false;
    const char* pixels = "yuv420p";
    const char* size = "1920x1080";
    int rate = 25, group = 25, bFrames = 0, mbps = 10, noise = 6;
    Sound sound = Sound::Aac;
    std::vector<Records> records;
    bool timecode = false, fragmented = false, padded = false;
    bool changing = false;  // four parts: test pattern, fractal zoom, heavy noise, hue sweep
    bool chunkPerPicture = false;  // a sound packet of one picture's time: picture, sound chunk, record
    bool other = false;     // another recording of the same settings beside it, for its fragments
    double seconds = 40, referenceSeconds = 3;
    std::vector<Segment> segments;  // where set, the pictures, stretch by stretch
    const char* preset = nullptr;   // the encoder's preset where not its usual one
    int cabac = -1;                 // H.264 entropy coding: 1 CABAC, 0 CAVLC, -1 the preset's

    bool Mov() const { return sound == Sound::Pcm16 || sound == Sound::Pcm24 || sound == Sound::MuLaw || timecode; }
};

enum class Damage {
    MoovOnly,
    Zeros,
    Random,
    Keyed,        // random bytes carrying the data track's key every 4 KiB
    Cut,          // at 60 %
    Insert,       // random bytes with the data track's key every 4 KiB inserted after a picture
    CutInKey,     // inside the first key picture past 60 %, 93 % of it kept
    Foreign,      // a fragment overwritten in place by one of another recording
    ZeroEntries,  // three pictures' sizes zeroed in their fragment's table, their bytes zeroed
    // Generated cases: the bytes come from `Case::source`.
    Overwrite,    // pictures (or bytes) from `at` overwritten in place
    InsertBytes,  // put in after a picture, or inside one
    Tail,         // the bytes after the last picture replaced, or the media data followed by them
    CutAt,        // the file ends at `at` of its length
    HeaderField,  // a fragment's decode time lowered by a second, or a picture's length field
    OtherTail,    // from a key picture on, another recording of the same settings from its start
};

// Where the bytes of a generated damage come from.
enum class Source { Zeros, Random, Text, Jpeg, H264, Pcm };

// A damage and where it lies. Overwriting damage covers `pictures` pictures in
// file order (or `bytes` from a picture's start where that is 0) from `at` of
// the clip, with a key picture among them (the 9th of 20) or none.
struct Case {
    const char* layout;
    Damage damage;
    const char* tag = "";  // names where and how much, beyond 20 pictures at 45 %
    double at = 0.45;
    int pictures = 20;
    uint64_t bytes = 0;
    bool key = true;
    Source source = Source::Random;
    bool inside = false;  // an insertion inside a picture; the tail followed, not replaced
    uint64_t seed = 0;    // a generated case's: it is made again from this alone
};

std::string DamageName(const Case& c) {
    const std::string where = c.at < 0.1 ? "start" : c.at > 0.8 ? "end" : Format("%.0f %%", c.at * 100);
    const std::string size = c.pictures > 0 ? Format("%d picture%s", c.pictures, c.pictures == 1 ? "" : "s")
                                            : c.bytes < (1 << 20) ? Format("%.0f KiB", double(c.bytes) / 1024)
                                                                  : Format("%.1f MiB", double(c.bytes) / (1 << 20));
    const std::string span = size + " at " + where + (c.key ? "" : ", no key");
    switch (c.damage) {
        case Damage::MoovOnly: return "moov zeroed";
        case Damage::Zeros: return "zeros, " + span;
        case Damage::Random: return "random, " + span;
        case Damage::Keyed: return "keyed garbage, " + span;
        case Damage::Cut: return "cut at 60 %";
        case Damage::Insert: return Format("%.1f MiB inserted at ", double(c.bytes) / (1 << 20)) + where;
        case Damage::CutInKey: return "cut inside a key picture";
        case Damage::Foreign: return "another recording's fragment";
        case Damage::ZeroEntries: return "3 sizes of a fragment zeroed";
        default: break;
    }
    static const char* kSource[] = {"zeros", "random", "text", "JPEG", "H.264 clip", "PCM"};
    const std::string from = kSource[int(c.source)];
    switch (c.damage) {
        case Damage::Overwrite: return from + ", " + span;
        case Damage::InsertBytes:
            return Format("%s %.0f KiB inserted %s at ", from.c_str(), double(c.bytes) / 1024,
                          c.inside ? "in a picture" : "after a picture") + where;
        case Damage::Tail:
            return Format("%s %.0f KiB %s", from.c_str(), double(c.bytes) / 1024,
                          c.inside ? "after the media data" : "in place of the tail");
        case Damage::CutAt: return "cut at " + Format("%.0f %%", c.at * 100);
        case Damage::HeaderField: return "a header field changed at " + where;
        case Damage::OtherTail: return "another recording from a key picture at " + where;
        default: break;
    }
    return "";
}

Layout Named(const char* name, const char* what) {
    Layout l;
    l.name = name;
    l.what = what;
    return l;
}

std::vector<Layout> Layouts() {
    std::vector<Layout> all;
    auto add = [&](Layout l) { all.push_back(l); };
    {
        Layout l = Named("action", "H.264 1080p30 4:2:0, AAC, counter records 300-500 B without size field");
        l.rate = l.group = 30;
        l.seconds = 45;
        l.records = {{Records::Counter, 300, 500}};
        add(l);
    }
    {
        Layout l = Named("drone", "H.264 1080p30 4:2:0, text records 154-161 B with 16-bit size, no sound");
        l.rate = l.group = 30;
        l.bFrames = 2;
        l.sound = Sound::None;
        l.seconds = 40;
        l.records = {{Records::Drone, 154, 161}};
        add(l);
    }
    {
        Layout l = Named("small-rec", "H.264 1080p25, AAC, records 150-400 B, reference's 3000-4000 B, no size field");
        Records r{Records::Counter, 150, 400};
        r.refMin = 3000, r.refMax = 4000;
        l.records = {r};
        add(l);
    }
    {
        Layout l = Named("dip-rec", "H.264 1080p25, AAC, tagged 3000-4000 B records dipping to 200-400 B for 20 pictures");
        Records r{Records::Tagged, 3000, 4000};
        r.runAt = 0.5, r.runPictures = 20, r.runMin = 200, r.runMax = 400;
        l.records = {r};
        add(l);
    }
    {
        Layout l = Named("grow-rec", "H.264 1080p25, AAC, counter records 500-800 B growing to 6-9 KB for 50 pictures");
        Records r{Records::Counter, 500, 800};
        r.runAt = 0.4, r.runPictures = 50, r.runMin = 6000, r.runMax = 9000;
        l.records = {r};
        l.seconds = 35;
        add(l);
    }
    {
        Layout l = Named("phone-hevc10", "H.265 1080p30 4:2:0 10-bit, AAC, tagged records and 1 Hz GPS text (two data tracks)");
        l.hevc = true;
        l.pixels = "yuv420p10le";
        l.rate = l.group = 30;
        l.bFrames = 3;
        l.seconds = 40;
        Records gps{Records::Gps, 60, 70};
        l.records = {{Records::Tagged, 200, 600}, gps};
        add(l);
    }
    {
        // At 25 and 30 pictures a second the QuickTime muxer labels this an
        // intra-only format without parameter sets in its header.
        Layout l = Named("procam-422", "H.264 1080p50 4:2:2 10-bit, 24-bit PCM, timecode (MOV)");
        l.pixels = "yuv422p10le";
        l.rate = l.group = 50;
        l.sound = Sound::Pcm24;
        l.timecode = true;
        l.mbps = 25;
        l.seconds = 30;
        add(l);
    }
    {
        Layout l = Named("dashcam-pcm", "H.264 1080p30, 16-bit PCM, 1 Hz GPS text (MOV)");
        l.rate = l.group = 30;
        l.sound = Sound::Pcm16;
        l.records = {{Records::Gps, 60, 70}};
        l.seconds = 45;
        add(l);
    }
    {
        Layout l = Named("bodycam-frag", "H.264 1080p30, G.711 mu-law, 1 Hz GPS text, fragmented (MOV)");
        l.rate = l.group = 30;
        l.sound = Sound::MuLaw;
        l.records = {{Records::Gps, 60, 70}};
        l.fragmented = true;
        l.seconds = 40;
        add(l);
    }
    {
        Layout l = Named("padded", "H.264 1080p25, AAC, chunks padded to 8 KiB, reference unpadded");
        l.padded = true;
        l.seconds = 30;
        add(l);
    }
    {
        Layout l = Named("hevc-4k", "H.265 2160p25 4:2:0 flat picture, AAC");
        l.hevc = true;
        l.size = "3840x2160";
        l.mbps = 20;
        l.noise = 0;
        l.seconds = 30;
        add(l);
    }
    {
        Layout l = Named("long-change",
                         "H.264 720p25, AAC, content changing every 30 s (test pattern, fractal zoom, heavy noise, hue "
                         "sweep), its reference 4 s of the pattern");
        l.size = "1280x720";
        l.mbps = 6;
        l.noise = 0;
        l.changing = true;
        l.seconds = 120;
        l.referenceSeconds = 4;
        add(l);
    }
    {
        Layout l = Named("raw-rec", "H.264 720p25, AAC, 24 B records of a counter byte and random bytes, no size field");
        l.size = "1280x720";
        l.mbps = 4;
        l.records = {{Records::Raw, 24, 24}};
        l.seconds = 20;
        add(l);
    }
    {
        Layout l = Named("dashcam-raw",
                         "H.264 720p25, 16-bit PCM chunks of a picture's time, each followed by a 24 B record of a "
                         "counter byte and random bytes, no size field (MOV)");
        l.size = "1280x720";
        l.mbps = 4;
        l.sound = Sound::Pcm16;
        l.chunkPerPicture = true;
        l.records = {{Records::Raw, 24, 24}};
        l.seconds = 20;
        add(l);
    }
    {
        Layout l = Named("frag-aac", "H.264 720p25, AAC, fragmented MP4 of 1 s fragments, and another recording's");
        l.size = "1280x720";
        l.mbps = 4;
        l.fragmented = true;
        l.other = true;
        l.seconds = 20;
        add(l);
    }
    {
        Layout l = Named("telemetry", "H.264 720p30, AAC, a tagged telemetry record of 60-120 B with every picture");
        l.size = "1280x720";
        l.rate = l.group = 30;
        l.mbps = 4;
        l.records = {{Records::Tagged, 60, 120}};
        l.seconds = 20;
        add(l);
    }
    {
        Layout l = Named("hevc-8k", "H.265 4320p25 4:2:0 flat picture, AAC (short: 3 s against 1 s)");
        l.hevc = true;
        l.size = "7680x4320";
        l.mbps = 40;
        l.noise = 0;
        l.seconds = 3;
        l.referenceSeconds = 1;
        add(l);
    }
    return all;
}

const std::vector<Case> kCases = {
    {"action", Damage::MoovOnly},       {"action", Damage::Random},       {"action", Damage::Keyed},
    {"action", Damage::Cut},            {"drone", Damage::MoovOnly},      {"drone", Damage::Zeros},
    {"small-rec", Damage::MoovOnly},    {"small-rec", Damage::Keyed},     {"dip-rec", Damage::MoovOnly},
    {"dip-rec", Damage::Zeros},         {"grow-rec", Damage::MoovOnly},   {"phone-hevc10", Damage::MoovOnly},
    {"phone-hevc10", Damage::Random},   {"procam-422", Damage::MoovOnly}, {"procam-422", Damage::Zeros},
    {"dashcam-pcm", Damage::MoovOnly},  {"dashcam-pcm", Damage::Zeros},   {"dashcam-pcm", Damage::Cut},
    {"bodycam-frag", Damage::MoovOnly}, {"bodycam-frag", Damage::Random}, {"padded", Damage::MoovOnly},
    {"padded", Damage::Zeros},          {"hevc-4k", Damage::MoovOnly},    {"hevc-4k", Damage::Zeros},
    {"hevc-8k", Damage::MoovOnly},
    // Where and how much: the start, the middle and the end, one picture to 8 MiB, a key picture among them or not.
    {"action", Damage::Random, "start-key-1", 0.0, 1, 0, true},
    {"action", Damage::Zeros, "start-5", 0.0, 5, 0, false},
    {"action", Damage::Random, "mid-1", 0.5, 1, 0, false},
    {"action", Damage::Random, "end-8mib", 0.8, 0, 8 << 20, true},
    {"drone", Damage::Random, "mid-key-1", 0.5, 1, 0, true},
    {"drone", Damage::Zeros, "end-3", 0.92, 3, 0, false},
    {"dashcam-pcm", Damage::Random, "mid-8mib", 0.3, 0, 8 << 20, true},
    {"phone-hevc10", Damage::Zeros, "start-key-20", 0.0, 20, 0, true},
    {"padded", Damage::Random, "end-key-1", 0.9, 1, 0, true},
    {"action", Damage::Insert, "4mib", 0.5, 0, 4 << 20, true},
    {"action", Damage::CutInKey},
    // The rows of a user's long file and the layouts a reference misleads on.
    {"long-change", Damage::MoovOnly},
    {"long-change", Damage::Random, "noise-key-1", 0.5, 1, 0, true},
    {"long-change", Damage::Insert, "8mib", 0.3, 0, 8 << 20, true},
    {"long-change", Damage::CutInKey},
    {"raw-rec", Damage::MoovOnly},
    {"raw-rec", Damage::Random},
    {"dashcam-raw", Damage::MoovOnly},
    {"dashcam-raw", Damage::Random},
    {"frag-aac", Damage::MoovOnly},
    {"frag-aac", Damage::Foreign},
    {"frag-aac", Damage::ZeroEntries},
    {"telemetry", Damage::MoovOnly},
};

std::string CaseName(const Case& c) {
    static const char* kShort[] = {"moov",   "zeros",  "random", "keyed",  "cut",    "insert",
                                   "cutkey", "foreign", "zeroentries", "over", "insert", "tail",
                                   "cut",    "field",  "othertail"};
    return std::string(c.layout) + "-" + kShort[int(c.damage)] + (*c.tag ? "-" : "") + c.tag;
}

// The generated cases of this run and their layouts, one layout each; the
// names they point to are kept here.
std::deque<Layout> gLayouts;
std::vector<Case> gCases;
std::deque<std::string> gNames;

const char* Keep(const std::string& text) {
    gNames.push_back(text);
    return gNames.back().c_str();
}

const Layout* FindLayout(const std::string& name) {
    static const std::vector<Layout> all = Layouts();
    for (const Layout& l : all)
        if (name == l.name) return &l;
    for (const Layout& l : gLayouts)
        if (name == l.name) return &l;
    return nullptr;
}

// ---- generated cases ----

const char* ContentName(Content c) {
    static const char* kNames[] = {"still", "calm", "pattern", "busy"};
    return kNames[int(c)];
}

// One case and its clip, chosen from `seed` alone: content that changes along
// a short clip, the codec and its settings, the sound, and one damage at a
// random place. `--generated=1 --seed=S` makes it again.
void Generate(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto chance = [&](double p) { return double(rng() % 1000000) / 1e6 < p; };
    auto uniform = [&](double a, double b) { return a + (b - a) * double(rng() % 1000000) / 1e6; };

    Layout l;
    const std::string name = "g" + std::to_string(seed);
    l.name = Keep(name);
    const bool big = chance(0.4);
    l.size = big ? "640x360" : "320x240";
    l.mbps = big ? 2 : 1;
    l.rate = chance(0.7) ? 25 : 30;
    static const int kGroups[] = {12, 25, 50};
    l.group = kGroups[pick(3)];
    l.noise = 0;
    l.seconds = 4 + pick(5);
    l.referenceSeconds = 2;
    // Stretches of content with scene cuts at any picture, not only at a key.
    const int stretches = 1 + pick(4);
    const int pictures = int(l.seconds) * l.rate;
    std::vector<int> cuts;
    for (int k = 1; k < stretches; ++k) cuts.push_back(1 + pick(pictures - 1));
    cuts.push_back(0), cuts.push_back(pictures);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::string content;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const Segment seg{Content(pick(4)), double(cuts[k + 1] - cuts[k]) / l.rate};
        l.segments.push_back(seg);
        content += Format("%s%s %.2f s", content.empty() ? "" : ", ", ContentName(seg.content), seg.seconds);
    }
    l.hevc = chance(0.3);
    if (l.hevc) {
        static const char* kPresets[] = {"ultrafast", "superfast", "fast"};
        l.preset = kPresets[pick(3)];
        l.bFrames = chance(0.5) ? 0 : 3;
    } else {
        static const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "medium"};
        l.preset = kPresets[pick(4)];
        l.cabac = pick(2);
        static const int kB[] = {0, 0, 2, 3};
        l.bFrames = kB[pick(4)];
    }
    static const Sound kSounds[] = {Sound::Aac, Sound::Pcm16, Sound::MuLaw, Sound::None};
    l.sound = kSounds[pick(4)];
    l.fragmented = chance(0.25);

    Case c{l.name, Damage::MoovOnly};
    c.seed = seed;
    static const Damage kDamages[] = {Damage::Overwrite,   Damage::Overwrite, Damage::Overwrite, Damage::InsertBytes,
                                      Damage::Tail,        Damage::Tail,      Damage::CutAt,     Damage::HeaderField,
                                      Damage::OtherTail,   Damage::Foreign,   Damage::MoovOnly};
    c.damage = kDamages[pick(11)];
    if (c.damage == Damage::Foreign && !l.fragmented) c.damage = Damage::Overwrite;
    if (c.damage == Damage::Foreign || c.damage == Damage::OtherTail) l.other = true;
    c.source = Source(pick(6));
    c.at = uniform(0, 0.95);
    c.key = chance(0.5);
    c.inside = chance(0.5);
    if (c.damage == Damage::Overwrite && chance(0.3)) {
        c.pictures = 0;
        c.bytes = 512 + rng() % (64 << 10);
    } else {
        static const int kCounts[] = {1, 2, 5, 12, 25, 40};
        c.pictures = kCounts[pick(6)];
        // Pictures without their key lie inside one group.
        if (!c.key) c.pictures = std::min(c.pictures, std::max(1, l.group / 2));
    }
    if (c.damage == Damage::InsertBytes || c.damage == Damage::Tail) c.bytes = 1024 + rng() % (160 << 10);
    if (c.damage == Damage::CutAt) c.at = uniform(0.2, 0.98);
    static const char* kSource[] = {"zeros", "random", "text", "jpeg", "h264", "pcm"};
    c.tag = Keep(kSource[int(c.source)]);

    static const char* kSound[] = {"no sound", "AAC", "16-bit PCM", "24-bit PCM", "G.711 mu-law"};
    std::string what = Format("seed %llu: %s %s %d fps, %s", (unsigned long long)seed, l.hevc ? "H.265" : "H.264", l.size,
                              l.rate, l.preset);
    if (!l.hevc) what += l.cabac ? " CABAC" : " CAVLC";
    what += Format(", %d B-frames, groups of %d, %s%s; %s", l.bFrames, l.group, kSound[int(l.sound)],
                   l.fragmented ? ", fragmented" : "", content.c_str());
    l.what = Keep(what);
    gLayouts.push_back(l);
    gCases.push_back(c);
}


// ---- making the clips ----

uint32_t NextRandom(uint32_t& x) {
    x = x * 1103515245u + 12345u;
    return x >> 16;
}

int RecordSize(const Records& r, int n, int picture, int pictures, bool reference) {
    int lo = r.minSize, hi = r.maxSize;
    if (reference && r.refMin > 0) lo = r.refMin, hi = r.refMax;
    const int runFrom = int(r.runAt * pictures);
    if (!reference && r.runAt >= 0 && picture >= runFrom && picture < runFrom + r.runPictures) lo = r.runMin, hi = r.runMax;
    return lo + (n * 37) % (hi - lo + 1);
}

int Ms(double seconds) { return int(std::lround(seconds * 1000)); }

// The cues of one data track; a text record is its cue, 2 bytes of length before it.
std::string Cues(const Layout& l, const Records& r, double seconds, bool reference) {
    const int pictures = int(std::lround(seconds * l.rate));
    const int every = r.kind == Records::Gps ? l.rate : 1;
    std::string srt;
    for (int i = 0, n = 0; i < pictures; i += every, ++n) {
        const int size = RecordSize(r, n, i, pictures, reference);
        char head[200];
        if (r.kind == Records::Drone)
            std::snprintf(head, sizeof head,
                          "SrtCnt:%d DiffTime:33ms 2024-05-01 12:%02d:%02d.%03d [iso:100] [shutter:1/60.0] [fnum:2.8] "
                          "[ev:0] [ct:5500] [focal_len:24.00] [latitude:%.6f] [longitude:%.6f] [rel_alt:%.3f]",
                          n + 1, n / 1800 % 60, n / 30 % 60, n % 30 * 33, 47.1 + n * 1e-6, 8.5 + n * 2e-6, 30.0 + n * 0.01);
        else if (r.kind == Records::Gps)
            std::snprintf(head, sizeof head, "$GPRMC,%06d,A,4807.%03d,N,01131.%03d,E,022.4,084.4,010524", 120000 + n,
                          n % 1000, (n * 7) % 1000);
        else
            head[0] = 0;  // rewritten in place once muxed
        std::string text = head;
        const size_t length = size_t(std::max(1, size - 2));
        while (text.size() < length) text += char('a' + text.size() % 26);
        if (r.kind != Records::Drone && r.kind != Records::Gps) text.resize(length);
        srt += fixtures::SrtCue(n + 1, Ms(double(i) / l.rate), Ms(double(std::min(i + every, pictures)) / l.rate), text);
    }
    return srt;
}

// Seeded, so that a case is made the same on every machine; another
// recording's sound differs from the clip's.
std::string SoundInput(const Layout& l, double seconds, bool other) {
    const int rate = l.sound == Sound::MuLaw ? 8000 : 48000;
    return "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=" + std::string(other ? "2" : "1") +
           ":sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds) +
           (l.chunkPerPicture ? ":nb_samples=" + std::to_string(rate / l.rate) : std::string()) + " ";
}

std::string SoundCodec(Sound s) {
    switch (s) {
        case Sound::None: return "";
        case Sound::Aac: return "-c:a aac -b:a 128k -ac 2 ";
        case Sound::Pcm16: return "-c:a pcm_s16le -ac 2 ";
        case Sound::Pcm24: return "-c:a pcm_s24le -ac 2 ";
        case Sound::MuLaw: return "-c:a pcm_mulaw -ac 1 ";
    }
    return "";
}

// The pictures of a clip whose content changes in four parts of the clip's
// length; a shorter reference holds the first part's only.
std::string ChangingSource(const Layout& l) {
    const std::string s = std::string("size=") + l.size + ":rate=" + std::to_string(l.rate);
    const std::string part = std::to_string(l.seconds / 4);
    return "testsrc2=" + s + ":duration=" + part + "[a];mandelbrot=" + s + ":maxiter=512,trim=duration=" + part +
           ",setpts=PTS-STARTPTS[b];testsrc2=" + s + ":duration=" + part + ",noise=alls=60:allf=t[c];testsrc2=" + s +
           ":duration=" + part + ",hue=H=2*PI*t/8:s=2[d];[a][b][c][d]concat=n=4[out0]";
}

// The pictures of a generated clip, stretch by stretch, joined at scene cuts;
// another recording's mirrored and negated.
std::string SegmentSource(const Layout& l, bool other) {
    const std::string s = std::string("size=") + l.size + ":rate=" + std::to_string(l.rate);
    std::string graph, inputs;
    for (size_t k = 0; k < l.segments.size(); ++k) {
        const std::string d = Format("%.4f", l.segments[k].seconds);
        switch (l.segments[k].content) {
            case Content::Still: graph += "smptebars=" + s + ":duration=" + d; break;
            case Content::Calm: graph += "mandelbrot=" + s + ":maxiter=64,trim=duration=" + d; break;
            case Content::Pattern: graph += "testsrc2=" + s + ":duration=" + d; break;
            case Content::Busy: graph += "testsrc2=" + s + ":duration=" + d + ",noise=alls=60:allf=t"; break;
        }
        graph += std::string(",format=yuv420p,setsar=1,setpts=PTS-STARTPTS") + (other ? ",hflip,negate" : "") + "[s" +
                 std::to_string(k) + "];";
        inputs += "[s" + std::to_string(k) + "]";
    }
    return graph + inputs + "concat=n=" + std::to_string(l.segments.size()) + "[out0]";
}

// The ffmpeg command that makes the clip (or the reference, or another
// recording of the same settings) at `path`, its cue files written into `dir`.
std::string MakeCommand(const Layout& l, double seconds, bool reference, const fs::path& dir, const std::string& path,
                        bool other = false) {
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y ";
    int input = 0;
    int soundInput = -1;
    if (l.sound != Sound::None) {
        cmd << SoundInput(l, seconds + 1, other);
        soundInput = input++;
    }
    if (!l.segments.empty()) {
        cmd << "-f lavfi -i '" << SegmentSource(l, other) << "' ";
    } else if (l.changing) {
        cmd << "-f lavfi -i '" << ChangingSource(l) << "' ";
    } else {
        cmd << "-f lavfi -i testsrc2=size=" << l.size << ":rate=" << l.rate << ":duration=" << seconds;
        if (l.noise > 0) cmd << ",noise=alls=" << l.noise << ":allf=t";
        if (other) cmd << ",hflip,negate";
        cmd << " ";
    }
    const int videoInput = input++;
    std::vector<int> cueInputs;
    for (size_t k = 0; k < l.records.size(); ++k) {
        const fs::path cues = dir / ((reference ? "reference_" : other ? "other_" : "clip_") + std::to_string(k) + ".srt");
        std::ofstream(cues) << Cues(l, l.records[k], seconds, reference);
        cmd << "-i '" << cues.string() << "' ";
        cueInputs.push_back(input++);
    }
    cmd << "-map " << videoInput << ":v ";
    if (soundInput >= 0) cmd << "-map " << soundInput << ":a " << SoundCodec(l.sound) << "-shortest ";
    for (int c : cueInputs) cmd << "-map " << c << ":s ";
    if (!cueInputs.empty()) cmd << "-c:s mov_text ";
    // One encoder thread: rate control under a bit-rate cap on several
    // threads gives other bytes on each run, and a seeded case must be made
    // the same on every machine. The large fixed pictures keep four threads
    // for speed, and vary from run to run.
    const bool large = std::string(l.size) == "1920x1080";
    cmd << "-pix_fmt " << l.pixels << " -threads " << (large ? 4 : 1) << " ";
    const int kbps = l.mbps * 1000;
    if (l.hevc)
        cmd << "-c:v libx265 -preset " << (l.preset ? l.preset : "ultrafast") << " -tag:v hvc1 -x265-params log-level=error" << (large ? "" : ":pools=1:frame-threads=1") << ":keyint=" << l.group
            << ":min-keyint=" << l.group << ":open-gop=0:bframes=" << l.bFrames << ":vbv-maxrate=" << kbps
            << ":vbv-bufsize=" << 2 * kbps << ":bitrate=" << kbps << " ";
    else
        cmd << "-c:v libx264 -preset " << (l.preset ? l.preset : "superfast")
            << (l.cabac >= 0 ? " -x264-params cabac=" + std::to_string(l.cabac) : std::string()) << " -tag:v avc1 -g " << l.group << " -bf " << l.bFrames << " -b:v " << l.mbps << "M -maxrate "
            << l.mbps << "M -bufsize " << 2 * l.mbps << "M ";
    if (l.timecode) cmd << "-timecode 00:00:00:00 ";
    if (l.fragmented) cmd << "-movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 ";
    cmd << "-t " << seconds << " -f " << (l.Mov() ? "mov" : "mp4") << " '" << path << "'";
    return cmd.str();
}

// The muxed text samples of the binary tracks rewritten in place, sizes kept,
// and those tracks relabelled as a maker's metadata (handler "meta", sample
// entry "tlmy"); the text tracks stay text.
bool MakeRecordsBinary(const Layout& l, const std::string& path) {
    Bytes file = fixtures::ReadAll(path);
    std::vector<size_t> binary;
    for (size_t k = 0; k < l.records.size(); ++k) {
        const Records& r = l.records[k];
        if (r.kind != Records::Counter && r.kind != Records::Tagged && r.kind != Records::Raw) continue;
        binary.push_back(k);
        const uint32_t least = r.kind == Records::Raw ? 1 : 14;
        std::vector<fixtures::SamplePlace> samples;
        for (const TimedPacket& p : fixtures::PacketsOf(path, "s:" + std::to_string(k))) {
            if (p.size < least) return false;
            samples.push_back({p.pos, uint32_t(p.size)});
        }
        const bool written = fixtures::RewriteRecords(file, samples, 977 + uint32_t(k), least, [&](int n, uint8_t* q, uint32_t size) {
            if (r.kind == Records::Raw) {
                q[0] = uint8_t(n);  // the rest stays random
            } else if (r.kind == Records::Counter) {
                char head[16];
                std::snprintf(head, sizeof head, "DEVC%c%cSTRM%04d", 0, 1, n % 10000);
                std::copy(head, head + 14, q);
            } else {
                std::copy_n("TLMY", 4, q);
                for (int i = 0; i < 4; ++i) q[4 + i] = uint8_t(size >> (24 - 8 * i));
            }
        });
        if (!written) return false;
    }
    if (!fixtures::RelabelAsData(file, binary)) return false;
    fixtures::WriteAll(path, file);
    return true;
}

bool MakeOne(const Layout& l, double seconds, bool reference, const fs::path& dir, const std::string& path,
             bool other = false) {
    const std::string cmd = MakeCommand(l, seconds, reference, dir, path, other);
    if (!fixtures::RunQuiet(cmd)) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        return false;
    }
    if (!MakeRecordsBinary(l, path)) {
        std::fprintf(stderr, "the data track of %s could not be rewritten\n", path.c_str());
        return false;
    }
    if (l.padded && !reference) {
        const Bytes padded = fixtures::PadChunks(fixtures::ReadAll(path), 8192);
        if (padded.empty()) return false;
        fixtures::WriteAll(path, padded);
    }
    return true;
}

std::string Extension(const Layout& l) { return l.Mov() ? ".mov" : ".mp4"; }

// Makes the clip and its reference unless the folder holds them from the same commands.
int MakeLayout(const Layout& l, const fs::path& work) {
    const fs::path dir = work / l.name;
    fs::create_directories(dir);
    const std::string clip = (dir / ("original" + Extension(l))).string();
    const std::string reference = (dir / ("reference" + Extension(l))).string();
    const std::string other = (dir / ("other" + Extension(l))).string();
    const std::string recipe = MakeCommand(l, l.seconds, false, dir, clip) + "\n" +
                               MakeCommand(l, l.referenceSeconds, true, dir, reference) + (l.padded ? "\npadded" : "") +
                               (l.other ? "\n" + MakeCommand(l, l.seconds, false, dir, other, true) : "") + "\n";
    std::string made;
    {
        std::ifstream in(dir / "made.txt");
        made.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (made == recipe && fs::exists(clip) && fs::exists(reference) && (!l.other || fs::exists(other))) return 0;
    fs::remove(dir / "made.txt");
    if (!MakeOne(l, l.seconds, false, dir, clip) || !MakeOne(l, l.referenceSeconds, true, dir, reference) ||
        (l.other && !MakeOne(l, l.seconds, false, dir, other, true)))
        return 1;
    std::ofstream(dir / "made.txt") << recipe;
    return 0;
}

// ---- one case ----

struct LogSink : public RepairSink {
    void BeginStep(const std::string&) override {}
    void Progress(const RepairProgressRecord& r) override {
        if (r.Kind == kProgressLog) lines.push_back(r.Text);
    }
    std::vector<std::string> lines;
};

struct Row {
    std::string verdict = "FAIL";
    std::vector<std::string> reasons;
    uint64_t exact = 0, clean = 0, of = 0;
    uint64_t picturesMissing = 0, picturesUnnamed = 0, soundMissing = 0, soundUnnamed = 0, soundPackets = 0;
    double worstError = 0, worstBound = 0;
    double ratio = -1;
    std::string status;
};

void ZeroMoov(Bytes& file) {
    if (const auto moov = fixtures::FindTopBox(file, "moov"))
        std::fill(file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size), 0);
}

std::vector<trial::Timed> TimedOf(const std::vector<TimedPacket>& packets) {
    std::vector<trial::Timed> out;
    for (const TimedPacket& p : packets) out.push_back({p.hash, p.t});
    return out;
}

// A key of the first binary data track, as another recording of the device leaves it.
std::string KeyOf(const Layout& l) {
    for (const Records& r : l.records) {
        if (r.kind == Records::Counter) return "DEVC";
        if (r.kind == Records::Tagged) return "TLMY";
    }
    return "";
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// The first and last picture (file order) an overwriting damage covers: a
// key picture the 9th of 20 (the first of fewer than 9), or pictures of one
// group without its key picture.
std::pair<size_t, size_t> HitPictures(const std::vector<TimedPacket>& v, const Case& c) {
    const size_t n = v.size();
    const size_t at = std::min(n - 1, size_t(c.at * double(n)));
    const size_t count = size_t(std::max(c.pictures, 1));
    if (c.key) {
        size_t key = at;
        while (key < n && !v[key].key) ++key;
        if (key == n)
            for (key = at; key > 0 && !v[key].key;) --key;
        const size_t first = key - std::min(key, count * 8 / 20);
        return {first, std::min(n, first + count) - 1};
    }
    for (size_t first = at; first < n; ++first) {
        size_t last = first;
        while (last < n && last < first + count && !v[last].key) ++last;
        if (last == first + count) return {first, last - 1};
        first = last;
    }
    return {at, at};
}

// A box's children: type and [offset, end) in the file.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> Children(const Bytes& file, uint64_t from, uint64_t to) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    while (from + 8 <= to) {
        const uint64_t size = ReadBE32(file.data() + from);
        if (size < 8 || size > to - from) break;
        out.emplace_back(std::string(file.begin() + long(from + 4), file.begin() + long(from + 8)), from, from + size);
        from += size;
    }
    return out;
}

// A movie fragment of the video track (track 1): its header box, and its
// bytes up to the next such header.
struct Fragment {
    uint64_t moof = 0, moofEnd = 0, end = 0;
    uint64_t trun = 0, trunEnd = 0;
};

std::vector<Fragment> VideoFragments(const Bytes& file) {
    std::vector<Fragment> out;
    for (const fixtures::TopBox& b : fixtures::TopBoxes(file)) {
        if (b.type != "moof") continue;
        Fragment f{b.offset, b.offset + b.size, 0, 0, 0};
        bool video = false;
        for (const auto& [type, from, to] : Children(file, b.offset + 8, b.offset + b.size)) {
            if (type != "traf") continue;
            for (const auto& [t, a, z] : Children(file, from + 8, to)) {
                if (t == "tfhd" && z - a >= 16) video = ReadBE32(file.data() + a + 12) == 1;
                if (t == "trun") f.trun = a, f.trunEnd = z;
            }
        }
        if (!video) continue;
        if (!out.empty()) out.back().end = b.offset;
        out.push_back(f);
    }
    if (!out.empty()) out.back().end = file.size();
    return out;
}

// Zeros the size entries of samples [first, first + count) of a track run.
bool ZeroRunSizes(Bytes& file, const Fragment& f, size_t first, size_t count) {
    if (f.trunEnd < f.trun + 16) return false;
    const uint32_t flags = ReadBE32(file.data() + f.trun + 8) & 0xFFFFFF;
    const uint32_t samples = ReadBE32(file.data() + f.trun + 12);
    if (!(flags & 0x200)) return false;
    uint64_t at = f.trun + 16 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
    const uint64_t entry = 4 * (((flags & 0x100) ? 1 : 0) + 1 + ((flags & 0x400) ? 1 : 0) + ((flags & 0x800) ? 1 : 0));
    const uint64_t sizeAt = (flags & 0x100) ? 4 : 0;
    if (first + count > samples || at + entry * samples > f.trunEnd) return false;
    for (size_t i = first; i < first + count; ++i) WriteBE32(file.data() + at + entry * i + sizeAt, 0);
    return true;
}

// What the damage did, in the original's bytes: [from, to) overwritten (or,
// for an insertion, `inserted` bytes put in at `from`), and the damaged file's
// length where it was cut.
struct Hit {
    uint64_t from = 0, to = 0;
    uint64_t inserted = 0;
    // An original byte's place in the damaged file.
    uint64_t Place(uint64_t pos) const { return inserted > 0 && pos >= from ? pos + inserted : pos; }
};

// `length` bytes of another file of the kind `c.source` names, made in
// `dir`, repeated where the file is shorter; the pictures of an H.264 clip
// go into `foreign`.
Bytes SourceBytes(const Case& c, const Layout& l, const fs::path& dir, uint64_t length, uint32_t& x,
                  std::set<std::string>& foreign) {
    std::string made;
    switch (c.source) {
        case Source::Zeros: return Bytes(length, 0);
        case Source::Random: {
            Bytes b(length);
            for (uint8_t& v : b) v = uint8_t(NextRandom(x));
            return b;
        }
        case Source::Text:
            made = "It was a bright cold day in April, and the clocks were striking thirteen. The hallway smelt of "
                   "boiled cabbage and old rag mats. At one end of it a coloured poster, too large for indoor display, "
                   "had been tacked to the wall.\n";
            break;
        case Source::Jpeg:
            made = fixtures::RunAndRead("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 3 -f mjpeg -");
            break;
        case Source::H264: {
            const std::string clip = (dir / "foreign.mp4").string();
            if (fixtures::RunQuiet("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=4 "
                                   "-c:v libx264 -threads 1 -preset veryfast -g 25 -pix_fmt yuv420p '" + clip + "'")) {
                const Bytes b = fixtures::ReadAll(clip);
                made.assign(b.begin(), b.end());
                for (const TimedPacket& p : fixtures::PacketsOf(clip, "v:0")) foreign.insert(p.hash);
            }
            break;
        }
        case Source::Pcm: {
            const std::string form = l.sound == Sound::MuLaw ? "-ar 8000 -ac 1 -f mulaw" : "-ar 48000 -ac 2 -f s16le";
            made = fixtures::RunAndRead("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=330:duration=6 " + form + " -");
            break;
        }
    }
    if (made.empty()) return Bytes(length, 0x5A);
    Bytes b(length);
    for (uint64_t i = 0; i < length; ++i) b[i] = uint8_t(made[i % made.size()]);
    return b;
}

// The end of the media data: the movie header where it follows the pictures, else the file's end.
uint64_t MediaEnd(const Bytes& file, uint64_t dataEnd) {
    const auto moov = fixtures::FindTopBox(file, "moov");
    return moov && moov->offset >= dataEnd ? moov->offset : file.size();
}

// Damages `file` (the original's bytes, its movie header already zeroed) as
// the case says; `foreign` packets (of another recording) written into it are
// returned. False where the clip does not allow it.
bool Damage(const Case& c, const Layout& l, const std::vector<TimedPacket>& video, const std::string& original,
            Bytes& file, Hit& hit, uint64_t& extent, std::set<std::string>& foreign, const std::string& other,
            const fs::path& caseDir) {
    uint32_t x = 4242;
    const std::string key4 = KeyOf(l);
    auto garbage = [&](uint8_t* p, uint64_t from, uint64_t to, bool keyed) {
        for (uint64_t i = from; i < to; ++i) p[i - from] = c.damage == Damage::Zeros ? 0 : uint8_t(NextRandom(x));
        if (keyed)
            for (uint64_t i = (from + 4095) / 4096 * 4096; i + key4.size() <= to; i += 4096)
                std::copy(key4.begin(), key4.end(), p + (i - from));
    };
    uint64_t dataEnd = 0;
    for (const TimedPacket& p : video) dataEnd = std::max(dataEnd, uint64_t(p.pos) + p.size);
    if (c.seed != 0) x = uint32_t(c.seed * 2654435761u);
    switch (c.damage) {
        case Damage::MoovOnly: return true;
        case Damage::Cut: extent = file.size() * 6 / 10; break;
        case Damage::CutInKey: {
            size_t k = video.size() * 6 / 10;
            while (k < video.size() && !video[k].key) ++k;
            if (k == video.size()) return false;
            extent = uint64_t(video[k].pos) + uint64_t(video[k].size) * 93 / 100;
            hit.from = extent, hit.to = uint64_t(video[k].pos) + video[k].size;
            break;
        }
        case Damage::Zeros:
        case Damage::Random:
        case Damage::Keyed: {
            const auto [first, last] = HitPictures(video, c);
            hit.from = uint64_t(video[first].pos);
            hit.to = c.pictures > 0 ? uint64_t(video[last].pos) + video[last].size : std::min(dataEnd, hit.from + c.bytes);
            garbage(file.data() + hit.from, hit.from, hit.to, c.damage == Damage::Keyed);
            break;
        }
        case Damage::Insert: {
            const auto [first, last] = HitPictures(video, Case{c.layout, c.damage, "", c.at, 1, 0, false});
            hit.from = hit.to = uint64_t(video[last].pos) + video[last].size;
            hit.inserted = c.bytes;
            Bytes bytes(c.bytes);
            garbage(bytes.data(), hit.from, hit.from + c.bytes, true);
            file.insert(file.begin() + long(hit.from), bytes.begin(), bytes.end());
            extent = file.size();  // the file grows: nothing is cut off its end
            break;
        }
        case Damage::Foreign: {
            // The file's 6th fragment overwritten by the other's 16th, as far as that reaches.
            // Read where the movie header still tells where the boxes lie.
            const std::vector<Fragment> own = VideoFragments(fixtures::ReadAll(original));
            const Bytes theirs = fixtures::ReadAll(other);
            const std::vector<Fragment> their = VideoFragments(theirs);
            if (c.seed ? own.size() < 2 || their.size() < 2 : own.size() < 8 || their.size() < 17) return false;
            const Fragment& f = their[c.seed ? their.size() / 2 : 16];
            hit.from = own[c.seed ? std::max<size_t>(1, std::min(own.size() - 1, size_t(c.at * double(own.size())))) : 5].moof;
            hit.to = std::min<uint64_t>(file.size(), hit.from + (f.end - f.moof));
            std::copy(theirs.begin() + long(f.moof), theirs.begin() + long(f.moof + (hit.to - hit.from)),
                      file.begin() + long(hit.from));
            for (const TimedPacket& p : fixtures::PacketsOf(other, "v:0"))
                if (uint64_t(p.pos) >= f.moof && uint64_t(p.pos) + p.size <= f.end) foreign.insert(p.hash);
            break;
        }
        case Damage::ZeroEntries: {
            // Three pictures from the 3rd of the 11th fragment: their sizes in
            // its table, and their bytes.
            const std::vector<Fragment> own = VideoFragments(fixtures::ReadAll(original));
            if (own.size() < 12) return false;
            const Fragment& f = own[10];
            size_t first = 0;
            while (first < video.size() && uint64_t(video[first].pos) < f.moofEnd) ++first;
            first += 2;
            if (first + 3 > video.size() || !ZeroRunSizes(file, f, 2, 3)) return false;
            hit.from = uint64_t(video[first].pos);
            hit.to = uint64_t(video[first + 2].pos) + video[first + 2].size;
            std::fill(file.begin() + long(hit.from), file.begin() + long(hit.to), 0);
            break;
        }
        case Damage::Overwrite: {
            const auto [first, last] = HitPictures(video, c);
            hit.from = uint64_t(video[first].pos);
            hit.to = c.pictures > 0 ? uint64_t(video[last].pos) + video[last].size : std::min(dataEnd, hit.from + c.bytes);
            const Bytes bytes = SourceBytes(c, l, caseDir, hit.to - hit.from, x, foreign);
            std::copy(bytes.begin(), bytes.end(), file.begin() + long(hit.from));
            break;
        }
        case Damage::InsertBytes: {
            const auto [first, last] = HitPictures(video, Case{c.layout, c.damage, "", c.at, 1, 0, false});
            const TimedPacket& p = video[last];
            hit.from = hit.to = uint64_t(p.pos) + (c.inside ? uint64_t(p.size) * (20 + c.seed % 61) / 100 : p.size);
            hit.inserted = c.bytes;
            const Bytes bytes = SourceBytes(c, l, caseDir, c.bytes, x, foreign);
            file.insert(file.begin() + long(hit.from), bytes.begin(), bytes.end());
            extent = file.size();
            break;
        }
        case Damage::Tail: {
            // Replaced: the file ends at its last picture, then the other file's
            // bytes; followed: they come after the media data.
            const uint64_t at = c.inside ? MediaEnd(file, dataEnd) : dataEnd;
            if (!c.inside) file.resize(dataEnd);
            hit.from = hit.to = at;
            hit.inserted = c.bytes;
            const Bytes bytes = SourceBytes(c, l, caseDir, c.bytes, x, foreign);
            file.insert(file.begin() + long(at), bytes.begin(), bytes.end());
            extent = file.size();
            break;
        }
        case Damage::CutAt: extent = uint64_t(double(file.size()) * c.at); break;
        case Damage::HeaderField: {
            if (l.fragmented) {
                // A fragment's decode time lowered by a second, or its top byte set.
                // Found in the original: the zeroed movie header ahead of the
                // fragments hides them; the boxes lie at the same offsets.
                const std::vector<Fragment> own = VideoFragments(fixtures::ReadAll(original));
                if (own.size() < 2) return false;
                const Fragment& f = own[std::max<size_t>(1, std::min(own.size() - 1, size_t(c.at * double(own.size()))))];
                for (const auto& [type, from, to] : Children(file, f.moof + 8, f.moofEnd)) {
                    if (type != "traf") continue;
                    for (const auto& [t, a, z] : Children(file, from + 8, to)) {
                        if (t != "tfdt" || z - a < 16) continue;
                        const bool wide = file[a + 8] == 1 && z - a >= 20;
                        uint8_t* v = file.data() + a + 12;
                        uint64_t time = wide ? (uint64_t(ReadBE32(v)) << 32) | ReadBE32(v + 4) : ReadBE32(v);
                        if (c.key) {
                            const std::string base = fixtures::RunAndRead(
                                "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + original + "'");
                            const size_t slash = base.find('/');
                            const uint64_t scale = slash == std::string::npos ? 0 : std::strtoull(base.c_str() + slash + 1, nullptr, 10);
                            time = time > scale ? time - scale : 0;
                        } else {
                            time |= wide ? uint64_t(0x01) << 56 : uint64_t(0x01) << 24;
                        }
                        if (wide) WriteBE32(v, uint32_t(time >> 32)), WriteBE32(v + 4, uint32_t(time));
                        else WriteBE32(v, uint32_t(time));
                        hit.from = a, hit.to = z;
                    }
                }
                if (hit.to == 0) return false;
                break;
            }
            // The length field of a picture's first unit.
            const auto [first, last] = HitPictures(video, Case{c.layout, c.damage, "", c.at, 1, 0, c.key});
            hit.from = uint64_t(video[first].pos), hit.to = hit.from + 4;
            WriteBE32(file.data() + hit.from, uint32_t(NextRandom(x)) << 16 | uint32_t(NextRandom(x)));
            break;
        }
        case Damage::OtherTail: {
            // As a card reusing the clusters: the other recording's media data
            // from its start over this one's from a key picture on.
            const auto [first, last] = HitPictures(video, Case{c.layout, c.damage, "", c.at, 1, 0, true});
            const Bytes theirs = fixtures::ReadAll(other);
            const std::vector<TimedPacket> theirVideo = fixtures::PacketsOf(other, "v:0");
            if (theirVideo.empty()) return false;
            uint64_t from = uint64_t(theirVideo.front().pos), end = 0;
            for (const TimedPacket& p : theirVideo) end = std::max(end, uint64_t(p.pos) + p.size);
            if (!l.fragmented) {
                const auto mdat = fixtures::FindTopBox(theirs, "mdat");
                if (mdat) from = mdat->offset + mdat->headerSize;
                end = MediaEnd(theirs, end);
            } else {
                const std::vector<Fragment> their = VideoFragments(theirs);
                if (their.empty()) return false;
                from = their.front().moof;
            }
            hit.from = uint64_t(video[first].pos);
            const uint64_t ours = l.fragmented ? file.size() : MediaEnd(file, dataEnd);
            if (hit.from >= ours || from >= end) return false;
            hit.to = hit.from + std::min(ours - hit.from, end - from);
            std::copy(theirs.begin() + long(from), theirs.begin() + long(from + (hit.to - hit.from)), file.begin() + long(hit.from));
            for (const TimedPacket& p : theirVideo) foreign.insert(p.hash);
            break;
        }
    }
    if (extent < file.size()) file.resize(extent);
    extent = file.size();
    return true;
}

Row RunCase(const Case& c, const Layout& l, const fs::path& work) {
    Row row;
    const fs::path dir = work / l.name;
    const std::string original = (dir / ("original" + Extension(l))).string();
    const std::string reference = (dir / ("reference" + Extension(l))).string();
    const fs::path caseDir = work / ("case-" + CaseName(c));
    fs::remove_all(caseDir);
    fs::create_directories(caseDir / "out");
    const std::string damaged = (caseDir / ("damaged" + Extension(l))).string();

    const std::vector<TimedPacket> videoPackets = fixtures::PacketsOf(original, "v:0");
    const std::vector<TimedPacket> soundPackets = l.sound == Sound::None ? std::vector<TimedPacket>{}
                                                                          : fixtures::PacketsOf(original, "a:0");
    const std::vector<TimedPacket> pictures = fixtures::PicturesOf(original);
    if (videoPackets.empty() || pictures.empty()) {
        row.reasons.push_back("the original does not read");
        return row;
    }

    // The damage: the movie header always, then what the case names.
    Bytes file = fixtures::ReadAll(original);
    ZeroMoov(file);
    Hit hit;
    uint64_t extent = file.size();  // bytes the damaged file holds
    std::set<std::string> foreign;  // packets of another recording put in
    if (!Damage(c, l, videoPackets, original, file, hit, extent, foreign, (dir / ("other" + Extension(l))).string(),
                caseDir)) {
        row.reasons.push_back("the clip does not allow this damage");
        return row;
    }
    // A packet alike in both recordings (a still picture's) is the file's own too.
    for (const TimedPacket& p : videoPackets) foreign.erase(p.hash);
    // Of the original's bytes, those the damaged file still holds.
    const uint64_t originalExtent = hit.inserted > 0 ? extent - hit.inserted : extent;
    const uint64_t hitFrom = hit.from, hitTo = hit.to;
    fixtures::WriteAll(damaged, file);
    file.clear();
    file.shrink_to_fit();

    // The repair, through the engine.
    LogSink sink;
    CRepairJob job;
    job.TargetPath = (caseDir / "out").string();
    job.FrameWindow = &sink;
    const uint8_t mode = l.Mov() ? kRepairMov : kRepairMp4;
    const RepairFileList corrupt{mode, int64_t(fs::file_size(damaged)), {damaged}};
    const RepairFileList refs{mode, int64_t(fs::file_size(reference)), {reference}};
    bench::WarmPageCache(damaged);
    const double start = bench::Now();
    const RepairOutcome result = RunRepairJob(job, corrupt, refs);
    const double repairSeconds = bench::Now() - start;
    {
        std::ofstream log(caseDir / "log.txt");
        for (const std::string& line : sink.lines) log << line << "\n";
    }
    std::string out;
    for (const auto& e : fs::directory_iterator(caseDir / "out"))
        if (e.is_regular_file()) out = e.path().string();
    for (const std::string& line : sink.lines)
        if (line.rfind("Repaired ", 0) == 0) row.status = "Repaired";
        else if (line.rfind("Partly ", 0) == 0) row.status = "Partly";
    if (out.empty() || result.frames == 0) {
        row.reasons.push_back("no output");
        return row;
    }
    row.clean = result.cleanFrames;
    const trial::LogFacts facts = trial::ReadLog(sink.lines, damaged);

    // Pictures: exact where an output frame is an original one.
    const std::vector<TimedPacket> outPictures = fixtures::PicturesOf(out);
    const std::vector<TimedPacket> outVideo = fixtures::PacketsOf(out, "v:0");
    const auto picturePairs = trial::MatchByHash(TimedOf(pictures), TimedOf(outPictures));
    row.exact = picturePairs.size();
    // Each original picture's packet, by its presentation time.
    std::map<long long, size_t> packetAt;
    for (size_t i = 0; i < videoPackets.size(); ++i) packetAt[std::llround(videoPackets[i].t * 1e5)] = i;
    std::vector<bool> pictureExact(videoPackets.size(), false);
    std::vector<int64_t> picturePos(pictures.size(), -1);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto it = packetAt.find(std::llround(pictures[i].t * 1e5));
        if (it != packetAt.end()) picturePos[i] = videoPackets[it->second].pos;
    }
    for (const auto& [o, _] : picturePairs) {
        const auto it = packetAt.find(std::llround(pictures[o].t * 1e5));
        if (it != packetAt.end()) pictureExact[it->second] = true;
    }
    for (const TimedPacket& p : videoPackets) row.of += uint64_t(p.pos) + p.size <= originalExtent ? 1 : 0;
    // Times: within half a picture (a sound frame for AAC) where nothing is
    // stated, within the stated bounds where something is.
    const double frame = 1.0 / l.rate;
    const double pictureSlack = frame / 2 + 0.001;
    auto boundAt = [&](int64_t pos, bool sound = false) {
        return trial::BoundAt(facts, pos < 0 ? 0 : hit.Place(uint64_t(pos)), sound);
    };

    // Each picture counted clean is the original's at its place.
    if (result.counted.size() != 1) {
        row.reasons.push_back("no count of each picture");
    } else {
        std::vector<double> sampleTimes, allowed;
        for (const TimedPacket& p : outVideo) sampleTimes.push_back(p.t);
        for (size_t o = 0; o < pictures.size(); ++o) allowed.push_back(pictureSlack + boundAt(picturePos[o]));
        const uint64_t wrong = trial::CleanButNotExact(result.counted[0], sampleTimes, TimedOf(pictures),
                                                       TimedOf(outPictures), allowed);
        if (wrong > 0)
            row.reasons.push_back(std::to_string(wrong) + " pictures counted clean that are not the original's at their place");
    }
    if (row.clean > row.exact)
        row.reasons.push_back(std::to_string(row.clean) + " pictures counted clean where " + std::to_string(row.exact) +
                              " are exact");
    // Pictures of another recording are not the file's: written only after
    // a true line that names them (none counted clean, checked above), and
    // never from a fragment of another recording, which is left out.
    std::vector<std::string> outHashes, originalHashes;
    for (const TimedPacket& p : outVideo) outHashes.push_back(p.hash);
    for (const TimedPacket& p : videoPackets) originalHashes.push_back(p.hash);
    const size_t toldFrom = c.damage == Damage::Foreign
                                ? SIZE_MAX
                                : trial::OtherRecordingToldFrom(facts.otherFrom, outHashes, originalHashes, foreign);
    if (!foreign.empty()) {
        uint64_t written = 0;
        for (size_t k = 0; k < outVideo.size(); ++k)
            written += toldFrom != SIZE_MAX && k >= facts.otherFrom ? 0 : foreign.count(outVideo[k].hash);
        if (written > 0) row.reasons.push_back(std::to_string(written) + " pictures of another recording written");
    }

    // Missing: an original packet neither stored in the output nor shown there.
    uint64_t unlisted = facts.unlistedBytes;
    auto named = [&](const TimedPacket& p) {
        const uint64_t at = hit.Place(uint64_t(p.pos));
        if (trial::Overlaps(facts.named, at, at + p.size)) return true;
        if (unlisted < p.size) return false;
        unlisted -= p.size;
        return true;
    };
    std::map<std::string, int> storedVideo;
    for (const TimedPacket& p : outVideo) ++storedVideo[p.hash];
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const TimedPacket& p : videoPackets) spans.push_back({hit.Place(uint64_t(p.pos)), hit.Place(uint64_t(p.pos)) + p.size});
    for (const size_t i : trial::CopiesTakenInOrder(facts.named, spans)) {
        const TimedPacket& p = videoPackets[i];
        if (uint64_t(p.pos) + p.size > originalExtent) continue;  // beyond the cut
        if (storedVideo[p.hash]-- > 0 || pictureExact[i]) continue;
        ++row.picturesMissing;
        if (i < toldFrom && !named(p)) ++row.picturesUnnamed;
    }
    // Every group of pictures the damage did not touch comes out whole. Not
    // a group whose key picture refreshes nothing in its bytes (an H.264 I
    // picture the encoder marks as a key, without an IDR slice or a recovery
    // point) right after a group the damage touched: its frame numbers go on
    // from pictures lost, and a decoder does not show it.
    uint64_t brokenIntact = 0;
    std::ifstream originalBytes(original, std::ios::binary);
    auto refreshes = [&](const TimedPacket& p) {
        std::string sample(p.size, '\0');
        originalBytes.clear();
        originalBytes.seekg(p.pos);
        if (!originalBytes.read(sample.data(), std::streamsize(p.size))) return true;
        return trial::RefreshesDecoder(reinterpret_cast<const uint8_t*>(sample.data()), sample.size(), l.hevc);
    };
    bool touchedBefore = false;
    for (size_t g = 0; g < videoPackets.size();) {
        size_t end = g + 1;
        while (end < videoPackets.size() && !videoPackets[end].key) ++end;
        bool intact = true;
        for (size_t i = g; i < end; ++i) {
            const uint64_t from = uint64_t(videoPackets[i].pos), to = from + videoPackets[i].size;
            if (to > originalExtent || (from < hitTo && hitFrom < to)) intact = false;
        }
        const bool shown = !touchedBefore || refreshes(videoPackets[g]);
        for (size_t i = g; intact && shown && i < end; ++i) brokenIntact += pictureExact[i] ? 0 : 1;
        touchedBefore = !intact;
        g = end;
    }
    if (brokenIntact > 0 && c.damage != Damage::MoovOnly) row.reasons.push_back(std::to_string(brokenIntact) + " pictures of untouched groups not exact");

    // Sound: every packet of the original stored, or missing inside a named loss;
    // every packet written one of the original's.
    std::vector<TimedPacket> outSound;
    std::vector<std::pair<size_t, size_t>> soundPairs;
    if (!soundPackets.empty()) {
        outSound = fixtures::PacketsOf(out, "a:0");
        soundPairs = trial::MatchByHash(TimedOf(soundPackets), TimedOf(outSound));
        std::vector<bool> kept(soundPackets.size(), false);
        for (const auto& [o, _] : soundPairs) kept[o] = true;
        // Fixed-size sound is packed into chunks as the muxer joins its
        // samples: a packet is kept where the output holds its samples at
        // its time.
        if (l.sound == Sound::Pcm16 || l.sound == Sound::Pcm24 || l.sound == Sound::MuLaw) {
            auto samples = [](const std::string& path) {
                return fixtures::RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -c copy -f data -");
            };
            const std::string before = samples(original), after = samples(out);
            std::vector<size_t> order(soundPackets.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return soundPackets[a].t < soundPackets[b].t; });
            std::vector<trial::Timed> inOrder;
            std::vector<uint32_t> sizes;
            std::vector<double> allowed;
            for (const size_t i : order) {
                inOrder.push_back({soundPackets[i].hash, soundPackets[i].t});
                sizes.push_back(soundPackets[i].size);
                allowed.push_back(boundAt(soundPackets[i].pos, true));
            }
            double outputStart = outSound.empty() ? 0 : outSound.front().t;
            for (const TimedPacket& p : outSound) outputStart = std::min(outputStart, p.t);
            const double rate = std::strtod(fixtures::RunAndRead("ffprobe -v error -select_streams a:0 -show_entries "
                                                                 "stream=sample_rate -of csv=p=0 '" + original + "'").c_str(), nullptr);
            const size_t sampleBytes = l.sound == Sound::MuLaw ? 1 : l.sound == Sound::Pcm16 ? 4 : 6;
            const std::vector<bool> there = trial::FixedSoundKept(before, after, inOrder, sizes, outputStart, rate, sampleBytes, allowed);
            for (size_t k = 0; k < order.size(); ++k) kept[order[k]] = kept[order[k]] || there[k];
            // No byte of another file, nor of the damage, written as sound
            // unless a line says the sound is unverified.
            bool unverified = false;
            for (const std::string& line : sink.lines)
                unverified = unverified || line.find("unverified") != std::string::npos;
            const uint64_t alien = trial::ForeignSoundBytes(before, after, sampleBytes);
            if (alien > 0 && !unverified)
                row.reasons.push_back(std::to_string(alien) + " bytes written as sound that are neither the original's nor silence");
        }
        for (size_t i = 0; i < soundPackets.size(); ++i) {
            const TimedPacket& p = soundPackets[i];
            if (uint64_t(p.pos) + p.size > originalExtent || kept[i]) continue;
            ++row.soundMissing;
            if (!named(p)) ++row.soundUnnamed;
        }
        row.soundPackets = soundPackets.size();
        // A line on where the sound starts: the first packet written against
        // the first picture shown, both at their original times, within a
        // picture and a packet.
        if (!std::isnan(facts.soundStart) && !outSound.empty() && !outPictures.empty()) {
            auto firstOut = [](const std::vector<TimedPacket>& out) {
                size_t first = 0;
                for (size_t k = 1; k < out.size(); ++k) first = out[k].t < out[first].t ? k : first;
                return first;
            };
            const size_t sound = firstOut(outSound), picture = firstOut(outPictures);
            double soundAt = NAN, pictureAt = NAN, packet = 0;
            for (const auto& [o, k] : soundPairs) soundAt = k == sound ? soundPackets[o].t : soundAt;
            for (const auto& [o, k] : picturePairs) pictureAt = k == picture ? pictures[o].t : pictureAt;
            for (size_t k = 1; k < soundPackets.size(); ++k)
                packet = std::max(packet, std::abs(soundPackets[k].t - soundPackets[k - 1].t));
            // The line says the head of the file is lost: not where its
            // first picture comes back.
            size_t head = 0;
            for (size_t k = 1; k < videoPackets.size(); ++k) head = videoPackets[k].pos < videoPackets[head].pos ? k : head;
            if (!videoPackets.empty() && pictureExact[head])
                row.reasons.push_back("a line says the head of the file is lost where its first picture is kept");
            const double truth = soundAt - pictureAt;
            if (!std::isnan(truth) && std::abs(facts.soundStart - truth) > frame + packet) {
                char text[160];
                std::snprintf(text, sizeof text, "the sound said to start %.2f s from the first picture kept starts %.2f s from it",
                              facts.soundStart, truth);
                row.reasons.push_back(text);
            }
        }
        const double soundFrame = l.sound == Sound::Aac ? 1024.0 / 48000 : 0;
        const uint64_t strange = trial::SoundNotOriginal(TimedOf(soundPackets), TimedOf(outSound), soundFrame, facts.silence);
        if (strange > 0)
            row.reasons.push_back(std::to_string(strange) + " sound packets written that are neither the original's nor silence told");
    }
    if (row.picturesUnnamed > 0) row.reasons.push_back(std::to_string(row.picturesUnnamed) + " pictures missing in no named loss");
    if (row.soundUnnamed > 0) row.reasons.push_back(std::to_string(row.soundUnnamed) + " sound packets missing in no named loss");

    // A loss told happened: its count within its bound of the pictures (and
    // AAC frames) lost, at least those wholly inside the damage or missing
    // from the output, whichever is fewer, and at most those it touched or
    // missing, whichever is more; a cut takes the picture it cuts at most.
    {
        uint64_t least = 0, most = 0, soundLeast = 0, soundMost = 0;
        const bool cut = c.damage == Damage::Cut || c.damage == Damage::CutInKey || c.damage == Damage::CutAt;
        auto tally = [&](const std::vector<TimedPacket>& packets, uint64_t& in, uint64_t& touched) {
            for (const TimedPacket& p : packets) {
                const uint64_t from = uint64_t(p.pos), to = from + p.size;
                if (from >= hitFrom && to <= hitTo) ++in;
                if (from < hitTo && hitFrom < to) ++touched;
            }
        };
        if (cut) {
            most = 1;
        } else if (hitTo > hitFrom) {
            tally(videoPackets, least, most);
            if (l.sound == Sound::Aac) tally(soundPackets, soundLeast, soundMost);
        }
        least = std::min(least, row.picturesMissing), most = std::max(most, row.picturesMissing);
        // The original's pictures a true line says another recording took
        // the place of are told there: a count may leave them out.
        if (toldFrom < videoPackets.size()) least -= std::min<uint64_t>(least, videoPackets.size() - toldFrom);
        soundLeast = std::min(soundLeast, row.soundMissing), soundMost = std::max(soundMost, row.soundMissing);
        const std::string pictureFault =
            trial::LossCountFault("pictures", facts.picturesTold, least, most,
                                  trial::BoundAt(facts, UINT64_MAX) + facts.pictureCountOff, frame);
        if (!pictureFault.empty()) row.reasons.push_back(pictureFault);
        if (l.sound == Sound::Aac && !cut) {
            const std::string soundFault = trial::LossCountFault("sound frames", facts.soundFramesTold, soundLeast,
                                                                 soundMost, facts.soundCountOff, 1024.0 / 48000);
            if (!soundFault.empty()) row.reasons.push_back(soundFault);
        }
    }

    const double soundSlack = std::max(pictureSlack, l.sound == Sound::Aac ? 1024.0 / 48000 + 0.001 : 0.0);
    uint64_t late = 0;
    double worstExcess = -1e9;
    auto judge = [&](double error, int64_t pos, double slack, bool sound = false) {
        const double bound = slack + boundAt(pos, sound);
        if (std::abs(error) > bound) ++late;
        if (std::abs(error) - bound > worstExcess) {
            worstExcess = std::abs(error) - bound;
            row.worstError = error, row.worstBound = bound;
        }
    };
    // A picture is timed by its own packet where the output's packet at its
    // time is byte-equal to one of the original's the damaged file still
    // holds: after a loss it may decode to the image of another picture (a
    // still one's), and an image alike in many places does not tell where
    // it belongs. Of equal packets (a still picture's), the one nearest in
    // time after the one the picture decoded before it was matched to: the
    // output keeps the file's order. Other pictures are timed by their image.
    {
        std::map<std::string, std::vector<size_t>> held;
        for (size_t i = 0; i < videoPackets.size(); ++i) {
            const uint64_t from = uint64_t(videoPackets[i].pos), to = from + videoPackets[i].size;
            if (to <= originalExtent && !(from < hitTo && hitFrom < to)) held[videoPackets[i].hash].push_back(i);
        }
        std::map<long long, size_t> pictureAt;
        for (size_t k = 0; k < outPictures.size(); ++k) pictureAt.emplace(std::llround(outPictures[k].t * 1e5), k);
        std::vector<size_t> ownPacket(outPictures.size(), SIZE_MAX);
        size_t after = 0;  // the original's packets before it are taken
        for (const TimedPacket& p : outVideo) {
            const auto shown = pictureAt.find(std::llround(p.t * 1e5));
            const auto same = held.find(p.hash);
            if (shown == pictureAt.end() || same == held.end()) continue;
            size_t best = SIZE_MAX;
            for (const size_t i : same->second)
                if (i >= after && (best == SIZE_MAX || std::abs(videoPackets[i].t - p.t) < std::abs(videoPackets[best].t - p.t)))
                    best = i;
            if (best == SIZE_MAX) continue;
            ownPacket[shown->second] = best;
            after = best + 1;
        }
        std::vector<bool> byImage(outPictures.size(), true);
        for (size_t k = 0; k < outPictures.size(); ++k) {
            if (ownPacket[k] == SIZE_MAX) continue;
            const TimedPacket& own = videoPackets[ownPacket[k]];
            judge(outPictures[k].t - own.t, own.pos, pictureSlack);
            byImage[k] = false;
        }
        for (const auto& [o, k] : picturePairs)
            if (byImage[k]) judge(outPictures[k].t - pictures[o].t, picturePos[o], pictureSlack);
    }
    for (const auto& [o, k] : soundPairs) judge(outSound[k].t - soundPackets[o].t, soundPackets[o].pos, soundSlack, true);
    if (late > 0)
        row.reasons.push_back(std::to_string(late) + " frames or packets off by more than their bound (worst " +
                              Seconds(row.worstError) + " s against " + Seconds(row.worstBound) + " s)");

    // An intact file comes back whole, told as repaired, with no line of loss.
    if (c.damage == Damage::MoovOnly) {
        if (row.exact < row.of) row.reasons.push_back("intact file: " + std::to_string(row.of - row.exact) + " pictures not exact");
        if (row.status != "Repaired") row.reasons.push_back("intact file not told as repaired");
        if (!facts.lossLines.empty()) row.reasons.push_back("intact file with a loss line: " + facts.lossLines.front());
    }

    const double decode = bench::TimeCommand({"ffmpeg", "-nostdin", "-v", "error", "-threads", "8", "-skip_loop_filter",
                                              "all", "-i", out, "-f", "null", "-"});
    if (decode > 0) row.ratio = repairSeconds / decode;
    if (row.reasons.empty()) row.verdict = "PASS";
    return row;
}

// Tab-separated, one line: what the parent prints as a row.
std::string RowLine(const Row& r) {
    std::string reasons;
    for (const std::string& s : r.reasons) reasons += (reasons.empty() ? "" : "; ") + s;
    for (char& ch : reasons)
        if (ch == '\t' || ch == '\n') ch = ' ';
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
                  "\t%.3f\t%.3f\t%.2f\t%s\t",
                  r.verdict.c_str(), r.exact, r.clean, r.of, r.picturesMissing, r.picturesUnnamed, r.soundMissing,
                  r.soundUnnamed, r.soundPackets, r.worstError, r.worstBound, r.ratio,
                  r.status.empty() ? "-" : r.status.c_str());
    return text + reasons;
}

// ---- the parent: children run --jobs at once ----

struct Task {
    std::string name;
    std::vector<std::string> args;
    std::string layout;  // a case waits for its clip
    bool make = false;
    pid_t pid = 0;
    double started = 0;
    int status = -1;  // exit code; 128 + signal; -2 timed out
    bool done = false;
};

using bench::ReadText;
using bench::Spawn;

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, sep);) f.push_back(x);
    return f;
}

// The check a reason of a failed row belongs to.
std::string CheckOf(const std::string& reason) {
    static const std::pair<const char*, const char*> kChecks[] = {
        {"in no named loss", "loss untold"},
        {"off by more than their bound", "bound broken"},
        {" told lost", "count wrong"},
        {"neither the original's nor silence", "foreign bytes as sound"},
        {"counted clean", "clean above exact"},
        {"of another recording written", "another recording's pictures kept"},
        {"untouched groups", "untouched pictures lost"},
        {"intact file", "intact file"},
    };
    for (const auto& [text, check] : kChecks)
        if (reason.find(text) != std::string::npos) return check;
    return "no result";
}

int RunAll(const fs::path& work, int jobs, const std::string& only, double timeout, bool fixedRows,
           const std::vector<std::string>& childArgs) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Task> tasks;
    std::set<std::string> needed;
    std::vector<Case> cases;
    auto wanted = [&](const Case& c) {
        if (!only.empty() && CaseName(c).find(only) == std::string::npos) return;
        cases.push_back(c);
        needed.insert(c.layout);
    };
    if (fixedRows)
        for (const Case& c : kCases) wanted(c);
    for (const Case& c : gCases) wanted(c);
    // The largest pictures first: they take longest to make.
    std::vector<std::string> order(needed.begin(), needed.end());
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        auto cost = [](const std::string& n) { return n.find("8k") != std::string::npos ? 0 : n.find("4k") != std::string::npos ? 1 : 2; };
        return cost(a) < cost(b);
    });
    auto args = [&](const std::string& first) {
        std::vector<std::string> a{self, first, "--work=" + work.string()};
        a.insert(a.end(), childArgs.begin(), childArgs.end());
        return a;
    };
    for (const std::string& n : order) tasks.push_back({"make-" + n, args("--make=" + n), n, true});
    for (const Case& c : cases) tasks.push_back({CaseName(c), args("--case=" + CaseName(c)), c.layout, false});
    fs::create_directories(work / "rows");
    const double start = bench::Now();
    std::printf("Repair field trial: %zu cases over %zu layouts, %d at once, work folder %s\n", cases.size(),
                order.size(), jobs, work.string().c_str());
    std::fflush(stdout);
    auto made = [&](const std::string& layout) -> int {  // 1 made, 0 waiting, -1 failed
        for (const Task& t : tasks)
            if (t.make && t.layout == layout) return !t.done ? 0 : t.status == 0 ? 1 : -1;
        return -1;
    };
    for (;;) {
        int running = 0;
        bool left = false;
        for (Task& t : tasks) {
            if (t.pid > 0 && !t.done) {
                int status = 0;
                const pid_t r = ::waitpid(t.pid, &status, WNOHANG);
                if (r == t.pid) {
                    t.done = true;
                    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    if (t.make) std::printf("  %s %s (%.0f s)\n", t.name.c_str(), t.status == 0 ? "ready" : "FAILED", bench::Now() - t.started);
                    std::fflush(stdout);
                } else if (bench::Now() - t.started > (t.make ? 3 : 1) * timeout) {
                    ::kill(-t.pid, SIGKILL);
                    ::waitpid(t.pid, &status, 0);
                    t.done = true;
                    t.status = -2;
                    if (t.make) std::printf("  %s timed out\n", t.name.c_str());
                }
            }
            if (t.pid > 0 && !t.done) ++running;
            if (t.pid == 0) left = true;
        }
        if (!left && running == 0) break;
        for (Task& t : tasks) {
            if (running >= jobs) break;
            if (t.pid != 0) continue;
            if (!t.make) {
                const int m = made(t.layout);
                if (m == 0) continue;
                if (m < 0) {
                    t.pid = -1, t.done = true, t.status = -3;
                    continue;
                }
            }
            t.started = bench::Now();
            t.pid = Spawn(t.args, (work / "rows" / (t.name + ".txt")).string(), (work / "rows" / (t.name + ".err")).string());
            if (t.pid < 0) t.done = true, t.status = -4;
            else ++running;
        }
        ::usleep(200000);
    }

    // The table.
    std::printf("\n%-28s %-36s %-16s %-13s %-13s %-16s %-7s %s\n", "case", "damage", "exact/clean/of", "pics lost:",
                "sound lost:", "worst time err", "repair/", "result");
    std::printf("%-28s %-36s %-16s %-13s %-13s %-16s %-7s\n", "", "", "", "named/not", "named/not", "/bound (s)", "decode");
    int passed = 0, failed = 0;
    std::map<std::string, int> why;
    // Of the generated cases: how many hold, and the cases each check failed.
    int generatedHold = 0;
    std::map<std::string, std::vector<std::string>> checkFailed;
    std::vector<std::pair<std::string, std::string>> generatedFailed;  // name, reasons
    for (const Case& c : cases) {
        const std::string name = CaseName(c);
        const Task* task = nullptr;
        for (const Task& t : tasks)
            if (!t.make && t.name == name) task = &t;
        std::string line = ReadText(work / "rows" / (name + ".txt"));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        const size_t nl = line.rfind('\n');
        if (nl != std::string::npos) line = line.substr(nl + 1);
        const std::vector<std::string> f = Split(line, '\t');
        std::string verdict, reason;
        if (task->status == -3) {
            verdict = "FAIL", reason = "the clip could not be made";
        } else if (task->status == -2) {
            verdict = "FAIL", reason = "timed out";
        } else if (f.size() < 13) {
            verdict = "FAIL", reason = task->status >= 128 ? "crashed (signal " + std::to_string(task->status - 128) + ")"
                                                           : "no result (exit " + std::to_string(task->status) + ")";
        }
        if (!verdict.empty()) {
            std::printf("%-28s %-36s %-16s %-13s %-13s %-16s %-7s %s: %s\n", name.c_str(), DamageName(c).c_str(), "-", "-",
                        "-", "-", "-", verdict.c_str(), reason.c_str());
            ++failed, ++why[reason];
            if (c.seed != 0) {
                checkFailed["no result"].push_back(name);
                generatedFailed.push_back({name, reason});
            }
            continue;
        }
        verdict = f[0];
        reason = f.size() > 13 ? f[13] : "";
        // Without an output there is nothing to count.
        const bool none = f[12] == "-";
        const std::string counts = none ? "-" : f[1] + "/" + f[2] + "/" + f[3];
        const long long pm = std::stoll(f[4]), pu = std::stoll(f[5]), sm = std::stoll(f[6]), su = std::stoll(f[7]);
        const std::string pics = none ? "-" : std::to_string(pm - pu) + "/" + f[5];
        const std::string sound = none ? "-" : std::stoll(f[8]) == 0 ? "no sound" : std::to_string(sm - su) + "/" + f[7];
        const std::string times = none ? "-" : f[9] + "/" + f[10];
        std::printf("%-28s %-36s %-16s %-13s %-13s %-16s %-7s %s%s%s\n", name.c_str(), DamageName(c).c_str(), counts.c_str(),
                    pics.c_str(), sound.c_str(), times.c_str(), none ? "-" : f[11].c_str(), verdict.c_str(),
                    f[12] == "Partly" ? " (told: partly)" : "", reason.empty() ? "" : (": " + reason).c_str());
        if (c.seed != 0) {
            if (verdict == "PASS") {
                ++generatedHold;
            } else {
                std::set<std::string> checks;
                for (const std::string& r : Split(reason, ';')) checks.insert(CheckOf(r));
                if (checks.empty()) checks.insert("no result");
                for (const std::string& k : checks) checkFailed[k].push_back(name);
                generatedFailed.push_back({name, reason});
            }
        }
        if (verdict == "PASS") {
            ++passed;
        } else {
            ++failed;
            for (const std::string& r : Split(reason, ';')) {
                std::string kind = r;
                kind.erase(0, kind.find_first_not_of(' '));
                // Counted by what failed, not by how many.
                if (kind.rfind("intact file with a loss line", 0) == 0) kind = "intact file with a loss line";
                const size_t worst = kind.find(" (worst");
                if (worst != std::string::npos) kind.resize(worst);
                std::string general;
                for (size_t i = 0; i < kind.size(); ++i) {
                    if (!std::isdigit(uint8_t(kind[i]))) {
                        general += kind[i];
                        continue;
                    }
                    general += 'N';
                    while (i + 1 < kind.size() && std::isdigit(uint8_t(kind[i + 1]))) ++i;
                }
                kind = general;
                ++why[kind];
            }
        }
    }
    std::printf("\nLayouts:\n");
    for (const std::string& n : order) {
        const Layout* l = FindLayout(n);
        std::printf("  %-14s %s; %.0f s clip, %.0f s reference\n", l->name, l->what, l->seconds, l->referenceSeconds);
    }
    std::printf("\nSummary: %d of %zu cases hold, %d fail (%.0f s)\n", passed, cases.size(), failed, bench::Now() - start);
    for (const auto& [k, n] : why) std::printf("  %2d x %s\n", n, k.c_str());
    size_t generated = 0;
    for (const Case& c : cases) generated += c.seed != 0 ? 1 : 0;
    if (generated > 0) {
        // Each failed case again alone: its seed makes its clip and damage.
        if (!generatedFailed.empty()) std::printf("\nGenerated cases that fail (make one again with --generated=1 --seed=S):\n");
        for (const auto& [name, reason] : generatedFailed) {
            const Case* c = nullptr;
            for (const Case& k : cases)
                if (CaseName(k) == name) c = &k;
            std::printf("  seed %llu  %s: %s\n      %s\n      %s\n", (unsigned long long)c->seed, name.c_str(),
                        DamageName(*c).c_str(), FindLayout(c->layout)->what, reason.c_str());
        }
        std::string perCheck;
        for (const auto& [check, names] : checkFailed) perCheck += Format("; %s: %zu", check.c_str(), names.size());
        std::printf("\ngenerated: %zu cases, %d hold, %zu fail%s\n", generated, generatedHold,
                    generated - size_t(generatedHold), perCheck.c_str());
    }
    std::printf("Logs and outputs: %s/case-*/\n", work.string().c_str());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 4;
    double timeout = 600;
    std::string only, makeName, caseName;
    int generated = 0;
    uint64_t seed = 1;
    bool fixedRows = true;
    const char* tmp = std::getenv("TMPDIR");
    fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / "repair_trial";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* option) { return a.substr(std::strlen(option)); };
        if (a.rfind("--jobs=", 0) == 0) jobs = std::max(1, std::stoi(value("--jobs=")));
        else if (a.rfind("--only=", 0) == 0) only = value("--only=");
        else if (a.rfind("--work=", 0) == 0) work = value("--work=");
        else if (a.rfind("--timeout=", 0) == 0) timeout = std::stod(value("--timeout="));
        else if (a.rfind("--make=", 0) == 0) makeName = value("--make=");
        else if (a.rfind("--case=", 0) == 0) caseName = value("--case=");
        else if (a.rfind("--generated=", 0) == 0) generated = std::max(0, std::stoi(value("--generated=")));
        else if (a.rfind("--seed=", 0) == 0) seed = std::stoull(value("--seed="));
        else if (a == "--no-fixed") fixedRows = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--jobs=N] [--only=TEXT] [--work=DIR] [--timeout=SECONDS]\n"
                         "          [--generated=N [--seed=S] [--no-fixed]]\n"
                         "  --generated=N  beside the fixed rows, N cases made from seeds S, S+1, ..., S+N-1 (S 1\n"
                         "                 unless given); --generated=1 --seed=S makes one again alone\n"
                         "  --no-fixed     the generated cases only\n",
                         argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    if (seed == 0) seed = 1;  // 0 marks a fixed row
    for (int i = 0; i < generated; ++i) Generate(seed + uint64_t(i));
    std::vector<std::string> childArgs;
    if (generated > 0) childArgs = {"--generated=" + std::to_string(generated), "--seed=" + std::to_string(seed)};
    work = fs::absolute(work);
    if (!makeName.empty()) {
        const Layout* l = FindLayout(makeName);
        return l ? MakeLayout(*l, work) : 2;
    }
    if (!caseName.empty()) {
        std::vector<Case> all(kCases.begin(), kCases.end());
        all.insert(all.end(), gCases.begin(), gCases.end());
        for (const Case& c : all)
            if (CaseName(c) == caseName) {
                const Row row = RunCase(c, *FindLayout(c.layout), work);
                std::printf("%s\n", RowLine(row).c_str());
                return 0;
            }
        return 2;
    }
    fs::create_directories(work);
    return RunAll(work, jobs, only, timeout, fixedRows, childArgs);
}
