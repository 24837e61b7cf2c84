// A camera card image through a whole task of a camera analyser: the first byte
// chooses the analyser (bits 5-6: the default one, a camcorder, the other camcorder
// rows, BlackMagic), deep (high bit) or fast analysis for the default one, and H.265
// (bit 0) or H.264; the rest is the card. Scan, load, export, continue, load again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "camera/engine/camera_task_engine.h"
#include "fuzz/camera_exports.h"
#include "fuzz/fuzz_support.h"

namespace {

class NullProgress : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string card = fuzzing::WorkDir() + "/card.img";
    const std::string folder = fuzzing::WorkDir() + "/camera-task";
    fuzzing::WriteFile(card, data + 1, size - 1);
    std::filesystem::create_directories(folder);

    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = card;
    device->size = int64_t(size - 1);
    NullProgress progress;
    {
        CCameraTaskEngine engine;
        CameraTaskRecord& t = engine.task;
        t.frameWindow = &progress;
        static const uint8_t kMethods[4] = {0, 24, 41, 42};
        const uint8_t chosen = kMethods[(data[0] >> 5) & 3];
        t.parseMethod = chosen != 0 ? chosen : (data[0] & 0x80) ? 7 : 1;
        t.streamCode = (data[0] & 1) ? 3 : 2;
        t.deviceType = 5;
        t.blockSize = 4096;
        t.length = uint64_t(size - 1);
        t.taskFolder = folder;
        t.fileType = "mp4";
        t.source = device;
        t.modelDataPath = CAMERA_MODELS_PATH;
        engine.exportOptions.exportRoot = fuzzing::WorkDir() + "/camera-out";
        engine.exportOptions.existingFileMode = 2;
        engine.StartParse();
        engine.LoadTask();
        fuzzing::ExportFirstFiles(engine, 4);
        engine.ContinueParse();
        engine.LoadTask();
    }
    // Evidence is only read.
    const std::vector<uint8_t> after = fuzzing::ReadFile(card);
    if (after.size() != size - 1 || !std::equal(after.begin(), after.end(), data + 1)) std::abort();
    return 0;
}
