#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

// In-memory model of a movie header ("moov"): one class per box type, each
// parsing its own bytes from a buffer that holds the whole box and building the
// children it knows. Read-only; every read stays inside the size it is given.

// A box type as a number: the four type bytes as stored, first character in
// the lowest byte, so "moov" is the bytes 6D 6F 6F 76.
constexpr uint32_t BoxType(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) | (uint32_t(uint8_t(s[2])) << 16) |
           (uint32_t(uint8_t(s[3])) << 24);
}

// Box and handler types this model knows.
namespace mp4type {
inline constexpr uint32_t kMoov = BoxType("moov");
inline constexpr uint32_t kMvhd = BoxType("mvhd");
inline constexpr uint32_t kTrak = BoxType("trak");
inline constexpr uint32_t kUdta = BoxType("udta");
inline constexpr uint32_t kTkhd = BoxType("tkhd");
inline constexpr uint32_t kMdia = BoxType("mdia");
inline constexpr uint32_t kMdhd = BoxType("mdhd");
inline constexpr uint32_t kHdlr = BoxType("hdlr");
inline constexpr uint32_t kMinf = BoxType("minf");
inline constexpr uint32_t kVmhd = BoxType("vmhd");
inline constexpr uint32_t kSmhd = BoxType("smhd");
inline constexpr uint32_t kHmhd = BoxType("hmhd");
inline constexpr uint32_t kDinf = BoxType("dinf");
inline constexpr uint32_t kDref = BoxType("dref");
inline constexpr uint32_t kUrl = BoxType("url ");
inline constexpr uint32_t kUrn = BoxType("urn ");
inline constexpr uint32_t kStbl = BoxType("stbl");
inline constexpr uint32_t kStsd = BoxType("stsd");
inline constexpr uint32_t kStts = BoxType("stts");
inline constexpr uint32_t kCtts = BoxType("ctts");
inline constexpr uint32_t kStss = BoxType("stss");
inline constexpr uint32_t kStsh = BoxType("stsh");
inline constexpr uint32_t kStsc = BoxType("stsc");
inline constexpr uint32_t kStco = BoxType("stco");
inline constexpr uint32_t kCo64 = BoxType("co64");
inline constexpr uint32_t kStsz = BoxType("stsz");
inline constexpr uint32_t kAvc1 = BoxType("avc1");
inline constexpr uint32_t kHvc1 = BoxType("hvc1");
inline constexpr uint32_t kD263 = BoxType("d263");
inline constexpr uint32_t kAvcC = BoxType("avcC");
inline constexpr uint32_t kHvcC = BoxType("hvcC");
inline constexpr uint32_t kVide = BoxType("vide");
inline constexpr uint32_t kSoun = BoxType("soun");
inline constexpr uint32_t kHint = BoxType("hint");
}  // namespace mp4type

// Parameter sets of a configuration record, in record order; each entry holds
// the bytes of one NAL unit (without length prefix).
struct ParameterSetList {
    std::vector<std::vector<uint8_t>> entries;

    uint16_t Count() const { return uint16_t(entries.size()); }
    bool Empty() const { return entries.empty(); }
    void Free() { entries.clear(); }
    bool operator==(const ParameterSetList&) const = default;
};

class qiv_mp4_Box {
public:
    qiv_mp4_Box(uint32_t size, uint32_t type) : size(size), type(type) {}
    virtual ~qiv_mp4_Box() = default;
    qiv_mp4_Box(const qiv_mp4_Box&) = delete;
    qiv_mp4_Box& operator=(const qiv_mp4_Box&) = delete;

    // Parses the box from its first header byte; `size` bytes are readable
    // there. False when the box's own fields do not fit or make no sense.
    virtual bool Parse(const uint8_t* data, uint32_t size) = 0;
    // The result of the box's own Parse, as its parent recorded it.
    virtual bool IsValid() const { return valid; }

    // The first child of that type, or null.
    const qiv_mp4_Box* FirstChild(uint32_t childType) const;
    template <typename T>
    const T* FirstChildAs(uint32_t childType) const {
        return static_cast<const T*>(FirstChild(childType));
    }

