#include "repair/engine/nal_units.h"

bool ReadNalFacts(NalCodec codec, const uint8_t* p, size_t size, NalFacts& out) {
    out = NalFacts{};
    if (codec == NalCodec::H264) {
        if (size < 2 || (p[0] & 0x80) != 0) return false;
        const uint8_t type = p[0] & 0x1F;
        const uint8_t refIdc = p[0] >> 5;
        if (type == 0 || ((type == 5 || type == 7 || type == 8) && refIdc == 0)) return false;
        out.type = type;
        out.vcl = type >= 1 && type <= 5;
        out.key = type == 5;
        // first_mb_in_slice is ue(v): 0 exactly when its first bit is set.
        out.firstSlice = (type == 1 || type == 2 || type == 5) && (p[1] & 0x80) != 0;
        out.auStart = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
        out.parameterSet = type == 7 || type == 8;
        return true;
    }
    if (size < 3 || (p[0] & 0x80) != 0) return false;
    const uint8_t type = (p[0] >> 1) & 0x3F;
    const uint8_t layer = uint8_t(((p[0] & 1) << 5) | (p[1] >> 3));
    const uint8_t tid = p[1] & 7;
    if (layer != 0 || tid == 0) return false;
    out.type = type;
    out.vcl = type < 32;
    out.key = type >= 16 && type <= 23;
    out.firstSlice = out.vcl && (p[2] & 0x80) != 0;
    out.auStart = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    out.parameterSet = type >= 32 && type <= 34;
    return true;
}

NalLayout::NalLayout(NalCodec codec) : codec_(codec) {
    if (codec == NalCodec::H264) {
        for (uint8_t t : {6, 7, 8, 9}) allowed_[t] = true;
    } else {
        for (uint8_t t : {32, 33, 34, 35, 39, 40}) allowed_[t] = true;
    }
}

bool NalLayout::Valid(const uint8_t* p, size_t size, NalFacts* facts) const {
    NalFacts f;
    if (!ReadNalFacts(codec_, p, size, f) || !allowed_[f.type]) return false;
    if (facts) *facts = f;
    return true;
}

std::vector<AnnexBNal> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<AnnexBNal> nals;
    size_t start = 0;
    bool open = false;
    size_t i = 0;
    auto close = [&](size_t end) {
        while (end > start && data[end - 1] == 0) --end;
        if (end > start) nals.push_back({start, end - start});
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (open) close(i);
            i += 3;
            start = i;
            open = true;
            continue;
        }
        // Skip quickly past bytes that cannot start a code.
        i += data[i + 2] > 1 ? 3 : 1;
    }
    if (open) close(size);
    return nals;
}
