// Writes the seed corpora of the fuzz targets with the test fixture builders:
//   <out>/disk_image/   a small image per family (frames planted, or a WFS file system),
//                       fast and deep;
//   <out>/task_folder/  the task folders those images give, and each with its scan reset;
//   <out>/partition/    small disks with MBR, extended chains, GPT, slice label and
//                       recorder tables and superblocks;
//   <out>/camera_card/  cards holding an MP4 clip whole and in pieces, fast and deep, and for
//                       the camcorder and BlackMagic analysers;
//   <out>/camera_task/  the task folders scans of such cards leave, with their card;
//   <out>/repair/       clips like the repair target's references (without sound, with AAC sound, fragmented,
//                       with PCM sound), whole and damaged;
//   <out>/mp4_moov/     movie headers of clips and hand-built ones, with a file length;
//   <out>/model_data/   the shipped model data file for several methods and both codecs.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysers/dispatch_table.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/dvr_image.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/generic_frames.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/smartaliyun_frames.h"
#include "fixtures/tamron_frames.h"
#include "fixtures/tongwei_frames.h"
#include "fixtures/video_streams.h"
#include "fixtures/wbox_frames.h"
#include "fixtures/wfs_image.h"
#include "fixtures/yingshitong_frames.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

constexpr uint32_t kT0 = 1625140800;  // 2021-07-01 12:00:00 UTC
constexpr int64_t kMaxImage = 768 * 1024;  // the task folder target's image is this large

void Save(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::create_directories(folder);
    fuzzing::WriteFile(folder + "/" + name, bytes.data(), bytes.size());
}

// The frame writer of each family that has one, by slot.
std::map<int, FrameWriter> WritersBySlot() {
    const FrameWriter dhav = [](uint32_t channel, uint32_t time, const AccessUnit& au) {
        return DhavFrame(channel, 0, PackedTimeOf(time), au);
    };
    const std::pair<unsigned, FrameWriter> writers[] = {
        {3, dhav},           {15, HbmsFrame},          {16, HanbangGaoke2Frame}, {18, WapaFrame},
        {24, JooanFrame},    {25, Nvr1Frame},          {27, SamsungPes},         {28, Samsung2Pes},
        {30, YingShiTongFrame}, {33, DiShiXinHengFrame}, {35, TongweiFrame},     {36, NdcChunk},
        {37, RsfsFrame},     {39, QvfsFrame},          {40, TamronFrame},        {41, KtsyFrame},
        {42, UisiteFrame},   {43, Driver2Frame},       {44, Driver3Frame},       {45, SxcctvFrame},
        {46, SmartAliyunFrame}, {47, WboxFrame},       {48, KttelecopsFrame},    {49, AsfmFrame},
        {50, CapsFrame},     {51, GenericFrame},
    };
    std::map<int, FrameWriter> bySlot;
    for (const auto& [type, writer] : writers) bySlot[SlotForVideoType(type)] = writer;
    return bySlot;
}

// The seeds of one family from one image: the image for both modes, and the task
// folders those runs leave, each also with its scan reset for Continue.
void SaveFamilySeeds(const std::string& out, size_t index, int type, const std::vector<uint8_t>& image,
                     const std::string& path, const std::string& dir, uint32_t blockSize = 0x200000) {
    for (uint8_t mode : {0, 1}) {
        const std::string name = "type" + std::to_string(type) + "-mode" + std::to_string(mode);
        std::vector<uint8_t> seed{uint8_t(index | (mode << 7))};
        seed.insert(seed.end(), image.begin(), image.end());
        Save(out + "/disk_image", name, seed);

        const std::string task = dir + "/task" + std::to_string(mode);
        FamilyTaskRun run(path, int64_t(image.size()), task, uint8_t(type), mode);
        run.engine.head.blockSize = blockSize;
        run.engine.StartParse();
        run.engine.CloseTask();
        fuzzing::TaskFolderInput folder = fuzzing::ReadTaskFolder(task);
        Save(out + "/task_folder", name, fuzzing::EncodeTaskFolder(folder));
        WriteLE64(&folder.header[22], 0);
        Save(out + "/task_folder", name + "-resume", fuzzing::EncodeTaskFolder(folder));
    }
}

