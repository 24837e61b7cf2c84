/*
 * Parses an MP4 movie box tree from a buffer into typed box objects. A parent's MakeChild picks
 * the object type from a child's type and size, Adopt runs the child's Parse over its bytes and
 * records the result as valid, and WalkChildren reads the size-and-type headers one after another.
 * The media kind found in minf is handed to stbl and on to stsd, which chooses the sample entry
 * type from it. Fields are read big-endian at fixed offsets after the 8-byte box header, most
 * after a version byte at 8 and its flags.
 */
#include "media/mp4_boxes.h"

#include <algorithm>

#include "common/bytes.h"

using namespace mp4type;

namespace {

// Version and times of a movie or media header, which share one layout:
// creation, modification, timescale and duration, all 32-bit in version 0,
// all but the timescale 64-bit in version 1. Returns the position after them;
// 0 for another version or a box too short for its version.
struct HeaderTimes {
    uint8_t version = 0;
    uint64_t creation = 0;
    uint64_t modification = 0;
    // 32-bit in both versions.
    uint32_t timescale = 0;
    uint64_t duration = 0;
};

// Version 0 reads fields at 12, 16, 20 and 24 and returns 28; version 1 reads 64-bit times at 12
// and 20, the timescale at 28, the duration at 32, and returns 40.
uint32_t ReadHeaderTimes(const uint8_t* data, uint32_t size, HeaderTimes& t) {
    if (size < 12) return 0;
    t.version = data[8];
    if (t.version == 0 && size >= 28) {
        t.creation = ReadBE32(data + 12);
        t.modification = ReadBE32(data + 16);
        t.timescale = ReadBE32(data + 20);
        t.duration = ReadBE32(data + 24);
        return 28;
    }
    if (t.version == 1 && size >= 40) {
        t.creation = ReadBE64(data + 12);
        t.modification = ReadBE64(data + 20);
        t.timescale = ReadBE32(data + 28);
        t.duration = ReadBE64(data + 32);
        return 40;
    }
    return 0;
}

// One parameter set behind a 16-bit length at `pos`; false when the length
// field or the bytes leave the box, or the length is 0.
bool ReadParameterSet(const uint8_t* data, uint32_t size, uint32_t& pos, ParameterSetList& list) {
    // Sums in 64 bits so a position near the 32-bit limit cannot wrap.
    if (uint64_t(pos) + 2 > size) return false;
    const uint32_t length = ReadBE16(data + pos);
    if (length == 0 || uint64_t(pos) + 2 + length > size) return false;
    list.entries.emplace_back(data + pos + 2, data + pos + 2 + length);
    pos += 2 + length;
    return true;
}

}  // namespace

const qiv_mp4_Box* qiv_mp4_Box::FirstChild(uint32_t childType) const {
    // Only children MakeChild made are searched; the first in box order wins.
    for (const auto& c : children)
        if (c->type == childType) return c.get();
    return nullptr;
}

qiv_mp4_Box* qiv_mp4_Box::Adopt(std::unique_ptr<qiv_mp4_Box> child, const uint8_t* at) {
    // The child is kept even when its Parse fails; valid tells the two apart.
    child->valid = child->Parse(at, child->size);
    children.push_back(std::move(child));
    return children.back().get();
}

template <typename Visit>
bool qiv_mp4_Box::WalkChildren(const uint8_t* data, uint32_t size, uint32_t start, Visit&& visit) {
    // A 64-bit position keeps a + childSize from wrapping.
    uint64_t a = start;
    // A tail under 8 bytes is ignored and the walk still succeeds.
    while (a + 8 <= size) {
        const uint32_t childSize = ReadBE32(data + a);
        const uint32_t childType = ReadLE32(data + a + 4);
        // The 64-bit and to-end size forms fail here, as 1 and 0 are below 8; children met before
        // stay adopted.
        if (childSize < 8 || a + childSize > size) return false;
        // A visitor returning false stops the walk; ParseEntryList uses this to stop at its count.
        if (!visit(childType, childSize, data + a)) return false;
        a += childSize;
    }
    return true;
}

