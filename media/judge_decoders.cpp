/*
 * Keeps a short list of single-picture judge decoders per thread, and spreads paid pictures over
 * worker threads. JudgeDecoders::Open looks up a stream by codec, length size and sets, moves it
 * to the front of the list, raises its charge, drops streams from the back until the count and
 * memory limits hold, and only then makes any missing decoders. PaidPictureJudge shares pictures_,
 * verdicts_ and next_ under m_: Give appends a picture and may start threads, each Work loop takes
 * the next index and judges it unlocked, and Finish ends the threads and judges the rest on the
 * caller's thread.
 */
#include "media/judge_decoders.h"

#include <algorithm>
#include <thread>

#include "media/nal_units.h"

// thread_local gives each thread its own instance, built on its first call, so one thread's
// decoders are never touched by another and need no lock.
JudgeDecoders& JudgeDecoders::OfThread() {
    thread_local JudgeDecoders decoders;
    return decoders;
}

// The sum of the charges of every kept stream; Open trims against it.
uint64_t JudgeDecoders::bytes() const {
    uint64_t sum = 0;
    for (const Stream& s : streams_) sum += s.bytes;
    return sum;
}

JudgeDecoders::Stream& JudgeDecoders::Open(bool hevc, const std::array<ParameterSetList, 3>& sets,
                                           uint8_t lengthSize, uint64_t bytes) {
    // A stream matches only when codec, length size and all three set lists are equal by value.
    auto s = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& k) {
        return k.hevc == hevc && k.lengthSize == lengthSize && k.sets == sets;
    });
    if (s == streams_.end()) {
        Stream fresh;
        fresh.hevc = hevc;
        fresh.lengthSize = lengthSize;
        fresh.sets = sets;
        fresh.video.hevc = hevc;
        fresh.video.lengthSize = lengthSize;
        fresh.video.parameterSets = sets;
        // For H.264 the SPS list is index 0, for H.265 index 1. Profile, compatibility and level
        // are SPS bytes 1 to 3, after the one-byte H.264 unit header; H.265 streams keep the
        // defaults.
        const auto& sps = sets[hevc ? 1 : 0].entries;
        if (!hevc && !sps.empty() && sps[0].size() >= 4) {
            fresh.video.profile = sps[0][1];
            fresh.video.compatibility = sps[0][2];
            fresh.video.level = sps[0][3];
        }
        streams_.push_front(std::move(fresh));
    } else if (s != streams_.begin()) {
        // splice moves the node without copying it, so references to the stream stay valid.
        streams_.splice(streams_.begin(), streams_, s);
    }
    Stream& stream = streams_.front();
    // The charge never shrinks: a stream charged 8 MB and opened again for 4 MB stays at 8 MB.
    stream.bytes = std::max(stream.bytes, bytes);
    // Those judged longest ago make room.
    uint64_t held = this->bytes();
    // The front stream, the one just asked for, is never dropped while others remain, so the
    // reference returned stays valid even when its charge alone passes kMaxDecodedBytes.
    while (streams_.size() > 1 && (streams_.size() > kMostStreams || held > kMaxDecodedBytes)) {
        held -= streams_.back().bytes;
        streams_.pop_back();
    }
    // Made only after trimming, so the decoders of dropped streams are freed before new ones are
    // allocated.
    if (!stream.judge) stream.judge = std::make_unique<PictureJudge>(stream.video);
    if (!stream.refresh) stream.refresh = std::make_unique<RefreshJudge>(stream.video);
    return stream;
}

void JudgeDecoders::Close(Stream& stream) {
    // Removal by address; other kept streams are left where they are.
    streams_.remove_if([&](const Stream& s) { return &s == &stream; });
}

void JudgeDecoders::Release() { streams_.clear(); }

bool CarriesOtherSets(bool hevc, const std::array<ParameterSetList, 3>& sets, const uint8_t* p, size_t n,
                      uint8_t lengthSize) {
    bool other = false;
    ForEachUnit(p, n, lengthSize, [&](const uint8_t* nal, size_t len) {
        // H.264: SPS, PPS (and the subset and extension sets); H.265: VPS, SPS, PPS.
        const uint8_t type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        int list = -1;
        // H.265 types 32 to 34 map to lists 0 to 2, H.264 types 7 and 8 to lists 0 and 1.
        if (hevc && type >= 32 && type <= 34) list = type - 32;
        if (!hevc && (type == 7 || type == 8)) list = type - 7;
        // These two types have no list here, so any of them counts as another set.
        if (!hevc && (type == 13 || type == 15)) {
            other = true;
            return;
        }
        if (list < 0) return;
        // The last set of its list was given last: no later one of its id
        // stands in the decoder in its place.
        const auto& known = sets[size_t(list)].entries;
        // Only the list's last entry is compared: with two SPS in the list, a picture carrying the
        // first one still counts as other; an empty list makes any set other.
        other = other || known.empty() || known.back().size() != len || !std::equal(known.back().begin(), known.back().end(), nal);
    });
    return other;
}