// Two channels of frames from 4 KiB on, kept below kMaxImage.
std::vector<uint8_t> PlantedImage(const std::string& path, const FrameWriter& writer,
                                  const std::vector<AccessUnit>& units) {
    SparseImage image(path);
    int64_t off = 4096;
    PlantRun(image, off, writer, 1, Times(kT0, 24), units, 0);
    off += 512;
    PlantRun(image, off, writer, 2, Times(kT0 + 30, 12), units, 0);
    image.SetSize(off + 4096);
    return image.Bytes(0, std::min(image.Size(), kMaxImage));
}

int FamilySeeds(const std::string& out) {
    const auto& units = TestStream(Codec::H264, 40, 10);
    if (units.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the test stream\n");
        return 1;
    }
    const auto writers = WritersBySlot();
    const auto& families = fuzzing::Families();
    for (size_t i = 0; i < families.size(); ++i) {
        const int type = families[i];
        auto w = writers.find(SlotForVideoType(unsigned(type)));
        if (w == writers.end()) continue;  // a family without a writer gets no seed
        const std::string dir = fuzzing::WorkDir() + "/family" + std::to_string(type);
        fs::create_directories(dir);
        const std::string path = dir + "/image.img";
        std::vector<uint8_t> image = PlantedImage(path, w->second, units);
        fuzzing::WriteFile(path, image.data(), image.size());
        SaveFamilySeeds(out, i, type, image, path, dir);
    }
    // The file-system families with an image of their own.
    for (size_t i = 0; i < families.size(); ++i) {
        const int type = families[i];
        if (type < 6 || type > 10) continue;
        const WfsImage wfs{uint8_t(type)};
        const std::vector<uint8_t> image = wfs.image->Bytes(0, std::min(wfs.size, kMaxImage));
        const std::string dir = fuzzing::WorkDir() + "/family" + std::to_string(type);
        fs::create_directories(dir);
        const std::string path = dir + "/image.img";
        fuzzing::WriteFile(path, image.data(), image.size());
        SaveFamilySeeds(out, i, type, image, path, dir, uint32_t(WfsImage::kSegment));
    }
    return 0;
}

std::vector<uint8_t> Disk(int64_t size, const std::function<void(const std::string&)>& build) {
    const std::string path = fuzzing::WorkDir() + "/disk.img";
    fs::remove(path);
    MakeSparseFile(path, size);
    build(path);
    return ReadBytesAt(path, 0, size_t(size));
}

void Sector(const std::string& path, int64_t sector, const std::vector<uint8_t>& bytes) {
    WriteBytesAt(path, sector * 512, bytes);
}

void PartitionSeeds(const std::string& out) {
    const std::string dir = out + "/partition";
    Save(dir, "mbr-fat16", Disk(128 * 1024, [](const std::string& p) {
             std::vector<uint8_t> mbr(512, 0);
             PutMbrEntry(mbr, 0, 0x06, 16, 100);
             PutMbrEntry(mbr, 1, 0x82, 120, 8);
             Sector(p, 0, mbr);
             Sector(p, 16, Fat16BootSector(100));
         }));
    Save(dir, "extended-chain", Disk(128 * 1024, [](const std::string& p) {
             std::vector<uint8_t> mbr(512, 0);
             PutMbrEntry(mbr, 0, 0x05, 8, 200);
             Sector(p, 0, mbr);
             std::vector<uint8_t> a(512, 0), b(512, 0);
             PutMbrEntry(a, 0, 0x06, 4, 40);
             PutMbrEntry(a, 1, 0x05, 60, 60);
             PutMbrEntry(b, 0, 0x06, 4, 40);
             PutMbrEntry(b, 1, 0x0F, 0, 60);  // back to the first record
             Sector(p, 8, a);
             Sector(p, 68, b);
             Sector(p, 12, Fat16BootSector(40));
             Sector(p, 72, Fat16BootSector(40));
         }));
    Save(dir, "gpt", Disk(128 * 1024, [](const std::string& p) {
             std::vector<uint8_t> mbr(512, 0);
             PutMbrEntry(mbr, 0, 0xEE, 1, 255);
             Sector(p, 0, mbr);
             std::vector<uint8_t> header(512, 0);
             std::copy_n("EFI PART", 8, header.begin());
             WriteLE32(&header[0x50], 128);
             WriteLE32(&header[0x54], 128);
             Sector(p, 1, header);
             std::vector<uint8_t> entries(256, 0);
             WriteLE64(&entries[0x20], 40);
             WriteLE64(&entries[0x28], 139);
             WriteLE64(&entries[128 + 0x20], 150);
             WriteLE64(&entries[128 + 0x28], 150);  // a single sector: not probed
             Sector(p, 2, entries);
             Sector(p, 40, Fat16BootSector(100));
         }));
    Save(dir, "slice-label", Disk(128 * 1024, [](const std::string& p) {
             std::vector<uint8_t> mbr(512, 0);
             PutMbrEntry(mbr, 0, 0x63, 16, 200);
             Sector(p, 0, mbr);
             Sector(p, 16, MakeSliceLabel(512, 16, {{40, 60}, {0, 0}, {120, 40}}));
             Sector(p, 56, Fat16BootSector(60));
         }));
    for (bool dhfs : {true, false}) {
        Save(dir, dhfs ? "dhfs-table" : "wfs-table", Disk(64 * 1024, [dhfs](const std::string& p) {
                 const std::vector<RecorderTableEntry> entries{{64, 0x200000}, {0x300000, 0x200000}, {0, 0}, {0, 0}};
                 WriteBytesAt(p, 0, dhfs ? MakeDhfsTable(entries) : MakeWfsTable(entries));
             }));
    }
    for (RecorderKind kind : {RecorderKind::Dhfs, RecorderKind::Wfs, RecorderKind::WfsExt}) {
        Save(dir, "superblock" + std::to_string(int(kind)), Disk(64 * 1024, [kind](const std::string& p) {
                 RecorderSuperblock sb;
                 sb.kind = kind;
                 sb.dataStartUnits = 32;
                 WriteBytesAt(p, RecorderSuperblockOffset(kind), MakeRecorderSuperblock(sb));
             }));
    }
}

