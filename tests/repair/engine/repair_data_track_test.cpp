// Repairs of clips whose media data holds another track's samples between
// the pictures (telemetry, 1 Hz metadata), and of clips whose sound is
// garbled: the pictures come back, the sound lost is named and the sound
// after it keeps its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "fixtures/data_clips.h"
#include "fixtures/image_tools.h"
#include "fixtures/media_times.h"
#include "fixtures/test_support.h"
#include "fixtures/mp4_files.h"
#include "media/reference_reader.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct DataClip {
    int frames = 100;
    int bFrames = 0;
    bool aac = false;
    int dataEvery = 1;       // frames a data sample lasts; 0: no data track
    bool fragmented = false; // a fragment a second, each track in a fragment of its own
    std::string key = "TLMY";  // what every data sample begins with
    int sizes = 8;           // sizes its samples take, from 150 bytes of text up
    int referenceSizes = 0;  // the reference's, when it shows fewer
    // What the samples hold: text behind its length; a binary record of
    // the key and random bytes, behind a tag and its size or without; random
    // bytes, no two samples beginning alike.
    enum Payload { Text, TaggedRecord, KeyedRecord, Random } payload = Text;
    const char* picture = "160x120";
    int textLength = 150;
    // A device's own layout: codec, picture rate, sound, container.
    bool hevc = false;
    int rate = 25;
    int groupLength = 25;
    int sampleRate = 16000;
    bool pcm = false;      // mono 16-bit PCM in a QuickTime movie; a text track stays text
    bool timecode = false; // a timecode track beside
    bool openGop = false;  // key frames that pictures before them on screen lean across
    int sizeStep = 3;      // how far the sizes of two cues in a row lie apart, modulo `sizes`
    bool muLaw = false;    // with `pcm`: G.711 mu-law in its place
    bool oneFragment = false;  // with `fragmented`: the tracks' samples of a second in one fragment
    bool gaps = false;         // each cue lasts half its time, an empty cue after it
    // Frames a cue of a second data track lasts, its cues like the first's
    // but `twinLength` characters long (0: as long); 0: no such track.
    int twinEvery = 0, twinLength = 0;
    int gpsEvery = 0;          // frames a cue of a second track, kept as text, lasts; 0: none
    bool gpsClock = false;     // its cues carry a clock from 12:00:00, a second a cue
    // With `aac`: the sound's source (a 440 Hz sine when empty), its channels and bit rate.
    std::string soundSource = {};
    int channels = 1;
    int aacKbps = 32;
    // A zero-padded 4-digit count of the cue after the key, as a device's
    // records carry; `counterFrom` is the first cue's.
    bool counter = false;
    int counterFrom = 1;
    bool counterPadded = true;  // else the count as written, and a clock after it
    // Cues that begin in pictures [dipFrom, dipTo) are `dipLength` characters
    // long, as a device writes less for a while.
    int dipFrom = 0, dipTo = 0, dipLength = 0;
    // The sound runs on to the end of the pictures and is cut with them, so
    // the data ends with a sound packet (and the text track's closing empty
    // sample).
    bool soundLast = false;
};

// Rewrites the samples of the data track in place, keeping their sizes.
void RewriteDataSamples(Bytes& file, const std::string& path, const DataClip& c);

// The count a cue carries after its key, zero-padded to 4 digits.
std::string CueCount(const DataClip& c, int n) {
    char digits[40];
    if (c.counterPadded)
        std::snprintf(digits, sizeof digits, "%04d", (c.counterFrom + n - 1) % 10000);
    else
        std::snprintf(digits, sizeof digits, "%d DiffTime:%dms", c.counterFrom + n - 1, 33 + n % 2);
    return digits;
}

// A data track made from a text track: its cues begin with the same key and
// vary in size, like a maker's telemetry; its handler is relabelled `meta`
// and its sample entry `tlmy`.
std::string MakeDataClip(const DataClip& c, const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name + (c.pcm ? ".mov" : ".mp4");
    const double seconds = (c.frames + 2) / double(c.rate);
    const bool sound = c.aac || c.pcm;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    if (sound) {
        const std::string source = c.soundSource.empty() ? "sine=frequency=440" : c.soundSource;
        cmd << "-f lavfi -i '" << source << ":sample_rate=" << c.sampleRate << ":duration=" << seconds + (c.soundLast ? 1 : 0)
            << "' ";
    }
    cmd << "-f lavfi -i testsrc=size=" << c.picture << ":rate=" << c.rate
        << ":duration=" << (c.soundLast ? c.frames / double(c.rate) : seconds) << " ";
    if (c.dataEvery > 0) {
        const std::string cues = dir + "/" + name + ".srt";
        auto write = [&](const std::string& path, int every, int textLength) {
            std::ofstream srt(path);
            for (int i = 0, n = 1; i < c.frames; i += every, ++n) {
                // Without a key each cue begins with its number: no two alike.
                std::string payload = c.key.empty() ? std::to_string(n * 7919) + " " : c.key;
                if (c.counter) payload += CueCount(c, n);
                // Every size within the first cues.
                const bool dip = i >= c.dipFrom && i < c.dipTo;
                const size_t length = size_t(dip ? c.dipLength : textLength) +
                                      size_t(n * c.sizeStep) % size_t(std::max(1, c.sizes));
                while (payload.size() < length) payload += char('a' + payload.size() % 23);
                const int until = c.gaps ? i + std::max(1, every / 2) : i + every;
                srt << SrtCue(n, i * 1000 / c.rate, until * 1000 / c.rate, payload);
            }
            cmd << "-i '" << path << "' ";
        };
        write(cues, c.dataEvery, c.textLength);
        if (c.twinEvery > 0) write(dir + "/" + name + "_twin.srt", c.twinEvery, c.twinLength > 0 ? c.twinLength : c.textLength);
    }
    if (c.gpsEvery > 0) {
        const std::string cues = dir + "/" + name + "_gps.srt";
        std::ofstream srt(cues);
        for (int i = 0, n = 1; i < c.frames; i += c.gpsEvery, ++n) {
            char line[80];
            std::snprintf(line, sizeof line, "$GPRMC,%06d,A,4807.038,N,01131.%03d,E",
                          c.gpsClock ? 120000 + (n - 1) % 60 + (n - 1) / 60 * 100 : n * 37, n % 1000);
            srt << SrtCue(n, i * 1000 / c.rate, (i + c.gpsEvery) * 1000 / c.rate, line);
        }
        cmd << "-i '" << cues << "' ";
    }
    const int video = sound ? 1 : 0;
    cmd << "-map " << video << ":v ";
    if (c.aac) cmd << "-map 0:a -c:a aac -ac " << c.channels << " -b:a " << c.aacKbps << "k ";
    if (c.pcm) cmd << "-map 0:a -c:a " << (c.muLaw ? "pcm_mulaw" : "pcm_s16le") << " -ac 1 ";
    if (c.dataEvery > 0) cmd << "-map " << video + 1 << ":s ";
    if (c.twinEvery > 0) cmd << "-map " << video + 2 << ":s ";
    if (c.gpsEvery > 0) cmd << "-map " << video + (c.dataEvery > 0 ? 2 : 1) + (c.twinEvery > 0 ? 1 : 0) << ":s ";
    if (c.dataEvery > 0 || c.gpsEvery > 0) cmd << "-c:s mov_text ";
    // A count of pictures ends the output before the sound's last packets.
    if (c.soundLast)
        cmd << "-shortest ";
    else
        cmd << "-frames:v " << c.frames << " ";
    cmd << "-pix_fmt yuv420p ";
    if (c.hevc)
        cmd << "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error:keyint=" << c.groupLength
            << ":bframes=" << c.bFrames << (c.openGop ? ":open-gop=1:b-adapt=0" : "") << " ";
    else
        cmd << "-c:v libx264 -preset veryfast -g " << c.groupLength << " -bf " << c.bFrames
            << (c.openGop ? " -x264-params open-gop=1" : "") << " ";
    if (c.timecode) cmd << "-timecode 00:00:00:00 ";
    if (c.fragmented)
        cmd << "-movflags +frag_keyframe+empty_moov" << (c.oneFragment ? "" : "+separate_moof") << " -frag_duration 1000000 ";
    cmd << "-f " << (c.pcm ? "mov" : "mp4") << " '" << path << "'";
    if (!RunQuiet(cmd.str())) return {};
    if (c.dataEvery == 0 || (c.pcm && c.payload == DataClip::Text)) return path;
    Bytes file = ReadAll(path);
    // The GPS track after the others stays text.
    std::vector<size_t> data = {0};
    if (c.twinEvery > 0 && c.gpsEvery == 0) data.push_back(1);
    if (!RelabelAsData(file, data)) return {};
    if (c.payload != DataClip::Text) RewriteDataSamples(file, path, c);
    WriteAll(path, file);
    return path;
}

// The clip as "original" and one of its layout `referenceFrames` long as
// "reference", its samples of `referenceSizes` sizes (0: the clip's); a path
// is empty where ffmpeg failed.
struct Clips {
    std::string original, reference;
};
Clips MakeOriginalAndReference(const DataClip& clip, const std::string& dir, int referenceFrames, int referenceSizes = 0) {
    DataClip shorter = clip;
    shorter.frames = referenceFrames;
    if (referenceSizes > 0) shorter.sizes = referenceSizes;
    return {MakeDataClip(clip, dir, "original"), MakeDataClip(shorter, dir, "reference")};
}

// A dash camera's layout: PCM mono at 8 kHz in a QuickTime movie, 30
// pictures a second in groups of 30, a GPS cue at every picture.
DataClip DashCamera(int frames, int bFrames) {
    DataClip clip{frames, bFrames, false, 1, false, "$GPRMC", 12, 0, DataClip::Text, "640x360"};
    clip.pcm = true;
    clip.rate = 30;
    clip.groupLength = 30;
    clip.sampleRate = 8000;
    return clip;
}

struct Packet {
    int64_t pos = 0;
    uint32_t size = 0;
};

std::vector<Packet> Packets(const std::string& path, const std::string& stream) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams " + stream +
                                     " -show_entries packet=pos,size -of csv=p=0 '" + path + "'"));
    std::vector<Packet> out;
    for (std::string line; std::getline(in, line);) {
        long long size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &size, &pos) == 2) out.push_back({pos, uint32_t(size)});
    }
    return out;
}

// The bytes of a stream's packets, one after the other.
std::string StreamBytes(const std::string& path, const std::string& stream) {
    const Bytes file = ReadAll(path);
    std::string out;
    for (const Packet& p : Packets(path, stream)) out.append(reinterpret_cast<const char*>(file.data()) + p.pos, p.size);
    return out;
}

