// Deep-scan rate of every carving family against `cat` over the same page-cached
// image, in one run. Each image is random junk with runs of frames whose payloads
// look like video (start code, NAL header, random non-zero bytes). Run by hand:
//   build-rel/bench/carve_bench [--size-mib=512] [--runs=5] [--family=NAME] [--every-offset]
// --every-offset also times the scan with the anchor search off (every offset probed).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analysers/carving.h"
#include "analysers/dispatch_table.h"
#include "bench/bench_support.h"
#include "engine/task_engine.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/smartaliyun_frames.h"
#include "fixtures/synthetic_video.h"
#include "fixtures/tamron_frames.h"
#include "fixtures/tongwei_frames.h"
#include "fixtures/wbox_frames.h"
#include "fixtures/yingshitong_frames.h"

namespace {

constexpr uint32_t kStart = 1625140800;  // 2021-07-01 12:00:00 UTC

// One row per family: its name, a system type of it and its frame writer.
struct Row {
    const char* name;
    uint8_t videoType;
    fixtures::FrameWriter writer;
};
const Row kRows[] = {
    {"SXCCTV", 45, fixtures::SxcctvFrame},
    {"Tongwei", 35, fixtures::TongweiFrame},
    {"Generic", 51, fixtures::GenericFrame},
    {"Tamron", 40, fixtures::TamronFrame},
    {"SmartAliyun", 46, fixtures::SmartAliyunFrame},
    {"Wbox", 47, fixtures::WboxFrame},
    {"YingShiTong", 30, fixtures::YingShiTongFrame},
    {"WAPA", 18, fixtures::WapaFrame},
    {"NDC", 36, fixtures::NdcChunk},
    {"QVFS", 39, fixtures::QvfsFrame},
    {"Driver2", 43, fixtures::Driver2Frame},
    {"Nvr1", 25, fixtures::Nvr1Frame},
    {"JOOAN", 24, fixtures::JooanFrame},
    {"Driver3", 44, fixtures::Driver3Frame},
    {"KTSY", 41, fixtures::KtsyFrame},
    {"RSFS", 37, fixtures::RsfsFrame},
    {"UISITE", 42, fixtures::UisiteFrame},
    {"Samsung1", 27, fixtures::SamsungPes},
    {"Samsung2", 28, fixtures::Samsung2Pes},
    {"ASFM", 49, fixtures::AsfmFrame},
    {"HBGK1", 15, fixtures::HbmsFrame},
    {"Kttelecops", 48, fixtures::KttelecopsFrame},
    {"Caps", 50, fixtures::CapsFrame},
    {"DiShiXinHeng", 33, fixtures::DiShiXinHengFrame},
    {"HBGK2", 16, fixtures::HanbangGaoke2Frame},
    {"TP-LINK old", 22, [](uint32_t, uint32_t t, const fixtures::AccessUnit& au) { return fixtures::TpLinkOldFrame(24, t, au); }},
    {"TP-LINK new", 23,
     [](uint32_t c, uint32_t t, const fixtures::AccessUnit& au) { return fixtures::TpLinkNewFrame(uint8_t(c), uint64_t(t) * 1000000, au); }},
};

struct Options {
    int64_t size = 512ll << 20;
    int runs = 5;
    std::string family;
    bool everyOffset = false;
};

// Stretches of 1 to 16 MiB of random bytes between runs of 100 to 1200 frames of
// one channel (25 a second, a key frame every 25), written as it goes so that the
// generator's memory does not grow with the image. Returns the bytes in frames.
int64_t WriteImage(const std::string& path, int64_t size, const fixtures::FrameWriter& writer, uint32_t seed) {
    std::mt19937_64 rng(seed);
    fixtures::SyntheticVideo video;  // 60 KB key frames, 2 to 20 KB others
    const auto units = fixtures::SyntheticUnits(video, 250, seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> junk(1 << 17);  // 1 MiB
    int64_t pos = 0, inFrames = 0;
    uint32_t time = kStart, channel = 1;
    while (pos < size) {
        for (int64_t left = std::min<int64_t>(size - pos, (1 + int64_t(rng() % 16)) << 20); left > 0;) {
            for (auto& w : junk) w = rng();
            const int64_t n = std::min<int64_t>(left, int64_t(junk.size() * 8));
            out.write(reinterpret_cast<const char*>(junk.data()), n);
            pos += n, left -= n;
        }
        const size_t frames = 100 + rng() % 1101;
        for (size_t i = 0; i < frames && pos < size; ++i) {
            const auto frame = writer(channel, time + uint32_t(i / 25), units[i % units.size()]);
            const int64_t n = std::min<int64_t>(size - pos, int64_t(frame.size()));
            out.write(reinterpret_cast<const char*>(frame.data()), n);
            pos += n, inFrames += n;
        }
        time += uint32_t(frames / 25) + 1;
        channel = 3 - channel;
    }
    return inFrames;
}

// One deep-scan task over the image (scan and rebuild); the clips it stored.
int64_t DeepScan(const Row& row, const std::string& image, int64_t size, const std::string& folder, bool anchored) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const AnalyserSlotTable slots = anchored ? DvrAnalyserSlots() : fixtures::SlotsProbingEveryOffset(row.videoType);
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    CTaskEngine engine(&slots);
    TaskRecord r;
    r.parseType = 1;
    r.videoType = row.videoType;
    r.length = size;
    r.taskFolder = folder;
    r.sourceDevice = device;
    engine.CopyTaskRecord(r);
    engine.StartParse();
    return engine.status.fileCount;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (bench::ParseCommonOption(a, o.size, o.runs)) continue;
        if (a.rfind("--family=", 0) == 0)
            o.family = a.substr(9);
        else if (a == "--every-offset")
            o.everyOffset = true;
        else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--size-mib=N] [--runs=N] [--family=NAME] [--every-offset]\n", argv[0]);
        return 2;
    }
    const std::string dir = std::filesystem::temp_directory_path() / ("carve-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("Deep scan against cat on the same page-cached image of %lld MiB, best of %d runs each.\n",
                (long long)(o.size >> 20), o.runs);
    std::printf("%-12s %7s %12s %10s %6s %8s %14s %14s\n", "family", "frames", "scan MiB/s", "cat MiB/s", "ratio",
                "clips", "peak RSS +KiB", o.everyOffset ? "every-offset" : "");
    uint32_t seed = 1;
    for (const Row& row : kRows) {
        if (!o.family.empty() && o.family != row.name) continue;
        const std::string image = dir + "/image.bin";
        const int64_t inFrames = WriteImage(image, o.size, row.writer, seed++);
        bench::WarmPageCache(image);
        // Interleaved, so that both see the same load of the machine.
        int64_t clips = 0;
        double cat = 1e300, scan = 1e300;
        bench::ResetPeakRss();
        const int64_t rssBefore = bench::RssKiB();
        for (int i = 0; i < o.runs; ++i) {
            const double t = bench::TimeCommand({"cat", image});
            cat = t < 0 ? -1 : std::min(cat, t);
            scan = std::min(scan, bench::BestOf(1, [&] { clips = DeepScan(row, image, o.size, dir + "/task", true); }));
        }
        const int64_t rssGrowth = std::max<int64_t>(0, bench::PeakRssKiB() - rssBefore);
        char every[32] = "";
        if (o.everyOffset) {
            const double t = bench::BestOf(1, [&] { DeepScan(row, image, o.size, dir + "/task", false); });
            std::snprintf(every, sizeof every, "%8.0f MiB/s", bench::MiBPerSecond(o.size, t));
        }
        const double scanRate = bench::MiBPerSecond(o.size, scan);
        const double catRate = cat > 0 ? bench::MiBPerSecond(o.size, cat) : 0;
        std::printf("%-12s %6.0f%% %12.0f %10.0f %6.2f %8lld %14lld %14s\n", row.name,
                    100.0 * double(inFrames) / double(o.size), scanRate, catRate, catRate > 0 ? scanRate / catRate : 0,
                    (long long)clips, (long long)rssGrowth, every);
        std::fflush(stdout);
        std::filesystem::remove(image);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
