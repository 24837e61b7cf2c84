#include "repair/engine/repair_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "camera/mp4/mp4_reader.h"
#include "common/bytes.h"
#include "platform/task_file.h"
#include "qivmp4code/qivmp4code.h"
#include "repair/engine/engine_state.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRed = 255;
constexpr int64_t kMiB = 1 << 20;
// Reference samples read to learn the stream's unit types.
constexpr size_t kLearnSamples = 500;
constexpr uint32_t kCodecTimeScale = 90000;
constexpr uint32_t kCodecFrameDuration = 3600;  // 25 frames a second

// A whole input file mapped read-only.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st{};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
        size_ = size_t(st.st_size);
        opened_ = true;
        if (size_ == 0) return;
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (m == MAP_FAILED) {
            opened_ = false;
            size_ = 0;
            return;
        }
        data_ = static_cast<const uint8_t*>(m);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    int fd_ = -1;
    bool opened_ = false;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct TopBoxPlace {
    size_t offset = 0;
    size_t header = 0;
    size_t size = 0;  // clipped to the file
    bool clipped = false;
};

// Walks the top-level boxes; false when a box header does not read well
// before the box of `type` is found.
bool FindTopLevelBox(const uint8_t* d, size_t n, uint32_t type, TopBoxPlace& out) {
    size_t at = 0;
    while (n - at >= 8) {
        uint64_t size = ReadBE32(d + at);
        size_t header = 8;
        if (size == 1) {
            if (n - at < 16) return false;
            size = ReadBE64(d + at + 8);
            header = 16;
        } else if (size == 0) {
            size = n - at;
        }
        if (size < header) return false;
        const bool clipped = size > n - at;
        if (ReadLE32(d + at + 4) == type) {
            out = {at, header, clipped ? n - at : size_t(size), clipped};
            return true;
        }
        if (clipped) return false;
        at += size_t(size);
    }
    return false;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

class Reporter {
public:
    explicit Reporter(CRepairJob& job) : job_(job) {}
    void Log(const std::string& text, uint32_t colour = 0) {
        auto& r = job_.Progress;
        r.Kind = kProgressLog;
        r.Text = text;
        r.Colour = colour;
        Send();
    }
    void Range(uint8_t kind, int64_t bytes) {
        auto& r = job_.Progress;
        r.Kind = kind;
        r.Range = (bytes + kMiB - 1) / kMiB;
        Send();
    }
    void Bytes(int64_t fileBytes, int64_t jobBytes, int64_t fileIndex) {
        auto& r = job_.Progress;
        r.Kind = kProgressBytes;
        r.FileBytes = fileBytes;
        r.JobBytes = jobBytes;
        r.FileIndex = fileIndex;
        Send();
    }
    void Step(const std::string& name) {
        if (job_.FrameWindow) job_.FrameWindow->BeginStep(name);
    }

private:
    void Send() {
        if (job_.FrameWindow) job_.FrameWindow->Progress(job_.Progress);
    }
    CRepairJob& job_;
};

bool Stopped(const CRepairJob& job) { return job.StopFlag.load(std::memory_order_relaxed) != 0; }

// The MP4 written for one input; created at its first sample so an input
// that yields nothing leaves no file behind.
class OutputMovie {
public:
    OutputMovie(std::string path, const RepairEngineState& s) : path_(std::move(path)), s_(s) {}
    ~OutputMovie() {
        if (file_) {
            MP4Close(file_, 0);
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    bool Write(const std::vector<uint8_t>& sample, bool key) {
        if (!file_ && !Open()) return false;
        if (!MP4WriteSample(file_, track_, sample.data(), uint32_t(sample.size()), kQivMp4FixedDuration, 0, key))
            return false;
        ++samples_;
        return true;
    }
    // True when the file is complete; a failed file is removed.
    bool Close() {
        if (!file_) return false;
        const bool ok = MP4Close(file_, 0);
        file_ = nullptr;
        if (!ok) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        return ok;
    }
    uint64_t samples() const { return samples_; }
    bool failed() const { return failedOpen_; }

private:
    bool Open() {
        if (failedOpen_) return false;
        failedOpen_ = true;
        file_ = MP4Create(path_.c_str(), 0);
        if (!file_) return false;
        MP4SetTimeScale(file_, s_.timeScale);
        const auto& sets = s_.parameterSets;
        const uint16_t w = uint16_t(std::min<uint32_t>(s_.width, 0xFFFF));
        const uint16_t h = uint16_t(std::min<uint32_t>(s_.height, 0xFFFF));
        bool ok = true;
        if (s_.codec == kMp4CodecH264) {
            const auto& sps = sets[0].entries.front();
            const bool full = sps.size() >= 4;
            track_ = MP4AddH264VideoTrack(file_, s_.timeScale, s_.sampleDuration, w, h, full ? sps[1] : 0x42,
                                          full ? sps[2] : 0, full ? sps[3] : 0x1E, 3);
            for (const auto& e : sets[0].entries) ok = ok && Add(MP4AddH264SequenceParameterSet, e);
            for (const auto& e : sets[1].entries) ok = ok && Add(MP4AddH264PictureParameterSet, e);
        } else {
            track_ = MP4AddH265VideoTrack(file_, s_.timeScale, s_.sampleDuration, w, h, 0);
            for (const auto& e : sets[0].entries) ok = ok && Add(MP4AddH265VideoParameterSet, e);
            for (const auto& e : sets[1].entries) ok = ok && Add(MP4AddH265SequenceParameterSet, e);
            for (const auto& e : sets[2].entries) ok = ok && Add(MP4AddH265PictureParameterSet, e);
        }
        if (track_ == 0 || !ok) return false;
        failedOpen_ = false;
        return true;
    }
    template <class F>
    bool Add(F add, const std::vector<uint8_t>& set) {
        return set.size() <= 0xFFFF && add(file_, track_, set.data(), uint16_t(set.size()));
    }

    std::string path_;
    const RepairEngineState& s_;
    QivMp4Handle file_ = nullptr;
    QivMp4Track track_ = 0;
    uint64_t samples_ = 0;
    bool failedOpen_ = false;
};

// Groups units into frames and writes them from the first key frame on.
class FrameWriter {
public:
    FrameWriter(const std::string& outPath, const RepairEngineState& s, std::vector<uint8_t>& buffer)
        : outPath_(outPath), out_(outPath, s), au_(buffer) {
        au_.clear();
    }
    ~FrameWriter() { au_.clear(); }
    bool failed() const { return writeFailed_; }
    void Add(const NalFacts& f, const uint8_t* nal, uint32_t len) {
        if (cutter_.Starts(f)) Flush();
        uint8_t prefix[4];
        WriteBE32(prefix, len);
        au_.insert(au_.end(), prefix, prefix + 4);
        au_.insert(au_.end(), nal, nal + len);
        cutter_.Add(f);
    }
    void Flush() {
        if (cutter_.HasVcl() && !writeFailed_) {
            seenKey_ = seenKey_ || cutter_.Key();
            if (!seenKey_)
                ++leading_;
            else if (!out_.Write(au_, cutter_.Key()))
                writeFailed_ = true;
        }
        au_.clear();
        cutter_.Clear();
    }
    // Closes the output and logs the outcome: 1 written, 0 nothing or failed,
    // -1 stopped. `verb` names what was done ("recovered", "packed").
    int Finish(Reporter& rep, const std::string& path, bool stopped, const char* verb, const char* done) {
        if (!stopped) Flush();
        au_.clear();
        if (leading_ > 0)
            rep.Log(Format("%s: %" PRIu64 " frames before the first key frame dropped", path.c_str(), leading_));
        const int partial = stopped ? -1 : 0;
        if (writeFailed_ || out_.failed()) {
            rep.Log("Cannot write " + outPath_, kRed);
            return partial;
        }
        const uint64_t samples = out_.samples();
        if (samples == 0) {
            rep.Log(Format("%s: no video frame %s, no file written", path.c_str(), verb), kRed);
            return partial;
        }
        if (!out_.Close()) {
            rep.Log("Cannot complete " + outPath_, kRed);
            return partial;
        }
        if (stopped) {
            rep.Log(Format("Stopped: %s holds the %" PRIu64 " frames %s so far", outPath_.c_str(), samples, verb),
                    kRed);
            return -1;
        }
        rep.Log(Format("%s %s -> %s (%" PRIu64 " frames)", done, path.c_str(), outPath_.c_str(), samples));
        return 1;
    }

private:
    std::string outPath_;
    OutputMovie out_;
    AccessUnitCutter cutter_;
    std::vector<uint8_t>& au_;
    bool seenKey_ = false;
    bool writeFailed_ = false;
    uint64_t leading_ = 0;
};

std::string OutputFolder(const CRepairJob& job, const std::string& input) {
    if (!job.TargetPath.empty()) return job.TargetPath;
    const auto parent = fs::path(input).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool LoadReference(const std::string& path, CRepairJob& job, RepairEngineState& s, Reporter& rep) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Reference file cannot be opened: " + path, kRed);
        return false;
    }
    TopBoxPlace moov;
    if (!FindTopLevelBox(file.data(), file.size(), mp4type::kMoov, moov) || moov.clipped ||
        moov.size > size_t(INT32_MAX)) {
        rep.Log("Reference file has no complete movie header: " + path, kRed);
        return false;
    }
    CMp4Reader reader;
    if (reader.ParseMoov(file.data() + moov.offset, int(moov.size), int64_t(file.size())) != 0 ||
        (reader.streamInfo.codec != kMp4CodecH264 && reader.streamInfo.codec != kMp4CodecH265)) {
        rep.Log("Reference file has no H.264 or H.265 video track: " + path, kRed);
        return false;
    }
    const StreamInfo& info = reader.streamInfo;
    s.codec = info.codec;
    s.layout = NalLayout(info.codec == kMp4CodecH264 ? NalCodec::H264 : NalCodec::H265);
    s.parameterSets = reader.parameterSets;
    const size_t needed = info.codec == kMp4CodecH264 ? 2 : 3;
    for (size_t i = 0; i < needed; ++i) {
        if (s.parameterSets[i].Empty()) {
            rep.Log("Reference file lacks parameter sets: " + path, kRed);
            return false;
        }
    }
    s.width = info.width;
    s.height = info.height;
    s.timeScale = info.timeScale ? info.timeScale : kCodecTimeScale;
    if (info.frameCount > 0 && info.duration >= info.frameCount)
        s.sampleDuration = info.duration / info.frameCount;
    else if (info.frameRate > 0)
        s.sampleDuration = std::max<uint32_t>(1, s.timeScale / uint32_t(info.frameRate));
    else
        s.sampleDuration = std::max<uint32_t>(1, s.timeScale / 25);

    // Unit types of the reference's samples: what a unit of the damaged file may be.
    uint64_t largest = 0;
    size_t learnt = 0;
    bool vcl = false;
    for (const auto& [offset, size] : reader.sampleMap) {
        if (learnt++ == kLearnSamples) break;
        if (offset < 0 || uint64_t(offset) > file.size() || size > file.size() - uint64_t(offset)) continue;
        largest = std::max<uint64_t>(largest, size);
        const uint8_t* p = file.data() + offset;
        size_t at = 0;
        while (size - at >= 4) {
            const uint32_t len = ReadBE32(p + at);
            if (len == 0 || len > size - at - 4) break;
            NalFacts f;
            if (ReadNalFacts(s.layout.codec(), p + at + 4, len, f)) {
                s.layout.Learn(f.type);
                vcl = vcl || f.vcl;
            }
            at += 4 + size_t(len);
        }
    }
    if (!vcl) {
        rep.Log("Reference file samples are not 4-byte length-prefixed NAL units: " + path, kRed);
        return false;
    }
    s.maxNal = std::max<uint64_t>(uint64_t(std::max(job.VideoInfo, 1)), 2 * largest);
    rep.Log(Format("Reference %s: %s %ux%u, %u samples", path.c_str(),
                   s.codec == kMp4CodecH264 ? "H.264" : "H.265", s.width, s.height, info.frameCount));
    return true;
}

class UnitWalker {
public:
    UnitWalker(const uint8_t* d, size_t end, const RepairEngineState& s, int chain, const CRepairJob& job)
        : d_(d), end_(end), s_(s), chain_(chain), job_(job) {}

    // A complete, valid unit at `at`.
    bool UnitAt(size_t at, uint32_t& len, NalFacts& f) const {
        if (end_ - at < 4) return false;
        len = ReadBE32(d_ + at);
        return len >= 2 && len <= s_.maxNal && len <= end_ - at - 4 && s_.layout.Valid(d_ + at + 4, len, &f);
    }
    // The next offset from `from` where `chain_` valid units follow each
    // other, or the region runs out after at least one; end when none or
    // when the job is stopped.
    size_t Resync(size_t from) const {
        for (size_t q = from; q < end_ && end_ - q >= 4; ++q) {
            if ((q & 0xFFFF) == 0 && Stopped(job_)) return end_;
            if (ChainFrom(q)) return q;
        }
        return end_;
    }

private:
    bool ChainFrom(size_t q) const {
        uint32_t len;
        NalFacts f;
        int count = 0;
        while (count < chain_) {
            if (end_ - q < 4) return count > 0;
            if (!UnitAt(q, len, f)) {
                if (count == 0) return false;
                // A unit cut off by the end of the region still counts.
                len = ReadBE32(d_ + q);
                const size_t avail = end_ - q - 4;
                return len <= s_.maxNal && len > avail && avail >= 3 && s_.layout.Valid(d_ + q + 4, avail);
            }
            q += 4 + size_t(len);
            ++count;
        }
        return true;
    }

    const uint8_t* d_;
    size_t end_;
    const RepairEngineState& s_;
    int chain_;
    const CRepairJob& job_;
};

// 1 repaired, 0 nothing recovered or failed, -1 stopped.
int RepairFile(const std::string& path, int index, int64_t& jobBytes, CRepairJob& job, const RepairEngineState& s,
               Reporter& rep) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Cannot open " + path, kRed);
        return 0;
    }
    rep.Range(kProgressFileStart, int64_t(file.size()));
    const uint8_t* d = file.data();
    size_t begin = 0, end = file.size();
    TopBoxPlace mdat;
    if (d && FindTopLevelBox(d, file.size(), BoxType("mdat"), mdat)) {
        begin = mdat.offset + mdat.header;
        end = mdat.offset + mdat.size;
        if (mdat.clipped) rep.Log(Format("%s: media data cut short at %zu bytes", path.c_str(), file.size()));
    } else {
        rep.Log(path + ": no media data box, scanning the whole file");
    }

    const std::string outPath = FreeOutputPath(OutputFolder(job, path), fs::path(path).stem().string(), "_repaired");
    FrameWriter frames(outPath, s, job.EngineBuffer);
    UnitWalker walker(d, end, s, std::clamp(job.Metaloop, 1, 64), job);
    uint64_t skipped = 0, resyncs = 0;
    const int64_t jobStart = jobBytes;
    size_t lastReport = begin;
    size_t pos = begin;
    bool stopped = false;
    while (pos < end && end - pos >= 4 && !frames.failed()) {
        if (Stopped(job)) {
            stopped = true;
            break;
        }
        uint32_t len;
        NalFacts f;
        if (!walker.UnitAt(pos, len, f)) {
            frames.Flush();
            const size_t next = walker.Resync(pos + 1);
            skipped += next - pos;
            if (next < end) ++resyncs;
            pos = next;
            if (Stopped(job)) stopped = true;
            continue;
        }
        frames.Add(f, d + pos + 4, len);
        pos += 4 + size_t(len);
        if (pos - lastReport >= size_t(kMiB)) {
            lastReport = pos;
            jobBytes = jobStart + int64_t(pos);
            rep.Bytes(int64_t(pos), jobBytes, index);
        }
    }
    jobBytes = jobStart + int64_t(file.size());
    rep.Bytes(int64_t(file.size()), jobBytes, index);
    if (skipped > 0)
        rep.Log(Format("%s: %" PRIu64 " bytes skipped, %" PRIu64 " resynchronisations", path.c_str(), skipped, resyncs));
    return frames.Finish(rep, path, stopped, "recovered", "Repaired");
}