void RewriteDataSamples(Bytes& file, const std::string& path, const DataClip& c) {
    const std::string& key = c.key;
    // Before its relabelling the track reads as subtitles.
    std::vector<SamplePlace> samples;
    for (const Packet& p : Packets(path, "s:0")) samples.push_back({p.pos, p.size});
    RewriteRecords(file, samples, 777, 16, [&](int n, uint8_t* q, uint32_t size) {
        if (c.payload == DataClip::Random) return;
        std::copy(key.begin(), key.end(), q);
        if (const std::string count = CueCount(c, n + 1); c.counter && size >= key.size() + count.size())
            std::copy(count.begin(), count.end(), q + key.size());
        if (c.payload != DataClip::TaggedRecord) return;
        for (int i = 0; i < 4; ++i) q[4 + i] = uint8_t((size - 8) >> (24 - 8 * i));
    });
}

// Hash and time in seconds of each decoded video frame, or of each packet of
// the first sound track as stored.
std::vector<std::pair<std::string, double>> Frames(const std::string& path, bool audio) {
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' " +
                            (audio ? "-map 0:a:0 -c copy" : "-map 0:v:0 -fps_mode passthrough") +
                            " -f framemd5 - 2>/dev/null";
    std::vector<std::pair<std::string, double>> out;
    for (const TimedPacket& f : FrameMd5Frames(RunAndRead(cmd))) out.push_back({f.hash, f.t});
    return out;
}

// Overwrites the byte ranges [first, last) (sound packets by default) with
// bytes that do not decode, drawn from a generator seeded with `seed`.
void Garble(Bytes& file, const std::vector<Packet>& ranges, size_t first, size_t last, uint32_t seed = 4242) {
    uint32_t x = seed;
    for (size_t i = first; i < last && i < ranges.size(); ++i)
        for (uint32_t b = 0; b < ranges[i].size; ++b) {
            x = x * 1103515245u + 12345u;
            file[size_t(ranges[i].pos) + b] = uint8_t(x >> 16);
        }
}

struct Repaired {
    RepairOutcome result;
    CollectingSink sink;
    std::string out;
};

void Repair(const std::string& damaged, const std::string& reference, Repaired& r) {
    CRepairJob job;
    job.FrameWindow = &r.sink;
    const uint8_t mode = fs::path(reference).extension() == ".mov" ? kRepairMov : kRepairMp4;
    r.result = RunRepairJob(job, ListOf(mode, {damaged}), ListOf(mode, {reference}));
    // Kept PCM sound makes a QuickTime movie.
    const fs::path stem = fs::path(damaged).parent_path() / (fs::path(damaged).stem().string() + "_repaired");
    r.out = fs::exists(stem.string() + ".mov") ? stem.string() + ".mov" : stem.string() + ".mp4";
}

// The clip's bytes with their movie header zeroed, written to the folder as
// "damaged" with the reference's extension and repaired with the reference.
void RepairHeaderless(const TempDir& dir, Bytes damaged, const std::string& reference, Repaired& r) {
    ZeroMovieHeader(damaged);
    const std::string path = dir / ("damaged" + fs::path(reference).extension().string());
    WriteAll(path, damaged);
    Repair(path, reference, r);
}

// Frames of `original` that come back exact, in order.
size_t ExactFrames(const std::string& original, const std::string& out) {
    const auto want = Frames(original, false);
    const auto got = Frames(out, false);
    size_t at = 0, exact = 0;
    for (const auto& [hash, time] : got) {
        while (at < want.size() && want[at].first != hash) ++at;
        if (at == want.size()) break;
        ++exact;
        ++at;
    }
    return exact;
}

// Whether a line names a byte range holding all of [from, to).
bool NamesRange(const CollectingSink& sink, size_t from, size_t to) {
    for (const auto& [text, colour] : sink.lines) {
        unsigned long long a = 0, b = 0;
        const size_t at = text.find("bytes ");
        if (at != std::string::npos && std::sscanf(text.c_str() + at, "bytes %llu-%llu", &a, &b) == 2 && a <= from &&
            b >= to)
            return true;
    }
    return false;
}

// The samples stepped over that each line of a track named by `track` counts.
std::vector<size_t> SteppedOver(const CollectingSink& sink, const std::string& track) {
    std::vector<size_t> counts;
    for (const auto& [text, colour] : sink.lines) {
        const size_t at = text.find("; ");
        unsigned long long n = 0;
        if (text.find(track) != std::string::npos && at != std::string::npos &&
            std::sscanf(text.c_str() + at, "; %llu of its samples stepped over", &n) == 1)
            counts.push_back(size_t(n));
    }
    return counts;
}

struct DataCase {
    const char* name;
    DataClip clip;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DataTrackTest : public testing::TestWithParam<DataCase> {};

// Only the movie header is lost: the data samples between the pictures are
// stepped over as that track's, every picture comes back exact and counted
// clean, and the track's line says how many samples were stepped over.
TEST_P(DataTrackTest, SamplesBetweenThePicturesAreNoLoss) {
    const DataCase& c = GetParam();
    TempDir dir;
    const auto [original, reference] =
        MakeOriginalAndReference(c.clip, dir.Str(), std::max(50, 8 * c.clip.dataEvery), c.clip.referenceSizes);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    // Samples of the data track, empty ones that fill a gap too.
    const size_t samples = std::stoul(
        RunAndRead("ffprobe -v error -select_streams d:0 -show_entries stream=nb_frames -of csv=p=0 '" + original + "'"));
    ASSERT_GE(samples * 4, size_t(c.clip.frames / c.clip.dataEvery) * 3);

    Bytes damaged = ReadAll(original);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    EXPECT_EQ(r.result.filesDone, 1) << r.sink.Joined();
    EXPECT_EQ(r.result.frames, uint64_t(c.clip.frames)) << r.sink.Joined();
    EXPECT_EQ(r.result.cleanFrames, uint64_t(c.clip.frames)) << r.sink.Joined();
    EXPECT_EQ(r.result.afterLoss, 0u);
    EXPECT_EQ(ExactFrames(original, r.out), size_t(c.clip.frames));
    // Each at its time.
    const auto want = Frames(original, false), got = Frames(r.out, false);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i].second - got[0].second, want[i].second - want[0].second, 0.001) << "frame " << i;
    // Nothing named lost or skipped, whatever the tracks.
    EXPECT_EQ(r.sink.Joined().find("skipped"), std::string::npos) << r.sink.Joined();
    EXPECT_EQ(r.sink.Joined().find(" lost"), std::string::npos) << r.sink.Joined();
    // Each track's samples counted as its own, its empty ones included.
    const auto telemetry = SteppedOver(r.sink, "'meta', tlmy");
    ASSERT_EQ(telemetry.size(), 1u) << r.sink.Joined();
    if (c.clip.gpsEvery == 0) {
        EXPECT_EQ(telemetry[0], samples) << r.sink.Joined();
    } else {
        const size_t gpsSamples = std::stoul(
            RunAndRead("ffprobe -v error -select_streams s:0 -show_entries stream=nb_frames -of csv=p=0 '" + original + "'"));
        const auto gps = SteppedOver(r.sink, "'sbtl', tx3g");
        ASSERT_EQ(gps.size(), 1u) << r.sink.Joined();
        EXPECT_EQ(telemetry[0], samples) << r.sink.Joined();
        EXPECT_EQ(gps[0], gpsSamples) << r.sink.Joined();
    }
    if (c.clip.aac) {
        // Every sound packet kept.
        std::vector<std::string> got, want;
        for (const auto& f : Frames(r.out, true)) got.push_back(f.first);
        for (const auto& f : Frames(original, true)) want.push_back(f.first);
        EXPECT_EQ(got, want);
    }
    if (c.clip.pcm) {
        // Every sample of the sound, in order: no record's bytes taken into a chunk.
        auto samples = [](const std::string& path) {
            return RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f s16le - | md5sum");
        };
        EXPECT_EQ(samples(r.out), samples(original));
    }
}

// Keyed records whose sizes lie `sizeStep` apart from one cue to the next.
DataClip Spread(DataClip c, int textLength, int sizeStep) {
    c.payload = DataClip::KeyedRecord;
    c.textLength = textLength;
    c.sizeStep = sizeStep;
    return c;
}

// With a GPS text cue every `every` pictures.
DataClip Gps(DataClip c, int every) {
    c.gpsEvery = every;
    return c;
}

DataClip GpsClock(DataClip c) {
    c.gpsClock = true;
    return c;
}

// Loud stereo AAC at 192 kbit/s in its place: frames of 400-600 bytes whose
// bytes, read from inside, often decode as frames too.
DataClip Loud(DataClip c, const std::string& source, int sampleRate) {
    c.soundSource = source;
    c.sampleRate = sampleRate;
    c.channels = 2;
    c.aacKbps = 192;
    return c;
}

// Each cue carries its count after the key, the first `from`.
DataClip Counting(DataClip c, int from = 1) {
    c.counter = true;
    c.counterFrom = from;
    return c;
}

DataClip Unpadded(DataClip c) {
    c.counterPadded = false;
    return c;
}

// A dash camera's layout: a chunk of 16-bit PCM at 8 kHz after each picture,
// one picture's time long, and the record after it, up to the end.
DataClip PcmChunkPerPicture(DataClip c) {
    c.pcm = true;
    c.sampleRate = 8000;
    c.soundSource = "sine=frequency=440:samples_per_frame=" + std::to_string(c.sampleRate / c.rate);
    c.soundLast = true;
    return c;
}

// The sound and the records end before the last pictures, as ffmpeg ends them
// where it counts the pictures.
DataClip SoundEndsFirst(DataClip c) {
    c.soundLast = false;
    return c;
}

// 60 pictures a second in groups of 60, sound at 48 kHz.
DataClip Rate60(DataClip c) {
    c.rate = 60;
    c.groupLength = 60;
    c.sampleRate = 48000;
    return c;
}

DataClip Hevc(DataClip c) {
    c.hevc = true;
    return c;
}

const char* kNoise = "anoisesrc=amplitude=1:seed=1";
const char* kSines = "aevalsrc=exprs=0.5*sin(2*PI*374*t)+0.5*sin(2*PI*2345*t)|0.6*sin(2*PI*722*t)+0.4*sin(2*PI*5000*t)";

