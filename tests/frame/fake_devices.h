/*
 * Builds SourceDevice values from plain descriptions of disks and partitions, so tests of the
 * Device window can feed an enumeration without real drives. Part and Recorder fill a
 * FakePartition, and FakeDisk groups them. MakeDevice turns one disk into a drive-kind
 * SourceDevice. ListDisks wraps a disk list in a hook that appends every disk each time it runs.
 */
#pragma once
// Devices as an enumeration would list them, for tests of the Device window.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/enumeration.h"

// When geometry is false, MakeDevice attaches no VolumeGeometry, so blockSize, dataStart and
// dataSize are then ignored.
struct FakePartition {
    int32_t type = 0;
    int64_t start = 0;
    int64_t size = 0;
    std::string mountPoint;
    // Recorder volumes: data area and block size.
    bool geometry = false;
    uint32_t blockSize = 0;
    int64_t dataStart = 0;
    int64_t dataSize = 0;
};

inline FakePartition Part(int32_t type, int64_t start, int64_t size, std::string mountPoint = {}) {
    FakePartition p;
    p.type = type;
    p.start = start;
    p.size = size;
    p.mountPoint = std::move(mountPoint);
    return p;
}

inline FakePartition Recorder(int32_t type, int64_t start, int64_t size, uint32_t blockSize, int64_t dataStart,
                              int64_t dataSize) {
    FakePartition p = Part(type, start, size);
    p.geometry = true;
    p.blockSize = blockSize;
    p.dataStart = dataStart;
    p.dataSize = dataSize;
    return p;
}

struct FakeDisk {
    std::string name;
    std::string serial;
    int32_t number = 0;
    int64_t size = 0;
    std::vector<FakePartition> partitions;
};

inline SourceDevice MakeDevice(const FakeDisk& disk) {
    SourceDevice d;
    d.kind = kSourceKindDrive;
    d.name = disk.name;
    d.serial = disk.serial;
    d.number = disk.number;
    d.size = disk.size;
    // Partitions are named by their position in the list: the first is Partition0, the third
    // Partition2.
    int counter = 0;
    for (const FakePartition& f : disk.partitions) {
        PartitionRecord r;
        r.type = f.type;
        // Every fake partition reports 512-byte sectors, whatever the disk.
        r.sectorSize = 512;
        r.start = f.start;
        r.size = f.size;
        const std::string name = "Partition" + std::to_string(counter++);
        std::memcpy(r.name.data(), name.data(), name.size());
        r.mountPoint = f.mountPoint;
        if (f.geometry) {
            r.geometry = std::make_shared<VolumeGeometry>();
            r.geometry->blockSize = f.blockSize;
            r.geometry->dataStart = f.dataStart;
            r.geometry->dataSize = f.dataSize;
        }
        d.partitions.push_back(std::move(r));
    }
    return d;
}

// An enumeration hook that lists the given disks each time it runs.
inline auto ListDisks(const std::vector<FakeDisk>* disks, int* runs = nullptr) {
    // The vector is read through its pointer at each call, so changes made between runs show up in
    // the next enumeration. When runs is given, it counts the calls.
    return [disks, runs](SourceDeviceList& list) {
        if (runs) ++*runs;
        for (const FakeDisk& d : *disks) list.Append(MakeDevice(d));
    };
}