// Cards of 256 KiB: a clip whole at a cluster, and a second one cut in two pieces
// with junk between, for each codec, each scanned fast and deep; a fragmented
// clip whole and cut by the card's end, scanned deep.
int CameraSeeds(const std::string& out) {
    const std::string dir = fuzzing::WorkDir() + "/clips";
    fs::create_directories(dir);
    for (Codec codec : {Codec::H264, Codec::H265}) {
        ClipOptions o;
        o.codec = codec;
        o.frames = 12;
        const std::string path = MakeClip(o, dir, codec == Codec::H264 ? "h264" : "h265");
        if (path.empty()) {
            std::fprintf(stderr, "ffmpeg could not make the test clip\n");
            return 1;
        }
        const Bytes clip = ReadAll(path);
        std::vector<uint8_t> card(256 * 1024, 0);
        if (clip.size() * 2 + 16384 > card.size()) return 1;
        std::copy(clip.begin(), clip.end(), card.begin() + 4096);
        const size_t half = clip.size() / 2 / 4096 * 4096 + 4096;
        const size_t second = (4096 + clip.size() + 4095) / 4096 * 4096 + 4096;
        std::copy(clip.begin(), clip.begin() + long(half), card.begin() + long(second));
        std::fill_n(card.begin() + long(second + half), 4096, 0x5A);
        std::copy(clip.begin() + long(half), clip.end(), card.begin() + long(second + half + 4096));
        for (uint8_t deep : {0, 1}) {
            std::vector<uint8_t> seed{uint8_t((deep << 7) | (codec == Codec::H265 ? 1 : 0))};
            seed.insert(seed.end(), card.begin(), card.end());
            Save(out + "/camera_card", std::string(codec == Codec::H264 ? "h264" : "h265") + (deep ? "-deep" : "-fast"),
                 seed);
        }
        // A fragmented clip whole, and its first half again at the card's end.
        ClipOptions f = o;
        f.fragmented = true;
        const std::string fragmentedPath =
            MakeClip(f, dir, std::string(codec == Codec::H264 ? "h264" : "h265") + "-fragmented");
        const Bytes fragmented = fragmentedPath.empty() ? Bytes() : ReadAll(fragmentedPath);
        if (fragmented.empty() || fragmented.size() * 2 + 8192 > card.size()) return 1;
        std::vector<uint8_t> fragmentedCard(card.size(), 0);
        std::copy(fragmented.begin(), fragmented.end(), fragmentedCard.begin() + 4096);
        const size_t cut = fragmented.size() / 2;
        std::copy(fragmented.begin(), fragmented.begin() + long(cut), fragmentedCard.end() - long(cut));
        std::vector<uint8_t> fragmentedSeed{uint8_t(0x80 | (codec == Codec::H265 ? 1 : 0))};
        fragmentedSeed.insert(fragmentedSeed.end(), fragmentedCard.begin(), fragmentedCard.end());
        Save(out + "/camera_card", std::string(codec == Codec::H264 ? "h264" : "h265") + "-deep-fragmented",
             fragmentedSeed);
        // The same card for a camcorder row and for BlackMagic.
        for (uint8_t analyser : {1, 3}) {
            std::vector<uint8_t> seed{uint8_t((analyser << 5) | (codec == Codec::H265 ? 1 : 0))};
            seed.insert(seed.end(), card.begin(), card.end());
            Save(out + "/camera_card",
                 std::string(codec == Codec::H264 ? "h264" : "h265") + (analyser == 1 ? "-camcorder" : "-blackmagic"),
                 seed);
        }
    }
    return 0;
}