const DataCase kDataCases[] = {
    {"TelemetryAfterEveryPicture", {100, 0, false, 1}},
    // The key is learnt from the reference, whatever it is.
    {"AnotherMakersKey", {100, 0, false, 1, false, "Qz9#"}},
    {"OneHertzMetadataBFramesAac", {150, 3, true, 25}},
    // Samples of sizes the reference never showed: their size field, or their
    // key and what reads after them, tells them.
    {"TelemetryOfNewSizes", {100, 0, false, 1, false, "TLMY", 40, 8}},
    {"OneHertzMetadataOfNewSizesAac", {150, 3, true, 25, false, "TLMY", 40, 4}},
    {"TaggedRecordsOfNewSizes", {100, 0, false, 1, false, "GPS5", 40, 8, DataClip::TaggedRecord}},
    {"KeyedRecordsOfNewSizes", {100, 0, false, 1, false, "DJI\x01", 40, 8, DataClip::KeyedRecord}},
    {"TextAndAacAfterEveryPicture", {100, 0, true, 1, false, "", 8, 0, DataClip::Text, "640x360"}},
    // Records up to twice and four times as long as the reference's longest
    // (152-159 bytes), no field giving their size: each ends where the next
    // thing begins.
    {"KeyedRecordsUpToTwiceTheLongest", Spread({100, 0, false, 1, false, "DJI\x01", 170, 8}, 150, 3)},
    {"KeyedRecordsUpToFourTimesTheLongest", Spread({100, 0, true, 1, false, "DJI\x01", 480, 8}, 150, 7)},
    // A 1 Hz record of 400 to 2,800 bytes beside AAC; the reference's of 670 to 1,400.
    {"OneHertzRecordsBesideAac", Spread({300, 0, true, 25, false, "TLMY", 2600, 1100}, 400, 997)},
    // A GPS text track beside per-picture records: each track's samples its own.
    {"KeyedRecordsAndGpsText", Gps(Spread({100, 0, true, 1, false, "DJI\x01", 170, 8}, 150, 3), 5)},
    {"TextTelemetryAndGpsText", Gps({100, 0, false, 1, false, "TLMY", 40, 8}, 5)},
    // Tagged records, a GPS text cue between a record and the sound, its
    // clock's digits passing what the reference's cues held.
    {"TaggedRecordsAndGpsClockBesideAac", GpsClock(Gps({150, 0, true, 1, false, "TLMY", 40, 8, DataClip::TaggedRecord}, 10))},
    // Beside loud stereo sound: no record ends inside a frame, no frame is
    // read from a record's bytes or from inside another frame.
    {"KeyedRecordsUpToTwiceBesideLoudNoise",
     Loud(Spread({100, 0, true, 1, false, "DJI\x01", 170, 8}, 150, 3), kNoise, 48000)},
    {"KeyedRecordsUpToTwiceBesideLoudSines",
     Loud(Spread({100, 0, true, 1, false, "DJI\x01", 170, 8}, 150, 3), kSines, 44100)},
    {"KeyedRecordsUpToFourTimesBesideLoudNoise",
     Loud(Spread({100, 0, true, 1, false, "DJI\x01", 480, 8}, 150, 7), kNoise, 48000)},
    {"OneHertzRecordsBesideLoudNoise",
     Loud(Spread({300, 0, true, 25, false, "TLMY", 2600, 1100}, 400, 997), "anoisesrc=amplitude=1:seed=2", 44100)},
    // Records whose count passes what the reference's 50 showed: 100, and
    // 1,000 from 950; behind a size field or with none.
    {"TextRecordsCountingPast100", Counting({130, 0, true, 1, false, "DEVCSTRM", 8, 8})},
    {"TextRecordsCountingPast1000", Counting({130, 0, false, 1, false, "DEVCSTRM", 8, 8}, 950)},
    {"KeyedRecordsCountingPast100", Counting(Spread({130, 0, true, 1, false, "DJI\x01", 170, 8}, 150, 3))},
    // A drone's text: "SrtCnt:1 DiffTime:33ms ...", the count as written.
    {"DroneTextCountingPast100", Unpadded(Counting({130, 0, true, 1, false, "SrtCnt:", 8, 8}))},
    // 24-byte records of random bytes, no byte alike from one to the next and
    // no size field: known by their place after each picture alone.
    {"RandomRecordsAfterEveryPicture", {100, 0, false, 1, false, "", 1, 0, DataClip::Random, "160x120", 22}},
    {"RandomRecordsBesideAac", {100, 0, true, 1, false, "", 1, 0, DataClip::Random, "320x240", 22}},
    {"RandomRecordsOfTwoSizesBFrames", {100, 2, true, 1, false, "", 2, 0, DataClip::Random, "320x240", 30}},
    // Stereo AAC at 48 kHz, two frames a picture: records that lie between two
    // sound frames as often as after a picture.
    {"RandomRecordsBetweenAacFrames",
     Loud({100, 0, true, 1, false, "", 1, 0, DataClip::Random, "640x360", 22}, "anoisesrc=color=pink:amplitude=0.2:seed=7", 48000)},
    {"RandomRecordsOfTwoSizesBetweenAacFramesHevc",
     Hevc(Loud({100, 2, true, 1, false, "", 2, 0, DataClip::Random, "640x360", 30}, "anoisesrc=color=pink:amplitude=0.2:seed=7", 48000))},
    // Picture, PCM chunk, record: a record with no key nor size field right after the sound.
    {"RandomRecordsAfterPcmChunks", PcmChunkPerPicture({100, 0, false, 1, false, "", 1, 0, DataClip::Random, "320x240", 22})},
    {"RandomRecordsOfTwoSizesAfterPcmChunksBFrames", SoundEndsFirst(PcmChunkPerPicture(
                                                          {100, 2, false, 1, false, "", 2, 0, DataClip::Random, "320x240", 30}))},
    // An action camera's telemetry: tagged records after each of 594 pictures
    // at 60 a second, H.265 with B-frames beside AAC at 48 kHz.
    {"TelemetryAt60PicturesASecond",
     Hevc(Rate60({594, 2, true, 1, false, "DEVC", 40, 0, DataClip::TaggedRecord, "320x240", 200}))},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, DataTrackTest, testing::ValuesIn(kDataCases),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

// Two data tracks whose samples have one shape, each ending with an empty
// sample. Only the movie header lost:
// each track's line counts its own samples, empty ones included; where only
// the tracks' rates and order tell two tracks' samples apart, the line says
// so, and where their sizes do, it does not.
struct AlikeCase {
    const char* name;
    DataClip clip;
    bool told;  // sizes tell the tracks apart
};

void PrintTo(const AlikeCase& c, std::ostream* os) { *os << c.name; }

class AlikeTracksTest : public testing::TestWithParam<AlikeCase> {};

TEST_P(AlikeTracksTest, EachTrackCountsItsOwnSamples) {
    const AlikeCase& c = GetParam();
    TempDir dir;
    const auto [original, reference] = MakeOriginalAndReference(c.clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    // The track's samples as its header lists them, or its fragments.
    auto samples = [&](const std::string& stream) {
        const std::string counts = RunAndRead("ffprobe -v error -count_packets -select_streams " + stream +
                                              " -show_entries stream=nb_frames,nb_read_packets -of csv=p=0 '" +
                                              original + "'");
        return std::stoul(counts.rfind("N/A", 0) == 0 ? counts.substr(4) : counts);
    };
    Repaired r;
    RepairHeaderless(dir, ReadAll(original), reference, r);
    const std::string all = r.sink.Joined();
    EXPECT_EQ(r.result.filesDone, 1) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(c.clip.frames)) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    const auto first = SteppedOver(r.sink, "track 2 (metadata 'meta', tlmy) left out");
    const auto second = SteppedOver(r.sink, "track 3 (metadata 'meta', tlmy) left out");
    ASSERT_EQ(first.size(), 1u) << all;
    ASSERT_EQ(second.size(), 1u) << all;
    EXPECT_EQ(first[0], samples("d:0")) << all;
    EXPECT_EQ(second[0], samples("d:1")) << all;
    EXPECT_EQ(all.find("by the tracks' rates") == std::string::npos, c.told) << all;
}

// With a second data track like the first, a cue every `every` pictures.
DataClip Twin(DataClip c, int every, int length = 0) {
    c.twinEvery = every;
    c.twinLength = length;
    return c;
}

const AlikeCase kAlikeCases[] = {
    // Both at every picture, or the second at every fifth, cues alike: only
    // how many of each lie between two pictures and their rates tell them.
    {"TwinTracksAtEveryPicture", Twin({100, 0, false, 1}, 1), false},
    {"TwinTrackAtEveryFifthPicture", Twin({100, 0, false, 1}, 5), false},
    // Each track's samples of a second in a fragment of their own.
    {"TwinTracksFragmented", Twin({150, 0, false, 1, true}, 5), false},
    // Cues twice as long in the second: their sizes tell them.
    {"TwinTrackOfLongerCues", Twin({100, 0, false, 1}, 5, 300), true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, AlikeTracksTest, testing::ValuesIn(kAlikeCases),
                         [](const testing::TestParamInfo<AlikeCase>& i) { return std::string(i.param.name); });

// A P picture of a size the data track's samples take, overwritten: it is
// named lost, not stepped over as a sample, and no picture that follows it
// in its group counts clean. So where the track's samples share no key.
class GarbledPictureTest : public testing::TestWithParam<DataCase> {};

TEST_P(GarbledPictureTest, PictureIsLostNotASample) {
    const DataClip& clip = GetParam().clip;
    TempDir dir;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    // A P picture in the middle of a group, of at most twice the largest sample.
    const auto video = Packets(original, "v:0");
    const uint32_t largest = uint32_t(clip.textLength + clip.sizes + 2);
    size_t garbled = 0;
    for (size_t i = 30; i < 40 && garbled == 0; ++i)
        if (video[i].size <= 2 * largest && video[i].size > 16) garbled = i;
    ASSERT_NE(garbled, 0u) << "no picture of a sample's size";
    Bytes damaged = ReadAll(original);
    Garble(damaged, video, garbled, garbled + 1, 99);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    // Its bytes lie in a range named as left out.
    const size_t from = size_t(video[garbled].pos), to = from + video[garbled].size;
    EXPECT_TRUE(NamesRange(r.sink, from, to)) << from << "-" << to << "\n" << r.sink.Joined();
    // The pictures after it up to the next key frame (every 25th) reference it.
    const size_t wrong = 50 - garbled;
    EXPECT_LE(r.result.cleanFrames + wrong, uint64_t(clip.frames)) << r.sink.Joined();
    EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, DecodedFrameHashes(original))) << r.sink.Joined();
}

const DataCase kGarbledPictureCases[] = {
    {"TextNoSharedKey", {100, 0, false, 1, false, "", 8, 0, DataClip::Text, "160x120", 250}},
    {"RandomRecords", {100, 0, false, 1, false, "", 8, 0, DataClip::Random, "160x120", 250}},
    {"RandomRecordsBetweenAacFrames",
     Loud({100, 0, true, 1, false, "", 8, 0, DataClip::Random, "160x120", 250}, "anoisesrc=color=pink:amplitude=0.2:seed=7", 48000)},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, GarbledPictureTest, testing::ValuesIn(kGarbledPictureCases),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

// A text track whose cues end before the next begins: an empty 2-byte cue
// fills each gap, and an empty cue with the cue after it reads as a unit's
// length and header. Only the header lost: every picture exact and counted
// clean, every sample counted, no line of a loss. A picture zeroed: its bytes
// named, the pictures after it in its group not counted clean, and its
// zeros not taken for a chain of empty cues.
TEST(EmptyCues, TakenOnlyWhereTheTrackNeedsThem) {
    TempDir dir;
    DataClip clip{100, 0, true, 10, false, "$GPRMC", 4, 0, DataClip::Text, "320x240"};
    clip.gaps = true;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto cues = Packets(original, "d:0");
    ASSERT_TRUE(std::any_of(cues.begin(), cues.end(), [](const Packet& p) { return p.size == 2; })) << "no empty cue";
    const size_t samples = std::stoul(
        RunAndRead("ffprobe -v error -select_streams d:0 -show_entries stream=nb_frames -of csv=p=0 '" + original + "'"));
    const std::vector<std::string> hashes = DecodedFrameHashes(original);
    ASSERT_EQ(hashes.size(), size_t(clip.frames));
    const auto video = Packets(original, "v:0");
    const size_t zeroed = 35;  // a P picture in the second group of 25
    ASSERT_GT(video[zeroed].size, 200u);
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "a picture zeroed" : "undamaged");
        Bytes file = ReadAll(original);
        const size_t from = size_t(video[zeroed].pos), to = from + video[zeroed].size;
        if (damage) std::fill(file.begin() + long(from), file.begin() + long(to), 0);
        Repaired r;
        RepairHeaderless(dir, file, reference, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        const std::string all = r.sink.Joined();
        const auto counted = SteppedOver(r.sink, "'meta', tlmy");
        ASSERT_EQ(counted.size(), 1u) << all;
        EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, hashes)) << all;
        if (!damage) {
            EXPECT_EQ(r.result.filesDone, 1) << all;
            EXPECT_EQ(FramesOfOriginal(r.out, hashes), size_t(clip.frames)) << all;
            EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
            EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
            EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
            EXPECT_EQ(counted[0], samples) << all;
            fs::remove(r.out);
            continue;
        }
        EXPECT_TRUE(NamesRange(r.sink, from, to)) << from << "-" << to << "\n" << all;
        EXPECT_LE(r.result.cleanFrames + (50 - zeroed), uint64_t(clip.frames)) << all;
        // No more samples than the track holds.
        EXPECT_LE(counted[0], samples) << all;
    }
}