// Width and height from the stream's sequence parameter set, through the
// codec library's parser.
void ReadPictureSize(NalCodec codec, const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
    w = h = 0;
    AVCodecParserContext* parser = av_parser_init(codec == NalCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    if (parser && ctx && n <= size_t(INT32_MAX)) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t* outData = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &outData, &outSize, d, int(n), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) {
            w = uint32_t(parser->width);
            h = uint32_t(parser->height);
        }
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&ctx);
}

int PackFile(const std::string& path, uint8_t mode, int index, int64_t& jobBytes, CRepairJob& job, Reporter& rep) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Cannot open " + path, kRed);
        return 0;
    }
    rep.Range(kProgressFileStart, int64_t(file.size()));
    const NalCodec codec = mode == kCodecH264 ? NalCodec::H264 : NalCodec::H265;
    const uint8_t* d = file.data();
    const auto nals = d ? SplitAnnexB(d, file.size()) : std::vector<AnnexBNal>{};

    RepairEngineState s;
    s.codec = codec == NalCodec::H264 ? kMp4CodecH264 : kMp4CodecH265;
    s.timeScale = kCodecTimeScale;
    s.sampleDuration = kCodecFrameDuration;
    // Parameter sets before the first picture configure the track.
    size_t firstVclEnd = 0;
    for (const auto& nal : nals) {
        NalFacts f;
        if (!ReadNalFacts(codec, d + nal.offset, nal.size, f)) continue;
        if (f.vcl) {
            firstVclEnd = nal.offset + nal.size;
            break;
        }
        if (!f.parameterSet) continue;
        const size_t slot = codec == NalCodec::H264 ? f.type - 7 : f.type - 32;
        auto& list = s.parameterSets[slot].entries;
        std::vector<uint8_t> set(d + nal.offset, d + nal.offset + nal.size);
        if (set.size() <= 0xFFFF && std::find(list.begin(), list.end(), set) == list.end()) list.push_back(set);
    }
    const size_t needed = codec == NalCodec::H264 ? 2 : 3;
    bool haveSets = firstVclEnd > 0;
    for (size_t i = 0; i < needed; ++i) haveSets = haveSets && !s.parameterSets[i].Empty();
    if (!haveSets) {
        jobBytes += int64_t(file.size());
        rep.Bytes(int64_t(file.size()), jobBytes, index);
        rep.Log(Format("%s: no %s parameter sets before the first picture, no file written", path.c_str(),
                       codec == NalCodec::H264 ? "H.264" : "H.265"),
                kRed);
        return 0;
    }
    ReadPictureSize(codec, d, firstVclEnd, s.width, s.height);

    const std::string outPath = FreeOutputPath(OutputFolder(job, path), fs::path(path).stem().string(), "");
    FrameWriter frames(outPath, s, job.EngineBuffer);
    bool stopped = false;
    uint64_t bad = 0;
    const int64_t jobStart = jobBytes;
    size_t lastReport = 0;
    for (const auto& nal : nals) {
        if (frames.failed()) break;
        if (Stopped(job)) {
            stopped = true;
            break;
        }
        NalFacts f;
        if (nal.size > UINT32_MAX - 4 || !ReadNalFacts(codec, d + nal.offset, nal.size, f)) {
            ++bad;
            continue;
        }
        frames.Add(f, d + nal.offset, uint32_t(nal.size));
        if (nal.offset - lastReport >= size_t(kMiB)) {
            lastReport = nal.offset;
            jobBytes = jobStart + int64_t(nal.offset);
            rep.Bytes(int64_t(nal.offset), jobBytes, index);
        }
    }
    jobBytes = jobStart + int64_t(file.size());
    rep.Bytes(int64_t(file.size()), jobBytes, index);
    if (bad > 0) rep.Log(Format("%s: %" PRIu64 " malformed NAL units left out", path.c_str(), bad));
    return frames.Finish(rep, path, stopped, "packed", "Packed");
}