void qiv_mp4_Box::ScanChildren(const uint8_t* data, uint32_t size, uint32_t start) {
    WalkChildren(data, size, start, [&](uint32_t childType, uint32_t childSize, const uint8_t* at) {
        if (auto child = MakeChild(childType, childSize)) Adopt(std::move(child), at);
        return true;
    });
}

// By default a box makes no child objects.
std::unique_ptr<qiv_mp4_Box> qiv_mp4_Box::MakeChild(uint32_t, uint32_t) { return nullptr; }

// Every entry counts, object or not; the list is complete only when it met as
// many entries as it announced.
bool qiv_mp4_Box::ParseEntryList(const uint8_t* data, uint32_t size, uint8_t& version, uint32_t& entryCount) {
    // 16 bytes: the box header, version and flags, then the 32-bit entry count.
    if (size < 16) return false;
    version = data[8];
    entryCount = ReadBE32(data + 12);
    // A zero count is complete at once and no children are read.
    if (entryCount == 0) return true;
    uint32_t seen = 0;
    bool complete = false;
    WalkChildren(data, size, 16, [&](uint32_t childType, uint32_t childSize, const uint8_t* at) {
        if (auto child = MakeChild(childType, childSize)) Adopt(std::move(child), at);
        // Stops once the announced count is met, ignoring any bytes after; a count of 2 with one
        // child left returns false.
        complete = ++seen == entryCount;
        return !complete;
    });
    return complete;
}

// ---- containers ----

bool qiv_container_Box::Parse(const uint8_t* data, uint32_t size) {
    // A container is valid even when the walk stopped on a bad child.
    ScanChildren(data, size, 8);
    return true;
}

std::unique_ptr<qiv_mp4_Box> qiv_moov_Box::MakeChild(uint32_t t, uint32_t s) {
    if (t == kMvhd) return std::make_unique<qiv_mvhd_Box>(s, t);
    if (t == kTrak) return std::make_unique<qiv_trak_Box>(s, t);
    if (t == kUdta) return std::make_unique<qiv_udta_Box>(s, t);
    return nullptr;
}

std::unique_ptr<qiv_mp4_Box> qiv_trak_Box::MakeChild(uint32_t t, uint32_t s) {
    if (t == kTkhd) return std::make_unique<qiv_tkhd_Box>(s, t);
    if (t == kMdia) return std::make_unique<qiv_mdia_Box>(s, t);
    return nullptr;
}

std::unique_ptr<qiv_mp4_Box> qiv_mdia_Box::MakeChild(uint32_t t, uint32_t s) {
    if (t == kMdhd) return std::make_unique<qiv_mdhd_Box>(s, t);
    if (t == kHdlr) return std::make_unique<qiv_hdlr_Box>(s, t);
    if (t == kMinf) return std::make_unique<qiv_minf_Box>(s, t);
    return nullptr;
}

// The media kind is known only from the media header that comes before the
// sample table, so the children are handled in order here.
bool qiv_minf_Box::Parse(const uint8_t* data, uint32_t size) {
    // Walked in order: the stbl is given the kind set by a media header seen before it, and hmhd
    // sets the kind without an object.
    WalkChildren(data, size, 8, [&](uint32_t t, uint32_t s, const uint8_t* at) {
        if (t == kVmhd) {
            Adopt(std::make_unique<qiv_vmhd_Box>(s, t), at);
            handlerType = kVide;
        } else if (t == kSmhd) {
            Adopt(std::make_unique<qiv_smhd_Box>(s, t), at);
            handlerType = kSoun;
        } else if (t == kHmhd) {
            handlerType = kHint;
        } else if (t == kHdlr) {
            Adopt(std::make_unique<qiv_hdlr_Box>(s, t), at);
        } else if (t == kStbl) {
            // The sample table takes the kind known so far; a sample table before its media header
            // gets whatever handlerType held.
            Adopt(std::make_unique<qiv_stbl_Box>(s, t, handlerType), at);
        } else if (t == kDinf) {
            Adopt(std::make_unique<qiv_dinf_Box>(s, t), at);
        }
        return true;
    });
    return true;
}