// The first sound track's samples, decoded to 16-bit mono.
std::string DecodedSound(const std::string& path) {
    return RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -f s16le -");
}

// Sound bytes of the first sound track, packet by packet as stored.
uint64_t SoundBytes(const std::string& path) {
    uint64_t total = 0;
    for (const Packet& p : Packets(path, "a:0")) total += p.size;
    return total;
}

// A dash camera's QuickTime movie: H.264, PCM mono and a text track (GPS)
// with a cue at every picture. With its movie header zeroed every picture and
// every PCM chunk comes back; with every PCM chunk overwritten by random
// bytes, a line names the sound as damaged.
TEST(DeviceLayouts, DashCameraPcmAndText) {
    TempDir dir;
    const DataClip clip = DashCamera(60, 0);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 40, 6);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    {
        Repaired r;
        RepairHeaderless(dir, ReadAll(original), reference, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        EXPECT_EQ(r.result.filesDone, 1) << r.sink.Joined();
        EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(clip.frames)) << r.sink.Joined();
        EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << r.sink.Joined();
        EXPECT_EQ(SoundBytes(r.out), SoundBytes(original)) << r.sink.Joined();
        EXPECT_EQ(r.sink.Joined().find(") damaged:"), std::string::npos) << r.sink.Joined();
        EXPECT_EQ(r.sink.Joined().find("(sowt) lost"), std::string::npos) << r.sink.Joined();
        fs::remove(r.out);
    }
    Bytes noisy = ReadAll(original);
    Garble(noisy, Packets(original, "a:0"), 0, SIZE_MAX);
    Repaired r;
    RepairHeaderless(dir, noisy, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(clip.frames)) << r.sink.Joined();
    EXPECT_NE(r.sink.Joined().find("sound track 1 (sowt) damaged"), std::string::npos) << r.sink.Joined();
}

// A body camera's fragmented movie: H.264, G.711 mu-law at 8 kHz in blocks
// of 1,024 samples, eight or more of them in a row in each fragment, and a
// GPS cue at every picture; the reference fragmented too. With the movie
// header zeroed every picture comes back at its time and all the sound.
TEST(DeviceLayouts, BodyCameraFragmentedMuLaw) {
    TempDir dir;
    DataClip clip = DashCamera(300, 0);
    clip.rate = 25;
    clip.groupLength = 25;
    clip.muLaw = true;
    clip.fragmented = true;
    clip.oneFragment = true;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 100, 6);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    // Blocks of sound in a row, most in a fragment.
    std::vector<std::pair<int64_t, bool>> order;  // position, sound
    for (const Packet& p : Packets(original, "v:0")) order.push_back({p.pos, false});
    for (const Packet& p : Packets(original, "a:0")) order.push_back({p.pos, true});
    std::sort(order.begin(), order.end());
    size_t row = 0, longest = 0;
    for (const auto& [pos, sound] : order) {
        row = sound ? row + 1 : 0;
        longest = std::max(longest, row);
    }
    ASSERT_GE(longest, 8u);

    Repaired r;
    RepairHeaderless(dir, ReadAll(original), reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(r.result.filesDone, 1) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
    const auto want = Frames(original, false), got = Frames(r.out, false);
    ASSERT_EQ(got.size(), want.size()) << all;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "frame " << i;
        EXPECT_NEAR(got[i].second - got[0].second, want[i].second - want[0].second, 0.001) << "frame " << i;
    }
    EXPECT_EQ(SoundBytes(r.out), SoundBytes(original)) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
}

// The same dash camera with a few PCM chunks overwritten together with the
// bytes around them: every chunk is in the output or lies in a range the
// sound's line names lost, and the line says about how many.
TEST(DeviceLayouts, DashCameraPcmChunksLost) {
    TempDir dir;
    const DataClip clip = DashCamera(60, 0);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 40, 6);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes source = ReadAll(original);
    const std::vector<Packet> chunks = Packets(original, "a:0");
    ASSERT_GE(chunks.size(), 10u);
    // Chunks 2, 5 and 8, and 40 bytes either side: what lies next to them reads no more.
    Bytes damaged = source;
    const std::vector<size_t> hit = {2, 5, 8};
    std::vector<Packet> around;
    for (size_t i : hit) around.push_back({chunks[i].pos - 40, chunks[i].size + 80});
    Garble(damaged, around, 0, around.size(), 77);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string sound = StreamBytes(r.out, "a:0");
    const auto named = NamedLost(r.sink, "sound track 1 (sowt)");
    EXPECT_FALSE(named.empty()) << r.sink.Joined();
    for (size_t i = 0; i < chunks.size(); ++i) {
        const size_t from = size_t(chunks[i].pos), to = from + chunks[i].size;
        const bool out = sound.find(std::string(reinterpret_cast<const char*>(source.data()) + from, chunks[i].size)) !=
                         std::string::npos;
        const bool lost = std::any_of(named.begin(), named.end(),
                                      [&](const std::pair<size_t, size_t>& n) { return n.first <= from && n.second >= to; });
        EXPECT_TRUE(out || lost) << "chunk " << i << " at " << from << "\n" << r.sink.Joined();
        if (std::find(hit.begin(), hit.end(), i) == hit.end()) {
            EXPECT_TRUE(out) << "chunk " << i << "\n" << r.sink.Joined();
        }
    }
    // About one chunk for each.
    const std::string joined = r.sink.Joined();
    const size_t at = joined.find("(sowt) lost about ");
    ASSERT_NE(at, std::string::npos) << joined;
    const int lost = std::atoi(joined.c_str() + at + 18);
    EXPECT_GE(lost, 2) << joined;
    EXPECT_LE(lost, 5) << joined;
}

// Picture, PCM chunk, a record with no key nor size field, as a dash camera
// writes them; five pictures from the 40th overwritten with random bytes.
// Where the walk resumes, the chunk and the record before that picture are
// the file's: every chunk outside the bytes overwritten comes back whole, and
// every record outside them is counted.
TEST(DeviceLayouts, DashCameraRecordsAfterPcmAroundLoss) {
    TempDir dir;
    const DataClip clip = PcmChunkPerPicture({100, 0, false, 1, false, "", 1, 0, DataClip::Random, "320x240", 22});
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes source = ReadAll(original);
    const std::vector<Packet> video = Packets(original, "v:0"), chunks = Packets(original, "a:0");
    ASSERT_GT(video.size(), 50u);
    const size_t from = size_t(video[40].pos), to = size_t(video[45].pos) + video[45].size;
    Bytes damaged = source;
    Garble(damaged, {{int64_t(from), uint32_t(to - from)}}, 0, 1, 55);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string sound = StreamBytes(r.out, "a:0");
    for (size_t i = 0; i < chunks.size(); ++i) {
        const size_t at = size_t(chunks[i].pos);
        if (at + chunks[i].size > from && at < to) continue;
        EXPECT_NE(sound.find(std::string(reinterpret_cast<const char*>(source.data()) + at, chunks[i].size)),
                  std::string::npos)
            << "chunk " << i << " at " << at << "\n" << r.sink.Joined();
    }
    size_t records = 0;
    for (const Packet& p : Packets(original, "d:0")) records += size_t(p.pos) + p.size <= from || size_t(p.pos) >= to;
    const auto stepped = SteppedOver(r.sink, "'meta', tlmy");
    ASSERT_EQ(stepped.size(), 1u) << r.sink.Joined();
    EXPECT_EQ(stepped[0], records) << r.sink.Joined();
}

// A dash camera's layout whose sound and records run on past the last
// picture: picture, PCM (or G.711) chunk, a record with no key nor size
// field, and after the last picture the chunks and records the muxer writes
// last. Its movie header zeroed, and five pictures from the 40th overwritten
// or not: every chunk outside the bytes overwritten comes back at its time,
// every record outside them is counted, and the intact file names no loss.
struct TrailCase {
    const char* name;
    bool muLaw;
    int bFrames;
    bool loss;
    // The G.711 chunk and record right before the last picture are lost, and named.
    bool beforeLastNamed = false;
};

void PrintTo(const TrailCase& c, std::ostream* os) { *os << c.name; }

class TrailingSoundTest : public testing::TestWithParam<TrailCase> {};