struct BusyScope {
    explicit BusyScope(CRepairJob& job) : job_(job) {
        job_.Busy = 1;
        job_.StopFlag = 0;
    }
    ~BusyScope() { job_.Busy = 0; }
    CRepairJob& job_;
};

bool PrepareTarget(CRepairJob& job, Reporter& rep) {
    if (job.TargetPath.empty()) return true;
    if (platform::DirectoryExists(job.TargetPath) || platform::CreateDirectories(job.TargetPath)) return true;
    rep.Log("Cannot create the target folder " + job.TargetPath, kRed);
    return false;
}

}  // namespace

std::string FreeOutputPath(const std::string& folder, const std::string& stem, const std::string& suffix) {
    const fs::path dir(folder);
    std::error_code ec;
    for (int n = 0;; ++n) {
        std::string name = stem;
        name += suffix;
        if (n > 0) {
            name += '_';
            name += std::to_string(n);
        }
        name += ".mp4";
        const fs::path p = dir / name;
        if (!fs::exists(fs::symlink_status(p, ec))) return p.string();
    }
}

RepairOutcome RunRepairJob(CRepairJob& job, const RepairFileList& corrupt, const RepairFileList& reference) {
    BusyScope busy(job);
    Reporter rep(job);
    RepairOutcome result;
    job.FileCount0 = int32_t(corrupt.Paths.size());
    job.ByteTotal0 = corrupt.TotalBytes;
    job.Progress.Clear();
    rep.Step("Repair");
    rep.Range(kProgressJobStart, corrupt.TotalBytes);
    if (!PrepareTarget(job, rep)) return result;

    job.EngineState = std::make_unique<RepairEngineState>();
    bool loaded = false;
    for (const auto& path : reference.Paths) {
        if (Stopped(job)) break;
        if (LoadReference(path, job, *job.EngineState, rep)) {
            loaded = true;
            break;
        }
    }
    if (!loaded && Stopped(job)) {
        rep.Log("Repair stopped: 0 files repaired", kRed);
        result.stopped = true;
        return result;
    }
    if (!loaded) {
        rep.Log("No usable reference file, nothing repaired", kRed);
        result.filesFailed = int(corrupt.Paths.size());
        return result;
    }
    int64_t jobBytes = 0;
    for (size_t i = 0; i < corrupt.Paths.size(); ++i) {
        if (Stopped(job)) {
            result.stopped = true;
            break;
        }
        const int r = RepairFile(corrupt.Paths[i], int(i), jobBytes, job, *job.EngineState, rep);
        if (r == 1) ++result.filesDone;
        if (r == 0) ++result.filesFailed;
        if (r == -1) result.stopped = true;
    }
    rep.Log(Format("Repair %s: %d of %zu files repaired", result.stopped ? "stopped" : "finished", result.filesDone,
                   corrupt.Paths.size()),
            result.filesDone == int(corrupt.Paths.size()) ? 0 : kRed);
    return result;
}

