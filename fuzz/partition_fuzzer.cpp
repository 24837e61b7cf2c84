// The first bytes of a device: its partition tables and volumes, read as Load Image
// reads them. The walk must stay within its budget of reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/enumeration.h"
#include "devices/partitions.h"
#include "fuzz/fuzz_support.h"
#include "platform/raw_device.h"

namespace {

int g_reads = 0;

bool CountRead(const std::string&, int64_t, int64_t) {
    ++g_reads;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string image = fuzzing::WorkDir() + "/disk.img";
    fuzzing::WriteFile(image, data, size);
    g_reads = 0;
    platform::RawDevice::SetFaultHookForTesting(&CountRead);
    SourceDeviceList list;
    AddImageFile(list, image, "disk");
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    // The tables' budget and the probe of the whole device.
    if (g_reads > kPartitionReadBudget + 1) std::abort();
    for (const auto& d : list)
        for (const PartitionRecord& p : d->partitions)
            if (p.start < 0 || p.size < 0) std::abort();
    list.TakeNotes();
    return 0;
}