std::unique_ptr<qiv_mp4_Box> qiv_stbl_Box::MakeChild(uint32_t t, uint32_t s) {
    // Types not listed get no object.
    switch (t) {
        case kStsd: return std::make_unique<qiv_stsd_Box>(s, t, handlerType);
        case kStts: return std::make_unique<qiv_stts_Box>(s, t);
        case kCtts: return std::make_unique<qiv_ctts_Box>(s, t);
        case kStss: return std::make_unique<qiv_stss_Box>(s, t);
        case kStsh: return std::make_unique<qiv_stsh_Box>(s, t);
        case kStsc: return std::make_unique<qiv_stsc_Box>(s, t);
        case kStco: return std::make_unique<qiv_stco_Box>(s, t);
        case kCo64: return std::make_unique<qiv_co64_Box>(s, t);
        case kStsz: return std::make_unique<qiv_stsz_Box>(s, t);
        default: return nullptr;
    }
}

// ---- headers ----

bool qiv_mvhd_Box::Parse(const uint8_t* data, uint32_t size) {
    HeaderTimes t;
    const uint32_t p = ReadHeaderTimes(data, size, t);
    // The version is stored even when the header does not read.
    version = t.version;
    if (p == 0) return false;
    creationTime = t.creation;
    modificationTime = t.modification;
    timescale = t.timescale;
    duration = t.duration;
    // After the times: rate at p, volume at p + 4, the matrix from p + 16, the next track id at p
    // + 76, 80 bytes in all.
    if (p + 80 > size) return false;
    rateInteger = ReadBE16(data + p);
    rateFraction = ReadBE16(data + p + 2);
    volume[0] = data[p + 4];
    volume[1] = data[p + 5];
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = ReadBE32(data + p + 16 + 4 * i);
    nextTrackId = ReadBE32(data + p + 76);
    return true;
}

bool qiv_tkhd_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 12) return false;
    version = data[8];
    uint32_t p;
    // Version 0: times at 12 and 16, the track id at 20, the duration at 28 after a reserved word;
    // version 1 widens times and duration to 64 bits.
    if (version == 0) {
        if (size < 32) return false;
        creationTime = ReadBE32(data + 12);
        modificationTime = ReadBE32(data + 16);
        trackId = ReadBE32(data + 20);
        duration = ReadBE32(data + 28);
        p = 32;
    } else if (version == 1) {
        if (size < 44) return false;
        creationTime = ReadBE64(data + 12);
        modificationTime = ReadBE64(data + 20);
        trackId = ReadBE32(data + 28);
        duration = ReadBE64(data + 36);
        p = 44;
    } else {
        return false;
    }
    // After the times: layer at p + 8, alternate group at p + 10, volume at p + 12, the matrix
    // from p + 16, width and height as 16.16 values at p + 52 and p + 56.
    if (p + 60 > size) return false;
    layer = ReadBE16(data + p + 8);
    alternateGroup = ReadBE16(data + p + 10);
    volume[0] = data[p + 12];
    volume[1] = data[p + 13];
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = ReadBE32(data + p + 16 + 4 * i);
    widthInteger = ReadBE16(data + p + 52);
    widthFraction = ReadBE16(data + p + 54);
    heightInteger = ReadBE16(data + p + 56);
    heightFraction = ReadBE16(data + p + 58);
    return true;
}

bool qiv_mdhd_Box::Parse(const uint8_t* data, uint32_t size) {
    HeaderTimes t;
    const uint32_t p = ReadHeaderTimes(data, size, t);
    version = t.version;
    if (p == 0) return false;
    timescale = t.timescale;
    if (version == 0) {
        creationTime = uint32_t(t.creation);
        modificationTime = uint32_t(t.modification);
        duration = uint32_t(t.duration);
    }
    // The language is optional; without it the box is still valid and the language keeps its
    // default.
    if (p + 4 <= size) {
        // Three 5-bit letters, each plus 0x60: 0x55C4 gives 21, 14 and 4, read as "und".
        const uint16_t v = ReadBE16(data + p);
        pad = uint8_t(v >> 15);
        language[0] = char(((v >> 10) & 0x1F) + 0x60);
        language[1] = char(((v >> 5) & 0x1F) + 0x60);
        language[2] = char((v & 0x1F) + 0x60);
    }
    return true;
}