// Cards of a clip whole and a copy cut in two pieces, scanned by the fast and deep
// default methods and the two camcorder rows; each seed is the four task files as
// stored, each behind its u32 length, then the card.
int CameraTaskSeeds(const std::string& out) {
    const std::string dir = fuzzing::WorkDir() + "/task-clips";
    fs::create_directories(dir);
    for (Codec codec : {Codec::H264, Codec::H265}) {
        ClipOptions o;
        o.codec = codec;
        o.frames = 8;
        const std::string path = MakeClip(o, dir, codec == Codec::H264 ? "h264" : "h265");
        if (path.empty()) return 1;
        const Bytes clip = ReadAll(path);
        const size_t half = clip.size() / 2;
        const size_t second = (4096 + clip.size() + 4095) / 4096 * 4096 + 4096;
        std::vector<uint8_t> card(second + clip.size() + 8192, 0);
        std::copy(clip.begin(), clip.end(), card.begin() + 4096);
        std::copy(clip.begin(), clip.begin() + long(half), card.begin() + long(second));
        std::fill_n(card.begin() + long(second + half), 4096, 0x5A);
        std::copy(clip.begin() + long(half), clip.end(), card.begin() + long(second + half + 4096));
        const std::string cardPath = dir + "/card.img";
        fuzzing::WriteFile(cardPath, card.data(), card.size());
        for (uint8_t method : {1, 7, 24, 42}) {
            const std::string folder = dir + "/task" + std::to_string(method);
            fs::remove_all(folder);
            fs::create_directories(folder);
            auto device = std::make_shared<SourceDevice>();
            device->kind = kSourceKindImage;
            device->name = cardPath;
            device->size = int64_t(card.size());
            fuzzing::NullTarget progress;
            {
                CCameraTaskEngine engine;
                CameraTaskRecord& t = engine.task;
                t.frameWindow = &progress;
                t.parseMethod = method;
                t.streamCode = codec == Codec::H264 ? 2 : 3;
                t.deviceType = 5;
                t.blockSize = 4096;
                t.length = uint64_t(card.size());
                t.taskFolder = folder;
                t.fileType = "mp4";
                t.source = device;
                t.modelDataPath = CAMERA_MODELS_PATH;
                engine.StartParse();
            }
            std::vector<uint8_t> seed;
            for (int id = 0; id < 4; ++id) {
                const std::vector<uint8_t> file =
                    fuzzing::ReadFile(folder + "/" + CameraTaskFileSet::FileName(CameraTaskFileSet::FileId(id)));
                uint8_t length[4];
                WriteLE32(length, uint32_t(file.size()));
                seed.insert(seed.end(), length, length + 4);
                seed.insert(seed.end(), file.begin(), file.end());
            }
            seed.insert(seed.end(), card.begin(), card.end());
            Save(out + "/camera_task",
                 std::string(codec == Codec::H264 ? "h264" : "h265") + "-method" + std::to_string(method), seed);
        }
    }
    return 0;
}

