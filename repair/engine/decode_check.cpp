#include "repair/engine/decode_check.h"

#include <algorithm>
#include <chrono>

#include "common/sequence_set.h"
#include "media/nal_units.h"

namespace {

// Bytes given and not yet decoded before the writer waits for the pool.
constexpr size_t kMaxInFlight = size_t(96) << 20;
// A run kept to decode the leading pictures of the next key frame.
constexpr size_t kMaxHistory = size_t(64) << 20;
constexpr unsigned kMaxThreads = 64;

enum Status : uint8_t { kNotShown, kClean, kBroken, kUnchecked };

}  // namespace

std::pair<uint32_t, uint32_t> PictureSize(const ReferenceVideo& video) {
    std::pair<uint32_t, uint32_t> size{video.width, video.height};
    const uint8_t codec = video.hevc ? 3 : 2;  // the sequence-set reader's codec codes
    for (const auto& sps : video.parameterSets[video.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        if (ReadSequenceFacts(codec, sps.data(), sps.size(), f) &&
            Macroblocks(f.codedWidth, f.codedHeight) > Macroblocks(size.first, size.second))
            size = {f.codedWidth, f.codedHeight};
    }
    return size;
}

uint64_t PictureMacroblocks(const ReferenceVideo& video) {
    const auto [w, h] = PictureSize(video);
    return std::max<uint64_t>(Macroblocks(w, h), 1);
}

// A worker's judge, made on the thread that runs it, and its share of the
// pool's picture memory.
struct DecodeCheck::Decoder {
    std::unique_ptr<PictureJudge> judge;
    uint64_t reserved = 0;
    Decoder(const ReferenceVideo& v, bool beside) : judge(std::make_unique<PictureJudge>(v)) {
        if (beside) judge->ReadBeside();
    }
};

DecodeCheck::DecodeCheck(const ReferenceVideo& video, const std::atomic<int32_t>* stop, unsigned threads,
                         Beside beside)
    : video_(video), stop_(stop), start_(video.hevc), cost_(std::make_unique<PictureCost>(video)), refresh_(video) {
    std::string sets;
    for (const auto& list : video.parameterSets)
        for (const auto& unit : list.entries)
            if (!unit.empty()) sets += std::to_string(unit.size()) + ":" + std::string(unit.begin(), unit.end());
    start_.UseSets(sets);
    threads_ = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    threads_ = std::min(threads_, kMaxThreads);
    allowance_ = int64_t(kFreeMacroblocks);
    // Where the pictures' memory keeps the pool below one worker a core, the
    // second H.265 decoder of each worker reads on a core of its own.
    const uint64_t kept = std::max<uint64_t>(cost_->DecoderBytes(), 1) * kKeptDecoders;
    beside_ = video.hevc && (beside == Beside::Always || (beside == Beside::Auto && kMaxDecodedBytes / kept < threads_));
    // A picture's references (short-term only) are among the last pictures
    // its decoded picture buffer holds; an order count is told from the one
    // before it within half its range, so given pictures stay an eighth of
    // it apart.
    uint32_t buffer = 0, pocBits = 32;
    bool read = video.hevc && !video.parameterSets[1].Empty();
    for (const auto& sps : video.parameterSets[1].entries) {
        SequenceFacts f;
        read = read && ReadSequenceFacts(3, sps.data(), sps.size(), f) && f.orderBits >= 4 && f.shortTermOnly;
        buffer = std::max(buffer, f.referenceFrames);
        pocBits = std::min(pocBits, f.orderBits);
    }
    if (read && buffer > 0) {
        prefixTail_ = buffer + 1;
        prefixGap_ = size_t(1) << (pocBits - 3);
    }
}

std::vector<bool> DecodeCheck::PrefixToDecode(const std::vector<std::shared_ptr<const Pic>>& prefix) const {
    std::vector<bool> give(prefix.size(), prefixTail_ == 0);
    if (prefixTail_ == 0 || prefix.empty()) return give;
    // Reference pictures: those FFmpeg decodes of the run before.
    std::vector<size_t> references;
    for (size_t i = 0; i < prefix.size(); ++i) {
        int type = -1;
        ForEachUnit(prefix[i]->bytes.data(), prefix[i]->n, video_.lengthSize, [&](const uint8_t* nal, size_t) {
            const int t = (nal[0] >> 1) & 0x3F;
            if (type < 0 && t < 32) type = t;
        });
        // Types below 16 that are even are not referred to in their sub-layer.
        if (type >= 16 || (type >= 0 && type % 2 == 1)) references.push_back(i);
    }
    // Its key picture starts the decoder as the run did; the last picture
    // goes to the second decoder.
    give.front() = give.back() = true;
    const size_t tail = references.size() > prefixTail_ ? references[references.size() - prefixTail_] : 0;
    size_t last = 0;
    for (size_t k = 0; k < references.size(); ++k) {
        const size_t r = references[k];
        if (r >= tail || (k + 1 < references.size() && references[k + 1] - last > prefixGap_)) {
            give[r] = true;
            last = r;
        }
    }
    return give;
}

DecodeCheck::~DecodeCheck() { Finish(); }

void DecodeCheck::Cancel() {
    cancelled_ = true;
    room_.notify_all();
}

bool DecodeCheck::Hold(uint64_t more, bool passing, bool wait) {
    std::unique_lock<std::mutex> lk(memoryM_);
    // Room held by a passing decoder comes back once it has decoded its
    // picture; without one, what does not fit now never will.
    while (memory_ + more > kMaxDecodedBytes) {
        if (!wait || passing_ == 0 || Stopped()) return false;
        memoryFreed_.wait_for(lk, std::chrono::milliseconds(20));
    }
    memory_ += more;
    if (passing) ++passing_;
    memoryPeak_ = std::max(memoryPeak_, memory_);
    return true;
}

void DecodeCheck::Free(uint64_t bytes, bool passing) {
    {
        std::lock_guard<std::mutex> lk(memoryM_);
        memory_ -= bytes;
        if (passing) --passing_;
    }
    memoryFreed_.notify_all();
}

bool DecodeCheck::Reserve(Decoder& d, uint64_t bytes) {
    if (bytes <= d.reserved) return true;
    if (!Hold(bytes - d.reserved, false, true)) return false;
    d.reserved = bytes;
    return true;
}

DecodeCheck::Kept DecodeCheck::KeptRefresh(const Pic& pic, bool wait, PictureJudge::Answer& answer) {
    std::unique_lock<std::mutex> lk(refreshM_, std::defer_lock);
    if (wait)
        lk.lock();
    else if (!lk.try_lock())
        return Kept::Busy;
    if (pic.passing > refreshHeld_) {
        // Larger pictures than it was opened for: opened again for them.
        refresh_.Release();
        Free(refreshHeld_, false);
        refreshHeld_ = 0;
        if (!Hold(pic.passing, false, false)) return Kept::NoRoom;
        refreshHeld_ = pic.passing;
    }
    answer = refresh_.Refresh(pic.bytes.data(), pic.n);
    return Kept::Done;
}

bool DecodeCheck::Spend(uint64_t macroblocks) {
    const int64_t cost = int64_t(macroblocks);
    if (allowance_.fetch_sub(cost, std::memory_order_relaxed) >= cost) return true;
    allowance_.fetch_add(cost, std::memory_order_relaxed);
    return false;
}

void DecodeCheck::Close() {
    if (!open_) return;
    {
        std::lock_guard<std::mutex> lk(open_->m);
        open_->closed = true;
    }
    open_->cv.notify_all();
    open_.reset();
}

static_assert(DecodeCheck::kPadding >= kJudgePadding);

void DecodeCheck::Picture(std::vector<uint8_t>&& bytes, size_t n, bool key, bool idr, bool lost, bool cut) {
    ++given_;
    bytes_ += n;
    allowance_.fetch_add(int64_t(n * kMacroblocksPerByte), std::memory_order_relaxed);
    auto pic = std::make_shared<Pic>();
    pic->index = given_ - 1;
    pic->bytes = std::move(bytes);
    pic->n = n;
    std::fill(pic->bytes.begin() + std::ptrdiff_t(n), pic->bytes.begin() + std::ptrdiff_t(n + kPadding), 0);
    pic->lost = lost || cut;
    pic->cost = cost_->Picture(pic->bytes.data(), n);
    pic->memory = cost_->DecoderBytes();
    pic->passing = cost_->RefreshDecoderBytes();
    ownSets_ = ownSets_ || CarriesPictureSet(pic->bytes.data(), n);
    WatchRecording(pic->bytes.data(), n, pic->index, pic->lost);
    if (key || !open_) {
        auto run = std::make_shared<Run>();
        // A key frame that is not an instantaneous refresh may be followed by
        // pictures that refer to the run before it.
        run->idr = idr || !key || !open_;
        run->refresh = key && idr;
        if (!run->idr) {
            if (historyWhole_) {
                run->prefix = std::make_shared<const std::vector<std::shared_ptr<const Pic>>>(history_);
                if (open_) run->before = open_->verdict;
            }
            run->prefixTainted = lostInHistory_ || !historyWhole_ || lost;
        }
        // A loss before a key frame is no loss to its run.
        pic->lost = cut;
        Close();
        history_.clear();
        historyBytes_ = 0;
        historyWhole_ = true;
        lostInHistory_ = false;
        open_ = run;
        std::lock_guard<std::mutex> lk(m_);
        queue_.push_back(run);
        // A decoder costs megabytes to open: a file of a few runs starts a few;
        // and no more than the pool's picture memory holds at the largest
        // size, with room for one passing decoder.
        const uint64_t kept = std::max<uint64_t>(pic->memory, 1) * kKeptDecoders;
        const uint64_t fit = pic->passing < kMaxDecodedBytes ? (kMaxDecodedBytes - pic->passing) / kept : 0;
        if (queue_.size() > idle_ && pool_.size() < std::clamp<uint64_t>(fit, 1, threads_)) {
            pool_.emplace_back([this] { Worker(); });
            ++total_.decoders;
        }
        work_.notify_one();
    }
    lostInHistory_ = lostInHistory_ || pic->lost;
    if (video_.reordered && historyWhole_) {
        historyBytes_ += n;
        if (historyBytes_ <= kMaxHistory) {
            history_.push_back(pic);
        } else {
            historyWhole_ = false;
            history_.clear();
        }
    }
    {
        std::unique_lock<std::mutex> lk(m_);
        inFlight_ += n;
        // The pool is far behind: wait, reading the stop flag.
        while (inFlight_ > kMaxInFlight && !Stopped()) room_.wait_for(lk, std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> lk(open_->m);
        open_->pending.push_back(std::move(pic));
    }
    open_->cv.notify_one();
}

bool DecodeCheck::CarriesPictureSet(const uint8_t* p, size_t n) const {
    bool found = false;
    ForEachUnit(p, n, video_.lengthSize, [&](const uint8_t* nal, size_t) {
        found = found || (video_.hevc ? ((nal[0] >> 1) & 0x3F) == 34 : (nal[0] & 0x1F) == 8);
    });
    return found;
}

void DecodeCheck::WatchRecording(const uint8_t* p, size_t n, uint64_t index, bool afterLoss) {
    if (otherFrom_ || video_.lengthSize != 4) return;
    if (afterLoss) start_.Gap();
    const RecordingPicture pic = ReadRecordingPicture(p, n, start_);
    const RecordingStart::Verdict verdict = start_.Judge(pic);
    if (verdict == RecordingStart::Verdict::kNew) {
        otherFrom_ = index;
        otherWhy_ = start_.Why(pic);
        return;
    }
    // An IDR picture in a stream keyed by other key pictures; a group cut
    // short is left alone: encoders cut at scene changes.
    if (verdict == RecordingStart::Verdict::kMayBegin && !mayFrom_ &&
        start_.Why(pic) == RecordingStart::Reason::kOnlyIdr) {
        mayFrom_ = index;
        mayWhy_ = RecordingStart::Reason::kOnlyIdr;
    }
    if (candidate_ >= 0 && pic.slice && pic.key && !pic.LaterSlice()) {
        later_.push_back(!pic.info.empty());
        if (RecordingStart::InfoCadenceBreaks(candidateGap_, later_)) {
            otherFrom_ = uint64_t(candidate_);
            otherWhy_ = RecordingStart::Reason::kInfo;
            return;
        }
        if (int64_t(later_.size()) > candidateGap_) candidate_ = -1;
    }
    if (verdict == RecordingStart::Verdict::kInfoAgain && candidate_ < 0) {
        candidate_ = int64_t(index);
        candidateGap_ = start_.InfoGap();
        later_.clear();
    }
    start_.Take(pic);
}

DecodeCount DecodeCheck::Finish(const std::function<void()>& waiting) {
    Close();
    {
        std::lock_guard<std::mutex> lk(m_);
        done_ = true;
    }
    work_.notify_all();
    if (waiting && !pool_.empty())
        while (judged() < given_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waiting();
        }
    for (auto& t : pool_) t.join();
    pool_.clear();
    refresh_.Release();
    Free(refreshHeld_, false);
    refreshHeld_ = 0;
    DecodeCount c = total_;
    c.frames = given_;
    c.ownSets = ownSets_;
    // Pictures decoded behind sets that are probably not the file's own
    // showed no error; they are not known to be right.
    c.counted.resize(given_, PictureCount::Other);
    if (c.SetsSuspect()) c.CountAsSeen();
    // Another recording's pictures are not the file's: none counts clean.
    if (otherFrom_) {
        c.otherFrom = *otherFrom_;
        c.otherRecording = given_ - std::min(given_, *otherFrom_);
        c.otherWhy = otherWhy_;
        for (size_t i = size_t(*otherFrom_); i < c.counted.size(); ++i) {
            if (c.counted[i] == PictureCount::Other) continue;
            if (c.counted[i] == PictureCount::NoErrorSeen && c.seen > 0) --c.seen;
            if (c.clean > 0) --c.clean;
            ++c.otherClean;
            c.counted[i] = PictureCount::Other;
        }
    }
    // Where another recording may begin, the pictures after are not proven
    // the file's: they are kept, and none counts clean.
    if (mayFrom_ && (!otherFrom_ || *mayFrom_ < *otherFrom_)) {
        const uint64_t to = std::min(given_, otherFrom_ ? *otherFrom_ : given_);
        c.mayFrom = *mayFrom_;
        c.mayBegin = to - std::min(to, *mayFrom_);
        c.mayWhy = mayWhy_;
        for (size_t i = size_t(*mayFrom_); i < size_t(to) && i < c.counted.size(); ++i) {
            if (c.counted[i] == PictureCount::Other) continue;
            if (c.counted[i] == PictureCount::NoErrorSeen && c.seen > 0) --c.seen;
            if (c.clean > 0) --c.clean;
            ++c.mayClean;
            c.counted[i] = PictureCount::Other;
        }
    }
    {
        std::lock_guard<std::mutex> lk(memoryM_);
        c.peakBytes = memoryPeak_;
    }
    return c;
}

void DecodeCheck::Worker() {
    Decoder d(video_, beside_);
    for (;;) {
        std::shared_ptr<Run> run;
        {
            std::unique_lock<std::mutex> lk(m_);
            ++idle_;
            work_.wait(lk, [&] { return !queue_.empty() || done_; });
            --idle_;
            if (queue_.empty()) break;
            run = std::move(queue_.front());
            queue_.pop_front();
        }
        Judge(d, *run);
    }
    Free(d.reserved, false);
}

void DecodeCheck::Judge(Decoder& d, Run& run) {
    const size_t prefix = run.prefix ? run.prefix->size() : 0;
    std::vector<uint8_t> status;
    std::vector<bool> lost;
    // Judged by FFmpeg's first decode alone: no second check ran on it, or
    // (a refresh) the second decoder gave no verdict.
    std::vector<bool> firstOnly;
    std::vector<int64_t> shownAt;  // place in the output order
    int64_t shown = 0;
    bool halted = false;
    bool stopped = false;  // halted by the stop
    bool prefixBroken = false;  // a picture of the run before decoded with errors
    // Of the run before: which pictures decoded with errors here, and where
    // each was shown among them.
    std::vector<bool> prefixBad(prefix, false);
    std::vector<int64_t> prefixShown(prefix, -1);
    int64_t shownBefore = 0;
    bool prefixFirstOnly = false;  // the run before holds a picture judged by the first decode alone
    bool overMemory = false;       // halted: its decoders hold more than the pool's memory
    DecodeCount c;
    d.judge->Start();
    const PictureJudge::Shown shownPicture = [&](int64_t pts, bool ok, uint64_t) {
        if (pts >= 0 && pts < int64_t(prefix)) {
            // Decoded here without the run before it: where that run was
            // judged on its own, its verdict tells, not these errors.
            prefixBad[size_t(pts)] = prefixBad[size_t(pts)] || (!ok && !run.before);
            if (prefixShown[size_t(pts)] < 0) prefixShown[size_t(pts)] = shownBefore++;
        }
        if (pts >= int64_t(prefix) && pts - int64_t(prefix) < int64_t(status.size())) {
            const size_t i = size_t(pts) - prefix;
            if (status[i] != kBroken) status[i] = ok ? kClean : kBroken;
            if (shownAt[i] < 0) ++c.shown;
            shownAt[i] = shown++;
        }
    };
    // Not sent once the stop is read or the output's bytes pay for no more.
    enum class Sent { Yes, Refused, No };
    const uint64_t decoders = uint64_t(d.judge->decoders());
    // Refresh pictures waiting for the decoder that judges them alone: it
    // takes its memory when the pool has room, and its verdict may come late.
    std::vector<std::pair<std::shared_ptr<const Pic>, size_t>> refreshes;
    auto judgeRefreshes = [&](bool wait) {
        size_t done = 0;
        for (; done < refreshes.size(); ++done) {
            const auto& [pic, at] = refreshes[done];
            // The decoder the pool keeps open, when free; at the run's end
            // one opened for the picture alone where there is room, else the
            // kept one waited for.
            PictureJudge::Answer answer{};
            Kept kept = KeptRefresh(*pic, false, answer);
            if (kept == Kept::Busy && !wait) break;
            bool own = kept == Kept::NoRoom || (kept == Kept::Busy && Hold(pic->passing, true, false));
            if (kept == Kept::Busy && !own) {
                kept = KeptRefresh(*pic, true, answer);
                if (kept == Kept::NoRoom) {
                    if (!Hold(pic->passing, true, true)) break;
                    own = true;
                }
            } else if (kept == Kept::NoRoom && !Hold(pic->passing, true, wait)) {
                break;
            }
            if (own) {
                answer = d.judge->Refresh(pic->bytes.data(), pic->n);
                Free(pic->passing, true);
            }
            if (answer == PictureJudge::Answer::Broken) status[at] = kBroken;
            if (answer == PictureJudge::Answer::Refused) {
                firstOnly[at] = true;
                ++c.refused;
            }
        }
        refreshes.erase(refreshes.begin(), refreshes.begin() + std::ptrdiff_t(done));
    };
    auto decode = [&](const std::shared_ptr<const Pic>& shared, int64_t pts) {
        const Pic& pic = *shared;
        if (!d.judge->ready()) return Sent::Refused;  // a configuration the decoder does not take
        // Of the run before, only the pictures others refer to matter. Where
        // an H.265 slice ends does not hang on what its references hold: of
        // the run before, the second decoder takes the last picture only, so
        // that it decodes the key frame's leading pictures, not skips them.
        // The taller H.264 decode reads the run before too, for the
        // pictures that refer to it; the second decoder judges refreshes,
        // which lean on nothing before them.
        bool second = video_.hevc ? pts + 1 >= int64_t(prefix) : true;
        // Where the judge's decoders together never fit in the pool's
        // picture memory and the first alone does, the first decodes alone:
        // its verdict is FFmpeg's only.
        const uint64_t memory = pic.memory;
        const bool alone = decoders > 1 && memory * decoders > kMaxDecodedBytes && memory <= kMaxDecodedBytes;
        second = second && !alone;
        // Nor when its decoders would hold more pictures than the pool has room for.
        bool passing = pts >= int64_t(prefix) && d.judge->Passing(pic.bytes.data(), pic.n, second);
        if (halted || Stopped()) {
            stopped = stopped || (!halted && Stopped());
            halted = true;
            return Sent::No;
        }
        if (!Reserve(d, memory * (alone ? 1 : decoders))) {
            overMemory = !Stopped();
            stopped = stopped || Stopped();
            halted = true;
            return Sent::No;
        }
        if (!Spend(pic.cost)) {
            halted = true;
            return Sent::No;
        }
        // A refresh decoder that never fits beside the pool's gives no verdict.
        if (alone && pts >= int64_t(prefix)) ++c.alone;
        if (passing && d.reserved + pic.passing > kMaxDecodedBytes) {
            passing = false;
            firstOnly[size_t(pts) - prefix] = true;
            ++c.declined;
        }
        c.work += pic.cost;
        const PictureJudge::Given g = d.judge->Give(pic.bytes.data(), pic.n, pts, pts < int64_t(prefix), second);
        // The run before is decoded here without the run before it: a line
        // about a reference it lacks here (an H.264 picture's marking of
        // one, say) says nothing of its bytes, which its own run judged.
        if (g.broken() && pts >= int64_t(prefix)) status[size_t(pts) - prefix] = kBroken;
        // The run before is judged in its own run: its verdict tells.
        if ((!second || !d.judge->SecondCheck()) && pts >= int64_t(prefix)) firstOnly[size_t(pts) - prefix] = true;
        if (g.damaged && pts < int64_t(prefix) && !run.before) prefixBad[size_t(pts)] = true;
        d.judge->Take(shownPicture);
        if (passing) refreshes.emplace_back(shared, size_t(pts) - prefix);
        if (!refreshes.empty()) judgeRefreshes(false);
        return g.refused ? Sent::Refused : Sent::Yes;
    };
    auto givePrefix = [&] {
        if (!run.prefix) return;
        const std::vector<bool> give = PrefixToDecode(*run.prefix);
        for (size_t i = 0; i < prefix; ++i)
            if (give[i]) decode((*run.prefix)[i], int64_t(i));
    };
    std::vector<uint64_t> indexes;  // of the run's pictures, in decoding order
    auto give = [&](const std::shared_ptr<const Pic>& pic) {
        const size_t i = status.size();
        indexes.push_back(pic->index);
        status.push_back(kNotShown);
        firstOnly.push_back(false);
        shownAt.push_back(-1);
        lost.push_back(pic->lost);
        const Sent sent = decode(pic, int64_t(prefix + i));
        if (sent != Sent::No) ++c.packets;
        if (sent == Sent::Refused) {
            ++c.failedPackets;
            status[i] = kBroken;
        }
        if (sent == Sent::No) status[i] = kUnchecked;
    };
    auto end = [&] {
        d.judge->End(shownPicture);
        // Where the second decoder read beside: as Give would have told it.
        for (const int64_t pts : d.judge->SlicesBroken()) {
            if (pts >= int64_t(prefix) && pts - int64_t(prefix) < int64_t(status.size()))
                status[size_t(pts) - prefix] = kBroken;
            else if (pts >= 0 && pts < int64_t(prefix) && !run.before)
                prefixBad[size_t(pts)] = true;
        }
        // Those still waiting wait for room now; stopped first, they keep
        // FFmpeg's verdict, given by its decodes alone.
        judgeRefreshes(true);
        for (const auto& [pic, at] : refreshes) firstOnly[at] = true;
        refreshes.clear();
    };
    givePrefix();
    for (;;) {
        std::shared_ptr<const Pic> pic;
        {
            std::unique_lock<std::mutex> lk(run.m);
            run.cv.wait(lk, [&] { return !run.pending.empty() || run.closed; });
            if (run.pending.empty()) break;
            pic = std::move(run.pending.front());
            run.pending.pop_front();
        }
        give(pic);
        {
            std::lock_guard<std::mutex> lk(m_);
            inFlight_ -= pic->n;
        }
        room_.notify_one();
    }
    end();
    // The run before's own leading pictures lean on the run before that,
    // which is not given here: their errors here say nothing. Its verdict,
    // from its own run, tells whether they decode.
    for (size_t i = 0; i < prefix; ++i) {
        const bool leadingBefore = i > 0 && prefixShown[0] >= 0 && prefixShown[i] >= 0 && prefixShown[i] < prefixShown[0];
        if (prefixBad[i] && !leadingBefore) prefixBroken = true;
    }

    const size_t n = status.size();
    // Pictures shown before the key frame lean on the run before it: when
    // that was lost, cut or decodes with errors, they follow a loss.
    std::vector<bool> leading(n, false);
    {
        // The run before was judged whole, by the second decoder too, where
        // its pictures were given; the prefix gives that decoder its last only.
        std::lock_guard<std::mutex> lk(run.verdict->m);
        run.verdict->broken = std::any_of(status.begin(), status.end(), [](uint8_t s) { return s != kClean; });
        run.verdict->firstOnly = std::find(firstOnly.begin(), firstOnly.end(), true) != firstOnly.end();
        run.verdict->done = true;
    }
    run.verdict->cv.notify_all();
    if (run.before) {
        // Runs are taken in order, so the one before is judged or being judged.
        std::unique_lock<std::mutex> lk(run.before->m);
        run.before->cv.wait(lk, [&] { return run.before->done; });
        prefixBroken = prefixBroken || run.before->broken;
        prefixFirstOnly = prefixFirstOnly || run.before->firstOnly;
    }
    if (!run.idr && (run.prefixTainted || !run.prefix || prefixBroken) && n > 0 && shownAt[0] >= 0)
        for (size_t i = 1; i < n; ++i) leading[i] = shownAt[i] >= 0 && shownAt[i] < shownAt[0];
    // A picture judged by the first decode alone, and those after it, which
    // may lean on it, showed no error: they are not known clean. So are the
    // pictures shown before the key frame after such a run.
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; ++i) seen[i] = firstOnly[i] || (i > 0 && seen[i - 1]);
    if (!run.idr && prefixFirstOnly && n > 0 && shownAt[0] >= 0)
        for (size_t i = 1; i < n; ++i)
            if (shownAt[i] >= 0 && shownAt[i] < shownAt[0]) seen[i] = true;
    size_t firstBad = n;
    bool badIsError = false;
    for (size_t i = 0; i < n && firstBad == n; ++i) {
        if (leading[i] || status[i] == kUnchecked) continue;
        if (lost[i]) firstBad = i;
        if (status[i] != kClean) {
            firstBad = i;
            badIsError = !lost[i];
        }
    }
    std::vector<PictureCount> counted(n, PictureCount::Other);
    for (size_t i = 0; i < n; ++i) {
        if (status[i] == kClean) ++c.intact;
        if (status[i] == kUnchecked) {
            ++c.unchecked;
            if (stopped) ++c.stopped;
            if (overMemory && !stopped) ++c.overMemory;
        } else if (leading[i]) {
            ++c.afterLoss;
        } else if (i < firstBad) {
            ++c.clean;
            if (seen[i]) ++c.seen;
            counted[i] = seen[i] ? PictureCount::NoErrorSeen : PictureCount::Clean;
        } else if (i > firstBad || !badIsError) {
            ++c.afterLoss;
        }
    }
    // The key picture clean and, with nothing lost before it, a picture of
    // its run erring on its own: a reference set with other defaults (the
    // references a slice names, its weights) reads the first pictures that
    // override them cleanly and the rest with errors.
    if (n >= 2 && status[0] == kClean && !lost[0]) {
        ++c.runs;
        if (firstBad > 0 && firstBad < n && badIsError) ++c.keyThenErrors;
    }
    judged_.fetch_add(n, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(m_);
    total_.packets += c.packets;
    total_.failedPackets += c.failedPackets;
    total_.clean += c.clean;
    total_.afterLoss += c.afterLoss;
    total_.intact += c.intact;
    total_.unchecked += c.unchecked;
    total_.work += c.work;
    total_.shown += c.shown;
    total_.stopped += c.stopped;
    total_.seen += c.seen;
    total_.refused += c.refused;
    total_.declined += c.declined;
    total_.alone += c.alone;
    total_.overMemory += c.overMemory;
    total_.runs += c.runs;
    total_.keyThenErrors += c.keyThenErrors;
    for (size_t i = 0; i < n; ++i) {
        if (total_.counted.size() <= indexes[i]) total_.counted.resize(indexes[i] + 1, PictureCount::Other);
        total_.counted[indexes[i]] = counted[i];
    }
}
