// The default camera analyser's fast (box) scan and deep (NAL run) scan, each
// against `cat` of the same page-cached card image, interleaved pair by pair; the
// rebuild after each scan is timed on its own and counted in a second ratio. The
// peak memory of each path is taken in a child process at half and at the full
// size. Run by hand:
//   build-rel/bench/camera_scan_bench [--size-mib=512] [--runs=5]
// With --tiny-pictures it measures instead cards of 4, 16 and 64 MiB of 6-byte
// pictures after one key picture: the task files' size, the source reads of
// the stream's export, and the deep scan, rebuild and export against `cp`.
// With --long-clips it measures a FAT32 card image (32 KiB clusters) holding two
// copies of a 10-minute 720p H.264 clip with a key picture a second beside
// photos, made once under $TMPDIR/camera-long-clips and reused: the fast and the
// deep scan with their rebuilds against PhotoRec and `cat` of the same image.
// The card: random junk, MP4 files (ftyp, mdat, moov written by qivmp4code) and
// runs of length-prefixed H.264 slices whose movie header is lost.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "platform/raw_device.h"
#include "qivmp4code/qivmp4code.h"

namespace {

// Length-prefixed slices, a key slice every 25, random non-zero payloads.
std::vector<uint8_t> Slices(std::mt19937& rng, size_t bytes) {
    std::vector<uint8_t> out;
    for (uint32_t frame = 0; out.size() < bytes; ++frame) {
        const bool key = frame % 25 == 0;
        const uint32_t length = key ? 40000 + rng() % 8000 : 2000 + rng() % 20000;
        const size_t at = out.size();
        out.resize(at + 4 + length);
        WriteBE32(&out[at], length);
        out[at + 4] = key ? 0x65 : 0x41;
        out[at + 5] = key ? 0x88 : 0x9A;
        for (size_t k = at + 6; k < out.size(); ++k) out[k] = uint8_t(rng() | 1);
    }
    return out;
}

// An MP4 file of about 4 MiB as a camera writes it.
std::vector<uint8_t> Movie(const std::string& path, std::mt19937& rng) {
    QivMp4Handle h = MP4Create(path.c_str(), 0);
    if (h == nullptr) return {};
    MP4SetTimeScale(h, 90000);
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const QivMp4Track t = MP4AddH264VideoTrack(h, 90000, 3600, 640, 480, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, t, sps, sizeof sps);
    MP4AddH264PictureParameterSet(h, t, pps, sizeof pps);
    const std::vector<uint8_t> slices = Slices(rng, 4 << 20);
    for (size_t at = 0, i = 0; at + 4 <= slices.size(); ++i) {
        const uint32_t size = 4 + ReadBE32(&slices[at]);
        if (at + size > slices.size()) break;
        MP4WriteSample(h, t, &slices[at], size, kQivMp4FixedDuration, 0, i % 25 == 0);
        at += size;
    }
    if (!MP4Close(h, 0)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Junk of 256 KiB to 4 MiB, then in turn an MP4 file or a run of 1 to 8 MiB of
// slices, each starting at a 64 KiB cluster as files on a card do.
void MakeImage(const std::string& path, int64_t size, const std::vector<uint8_t>& movie) {
    std::mt19937 rng(7);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    int64_t pos = 0;
    std::vector<uint8_t> junk(5 << 20);
    for (int k = 0; pos < size; ++k) {
        size_t gap = (256 << 10) + rng() % (3840 << 10);
        gap += size_t((0x10000 - (pos + int64_t(gap)) % 0x10000) % 0x10000);
        for (size_t i = 0; i < gap; ++i) junk[i] = uint8_t(rng());
        std::vector<uint8_t> part(junk.begin(), junk.begin() + long(gap));
        if (k % 2 == 0) {
            part.insert(part.end(), movie.begin(), movie.end());
        } else {
            const auto s = Slices(rng, (1 + rng() % 8) << 20);
            part.insert(part.end(), s.begin(), s.end());
        }
        const int64_t n = std::min<int64_t>(size - pos, int64_t(part.size()));
        out.write(reinterpret_cast<const char*>(part.data()), n);
        pos += n;
    }
}

enum class Path { Fast, Deep };

// The seconds of one scan and of the rebuild after it, and the task's counters
// after the rebuild (what it found).
struct Timing {
    double scan = 0;
    double rebuild = 0;
    int64_t counters[3] = {};
};

// A new task over the whole image in a fresh `folder`, its source open and
// its task files created.
void OpenTask(CCameraTaskEngine& engine, const std::string& folder, const std::string& image, int64_t size,
              uint8_t method, uint32_t blockSize, uint64_t start = 0) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    device->size = size;
    CameraTaskRecord& t = engine.task;
    t.parseMethod = method;
    t.streamCode = 2;
    t.blockSize = blockSize;
    t.start = start;
    t.length = uint64_t(size) - start;
    t.resumePosition = 0;
    t.taskFolder = folder;
    t.modelDataPath = CAMERA_MODELS_PATH;
    t.source = device;
    engine.ResetCounters();
    OpenSourceDevice(engine.source, *device, GENERIC_READ);
    engine.fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate);
    AesExpandKey(engine.aes, engine.fixed.taskFileKey.data());
}

Timing Scan(Path which, const std::string& folder, const std::string& image, int64_t size,
            uint32_t blockSize = 0x200000, uint64_t from = 0) {
    CCameraTaskEngine engine;
    OpenTask(engine, folder, image, size, which == Path::Fast ? 1 : 7, blockSize, from);
    CCameraAnalyser analyser(engine);
    const int loaded = which == Path::Fast ? analyser.LoadSampleSignature() : analyser.LoadModelTable();
    if (loaded != 0) {
        std::fprintf(stderr, "no model table at %s\n", CAMERA_MODELS_PATH);
        std::exit(1);
    }
    Timing out;
    double start = bench::Now();
    which == Path::Fast ? analyser.FastScan() : analyser.DeepScan();
    out.scan = bench::Now() - start;
    engine.fileSet->WriteTaskHeader();
    start = bench::Now();
    which == Path::Fast ? analyser.FastRebuild() : analyser.DeepRebuild();
    out.rebuild = bench::Now() - start;
    out.counters[0] = engine.progress.counter1;
    out.counters[1] = engine.progress.counter2;
    out.counters[2] = engine.progress.counter3;
    return out;
}

// A card of an "ftyp", an "mdat" holding one key picture with its sets, then
// 6-byte predicted pictures back to back to its end.
void MakeTinyPictureImage(const std::string& path, int64_t size) {
    std::vector<uint8_t> card = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                 'i', 's', 'o', 'm', 'i', 's', 'o', '2', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    const uint8_t key[] = {0, 0, 0, 8, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF,
                           0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 8, 0x65, 0x88, 0x84, 1, 2, 3, 4, 5};
    card.insert(card.end(), std::begin(key), std::end(key));
    while (int64_t(card.size()) + 6 <= size) card.insert(card.end(), {0, 0, 0, 2, 0x41, 0x9A});
    WriteBE32(&card[24], uint32_t(card.size() - 24));
    card.resize(size_t(size), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(card.data()), size);
}

std::string gReadPath;
int64_t gReads = 0;
bool CountRead(const std::string& path, int64_t, int64_t) {
    if (path == gReadPath) ++gReads;
    return false;
}

struct TinyRun {
    double scan = 0, exportTime = 0;
    int64_t taskBytes = 0, reads = 0, exported = 0;
};

TinyRun TinyPictureRun(const std::string& folder, const std::string& image, int64_t size, const std::string& out) {
    CCameraTaskEngine engine;
    engine.settings.packedOutput = 0;
    OpenTask(engine, folder, image, size, 7, 4096);
    CCameraAnalyser analyser(engine);
    analyser.SetSignatureList({{0x67, 0x42, 0x68, 0xCE, 0x65, 0x88}, {0x41, 0x9A}});
    TinyRun run;
    double start = bench::Now();
    analyser.DeepScan();
    engine.fileSet->WriteTaskHeader();
    analyser.DeepRebuild();
    run.scan = bench::Now() - start;
    for (int id = 0; id < 4; ++id) run.taskBytes += engine.fileSet->Length(CameraTaskFileSet::FileId(id));
    // The longest record is the stream's.
    std::vector<int64_t> heads;
    WalkFileRecordHeads(*engine.fileSet, [&](int64_t at, const FileRecord&) {
        heads.push_back(at);
        return true;
    });
    heads.push_back(engine.fileSet->Length(CameraTaskFileSet::kAttr004));
    LoadedFileEntry stream{};
    for (size_t k = 0; k + 1 < heads.size(); ++k)
        if (heads[k + 1] - heads[k] > stream.recordLength)
            stream = {1, 0, 0, 0, uint64_t(heads[k]), heads[k + 1] - heads[k]};
    engine.currentExportFile = &stream;
    platform::TaskFile file;
    if (!file.Open(out, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) return run;
    gReadPath = image;
    gReads = 0;
    platform::RawDevice::SetFaultHookForTesting(CountRead);
    start = bench::Now();
    analyser.ExportFile(file);
    file.Close();
    run.exportTime = bench::Now() - start;
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    run.reads = gReads;
    run.exported = int64_t(std::filesystem::file_size(out));
    CloseSourceDevice(engine.source);
    return run;
}

int TinyPictureBench(int runs) {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("camera-tiny-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("cards of 6-byte pictures; %d interleaved pairs of cp and the export.\n", runs);
    std::printf("%8s %12s %10s %12s %12s %10s %11s %11s %12s\n", "card MiB", "task bytes", "task/card",
                "export reads", "reads limit", "scan s", "export/cp min", "export/cp med", "exported");
    for (const int64_t mib : {4, 16, 64}) {
        const int64_t size = mib << 20;
        const std::string image = dir + "/card.img", copy = dir + "/copy.img", out = dir + "/stream.h264";
        MakeTinyPictureImage(image, size);
        bench::WarmPageCache(image);
        std::vector<double> ratios;
        TinyRun best;
        best.scan = best.exportTime = 1e300;
        for (int i = 0; i < runs; ++i) {
            const double cp = bench::TimeCommand({"cp", image, copy});
            const TinyRun r = TinyPictureRun(dir + "/task", image, size, out);
            if (cp <= 0 || r.exportTime <= 0) return 1;
            ratios.push_back(r.exportTime / cp);
            best.scan = std::min(best.scan, r.scan);
            best.taskBytes = r.taskBytes, best.reads = r.reads, best.exported = r.exported;
        }
        const bench::Spread s = bench::SpreadOf(ratios);
        std::printf("%8lld %12lld %10.4f %12lld %12lld %10.3f %11.2f %11.2f %12lld\n", (long long)mib,
                    (long long)best.taskBytes, double(best.taskBytes) / double(size), (long long)best.reads,
                    (long long)(2 * mib), best.scan, s.min, s.median, (long long)best.exported);
    }
    std::filesystem::remove_all(dir);
    return 0;
}


// A command's success, its output thrown away.
bool Run(const std::vector<std::string>& args) { return bench::TimeCommand(args) >= 0; }

// The card of --long-clips, made once: a 720p H.264 clip with AAC sound (a key
// picture a second, about 250 MB), two copies of it and eight photos copied
// onto a fresh FAT32 file system of 32 KiB clusters as a camera fills a card.
bool MakeLongClipCard(const std::string& dir, const std::string& image) {
    if (std::filesystem::exists(image)) return true;
    const std::string clip = dir + "/clip.mp4", img = image + ".part";
    if (!std::filesystem::exists(clip) &&
        !Run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000", "-t", "600", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264",
              "-preset", "ultrafast", "-b:v", "3200k", "-maxrate", "3400k", "-bufsize", "3400k", "-g", "25",
              "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k", clip + ".tmp.mp4"}))
        return false;
    if (!std::filesystem::exists(clip)) std::filesystem::rename(clip + ".tmp.mp4", clip);
    std::vector<std::string> photos;
    for (int k = 0; k < 8; ++k) {
        photos.push_back(dir + "/photo" + std::to_string(k) + ".jpg");
        if (!Run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=3000x2000", "-vf",
                  "noise=alls=30:allf=t,hue=h=" + std::to_string(40 * k), "-frames:v", "1", "-q:v", "2", photos.back()}))
            return false;
    }
    // Over 65525 clusters of 32 KiB: FAT32 by every tool's count.
    std::filesystem::remove(img);
    if (!Run({"truncate", "-s", "2112M", img}) || !Run({"mkfs.vfat", "-F", "32", "-s", "64", img})) return false;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::vector<std::vector<std::string>> copies = {{photos[0], photos[1], photos[2]},
                                                          {clip, "::/CLIP0001.MP4"},
                                                          {photos[3], photos[4]},
                                                          {clip, "::/CLIP0002.MP4"},
                                                          {photos[5], photos[6], photos[7]}};
    for (const auto& c : copies) {
        std::vector<std::string> args = {"mcopy", "-i", img};
        args.insert(args.end(), c.begin(), c.end());
        if (c.size() > 2 || c[1].rfind("::", 0) != 0) args.push_back("::/");
        if (!Run(args)) return false;
    }
    std::filesystem::rename(img, image);
    return true;
}