    uint32_t size;
    uint32_t type;
    std::vector<std::unique_ptr<qiv_mp4_Box>> children;
    bool valid = false;

protected:
    // Appends the child and parses it from `at` with its own size.
    qiv_mp4_Box* Adopt(std::unique_ptr<qiv_mp4_Box> child, const uint8_t* at);
    // Walks the child headers from `start`. Each header must fit and each child
    // must end inside the box; a size below 8 (including the 0 and 1 forms of
    // "to end of file" and "64-bit size") ends the walk. `visit` gets the type,
    // size and first byte of each child and returns false to stop. Returns true
    // when the walk ran out of room, false when a bad header or `visit` ended it.
    template <typename Visit>
    static bool WalkChildren(const uint8_t* data, uint32_t size, uint32_t start, Visit&& visit);
    // The usual container parse: known types become children, others are skipped.
    void ScanChildren(const uint8_t* data, uint32_t size, uint32_t start);
    // Entry lists ("stsd", "dref"): version, entry_count, then the entries,
    // each made by MakeChild.
    bool ParseEntryList(const uint8_t* data, uint32_t size, uint8_t& version, uint32_t& entryCount);
    // The child object of a known type at a scan position; null for other types.
    virtual std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize);
};

// Boxes that hold only children: each names the child types it builds, the
// scan is shared. Their Parse never fails; a damaged child is left out.
class qiv_container_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;
};

class qiv_moov_Box : public qiv_container_Box {
public:
    using qiv_container_Box::qiv_container_Box;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_trak_Box : public qiv_container_Box {
public:
    using qiv_container_Box::qiv_container_Box;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_mdia_Box : public qiv_container_Box {
public:
    using qiv_container_Box::qiv_container_Box;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_udta_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t*, uint32_t) override { return true; }
};

// The unity matrix of movie and track headers.
constexpr std::array<uint32_t, 9> kUnityMatrix = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

class qiv_mvhd_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint64_t timescale = 0;
    uint64_t duration = 0;
    uint16_t rateInteger = 0;
    uint16_t rateFraction = 0;
    uint8_t volume[2] = {0, 0};
    std::array<uint32_t, 9> matrix = kUnityMatrix;
    uint32_t nextTrackId = 0;
};

class qiv_tkhd_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint32_t trackId = 0;
    uint64_t duration = 0;
    uint16_t layer = 0;
    uint16_t alternateGroup = 0;
    uint8_t volume[2] = {0, 0};
    std::array<uint32_t, 9> matrix = kUnityMatrix;
    uint16_t widthInteger = 0;
    uint16_t widthFraction = 0;
    uint16_t heightInteger = 0;
    uint16_t heightFraction = 0;
};

class qiv_mdhd_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t timescale = 0;
    uint32_t duration = 0;
    uint8_t pad = 0;
    char language[3] = {0, 0, 0};
};

class qiv_hdlr_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint32_t handlerType = 0;  // as stored
    std::string name;
};

// Media information: knows its media kind from the media header child that
// precedes its sample table.
class qiv_minf_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint32_t handlerType = 0;  // as stored, 0 until a media header sets it
};

class qiv_vmhd_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint16_t graphicsMode = 0;
    std::string graphicsModeText;
    uint16_t opcolor[3] = {0, 0, 0};
};

class qiv_smhd_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint16_t balance = 0;
};

class qiv_dinf_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;
};

class qiv_dref_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint32_t entryCount = 0;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_urlEntry_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    std::string location;
};

class qiv_urnEntry_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    std::string name;
    std::string location;
};

// Sample table; its media kind comes from the enclosing "minf".
class qiv_stbl_Box : public qiv_container_Box {
public:
    qiv_stbl_Box(uint32_t size, uint32_t type, uint32_t handlerType)
        : qiv_container_Box(size, type), handlerType(handlerType) {}

