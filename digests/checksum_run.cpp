/*
 * Runs the switched-on checksums over one file and formats their log lines. ChecksumRun keeps one
 * state per algorithm and feeds only those whose flag byte is 1, either all at once or lane by
 * lane. FeedChecksumRun reads the file once into a BlockRing of eight blocks and starts one thread
 * per lane; each thread consumes every block in order. The threads are joined before the result is
 * returned. Call FinalLines only after feeding is complete.
 */
#include "digests/checksum_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

// Index i is switch i; this order must match ChecksumSwitch and kLineLabels.
const std::array<const char*, kChecksumCount> kChecksumFlagNames = {
    "CRC16", "CRC16-CCITT", "CRC32", "FCS16", "FCS32", "GHASH32-3", "GHASH32-5", "GOSTHASH", "HAVAL-5-256",
    "MD2",   "MD4",         "MD5",   "SHA1",  "SHA256", "SHA384",   "SHA512",    "TIGER"};

namespace {

// Switch positions, in the order of the checksum switches.
enum ChecksumSwitch {
    // These values index on_, kLineLabels and the flags array, so their order is the switch order.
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

// The reader can run at most this many blocks ahead of the slowest lane, so memory is eight times
// checksumReadBlock (8 MiB by default).
constexpr size_t kBlocksInFlight = 8;

std::string Printf(const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// Two upper-case hex digits per byte: bytes 0x0A, 0xFF give "MD5 : 0AFF".
std::string DigestLine(int which, const uint8_t* digest, int length) {
    std::string line = std::string(kLineLabels[which]) + " : ";
    for (int i = 0; i < length; ++i) line += Printf("%02X", digest[i]);
    return line;
}

}  // namespace

ChecksumRun::ChecksumRun(const std::array<uint8_t, kChecksumCount>& flags) {
    // Any other byte, such as 2 or 255, leaves the switch off.
    for (int i = 0; i < kChecksumCount; ++i) on_[i] = flags[i] == 1;
    // sha384_ is a CSHA512 whose constructor starts SHA-512, so it must be restarted as SHA-384
    // before any bytes reach it.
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
    // One state holds both GHASH accumulators, so it is fed once even when both switches are on.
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

// GHASH32-5 maps to the kGHash3 lane and is dropped when GHASH32-3 is also on. Both on gives lane
// 5 once; only -5 on also gives lane 5. This way ghash_ is never fed twice.
std::vector<int> ChecksumRun::Lanes() const {
    std::vector<int> lanes;
    for (int i = 0; i < kChecksumCount; ++i)
        if (on_[i] && !(i == kGHash5 && on_[kGHash3])) lanes.push_back(i == kGHash5 ? kGHash3 : i);
    return lanes;
}

// Each lane touches only its own state, so lanes on separate threads share no data. kGHash5 is
// never produced by Lanes and falls through to the default.
void ChecksumRun::Update(int lane, const uint8_t* data, uint32_t n) {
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

// Only the library-backed digests can refuse a step; the hand-written ones have no failure state.
bool ChecksumRun::LibrariesOk() const {
    const CLibraryDigest* digests[] = {&gost_, &md4_, &md5_, &sha1_, &sha256_, &sha384_, &sha512_, &tiger_};
    const int switches[] = {kGost, kMd4, kMd5, kSha1, kSha256, kSha384, kSha512, kTiger};
    for (size_t i = 0; i < std::size(switches); ++i)
        if (on_[switches[i]] && !digests[i]->Ok()) return false;
    return true;
}

std::vector<std::string> ChecksumRun::FinalLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < kChecksumCount; ++i)
        if (on_[i]) lines.push_back(FinalLine(i));
    return lines;
}

std::string ChecksumRun::FinalLine(int which) {
    const std::string label = std::string(kLineLabels[which]) + " : ";
    // Large enough for the largest digest, SHA-512.
    uint8_t d[64];
    switch (which) {
    case kCrc16: return label + Printf("%04X", crc16_.Final());
    case kCrc16Ccitt: return label + Printf("%04X", crc16Ccitt_.Final());
    case kCrc32: return label + Printf("%08X", crc32_.Final());
    case kFcs16: return label + Printf("%04X", fcs16_.Final());
    case kFcs32: return label + Printf("%08X", fcs32_.Final());
    case kGHash3:
    case kGHash5: {
        // Zeroed so the text is terminated even if Text writes nothing.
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

namespace {

// Blocks of the file in a ring: the reader fills a block, every lane reads it,
// and the block is refilled once the last lane is done with it.
class BlockRing {
public:
    // pending_ starts at zero, so every slot starts free; next_ holds one block counter per lane,
    // each starting at 0.
    BlockRing(size_t lanes, size_t blocks, int64_t blockSize)
        : buffers_(blocks), sizes_(blocks), pending_(blocks), next_(lanes) {
        for (auto& b : buffers_) b.resize(size_t(blockSize));
    }

    // Reader: the next block to fill, once every lane is done with it; null after Abort.
    uint8_t* Free() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Block k uses slot k % 8, so block 9 reuses slot 1 and waits until every lane has called
        // Done on block 1.
        const size_t slot = published_ % buffers_.size();
        drained_.wait(lock, [&] { return aborted_ || pending_[slot] == 0; });
        return aborted_ ? nullptr : buffers_[slot].data();
    }
    void Publish(uint32_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t slot = published_ % buffers_.size();
            sizes_[slot] = n;
            // Every lane must release this block before the reader may refill it. With no lanes
            // the count is 0 and the slot is free at once.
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
        // After Finish a lane still returns the blocks it has not read; only when it has caught up
        // does Next return false.
        filled_.wait(lock, [&] { return aborted_ || finished_ || next_[lane] < published_; });
        if (aborted_ || next_[lane] >= published_) return false;
        const size_t slot = next_[lane] % buffers_.size();
        data = buffers_[slot].data();
        n = sizes_[slot];
        return true;
    }
    void Done(size_t lane) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must follow every successful Next. The last lane to release a slot wakes the reader;
        // notify_one suffices because only the reader waits on drained_.
        const size_t slot = next_[lane]++ % buffers_.size();
        if (--pending_[slot] == 0) drained_.notify_one();
    }

private:
    void End(bool abort) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            // Once aborted, a later Finish does not undo it.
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

}  // namespace

ChecksumReadResult FeedChecksumRun(platform::TaskFile& file, int64_t length, ChecksumRun& run,
                                   const std::function<bool()>& stopRequested) {
    if (length < 0) return ChecksumReadResult::kFailed;
    const std::vector<int> lanes = run.Lanes();
    // The floor of 1 keeps the loop advancing if a test sets the block size to 0 or less.
    const int64_t blockSize = std::max<int64_t>(checksumReadBlock, 1);
    BlockRing ring(lanes.size(), kBlocksInFlight, blockSize);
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
    ChecksumReadResult result = ChecksumReadResult::kDone;
    for (int64_t pos = 0; pos < length;) {
        if (stopRequested && stopRequested()) {
            result = ChecksumReadResult::kStopped;
            break;
        }
        uint8_t* block = ring.Free();
        // Reads length 2.5 MiB with 1 MiB blocks as 1, 1 and 0.5 MiB. Length 0 reads nothing, and
        // the lanes end on Finish.
        const int64_t n = std::min(length - pos, blockSize);
        // Seeks before every block, so each read starts at pos whatever the file position was
        // before.
        if (!block || !file.Seek(pos) || file.Read(block, n) != n) {
            result = ChecksumReadResult::kFailed;
            break;
        }
        ring.Publish(uint32_t(n));
        pos += n;
    }
    // Either call ends the lanes' Next loops, so the join below cannot hang.
    if (result == ChecksumReadResult::kDone)
        ring.Finish();
    else
        ring.Abort();
    for (auto& t : threads) t.join();
    // Checked only after the join, since the lanes finish updating the states only then.
    if (result == ChecksumReadResult::kDone && !run.LibrariesOk()) result = ChecksumReadResult::kFailed;
    return result;
}
