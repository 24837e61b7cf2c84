// Deep-scan rate of every DVR family against `cat` over the same page-cached
// image, interleaved pair by pair. Each image is random junk with runs of the
// family's own frames, blocks, sectors or packets (about half the bytes) whose
// payloads look like video. Run by hand:
//   build-rel/bench/carve_bench [--size-mib=256] [--runs=5] [--family=NAME] [--every-offset]
// --every-offset also times the scan with the anchor search off (every offset probed).
// The peak memory of a scan is taken in a child process, at a quarter of the size
// and at the full size, so that growth with the image shows.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "analysers/carving.h"
#include "analysers/dahua.h"
#include "analysers/dispatch_table.h"
#include "analysers/hikvision.h"
#include "bench/bench_support.h"
#include "common/bytes.h"
#include "engine/task_engine.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/image_tools.h"
#include "fixtures/jovision_frames.h"
#include "fixtures/program_stream.h"
#include "fixtures/samsung3_frames.h"
#include "fixtures/smartaliyun_frames.h"
#include "fixtures/synthetic_video.h"
#include "fixtures/tamron_frames.h"
#include "fixtures/tiandy_frames.h"
#include "fixtures/tongwei_frames.h"
#include "fixtures/uniview_frames.h"
#include "fixtures/wbox_frames.h"
#include "fixtures/wfs_image.h"
#include "fixtures/yingshitong_frames.h"

