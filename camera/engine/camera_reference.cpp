/*
 * Builds the deep scan's NAL signature list from reference video files. For each file,
 * ReadReferenceMoov (or ReadFragmentedReference for a fragmented file) fills referenceSamples_ and
 * reader_, and LearnReferenceSamples turns each sample's NAL headers into a hex string, adding up
 * to 50 of them to learnt_. After all files, the strings are parsed back to bytes, topped up with
 * the model table's strings, sorted longest first, written to Attr003.map and installed. reader_
 * is reset after each file, and sampleSignature_ and sampleAllowed_, which LoadSampleSignature
 * must fill first, are cleared once the loop ends.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "media/mapped_file.h"
#include "media/reference_reader.h"

namespace {

constexpr char kBadStructure[] = "The file data structure is incorrect";

}  // namespace

// Returns -1 when LoadSampleSignature fails, -2 when no file taught a string, 0 otherwise; every
// file attempted advances the progress position by one, used or not.
int CCameraAnalyser::AnalyseReferenceFiles() {
    largestSample_ = 0;
    largestLoop_ = 0;
    learnt_.clear();
    TaskProgressRecord& pr = task_.progress;
    pr.Clear();
    if (LoadSampleSignature() != 0) {
        sampleSignature_.clear();
        return -1;
    }
    pr.range = int64_t(task_.sampleFileList.size());
    task_.PostStatus(kProgressStepStart, kStepReference, kColourNormal, "", "");
    for (const std::string& path : task_.sampleFileList) {
        if (task_.StopRequested()) break;
        task_.PostStatus(kProgressLogLine, kStepReference, kColourNormal, "Reference", path);
        const int moov = ReadReferenceMoov(path);
        // A codec mismatch counts only after a moov that read cleanly; OtherCodecLine has already
        // logged it, so no second message is posted.
        if (moov == 0 && OtherCodecLine(reader_.streamInfo.codec)) {
            pr.position += 1;
            reader_.Reset();
            continue;
        }
        // A file of 16 bytes or less, or one where no moov is found before its end, gets 0 from
        // ReadReferenceMoov with no samples; LearnReferenceSamples then finds no string and
        // returns 1, so it is still reported here.
        if (moov != 0 || LearnReferenceSamples(path) != 0) {
            pr.position += 1;
            reader_.Reset();
            // Only ReadFragmentedReference sets referenceError_; every other failure gets the
            // generic message.
            const std::string why = referenceError_.empty()
                                        ? std::string(kBadStructure)
                                        : "The file " + referenceError_ + ": it is not used as a reference";
            task_.PostStatus(kProgressLogLine, kStepReference, kColourRed, "Reference", why);
            continue;
        }
        pr.position += 1;
        const StreamInfo& si = reader_.streamInfo;
        pr.reference = {si.codec,    si.width,        si.height,       uint32_t(si.frameRate), si.timeScale,
                        si.duration, si.frameCount, uint32_t(learnt_.size())};
        task_.PostStatus(kProgressStepUpdate, kStepReference, kColourNormal, "Reference", "");
        reader_.Reset();
    }
    sampleSignature_.clear();
    std::memset(sampleAllowed_, 0, sizeof sampleAllowed_);
    char line[64];
    std::snprintf(line, sizeof line, "Size = %u Loop = %u", largestSample_, largestLoop_);
    task_.PostStatus(kProgressLogLine, kStepReference, kColourNormal, "Reference", line);
    if (learnt_.empty()) {
        task_.PostStatus(kProgressLogLine, kStepReference, kColourRed, "Reference",
                         "Please provide mp4/mov/3gp reference files again");
        return -2;
    }
    // Longest first; texts of one length keep their set order. The deep scan
    // takes the first string that matches, so a layout learnt from one file must
    // not be cut short by a shorter string that another file taught: a picture
    // in several slices would be taken for its first slice.
    std::vector<std::string> texts(learnt_.begin(), learnt_.end());
    learnt_.clear();
    // The learnt strings are capped at 1024 before the built-in ones are added, so the built-in
    // ones fill only the room that is left.
    if (texts.size() > size_t(kMaxReferenceSignatures)) texts.resize(size_t(kMaxReferenceSignatures));
    SignatureList list;
    for (const std::string& t : texts) {
        std::vector<uint8_t> bytes;
        // Each pair of hex digits becomes one byte, e.g. "41A0" gives 0x41, 0xA0; a trailing odd
        // digit is dropped.
        for (size_t k = 0; k + 1 < t.size(); k += 2) bytes.push_back(uint8_t(std::stoul(t.substr(k, 2), nullptr, 16)));
        list.push_back(std::move(bytes));
    }
    // A short reference shows only some of the pictures its camera writes (no
    // reference B-pictures, say): the strings the built-in tables know for the
    // codec are taken too, after the learnt ones of each length.
    SignatureList known;
    FindModelSignatures(ReadTaskModelTable(task_), 0, task_.task.streamCode, known);
    // The set keeps built-in strings that are already learnt, or repeated among themselves, out of
    // the list.
    std::set<std::vector<uint8_t>> have(list.begin(), list.end());
    for (auto& k : known)
        if (list.size() < size_t(kMaxReferenceSignatures) && have.insert(k).second) list.push_back(std::move(k));
    // stable_sort keeps, within one length, the learnt strings ahead of the built-in ones as they
    // were appended.
    std::stable_sort(list.begin(), list.end(),
                     [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a.size() > b.size(); });
    WriteReferenceRecord(*task_.fileSet, list);
    SetSignatureList(std::move(list));
    return 0;
}

// True only when both codes are 2 or 3 and differ; any other code, on either side, lets the file
// through.
bool CCameraAnalyser::OtherCodecLine(uint8_t codec) {
    const uint8_t task = task_.task.streamCode;
    auto name = [](uint8_t c) { return c == 2 ? "H.264" : "H.265"; };
    if ((codec != 2 && codec != 3) || (task != 2 && task != 3) || codec == task) return false;
    task_.PostStatus(kProgressLogLine, kStepReference, kColourRed, "Reference",
                     std::string("The file holds ") + name(codec) + " video, the task " + name(task) +
                         ": it is not used as a reference");
    return true;
}

// Walks top-level boxes from offset 0 by their big-endian sizes; returns -1 when the file cannot
// be opened, 1 on a malformed box, and 0 with samples or when no moov lies within the file.
int CCameraAnalyser::ReadReferenceMoov(const std::string& path) {
    referenceSamples_.clear();
    referenceError_.clear();
    platform::TaskFile f;
    if (!f.Open(path, platform::TaskFile::ModeRead)) return -1;
    const int64_t length = f.Length();
    if (length <= 16) return 0;
    int64_t p = 0;
    while (true) {
        uint8_t h[16] = {};
        // Sixteen bytes cover the size, the type and a 64-bit size that may follow.
        if (!f.Seek(p) || f.Read(h, 16) <= 0) return 1;
        const uint32_t s = ReadBE32(h);
        if (s == 0 || p + int64_t(s) > length) return 1;
        if (std::equal(h + 4, h + 8, "moov")) {
            // The size is capped before the buffer is allocated, and the whole box is read at
            // once.
            if (s > 0xA000000 || s < 8) return 1;
            std::vector<uint8_t> moov(s);
            if (!f.Seek(p) || f.Read(moov.data(), s) != int64_t(s)) return 1;
            if (reader_.ParseMoov(moov.data(), int(s), length) == 0 && !reader_.sampleMap.empty()) {
                for (const auto& e : reader_.sampleMap) referenceSamples_.push_back(e);
                return 0;
            }
            // A header without samples in its tables (a fragmented file) is
            // read with the samples of its fragments.
            return ReadFragmentedReference(path, p, s);
        }
        // A 32-bit size of 1 means the real size is the 64-bit field after the type, as ISO base
        // media files define.
        if (s == 1) {
            const uint64_t s64 = ReadBE64(h + 8);
            if (s64 < 16 || s64 >= uint64_t(length)) return 1;
            p += int64_t(s64);
        } else {
            if (s < 8) return 1;
            p += s;
        }
        // Stops if the offset sum has wrapped negative.
        if (p <= 0) return 1;
        // A box header needs 16 bytes after p: with length 100 and p at 84, 84 + 16 reaches 100
        // and the walk ends.
        if (p + 16 >= length) return 0;
    }
}

// The file is read once, its fragments for all tracks together, within the
// limits of the repair's reference reader; the video track's facts go into the
// reader as a movie header's would, its first samples are learnt from.
int CCameraAnalyser::ReadFragmentedReference(const std::string& path, int64_t moovOffset, uint32_t moovSize) {
    // Clears what a failed ParseMoov left in reader_ before filling it from the fragments.
    reader_.Reset();
    const MappedFile file(path);
    if (!file.opened() || uint64_t(moovOffset) + moovSize > file.size()) return 1;
    ReferenceMovie movie;
    std::string error;
    if (!ReadReferenceMovie(file.data() + moovOffset, moovSize, file.size(), movie, error, file.data(),
                            &task_.task.stopFlag)) {
        referenceError_ = error;
        return 1;
    }
    const ReferenceVideo& v = movie.video;
    StreamInfo& si = reader_.streamInfo;
    si.codec = v.hevc ? kMp4CodecH265 : kMp4CodecH264;
    si.width = v.width;
    si.height = v.height;
    si.timeScale = v.timeScale;
    si.mediaTimeScale = v.timeScale;
    si.sampleDuration = v.frameDuration;
    si.frameCount = v.sampleCount;
    // Clamped so that a long movie does not wrap the 32-bit duration.
    si.duration = uint32_t(std::min<uint64_t>(uint64_t(v.sampleCount) * v.frameDuration, UINT32_MAX));
    // Integer division: a time scale of 90000 with a frame duration of 3000 gives 30.
    si.frameRate = int32_t(v.timeScale / v.frameDuration);  // the reader refuses a file without timing
    reader_.parameterSets = v.parameterSets;
    for (const auto& [offset, size] : v.firstSamples) referenceSamples_.push_back({int64_t(offset), size});
    if (referenceSamples_.empty()) referenceError_ = "holds no video sample";
    return referenceSamples_.empty() ? 1 : 0;
}

// Returns -1 when the file cannot be opened, 1 when no sample gave a string, else 0;
// largestSample_ grows even for samples whose string is refused.
int CCameraAnalyser::LearnReferenceSamples(const std::string& path) {
    platform::TaskFile f;
    if (!f.Open(path, platform::TaskFile::ModeRead)) return -1;
    const int64_t length = f.Length();
    std::map<std::string, uint32_t> counts;
    for (const auto& [offset, size] : referenceSamples_) {
        largestSample_ = std::max(largestSample_, size);
        std::string text = FormatNalSignature(f, offset, size, length);
        if (!text.empty()) ++counts[text];
    }
    if (counts.empty()) return 1;
    std::vector<std::pair<std::string, uint32_t>> order(counts.begin(), counts.end());
    // Ascending by count, ties in the map's key order, so the 50 strings seen least often in this
    // file are kept.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t k = 0; k < order.size() && k < 50; ++k) learnt_.insert(order[k].first);
    return 0;
}

// Reads the sample as 4-byte big-endian lengths, each followed by its NAL unit, and writes each
// unit's first two bytes as four hex digits; empty unless the units add up exactly to size. With
// units of 10 and 12 bytes, used goes 14 then 30, so a 30-byte sample gives an eight-digit string
// and largestLoop_ of at least 2.
std::string CCameraAnalyser::FormatNalSignature(platform::TaskFile& f, int64_t offset, uint32_t size,
                                                int64_t length) {
    std::string text;
    uint64_t used = 0;
    for (uint32_t i = 1;; ++i) {
        uint8_t h[8] = {};
        // Each unit needs eight readable bytes: its length field and two header bytes, plus two
        // more.
        if (offset < 0 || offset + 8 > length || !f.Seek(offset) || f.Read(h, 8) != 8) return {};
        const uint32_t n = ReadBE32(h);
        // A unit length under 2 or above settings.videoInfo, or a first header byte that
        // sampleAllowed_ refuses, rejects the whole sample.
        if (n < 2 || n > task_.settings.videoInfo || sampleSignature_.empty() || !sampleAllowed_[h[4]]) return {};
        used += uint64_t(n) + 4;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X", h[4], h[5]);
        text += hex;
        if (used == size) {
            largestLoop_ = std::max(largestLoop_, i);
            return text;
        }
        offset += int64_t(n) + 4;
        // At most metaloop + 1 units are read: when metaloop is 3, a fourth unit that does not end
        // the sample fails here.
        if (offset + 8 >= length || used > size || i > task_.settings.metaloop) return {};
    }
}