TEST_P(TrailingSoundTest, ChunksAndRecordsAfterTheLastPictureComeBack) {
    const TrailCase& c = GetParam();
    TempDir dir;
    DataClip clip = PcmChunkPerPicture({100, c.bFrames, false, 1, false, "", 1, 0, DataClip::Random, "320x240", 22});
    clip.muLaw = c.muLaw;
    // A rising tone: no two chunks alike.
    clip.soundSource = "aevalsrc=exprs=0.4*sin(2*PI*(300+150*t)*t):nb_samples=" + std::to_string(clip.sampleRate / clip.rate);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes source = ReadAll(original);
    const std::vector<Packet> video = Packets(original, "v:0"), chunks = Packets(original, "a:0"),
                              records = Packets(original, "d:0");
    ASSERT_GT(video.size(), 50u);
    // The layout: sound and a record after the last picture.
    size_t lastPicture = 0;
    for (const Packet& p : video) lastPicture = std::max(lastPicture, size_t(p.pos));
    ASSERT_GT(size_t(chunks.back().pos), lastPicture);
    ASSERT_GT(size_t(records.back().pos), lastPicture);

    size_t from = 0, to = 0;
    Bytes damaged = source;
    if (c.loss) {
        from = size_t(video[40].pos), to = size_t(video[45].pos) + video[45].size;
        Garble(damaged, {{int64_t(from), uint32_t(to - from)}}, 0, 1, 55);
    }
    const auto outside = [&](const Packet& p) { return size_t(p.pos) + p.size <= from || size_t(p.pos) >= to; };
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(r.result.filesDone, 1) << all;

    // Each chunk outside the damage by its decoded samples, at its time
    // against the first picture's; after a loss within a picture's time.
    const auto want = Frames(original, true), got = Frames(r.out, true);
    ASSERT_EQ(want.size(), chunks.size());
    ASSERT_FALSE(got.empty()) << all;
    const std::string wantSamples = DecodedSound(original), gotSamples = DecodedSound(r.out);
    // Where each file's first sample lies against its first picture, in samples.
    auto lead = [&](const std::string& path, double firstSound) {
        return std::lround((firstSound - Frames(path, false).front().second) * clip.sampleRate);
    };
    const long shift = lead(r.out, got.front().second) - lead(original, want.front().second);
    const long slack = c.loss || c.beforeLastNamed ? clip.sampleRate / clip.rate : 1;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (!outside(chunks[i])) continue;
        const long first = std::lround((want[i].second - want.front().second) * clip.sampleRate);
        const size_t n = 2 * size_t(clip.sampleRate / clip.rate);
        ASSERT_LE(size_t(first) * 2 + n, wantSamples.size());
        const std::string piece = wantSamples.substr(size_t(first) * 2, n);
        // After two losses whose time is estimated, the chunk anywhere.
        bool found = c.loss && c.beforeLastNamed && gotSamples.find(piece) != std::string::npos;
        for (long d = -slack; d <= slack && !found; ++d) {
            const long at = first - shift + d;
            found = at >= 0 && size_t(at) * 2 + n <= gotSamples.size() && gotSamples.compare(size_t(at) * 2, n, piece) == 0;
        }
        // Next to the damage a chunk may be lost with it, and named.
        EXPECT_TRUE(found || ((c.loss || c.beforeLastNamed) &&
                              NamesRange(r.sink, size_t(chunks[i].pos), size_t(chunks[i].pos) + chunks[i].size)))
            << "chunk " << i << " at " << chunks[i].pos << "\n" << all;
        EXPECT_TRUE(found || size_t(chunks[i].pos) < lastPicture) << "chunk " << i << "\n" << all;
    }
    // The track's records, its closing empty one included: each outside
    // the damage counted, or lost next to it in a range a line names.
    size_t kept = std::stoul(
        RunAndRead("ffprobe -v error -select_streams d:0 -show_entries stream=nb_frames -of csv=p=0 '" + original + "'"));
    size_t named = 0;
    for (const Packet& p : records) {
        kept -= !outside(p);
        named += outside(p) && NamesRange(r.sink, size_t(p.pos), size_t(p.pos) + p.size);
    }
    const auto stepped = SteppedOver(r.sink, "'meta', tlmy");
    ASSERT_EQ(stepped.size(), 1u) << all;
    EXPECT_LE(stepped[0], kept) << all;
    EXPECT_GE(stepped[0] + named, kept) << all;
    if (!c.loss) {
        EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(clip.frames)) << all;
    }
    if (!c.loss && !c.beforeLastNamed) {
        EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
        EXPECT_EQ(gotSamples.size(), wantSamples.size()) << all;
        EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
        EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    }
}

const TrailCase kTrailCases[] = {
    {"Pcm", false, 0, false},
    {"PcmBFrames", false, 3, false},
    {"MuLaw", true, 0, false},
    {"MuLawBFrames", true, 3, false, true},
    {"PcmLossInTheMiddle", false, 0, true},
    {"PcmBFramesLossInTheMiddle", false, 3, true},
    {"MuLawLossInTheMiddle", true, 0, true},
    {"MuLawBFramesLossInTheMiddle", true, 3, true, true},
};

INSTANTIATE_TEST_SUITE_P(DeviceLayouts, TrailingSoundTest, testing::ValuesIn(kTrailCases),
                         [](const testing::TestParamInfo<TrailCase>& i) { return std::string(i.param.name); });

// A dash camera's movie with open groups of pictures (key frames that
// pictures shown before them lean across: H.264 intra pictures at a recovery
// point, H.265 clean random access pictures), PCM mono and a text cue at
// every picture, its movie header zeroed. Undamaged, every picture and PCM
// chunk comes back and counts clean; with 60 random bytes inside one
// picture's slice, what is not right never counts clean, and only that
// picture's group and the pictures shown before the next key frame may count
// after a loss.
class OpenGroupTest : public testing::TestWithParam<bool> {};

TEST_P(OpenGroupTest, DashCameraCountsWhatIsRight) {
    TempDir dir;
    DataClip clip = DashCamera(600, 3);
    clip.openGop = true;
    clip.hevc = GetParam();
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 90, 6);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto hashes = DecodedFrameHashes(original);
    ASSERT_EQ(hashes.size(), size_t(clip.frames));
    const auto video = Packets(original, "v:0");
    size_t pick = video.size() / 2;
    while (pick < video.size() && video[pick].size < 600) ++pick;
    ASSERT_LT(pick, video.size());

    for (const bool hit : {false, true}) {
        SCOPED_TRACE(hit ? "60 bytes hit" : "undamaged");
        Bytes damaged = ReadAll(original);
        if (hit) Garble(damaged, {{video[pick].pos + video[pick].size / 2, 60}}, 0, 1);
        Repaired r;
        RepairHeaderless(dir, damaged, reference, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        const std::string all = r.sink.Joined();
        const size_t exact = FramesOfOriginal(r.out, hashes);
        EXPECT_EQ(r.result.filesDone, 1) << all;
        EXPECT_LE(r.result.cleanFrames, exact) << all;
        EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
        EXPECT_EQ(SoundBytes(r.out), SoundBytes(original)) << all;
        if (!hit) {
            EXPECT_EQ(exact, size_t(clip.frames)) << all;
            EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
            EXPECT_EQ(r.result.afterLoss, 0u) << all;
        } else {
            EXPECT_GE(r.result.cleanFrames + 2 * uint64_t(clip.groupLength), uint64_t(clip.frames)) << all;
        }
        fs::remove(r.out);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayouts, OpenGroupTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Hevc" : "Avc"); });

// An action camera's layout: H.265 at 60 pictures a second, AAC, a
// telemetry track of varying sizes and a timecode track. With the movie
// header zeroed every picture and sound packet comes back; with every
// telemetry sample garbled, the first group of pictures still does.
TEST(DeviceLayouts, ActionCameraTelemetryGarbled) {
    TempDir dir;
    DataClip clip{180, 0, true, 1, false, "GPMF", 40, 0, DataClip::Text, "640x360"};
    clip.hevc = true;
    clip.rate = 60;
    clip.groupLength = 60;
    clip.sampleRate = 48000;
    clip.timecode = true;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 60, 8);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<std::string> hashes = DecodedFrameHashes(original);
    ASSERT_EQ(hashes.size(), size_t(clip.frames));
    {
        Repaired r;
        RepairHeaderless(dir, ReadAll(original), reference, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        EXPECT_EQ(r.result.filesDone, 1) << r.sink.Joined();
        EXPECT_EQ(FramesOfOriginal(r.out, hashes), size_t(clip.frames)) << r.sink.Joined();
        EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << r.sink.Joined();
        EXPECT_EQ(Frames(r.out, true).size(), Packets(original, "a:0").size()) << r.sink.Joined();
    }
    Bytes damaged = ReadAll(original);
    const std::vector<Packet> telemetry = Packets(original, "d:0");
    Garble(damaged, telemetry, 0, telemetry.size(), 5);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::vector<std::string> got = DecodedFrameHashes(r.out);
    for (int i = 0; i < clip.groupLength; ++i)
        EXPECT_NE(std::find(got.begin(), got.end(), hashes[size_t(i)]), got.end()) << i << "\n" << r.sink.Joined();
    EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, hashes)) << r.sink.Joined();
}

// A data track's samples as the reference shows them: the sizes of those
// that carry data, the empty ones apart, and the bytes all of them share;
// without the file's bytes no key is made up.
TEST(ReferenceReader, DataTrackSamplesAreLearnt) {
    TempDir dir;
    const std::string path = MakeDataClip({50, 0, false, 1}, dir.Str(), "reference");
    ASSERT_FALSE(path.empty()) << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    const auto moov = FindTopBox(file, "moov");
    ASSERT_TRUE(moov.has_value());
    for (const bool withFile : {true, false}) {
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(ReadReferenceMovie(file.data() + moov->offset, size_t(moov->size), file.size(), movie, error,
                                       withFile ? file.data() : nullptr))
            << error;
        ASSERT_EQ(movie.data.size(), 1u);
        const ReferenceData& d = movie.data[0];
        EXPECT_EQ(d.name, "track 2 (metadata 'meta', tlmy)");
        // Cues of 150 to 157 characters behind their 2-byte length.
        EXPECT_EQ(d.smallest, 152u);
        EXPECT_EQ(d.largest, 159u);
        EXPECT_EQ(d.perChunk, 1u);
        if (!withFile) {
            EXPECT_TRUE(d.key.empty());
            continue;
        }
        // The length's high byte, then the key and the characters after it.
        ASSERT_EQ(d.key.size(), 15u);
        EXPECT_EQ(d.key[0], std::make_pair(uint8_t(0), uint8_t(0)));
        EXPECT_EQ(d.key[1], std::make_pair(uint8_t(2), uint8_t('T')));
        EXPECT_EQ(d.key[4], std::make_pair(uint8_t(5), uint8_t('Y')));
    }
}

// Every sound packet garbled, between nearly every two pictures: the
// pictures come back, and a red line names the sound track lost. So in a
// fragmented file whose sound lies in fragments of its own.
class GarbledSoundTest : public testing::TestWithParam<DataCase> {};

TEST_P(GarbledSoundTest, TrackIsNamedAndThePicturesComeBack) {
    const DataClip& clip = GetParam().clip;
    TempDir dir;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 60);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const auto sound = Packets(original, "a:0");
    Garble(damaged, sound, 0, sound.size());
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    EXPECT_GE(ExactFrames(original, r.out) * 100, size_t(clip.frames) * 95) << r.sink.Joined();
    EXPECT_TRUE(r.sink.HasRedLine("sound track 1 (mp4a) lost")) << r.sink.Joined();
}

const DataCase kGarbledCases[] = {
    {"OneHertzMetadataBFrames", {150, 3, true, 25}},
    {"FragmentPerTrack", {150, 0, true, 0, true}},
};

