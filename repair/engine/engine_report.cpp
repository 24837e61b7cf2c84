/*
 * Finishes a repair's output and reports on it. Reporter fills the one progress record the job
 * holds and passes it to the job's frame window, if any. OutputFolder and FreeOutputPath choose
 * where an output goes without overwriting anything. CleanWords and CleanCount phrase how many
 * pictures count as clean. FinishOutput closes the TrackWriter, turns its DecodeCount and the
 * walk's byte use into log lines, and returns -1 when stopped, 0 when no file was written, 2 for a
 * partly repaired file and 1 otherwise.
 */
#include "repair/engine/engine_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "common/rbsp_bits.h"
#include "common/text_utils.h"
#include "repair/engine/track_writer.h"

namespace {
// 1 << 20 still fits in an int, and it widens to int64_t where it is used, so the rounding sums
// below do not overflow for ranges of many GiB.
constexpr int64_t kMiB = 1 << 20;
}  // namespace

// Only the kind, text and colour are set, so the record's other fields keep the values last sent
// with them.
void Reporter::Log(const std::string& text, uint32_t colour) {
    auto& r = job_.Progress;
    r.Kind = kProgressLog;
    r.Text = text;
    r.Colour = colour;
    Send();
}

void Reporter::Range(uint8_t kind, int64_t bytes) {
    auto& r = job_.Progress;
    r.Kind = kind;
    // Rounds up to whole MiB, so any range above zero shows at least one unit: 1 byte gives 1, and
    // 1,048,577 bytes give 2.
    r.Range = (bytes + kMiB - 1) / kMiB;
    Send();
}

// Sends file and job positions in bytes, while Range sends its ranges in MiB.
void Reporter::Bytes(int64_t fileBytes, int64_t jobBytes, int64_t fileIndex) {
    auto& r = job_.Progress;
    r.Kind = kProgressBytes;
    r.FileBytes = fileBytes;
    r.JobBytes = jobBytes;
    r.FileIndex = fileIndex;
    Send();
}

namespace {
// Bars show whole MiB of a range rounded up: the end of a range, rounded up too.
int64_t WholeMiB(int64_t bytes) { return (bytes + kMiB - 1) / kMiB * kMiB; }
}  // namespace

// Rounds the file's end up, as Range rounded its length, so the bar ends full. For example,
// 1,500,000 bytes are sent as 2,097,152, which is 2 MiB.
void Reporter::FileDone(int64_t fileBytes, int64_t jobBytes, int64_t fileIndex) {
    Bytes(WholeMiB(fileBytes), jobBytes, fileIndex);
}

// Resends the last file position, and moves the job's position only forward: it takes the larger
// of what was sent and the rounded total.
void Reporter::Done(int64_t jobTotal) {
    auto& r = job_.Progress;
    Bytes(r.FileBytes, std::max(r.JobBytes, WholeMiB(jobTotal)), r.FileIndex);
}

// Without a frame window, steps and progress go nowhere.
void Reporter::Step(const std::string& name) {
    if (job_.FrameWindow) job_.FrameWindow->BeginStep(name);
}

void Reporter::Send() {
    if (job_.FrameWindow) job_.FrameWindow->Progress(job_.Progress);
}

