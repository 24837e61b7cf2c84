// Repair throughput on a clip as a phone or car recorder writes it: H.264
// (libx264, 1920x1080, 25 fps, about 10 Mbit/s) with AAC sound (48 kHz stereo)
// interleaved at the muxer's default, made by `ffmpeg`; with --h265, H.265
// (libx265 with B-frames and open groups, the same size and rate), with
// --ten-bit in 10-bit samples. --picture=1280x720 and --mbps=40 set the
// picture size and bit rate. The intact clip is the reference; the damaged
// copy has its movie header zeroed. Timed against `cp` of the same
// page-cached damaged file, interleaved pair by pair. Run by hand:
//   build-rel/bench/repair_bench [--size-mib=512] [--runs=5] [--h265 [--ten-bit]] [--picture=WxH] [--mbps=N]
//   build-rel/bench/repair_bench --data-track [--runs=5]
// --size-mib=1024 makes a 1 GiB clip. The walk (with the decode check running
// beside it) and the wait for the check after the walk are shown apart, the
// check alone is timed on the output's pictures given to it as the repair
// gives them, and the repair is set against one full decode of its output by
// `ffmpeg`, in wall time and, for the check alone, in processor time.
// --data-track: a short clip with a data track of a 30-60 KB record
// at every picture, its repair timed against the repair of the same clip
// without the track, interleaved. Exits 1 when the repair recovers no frame.
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/bytes.h"
#include "media/reference_reader.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/repair_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSegmentSeconds = 20;
// The clips of the data-track row: one segment this long, not repeated.
constexpr int kDataSeconds = 4;

struct ClipKind {
    bool h265 = false;
    bool tenBit = false;
    std::string picture = "1920x1080";
    int mbps = 10;
    bool data = false;  // a record of 30-60 KB at every picture
};

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Processor seconds (user and system) of this process's threads, or of its
// waited-for children.
double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The cues of the data track: one a picture, 30-60 KB of text each.
bool WriteCues(const std::string& path, int pictures) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    uint32_t x = 76;
    for (int i = 0; i < pictures; ++i) {
        x = x * 1103515245u + 12345u;
        const size_t length = 30000 + (x >> 8) % 30001;
        std::string text = "TLMY";
        while (text.size() < length) text += char('a' + (x >> (text.size() % 24)) % 26);
        const int from = i * 40, to = from + 40;
        std::fprintf(f, "%d\n00:%02d:%02d,%03d --> 00:%02d:%02d,%03d\n%s\n\n", i + 1, from / 60000, from / 1000 % 60,
                     from % 1000, to / 60000, to / 1000 % 60, to % 1000, text.c_str());
    }
    return std::fclose(f) == 0;
}

