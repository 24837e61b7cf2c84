// A task folder (fuzzing::TaskFolderInput) over a fixed image, taken as Load Task
// and Continue take it: header, load, export, preview, continue, load again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "analysers/dispatch_table.h"
#include "fixtures/family_task_run.h"
#include "fuzz/fuzz_support.h"

namespace {

// 768 KiB and a bit of bytes that look like nothing in particular: as large as the
// images the seeds were made from, so their recordings lie inside it.
const std::vector<uint8_t>& ImageBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(768 * 1024 + 77);
        uint32_t x = 12345;
        for (auto& b : v) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 24);
        }
        return v;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string image = fuzzing::WorkDir() + "/source.img";
    const std::string folder = fuzzing::WorkDir() + "/task";
    static const bool written = [&] {
        fuzzing::WriteFile(image, ImageBytes().data(), ImageBytes().size());
        return true;
    }();
    (void)written;
    fuzzing::WriteTaskFolder(fuzzing::DecodeTaskFolder(data, size), folder);

    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    fuzzing::NullTarget target;
    {
        CTaskEngine engine(&DvrAnalyserSlots());
        engine.head.frameWindow = &target;
        if (engine.ReadTaskInfo(folder)) {
            engine.CloseTask();
            engine.head.stopFlag.store(0);
            engine.head.taskFolder = folder;
            engine.head.sourceDevice = device;
            engine.settings.minFileSize = 0;
            engine.LoadTask();
            fixtures::ExportAndPreview(engine, fuzzing::WorkDir() + "/out", 4);
            engine.ContinueParse();
            engine.LoadTask();
            fixtures::ExportAndPreview(engine, fuzzing::WorkDir() + "/out", 4);
        }
        engine.CloseTask();
    }
    if (fuzzing::ReadFile(image) != ImageBytes()) std::abort();  // evidence is only read
    return 0;
}