INSTANTIATE_TEST_SUITE_P(LostSound, GarbledSoundTest, testing::ValuesIn(kGarbledCases),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

// About a second of sound garbled in the middle: the loss is named with its
// byte ranges, the pictures count clean, and the first packet after it plays
// within one frame of its time against the pictures, never early.
TEST(LostSound, SoundAfterTheLossKeepsItsTime) {
    TempDir dir;
    const DataClip clip{150, 3, true, 0};
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 60);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto sound = Packets(original, "a:0");
    ASSERT_GT(sound.size(), 80u);
    // 16 kHz: 1024 samples a frame, 64 ms; 16 frames about a second.
    const size_t first = sound.size() / 2 - 8, last = first + 16;
    Bytes damaged = ReadAll(original);
    Garble(damaged, sound, first, last);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    EXPECT_EQ(ExactFrames(original, r.out), size_t(clip.frames));
    // Sound lost between pictures is no loss of pictures.
    EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << r.sink.Joined();
    EXPECT_EQ(r.result.afterLoss, 0u) << r.sink.Joined();

    std::string line;
    for (const auto& [text, colour] : r.sink.lines)
        if (text.find("sound track 1 (mp4a) lost about") != std::string::npos) line = text;
    ASSERT_FALSE(line.empty()) << r.sink.Joined();
    EXPECT_NE(line.find(std::to_string(sound[first].pos) + "-"), std::string::npos) << line;

    const auto want = Frames(original, true);
    const auto got = Frames(r.out, true);
    std::map<std::string, double> wantTime;
    for (const auto& [hash, time] : want) wantTime.emplace(hash, time);
    ASSERT_EQ(want.size(), sound.size());
    // The first packet kept, and the first after the loss, as in the original.
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(wantTime.count(got.front().first));
    const double start = got.front().second - wantTime[got.front().first];
    bool found = false;
    for (const auto& [hash, time] : got) {
        if (hash != want[last].first) continue;
        found = true;
        const double late = (time - start) - want[last].second;
        EXPECT_GE(late, -0.001) << "the sound after the loss plays early";
        EXPECT_LE(std::abs(late), 1024.0 / 16000 + 0.001) << late;
    }
    EXPECT_TRUE(found) << "the first packet after the loss is not kept";
}

// Records of sizes the reference never showed, no field giving them: far
// shorter than all of its own, or shrinking for 20 pictures from its sizes.
// Only the movie header lost, every picture and sound packet comes back and
// counts clean, and no line names a loss.
struct SizesCase {
    const char* name;
    DataClip clip, reference;
};

void PrintTo(const SizesCase& c, std::ostream* os) { *os << c.name; }

class RecordSizesTest : public testing::TestWithParam<SizesCase> {};

TEST_P(RecordSizesTest, IntactFileComesBackWhole) {
    const SizesCase& c = GetParam();
    TempDir dir;
    const std::string original = MakeDataClip(c.clip, dir.Str(), "original");
    const std::string reference = MakeDataClip(c.reference, dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Repaired r;
    RepairHeaderless(dir, ReadAll(original), reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(r.result.filesDone, 1) << all;
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(c.clip.frames)) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(c.clip.frames)) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    std::vector<std::string> got, want;
    for (const auto& f : Frames(r.out, true)) got.push_back(f.first);
    for (const auto& f : Frames(original, true)) want.push_back(f.first);
    EXPECT_EQ(got, want) << all;
}

// Keyed records of 3,000 to 4,000 bytes beside AAC at every picture.
DataClip LongRecords(int frames) {
    return Spread({frames, 0, true, 1, false, "DJI\x01", 1000, 8}, 3000, 7);
}

DataClip Dipping(DataClip c, int from, int to, int length) {
    c.dipFrom = from;
    c.dipTo = to;
    c.dipLength = length;
    return c;
}

const SizesCase kSizesCases[] = {
    // 150-400 bytes against the reference's 3,000-4,000.
    {"RecordsShorterThanHalfTheReferences", Spread(LongRecords(100), 150, 7), LongRecords(40)},
    // 3,000-4,000 bytes, 200-400 for pictures 40 to 59.
    {"RecordsThatDipFor20Pictures", Dipping(LongRecords(100), 40, 60, 200), LongRecords(40)},
    // 150-157 bytes, about ten times as long for pictures 40 to 59.
    {"RecordsThatGrowTenfoldFor20Pictures",
     Dipping(Spread({100, 0, true, 1, false, "DJI\x01", 8, 8}, 150, 7), 40, 60, 1500),
     Spread({40, 0, true, 1, false, "DJI\x01", 8, 8}, 150, 7)},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, RecordSizesTest, testing::ValuesIn(kSizesCases),
                         [](const testing::TestParamInfo<SizesCase>& i) { return std::string(i.param.name); });

// Pictures 40-59 (key picture 50 among them), the sound and records between
// them, overwritten by random bytes that carry the records' key every 4 KiB,
// as another recording of the device leaves: those bytes are named lost, not
// taken as records; no picture counts clean that is not exact; every picture
// and sound packet missing lies in a named range; the groups before and after
// come back whole, and every sound packet out is an original one.
TEST(KeyedGarbage, IsNamedLostNotTakenForRecords) {
    TempDir dir;
    // Records of 1,500 to 2,500 bytes: one may reach from one key to the next.
    const DataClip clip = Spread({100, 0, true, 1, false, "DJI\x01", 1000, 8}, 1500, 7);
    DataClip shorter = clip;
    shorter.frames = 40;
    const std::string original = MakeDataClip(clip, dir.Str(), "original");
    const std::string reference = MakeDataClip(shorter, dir.Str(), "reference");
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto video = Packets(original, "v:0");
    const auto sound = Packets(original, "a:0");
    ASSERT_EQ(video.size(), 100u);
    const size_t from = size_t(video[40].pos), to = size_t(video[59].pos) + video[59].size;
    Bytes damaged = ReadAll(original);
    Garble(damaged, {{int64_t(from), uint32_t(to - from)}}, 0, 1, 31);
    for (size_t at = from; at + 4 <= to; at += 4096) std::copy(clip.key.begin(), clip.key.end(), damaged.begin() + long(at));
    const std::vector<std::string> hashes = DecodedFrameHashes(original);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    const std::vector<std::string> got = DecodedFrameHashes(r.out);
    EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, hashes)) << all;
    for (size_t i = 0; i < video.size(); ++i) {
        const bool out = std::find(got.begin(), got.end(), hashes[i]) != got.end();
        if (i < 40 || i >= 75) {
            EXPECT_TRUE(out) << "picture " << i << "\n" << all;
        }
        const size_t at = size_t(video[i].pos);
        if (i >= 40 && i < 60) {
            EXPECT_TRUE(NamesRange(r.sink, at, at + video[i].size)) << "picture " << i << "\n" << all;
        }
    }
    // Sound: every packet out an original, every one missing inside a named range.
    const Bytes source = ReadAll(original), repaired = ReadAll(r.out);
    std::map<std::string, int> kept;
    for (const Packet& p : Packets(r.out, "a:0"))
        ++kept[std::string(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size)];
    std::map<std::string, int> originals;
    for (const Packet& p : sound)
        ++originals[std::string(reinterpret_cast<const char*>(source.data()) + p.pos, p.size)];
    for (const auto& [bytes, n] : kept) EXPECT_LE(n, originals[bytes]) << "a sound packet not of the original";
    for (const Packet& p : sound) {
        const std::string bytes(reinterpret_cast<const char*>(source.data()) + p.pos, p.size);
        if (kept[bytes]-- > 0) continue;
        EXPECT_TRUE(NamesRange(r.sink, size_t(p.pos), size_t(p.pos) + p.size)) << "packet at " << p.pos << "\n" << all;
    }
}

// A body camera's fragmented movie with G.711 mu-law and a GPS text cue a
// second: the cues are never written as sound, every picture and all the
// sound comes back, and nothing is named lost.
// So where each cue carries its count, the reference's three cues 1-3 and
// the clip's 1-10: the count's high digits are no key. And where each track
// of a second lies in a fragment of its own, the pictures' first: the sound
// after them starts with them.
TEST(DeviceLayouts, BodyCameraMuLawWithOneHertzText) {
    struct {
        const char* name;
        bool counting, oneFragment;
    } const cases[] = {
        {"plain cues", false, true},
        {"counting cues", true, true},
        {"a fragment per track", false, false},
    };
    for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DataClip clip = DashCamera(250, 0);
    clip.rate = 25;
    clip.groupLength = 25;
    clip.muLaw = true;
    clip.fragmented = true;
    clip.oneFragment = c.oneFragment;
    clip.dataEvery = 25;
    clip.counter = c.counting;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 75, 6);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Repaired r;
    RepairHeaderless(dir, ReadAll(original), reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(r.result.filesDone, 1) << all;
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(clip.frames)) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
    const Bytes source = ReadAll(original), repaired = ReadAll(r.out);
    std::string want, got;
    for (const Packet& p : Packets(original, "a:0")) want.append(reinterpret_cast<const char*>(source.data()) + p.pos, p.size);
    for (const Packet& p : Packets(r.out, "a:0")) got.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
    EXPECT_TRUE(got == want) << got.size() << " sound bytes against " << want.size() << "\n" << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    }
}

// Records beside AAC whose sound runs on to the end of the data, 44.1 kHz
// mono: the encoder writes its name in a fill element at the head of every
// 256th frame, and the text track closes with an empty sample after the last
// frame. At 30 pictures a second a record often lies between two runs of
// sound and the picture after them.
DataClip SoundToTheEnd(DataClip c, int rate) {
    c.rate = c.groupLength = rate;
    c.sampleRate = 44100;
    c.soundLast = true;
    return c;
}

// The media data's packets in file order: 'v' pictures, 'a' sound, 'd' data samples.
struct Placed {
    int64_t pos = 0;
    uint32_t size = 0;
    char kind = 0;
};

std::vector<Placed> InFileOrder(const std::string& path) {
    std::vector<Placed> all;
    for (const auto& [stream, kind] : {std::pair<const char*, char>{"v:0", 'v'}, {"a:0", 'a'}, {"d:0", 'd'}})
        for (const Packet& p : Packets(path, stream)) all.push_back({p.pos, p.size, kind});
    std::sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) { return a.pos < b.pos; });
    return all;
}

