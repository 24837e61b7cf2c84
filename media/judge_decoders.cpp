#include "media/judge_decoders.h"

#include <algorithm>
#include <thread>

#include "media/nal_units.h"

JudgeDecoders& JudgeDecoders::OfThread() {
    thread_local JudgeDecoders decoders;
    return decoders;
}

uint64_t JudgeDecoders::bytes() const {
    uint64_t sum = 0;
    for (const Stream& s : streams_) sum += s.bytes;
    return sum;
}

JudgeDecoders::Stream& JudgeDecoders::Open(bool hevc, const std::array<ParameterSetList, 3>& sets,
                                           uint8_t lengthSize, uint64_t bytes) {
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
        const auto& sps = sets[hevc ? 1 : 0].entries;
        if (!hevc && !sps.empty() && sps[0].size() >= 4) {
            fresh.video.profile = sps[0][1];
            fresh.video.compatibility = sps[0][2];
            fresh.video.level = sps[0][3];
        }
        streams_.push_front(std::move(fresh));
    } else if (s != streams_.begin()) {
        streams_.splice(streams_.begin(), streams_, s);
    }
    Stream& stream = streams_.front();
    stream.bytes = std::max(stream.bytes, bytes);
    // Those judged longest ago make room.
    uint64_t held = this->bytes();
    while (streams_.size() > 1 && (streams_.size() > kMostStreams || held > kMaxDecodedBytes)) {
        held -= streams_.back().bytes;
        streams_.pop_back();
    }
    if (!stream.judge) stream.judge = std::make_unique<PictureJudge>(stream.video);
    if (!stream.refresh) stream.refresh = std::make_unique<RefreshJudge>(stream.video);
    return stream;
}

void JudgeDecoders::Close(Stream& stream) {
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
        if (hevc && type >= 32 && type <= 34) list = type - 32;
        if (!hevc && (type == 7 || type == 8)) list = type - 7;
        if (!hevc && (type == 13 || type == 15)) {
            other = true;
            return;
        }
        if (list < 0) return;
        // The last set of its list was given last: no later one of its id
        // stands in the decoder in its place.
        const auto& known = sets[size_t(list)].entries;
        other = other || known.empty() || known.back().size() != len || !std::equal(known.back().begin(), known.back().end(), nal);
    });
    return other;
}

std::vector<PictureVerdict> JudgePaidPictures(const std::vector<PaidPicture>& pictures, const JudgeBudget& budget) {
    std::vector<PictureVerdict> verdicts(pictures.size());
    uint64_t largest = 1;
    for (const PaidPicture& p : pictures) largest = std::max(largest, p.bytes);
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    // A worker opens its decoders for its share: a few pictures are judged
    // on the caller's, kept open.
    constexpr size_t kPicturesPerWorker = 16;
    const size_t workers = std::min({kMostJudgeWorkers, cores, size_t(std::max<uint64_t>(kMaxDecodedBytes / largest, 1)),
                                     pictures.size() / kPicturesPerWorker});
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < pictures.size();) {
            if (budget.Stopped()) continue;
            const PaidPicture& p = pictures[k];
            verdicts[k] = JudgePaidPicture(p.hevc, *p.sets, p.sample, p.n, p.lengthSize, p.bytes);
        }
    };
    if (workers <= 1) {
        for (size_t k = 0; k < pictures.size() && !budget.Stopped(); ++k) {
            const PaidPicture& p = pictures[k];
            verdicts[k] = JudgePaidPicture(p.hevc, *p.sets, p.sample, p.n, p.lengthSize, p.bytes);
        }
        return verdicts;
    }
    // The workers' decoders take the memory the caller's held.
    JudgeDecoders::OfThread().Release();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < workers; ++k) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    return verdicts;
}
