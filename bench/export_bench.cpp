// Export throughput against a plain file copy of the same bytes.
// Run by hand: build/bench/export_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "analysers/shared_loaders.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kClipSize = 0x100000;
constexpr int kClips = 64;
constexpr int64_t kImageSize = kClipSize * kClips;

class SegmentWriter : public CDvrAnalyser {
public:
    using CDvrAnalyser::CDvrAnalyser;
    void Run() override {}
    int Continue() override { return 0; }
    int Load() override { return 0; }
    void ExportClip(platform::TaskFile& out, int64_t) override { JooanExportClip(Engine(), out); }
    void ReadStream(const ClipFileRecord&, uint64_t, uint8_t*, int32_t) override {}
};

std::string TimeText(uint32_t t) { return "t" + std::to_string(t); }

// A scratch folder with an image, a task of one recording over the whole
// image (clips in reverse order, so the copy seeks like a real export), and
// an engine opened on it.
struct Setup {
    std::string dir;
    std::string image;
    AnalyserSlotTable slots{};
    std::unique_ptr<CTaskEngine> engine;
    ClipFileRecord file;

    Setup() {
        char tmpl[] = "/tmp/salv_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        image = dir + "/source.img";
        {
            std::vector<char> piece(kClipSize);
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 131);
            std::ofstream out(image, std::ios::binary);
            for (int i = 0; i < kClips; ++i) out.write(piece.data(), int64_t(piece.size()));
        }
        std::filesystem::create_directories(dir + "/task");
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
        device->size = kImageSize;
        engine->head.sourceDevice = device;
        engine->head.videoType = 24;
        engine->head.taskFolder = dir + "/task";
        engine->exportOptions.exportRoot = dir + "/export";
        engine->exportOptions.existingFileMode = 2;
        if (!engine->OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate)) std::abort();
        std::vector<uint8_t> run(size_t(kClips) * kClipRecordSize);
        for (int i = 0; i < kClips; ++i) {
            ClipRecord c{uint8_t(i == 0), 1, 100, 200, 0, (kClips - 1 - i) * kClipSize, kClipSize};
            c.Pack(&run[size_t(i) * kClipRecordSize]);
        }
        engine->store->WriteEnciphered(engine->store->File(CTaskMapStore::kAttr003), 0, run.data(),
                                       int32_t(run.size()), kClipRecordSize);
        file = ClipFileRecord{1, 100, 200, kImageSize, 0, int64_t(run.size())};
    }
    ~Setup() {
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_ExportFile(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        s.engine->ResetExportCounters();
        s.engine->currentFile = &s.file;
        if (s.engine->ExportFile() != 0) state.SkipWithError("export failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageSize);
}
BENCHMARK(BM_ExportFile)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
    Setup s;
    const std::string target = s.dir + "/plain.bin";
    std::vector<char> buf(kClipSize);
    for (auto _ : state) {
        int in = ::open(s.image.c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int i = 0; i < kClips; ++i) {
            const off_t at = off_t(kClips - 1 - i) * kClipSize;
            if (::pread(in, buf.data(), buf.size(), at) != ssize_t(buf.size()) ||
                ::write(out, buf.data(), buf.size()) != ssize_t(buf.size()))
                state.SkipWithError("copy failed");
        }
        ::close(out);
        ::close(in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageSize);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