RepairOutcome RunCodecJob(CRepairJob& job, const RepairFileList& packets) {
    BusyScope busy(job);
    Reporter rep(job);
    RepairOutcome result;
    job.FileCount1 = int32_t(packets.Paths.size());
    job.ByteTotal1 = packets.TotalBytes;
    job.Progress.Clear();
    job.Progress.SubKind = 1;
    rep.Step("Codec");
    rep.Range(kProgressJobStart, packets.TotalBytes);
    if (!IsCodecMode(packets.Mode)) {
        rep.Log("Unknown codec", kRed);
        return result;
    }
    if (!PrepareTarget(job, rep)) return result;
    int64_t jobBytes = 0;
    for (size_t i = 0; i < packets.Paths.size(); ++i) {
        if (Stopped(job)) {
            result.stopped = true;
            break;
        }
        const int r = PackFile(packets.Paths[i], packets.Mode, int(i), jobBytes, job, rep);
        if (r == 1) ++result.filesDone;
        if (r == 0) ++result.filesFailed;
        if (r == -1) result.stopped = true;
    }
    rep.Log(Format("Codec %s: %d of %zu files packed", result.stopped ? "stopped" : "finished", result.filesDone,
                   packets.Paths.size()),
            result.filesDone == int(packets.Paths.size()) ? 0 : kRed);
    return result;
}