// A set target path wins. Otherwise the output goes beside the input, or into "." when the input
// is a bare file name with no parent folder.
std::string OutputFolder(const CRepairJob& job, const std::string& input) {
    if (!job.TargetPath.empty()) return job.TargetPath;
    const auto parent = std::filesystem::path(input).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Tries stem+suffix+extension, then adds _1, _2 and so on before the extension until a name is
// free, so "a" with "_x" and ".mp4" gives a_x.mp4, then a_x_1.mp4. symlink_status makes a dangling
// link count as taken.
std::string FreeOutputPath(const std::string& folder, const std::string& stem, const std::string& suffix,
                           const std::string& extension) {
    const std::filesystem::path dir(folder);
    std::error_code ec;
    for (int n = 0;; ++n) {
        std::string name = stem;
        name += suffix;
        if (n > 0) {
            name += '_';
            name += std::to_string(n);
        }
        name += extension;
        const std::filesystem::path p = dir / name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p.string();
    }
}

// Chooses the weaker wording "no error seen" for H.264 streams whose errors can go undetected.
// That means small pictures, or any picture parameter set that uses variable-length codes.
const char* CleanWords(const ReferenceVideo& video) {
    // An H.265 picture counts clean only where both its decoders passed it.
    // H.264 slices of variable-length codes, and small H.264 pictures, with
    // a bit or a byte changed decode without an error in either decoder at
    // rates the README gives: what is counted there is what shows no error.
    if (video.hevc) return "decode cleanly";
    // Below this many macroblocks (320x240), damage in the pictures after a
    // key picture went unseen in up to two of three (measured at 160x128).
    constexpr uint64_t kSmallPicture = 300;
    if (PictureMacroblocks(video) < kSmallPicture) return "decode with no error seen";
    // Any single parameter set with entropy_coding_mode_flag 0 is enough. Entries under two bytes
    // are skipped unread.
    for (const auto& pps : video.parameterSets[1].entries) {
        if (pps.size() < 2) continue;
        RbspBits b(Rbsp(pps.data(), pps.size(), 1, 16));
        b.Ue();  // pic_parameter_set_id
        b.Ue();  // seq_parameter_set_id
        // The flag is the first bit after the two Exp-Golomb ids. It is trusted only if reading
        // the ids did not run past the end of the set.
        if (!b.overrun && b.U(1) == 0) return "decode with no error seen";  // entropy_coding_mode_flag
    }
    return "decode cleanly";
}

// Clamps seen to clean, then writes one phrase when none or all of the clean pictures were judged
// by the first decode alone, and two otherwise. With clean 100, seen 30 and of 120, it gives "70
// of 120 frames decode cleanly, 30 decode with no error seen". A negative `of` leaves out the "of
// N frames" part.
std::string CleanCount(uint64_t clean, uint64_t seen, const char* words, int64_t of) {
    constexpr const char* kSeen = "decode with no error seen";
    seen = std::min(seen, clean);
    const std::string frames = of >= 0 ? Format(" of %" PRId64 " frames", of) : std::string();
    if (seen == 0 || seen == clean) return Format("%" PRIu64 "%s %s", clean, frames.c_str(), seen == 0 ? words : kSeen);
    return Format("%" PRIu64 "%s %s, %" PRIu64 " %s", clean - seen, frames.c_str(), words, seen, kSeen);
}

namespace {

// Silence the writer put in a track for sound lost: bytes the original did not hold.
void LogSilence(const TrackWriter& out, Reporter& rep, const std::string& input, const std::vector<std::string>& names) {
    // Track k takes its sample rate from sounds()[k] and its name from names[k]. A name falls back
    // to "sound track k+1", and a rate falls back to 0, which silences the log lines for that
    // track.
    for (size_t k = 0; k < out.silence().size(); ++k) {
        const TrackWriter::Silence& s = out.silence()[k];
        const uint32_t rate = k < out.sounds().size() ? out.sounds()[k]->sampleRate : 0;
        const std::string name = k < names.size() ? names[k] : Format("sound track %zu", k + 1);
        // A gap the file's own times leave is logged in seconds, samples over rate: 48,000 samples
        // at 48,000 Hz read as 1.000 s.
        if (s.paused > 0 && rate > 0)
            rep.Log(Format("%s: %s: %.3f s of silence written where the file's own times leave a gap in its sound, "
                           "of %s",
                           input.c_str(), name.c_str(), double(s.paused) / rate, out.path().c_str()));
        if (s.samples == 0 || rate == 0) continue;
        std::string at;
        for (const auto& [from, to] : s.at)
            at += Format("%s%.3f-%.3f s", at.empty() ? "" : ", ", double(from) / rate, double(to) / rate);
        // s.at lists only some places. runs counts them all, and the rest are summed up as "and N
        // more places".
        if (s.runs > s.at.size()) at += Format(" and %" PRIu64 " more places", s.runs - s.at.size());
        rep.Log(Format("%s: %s: %.3f s of silence written in place of sound lost, at %s of %s", input.c_str(),
                       name.c_str(), double(s.samples) / rate, at.c_str(), out.path().c_str()));
    }
}

}  // namespace

// Finish runs first, because every count read below comes from the finished writer.
int FinishOutput(TrackWriter& out, Reporter& rep, const std::string& input, bool stopped, const char* verb,
                 const char* done, const MediaUse& use, const std::atomic<int32_t>* stop,
                 const std::vector<std::string>& soundNames, bool boxes) {
    const TrackWriter::Outcome outcome = out.Finish();
    // A stop while the output was checked stops the file as one during the walk does.
    stopped = stopped || (stop != nullptr && stop->load(std::memory_order_relaxed) != 0);
    if (out.leadingFrames() > 0)
        rep.Log(Format("%s: %" PRIu64 " frames before the first key frame dropped", input.c_str(), out.leadingFrames()));
    if (out.orphanFrames() > 0 && out.keysBroken() > 0)
        rep.Log(Format("%s: %" PRIu64 " frames dropped whose order counts, read behind the reference's sets, do not "
                       "follow their key frame",
                       input.c_str(), out.orphanFrames()));
    else if (out.orphanFrames() > 0)
        rep.Log(Format("%s: %" PRIu64 " frames of a group that lost its key frame dropped", input.c_str(),
                       out.orphanFrames()));
    // The failure outcomes return 0, or -1 when the file was stopped, so callers can tell a stop
    // from a refusal.
    const int partial = stopped ? -1 : 0;
    switch (outcome) {
        case TrackWriter::Outcome::WriteFailed:
            rep.Log(Format("Cannot write %s: %s; %" PRIu64 " frames found, none kept", out.path().c_str(),
                           WriteFailureText(out.writeError(), out.writtenBytes()).c_str(), out.foundFrames()),
                    kLogRed);
            return partial;
        case TrackWriter::Outcome::NoVideo:
            // The "not a video file" wording is used only when the walk found no boxes and was not
            // stopped. Otherwise the message says that no frame was found.
            if (!boxes && !stopped)
                rep.Log(Format("%s is not a video file: no boxes and no pictures in it, no file written", input.c_str()),
                        kLogRed);
            else
                rep.Log(Format("%s: no video frame %s, no file written", input.c_str(), verb), kLogRed);
            return partial;
        case TrackWriter::Outcome::Undecodable:
            rep.Log(Format("%s: the %" PRIu64 " frames %s do not decode and no sound was found, no file written",
                           input.c_str(), out.videoFrames(), verb),
                    kLogRed);
            return partial;
        case TrackWriter::Outcome::Written:
            break;
    }
    LogSilence(out, rep, input, soundNames);
    const std::string sound = out.audioFrames() > 0 ? Format(", %" PRIu64 " audio frames", out.audioFrames()) : "";
    const DecodeCount& count = out.decoded();
    const uint64_t clean = count.clean;
    // When the parameter sets look suspect, the weaker wording is used even where CleanWords would
    // say "decode cleanly".
    std::string decoded = Format("; %s, %" PRIu64 " after a loss",
                                 CleanCount(clean, count.seen,
                                            count.SetsSuspect() ? "decode with no error seen" : CleanWords(out.video()))
                                     .c_str(),
                                 count.afterLoss);
    // Pictures that decode with errors of their own are kept and counted apart.
    const uint64_t judged = clean + count.afterLoss + count.unchecked + count.otherClean + count.mayClean;
    if (count.otherRecording > 0) {
        const char* why = count.otherWhy == RecordingStart::Reason::kSets ? "its parameter sets differ from the file's"
                          : count.otherWhy == RecordingStart::Reason::kIdrId
                              ? "its IDR ids begin anew"
                              : "the encoder's information SEI comes again after key frames without it";
        // The bytes from its first picture to the end of the data: the sound
        // stored among its pictures is its own too.
        const size_t from = out.CheckedSource(count.otherFrom);
        const size_t to = std::max(out.dataEnd(), out.sourceEnd());
        const std::string bytes =
            from < to ? Format(" in bytes %zu-%zu", from, to) : std::string();
        rep.Log(Format("%s: from frame %" PRIu64 " on, the %" PRIu64
                       " frames%s are another recording's (%s)%s: none of them is counted clean",
                       input.c_str(), count.otherFrom, count.otherRecording, bytes.c_str(), why,
                       bytes.empty() ? "" : ", and so is the sound among them"),
                kLogRed);
    }
    if (count.mayBegin > 0) {
        rep.Log(Format("%s: another recording may begin at frame %" PRIu64 " (an IDR picture in a stream keyed by "
                       "other key pictures; a forced key picture does the same): the %" PRIu64
                       " frames from there and the sound among them are kept, as nothing proves them the file's "
                       "or another's; none of those frames is counted clean",
                       input.c_str(), count.mayFrom, count.mayBegin));
    }
    const std::vector<TrackWriter::OtherSound>& other = out.otherSound();
    // Only sound tracks that have a name are reported.
    for (size_t k = 0; k < other.size() && k < soundNames.size(); ++k)
        if (other[k].packets > 0)
            rep.Log(Format("%s: %s: the sound in bytes %zu-%zu left out, %" PRIu64 " packets (%" PRIu64
                           " bytes, %.2f s): it lies after the file's last picture before another recording's "
                           "first, among that recording's pictures",
                           input.c_str(), soundNames[k].c_str(), other[k].from, std::max(other[k].from, out.dataEnd()),
                           other[k].packets, other[k].bytes, other[k].seconds),
                    kLogRed);
    if (count.frames > judged) decoded += Format(", %" PRIu64 " with errors", count.frames - judged);
    // Unchecked pictures that were neither stopped nor over memory are the ones the byte allowance
    // did not cover. The min keeps the subtraction from wrapping when overMemory is larger. For
    // example, 20 unchecked, 5 stopped and 8 over memory give 7.
    const uint64_t unpaid = count.unchecked - count.stopped - std::min(count.overMemory, count.unchecked - count.stopped);
    if (unpaid > 0 && !stopped)
        rep.Log(Format("%s: %" PRIu64 " frames not decoded: too few bytes for pictures of %" PRIu64 " macroblocks",
                       input.c_str(), unpaid, PictureMacroblocks(out.video())));
    if (count.overMemory > 0 && !stopped)
        rep.Log(Format("%s: %" PRIu64 " frames not decoded: their decoders would hold more than the check's %" PRIu64
                       " MiB of pictures of %" PRIu64 " macroblocks",
                       input.c_str(), count.overMemory, kMaxDecodedBytes >> 20, PictureMacroblocks(out.video())));
    if (count.refused > 0)
        rep.Log(Format("%s: %" PRIu64 " key pictures judged by FFmpeg's decodes alone: the second decoder refused the "
                       "stream (its level, picture size or sets); they and the pictures after them show no error, "
                       "not that they are right",
                       input.c_str(), count.refused));
    if (count.declined > 0)
        rep.Log(Format("%s: %" PRIu64 " key pictures judged by FFmpeg's decodes alone: the second decoder's pictures "
                       "of %" PRIu64 " macroblocks do not fit in the check's %" PRIu64 " MiB",
                       input.c_str(), count.declined, PictureMacroblocks(out.video()), kMaxDecodedBytes >> 20));
    if (count.alone > 0)
        rep.Log(Format("%s: %" PRIu64 " frames judged by FFmpeg's decode alone: its second check's decoder of pictures "
                       "of %" PRIu64 " macroblocks does not fit beside it in the check's %" PRIu64
                       " MiB; they show no error, not that they are right",
                       input.c_str(), count.alone, PictureMacroblocks(out.video()), kMaxDecodedBytes >> 20));
    // Broken key pictures with no field found get their own message. Every other suspect case
    // names the fields that could differ.
    if (count.SetsSuspect() && count.differingField.empty() && count.keysBroken > 0) {
        rep.Log(Format("%s: the first %" PRIu64 " key pictures each decode with errors behind the reference's parameter "
                       "sets: the reference probably does not fit the file (its entropy coding, 8x8 transform, frame "
                       "number or order count widths, which follow the rate and group length, or its picture size may "
                       "differ); what decodes behind them shows no error, not that it is right",
                       input.c_str(), count.keysBroken),
                kLogRed);
    } else if (count.SetsSuspect()) {
        const char* fields = out.video().hevc
                                 ? "init_qp_minus26, pps_cb_qp_offset, pps_cr_qp_offset, "
                                   "num_ref_idx_l0_default_active_minus1, sign_data_hiding_enabled_flag, "
                                   "weighted_pred_flag"
                                 : "entropy_coding_mode_flag, chroma_qp_index_offset, second_chroma_qp_index_offset, "
                                   "num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1, "
                                   "weighted_pred_flag, weighted_bipred_idc, pic_init_qp_minus26, "
                                   "transform_8x8_mode_flag";
        // Explains the suspicion either by the share of clean key pictures whose runs err, or by
        // the one field whose change let the first key picture decode.
        const std::string why =
            count.differingField.empty()
                ? Format("the pictures after %" PRIu64 " of %" PRIu64 " clean key pictures decode with errors",
                         count.keyThenErrors, count.runs)
                : Format("the first key picture decodes with errors behind the reference's picture parameter set and "
                         "cleanly with its %s changed",
                         count.differingField.c_str());
        rep.Log(Format("%s: %s: the reference's picture parameter set probably differs from the file's (fields that "
                       "could: %s); what decodes behind it shows no error, not that it is right",
                       input.c_str(), why.c_str(), fields),
                kLogRed);
    }
    // A stop returns -1 before the partial test, and the line lists how many pictures the stop
    // left unchecked.
    if (stopped) {
        if (count.stopped > 0) decoded += Format(", %" PRIu64 " not checked because of Stop", count.stopped);
        rep.Log(Format("Stopped: %s holds the %" PRIu64 " frames%s %s so far%s", out.path().c_str(), out.videoFrames(),
                       sound.c_str(), verb, decoded.c_str()),
                kLogRed);
        return -1;
    }
    // Skipping more than half of the media bytes marks the file as partly repaired, whatever the
    // pictures' counts show.
    const bool mostlySkipped = use.bytes > 0 && use.skipped > use.bytes / 2;
    // Judged against the pictures the media data held: those the walk gave,
    // and as many in the bytes it skipped or dropped as the rest of the data
    // holds a byte.
    uint64_t held = std::max(out.pictures(), out.videoFrames());
    const uint64_t unused = use.skipped + use.dropped;
    // The pictures that were given are scaled up to cover the bytes that were not used. With 900
    // pictures in 900,000 used bytes and 100,000 unused, held becomes 1000.
    if (unused > 0 && use.bytes > unused)
        held += uint64_t(double(unused) * double(out.pictures()) / double(use.bytes - unused));
    // Fewer clean pictures than half of held, such as 499 of 1000, means the file is partly
    // repaired and returns 2.
    const bool mostlyBroken = clean * 2 < held;
    if (mostlySkipped || mostlyBroken) {
        std::string why = mostlySkipped ? Format(", %" PRIu64 " of %" PRIu64 " media bytes skipped", use.skipped, use.bytes)
                                        : std::string();
        if (held > out.videoFrames()) why += Format(", about %" PRIu64 " frames in the media data", held);
        rep.Log(Format("Partly %s %s -> %s (%" PRIu64 " frames%s%s%s)", verb, input.c_str(), out.path().c_str(),
                       out.videoFrames(), sound.c_str(), decoded.c_str(), why.c_str()),
                kLogRed);
        return 2;
    }
    // A full repair logs the done verb and returns 1.
    rep.Log(Format("%s %s -> %s (%" PRIu64 " frames%s%s)", done, input.c_str(), out.path().c_str(), out.videoFrames(),
                   sound.c_str(), decoded.c_str()));
    return 1;
}
