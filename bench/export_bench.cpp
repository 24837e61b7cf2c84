// Export rate against `cp` of the same page-cached image (the same byte count)
// and against a plain copy of the same bytes (pread and write of the same ranges
// in the same order), interleaved run by run. Run by hand:
//   build-rel/bench/export_bench [--size-mib=512] [--runs=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "analysers/shared_loaders.h"
#include "bench/bench_support.h"
#include "engine/task_engine.h"

namespace {

class SegmentWriter : public CDvrAnalyser {
public:
    using CDvrAnalyser::CDvrAnalyser;
    void Run() override {}
    int Continue() override { return 0; }
    int Load() override { return 0; }
    void ExportClip(platform::TaskFile& out, int64_t) override { JooanExportClip(Engine(), out); }
    void ReadStream(const ClipFileRecord&, uint64_t, uint8_t*, int32_t) override {}
};

std::string TimeText(uint32_t t) {
    std::string text = "t";
    return text += std::to_string(t);
}

struct Range {
    int64_t offset, length;
};

// A scratch folder with an image of random bytes cut into clips of 64 KiB to 4 MiB
// at byte (not sector) borders, and a task of one recording made of all of them
// in shuffled order, so that the export seeks as a real one does.
struct Setup {
    std::string dir;
    std::string image;
    int64_t size;
    AnalyserSlotTable slots{};
    std::unique_ptr<CTaskEngine> engine;
    ClipFileRecord file;
    std::vector<Range> clips;

    explicit Setup(int64_t imageSize) : size(imageSize) {
        dir = std::filesystem::temp_directory_path() / ("export-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir + "/task");
        image = dir + "/source.img";
        std::mt19937_64 rng(3);
        {
            std::vector<uint64_t> block(1 << 17);
            std::ofstream out(image, std::ios::binary);
            for (int64_t done = 0; done < size; done += 1 << 20) {
                for (auto& w : block) w = rng();
                out.write(reinterpret_cast<const char*>(block.data()), std::min<int64_t>(1 << 20, size - done));
            }
        }
        for (int64_t at = 0; at < size;) {
            const int64_t n = std::min<int64_t>(size - at, (64 << 10) + int64_t(rng() % (4 << 20)));
            clips.push_back({at, n});
            at += n;
        }
        std::shuffle(clips.begin(), clips.end(), rng);

        const int slot = SlotForVideoType(24);
        slots[slot].make = [](CTaskEngine& e) -> std::unique_ptr<CDvrAnalyser> {
            return std::make_unique<SegmentWriter>(e);
        };
        slots[slot].timeText = &TimeText;
        slots[slot].dateText = &TimeText;
        engine = std::make_unique<CTaskEngine>(&slots);
        auto device = std::make_shared<SourceDevice>();
        device->kind = kSourceKindImage;
        device->name = image;
        device->size = size;
        engine->head.sourceDevice = device;
        engine->head.videoType = 24;
        engine->head.taskFolder = dir + "/task";
        engine->exportOptions.exportRoot = dir + "/export";
        engine->exportOptions.existingFileMode = 2;
        if (!engine->OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate)) std::abort();
        std::vector<uint8_t> run(clips.size() * kClipRecordSize);
        for (size_t i = 0; i < clips.size(); ++i) {
            ClipRecord c{uint8_t(i == 0), 1, 100, 200, 0, clips[i].offset, clips[i].length};
            c.Pack(&run[i * kClipRecordSize]);
        }
        engine->store->WriteEnciphered(engine->store->File(CTaskMapStore::kAttr003), 0, run.data(),
                                       int32_t(run.size()), kClipRecordSize);
        file = ClipFileRecord{1, 100, 200, size, 0, int64_t(run.size())};
    }
    ~Setup() {
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Outputs of the last run are removed before the timed runs, not during them.
    void RemoveOutputs() {
        std::filesystem::remove_all(dir + "/export");
        std::filesystem::remove(dir + "/plain.bin");
        std::filesystem::remove(dir + "/cp.bin");
    }

    void Export() {
        engine->ResetExportCounters();
        engine->currentFile = &file;
        if (engine->ExportFile() != 0) std::fprintf(stderr, "export failed\n");
    }

    void PlainCopy() {
        const std::string target = dir + "/plain.bin";
        std::vector<char> buf(1 << 20);
        const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (const Range& r : clips)
            for (int64_t done = 0; done < r.length;) {
                const int64_t n = std::min<int64_t>(int64_t(buf.size()), r.length - done);
                if (::pread(in, buf.data(), size_t(n), r.offset + done) != n || ::write(out, buf.data(), size_t(n)) != n)
                    std::fprintf(stderr, "copy failed\n");
                done += n;
            }
        ::close(out);
        ::close(in);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int64_t size = 512ll << 20;
    int runs = 5;
    if (!bench::ParseSizeAndRuns(argc, argv, size, runs)) return 2;
    Setup s(size);
    bench::WarmPageCache(s.image);
    const std::string cpTarget = s.dir + "/cp.bin";
    // Interleaved, so that all three see the same machine load; outputs of the last
    // run are removed before each timed run, not during it.
    std::vector<double> toCp, toPlain;
    double exportTime = 1e300, plainTime = 1e300, cpTime = 1e300;
    for (int i = 0; i < runs; ++i) {
        s.RemoveOutputs();
        const double c = bench::TimeCommand({"cp", s.image, cpTarget});
        s.RemoveOutputs();
        const double e = bench::BestOf(1, [&] { s.Export(); });
        s.RemoveOutputs();
        const double p = bench::BestOf(1, [&] { s.PlainCopy(); });
        if (c <= 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        toCp.push_back(c / e), toPlain.push_back(p / e);
        exportTime = std::min(exportTime, e), plainTime = std::min(plainTime, p), cpTime = std::min(cpTime, c);
    }
    s.RemoveOutputs();
    std::printf("Export of %lld MiB in %zu clips (shuffled, byte borders), %d interleaved runs.\n",
                (long long)(size >> 20), s.clips.size(), runs);
    std::printf("ratio = time(reference) / time(export): higher is better.\n");
    std::printf("%-12s %10s %6s %6s\n", "", "MiB/s", "min", "median");
    std::printf("%-12s %10.0f\n", "export", bench::MiBPerSecond(size, exportTime));
    const bench::Spread rc = bench::SpreadOf(toCp), rp = bench::SpreadOf(toPlain);
    std::printf("%-12s %10.0f %6.2f %6.2f\n", "cp", bench::MiBPerSecond(size, cpTime), rc.min, rc.median);
    std::printf("%-12s %10.0f %6.2f %6.2f\n", "plain copy", bench::MiBPerSecond(size, plainTime), rp.min, rp.median);
    return 0;
}