bool qiv_hdlr_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 32) return false;
    version = data[8];
    // The handler type sits at 16, after the version, flags and a 32-bit field at 12.
    handlerType = ReadLE32(data + 16);
    if (size > 34) {
        // A length byte at 32 and the name bytes from 33, the length cut to the box: in a 40-byte
        // box a length of 20 gives 7 bytes.
        uint32_t length = data[32];
        if (length > size - 33) length = size - 33;
        name.assign(reinterpret_cast<const char*>(data + 33), length);
    }
    return true;
}

bool qiv_vmhd_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 20) return false;
    version = data[8];
    graphicsMode = ReadBE16(data + 12);
    // Only graphics mode 0 has a description here; any other value is called undefined.
    graphicsModeText = graphicsMode == 0 ? "copy over the existing image" : "undefined graphics mode";
    for (int i = 0; i < 3; ++i) opcolor[i] = ReadBE16(data + 14 + 2 * i);
    return true;
}

bool qiv_smhd_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 16) return false;
    version = data[8];
    balance = ReadBE16(data + 12);
    return true;
}

// ---- data references ----

bool qiv_dinf_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 16) return false;
    // Only the first child, at 8, is looked at, and only a dref becomes an object.
    const uint32_t childSize = ReadBE32(data + 8);
    // The 64-bit sum cannot wrap for a size near the 32-bit limit.
    if (childSize < 8 || uint64_t(childSize) + 8 > size) return false;
    const uint32_t childType = ReadLE32(data + 12);
    if (childType == kDref) Adopt(std::make_unique<qiv_dref_Box>(childSize, childType), data + 8);
    return true;
}

// Entries are counted by ParseEntryList; only url and urn entries get objects.
bool qiv_dref_Box::Parse(const uint8_t* data, uint32_t size) { return ParseEntryList(data, size, version, entryCount); }

std::unique_ptr<qiv_mp4_Box> qiv_dref_Box::MakeChild(uint32_t t, uint32_t s) {
    if (t == kUrl) return std::make_unique<qiv_urlEntry_Box>(s, t);
    if (t == kUrn) return std::make_unique<qiv_urnEntry_Box>(s, t);
    return nullptr;
}

// Only the version is read; the rest of the entry is not parsed.
bool qiv_urlEntry_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 12) return false;
    version = data[8];
    return true;
}

bool qiv_urnEntry_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 12) return false;
    version = data[8];
    return true;
}

// ---- sample table ----

bool qiv_stsd_Box::Parse(const uint8_t* data, uint32_t size) { return ParseEntryList(data, size, version, entryCount); }

// The entry class follows the media kind; other kinds get no objects.
std::unique_ptr<qiv_mp4_Box> qiv_stsd_Box::MakeChild(uint32_t t, uint32_t s) {
    // An entry of another kind is still counted toward the entry count but gets no object.
    if (handlerType == kVide) return std::make_unique<qiv_videoSampleEntry_Box>(s, t);
    if (handlerType == kSoun) return std::make_unique<qiv_audioSampleEntry_Box>(s, t);
    if (handlerType == kHint) return std::make_unique<qiv_hintSampleEntry_Box>(s, t);
    return nullptr;
}

bool qiv_stsz_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 20) return false;
    version = data[8];
    sampleSize = ReadBE32(data + 12);
    sampleCount = ReadBE32(data + 16);
    // A nonzero sampleSize is every sample's size and no table follows.
    if (sampleSize != 0) return true;
    // The product is taken in 64 bits so a count like 0x40000000 cannot wrap to a small size.
    if (uint64_t(20) + uint64_t(sampleCount) * 4 > size) {
        sampleSize = sampleCount = 0;
        return false;
    }
    entrySizes.resize(sampleCount);
    for (uint32_t i = 0; i < sampleCount; ++i) {
        entrySizes[i] = ReadBE32(data + 20 + 4 * size_t(i));
        // One oversized entry clears the whole table, leaving no partial list.
        if (entrySizes[i] > kMaxEntrySize) {
            sampleSize = sampleCount = 0;
            entrySizes.clear();
            return false;
        }
    }
    return true;
}

// ---- sample entries ----