// The text track relabelled as a data track (handler `meta`, sample entry
// `tlmy`), within the movie header only.
bool Relabel(const std::string& path) {
    std::vector<uint8_t> file(fs::file_size(path));
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    bool ok = std::fread(file.data(), 1, file.size(), f) == file.size();
    uint64_t at = 0, moov = 0, moovSize = 0;
    while (ok && file.size() - at >= 8) {
        const uint64_t box = ReadBE32(file.data() + at);
        if (box < 8 || box > file.size() - at) break;
        if (std::memcmp(file.data() + at + 4, "moov", 4) == 0) moov = at, moovSize = box;
        at += box;
    }
    int changed = 0;
    for (uint64_t i = moov; ok && moovSize > 0 && i + 4 <= moov + moovSize; ++i) {
        if (std::memcmp(file.data() + i, "sbtl", 4) == 0) std::memcpy(file.data() + i, "meta", 4), ++changed;
        if (std::memcmp(file.data() + i, "tx3g", 4) == 0) std::memcpy(file.data() + i, "tlmy", 4), ++changed;
    }
    ok = ok && changed >= 2 && fseeko(f, 0, SEEK_SET) == 0 && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

// Twenty seconds of grainy moving picture with noise for sound, then those
// repeated (stream copy) up to about `bytes`, one recording; the data-track
// clips are one short segment.
bool MakeClip(const fs::path& dir, int64_t bytes, const std::string& out, const ClipKind& k, bool single = false) {
    const std::string segment = (dir / "segment.mp4").string();
    const std::string rate = std::to_string(k.mbps);
    const std::string video =
        k.h265 ? "-c:v libx265 -preset ultrafast -tag:v hvc1 -b:v " + rate +
                     "M -x265-params keyint=50:min-keyint=50:open-gop=1:bframes=4:vbv-maxrate=" + rate +
                     "000:vbv-bufsize=" + std::to_string(2 * k.mbps) + "000:log-level=error"
               : "-c:v libx264 -preset veryfast -g 50 -b:v " + rate + "M -maxrate " + rate + "M -bufsize " +
                     std::to_string(2 * k.mbps) + "M";
    single = single || k.data;
    const int seconds = single ? kDataSeconds : kSegmentSeconds;
    const std::string cues = (dir / "cues.srt").string();
    if (k.data && !WriteCues(cues, seconds * 25)) return false;
    const std::string make =
        "ffmpeg -nostdin -v error -y "
        "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=48000:duration=" +
        std::to_string(seconds) + " -f lavfi -i testsrc2=size=" + k.picture + ":rate=25:duration=" +
        std::to_string(seconds) + ",noise=alls=12:allf=t" + (k.data ? " -i '" + cues + "'" : std::string()) +
        " -map 1:v -map 0:a " + (k.data ? "-map 2:s -c:s mov_text " : "") + video + " -pix_fmt " +
        (k.tenBit ? "yuv420p10le" : "yuv420p") + " -c:a aac -b:a 128k -ac 2 -f mp4 '" + (single ? out : segment) + "'";
    if (!Run(make)) return false;
    if (single) return !k.data || Relabel(out);
    const int64_t segmentBytes = int64_t(fs::file_size(segment));
    const int64_t loops = std::max<int64_t>(1, (bytes + segmentBytes - 1) / segmentBytes);
    // Without the encoder's information SEI, which each repeat would send
    // again: to the repair that is a new recording's start.
    const std::string plain = (dir / "segment_plain.mp4").string();
    const std::string strip = "ffmpeg -nostdin -v error -y -i '" + segment +
                              "' -map 0 -c copy -bsf:v filter_units=remove_types=" + (k.h265 ? "39" : "6") +
                              " -f mp4 '" + plain + "'";
    const std::string repeat = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops - 1) + " -i '" +
                               plain + "' -map 0 -c copy -f mp4 '" + out + "'";
    const bool ok = Run(strip) && Run(repeat);
    fs::remove(plain);
    fs::remove(segment);
    return ok;
}

// Keeps the engine's last "Repaired ... (N frames, M audio frames)" line.
class LastLine : public RepairSink {
public:
    void BeginStep(const std::string&) override {}
    void Progress(const RepairProgressRecord& r) override {
        if (r.Kind == kProgressLog && r.Text.rfind("Repaired ", 0) == 0) text = r.Text;
    }
    std::string text;
};

// Frames of a stream of the intact clip as its header states them.
uint64_t StreamFrames(const std::string& path, const char* stream) {
    const std::string cmd = std::string("ffprobe -v error -select_streams ") + stream +
                            " -show_entries stream=nb_frames -of csv=p=0 '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    uint64_t n = 0;
    if (std::fscanf(p, "%" SCNu64, &n) != 1) n = 0;
    ::pclose(p);
    return n;
}

void CountsOf(const std::string& line, uint64_t& frames, uint64_t& audio) {
    frames = audio = 0;
    const size_t open = line.rfind('(');
    if (open == std::string::npos) return;
    std::sscanf(line.c_str() + open, "(%" SCNu64 " frames, %" SCNu64, &frames, &audio);
}

