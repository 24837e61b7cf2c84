#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "digests/checksum_algorithms.h"
#include "platform/task_file.h"

constexpr int kChecksumCount = 17;

// Captions of the checksum switches on the settings pages, in switch order.
extern const std::array<const char*, kChecksumCount> kChecksumFlagNames;

// The switched-on algorithms of one checksum run over one file, and their log
// lines ("CRC16 : %04X", "MD5 : " and the hex digits, ...). A switch is on only
// when its byte is exactly 1.
class ChecksumRun {
public:
    explicit ChecksumRun(const std::array<uint8_t, kChecksumCount>& flags);

    bool Any() const;
    // Feeds the bytes to every switched-on algorithm, in switch order.
    void Update(const uint8_t* data, uint32_t n);
    // The switched-on algorithms as lanes that can be fed each on its own thread
    // (GHASH32-3 and -5 share one), and the feed of one lane.
    std::vector<int> Lanes() const;
    void Update(int lane, const uint8_t* data, uint32_t n);
    // False once a digest library refused a step: its value would not be the file's.
    bool LibrariesOk() const;
    // The lines of the switched-on algorithms, in switch order; finishes the states.
    std::vector<std::string> FinalLines();

private:
    std::string FinalLine(int which);

    std::array<bool, kChecksumCount> on_{};
    CCrc16 crc16_;
    CCrc16Ccitt crc16Ccitt_;
    CCrc32 crc32_;
    CFcs16 fcs16_;
    CFcs32 fcs32_;
    CGHash ghash_;
    CGOSTHash gost_;
    CHaval haval_;
    CMD2 md2_;
    CMD4 md4_;
    CMD5 md5_;
    CSHA1 sha1_;
    CSHA256 sha256_;
    CSHA512 sha384_;
    CSHA512 sha512_;
    CTiger tiger_;
};

enum class ChecksumReadResult { kDone, kStopped, kFailed };

// Feeds the first length bytes of the file to the run in blocks of
// checksumReadBlock, asking stopRequested before each block. The file is read
// once; each lane runs on its own thread over the same blocks, so the run takes
// about as long as its slowest algorithm. A failed or short read fails the run:
// hashing bytes that were not read would log values of a file that does not
// exist; so does a digest library that refused a step.
ChecksumReadResult FeedChecksumRun(platform::TaskFile& file, int64_t length, ChecksumRun& run,
                                   const std::function<bool()>& stopRequested);
// Bytes FeedChecksumRun reads at a time (tests shorten it).
inline int64_t checksumReadBlock = 1048576;
