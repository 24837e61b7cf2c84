#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "media/judge_decoders.h"
#include "media/picture_judge.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

std::vector<bool> CCameraAnalyser::FitsJudgingKeysAhead(const std::vector<SampleCheck>& checks) {
    // Pictures read and paid for before their batch is judged, at most.
    constexpr uint64_t kBatchBytes = 64 << 20;
    constexpr size_t kBatchPictures = 1024;
    struct Paid {
        KeyTrial trial;
        std::map<KeyPlace, bool>::iterator verdict;
        uint64_t bytes;  // its decoders' picture memory
    };
    using Verdict = std::map<KeyPlace, bool>::iterator;
    std::vector<bool> fits(checks.size(), false);
    // Judged while the next samples are read; a deque keeps each picture's
    // bytes where the judge reads them.
    std::deque<Paid> batch;
    PaidPictureJudge judges(judgeBudget_);
    // Copies of a picture judged before or in the batch: theirs, and the verdict they take.
    std::vector<std::pair<Verdict, Verdict>> copies;
    uint64_t held = 0;
    auto judge = [&] {
        const std::vector<PictureVerdict> verdicts = judges.Finish();
        // A picture Stop left unjudged keeps no verdict: it is not checked, not damaged.
        const bool stopped = judgeBudget_.Stopped();
        std::vector<Verdict> unjudged;
        for (size_t k = 0; k < batch.size(); ++k) {
            if (stopped && !verdicts[k].judged) unjudged.push_back(batch[k].verdict);
            else batch[k].verdict->second = verdicts[k].Clean();
        }
        for (const auto& [copy, of] : copies) {
            if (std::find(unjudged.begin(), unjudged.end(), of) != unjudged.end()) ForgetKeyVerdict(copy);
            else copy->second = of->second;
        }
        for (const Verdict& v : unjudged) ForgetKeyVerdict(v);
        batch.clear();
        copies.clear();
        held = 0;
    };
    for (size_t k = 0; k < checks.size(); ++k) {
        const SampleCheck& c = checks[k];
        fits[k] = SampleFits(c.file, c.size, c.where) && !WrittenOverInside(c.file, c.size, c.where);
        KeyTrial t;
        if (!fits[k] || !KeyTrialOf(c.file, c.size, c.where, nullptr, t) || t.sample.empty()) continue;
        // Judged once, and paid for where SpanningKeyDecodes would first have
        // paid; one not paid for stays not clean.
        const auto [verdict, fresh] = keyVerdicts_.try_emplace(t.place, false);
        if (!fresh) continue;
        // A copy is paid for as the picture it copies was: the budget runs
        // as if it were decoded.
        const uint64_t bytes =
            PayForPicture(t.place.codec == 3, t.place.sets, t.sample.data(), t.sample.size(), 4, judgeBudget_);
        if (bytes == 0) {
            if (judgeBudget_.Stopped()) keyVerdicts_.erase(verdict);
            continue;
        }
        const uint64_t hash =
            std::hash<std::string_view>()({reinterpret_cast<const char*>(t.sample.data()), t.sample.size()});
        if (judgeCopiesOnce_) {
            const Verdict twin = JudgedTwinOf(t, hash);
            if (twin != keyVerdicts_.end()) {
                copies.emplace_back(verdict, twin);
                continue;
            }
        }
        keyContents_.emplace(hash, verdict);
        held += t.sample.size();
        const Paid& paid = batch.emplace_back(Paid{std::move(t), verdict, bytes});
        judges.Give({paid.trial.place.codec == 3, &paid.verdict->first.sets, paid.trial.sample.data(),
                     paid.trial.sample.size(), 4, paid.bytes});
        if (held >= kBatchBytes || batch.size() >= kBatchPictures) judge();
    }
    judge();
    return fits;
}

void CCameraAnalyser::ForgetKeyVerdict(std::map<KeyPlace, bool>::iterator verdict) {
    std::erase_if(keyContents_, [&](const auto& c) { return c.second == verdict; });
    keyVerdicts_.erase(verdict);
}

std::map<CCameraAnalyser::KeyPlace, bool>::iterator CCameraAnalyser::JudgedTwinOf(const KeyTrial& trial,
                                                                                 uint64_t hash) {
    std::vector<uint8_t> bytes;
    for (auto [c, end] = keyContents_.equal_range(hash); c != end; ++c) {
        const KeyPlace& place = c->second->first;
        uint64_t size = 0;
        for (const auto& [from, n] : place.pieces) size += n;
        if (place.codec != trial.place.codec || place.sets != trial.place.sets || size != trial.sample.size())
            continue;
        // Its bytes read again where they lie: the same bytes, not the same hash.
        bytes.resize(size_t(size));
        bool read = true;
        uint64_t done = 0;
        for (const auto& [from, n] : place.pieces) {
            read = read && ReadAt(from, bytes.data() + done, int32_t(n));
            done += n;
        }
        if (read && std::memcmp(bytes.data(), trial.sample.data(), bytes.size()) == 0) return c->second;
    }
    return keyVerdicts_.end();
}

bool CCameraAnalyser::WrittenOverInside(uint64_t fileOffset, uint32_t size, const SourceMap& where) {
    if (task_.task.streamCode != 2 && task_.task.streamCode != 3) return false;
    constexpr uint32_t kLargestPicture = 64 << 20;
    if (size < 6 || size > kLargestPicture) return false;
    // Not zeroed first: the pieces read fill it, or it is not looked at.
    const std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
    // Pieces that lie unbroken, each read once.
    for (uint64_t done = 0; done < size;) {
        const int64_t from = where(fileOffset + done);
        if (from < 0) return false;
        uint64_t piece = size - done;
        while (piece > 1 && where(fileOffset + done + piece - 1) != from + int64_t(piece) - 1) piece = (piece + 1) / 2;
        if (!ReadAt(uint64_t(from), bytes.get() + done, int32_t(piece))) return false;
        done += piece;
    }
    // Only a sample of length-prefixed units is judged (a camcorder's frames
    // of start codes are not).
    uint64_t at = 0;
    while (at + 4 <= size) at += 4 + uint64_t(ReadBE32(&bytes[size_t(at)]));
    if (at != size) return false;
    size_t first = 0, last = 0;
    return ForbiddenBytes(bytes.get(), size, 4, first, last);
}
