// Checksums of an exported file: every switched-on algorithm over the whole
// file in one read pass, one log line each. The file is read once; each
// algorithm runs on its own thread over the same blocks, so the run takes about
// as long as its slowest algorithm.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "digests/checksum_algorithms.h"
#include "engine/task_engine.h"
#include "platform/task_file.h"

namespace {

// Switch positions, in the order of ScanSettings::checksumFlags.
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

constexpr size_t kBlocksInFlight = 8;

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

// The states of one run. A switch is on only when its byte is exactly 1.
class ChecksumRun {
public:
    explicit ChecksumRun(const std::array<uint8_t, kChecksumCount>& flags) {
        for (int i = 0; i < kChecksumCount; ++i) on_[i] = flags[i] == 1;
        sha384_.Init384();
    }

    bool Any() const {
        for (bool b : on_)
            if (b) return true;
        return false;
    }

    // The algorithms to feed, one lane each; GHASH32-3 and -5 share one state.
    std::vector<int> Lanes() const {
        std::vector<int> lanes;
        for (int i = 0; i < kChecksumCount; ++i)
            if (on_[i] && !(i == kGHash5 && on_[kGHash3])) lanes.push_back(i == kGHash5 ? kGHash3 : i);
        return lanes;
    }

    void Update(int lane, const uint8_t* data, uint32_t n) {
        switch (lane) {
        case kCrc16: crc16_.Update(data, n); break;
        case kCrc16Ccitt: crc16Ccitt_.Update(data, n); break;
        case kCrc32: crc32_.Update(data, n); break;
        case kFcs16: fcs16_.Update(data, n); break;
        case kFcs32: fcs32_.Update(data, n); break;
        case kGHash3: ghash_.Update(data, n); break;
        case kGost: gost_.Update(data, n); break;
        case kHaval: haval_.Update(data, n); break;
        case kMd2: md2_.Update(data, n); break;
        case kMd4: md4_.Update(data, n); break;
        case kMd5: md5_.Update(data, n); break;
        case kSha1: sha1_.Update(data, n); break;
        case kSha256: sha256_.Update(data, n); break;
        case kSha384: sha384_.Update(data, n); break;
        case kSha512: sha512_.Update(data, n); break;
        case kTiger: tiger_.Update(data, n); break;
        default: break;
        }
    }

    // Whether every library that computes a switched-on digest took every step.
    bool LibrariesOk() const {
        const CLibraryDigest* digests[] = {&gost_, &md4_, &md5_, &sha1_, &sha256_, &sha384_, &sha512_, &tiger_};
        const int switches[] = {kGost, kMd4, kMd5, kSha1, kSha256, kSha384, kSha512, kTiger};
        for (size_t i = 0; i < std::size(switches); ++i)
            if (on_[switches[i]] && !digests[i]->Ok()) return false;
        return true;
    }