    uint32_t handlerType;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_stsd_Box : public qiv_mp4_Box {
public:
    qiv_stsd_Box(uint32_t size, uint32_t type, uint32_t handlerType)
        : qiv_mp4_Box(size, type), handlerType(handlerType) {}
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint32_t entryCount = 0;
    uint32_t handlerType;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

// A full box of entry_count fixed-size entries behind its 16-byte head. A
// count whose entries do not fit the box leaves the table empty, count 0.
template <typename Entry, uint32_t Width, Entry (*ReadEntry)(const uint8_t*)>
class qiv_table_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override {
        if (size < 16) return false;
        version = data[8];
        entryCount = ReadBE32(data + 12);
        if (16 + uint64_t(entryCount) * Width > size) {
            entryCount = 0;
            return false;
        }
        entries.resize(entryCount);
        for (uint32_t i = 0; i < entryCount; ++i) entries[i] = ReadEntry(data + 16 + size_t(i) * Width);
        return true;
    }

    uint8_t version = 0;
    uint32_t entryCount = 0;
    std::vector<Entry> entries;
};

struct U32Pair {
    uint32_t first = 0;
    uint32_t second = 0;
};
inline U32Pair ReadU32Pair(const uint8_t* p) { return {ReadBE32(p), ReadBE32(p + 4)}; }

struct StscEntry {
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t sampleDescriptionIndex = 0;
};
inline StscEntry ReadStscEntry(const uint8_t* p) { return {ReadBE32(p), ReadBE32(p + 4), ReadBE32(p + 8)}; }

// (sample_count, sample_delta)
class qiv_stts_Box : public qiv_table_Box<U32Pair, 8, ReadU32Pair> {
public:
    using qiv_table_Box::qiv_table_Box;
};
// (sample_count, sample_offset)
class qiv_ctts_Box : public qiv_table_Box<U32Pair, 8, ReadU32Pair> {
public:
    using qiv_table_Box::qiv_table_Box;
};
// (shadowed_sample_number, sync_sample_number)
class qiv_stsh_Box : public qiv_table_Box<U32Pair, 8, ReadU32Pair> {
public:
    using qiv_table_Box::qiv_table_Box;
};
// sample_number of each sync sample
class qiv_stss_Box : public qiv_table_Box<uint32_t, 4, ReadBE32> {
public:
    using qiv_table_Box::qiv_table_Box;
};
class qiv_stsc_Box : public qiv_table_Box<StscEntry, 12, ReadStscEntry> {
public:
    using qiv_table_Box::qiv_table_Box;
};
// chunk_offset of each chunk
class qiv_stco_Box : public qiv_table_Box<uint32_t, 4, ReadBE32> {
public:
    using qiv_table_Box::qiv_table_Box;
};
class qiv_co64_Box : public qiv_table_Box<uint64_t, 8, ReadBE64> {
public:
    using qiv_table_Box::qiv_table_Box;
};

class qiv_stsz_Box : public qiv_mp4_Box {
public:
    static constexpr uint32_t kMaxEntrySize = 0xA00000;

    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t version = 0;
    uint32_t sampleSize = 0;
    uint32_t sampleCount = 0;
    std::vector<uint32_t> entrySizes;
};

class qiv_sampleEntry_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;

    uint16_t dataReferenceIndex = 0;
};

class qiv_videoSampleEntry_Box : public qiv_sampleEntry_Box {
public:
    static constexpr uint32_t kHeaderSize = 86;

    using qiv_sampleEntry_Box::qiv_sampleEntry_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t horizResolution[2] = {0, 0};
    uint16_t vertResolution[2] = {0, 0};
    uint16_t frameCount = 1;
    std::array<uint8_t, 32> compressorName{};
    uint16_t depth = 24;

protected:
    std::unique_ptr<qiv_mp4_Box> MakeChild(uint32_t childType, uint32_t childSize) override;
};

class qiv_audioSampleEntry_Box : public qiv_sampleEntry_Box {
public:
    using qiv_sampleEntry_Box::qiv_sampleEntry_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint16_t channelCount = 0;
    uint16_t sampleSizeBits = 0;
    uint16_t sampleRateInteger = 0;
    uint16_t sampleRateFraction = 0;
};

class qiv_hintSampleEntry_Box : public qiv_sampleEntry_Box {
public:
    using qiv_sampleEntry_Box::qiv_sampleEntry_Box;
    bool Parse(const uint8_t*, uint32_t) override { return true; }
};

class qiv_d263_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t*, uint32_t) override { return true; }

    uint32_t vendor = 0;
    uint8_t decoderVersion = 0;
    uint8_t level = 10;
    uint8_t profile = 0;
};

class qiv_avcC_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    uint8_t configurationVersion = 0;
    uint8_t avcProfileIndication = 0;
    uint8_t profileCompatibility = 0;
    uint8_t avcLevelIndication = 0;
    uint8_t lengthSizeMinusOne = 0;
    ParameterSetList sps;
    ParameterSetList pps;
};

class qiv_hvcC_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t* data, uint32_t size) override;

    ParameterSetList vps;
    ParameterSetList sps;
    ParameterSetList pps;
};

// Any other child of a video sample entry (and the one child of an audio entry).
class qiv_common_Box : public qiv_mp4_Box {
public:
    using qiv_mp4_Box::qiv_mp4_Box;
    bool Parse(const uint8_t*, uint32_t) override { return true; }
};