bool qiv_videoSampleEntry_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < kHeaderSize) return false;
    // Data reference index at 14, width and height at 32 and 34, resolutions as 16.16 from 36,
    // frame count at 48, compressor name from 50, depth at 82; child boxes follow kHeaderSize.
    dataReferenceIndex = ReadBE16(data + 14);
    width = ReadBE16(data + 32);
    height = ReadBE16(data + 34);
    horizResolution[0] = ReadBE16(data + 36);
    horizResolution[1] = ReadBE16(data + 38);
    vertResolution[0] = ReadBE16(data + 40);
    vertResolution[1] = ReadBE16(data + 42);
    frameCount = ReadBE16(data + 48);
    std::copy_n(data + 50, compressorName.size(), compressorName.begin());
    depth = ReadBE16(data + 82);
    ScanChildren(data, size, kHeaderSize);
    return true;
}

std::unique_ptr<qiv_mp4_Box> qiv_videoSampleEntry_Box::MakeChild(uint32_t t, uint32_t s) {
    if (t == kD263) return std::make_unique<qiv_d263_Box>(s, t);
    if (t == kAvcC) return std::make_unique<qiv_avcC_Box>(s, t);
    if (t == kHvcC) return std::make_unique<qiv_hvcC_Box>(s, t);
    // Any other child type still gets a generic object, so every child of a video entry is kept.
    return std::make_unique<qiv_common_Box>(s, t);
}

bool qiv_audioSampleEntry_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size < 36) return false;
    // Data reference index at 14, channels at 24, sample size at 26, sample rate as 16.16 at 32.
    dataReferenceIndex = ReadBE16(data + 14);
    channelCount = ReadBE16(data + 24);
    sampleSizeBits = ReadBE16(data + 26);
    sampleRateInteger = ReadBE16(data + 32);
    sampleRateFraction = ReadBE16(data + 34);
    // Only one child, at 36, is read, and only when more than a header's worth of bytes follows.
    if (size > 44) {
        const uint32_t childSize = ReadBE32(data + 36);
        if (childSize < 8 || uint64_t(childSize) + 36 > size) return false;
        Adopt(std::make_unique<qiv_common_Box>(childSize, ReadLE32(data + 40)), data + 36);
    }
    return true;
}

// ---- codec configuration ----

// Both lists or neither.
bool qiv_avcC_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size <= 15) return false;
    configurationVersion = data[8];
    avcProfileIndication = data[9];
    profileCompatibility = data[10];
    avcLevelIndication = data[11];
    // The unit length size less one is in the low two bits of 12, the SPS count in the low five of
    // 13.
    lengthSizeMinusOne = data[12] & 3;
    auto fail = [&] {
        sps.Free();
        pps.Free();
        return false;
    };
    const uint32_t spsCount = data[13] & 0x1F;
    if (spsCount == 0) return fail();
    uint32_t pos = 14;
    for (uint32_t i = 0; i < spsCount; ++i)
        if (!ReadParameterSet(data, size, pos, sps)) return fail();
    // The PPS count byte must lie inside the box.
    if (pos >= size) return fail();
    const uint32_t ppsCount = data[pos++];
    if (ppsCount == 0) return fail();
    for (uint32_t i = 0; i < ppsCount; ++i)
        if (!ReadParameterSet(data, size, pos, pps)) return fail();
    return true;
}

// The first three arrays, all or nothing, taken as VPS, SPS and PPS.
bool qiv_hvcC_Box::Parse(const uint8_t* data, uint32_t size) {
    if (size <= 35) return false;
    auto fail = [&] {
        vps.Free();
        sps.Free();
        pps.Free();
        return false;
    };
    // The arrays begin at 31, after the fixed record fields; each opens with a type byte, skipped
    // here, and a 16-bit count, so arrays are taken by position, not type.
    uint32_t pos = 31;
    for (ParameterSetList* list : {&vps, &sps, &pps}) {
        if (uint64_t(pos) + 3 > size) return fail();
        const uint32_t count = ReadBE16(data + pos + 1);
        // An empty array fails the whole record, as in avcC.
        if (count == 0) return fail();
        pos += 3;
        for (uint32_t i = 0; i < count; ++i)
            if (!ReadParameterSet(data, size, pos, *list)) return fail();
    }
    return true;
}