    // The lines of the switched-on algorithms, in switch order; finishes the states.
    std::vector<std::string> FinalLines() {
        std::vector<std::string> lines;
        for (int i = 0; i < kChecksumCount; ++i)
            if (on_[i]) lines.push_back(FinalLine(i));
        return lines;
    }

private:
    std::string FinalLine(int which) {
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

enum class ReadResult { kDone, kStopped, kFailed };

// Blocks of the file in a ring: the reader fills a block, every lane reads it,
// and the block is refilled once the last lane is done with it.
class BlockRing {
public:
    BlockRing(size_t lanes, size_t blocks) : buffers_(blocks), sizes_(blocks), pending_(blocks), next_(lanes) {
        for (auto& b : buffers_) b.resize(size_t(std::max<int64_t>(checksumReadBlock, 1)));
    }

    // Reader: the next block to fill, once every lane is done with it; null after Abort.
    uint8_t* Free() {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t slot = published_ % buffers_.size();
        drained_.wait(lock, [&] { return aborted_ || pending_[slot] == 0; });
        return aborted_ ? nullptr : buffers_[slot].data();
    }
    void Publish(uint32_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t slot = published_ % buffers_.size();
            sizes_[slot] = n;
            pending_[slot] = next_.size();
            ++published_;
        }
        filled_.notify_all();
    }
    // No more blocks: after Finish the lanes drain what was published, after
    // Abort they stop at once.
    void Finish() { End(false); }
    void Abort() { End(true); }

    // Lane: the next block, false when there is none.
    bool Next(size_t lane, const uint8_t*& data, uint32_t& n) {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return aborted_ || finished_ || next_[lane] < published_; });
        if (aborted_ || next_[lane] >= published_) return false;
        const size_t slot = next_[lane] % buffers_.size();
        data = buffers_[slot].data();
        n = sizes_[slot];
        return true;
    }
    void Done(size_t lane) {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t slot = next_[lane]++ % buffers_.size();
        if (--pending_[slot] == 0) drained_.notify_one();
    }

private:
    void End(bool abort) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            aborted_ = aborted_ || abort;
        }
        filled_.notify_all();
        drained_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable drained_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<uint32_t> sizes_;
    std::vector<size_t> pending_;  // lanes yet to read each block
    std::vector<uint64_t> next_;   // next block of each lane
    uint64_t published_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
};

// Feeds the whole file to the run in blocks of checksumReadBlock, read once and hashed by one
// thread per lane. The stop flag is read before each block. A failed or short
// read fails the run: hashing bytes that were not read would log values of a
// file that does not exist.
ReadResult ReadAll(CTaskEngine& engine, platform::TaskFile& file, int64_t length, ChecksumRun& run) {
    const std::vector<int> lanes = run.Lanes();
    const int64_t blockSize = std::max<int64_t>(checksumReadBlock, 1);
    BlockRing ring(lanes.size(), kBlocksInFlight);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < lanes.size(); ++k)
        threads.emplace_back([&ring, &run, k, lane = lanes[k]] {
            const uint8_t* data = nullptr;
            uint32_t n = 0;
            while (ring.Next(k, data, n)) {
                run.Update(lane, data, n);
                ring.Done(k);
            }
        });
    ReadResult result = ReadResult::kDone;
    for (int64_t pos = 0; pos < length;) {
        if (engine.StopRequested()) {
            result = ReadResult::kStopped;
            break;
        }
        uint8_t* block = ring.Free();
        const int64_t n = std::min(length - pos, blockSize);
        if (!block || !file.Seek(pos) || file.Read(block, n) != n) {
            result = ReadResult::kFailed;
            break;
        }
        ring.Publish(uint32_t(n));
        pos += n;
    }
    if (result == ReadResult::kDone)
        ring.Finish();
    else
        ring.Abort();
    for (auto& t : threads) t.join();
    return result;
}

}  // namespace

void ComputeChecksums(CTaskEngine& engine, const std::string& path) {
    ChecksumRun run(engine.settings.checksumFlags);
    if (!run.Any()) return;
    platform::TaskFile file;
    if (!file.Open(path, platform::TaskFile::ModeRead)) return;
    // The length as opened bounds the read; a file that shrinks later fails the read.
    const int64_t length = file.Length();
    engine.LogLine("CheckSum ......");
    const ReadResult result = length < 0 ? ReadResult::kFailed : ReadAll(engine, file, length, run);
    file.Close();
    if (result == ReadResult::kFailed) {
        engine.LogLine("CheckSum failed, read error -> " + path);
        return;
    }
    if (result == ReadResult::kStopped) {
        engine.LogLine("CheckSum stopped");
        return;
    }
    std::vector<std::string> lines = run.FinalLines();
    // A library that refused a step (an algorithm its configuration disables)
    // leaves a value that is not the file's.
    if (!run.LibrariesOk()) {
        engine.LogLine("CheckSum failed, digest library error -> " + path);
        return;
    }
    for (const std::string& line : lines) engine.LogLine(line);
}
