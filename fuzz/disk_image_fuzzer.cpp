// A disk image through a whole task of one family: the first byte chooses the
// family (its low seven bits, over the dispatch table) and fast or deep analysis
// (its high bit); the rest is the image. New task, load, export, preview, continue.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "analysers/dispatch_table.h"
#include "fixtures/family_task_run.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& families = fuzzing::Families();
    const std::string image = fuzzing::WorkDir() + "/image.img";
    const std::string folder = fuzzing::WorkDir() + "/task";
    fuzzing::WriteFile(image, data + 1, size - 1);
    std::filesystem::create_directories(folder);

    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image;
    fuzzing::NullTarget target;
    {
        CTaskEngine engine(&DvrAnalyserSlots());
        TaskRecord r;
        r.frameWindow = &target;
        r.parseType = data[0] >> 7;
        r.videoType = uint8_t(families[(data[0] & 0x7F) % families.size()]);
        r.length = int64_t(size - 1);
        r.taskFolder = folder;
        r.sourceDevice = device;
        engine.CopyTaskRecord(r);
        engine.settings.minFileSize = 0;
        engine.StartParse();
        engine.LoadTask();
        fixtures::ExportAndPreview(engine, fuzzing::WorkDir() + "/out", 4);
        engine.ContinueParse();
        engine.LoadTask();
        engine.CloseTask();
    }
    // Evidence is only read.
    const std::vector<uint8_t> after = fuzzing::ReadFile(image);
    if (after.size() != size - 1 || !std::equal(after.begin(), after.end(), data + 1)) std::abort();
    return 0;
}