// Where cluster 0 of a FAT32 image would begin and the cluster size, as the
// device selection takes a partition; 0 and 512 when the boot sector does not read.
std::pair<uint64_t, uint32_t> ClusterLayout(const std::string& image) {
    uint8_t b[512] = {};
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
    const uint32_t sector = ReadLE16(b + 11), cluster = sector * b[13];
    const uint64_t data = (uint64_t(ReadLE16(b + 14)) + uint64_t(b[16]) * ReadLE32(b + 36)) * sector;
    if (sector < 512 || cluster == 0 || data < 2ull * cluster) return {0, 512};
    return {data - 2ull * cluster, cluster};
}

int LongClipBench(int runs) {
    const std::string dir = std::filesystem::temp_directory_path() / "camera-long-clips";
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/card.img", out = dir + "/photorec", task = dir + "/task";
    if (!MakeLongClipCard(dir, image)) {
        std::fprintf(stderr, "cannot make the card image (ffmpeg, mkfs.vfat, mcopy)\n");
        return 1;
    }
    // PhotoRec leaves its session file where it runs.
    std::filesystem::current_path(dir);
    const int64_t size = int64_t(std::filesystem::file_size(image));
    const auto [start, block] = ClusterLayout(image);
    bench::WarmPageCache(image);
    std::printf("camsalv scans (with their rebuilds) of a %lld MiB FAT32 card of two 10-minute 720p H.264 clips\n"
                "and photos, %u-byte blocks, against PhotoRec (mov and jpg) and cat of it, page-cached, %d interleaved "
                "runs.\nratio = time(reference) / time(ours): higher is better.\n",
                (long long)(size >> 20), block, runs);
    const uint64_t clipBytes = std::filesystem::file_size(dir + "/clip.mp4");
    auto photorec = [&] {
        std::filesystem::remove_all(out);
        std::filesystem::remove(dir + "/photorec.ses");
        // It writes into folders it makes beside a name inside this one.
        std::filesystem::create_directories(out);
        const double t = bench::TimeCommand({"photorec", "/d", out + "/f", "/cmd", image,
                                             "partition_none,fileopt,everything,disable,mov,enable,jpg,enable,search"});
        // A run that recovered less than the two clips did not do the work it is timed for.
        uint64_t recovered = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            if (e.is_regular_file()) recovered += e.file_size();
        std::filesystem::remove_all(out);
        std::printf("  PhotoRec %.2f s, %llu bytes recovered\n", t, (unsigned long long)recovered);
        return recovered < 2 * clipBytes ? -1.0 : t;
    };
    struct Row {
        const char* name;
        Path path;
        std::vector<double> photorec, cat;
        double best = 1e300, cpu = 1e300;
        Timing last;
    } rows[2] = {{"fast", Path::Fast, {}, {}, 1e300, 1e300, {}}, {"deep", Path::Deep, {}, {}, 1e300, 1e300, {}}};
    // Processor seconds of this process, its judging threads included.
    auto cpuSeconds = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    double bestPhotorec = 1e300, bestCat = 1e300;
    for (int i = 0; i < runs; ++i)
        for (Row& r : rows) {
            const double c = bench::TimeCommand({"cat", image});
            const double p = photorec();
            const double cpu = cpuSeconds();
            const Timing t = Scan(r.path, task, image, size, block, start);
            r.cpu = std::min(r.cpu, cpuSeconds() - cpu);
            if (c <= 0 || p <= 0) {
                std::fprintf(stderr, "%s failed or recovered less than the two clips\n", c <= 0 ? "cat" : "PhotoRec");
                return 1;
            }
            const double ours = t.scan + t.rebuild;
            r.photorec.push_back(p / ours);
            r.cat.push_back(c / ours);
            r.best = std::min(r.best, ours);
            r.last = t;
            bestPhotorec = std::min(bestPhotorec, p), bestCat = std::min(bestCat, c);
        }
    std::printf("%-6s %9s %9s %12s %12s %9s %9s  %s\n", "path", "ours s", "cpu s", "PhotoRec min", "PhotoRec med",
                "cat min", "cat med", "counters after the rebuild");
    for (const Row& r : rows) {
        const bench::Spread p = bench::SpreadOf(r.photorec), c = bench::SpreadOf(r.cat);
        std::printf("%-6s %9.2f %9.2f %12.3f %12.3f %9.3f %9.3f  %lld / %lld / %lld\n", r.name, r.best, r.cpu, p.min,
                    p.median, c.min, c.median, (long long)r.last.counters[0], (long long)r.last.counters[1],
                    (long long)r.last.counters[2]);
    }
    std::printf("best times: PhotoRec %.2f s, cat %.2f s\n", bestPhotorec, bestCat);
    std::filesystem::remove_all(task);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 512ll << 20;
    int runs = 5;
    bool tiny = false, longClips = false;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--tiny-pictures") tiny = true;
        else if (std::string(argv[i]) == "--long-clips") longClips = true;
        else rest.push_back(argv[i]);
    }
    if (!bench::ParseSizeAndRuns(int(rest.size()), rest.data(), size, runs)) return 2;
    if (tiny) return TinyPictureBench(runs);
    if (longClips) return LongClipBench(runs);
    const std::string dir = std::filesystem::temp_directory_path() / ("camera-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(3);
    const std::vector<uint8_t> movie = Movie(dir + "/movie.mp4", rng);
    if (movie.empty()) {
        std::fprintf(stderr, "cannot write the test movie\n");
        return 1;
    }
    const std::string image = dir + "/card.img", half = dir + "/half.img";
    MakeImage(image, size, movie);
    bench::WarmPageCache(image);

    std::printf("camsalv scans of a %lld MiB card image against cat of it, page-cached, %d interleaved pairs.\n",
                (long long)(size >> 20), runs);
    std::printf("ratio = time(cat) / time(ours): higher is better.\n");
    std::printf("%-10s %8s %8s %11s %11s %11s %11s %9s %11s %11s\n", "path", "scan", "cat", "scan min", "scan median",
                "+rebuild min", "+rebuild med", "rebuild s", "peak KiB/2", "peak KiB");
    std::printf("%-10s %8s %8s\n", "", "MiB/s", "MiB/s");
    struct Result {
        Path path = Path::Fast;
        const char* name = "fast";
        std::vector<double> scan, whole;
        double bestScan = 1e300, bestCat = 1e300, bestRebuild = 1e300;
        Timing last;
    } results[2];
    results[1].path = Path::Deep, results[1].name = "deep";
    for (Result& r : results) {
        for (int i = 0; i < runs; ++i) {
            const double c = bench::TimeCommand({"cat", image});
            const Timing t = Scan(r.path, dir + "/task", image, size);
            if (c <= 0) return 1;
            r.scan.push_back(c / t.scan);
            r.whole.push_back(c / (t.scan + t.rebuild));
            r.bestScan = std::min(r.bestScan, t.scan), r.bestCat = std::min(r.bestCat, c);
            r.bestRebuild = std::min(r.bestRebuild, t.rebuild);
            r.last = t;
        }
    }
    int64_t peaks[2][2];
    for (int k = 0; k < 2; ++k)
        peaks[k][1] = bench::ChildPeakKiB([&] { Scan(results[k].path, dir + "/task", image, size); });
    std::filesystem::remove(image);
    MakeImage(half, size / 2, movie);
    for (int k = 0; k < 2; ++k)
        peaks[k][0] = bench::ChildPeakKiB([&] { Scan(results[k].path, dir + "/task", half, size / 2); });
    for (int k = 0; k < 2; ++k) {
        const Result& r = results[k];
        const bench::Spread s = bench::SpreadOf(r.scan), w = bench::SpreadOf(r.whole);
        std::printf("%-10s %8.0f %8.0f %11.2f %11.2f %11.2f %11.2f %9.3f %11lld %11lld\n", r.name,
                    bench::MiBPerSecond(size, r.bestScan), bench::MiBPerSecond(size, r.bestCat), s.min, s.median, w.min,
                    w.median, r.bestRebuild, (long long)peaks[k][0], (long long)peaks[k][1]);
    }
    for (const Result& r : results)
        std::printf("%s: task counters after the rebuild %lld / %lld / %lld\n", r.name, (long long)r.last.counters[0],
                    (long long)r.last.counters[1], (long long)r.last.counters[2]);
    std::filesystem::remove_all(dir);
    return 0;
}