namespace {

using fixtures::AccessUnit;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kStart = 1625140800;  // 2021-07-01 12:00:00 UTC

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

void AppendRandom(Bytes& to, size_t n, std::mt19937_64& rng) {
    for (size_t i = 0; i < n; ++i) to.push_back(uint8_t(rng()));
}

// What a run is made of: one channel from `time` on, 25 units a second, until it
// holds at least `bytes`.
struct RunSpec {
    uint32_t channel;
    uint32_t time;
    int64_t bytes;
    const std::vector<AccessUnit>& units;
    std::mt19937_64& rng;
};
using RunWriter = std::function<Bytes(const RunSpec&)>;

// Frames of one writer back to back.
RunWriter Frames(fixtures::FrameWriter writer) {
    return [writer](const RunSpec& s) {
        Bytes run;
        for (size_t i = 0; int64_t(run.size()) < s.bytes; ++i)
            Append(run, writer(s.channel, s.time + uint32_t(i / 25), s.units[i % s.units.size()]));
        return run;
    };
}

// Program-stream packs with a stream map (carrying the time) every 25 units.
Bytes ProgramStream(const RunSpec& s) {
    Bytes run;
    for (size_t first = 0; int64_t(run.size()) < s.bytes; first += 25) {
        const size_t at = first % s.units.size();
        std::vector<uint32_t> maps(25, 0);
        maps[0] = fixtures::PackedFromUnix(s.time + uint32_t(first / 25));
        Append(run, fixtures::ProgramStreamRun(s.units, at, std::min<size_t>(25, s.units.size() - at), maps));
    }
    return run;
}

// DHAV frames with running sequence numbers.
Bytes Dhav(const RunSpec& s) {
    fixtures::DhavStream stream(s.channel, uint32_t(s.rng() % 100000), s.time);
    for (size_t i = 0; stream.Size() < s.bytes; ++i) stream.Video(s.units, i % s.units.size(), 1);
    return stream.bytes;
}

// WFS frames (payloads of 2 to 255 bytes): a key frame, then 24 others.
RunWriter Wfs(uint8_t type) {
    return [type](const RunSpec& s) {
        const fixtures::WfsCodes codes = fixtures::WfsCodesOfType(type);
        Bytes run;
        for (uint32_t i = 0; int64_t(run.size()) < s.bytes; ++i) {
            const auto kind = i % 25 == 0 ? fixtures::WfsFrameKind::Key : fixtures::WfsFrameKind::Video;
            Append(run, fixtures::WfsFrame(codes, kind, fixtures::PackedFromUnix(s.time + i / 25),
                                           2 + uint32_t(s.rng() % 254), uint32_t(s.rng())));
        }
        return run;
    };
}

// "JVS " frames: one naming the channel, then one per unit.
Bytes Jovision(const RunSpec& s) {
    Bytes run = fixtures::JvsChannelFrame(uint8_t(s.channel - 1));
    for (size_t i = 0; int64_t(run.size()) < s.bytes; ++i)
        Append(run, fixtures::JvsFrame(1, s.units[i % s.units.size()].bytes));
    return run;
}

// Sector runs: at each sector boundary a sector header (with the time), five frames
// and an empty frame header, then random bytes to the next boundary.
Bytes Uniview(const RunSpec& s) {
    Bytes run;
    for (size_t i = 0; int64_t(run.size()) < s.bytes;) {
        Append(run, fixtures::UniviewSectorHeader(s.time + uint32_t(i / 25)));
        for (int k = 0; k < 5; ++k, ++i) Append(run, fixtures::UniviewFrame(s.units[i % s.units.size()].bytes));
        Append(run, fixtures::UniviewFrame({}));
        AppendRandom(run, (512 - run.size() % 512) % 512, s.rng);
    }
    return run;
}

// Recording blocks of 256 KiB to 1 MiB at sector boundaries: the mark, the length
// at +80, units from +120 and a trailer whose entries hold the times.
Bytes Tiandy(const RunSpec& s) {
    Bytes run;
    constexpr uint32_t kTrailer = 4096;
    for (size_t i = 0; int64_t(run.size()) < s.bytes;) {
        const uint32_t m = uint32_t(0x40000 + (s.rng() % 0xC0000)) & ~1u;
        Bytes b(120, 0);
        std::vector<uint32_t> times;
        while (b.size() < m - kTrailer) {
            const auto& u = s.units[i % s.units.size()].bytes;
            b.insert(b.end(), u.begin(), u.begin() + long(std::min<size_t>(u.size(), m - kTrailer - b.size())));
            if (i % 25 == 0 && times.size() < 200) times.push_back(s.time + uint32_t(i / 25));
            ++i;
        }
        b.resize(m, 0);
        Append(run, fixtures::TiandyBlock(std::move(b), kTrailer, times));
        AppendRandom(run, (512 - run.size() % 512) % 512, s.rng);
    }
    return run;
}

// PES packets of the channel's video stream padded to 16 bytes; one in eight has
// a length of 0 (runs to the next packet), one in twenty is an audio packet.
Bytes Samsung3(const RunSpec& s) {
    Bytes run;
    for (size_t i = 0; int64_t(run.size()) < s.bytes; ++i) {
        if (i % 20 == 19) {
            Bytes audio;
            AppendRandom(audio, 100, s.rng);
            Append(run, fixtures::Samsung3Packet(uint8_t(0xC0 + s.channel - 1), audio, 90000 + i * 3600, false));
        }
        Append(run, fixtures::Samsung3Packet(uint8_t(0xE0 + s.channel - 1), s.units[i % s.units.size()].bytes,
                                             90000 + i * 3600, i % 8 == 7));
    }
    return run;
}

// 64 KiB blocks each carrying the next stretch of the channel's stream, then the
// header of a block that ends the run.
Bytes DriverUk(const RunSpec& s) {
    Bytes stream;
    for (size_t i = 0; int64_t(stream.size()) < s.bytes; ++i) Append(stream, s.units[i % s.units.size()].bytes);
    Bytes run;
    constexpr size_t kPayload = size_t(fixtures::kDriverUkBlock - fixtures::kDriverUkHeader);
    for (size_t at = 0, b = 0; at < stream.size(); at += kPayload, ++b)
        Append(run, fixtures::DriverUkBlock(s.channel, s.time + uint32_t(b), stream.data() + at,
                                            std::min(kPayload, stream.size() - at)));
    Append(run, fixtures::DriverUkRunEnd());
    return run;
}

// What stands before the first junk: a superblock or a mark some families read.
Bytes DhfsPrefix() {
    Bytes p(size_t(CDahuaAnalyser::kSuperblockOffset), 0);
    auto s = fixtures::MakeRecorderSuperblock({fixtures::RecorderKind::Dhfs, 512, 64, 8, 0x8000 / 512, 100});
    WriteLE32(&s[56], 2);
    Append(p, s);
    return p;
}
Bytes CqfsPrefix() {
    Bytes s(512, 0);
    std::memcpy(s.data(), "CQFS", 4);
    WriteLE32(&s[216], 0x200);
    WriteLE64(&s[240], 0x10000);
    WriteLE32(&s[256], 0x8000);
    return s;
}
Bytes UniviewPrefix() { return {0x50, 0x50, 0x00, 0x00}; }

// One row per family: its name, a system type of it, its runs, the alignment of a
// run's start, where the scan begins without a header, and the image's first bytes.
struct Row {
    Row(const char* n, uint8_t type, RunWriter writer, int64_t runAlign = 1, int64_t from = 0,
        std::function<Bytes()> first = {})
        : name(n), videoType(type), run(std::move(writer)), align(runAlign), scanFrom(from), prefix(std::move(first)) {}
    const char* name;
    uint8_t videoType;
    RunWriter run;
    int64_t align;
    int64_t scanFrom;
    std::function<Bytes()> prefix;
};

std::vector<Row> Rows() {
    using namespace fixtures;
    auto tpOld = [](uint32_t, uint32_t t, const AccessUnit& au) { return TpLinkOldFrame(24, t, au); };
    auto tpNew = [](uint32_t c, uint32_t t, const AccessUnit& au) {
        return TpLinkNewFrame(uint8_t(c), uint64_t(t) * 1000000, au);
    };
    return {
        {"Hikvision1", 1, ProgramStream, 512, CHikvisionAnalyser::kDefaultDataStart, {}},
        {"Brainaire", 2, ProgramStream},
        {"Dahua", 3, Dhav, 4096},
        {"DHFS", 4, Dhav, 0x8000, 0, DhfsPrefix},
        {"CQFS", 5, Dhav, 0x8000, 0, CqfsPrefix},
        {"WFS", 6, Wfs(6)},
        {"WFS2", 8, Wfs(8)},
        {"FocusVision", 9, Wfs(9)},
        {"WFSEXT", 10, Wfs(10)},
        {"Jovision", 11, Jovision, 512},
        {"Jovision2", 12, Jovision, 512},
        {"Uniview", 13, Uniview, 512, 0, UniviewPrefix},
        {"Uniview2", 14, Uniview, 512, 0, UniviewPrefix},
        {"HBGK1", 15, Frames(HbmsFrame)},
        {"HBGK2", 16, Frames(HanbangGaoke2Frame)},
        {"WAPA", 18, Frames(WapaFrame)},
        {"TP-LINK old", 22, Frames(tpOld)},
        {"TP-LINK new", 23, Frames(tpNew)},
        {"JOOAN", 24, Frames(JooanFrame)},
        {"Nvr1", 25, Frames(Nvr1Frame)},
        {"Tiandy", 26, Tiandy, 512},
        {"Samsung1", 27, Frames(SamsungPes)},
        {"Samsung2", 28, Frames(Samsung2Pes)},
        {"Samsung3", 29, Samsung3},
        {"YingShiTong", 30, Frames(YingShiTongFrame)},
        {"DiShiXinHeng", 33, Frames(DiShiXinHengFrame)},
        {"Tongwei", 35, Frames(TongweiFrame)},
        {"NDC", 36, Frames(NdcChunk)},
        {"RSFS", 37, Frames(RsfsFrame)},
        {"DriverUK", 38, DriverUk, 512},
        {"QVFS", 39, Frames(QvfsFrame)},
        {"Tamron", 40, Frames(TamronFrame)},
        {"KTSY", 41, Frames(KtsyFrame)},
        {"UISITE", 42, Frames(UisiteFrame)},
        {"Driver2", 43, Frames(Driver2Frame)},
        {"Driver3", 44, Frames(Driver3Frame)},
        {"SXCCTV", 45, Frames(SxcctvFrame)},
        {"SmartAliyun", 46, Frames(SmartAliyunFrame)},
        {"Wbox", 47, Frames(WboxFrame)},
        {"Kttelecops", 48, Frames(KttelecopsFrame)},
        {"ASFM", 49, Frames(AsfmFrame)},
        {"Caps", 50, Frames(CapsFrame)},
        {"Generic", 51, Frames(GenericFrame)},
    };
}

struct Options {
    int64_t size = 256ll << 20;
    int runs = 5;
    std::string family;
    bool everyOffset = false;
};

// The image: the row's first bytes, then stretches of 1 to 16 MiB of random bytes
// between runs of 1 to 16 MiB of one channel, channels taking turns, written as it
// goes so that the generator's memory does not grow with the image. `size` bytes
// follow the place where the scan begins. Returns the bytes in runs.
int64_t WriteImage(const std::string& path, int64_t size, const Row& row, uint32_t seed) {
    std::mt19937_64 rng(seed);
    fixtures::SyntheticVideo video;  // 60 KB key frames, 2 to 20 KB others
    const auto units = fixtures::SyntheticUnits(video, 250, seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> junk(1 << 17);  // 1 MiB
    const int64_t end = row.scanFrom + size;
    int64_t pos = 0, inRuns = 0;
    if (row.prefix) {
        const Bytes p = row.prefix();
        out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
        pos += int64_t(p.size());
    }
    auto writeJunk = [&](int64_t left) {
        while (left > 0) {
            for (auto& w : junk) w = rng();
            const int64_t n = std::min<int64_t>(left, int64_t(junk.size() * 8));
            out.write(reinterpret_cast<const char*>(junk.data()), n);
            pos += n, left -= n;
        }
    };
    writeJunk(row.scanFrom - pos);
    uint32_t time = kStart, channel = 1;
    while (pos < end) {
        int64_t gap = (1 + int64_t(rng() % 16)) << 20;
        gap += (row.align - (pos + gap) % row.align) % row.align;
        writeJunk(std::min(end - pos, gap));
        if (pos >= end) break;
        const Bytes run = row.run({channel, time, (1 + int64_t(rng() % 16)) << 20, units, rng});
        const int64_t n = std::min<int64_t>(end - pos, int64_t(run.size()));
        out.write(reinterpret_cast<const char*>(run.data()), n);
        pos += n, inRuns += n;
        time += uint32_t(run.size() >> 18) + 60;
        channel = 3 - channel;
    }
    return inRuns;
}

// One deep-scan task over the image (scan and rebuild) into a new task folder;
// the clips it found.
int64_t DeepScan(const Row& row, const std::string& image, int64_t size, const std::string& folder, bool anchored) {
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
    const std::vector<Row> rows = Rows();
    // A family added to the dispatch table without a row here is named, not skipped quietly.
    for (int type : fixtures::FamilyVideoTypes()) {
        bool covered = false;
        for (const Row& row : rows) covered |= SlotForVideoType(row.videoType) == SlotForVideoType(unsigned(type));
        if (!covered) std::printf("no row plants the frames of system type %d\n", type);
    }
    const std::string dir = std::filesystem::temp_directory_path() / ("carve-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("Deep scan (scan and rebuild) against cat of the same %lld MiB, page-cached, %d interleaved pairs.\n",
                (long long)(o.size >> 20), o.runs);
    std::printf("ratio = time(cat) / time(scan): higher is better, 1 is the read rate.\n");
    std::printf("%-12s %4s %7s %8s %8s %6s %6s %7s %11s %11s %s\n", "family", "type", "in runs", "scan", "cat", "min",
                "median", "clips", "peak KiB/4", "peak KiB", o.everyOffset ? "every offset" : "");
    std::printf("%-12s %4s %7s %8s %8s\n", "", "", "", "MiB/s", "MiB/s");
    uint32_t seed = 1;
    for (const Row& row : rows) {
        if (!o.family.empty() && o.family != row.name) continue;
        const std::string image = dir + "/image.bin", small = dir + "/quarter.bin";
        const int64_t total = row.scanFrom + o.size;
        const int64_t inRuns = WriteImage(image, o.size, row, seed++);
        bench::WarmPageCache(image);
        // cat reads the bytes the scan reads: from where the scan begins.
        std::vector<std::string> reference = {"cat", image};
        if (row.scanFrom > 0)
            reference = {"dd",         "if=" + image,      "of=/dev/null",
                         "bs=128K",    "iflag=skip_bytes", "skip=" + std::to_string(row.scanFrom),
                         "status=none"};
        // Every task gets a folder of its own; they are removed after the row, untimed.
        int tasks = 0;
        auto folder = [&] { return dir + "/task" + std::to_string(tasks++); };
        int64_t clips = 0;
        std::vector<double> ratios;
        double bestScan = 1e300, bestCat = 1e300;
        if (!bench::InterleavedPairs(
                o.runs, reference, [&] { clips = DeepScan(row, image, total, folder(), true); }, ratios, &bestScan,
                &bestCat))
            std::printf("%-12s the reference run failed\n", row.name);
        const int64_t peak = bench::ChildPeakKiB([&] { DeepScan(row, image, total, folder(), true); });
        ++tasks;  // the child's folder
        WriteImage(small, o.size / 4, row, seed + 1000);
        bench::WarmPageCache(small);
        const int64_t peakQuarter =
            bench::ChildPeakKiB([&] { DeepScan(row, small, row.scanFrom + o.size / 4, folder(), true); });
        ++tasks;
        std::filesystem::remove(small);
        char every[32] = "";
        if (o.everyOffset) {
            const double t = bench::BestOf(1, [&] { DeepScan(row, image, total, folder(), false); });
            std::snprintf(every, sizeof every, "%8.0f MiB/s", bench::MiBPerSecond(o.size, t));
        }
        for (int k = 0; k < tasks; ++k) std::filesystem::remove_all(dir + "/task" + std::to_string(k));
        const bench::Spread r = bench::SpreadOf(ratios);
        std::printf("%-12s %4d %6.0f%% %8.0f %8.0f %6.2f %6.2f %7lld %11lld %11lld %s%s\n", row.name, row.videoType,
                    100.0 * double(inRuns) / double(o.size), bench::MiBPerSecond(o.size, bestScan),
                    bench::MiBPerSecond(o.size, bestCat), r.min, r.median, (long long)clips, (long long)peakQuarter,
                    (long long)peak, every, clips == 0 ? "  no clip found: the row measures nothing" : "");
        std::fflush(stdout);
        std::filesystem::remove(image);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