// A clip made as the repair target makes its reference, whole, cut short, without
// the end of its sample data and with its movie header zeroed; and the movie headers
// of that clip and of hand-built tables.
int RepairAndMoovSeeds(const std::string& out) {
    const std::string dir = fuzzing::WorkDir() + "/repair-clips";
    fs::create_directories(dir);
    ClipOptions o;
    o.frames = 12;
    const std::string path = MakeClip(o, dir, "reference");
    if (path.empty()) return 1;
    const Bytes clip = ReadAll(path);
    const auto moov = FindTopBox(clip, "moov");
    if (!moov) return 1;
    auto repairSeed = [&](const std::string& name, uint8_t mode, const Bytes& file) {
        std::vector<uint8_t> seed{mode};
        seed.insert(seed.end(), file.begin(), file.end());
        Save(out + "/repair", name, seed);
    };
    repairSeed("whole-mp4", 0, clip);
    repairSeed("whole-mov", 1, clip);
    repairSeed("cut", 0, Bytes(clip.begin(), clip.begin() + long(clip.size() * 3 / 5)));
    Bytes zeroed = clip;
    std::fill_n(zeroed.begin() + long(moov->offset), moov->size, 0);
    repairSeed("moov-zeroed", 0, zeroed);
    // The same damages to a clip with AAC sound, repaired from the reference
    // with sound (3 + the container's byte).
    ClipOptions s = o;
    s.audioFirst = true;
    const std::string soundPath = MakeClip(s, dir, "reference-aac");
    if (soundPath.empty()) return 1;
    const Bytes soundClip = ReadAll(soundPath);
    const auto soundMoov = FindTopBox(soundClip, "moov");
    if (!soundMoov) return 1;
    repairSeed("aac-whole-mp4", 3, soundClip);
    repairSeed("aac-whole-mov", 4, soundClip);
    repairSeed("aac-cut", 3, Bytes(soundClip.begin(), soundClip.begin() + long(soundClip.size() * 3 / 5)));
    Bytes soundZeroed = soundClip;
    std::fill_n(soundZeroed.begin() + long(soundMoov->offset), soundMoov->size, 0);
    repairSeed("aac-moov-zeroed", 3, soundZeroed);
    // A fragmented clip (6: MP4 and the fragmented reference) and a MOV with
    // PCM sound (10: MOV and the PCM reference), whole, cut and overwritten.
    struct Kind {
        const char* name;
        uint8_t mode;
        ClipOptions options;
    };
    ClipOptions fragmented = o, pcm = o;
    fragmented.fragmented = true;
    pcm.pcmSound = true;
    pcm.container = Container::Mov;
    for (const Kind& k : {Kind{"frag", 6, fragmented}, Kind{"pcm", 10, pcm}}) {
        const std::string kindPath = MakeClip(k.options, dir, std::string("reference-") + k.name);
        if (kindPath.empty()) return 1;
        const Bytes kindClip = ReadAll(kindPath);
        const std::string name = k.name;
        repairSeed(name + "-whole", k.mode, kindClip);
        repairSeed(name + "-cut", k.mode, Bytes(kindClip.begin(), kindClip.begin() + long(kindClip.size() * 3 / 5)));
        Bytes spoilt = kindClip;
        for (size_t i = spoilt.size() / 2; i < spoilt.size() / 2 + 512 && i < spoilt.size(); ++i)
            spoilt[i] = uint8_t(i * 37);
        repairSeed(name + "-overwritten", k.mode, spoilt);
    }

    auto moovSeed = [&](const std::string& name, int64_t fileLength, const Bytes& box) {
        std::vector<uint8_t> seed(8);
        WriteLE64(seed.data(), uint64_t(fileLength));
        seed.insert(seed.end(), box.begin(), box.end());
        Save(out + "/mp4_moov", name, seed);
    };
    moovSeed("clip", int64_t(clip.size()), MoovOf(clip));
    moovSeed("clip-co64", int64_t(clip.size()) + (int64_t(1) << 32), StcoToCo64(MoovOf(clip), uint64_t(1) << 32));
    MovieLayout m;
    m.tracks[0].sizes = {100, 200, 300, 0, 50};
    m.tracks[0].chunkOffsets = {4096, 8192};
    m.tracks[0].stsc = {{1, 3}, {2, 2}};
    moovSeed("built", 65536, MakeMoov(m));
    m.tracks[0].sizes.clear();
    m.tracks[0].constantSize = 16;
    m.tracks[0].constantCount = 64;
    m.tracks[0].stsc = {{1, 32}};
    moovSeed("built-constant", 65536, MakeMoov(m));
    return 0;
}

void ModelDataSeeds(const std::string& out) {
    const std::vector<uint8_t> table = fuzzing::ReadFile(CAMERA_MODELS_PATH);
    for (uint8_t choice : {uint8_t(4), uint8_t(0x84), uint8_t(0), uint8_t(10), uint8_t(0x8A)}) {
        std::vector<uint8_t> seed{choice};
        seed.insert(seed.end(), table.begin(), table.end());
        Save(out + "/model_data", "models-" + std::to_string(choice), seed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    PartitionSeeds(out);
    ModelDataSeeds(out);
    return FamilySeeds(out) | CameraSeeds(out) | CameraTaskSeeds(out) | RepairAndMoovSeeds(out);
}
