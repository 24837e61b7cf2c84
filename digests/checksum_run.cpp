#include "digests/checksum_run.h"

#include <cstdio>

const std::array<const char*, kChecksumCount> kChecksumFlagNames = {
    "CRC16", "CRC16-CCITT", "CRC32", "FCS16", "FCS32", "GHASH32-3", "GHASH32-5", "GOSTHASH", "HAVAL-5-256",
    "MD2",   "MD4",         "MD5",   "SHA1",  "SHA256", "SHA384",   "SHA512",    "TIGER"};

namespace {

// Switch positions, in the order of the checksum switches.
enum ChecksumSwitch {
    kCrc16,
    kCrc16Ccitt,
    kCrc32,
    kFcs16,
    kFcs32,
    kGHash3,
    kGHash5,
    kGost,
    kHaval,
    kMd2,
    kMd4,
    kMd5,
    kSha1,
    kSha256,
    kSha384,
    kSha512,
    kTiger,
};

// Labels of the log lines (they differ from the settings page's captions).
constexpr std::array<const char*, kChecksumCount> kLineLabels = {
    "CRC16", "CRC16CCITT", "CRC32", "FCS16", "FCS32",  "GHASH32-3", "GHASH32-5", "GOSTHASH", "HAVAL5-256",
    "MD2",   "MD4",        "MD5",   "SHA1",  "SHA256", "SHA384",    "SHA512",    "TIGER"};

constexpr int64_t kReadBlock = 1048576;

std::string Printf(const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string DigestLine(int which, const uint8_t* digest, int length) {
    std::string line = std::string(kLineLabels[which]) + " : ";
    for (int i = 0; i < length; ++i) line += Printf("%02X", digest[i]);
    return line;
}

}  // namespace

ChecksumRun::ChecksumRun(const std::array<uint8_t, kChecksumCount>& flags) {
    for (int i = 0; i < kChecksumCount; ++i) on_[i] = flags[i] == 1;
    sha384_.Init384();
}

bool ChecksumRun::Any() const {
    for (bool b : on_)
        if (b) return true;
    return false;
}

void ChecksumRun::Update(const uint8_t* data, uint32_t n) {
    if (on_[kCrc16]) crc16_.Update(data, n);
    if (on_[kCrc16Ccitt]) crc16Ccitt_.Update(data, n);
    if (on_[kCrc32]) crc32_.Update(data, n);
    if (on_[kFcs16]) fcs16_.Update(data, n);
    if (on_[kFcs32]) fcs32_.Update(data, n);
    if (on_[kGHash3] || on_[kGHash5]) ghash_.Update(data, n);
    if (on_[kGost]) gost_.Update(data, n);
    if (on_[kHaval]) haval_.Update(data, n);
    if (on_[kMd2]) md2_.Update(data, n);
    if (on_[kMd4]) md4_.Update(data, n);
    if (on_[kMd5]) md5_.Update(data, n);
    if (on_[kSha1]) sha1_.Update(data, n);
    if (on_[kSha256]) sha256_.Update(data, n);
    if (on_[kSha384]) sha384_.Update(data, n);
    if (on_[kSha512]) sha512_.Update(data, n);
    if (on_[kTiger]) tiger_.Update(data, n);
}

std::vector<std::string> ChecksumRun::FinalLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < kChecksumCount; ++i)
        if (on_[i]) lines.push_back(FinalLine(i));
    return lines;
}

std::string ChecksumRun::FinalLine(int which) {
    const std::string label = std::string(kLineLabels[which]) + " : ";
    uint8_t d[64];
    switch (which) {
    case kCrc16: return label + Printf("%04X", crc16_.Final());
    case kCrc16Ccitt: return label + Printf("%04X", crc16Ccitt_.Final());
    case kCrc32: return label + Printf("%08X", crc32_.Final());
    case kFcs16: return label + Printf("%04X", fcs16_.Final());
    case kFcs32: return label + Printf("%08X", fcs32_.Final());
    case kGHash3:
    case kGHash5: {
        char text[9] = {};
        ghash_.Text(which == kGHash3 ? 3 : 5, text);
        return label + text;
    }
    case kGost: gost_.Final(d); return DigestLine(which, d, 32);
    case kHaval: haval_.Final(d); return DigestLine(which, d, 32);
    case kMd2: md2_.Final(d); return DigestLine(which, d, 16);
    case kMd4: md4_.Final(d); return DigestLine(which, d, 16);
    case kMd5: md5_.Final(d); return DigestLine(which, d, 16);
    case kSha1: sha1_.Final(d); return DigestLine(which, d, 20);
    case kSha256: sha256_.Final(d); return DigestLine(which, d, 32);
    case kSha384: sha384_.Final(d, 48); return DigestLine(which, d, 48);
    case kSha512: sha512_.Final(d, 64); return DigestLine(which, d, 64);
    default: {
        // Tiger is printed word by word, each from its most significant byte.
        tiger_.Final(d);
        uint8_t shown[24];
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < 8; ++i) shown[8 * w + i] = d[8 * w + 7 - i];
        return DigestLine(which, shown, 24);
    }
    }
}

ChecksumReadResult FeedChecksumRun(platform::TaskFile& file, int64_t length, ChecksumRun& run,
                                   const std::function<bool()>& stopRequested) {
    if (length < 0) return ChecksumReadResult::kFailed;
    std::vector<uint8_t> buffer(kReadBlock);
    for (int64_t pos = 0; pos < length;) {
        if (stopRequested && stopRequested()) return ChecksumReadResult::kStopped;
        const int64_t n = length - pos <= kReadBlock ? length - pos : kReadBlock;
        if (!file.Seek(pos) || file.Read(buffer.data(), n) != n) return ChecksumReadResult::kFailed;
        run.Update(buffer.data(), uint32_t(n));
        pos += n;
    }
    return ChecksumReadResult::kDone;
}