// The check alone: the pictures of `path` given to a decode check as the
// repair gives them, timed (and its processor seconds in `cpu`); negative
// when the file does not read.
double TimeCheckAlone(const std::string& path, double& cpu) {
    std::vector<uint8_t> file(fs::file_size(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    const bool read = std::fread(file.data(), 1, file.size(), f) == file.size();
    std::fclose(f);
    uint64_t at = 0, moov = 0, moovSize = 0;
    while (read && file.size() - at >= 8) {
        const uint64_t box = ReadBE32(file.data() + at);
        if (box < 8 || box > file.size() - at) break;
        if (std::memcmp(file.data() + at + 4, "moov", 4) == 0) moov = at, moovSize = box;
        at += box;
    }
    ReferenceMovie movie;
    std::string error;
    if (moovSize == 0 || !ReadReferenceMovie(file.data() + moov, size_t(moovSize), file.size(), movie, error)) return -1;
    struct Packet {
        uint64_t pos = 0;
        uint32_t size = 0;
        bool key = false;
    };
    std::vector<Packet> packets;
    FILE* p = ::popen(("ffprobe -v error -select_streams v:0 -show_entries packet=size,pos,flags -of csv=p=0 '" + path +
                       "'")
                          .c_str(),
                      "r");
    if (p == nullptr) return -1;
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        Packet k;
        unsigned long long pos = 0;
        char flags[8] = {};
        if (std::sscanf(line, "%u,%llu,%7s", &k.size, &pos, flags) < 2 || pos + k.size > file.size()) continue;
        k.pos = pos;
        k.key = flags[0] == 'K';
        packets.push_back(k);
    }
    ::pclose(p);
    const bool hevc = movie.video.hevc;
    const double start = bench::Now(), cpuStart = CpuSeconds(RUSAGE_SELF);
    DecodeCheck check(movie.video, nullptr, 0);
    for (const Packet& k : packets) {
        std::vector<uint8_t> bytes(k.size + DecodeCheck::kPadding, 0);
        std::memcpy(bytes.data(), file.data() + k.pos, k.size);
        bool idr = false;
        for (size_t u = 0; u + 5 <= k.size;) {
            const uint8_t h = bytes[u + 4];
            idr = idr || (hevc ? ((h >> 1) & 0x3F) == 19 || ((h >> 1) & 0x3F) == 20 : (h & 0x1F) == 5);
            u += 4 + ReadBE32(bytes.data() + u);
        }
        check.Picture(std::move(bytes), k.size, k.key, idr, false, false);
    }
    check.Finish();
    cpu = CpuSeconds(RUSAGE_SELF) - cpuStart;
    return bench::Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 512ll << 20;
    int runs = 5;
    ClipKind kind;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (i > 0 && a == "--h265")
            kind.h265 = true;
        else if (i > 0 && a == "--ten-bit")
            kind.tenBit = true;
        else if (i > 0 && a == "--data-track")
            kind.data = true;
        else if (i > 0 && a.rfind("--picture=", 0) == 0)
            kind.picture = a.substr(10);
        else if (i > 0 && a.rfind("--mbps=", 0) == 0)
            kind.mbps = std::max(1, std::atoi(a.c_str() + 7));
        else
            args.push_back(argv[i]);
    }
    if (kind.tenBit && !kind.h265) {
        std::fprintf(stderr, "--ten-bit goes with --h265\n");
        return 2;
    }
    if (!bench::ParseSizeAndRuns(int(args.size()), args.data(), size, runs)) return 2;
    const fs::path dir = fs::temp_directory_path() / ("repair_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    const std::string reference = (dir / "reference.mp4").string();
    const std::string damaged = (dir / "damaged.mp4").string();
    // The data-track row: the same clip without the track, its own reference.
    const std::string plainReference = (dir / "plain_reference.mp4").string();
    const std::string plain = (dir / "plain.mp4").string();
    ClipKind plainKind = kind;
    plainKind.data = false;
    if (!MakeClip(dir, size, reference, kind) || (kind.data && !MakeClip(dir, 0, plainReference, plainKind, true))) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        fs::remove_all(dir);
        return 1;
    }
    fs::copy_file(reference, damaged);
    if (kind.data) fs::copy_file(plainReference, plain);
    if (!bench::ZeroMovieHeader(damaged) || (kind.data && !bench::ZeroMovieHeader(plain))) {
        std::fprintf(stderr, "no movie header found\n");
        fs::remove_all(dir);
        return 1;
    }
    const uint64_t clipFrames = StreamFrames(reference, "v:0"), clipAudio = StreamFrames(reference, "a:0");
    const int64_t bytes = int64_t(fs::file_size(damaged));
    for (const std::string& f : {damaged, reference, plain, plainReference})
        if (fs::exists(f)) bench::WarmPageCache(f);

    // The repair writes into its own folder, emptied before every run (untimed),
    // as the copy's target is.
    const std::string copy = (dir / "copy.mp4").string();
    LastLine log;
    CRepairJob job;
    job.TargetPath = (dir / "out").string();
    job.FrameWindow = &log;
    RepairFileList corrupt{kRepairMp4, bytes, {damaged}};
    RepairFileList refs{kRepairMp4, int64_t(fs::file_size(reference)), {reference}};
    auto repair = [&](const RepairFileList& c, const RepairFileList& r, RepairOutcome& result) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        log.text.clear();
        const double start = bench::Now();
        result = RunRepairJob(job, c, r);
        return bench::Now() - start;
    };
    RepairOutcome result;
    std::vector<double> ratios;
    double bestRepair = 1e300, bestCp = 1e300;
    std::vector<double> walks, checks, decodes, alone, aloneCpus, withData;
    bool allRepaired = true;
    for (int i = 0; i < runs; ++i) {
        fs::remove(copy);
        RepairOutcome without;
        const double p = kind.data ? repair(RepairFileList{kRepairMp4, int64_t(fs::file_size(plain)), {plain}},
                                            RepairFileList{kRepairMp4, int64_t(fs::file_size(plainReference)),
                                                           {plainReference}},
                                            without)
                                   : 0;
        const double c = bench::TimeCommand({"cp", damaged, copy});
        const double r = repair(corrupt, refs, result);
        if (c <= 0) {
            std::fprintf(stderr, "cp failed\n");
            fs::remove_all(dir);
            return 1;
        }
        allRepaired = allRepaired && result.filesDone == 1 && (!kind.data || without.filesDone == 1);
        ratios.push_back(c / r);
        if (kind.data && p > 0) withData.push_back(r / p);
        // One full decode of the output: the floor of a repair that decodes every picture.
        const std::string out = (dir / "out" / "damaged_repaired.mp4").string();
        const double childCpu = CpuSeconds(RUSAGE_CHILDREN);
        const double d = bench::TimeCommand({"ffmpeg", "-nostdin", "-v", "error", "-threads", "8", "-skip_loop_filter",
                                             "all", "-i", out, "-f", "null", "-"});
        const double decodeCpu = CpuSeconds(RUSAGE_CHILDREN) - childCpu;
        if (d > 0) decodes.push_back(r / d);
        double aloneCpu = 0;
        const double a = TimeCheckAlone(out, aloneCpu);
        if (a > 0 && d > 0) alone.push_back(a / d);
        if (a > 0 && d > 0 && decodeCpu > 0) aloneCpus.push_back(aloneCpu / decodeCpu);
        walks.push_back(result.walkSeconds);
        checks.push_back(result.checkSeconds);
        bestRepair = std::min(bestRepair, r), bestCp = std::min(bestCp, c);
    }
    uint64_t frames = 0, audio = 0;
    CountsOf(log.text, frames, audio);
    const bench::Spread s = bench::SpreadOf(ratios);
    const double seconds = clipFrames ? double(clipFrames) / 25 : 0;
    std::printf("Repair of a %.0f MiB %s%s + AAC clip (%s, %.1f Mbit/s of all tracks%s, movie header zeroed) against cp "
                "of it, page-cached, %d interleaved pairs.\n",
                double(bytes) / 1048576.0, kind.h265 ? "H.265" : "H.264", kind.tenBit ? " 10-bit" : "",
                kind.picture.c_str(), seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0.0,
                kind.data ? ", a 30-60 KB data record at every picture" : "", runs);
    std::printf("repaired: %" PRIu64 " of %" PRIu64 " frames, %" PRIu64 " of %" PRIu64 " audio frames\n", frames,
                clipFrames, audio, clipAudio);
    std::printf("repair %.0f MiB/s, cp %.0f MiB/s (best of each)\n", bench::MiBPerSecond(bytes, bestRepair),
                bench::MiBPerSecond(bytes, bestCp));
    std::printf("clean: %" PRIu64 " of %" PRIu64 " frames counted clean (%" PRIu64 " of them with no error seen), %" PRIu64
                " after a loss\n",
                result.cleanFrames, result.frames, result.seenFrames, result.afterLoss);
    std::printf("walk (check beside it) %.2f s, then check %.2f s (medians)\n", bench::SpreadOf(walks).median,
                bench::SpreadOf(checks).median);
    std::printf("ratio = time(cp) / time(repair), higher is better: min %.2f, median %.2f\n", s.min, s.median);
    if (!decodes.empty()) {
        const bench::Spread dec = bench::SpreadOf(decodes);
        std::printf("time(repair) / time(ffmpeg -threads 8 -skip_loop_filter all -f null of the output): "
                    "min %.2f, median %.2f\n",
                    dec.min, dec.median);
    }
    if (!alone.empty()) {
        const bench::Spread a = bench::SpreadOf(alone);
        std::printf("time(check alone, on the output's pictures) / time(that decode): min %.2f, median %.2f\n", a.min,
                    a.median);
    }
    if (!aloneCpus.empty()) {
        // Processor time, which other work on the machine moves far less than wall time.
        const bench::Spread a = bench::SpreadOf(aloneCpus);
        std::printf("processor seconds (user + system) of the check alone / of that decode: min %.2f, median %.2f\n",
                    a.min, a.median);
    }
    if (!withData.empty()) {
        const bench::Spread w = bench::SpreadOf(withData);
        std::printf("time(repair with the data track) / time(repair of the same clip without it): min %.2f, median "
                    "%.2f\n",
                    w.min, w.median);
    }
    fs::remove_all(dir);
    if (!allRepaired || frames == 0) {
        std::fprintf(stderr, "the repair recovered nothing\n");
        return 1;
    }
    return 0;
}