// Only the movie header lost: a frame that opens with a fill element right
// after a record, and the last frame before the closing empty sample, come
// back whole as the original's frames, and no line names a loss.
struct EdgeCase {
    const char* name;
    DataClip clip;
    bool fillAfterRecord;  // such a frame follows a record whose size no field gives
    bool recordThenLast;   // a record, then the data's last sound
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class AacBesideRecordsTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(AacBesideRecordsTest, IntactFileComesBackWhole) {
    const EdgeCase& c = GetParam();
    TempDir dir;
    const auto [original, reference] = MakeOriginalAndReference(c.clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes source = ReadAll(original);
    const std::vector<Placed> order = InFileOrder(original);
    ASSERT_GT(order.size(), 2u);
    bool fill = false;
    for (size_t i = 1; i < order.size(); ++i)
        fill = fill || (order[i].kind == 'a' && order[i - 1].kind == 'd' && source[size_t(order[i].pos)] >> 5 == 6);
    if (c.fillAfterRecord) {
        EXPECT_TRUE(fill) << "not the layout looked for";
    }
    EXPECT_EQ(order.back().kind, 'a') << "not the layout looked for";
    EXPECT_EQ(order[order.size() - 2].kind == 'd', c.recordThenLast) << "not the layout looked for";

    Repaired r;
    RepairHeaderless(dir, source, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(c.clip.frames)) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(c.clip.frames)) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    std::vector<std::string> got, want;
    for (const auto& f : Frames(r.out, true)) got.push_back(f.first);
    for (const auto& f : Frames(original, true)) want.push_back(f.first);
    EXPECT_EQ(got, want) << all;
}

const EdgeCase kEdgeCases[] = {
    {"KeyedRecordsAt30", SoundToTheEnd(Spread({180, 0, true, 1, false, "DJI\x01", 8, 8}, 150, 7), 30), true, false},
    {"TaggedRecordsAt25",
     SoundToTheEnd({170, 0, true, 1, false, "TLMY", 8, 8, DataClip::TaggedRecord}, 25), false, true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, AacBesideRecordsTest, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// The same keyed records at 30 pictures a second, damaged right after a
// record that follows sound: 8 KiB from the picture after "record, sound,
// record" overwritten by random bytes, or the file cut inside the picture
// after "record, sound". Every sound packet before the damage comes back or lies
// in a named range, none is swallowed by the record before it, and every
// one written is an original one.
TEST(AacBesideRecords, SoundBeforeDamageAfterARecordIsKeptOrNamed) {
    TempDir dir;
    const DataClip clip = SoundToTheEnd(Spread({180, 0, true, 1, false, "DJI\x01", 8, 8}, 150, 7), 30);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes source = ReadAll(original);
    const std::vector<Placed> order = InFileOrder(original);
    // The first record past 40 % of the data followed by sound, then (with
    // `again`) a record, then a picture: the picture's place in `order`.
    auto find = [&](bool again) {
        for (size_t i = order.size() * 2 / 5; i + 3 < order.size(); ++i) {
            if (order[i].kind != 'd' || order[i + 1].kind != 'a') continue;
            size_t j = i + 1;
            while (j < order.size() && order[j].kind == 'a') ++j;
            if (again && (j + 1 >= order.size() || order[j].kind != 'd')) continue;
            if (again) ++j;
            if (order[j].kind == 'v') return j;
        }
        return size_t(0);
    };
    struct Damage {
        const char* name;
        bool cut;
    };
    for (const Damage& d : {Damage{"random bytes over the picture after record, sound, record", false},
                            Damage{"cut inside the picture after record, sound", true}}) {
        SCOPED_TRACE(d.name);
        const size_t at = find(!d.cut);
        ASSERT_GT(at, 0u) << "not the layout looked for";
        const Placed& picture = order[at];
        Bytes damaged = source;
        ZeroMovieHeader(damaged);
        if (d.cut)
            damaged.resize(size_t(picture.pos) + picture.size / 2);
        else  // more than a record may reach
            Garble(damaged, {{picture.pos, 8192}}, 0, 1, 77);
        const std::string path = dir / (std::string(d.cut ? "cut" : "garbled") + ".mp4");
        WriteAll(path, damaged);
        Repaired r;
        Repair(path, reference, r);
        ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
        const std::string all = r.sink.Joined();
        EXPECT_LE(r.result.cleanFrames, FramesOfOriginal(r.out, DecodedFrameHashes(original))) << all;
        const Bytes repaired = ReadAll(r.out);
        std::map<std::string, int> kept, originals;
        for (const Packet& p : Packets(r.out, "a:0"))
            ++kept[std::string(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size)];
        for (const Packet& p : Packets(original, "a:0"))
            ++originals[std::string(reinterpret_cast<const char*>(source.data()) + p.pos, p.size)];
        for (const auto& [bytes, n] : kept) EXPECT_LE(n, originals[bytes]) << "a sound packet not of the original\n" << all;
        for (const Packet& p : Packets(original, "a:0")) {
            if (uint64_t(p.pos) + p.size > damaged.size()) continue;
            const std::string bytes(reinterpret_cast<const char*>(source.data()) + p.pos, p.size);
            if (kept[bytes]-- > 0) continue;
            EXPECT_TRUE(NamesRange(r.sink, size_t(p.pos), size_t(p.pos) + p.size)) << "packet at " << p.pos << "\n" << all;
        }
        // The damaged picture is named, not taken into a record.
        if (!d.cut) {
            EXPECT_TRUE(NamesRange(r.sink, size_t(picture.pos), size_t(picture.pos) + picture.size))
                << "picture at " << picture.pos << "\n" << all;
        }
    }
}

// A record whose bytes hold a unit's length and a key slice's header, the
// length reaching over the pictures after it to a later picture's start:
// what reads after that length does not end the record, since the unit would
// hold the pictures between. Only the movie header lost, the file comes back
// whole with no line of a loss.
TEST(RecordBytes, AUnitHeaderReachingALaterPictureDoesNotEndTheRecord) {
    TempDir dir;
    const DataClip clip = Spread({100, 0, true, 1, false, "DJI\x01", 8, 8}, 150, 7);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes file = ReadAll(original);
    const auto video = Packets(original, "v:0"), records = Packets(original, "d:0");
    ASSERT_EQ(video.size(), 100u);
    ASSERT_GT(records.size(), 40u);
    // The key slice's first bytes: picture 25 begins a group.
    const size_t key = size_t(video[25].pos);
    ASSERT_EQ(file[key + 4] & 0x1F, 5) << "not the layout looked for";
    const Packet& record = records[30];
    const size_t at = size_t(record.pos) + 40;
    auto later = std::find_if(video.begin(), video.end(), [&](const Packet& p) { return size_t(p.pos) > at; });
    ASSERT_LT(later + 3, video.end());
    const size_t target = size_t((later + 3)->pos);
    uint32_t largest = 0;
    for (const Packet& p : Packets(reference, "v:0")) largest = std::max(largest, p.size);
    const uint32_t length = uint32_t(target - at - 4);
    ASSERT_LT(length, largest) << "a length the reference allows";
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(length >> (24 - 8 * i));
    std::copy(file.begin() + long(key + 4), file.begin() + long(key + 16), file.begin() + long(at + 4));
    const std::string changed = dir / "changed.mp4";
    WriteAll(changed, file);
    Repaired r;
    RepairHeaderless(dir, file, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(changed)), size_t(clip.frames)) << all;
    EXPECT_EQ(r.result.cleanFrames, uint64_t(clip.frames)) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    std::vector<std::string> got, want;
    for (const auto& f : Frames(r.out, true)) got.push_back(f.first);
    for (const auto& f : Frames(changed, true)) want.push_back(f.first);
    EXPECT_EQ(got, want) << all;
}

// A P picture right after a record with no size field, overwritten with
// random bytes: the record's end is searched for, and the picture's bytes
// must not be taken into the record, which may reach far past it. The
// picture lies in a named range, and no picture counts clean that is not
// exact. With sound after the pictures and without.
class GarbledAfterRecordTest : public testing::TestWithParam<DataCase> {};

TEST_P(GarbledAfterRecordTest, PictureIsNamedLostNotTakenIntoTheRecord) {
    const DataClip& clip = GetParam().clip;
    TempDir dir;
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto video = Packets(original, "v:0"), records = Packets(original, "d:0");
    ASSERT_EQ(video.size(), size_t(clip.frames));
    std::vector<size_t> garbled;
    for (size_t i = 30; i < 45 && garbled.empty(); ++i)
        for (const Packet& rec : records)
            if (i % size_t(clip.groupLength) != 0 && rec.pos + int64_t(rec.size) == video[i].pos) garbled.push_back(i);
    ASSERT_FALSE(garbled.empty()) << "no picture right after a record";
    Bytes damaged = ReadAll(original);
    Garble(damaged, video, garbled[0], garbled[0] + 1, 7);
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    // Every picture missing from the output lies in a named range.
    const auto want = DecodedFrameHashes(original);
    const size_t exact = FramesOfOriginal(r.out, want);
    const Packet& picture = video[garbled[0]];
    EXPECT_TRUE(NamesRange(r.sink, size_t(picture.pos), size_t(picture.pos) + picture.size))
        << "picture " << garbled[0] << " at " << picture.pos << "\n" << all;
    EXPECT_GE(exact, size_t(clip.frames) - 1 - 25) << all;
    EXPECT_LE(r.result.cleanFrames, exact) << all;
}

const DataCase kGarbledAfterRecordCases[] = {
    {"KeyedRecords", Spread({100, 0, false, 1, false, "DJI\x01", 8, 8}, 250, 7)},
    {"KeyedRecordsAac", Spread({100, 0, true, 1, false, "DJI\x01", 8, 8}, 250, 7)},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, GarbledAfterRecordTest, testing::ValuesIn(kGarbledAfterRecordCases),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

}  // namespace

// The payload of the top-level "mdat" box: its header's place and size
// field's width, or npos where none is found.
struct MediaData {
    size_t header = std::string::npos, headerBytes = 0, end = 0;
};
MediaData FindMediaData(const Bytes& file) {
    for (size_t at = 0; at + 8 <= file.size();) {
        uint64_t size = ReadBE32(file.data() + at);
        size_t header = 8;
        if (size == 1 && at + 16 <= file.size()) {
            size = (uint64_t(ReadBE32(file.data() + at + 8)) << 32) | ReadBE32(file.data() + at + 12);
            header = 16;
        }
        if (size == 0) size = file.size() - at;
        if (size < header || size > file.size() - at) break;
        if (std::memcmp(file.data() + at + 4, "mdat", 4) == 0) return {at, header, at + size};
        at += size;
    }
    return {};
}

// Bytes of another file, of each kind a card or disk leaves behind.
enum class Foreign { Text, Random, Jpeg, OtherClip };
Bytes ForeignBytes(Foreign kind, const std::string& dir, size_t n) {
    Bytes out;
    if (kind == Foreign::Text) {
        const std::string words =
            "The minutes of the meeting were read and approved. Members discussed the budget for next year, "
            "and the treasurer said that the accounts would be closed by the end of the month.\n";
        while (out.size() < n) out.insert(out.end(), words.begin(), words.end());
    } else if (kind == Foreign::Random) {
        uint32_t x = 2463534242u;
        while (out.size() < n) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            out.push_back(uint8_t(x >> 7));
        }
    } else {
        const std::string path = dir + (kind == Foreign::Jpeg ? "/other.jpg" : "/other.mp4");
        const std::string make =
            kind == Foreign::Jpeg
                ? "ffmpeg -nostdin -loglevel error -y -f lavfi -i mandelbrot=size=640x480 -frames:v 1 -q:v 2 '" + path + "'"
                : "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 "
                  "-preset veryfast -pix_fmt yuv420p '" + path + "'";
        if (!RunQuiet(make)) return {};
        const Bytes file = ReadAll(path);
        // From the middle of the file: its coded data, not its header.
        const size_t from = file.size() > n ? (file.size() - n) / 2 : 0;
        out.assign(file.begin() + long(from), file.begin() + long(std::min(file.size(), from + n)));
        while (!out.empty() && out.size() < n) out.push_back(out[out.size() % 4096]);
    }
    out.resize(n);
    return out;
}

// Dash-camera layouts (a PCM or G.711 chunk and a record after each
// picture, the last chunks and records after the last picture) whose bytes
// after the last picture are replaced by another file's, or followed by
// them: none of those bytes comes back as the track's sound, unless a line
// names them as unverified, which only sound no judge can read (G.711) may
// get.
struct ForeignTailCase {
    const char* name;
    bool muLaw;
    Foreign kind;
    bool replaced;  // else followed
};

void PrintTo(const ForeignTailCase& c, std::ostream* os) { *os << c.name; }

class ForeignTailTest : public testing::TestWithParam<ForeignTailCase> {};

TEST_P(ForeignTailTest, AnotherFilesBytesAreNotTakenForSound) {
    const ForeignTailCase& c = GetParam();
    TempDir dir;
    DataClip clip = PcmChunkPerPicture({60, 0, false, 1, false, "", 1, 0, DataClip::Random, "320x240", 22});
    clip.muLaw = c.muLaw;
    clip.soundSource = "aevalsrc=exprs=0.4*sin(2*PI*(300+150*t)*t):nb_samples=" + std::to_string(clip.sampleRate / clip.rate);
    const auto [original, reference] = MakeOriginalAndReference(clip, dir.Str(), 30);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const MediaData mdat = FindMediaData(damaged);
    ASSERT_NE(mdat.header, std::string::npos);
    size_t tail = 0;
    for (const Packet& p : Packets(original, "v:0")) tail = std::max(tail, size_t(p.pos) + p.size);
    ASSERT_LT(tail, mdat.end);

    // Replaced: every byte after the last picture; followed: 6,000 bytes
    // more at the end of the media data.
    const size_t from = c.replaced ? tail : mdat.end;
    const size_t n = c.replaced ? mdat.end - tail : 6000;
    const Bytes foreign = ForeignBytes(c.kind, dir.Str(), n);
    ASSERT_EQ(foreign.size(), n);
    if (c.replaced) {
        std::copy(foreign.begin(), foreign.end(), damaged.begin() + long(from));
    } else {
        damaged.insert(damaged.begin() + long(from), foreign.begin(), foreign.end());
        const uint64_t size = mdat.end + n - mdat.header;
        ASSERT_EQ(mdat.headerBytes, 8u);
        ASSERT_LT(size, uint64_t(UINT32_MAX));
        for (int i = 0; i < 4; ++i) damaged[mdat.header + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    }
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_GE(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(clip.frames) - 1) << all;

    // Any 32 bytes of the foreign ones found among the sound written lie
    // in a range a line names as unverified.
    const std::string sound = StreamBytes(r.out, "a:0");
    const bool named = all.find("kept unverified") != std::string::npos;
    for (size_t at = 0; at + 32 <= n; at += 64) {
        if (sound.find(std::string(reinterpret_cast<const char*>(foreign.data()) + at, 32)) == std::string::npos) continue;
        EXPECT_TRUE(c.muLaw && named && NamesRange(r.sink, from + at, from + at + 32)) << "at " << from + at << "\n" << all;
    }
    // Sound that its bytes judge is never called unverified.
    if (!c.muLaw) {
        EXPECT_FALSE(named) << all;
    }
}

const ForeignTailCase kForeignTailCases[] = {
    {"PcmTextReplaced", false, Foreign::Text, true},     {"PcmTextFollowed", false, Foreign::Text, false},
    {"PcmRandomReplaced", false, Foreign::Random, true}, {"PcmRandomFollowed", false, Foreign::Random, false},
    {"PcmJpegReplaced", false, Foreign::Jpeg, true},     {"PcmJpegFollowed", false, Foreign::Jpeg, false},
    {"PcmClipFollowed", false, Foreign::OtherClip, false},
    {"MuLawTextReplaced", true, Foreign::Text, true},    {"MuLawTextFollowed", true, Foreign::Text, false},
    {"MuLawRandomReplaced", true, Foreign::Random, true}, {"MuLawRandomFollowed", true, Foreign::Random, false},
    {"MuLawJpegFollowed", true, Foreign::Jpeg, false},   {"MuLawClipFollowed", true, Foreign::OtherClip, false},
};

INSTANTIATE_TEST_SUITE_P(DeviceLayouts, ForeignTailTest, testing::ValuesIn(kForeignTailCases),
                         [](const testing::TestParamInfo<ForeignTailCase>& i) { return std::string(i.param.name); });

// A plain QuickTime movie of H.264 with B-frames and G.711 sound (A-law,
// mu-law) at 8 kHz, no other track, whose sound runs on a second after the
// last picture, its movie header zeroed: the sound after the last picture
// comes back, named as unverified, and no picture is told lost.
std::string MakeG711Movie(const std::string& path, bool aLaw, int frames) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=8000:duration="
        << frames / 25.0 + 1 << "' -f lavfi -i testsrc=size=320x240:rate=25:duration=" << frames / 25.0
        << " -map 1:v -map 0:a -c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a " << (aLaw ? "pcm_alaw" : "pcm_mulaw")
        << " -f mov '" << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

class PlainG711Test : public testing::TestWithParam<bool> {};

TEST_P(PlainG711Test, SoundAfterTheLastPictureIsNoPictureLost) {
    TempDir dir;
    const int frames = 75;
    const std::string original = MakeG711Movie(dir.Str() + "/original.mov", GetParam(), frames);
    const std::string reference = MakeG711Movie(dir.Str() + "/reference.mov", GetParam(), 50);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    size_t tail = 0;
    for (const Packet& p : Packets(original, "v:0")) tail = std::max(tail, size_t(p.pos) + p.size);
    size_t after = 0;
    for (const Packet& p : Packets(original, "a:0")) after += size_t(p.pos) >= tail ? p.size : 0;
    ASSERT_GT(after, 4096u) << "no sound after the last picture";
    Repaired r;
    RepairHeaderless(dir, ReadAll(original), reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string all = r.sink.Joined();
    EXPECT_EQ(FramesOfOriginal(r.out, DecodedFrameHashes(original)), size_t(frames)) << all;
    EXPECT_EQ(all.find(" lost"), std::string::npos) << all;
    EXPECT_EQ(all.find("skipped"), std::string::npos) << all;
    EXPECT_EQ(DecodedSound(r.out), DecodedSound(original)) << all;
    EXPECT_TRUE(NamesRange(r.sink, tail, tail + after)) << all;
    EXPECT_NE(all.find("kept unverified"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(DeviceLayouts, PlainG711Test, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return std::string(i.param ? "ALaw" : "MuLaw"); });

// QuickTime clips whose sound is PCM, mu-law or AAC, another recording's
// sound of the same kind written after the media data or over a picture and
// half the chunk after it: sound bytes read as sound whoever's they are, so none
// of the other recording's comes back as the track's sound unless a line
// names its bytes as unverified.
struct ForeignSoundCase {
    const char* name;
    const char* codec;    // the clip's sound
    int rate, channels;   // its samples a second and channels
    const char* foreign;  // the raw format of the other recording's sound
    bool afterData;       // else over pictures in the middle
};

void PrintTo(const ForeignSoundCase& c, std::ostream* os) { *os << c.name; }

class ForeignSoundTest : public testing::TestWithParam<ForeignSoundCase> {};

std::string SoundClip(const ForeignSoundCase& c, const std::string& path, double seconds) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
        << "sample_rate=" << c.rate << ":duration=" << seconds + 1 << " -f lavfi -i testsrc2=size=320x240:rate=25:duration=" << seconds
        << " -map 1:v -map 0:a -c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -threads 1 -c:a " << c.codec
        << " -ac " << c.channels << " -shortest -f mov {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// Whether a line calling sound unverified names a byte range holding [from, to).
bool UnverifiedNames(const CollectingSink& sink, size_t from, size_t to) {
    static const std::regex range(R"((\d+)-(\d+))");
    for (const auto& [text, colour] : sink.lines) {
        if (text.find("unverified") == std::string::npos) continue;
        for (auto m = std::sregex_iterator(text.begin(), text.end(), range); m != std::sregex_iterator(); ++m)
            if (std::stoull((*m)[1]) <= from && std::stoull((*m)[2]) >= to) return true;
    }
    return false;
}

TEST_P(ForeignSoundTest, AnotherRecordingsSoundIsNamedWhereKept) {
    const ForeignSoundCase& c = GetParam();
    TempDir dir;
    const std::string original = SoundClip(c, dir / "original.mov", 3);
    const std::string reference = SoundClip(c, dir / "reference.mov", 2);
    const std::string other = dir / "other.raw";
    ASSERT_TRUE(RunWritingFile(std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                           "anoisesrc=color=pink:amplitude=0.3:seed=7:sample_rate=") +
                                   std::to_string(c.rate) + ":duration=1 -ac " + std::to_string(c.channels) +
                                   " -f " + c.foreign + " {out}",
                               other));
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    Bytes foreign = ReadAll(other);
    const auto pictures = Packets(original, "v:0");
    ASSERT_GT(pictures.size(), 60u);
    const size_t from = c.afterData ? damaged.size() : size_t(pictures[pictures.size() / 2].pos);
    // In the middle: up to half-way into the chunk after the picture.
    size_t n = 6000;
    for (const Packet& p : Packets(original, "a:0"))
        if (!c.afterData && size_t(p.pos) > from) {
            n = size_t(p.pos) + p.size / 2 - from;
            break;
        }
    ASSERT_GE(foreign.size(), n);
    foreign.resize(n);
    if (c.afterData)
        damaged.insert(damaged.end(), foreign.begin(), foreign.end());
    else
        std::copy(foreign.begin(), foreign.end(), damaged.begin() + long(from));
    Repaired r;
    RepairHeaderless(dir, damaged, reference, r);
    ASSERT_TRUE(fs::exists(r.out)) << r.sink.Joined();
    const std::string sound = StreamBytes(r.out, "a:0");
    for (size_t at = 0; at + 32 <= foreign.size(); at += 64) {
        if (sound.find(std::string(reinterpret_cast<const char*>(foreign.data()) + at, 32)) == std::string::npos) continue;
        EXPECT_TRUE(UnverifiedNames(r.sink, from + at, from + at + 32)) << "at " << from + at << "\n" << r.sink.Joined();
    }
}

const ForeignSoundCase kForeignSoundCases[] = {
    {"Pcm16AfterTheData", "pcm_s16le", 48000, 2, "s16le", true},
    {"Pcm16OverPictures", "pcm_s16le", 48000, 2, "s16le", false},
    {"Pcm24AfterTheData", "pcm_s24le", 48000, 2, "s24le", true},
    {"Pcm24OverPictures", "pcm_s24le", 48000, 2, "s24le", false},
    {"MuLawAfterTheData", "pcm_mulaw", 8000, 1, "mulaw", true},
    {"MuLawOverPictures", "pcm_mulaw", 8000, 1, "mulaw", false},
    {"AacAfterTheData", "aac -b:a 128k", 48000, 2, "s16le", true},
    {"AacOverPictures", "aac -b:a 128k", 48000, 2, "s16le", false},
};

INSTANTIATE_TEST_SUITE_P(OtherRecordings, ForeignSoundTest, testing::ValuesIn(kForeignSoundCases),
                         [](const testing::TestParamInfo<ForeignSoundCase>& i) { return std::string(i.param.name); });
