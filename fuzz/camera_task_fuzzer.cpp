// A camera task folder over its card, taken as Load Task and Continue take it:
// header, load, export of the listed files (copies, then start-code streams), the
// report, continue, load again. The input is the four task files as stored, each
// behind its u32 little-endian length, then the card.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "fuzz/camera_exports.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string card = fuzzing::WorkDir() + "/task-card.img";
    const std::string folder = fuzzing::WorkDir() + "/camera-task-folder";
    const std::string out = fuzzing::WorkDir() + "/camera-task-out";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    size_t at = 0;
    for (int id = 0; id < 4; ++id) {
        size_t n = 0;
        if (size - at >= 4) {
            n = std::min<size_t>(ReadLE32(data + at), size - at - 4);
            at += 4;
        }
        const std::string name = CameraTaskFileSet::FileName(CameraTaskFileSet::FileId(id));
        fuzzing::WriteFile(folder + "/" + name, data + at, n);
        at += n;
    }
    fuzzing::WriteFile(card, data + at, size - at);

    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = card;
    device->size = int64_t(size - at);
    fuzzing::NullTarget progress;
    {
        CCameraTaskEngine engine;
        CameraTaskRecord& t = engine.task;
        t.frameWindow = &progress;
        t.taskFolder = folder;
        t.source = device;
        t.modelDataPath = CAMERA_MODELS_PATH;
        engine.exportOptions.exportRoot = out;
        engine.exportOptions.existingFileMode = 2;
        if (engine.ReadTaskInfo(folder) == 1) {
            t.taskFolder = folder;
            t.source = device;
            engine.LoadTask();
            for (uint8_t packed : {0, 1}) {
                engine.settings.packedOutput = packed;
                fuzzing::ExportFirstFiles(engine, 4);
            }
            engine.WriteTaskReport(out + "/report.html");
            engine.ContinueParse();
            engine.LoadTask();
        }
    }
    std::filesystem::remove_all(out);
    // Evidence is only read.
    const std::vector<uint8_t> after = fuzzing::ReadFile(card);
    if (after.size() != size - at || !std::equal(after.begin(), after.end(), data + at)) std::abort();
    return 0;
}
