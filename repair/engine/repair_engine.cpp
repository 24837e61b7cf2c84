#include "repair/engine/repair_engine.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <cmath>
#include <filesystem>

#include "media/mp4_boxes.h"
#include "common/bytes.h"
#include "platform/task_file.h"
#include "media/audio_frames.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/engine_report.h"
#include "repair/engine/engine_state.h"
#include "repair/engine/fragment_start.h"
#include "repair/engine/fragment_times.h"
#include "media/mapped_file.h"
#include "repair/engine/media_ranges.h"
#include "repair/engine/media_walker.h"
#include "repair/engine/parameter_check.h"
#include "repair/engine/stream_packer.h"
#include "repair/engine/timeline.h"
#include "repair/engine/track_writer.h"

namespace fs = std::filesystem;

namespace {

// Media data read to tell which codec a file without a header holds.
constexpr size_t kSniffBytes = 4 << 20;
// Blocks the codec sniff weighs one by one; a file is refused as the other
// codec's only where more than this many times as many blocks lead with the
// other codec as with the reference's.
constexpr size_t kCodecBlock = 64 << 10;
constexpr uint64_t kForeignBlockShare = 4;

// The sound tracks' ids in the file's own fragment headers, in order: every
// track listed but the pictures'. Empty where no header lists the pictures.
std::vector<uint32_t> FragmentSoundTracks(const std::vector<MediaRange>& ranges, const std::vector<bool>& foreign,
                                          const uint8_t* d, uint8_t lengthSize) {
    if (d == nullptr) return {};
    uint32_t pictures = 0;
    bool found = false;
    for (size_t i = 0; i < ranges.size() && i < foreign.size() && !found; ++i) {
        const MediaRange& r = ranges[i];
        if (foreign[i]) continue;
        if (const FragmentRun* run = PictureRun(r, d, lengthSize)) {
            pictures = run->track, found = true;
        } else if (r.runs.size() == 1 && UnitsFill(d + r.begin, r.oneTrackFirst, lengthSize)) {
            pictures = r.runs[0].track, found = true;
        }
    }
    std::vector<uint32_t> ids;
    if (!found) return ids;
    for (size_t i = 0; i < ranges.size() && i < foreign.size(); ++i)
        for (const FragmentRun& run : ranges[i].runs)
            if (!foreign[i] && run.track != pictures && std::find(ids.begin(), ids.end(), run.track) == ids.end())
                ids.push_back(run.track);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Range `i`'s fragment is the file's own as its sequence number proves it:
// it follows the number of the own fragment before it, or the next one's
// follows it.
bool OwnFragment(const std::vector<MediaRange>& ranges, const std::vector<bool>& foreign, size_t i) {
    const int64_t sequence = ranges[i].sequence;
    if (sequence < 0 || foreign[i]) return false;
    for (size_t j = i; j-- > 0;)
        if (ranges[j].sequence >= 0 && !foreign[j]) {
            if (ranges[j].sequence + 1 == sequence) return true;
            break;
        }
    for (size_t j = i + 1; j < ranges.size() && j < foreign.size(); ++j)
        if (ranges[j].sequence >= 0 && !foreign[j]) return sequence + 1 == ranges[j].sequence;
    return false;
}
constexpr size_t kMinAudioRun = 64 << 10;
constexpr size_t kMaxAudioRun = 16 << 20;
// Media data read at a time: a few pictures and the audio runs between them;
// longer ranges are read from the mapping.
constexpr size_t kWalkWindow = 4 << 20;
constexpr size_t kHeaderWindow = 64 << 10;

const char* CodecName(bool hevc) { return hevc ? "H.265" : "H.264"; }

std::string FourccText(uint32_t type) {
    std::string text(reinterpret_cast<const char*>(&type), 4);
    for (char& ch : text)
        if (ch < 0x20 || ch > 0x7E) ch = '?';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The sound tracks a walk keeps: AAC tracks told apart by their channel
// count, and one track of fixed-size sound. The rest are left out.
struct KeptSound {
    std::vector<std::unique_ptr<AacFrames>> decoders;
    std::vector<WalkSound> walk;
    std::vector<const ReferenceAudio*> tracks;
    std::vector<std::string> names;  // of `tracks`
    std::vector<std::string> leftOut;
    bool unjudged = false;  // the data holds sound the walk cannot judge by its bytes
    size_t maxRun = 0;
};

KeptSound KeepSound(const std::vector<ReferenceAudio>& sounds, const ReferenceVideo& video) {
    KeptSound k;
    bool fixedKept = false;
    for (size_t i = 0; i < sounds.size(); ++i) {
        const ReferenceAudio& a = sounds[i];
        const std::string name = Format("sound track %zu (%s)", i + 1, FourccText(a.fourcc).c_str());
        if (a.Aac()) {
            bool apart = true;
            for (const ReferenceAudio* t : k.tracks) apart = apart && (!t->Aac() || t->channels != a.channels);
            auto aac = std::make_unique<AacFrames>(a.config, a.channels);
            if (!apart || !aac->Ready()) {
                k.leftOut.push_back(name + (apart ? " left out: its configuration does not open"
                                                  : " left out: its frames cannot be told apart from an earlier track's"));
                k.unjudged = true;
                continue;
            }
            k.maxRun = std::max(k.maxRun, size_t(a.largestChunk) * 4 + aac->MaxFrame());
            WalkSound w{aac.get(), 0, {}};
            if (a.largestChunk <= UINT32_MAX) w.longestRun = uint32_t(a.largestChunk);
            // Chunks between nearly every two pictures: a run of their size
            // that does not decode is sound lost.
            if (uint64_t(a.chunkCount) * 4 >= video.sampleCount && a.largestChunk <= UINT32_MAX) {
                w.smallestChunk = uint32_t(a.smallestChunk);
                w.largestChunk = uint32_t(a.largestChunk);
            }
            k.walk.push_back(w);
            k.decoders.push_back(std::move(aac));
            k.tracks.push_back(&a);
            k.names.push_back(name);
        } else if (a.Fixed() && !fixedKept) {
            // Its bytes cannot be judged: its chunks are known by their sizes alone.
            fixedKept = true;
            k.unjudged = true;
            k.maxRun = std::max(k.maxRun, size_t(a.largestChunk) * 4);
            k.walk.push_back(WalkSound{nullptr, a.frameBytes, a.chunkBytes, 0, 0, a.fixed, 0, a.chunksApart});
            k.tracks.push_back(&a);
            k.names.push_back(name);
        } else {
            k.leftOut.push_back(name + (a.Fixed() ? " left out: a second track of fixed-size sound cannot be told apart"
                                                  : " left out: neither AAC nor of a fixed size per sample"));
            k.unjudged = true;
        }
    }
    // Frames of several AAC tracks belong to the one whose channel count they decode to.
    if (k.decoders.size() > 1)
        for (size_t i = 0, d = 0; i < k.tracks.size(); ++i)
            if (k.tracks[i]->Aac()) k.decoders[d++]->RequireChannels(k.tracks[i]->channels);
    return k;
}

// Unit types and parameter sets of the reference's first samples rank the
// units of the damaged file.
bool LearnLayout(const MappedFile& file, RepairEngineState& s) {
    const ReferenceVideo& v = s.reference.video;
    s.layout = NalLayout(v.hevc ? NalCodec::H265 : NalCodec::H264);
    for (const auto& pps : v.parameterSets[v.hevc ? 2 : 1].entries) s.layout.LearnPictureSet(pps.data(), pps.size());
    s.slices = SliceHeaderReader(v.hevc);
    for (const auto& sets : v.parameterSets)
        for (const auto& set : sets.entries) s.slices.Learn(set.data(), set.size());
    bool vcl = false;
    const size_t prefix = v.lengthSize;
    // Only unit headers are read, through a small window.
    FileWindow window(file, kHeaderWindow);
    for (const auto& [offset, size] : v.firstSamples) {
        size_t at = 0;
        while (size - at >= prefix) {
            const uint8_t* p = window.At(size_t(offset) + at, prefix);
            uint64_t len = 0;
            for (size_t i = 0; i < prefix; ++i) len = (len << 8) | p[i];
            if (len == 0 || len > size - at - prefix) break;
            const size_t peek = std::min(size_t(len), kNalFactsBytes);
            NalFacts f;
            if (ReadNalFacts(s.layout.codec(), window.At(size_t(offset) + at + prefix, peek), peek, f)) {
                s.layout.Learn(f);
                vcl = vcl || f.vcl;
            }
            at += prefix + size_t(len);
        }
    }
    return vcl;
}

// Children of a box body: type, body, body size; false from `fn` ends the scan.
template <typename Fn>
void EachChild(const uint8_t* p, size_t size, Fn fn) {
    size_t at = 0;
    while (size - at >= 8) {
        uint64_t box = ReadBE32(p + at);
        size_t head = 8;
        if (box == 1 && size - at >= 16) {
            box = ReadBE64(p + at + 8);
            head = 16;
        }
        if (box == 0) box = size - at;
        if (box < head || box > size - at) return;
        if (!fn(ReadLE32(p + at + 4), p + at + head, size_t(box) - head)) return;
        at += size_t(box);
    }
}

// The media time each sound track's edit list starts at (the priming its
// encoder put in front), in the order of the sound tracks with a sample entry.
std::vector<uint64_t> SoundSkips(const uint8_t* moov, size_t size) {
    std::vector<uint64_t> skips;
    EachChild(moov + 8, size - 8, [&](uint32_t type, const uint8_t* trak, size_t n) {
        if (type != mp4type::kTrak) return true;
        bool sound = false, entry = false;
        int64_t start = 0;
        EachChild(trak, n, [&](uint32_t t, const uint8_t* b, size_t bn) {
            if (t == BoxType("edts"))
                EachChild(b, bn, [&](uint32_t e, const uint8_t* elst, size_t en) {
                    if (e != BoxType("elst") || en < 8) return true;
                    const uint8_t version = elst[0];
                    const size_t width = version == 1 ? 20 : 12;
                    const uint64_t count = ReadBE32(elst + 4);
                    // The first edit that is not empty.
                    for (uint64_t i = 0; i < count && 8 + (i + 1) * width <= en; ++i) {
                        const uint8_t* x = elst + 8 + i * width;
                        const int64_t media = version == 1 ? int64_t(ReadBE64(x + 8)) : int32_t(ReadBE32(x + 4));
                        if (media >= 0) {
                            start = media;
                            break;
                        }
                    }
                    return false;
                });
            if (t == mp4type::kMdia)
                EachChild(b, bn, [&](uint32_t m, const uint8_t* mb, size_t mn) {
                    if (m == mp4type::kHdlr && mn >= 12) sound = ReadLE32(mb + 8) == mp4type::kSoun;
                    if (m == mp4type::kMinf)
                        EachChild(mb, mn, [&](uint32_t i, const uint8_t* ib, size_t in) {
                            if (i == mp4type::kStbl)
                                EachChild(ib, in, [&](uint32_t st, const uint8_t* sb, size_t sn) {
                                    if (st == mp4type::kStsd && sn >= 8) entry = ReadBE32(sb + 4) > 0;
                                    return true;
                                });
                            return true;
                        });
                    return true;
                });
            return true;
        });
        if (sound && entry) skips.push_back(uint64_t(std::max<int64_t>(0, start)));
        return true;
    });
    return skips;
}

bool LoadReference(const std::string& path, CRepairJob& job, RepairEngineState& s, Reporter& rep) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Reference file cannot be opened: " + path + ": it " + platform::InputFileProblem(path), kLogRed);
        return false;
    }
    TopBoxPlace moov;
    if (!file.data() || !FindTopLevelBox(file.data(), file.size(), mp4type::kMoov, moov) || moov.clipped) {
        rep.Log("Reference file has no complete movie header: " + path, kLogRed);
        return false;
    }
    std::string error;
    if (!ReadReferenceMovie(file.data() + moov.offset, moov.size, file.size(), s.reference, error, file.data(),
                            &job.StopFlag)) {
        if (!s.reference.work.stopped) rep.Log("Reference file " + error + ": " + path, kLogRed);
        return false;
    }
    s.soundSkips = SoundSkips(file.data() + moov.offset, moov.size);
    // Pictures of a varying rate are placed at the mean of its durations.
    const bool varies = s.reference.video.RateVaries();
    const uint32_t common = s.reference.video.frameDuration;
    if (varies) s.reference.video.frameDuration = uint32_t(std::lround(s.reference.video.meanDuration));
    const ReferenceVideo& v = s.reference.video;
    // A picture size no sample of the reference could fill is a forged one:
    // checking pictures of that size would cost what the damaged file never paid for.
    if (PictureMacroblocks(v) > DecodeAllowance(v.largestSample)) {
        const auto [w, h] = PictureSize(v);
        rep.Log(Format("Reference file states pictures of %ux%u, more than its largest sample (%u bytes) can fill: %s", w,
                       h, v.largestSample, path.c_str()),
                kLogRed);
        return false;
    }
    if (!LearnLayout(file, s)) {
        rep.Log(Format("Reference file samples are not %u-byte length-prefixed NAL units: %s", v.lengthSize, path.c_str()),
                kLogRed);
        return false;
    }
    // Pictures longer than the reference allows (twice its largest, or the
    // VideoInfo the user set) must prove they hold one picture.
    const bool videoInfoSet = job.VideoInfo > 0 && job.VideoInfo != CRepairJob::kDefaultVideoInfo;
    s.maxNal = videoInfoSet ? uint64_t(job.VideoInfo) : 2 * uint64_t(v.largestSample);
    std::string sound;
    for (const ReferenceAudio& a : s.reference.sounds) {
        if (!sound.empty()) sound += "; ";
        if (a.Aac())
            sound += Format("AAC %u Hz, %u channels", a.sampleRate, a.channels);
        else if (a.Fixed())
            sound += Format("%s %u Hz, %u channels", FourccText(a.fourcc).c_str(), a.sampleRate, a.channels);
        else
            sound += "sound that is neither AAC nor of a fixed size per sample (not kept)";
    }
    if (sound.empty()) sound = "no sound";
    rep.Log(Format("Reference %s: %s %ux%u, %u samples, %u/%u s a frame, %s", path.c_str(), CodecName(v.hevc), v.width,
                   v.height, v.sampleCount, v.frameDuration, v.timeScale, sound.c_str()));
    if (varies)
        rep.Log(Format("Reference %s: its frame rate varies (frames of %u to %u/%u s, most often %u): pictures are "
                       "placed at the mean rate, %.1f/%u s a frame, or by the sound beside them where it keeps time, "
                       "and their times are estimated",
                       path.c_str(), v.shortestDuration, v.longestDuration, v.timeScale, common, v.meanDuration,
                       v.timeScale));
    return true;
}

// First slices of at least 64 bytes that read well under `codec`, whatever
// follows them: a camera puts sound after nearly every picture of a small
// clip, so its units seldom chain.
uint64_t CountLoneSlices(const uint8_t* data, size_t end, NalCodec codec, uint8_t lengthSize,
                         std::vector<uint32_t>& perBlock, size_t blockBytes) {
    constexpr size_t kMinSlice = 64;
    uint64_t slices = 0;
    size_t q = 0;
    while (end - q >= size_t(lengthSize) + kMinSlice) {
        uint64_t len = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | data[q + i];
        NalFacts f;
        if (len >= kMinSlice && len <= end - q - lengthSize &&
            ReadNalFacts(codec, data + q + lengthSize, std::min<size_t>(size_t(len), kNalFactsBytes), f) && f.vcl &&
            f.firstSlice) {
            ++slices;
            const size_t block = q / blockBytes;
            if (perBlock.size() <= block) perBlock.resize(block + 1, 0);
            ++perBlock[block];
            q += lengthSize + size_t(len);
            continue;
        }
        ++q;
    }
    return slices;
}

// The damaged file's video codec where its header or its data tell it:
// the sample entry type of a surviving header, else the codec whose units
// lead in nearly every block of the first media data.
bool CodecMismatch(const MappedFile& file, const std::vector<MediaRange>& ranges, const RepairEngineState& s,
                   std::string& found) {
    const uint8_t* d = file.data();
    const ReferenceVideo& v = s.reference.video;
    TopBoxPlace moov;
    if (FindTopLevelBox(d, file.size(), mp4type::kMoov, moov) && !moov.clipped) {
        const uint32_t type = VideoEntryType(d + moov.offset, moov.size);
        const bool avc = type == BoxType("avc1") || type == BoxType("avc3");
        const bool hevc = type == BoxType("hvc1") || type == BoxType("hev1");
        if (avc || hevc) {
            found = CodecName(hevc);
            return hevc != v.hevc;
        }
        if (type != 0) {
            found = std::string(reinterpret_cast<const char*>(&type), 4);
            return true;
        }
    }
    const NalCodec own = v.hevc ? NalCodec::H265 : NalCodec::H264;
    const NalCodec other = v.hevc ? NalCodec::H264 : NalCodec::H265;
    FileWindow window(file, kSniffBytes);
    uint64_t ownCount = 0, otherCount = 0, ownLone = 0, otherLone = 0;
    // Blocks of the data where pictures of one codec start, more than of the
    // other: another file's bytes fill only the blocks they were written to.
    uint64_t ownBlocks = 0, otherBlocks = 0;
    size_t budget = kSniffBytes;
    for (const MediaRange& r : ranges) {
        if (budget == 0) break;
        const size_t sniff = std::min(r.end - r.begin, budget);
        budget -= sniff;
        const uint8_t* data = window.At(r.begin, sniff);
        std::vector<uint32_t> ownAt, otherAt;
        ownCount += CountPictureStarts(data, 0, sniff, own, v.lengthSize, &ownAt, kCodecBlock);
        otherCount += CountPictureStarts(data, 0, sniff, other, v.lengthSize, &otherAt, kCodecBlock);
        ownLone += CountLoneSlices(data, sniff, own, v.lengthSize, ownAt, kCodecBlock);
        otherLone += CountLoneSlices(data, sniff, other, v.lengthSize, otherAt, kCodecBlock);
        for (size_t b = 0; b < std::max(ownAt.size(), otherAt.size()); ++b) {
            const uint32_t o = b < ownAt.size() ? ownAt[b] : 0, t = b < otherAt.size() ? otherAt[b] : 0;
            ownBlocks += o > t;
            otherBlocks += t > o;
        }
    }
    found = CodecName(!v.hevc);
    // The other codec must lead nearly everywhere: a few blocks of it among
    // the reference's are another file's bytes, not the file's own data.
    if (otherBlocks <= kForeignBlockShare * ownBlocks) return false;
    // Pictures of the reference's codec standing alone between sound, far
    // more than of the other: the file's own, whatever chain of the other
    // codec another file's bytes left among them.
    const bool ownAlone = ownLone >= 8 && ownLone > 8 * otherLone;
    if (otherCount >= 3 && otherCount > 4 * ownCount && !ownAlone) return true;
    // No chain of the reference's codec: slices between sound tell. Random
    // bytes read as slices of the two codecs at rates some four times apart.
    return ownCount == 0 && otherLone >= 8 && otherLone > 8 * ownLone;
}

// Logs a red line naming both sides when the file's stream does not fit the reference.
bool RefuseMismatch(const ParameterCheck& check, const std::string& path, const std::string& referencePath,
                    Reporter& rep, const std::atomic<int32_t>& stop) {
    std::string theirs, ours;
    if (!check.Mismatch(theirs, ours, &stop)) return false;
    rep.Log(Format("%s holds %s; the reference %s holds %s: not repaired", path.c_str(), theirs.c_str(),
                   referencePath.c_str(), ours.c_str()),
            kLogRed);
    return true;
}

// Ranges of a file listed one a line; the rest are summed in one line, so a
// hostile file cannot flood the log.
constexpr size_t kMaxLossLines = 12;

// What a group left out for its order counts is said to be, and what it is
// where the reference's sets did not decode the file's key pictures.
constexpr const char* kOrphanedGroup = "dropped, pictures of a group that lost its key frame";
constexpr const char* kUnfitGroup = "dropped, pictures whose order counts, read behind the reference's sets, do not "
                                    "follow their key frame";

const char* LossText(LossKind kind) {
    switch (kind) {
        case LossKind::Skipped: return "skipped, no unit or sound reads there";
        case LossKind::Units: return "dropped, units that belong to no picture";
        case LossKind::Sound: return "left out, sound that does not split into packets";
        case LossKind::Unlisted: return "left out, sound where no fragment header lists sound";
    }
    return "";
}

// Whether the file shows boxes: a media data box, or a top-level box of a kind
// every MP4, MOV or 3GP file may open with at its start.
bool HoldsBoxes(const uint8_t* d, size_t n, const std::vector<MediaRange>& ranges) {
    for (const MediaRange& r : ranges)
        if (r.box) return true;
    uint32_t type = 0;
    TopBoxPlace first;
    if (!d || !BoxHeaderAt(d, n, 0, type, first)) return false;
    constexpr uint32_t kOpening[] = {BoxType("ftyp"), BoxType("moov"), BoxType("mdat"), BoxType("moof"),
                                     BoxType("free"), BoxType("skip"), BoxType("wide"), BoxType("styp"),
                                     BoxType("sidx"), BoxType("uuid"), BoxType("pdin")};
    return std::find(std::begin(kOpening), std::end(kOpening), type) != std::end(kOpening);
}

// One line per range left out, up to kMaxLossLines, then one for the rest.
void LogLosses(Reporter& rep, const std::string& path, std::vector<LossLine> lines, uint64_t count, uint64_t bytes) {
    std::stable_sort(lines.begin(), lines.end(), [](const LossLine& a, const LossLine& b) { return a.from < b.from; });
    uint64_t listed = 0, listedBytes = 0;
    for (const LossLine& l : lines) {
        if (listed == kMaxLossLines) break;
        rep.Log(Format("%s: bytes %zu-%zu %s (%zu bytes)", path.c_str(), l.from, l.to, l.what, l.to - l.from));
        ++listed;
        if (l.counted) listedBytes += l.to - l.from;
    }
    if (count > listed)
        rep.Log(Format("%s: %" PRIu64 " more ranges left out, %" PRIu64 " bytes, not listed", path.c_str(), count - listed,
                       bytes > listedBytes ? bytes - listedBytes : 0));
}

// 1 repaired, 2 partly repaired, 0 nothing recovered or failed, -1 stopped;
// the frames of a written output are added to `tally`.
int RepairFile(const std::string& path, const std::string& referencePath, int index, int64_t& jobBytes,
               CRepairJob& job, const RepairEngineState& s, Reporter& rep, RepairOutcome& tally) {
    MappedFile file(path);
    if (!file.opened()) {
        rep.Log("Cannot open " + path + ": it " + platform::InputFileProblem(path), kLogRed);
        return 0;
    }
    if (file.size() == 0) {
        rep.Log("Cannot use " + path + ": it is empty (0 bytes)", kLogRed);
        return 0;
    }
    rep.Range(kProgressFileStart, int64_t(file.size()));
    const uint8_t* d = file.data();
    std::vector<MediaRange> ranges = MediaRanges(d, file.size(), &job.StopFlag);
    bool boxed = false;
    for (const MediaRange& r : ranges) {
        boxed = boxed || r.box;
        if (r.clipped) rep.Log(Format("%s: media data cut short at %zu bytes", path.c_str(), file.size()));
    }
    if (!boxed) rep.Log(path + ": no media data box, scanning the whole file");
    const int64_t jobStart = jobBytes;
    std::string found;
    if (d && CodecMismatch(file, ranges, s, found)) {
        jobBytes = jobStart + int64_t(file.size());
        rep.FileDone(int64_t(file.size()), jobBytes, index);
        rep.Log(Format("%s holds %s video, the reference %s %s: not repaired", path.c_str(), found.c_str(),
                       referencePath.c_str(), CodecName(s.reference.video.hevc)),
                kLogRed);
        return 0;
    }

    // The file's own parameter sets, where its header survived, must be the reference's.
    ParameterCheck check(s.reference.video);
    TopBoxPlace ownMoov;
    bool ownHevc = false;
    std::array<ParameterSetList, 3> ownSets;
    const bool ownHeader = d && FindTopLevelBox(d, file.size(), mp4type::kMoov, ownMoov) && !ownMoov.clipped;
    if (ownHeader && VideoEntrySets(d + ownMoov.offset, ownMoov.size, ownHevc, ownSets) &&
        ownHevc == s.reference.video.hevc)
        check.AddSets(ownSets[ownHevc ? 1 : 0]);
    // Several cameras in one media data would alternate in one output track.
    const std::string cameras = ownHeader ? SeveralVideoTracks(d + ownMoov.offset, ownMoov.size) : std::string();
    if (!cameras.empty()) rep.Log(Format("%s holds %s: not repaired", path.c_str(), cameras.c_str()), kLogRed);
    if (!cameras.empty() || RefuseMismatch(check, path, referencePath, rep, job.StopFlag)) {
        jobBytes = jobStart + int64_t(file.size());
        rep.FileDone(int64_t(file.size()), jobBytes, index);
        return 0;
    }

    // Fragments of another recording are not walked: their bytes are lost to
    // the file. The own fragments' decode times are checked against each
    // other's durations first.
    const std::vector<bool> foreign = ForeignFragments(ranges);
    for (const std::string& line : MendedTimeLines(MendFragmentTimes(ranges, foreign, d, file.size()), ranges, path,
                                                   kMaxLossLines))
        rep.Log(line);
    KeptSound sound = KeepSound(s.reference.sounds, s.reference.video);
    bool fixed = false;
    for (const ReferenceAudio* a : sound.tracks) fixed = fixed || a->Fixed();
    // Fixed-size sound goes into a QuickTime movie: MP4 files do not carry it.
    const std::string outPath = FreeOutputPath(OutputFolder(job, path), fs::path(path).stem().string(), "_repaired",
                                               fixed ? ".mov" : ".mp4");
    TrackWriter out(outPath, s.reference.video, sound.tracks);
    for (size_t k = 0; k < sound.tracks.size(); ++k) {
        const size_t at = size_t(sound.tracks[k] - s.reference.sounds.data());
        if (at < s.soundSkips.size()) out.SkipSound(k, s.soundSkips[at]);
    }
    out.DataEnd(ranges.empty() ? file.size() : ranges.back().end);
    Timeline sink(out, s.reference.video, sound.tracks);
    sink.Data(d, file.size());
    // A fragmented file starts as its first fragment header says, where the
    // reference's edits do not skip the sound's priming.
    FragmentStart start;
    const bool primingSkipped = std::any_of(s.soundSkips.begin(), s.soundSkips.end(), [](uint64_t x) { return x > 0; });
    if (s.reference.video.fragmented && !primingSkipped &&
        ReadFragmentStart(ranges, d, file.size(), s.reference.video.lengthSize, s.reference.video, sound.tracks, start,
                          foreign)) {
        out.StartPictures(start.pictures);
        for (size_t k = 0; k < start.longer.size(); ++k)
            sink.FirstSoundLonger(k, start.longer[k], k < start.firstBytes.size() ? start.firstBytes[k] : 0);
    }
    out.CheckWith(&job.StopFlag, unsigned(std::max(0, job.CheckThreads)));
    // The file's bar covers the walk and the check in halves; the check's
    // half is the walked part's share of pictures judged.
    int64_t shownBytes = 0;
    auto progress = [&](size_t walked) {
        const uint64_t given = out.givenFrames();
        const double judged = given ? double(out.judgedFrames()) / double(given) : 0.0;
        const int64_t at = std::max(shownBytes, int64_t((double(walked) + double(walked) * judged) / 2));
        shownBytes = std::min(at, int64_t(file.size()));
        jobBytes = jobStart + shownBytes;
        rep.Bytes(shownBytes, jobBytes, index);
    };
    out.onReached = progress;
    out.onChecking = [&] { progress(file.size()); };
    const auto walkStart = std::chrono::steady_clock::now();
    out.onPicture = [&](const uint8_t* p, size_t n) { check.Picture(p, n); };
    WalkSettings settings;
    settings.lengthSize = s.reference.video.lengthSize;
    settings.maxNal = s.maxNal;
    settings.slices = &s.slices;
    SliceDataJudge sliceData(s.reference.video);
    settings.sliceData = &sliceData;
    settings.chain = job.Metaloop;
    if (!sound.walk.empty() || sound.unjudged)
        settings.maxAudioRun = std::clamp<size_t>(sound.maxRun, kMinAudioRun, kMaxAudioRun);
    settings.unjudgedSound = sound.unjudged;
    settings.padding = s.reference.padding;
    for (const ReferenceData& d : s.reference.data)
        settings.data.push_back(WalkData{d.smallest, d.largest, d.key, d.perChunk > 1, d.shortSizes, d.lengthAt,
                                         d.lengthWidth, d.lengthAdd, d.text, d.perGap, d.chunksPerGap, d.perPicture,
                                         d.perGap == 0 || d.afterPicture > 0});
    DataTally owners(settings.data);
    settings.tally = &owners;
    std::vector<uint64_t> dataSamples(settings.data.size(), 0);
    std::vector<WalkResult::Noise> noise(sound.walk.size());
    std::vector<WalkResult::Noise> unverified(sound.walk.size());
    std::vector<WalkResult::Beside> beside(sound.walk.size());
    FileWindow window(file, kWalkWindow);
    // Each media data box (fragmented files hold one per fragment) is walked
    // on its own; the boxes between them are stepped over.
    WalkResult walk;
    walk.stopped = Stopped(job);
    MediaUse use;
    std::vector<LossLine> losses;
    uint64_t lossCount = 0;
    // Where the bytes not read because of Stop begin.
    size_t unreadFrom = walk.stopped && !ranges.empty() ? ranges.front().begin : SIZE_MAX;
    uint64_t foreignBytes = 0, foreignCount = 0;
    const bool fragmented =
        std::any_of(ranges.begin(), ranges.end(), [](const MediaRange& r) { return r.fragmentAt != SIZE_MAX; });
    const std::vector<uint32_t> soundIds = fragmented ? FragmentSoundTracks(ranges, foreign, d, settings.lengthSize)
                                                      : std::vector<uint32_t>{};
    for (size_t i = 0; i < ranges.size(); ++i) {
        const MediaRange& r = ranges[i];
        if (walk.stopped) break;
        if (foreign[i]) {
            if (foreignCount++ < kMaxLossLines)
                rep.Log(Format("%s: a fragment of another recording, sequence number %" PRId64
                               ", at bytes %zu-%zu: its pictures and sound are left out (%zu bytes)",
                               path.c_str(), r.sequence, r.fragmentAt, r.end, r.end - r.fragmentAt));
            // After the box that closes the file, none of the file's own lay there.
            sink.TablePictures(0, -1);
            if (!r.afterClose) sink.Lost(r.begin, r.end);
            sink.NextRange();
            foreignBytes += r.end - r.begin;
            use.bytes += r.end - r.begin;
            continue;
        }
        // A fragment whose header lists the pictures alone holds no sound:
        // damaged bytes inside it are not taken for some.
        const bool picturesOnly = d != nullptr && UnitsFill(d + r.begin, r.oneTrackFirst, settings.lengthSize);
        settings.lastData = i + 1 == ranges.size() && r.fragmentAt == SIZE_MAX;
        settings.endProven = r.endStated;
        settings.unlisted.assign(sound.walk.size(), false);
        for (size_t k = 0; k < sound.walk.size() && fragmented && !r.box; ++k)
            settings.unlisted[k] = sound.walk[k].aac == nullptr;
        MediaWalker walker(window, r.end, s.layout, settings, picturesOnly ? std::vector<WalkSound>{} : sound.walk,
                           job.StopFlag);
        // A header of several tracks lists the pictures' run among them.
        const FragmentRun* run = picturesOnly ? nullptr : PictureRun(r, d, settings.lengthSize);
        const bool own = OwnFragment(ranges, foreign, i);
        if (run)
            sink.TablePictures(run->count, run->decode, run->durations);
        else
            sink.TablePictures(picturesOnly ? r.oneTrackCount : 0, picturesOnly ? r.oneTrackTime : -1,
                               picturesOnly ? r.oneTrackDurations : std::vector<uint32_t>{});
        // Sound alone in the file's own fragment: its header places it.
        if (!picturesOnly && !run && r.runs.size() == 1 && soundIds.size() == sound.tracks.size() &&
            r.runs[0].decode >= 0 && own) {
            const auto k = std::find(soundIds.begin(), soundIds.end(), r.runs[0].track);
            if (k != soundIds.end()) sink.TableSound(size_t(k - soundIds.begin()), r.runs[0].decode);
        }
        const WalkResult part = walker.Walk(r.begin, sink);
        sink.NextRange();
        walk.work += part.work;
        walk.skipped += part.skipped;
        walk.resyncs += part.resyncs;
        walk.audioLeftOut += part.audioLeftOut;
        walk.unitsDropped += part.unitsDropped;
        walk.stopped = part.stopped;
        if (part.stopped) unreadFrom = std::min(part.unreadFrom, r.end);
        use.bytes += r.end - r.begin;
        lossCount += part.lossCount;
        for (size_t k = 0; k < part.dataSamples.size() && k < dataSamples.size(); ++k) dataSamples[k] += part.dataSamples[k];
        for (size_t k = 0; k < part.noise.size() && k < noise.size(); ++k) {
            if (noise[k].chunks == 0) noise[k].from = part.noise[k].from, noise[k].to = part.noise[k].to;
            noise[k].chunks += part.noise[k].chunks;
            noise[k].bytes += part.noise[k].bytes;
        }
        for (size_t k = 0; k < part.unverified.size() && k < unverified.size(); ++k) {
            if (unverified[k].chunks == 0) unverified[k].from = part.unverified[k].from;
            unverified[k].to = std::max(unverified[k].to, part.unverified[k].to);
            unverified[k].chunks += part.unverified[k].chunks;
            unverified[k].bytes += part.unverified[k].bytes;
        }
        for (size_t k = 0; k < part.beside.size() && k < beside.size(); ++k) {
            beside[k].chunks += part.beside[k].chunks;
            beside[k].bytes += part.beside[k].bytes;
            for (const auto& range : part.beside[k].ranges)
                if (beside[k].ranges.size() < WalkResult::Beside::kMostRanges) beside[k].ranges.push_back(range);
        }
        for (const WalkLoss& l : part.losses) losses.push_back({l.from, l.to, LossText(l.kind)});
    }
    if (foreignCount > kMaxLossLines)
        rep.Log(Format("%s: %" PRIu64 " more fragments of other recordings left out, not listed", path.c_str(),
                       foreignCount - kMaxLossLines));
    use.skipped = walk.skipped + foreignBytes;
    use.dropped = walk.audioLeftOut + walk.unitsDropped;
    tally.work += walk.work;
    progress(file.size());
    if (walk.skipped > 0)
        rep.Log(Format("%s: %" PRIu64 " bytes skipped, %" PRIu64 " resynchronisations", path.c_str(), walk.skipped,
                       walk.resyncs));
    const uint64_t leftOut = walk.audioLeftOut;
    if (leftOut > 0) rep.Log(Format("%s: %" PRIu64 " audio bytes left out", path.c_str(), leftOut));
    if (walk.unitsDropped > 0)
        rep.Log(Format("%s: %" PRIu64 " bytes of units that belong to no picture dropped", path.c_str(), walk.unitsDropped));
    // What waited for the time of a loss goes on.
    sink.Ended();
    if (!walk.stopped && !ranges.empty() && ranges.back().clipped) sink.CutEnd();
    losses.insert(losses.end(), sink.losses.begin(), sink.losses.end());
    double late = 0, slack = 0;
    // The file's first fragment, its header read, kept from its key frame
    // on: its head is not lost, and the line would not be true.
    const bool headKept = !sink.headLost() && sink.keyRange() == 0 && !ranges.empty() &&
                          ranges.front().fragmentAt != SIZE_MAX && !ranges.front().runs.empty();
    // The range kept first ends where the next fragment's header begins, so
    // it held a fragment's sound and pictures: another file's media data
    // after the file's own tells nothing of the head.
    const bool fragmentAfter = sink.keyRange() + 1 < ranges.size() && ranges[sink.keyRange() + 1].fragmentAt != SIZE_MAX;
    if (!walk.stopped && sink.keyed() && !headKept && fragmentAfter && sink.SoundLate(late, slack) &&
        std::abs(late) > slack)
        rep.Log(Format("%s: the sound starts about %.2f s %s the first picture kept (the head of the file is lost)",
                       path.c_str(), std::abs(late), late > 0 ? "after" : "before"));
    // Key pictures that none of them decodes behind the reference's sets: a
    // group dropped for its order counts did not lose its key frame.
    const size_t keysBroken = walk.stopped ? 0 : check.KeysBrokenBehindReference(&job.StopFlag);
    if (keysBroken > 0)
        for (LossLine& l : losses)
            if (std::strcmp(l.what, kOrphanedGroup) == 0) l.what = kUnfitGroup;
    LogLosses(rep, path, losses, lossCount + sink.losses.size() + sink.damageUnlisted,
              walk.skipped + walk.audioLeftOut + walk.unitsDropped + sink.lossBytes);
    if (walk.stopped && !ranges.empty() && unreadFrom < ranges.back().end)
        rep.Log(Format("%s: bytes %zu-%zu not read, the repair was stopped (%zu bytes)", path.c_str(), unreadFrom,
                       ranges.back().end, ranges.back().end - unreadFrom));
    for (const std::string& line : sound.leftOut) rep.Log(path + ": " + line);
    for (const std::string& line : s.reference.leftOut) {
        // A data track's line says how many of its samples the walk stepped over.
        std::string count;
        for (size_t k = 0; k < s.reference.data.size(); ++k) {
            if (line.rfind(s.reference.data[k].name + " left out", 0) != 0) continue;
            count = Format("; %" PRIu64 " of its samples stepped over in the media data", dataSamples[k]);
            // Samples alike with another track's that only a guess gave to this one.
            if (k >= owners.guessed.size() || owners.guessed[k] == 0) continue;
            std::string others;
            for (size_t o : owners.alike[k]) others += (others.empty() ? "" : " and ") + s.reference.data[o].name;
            count += Format(", %" PRIu64 " of them told from the samples of %s by the tracks' rates and order alone",
                            owners.guessed[k], others.c_str());
        }
        rep.Log(path + ": " + line + count);
    }
    // What was lost before a Stop is told all the same.
    sink.LogPicturesLost(rep, path);
    sink.LogSoundLost(rep, path, sound.names);
    for (size_t k = 0; k < noise.size() && k < sound.names.size(); ++k)
        if (noise[k].chunks > 0)
            rep.Log(Format("%s: %s damaged: %" PRIu64 " of its chunks (%" PRIu64 " bytes, the first in bytes %zu-%zu) "
                           "hold noise, not sound; kept as they are",
                           path.c_str(), sound.names[k].c_str(), noise[k].chunks, noise[k].bytes, noise[k].from,
                           noise[k].to));
    for (size_t k = 0; k < unverified.size() && k < sound.names.size(); ++k)
        if (unverified[k].chunks > 0)
            rep.Log(Format("%s: %s: bytes %zu-%zu after the last picture, %" PRIu64 " chunks (%" PRIu64
                           " bytes), kept unverified: their bytes cannot be told from another file's",
                           path.c_str(), sound.names[k].c_str(), unverified[k].from, unverified[k].to,
                           unverified[k].chunks, unverified[k].bytes));
    for (size_t k = 0; k < beside.size() && k < sound.names.size(); ++k) {
        if (beside[k].chunks == 0) continue;
        std::string places;
        for (const auto& [from, to] : beside[k].ranges) places += Format("%s%zu-%zu", places.empty() ? "" : ", ", from, to);
        if (beside[k].chunks > beside[k].ranges.size())
            places += Format(" and %" PRIu64 " more", beside[k].chunks - uint64_t(beside[k].ranges.size()));
        rep.Log(Format("%s: %s: %" PRIu64 " chunks (%" PRIu64 " bytes) beside bytes that do not read, in bytes %s, "
                       "kept unverified: the damage may reach into them, and their bytes cannot be told from another "
                       "file's",
                       path.c_str(), sound.names[k].c_str(), beside[k].chunks, beside[k].bytes, places.c_str()));
    }
    // Parameter sets carried in the data, and the sets the slices name.
    if (!walk.stopped && RefuseMismatch(check, path, referencePath, rep, job.StopFlag)) {
        // Nothing more of a refused file is decoded.
        tally.checkWork += out.CancelCheck().work;
        return 0;
    }
    if (!walk.stopped) {
        std::string field = check.DifferingPictureSetField(&job.StopFlag);
        out.KeysBroken(keysBroken);
        out.SetsDiffer(std::move(field));
    }
    const auto walkEnd = std::chrono::steady_clock::now();
    const int r =
        FinishOutput(out, rep, path, walk.stopped || Stopped(job), "recovered", "Repaired", use, &job.StopFlag, sound.names,
                     HoldsBoxes(d, file.size(), ranges));
    tally.walkSeconds += std::chrono::duration<double>(walkEnd - walkStart).count();
    tally.checkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - walkEnd).count();
    jobBytes = jobStart + int64_t(file.size());
    rep.FileDone(int64_t(file.size()), jobBytes, index);
    tally.checkWork += out.decoded().work;
    if (out.audioDropped() > 0)
        rep.Log(Format("%s: %" PRIu64 " sound packets the writer could not place left out", path.c_str(), out.audioDropped()));
    // The sound kept starts near the first key frame's decoding, which
    // precedes its showing by as many frames as the order counts hold back.
    const ReferenceVideo& v = s.reference.video;
    if (!walk.stopped && sink.headLost() && out.decoded().frames > 0 && out.audioFrames() > 0 && v.timeScale > 0)
        rep.Log(Format("%s: the start of the file is lost: the pictures and sound start together at the first key "
                       "frame kept, and the sound may be off against the pictures by up to %.2f s",
                       path.c_str(), double(out.startDelay() + 1) * v.frameDuration / v.timeScale));
    if (out.decoded().frames > 0) {
        tally.frames += out.videoFrames();
        tally.cleanFrames += out.decoded().clean;
        tally.seenFrames += out.decoded().seen;
        tally.afterLoss += out.decoded().afterLoss;
        const DecodeCount& c = out.decoded();
        // Pictures not counted clean for another recording decoded without errors.
        const uint64_t judged = c.clean + c.afterLoss + c.unchecked + c.otherClean + c.mayClean;
        if (c.frames > judged) tally.withErrors += c.frames - judged;
        tally.notChecked += c.stopped;
        std::vector<uint8_t> counted(c.counted.size());
        for (size_t i = 0; i < counted.size(); ++i) counted[i] = uint8_t(c.counted[i]);
        tally.counted.push_back(std::move(counted));
    } else if (out.writeFailed()) {
        // What the file holds is told though no output could take it.
        tally.frames += out.foundFrames();
        tally.notWritten += out.foundFrames();
    }
    return r;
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
    rep.Log("Cannot create the target folder " + job.TargetPath, kLogRed);
    return false;
}

}  // namespace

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
    std::string referencePath;
    for (const auto& path : reference.Paths) {
        if (Stopped(job)) break;
        if (LoadReference(path, job, *job.EngineState, rep)) {
            referencePath = path;
            break;
        }
    }
    if (referencePath.empty() && Stopped(job)) {
        rep.Log("Repair stopped: 0 files repaired", kLogRed);
        result.stopped = true;
        return result;
    }
    if (referencePath.empty()) {
        rep.Log("No usable reference file, nothing repaired", kLogRed);
        result.filesFailed = int(corrupt.Paths.size());
        return result;
    }
    int64_t jobBytes = 0;
    for (size_t i = 0; i < corrupt.Paths.size(); ++i) {
        if (Stopped(job)) {
            result.stopped = true;
            break;
        }
        const int r = RepairFile(corrupt.Paths[i], referencePath, int(i), jobBytes, job, *job.EngineState, rep, result);
        if (r == 1) ++result.filesDone;
        if (r == 2) ++result.filesPartial;
        if (r == 0) ++result.filesFailed;
        if (r == -1) result.stopped = true;
    }
    const std::string partly = result.filesPartial > 0 ? Format(", %d partly", result.filesPartial) : "";
    // The counts of the file lines, so the frames not clean are all told.
    std::string more;
    if (result.withErrors > 0) more += Format(", %" PRIu64 " with errors", result.withErrors);
    if (result.notChecked > 0) more += Format(", %" PRIu64 " not checked because of Stop", result.notChecked);
    if (result.notWritten > 0) more += Format(", %" PRIu64 " not written", result.notWritten);
    rep.Log(Format("Repair %s: %d of %zu files repaired%s; %s, %" PRIu64 " after a loss%s",
                   result.stopped ? "stopped" : "finished", result.filesDone, corrupt.Paths.size(), partly.c_str(),
                   CleanCount(result.cleanFrames, result.seenFrames, CleanWords(job.EngineState->reference.video),
                              int64_t(result.frames))
                       .c_str(),
                   result.afterLoss, more.c_str()),
            result.filesDone == int(corrupt.Paths.size()) ? 0 : kLogRed);
    if (!result.stopped) rep.Done(corrupt.TotalBytes);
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
        rep.Log("Unknown codec", kLogRed);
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
        if (r == 0 || r == 2) ++result.filesFailed;
        if (r == -1) result.stopped = true;
    }
    rep.Log(Format("Codec %s: %d of %zu files packed", result.stopped ? "stopped" : "finished", result.filesDone,
                   packets.Paths.size()),
            result.filesDone == int(packets.Paths.size()) ? 0 : kLogRed);
    if (!result.stopped) rep.Done(packets.TotalBytes);
    return result;
}