PaidPictureJudge::~PaidPictureJudge() {
    // Threads are ended under the lock so that none still reads pictures_ once the members go.
    std::unique_lock<std::mutex> lock(m_);
    EndWorkers(lock);
}

void PaidPictureJudge::Give(const PaidPicture& picture) {
    std::unique_lock<std::mutex> lock(m_);
    const uint64_t largest = std::max(largest_, picture.bytes);
    // How many pictures the size of the largest so far fit in kMaxDecodedBytes together: a largest
    // of a third of it gives 3, one larger than all of it still gives 1.
    const size_t fit = size_t(std::max<uint64_t>(kMaxDecodedBytes / largest, 1));
    // Its decoders beside those of every running thread would hold more than one judge may.
    if (workers_.size() > fit) EndWorkers(lock);
    largest_ = largest;
    pictures_.push_back(picture);
    verdicts_.emplace_back();
    // A thread opens its decoders for its share: a few pictures are judged
    // on the caller's, kept open.
    constexpr size_t kPicturesPerWorker = 16;
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    // Needs at least 32 pictures for want to pass 1: 48 pictures give 3, then capped by cores, fit
    // and kMostJudgeWorkers.
    const size_t want = std::min({kMostJudgeWorkers, cores, fit, pictures_.size() / kPicturesPerWorker});
    if (want > 1 && want > workers_.size()) {
        // The threads' decoders take the memory the caller's held.
        if (workers_.empty()) JudgeDecoders::OfThread().Release();
        while (workers_.size() < want) workers_.emplace_back([this] { Work(); });
    }
    // Wakes one waiting thread for the new picture; with no threads it does nothing, and Finish
    // judges it.
    cv_.notify_one();
}

void PaidPictureJudge::Work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // Sleeps until a picture is untaken or the threads are told to end.
        cv_.wait(lock, [&] { return next_ < pictures_.size() || ending_; });
        // When ending, a thread still takes untaken pictures first, so EndWorkers drains the
        // queue.
        if (next_ >= pictures_.size()) return;
        const size_t k = next_++;
        // The verdict reference stays valid while Give appends, since push_back on a deque keeps
        // references to existing elements.
        const PaidPicture p = pictures_[k];
        PictureVerdict& verdict = verdicts_[k];
        // Unlocked while judging so Give and the other threads can go on.
        lock.unlock();
        // After the budget stops, the verdict stays default-constructed.
        if (!budget_.Stopped())
            verdict = JudgePaidPicture(p.hevc, *p.sets, p.sample, p.n, p.lengthSize, p.bytes);
        lock.lock();
    }
}

void PaidPictureJudge::EndWorkers(std::unique_lock<std::mutex>& lock) {
    if (workers_.empty()) return;
    ending_ = true;
    cv_.notify_all();
    // The lock is released before joining: threads need m_ to finish their loops, so holding it
    // would deadlock.
    lock.unlock();
    for (std::thread& t : workers_) t.join();
    lock.lock();
    workers_.clear();
    ending_ = false;
}

std::vector<PictureVerdict> PaidPictureJudge::Finish() {
    std::unique_lock<std::mutex> lock(m_);
    EndWorkers(lock);
    // Those no thread took, on the caller's decoders.
    for (; next_ < pictures_.size() && !budget_.Stopped(); ++next_) {
        const PaidPicture& p = pictures_[next_];
        verdicts_[next_] = JudgePaidPicture(p.hevc, *p.sets, p.sample, p.n, p.lengthSize, p.bytes);
    }
    std::vector<PictureVerdict> verdicts(verdicts_.begin(), verdicts_.end());
    pictures_.clear();
    verdicts_.clear();
    next_ = 0;
    // Reset to 1, not 0, so the division in the next Give never divides by zero.
    largest_ = 1;
    return verdicts;
}

// Gives every picture, then returns Finish's verdicts; the destructor then finds no threads to
// end.
std::vector<PictureVerdict> JudgePaidPictures(const std::vector<PaidPicture>& pictures, const JudgeBudget& budget) {
    PaidPictureJudge judge(budget);
    for (const PaidPicture& p : pictures) judge.Give(p);
    return judge.Finish();
}
