// The camera model data file: the input is the file a deep scan of a small card
// reads its model signatures from; the first byte chooses the method row (bits
// 0-5, added to 3) and the codec (bit 7: H.265).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "fuzz/fuzz_support.h"

namespace {

// 64 KiB of length-prefixed units with the NAL header bytes of both codecs
// among junk, the same for every run.
const std::vector<uint8_t>& CardBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(64 * 1024);
        uint32_t x = 4242;
        auto next = [&x] { return x = x * 1103515245u + 12345u; };
        for (auto& b : v) b = uint8_t(next() >> 24);
        static const uint8_t kHeads[] = {0x67, 0x68, 0x65, 0x41, 0x06, 0x40, 0x42, 0x44, 0x26, 0x02};
        for (size_t at = 512; at + 64 < v.size();) {
            const uint32_t length = 8 + (next() >> 20) % 900;
            if (at + 4 + length > v.size()) break;
            WriteBE32(&v[at], length);
            v[at + 4] = kHeads[(next() >> 16) % sizeof kHeads];
            at += 4 + length;
        }
        return v;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string card = fuzzing::WorkDir() + "/model-card.img";
    const std::string table = fuzzing::WorkDir() + "/models.dat";
    const std::string folder = fuzzing::WorkDir() + "/model-task";
    static const bool written = [&] {
        fuzzing::WriteFile(card, CardBytes().data(), CardBytes().size());
        return true;
    }();
    (void)written;
    fuzzing::WriteFile(table, data + 1, size - 1);
    std::filesystem::create_directories(folder);

    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = card;
    device->size = int64_t(CardBytes().size());
    fuzzing::NullTarget progress;
    {
        CCameraTaskEngine engine;
        CameraTaskRecord& t = engine.task;
        t.frameWindow = &progress;
        t.parseMethod = uint8_t(3 + (data[0] & 0x3F));
        t.streamCode = (data[0] & 0x80) ? 3 : 2;
        t.deviceType = 5;
        t.blockSize = 4096;
        t.length = uint64_t(CardBytes().size());
        t.taskFolder = folder;
        t.fileType = "mp4";
        t.source = device;
        t.modelDataPath = table;
        engine.exportOptions.exportRoot = fuzzing::WorkDir() + "/model-out";
        engine.StartParse();
        engine.LoadTask();
    }
    std::filesystem::remove_all(fuzzing::WorkDir() + "/model-out");
    if (fuzzing::ReadFile(card) != CardBytes()) std::abort();  // evidence is only read
    return 0;
}
