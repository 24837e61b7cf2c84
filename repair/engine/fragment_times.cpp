#include "repair/engine/fragment_times.h"

#include <algorithm>
#include <cinttypes>
#include <unordered_map>

#include "common/bytes.h"
#include "media/mp4_boxes.h"
#include "media/text_format.h"

namespace {

// Whether every track box of the fragment header before range `r` gave a
// run: where one did not, its track's time there is not known.
bool EveryRunRead(const MediaRange& r, const uint8_t* d, size_t n) {
    if (d == nullptr || r.fragmentAt >= n || n - r.fragmentAt < 8) return false;
    const size_t size = ReadBE32(d + r.fragmentAt);
    if (size < 8 || size > n - r.fragmentAt) return false;
    const size_t end = r.fragmentAt + size;
    size_t trafs = 0;
    for (size_t at = r.fragmentAt + 8; end - at >= 8;) {
        const size_t child = ReadBE32(d + at);
        if (child < 8 || child > end - at) break;
        trafs += ReadLE32(d + at + 4) == BoxType("traf") ? 1 : 0;
        at += child;
    }
    return trafs == r.runs.size();
}

// One run of a track within a run of fragments that follow one another:
// its place, and the track's ticks from that run's start.
struct Member {
    size_t range, run;
    int64_t offset;
};

void SetTime(MediaRange& r, size_t run, int64_t time) {
    FragmentRun& f = r.runs[run];
    f.decode = time;
    if (r.firstTrack == f.track) r.firstTime = time;
    if (r.runs.size() == 1 && r.oneTrackFirst > 0) r.oneTrackTime = time;
}

// The time most members' stated times put the start at, where more than
// half of those stated agree within `reach` ticks; mends the others.
void Settle(std::vector<MediaRange>& ranges, const std::vector<Member>& members, int64_t reach,
            std::vector<MendedTime>& out) {
    std::vector<int64_t> starts;
    for (const Member& m : members) {
        const int64_t t = ranges[m.range].runs[m.run].decode;
        if (t >= 0) starts.push_back(t - m.offset);
    }
    std::sort(starts.begin(), starts.end());
    size_t best = 0, most = 0;
    for (size_t i = 0, lo = 0, hi = 0; i < starts.size(); ++i) {
        while (starts[i] - starts[lo] > reach) ++lo;
        while (hi < starts.size() && starts[hi] - starts[i] <= reach) ++hi;
        if (hi - lo > most) most = hi - lo, best = i;
    }
    const bool agreed = !starts.empty() && 2 * most > starts.size();
    const int64_t start = agreed ? starts[best] : -1;
    for (const Member& m : members) {
        const uint32_t track = ranges[m.range].runs[m.run].track;
        const int64_t stated = ranges[m.range].runs[m.run].decode;
        if (agreed && stated >= 0 && std::llabs(stated - m.offset - start) <= reach) continue;
        if (!agreed && (stated < 0 || starts.empty())) continue;
        const int64_t time = agreed ? start + m.offset : -1;
        out.push_back({m.range, track, stated, time});
        SetTime(ranges[m.range], m.run, time);
    }
}

}  // namespace

std::vector<MendedTime> MendFragmentTimes(std::vector<MediaRange>& ranges, const std::vector<bool>& foreign,
                                          const uint8_t* d, size_t n) {
    std::vector<MendedTime> out;
    struct Track {
        uint32_t id;
        std::vector<Member> members;
        int64_t offset = 0;
        int64_t reach = 0;  // the longest sample of its members
        bool open = false;  // the next run of it continues these
    };
    std::vector<Track> tracks;
    std::unordered_map<uint32_t, size_t> index;
    std::vector<size_t> active;  // tracks with members (once or more each)
    auto finish = [&](Track& t) {
        if (t.members.size() >= 2) Settle(ranges, t.members, t.reach, out);
        t.members.clear();
        t.offset = t.reach = 0;
        t.open = false;
    };
    size_t before = SIZE_MAX;
    bool beforeRead = false;
    for (size_t i = 0; i < ranges.size() && i < foreign.size(); ++i) {
        MediaRange& r = ranges[i];
        if (r.sequence < 0 || foreign[i]) continue;
        const bool follows = before != SIZE_MAX && beforeRead && r.sequence == ranges[before].sequence + 1;
        if (!follows) {
            for (size_t a : active) finish(tracks[a]);
            active.clear();
        }
        for (size_t k = 0; k < r.runs.size(); ++k) {
            const FragmentRun& run = r.runs[k];
            const auto [at, added] = index.try_emplace(run.track, tracks.size());
            if (added) tracks.push_back(Track{run.track, {}});
            Track* t = &tracks[at->second];
            if (!t->open) finish(*t);
            if (t->members.empty()) active.push_back(at->second);
            t->members.push_back({i, k, t->offset});
            t->open = run.durations.size() == run.count && run.count > 0;
            for (uint32_t x : run.durations) {
                t->offset += x;
                t->reach = std::max<int64_t>(t->reach, x);
                // Times are below 2^62: a run that goes past tells nothing further.
                if (t->offset >= (int64_t(1) << 62)) {
                    t->open = false;
                    break;
                }
            }
        }
        before = i;
        beforeRead = EveryRunRead(r, d, n);
    }
    for (size_t a : active) finish(tracks[a]);
    std::sort(out.begin(), out.end(), [](const MendedTime& a, const MendedTime& b) {
        return a.range != b.range ? a.range < b.range : a.track < b.track;
    });
    return out;
}

std::vector<std::string> MendedTimeLines(const std::vector<MendedTime>& mended, const std::vector<MediaRange>& ranges,
                                         const std::string& path, size_t most) {
    std::vector<std::string> lines;
    for (const MendedTime& m : mended) {
        if (lines.size() == most) break;
        const MediaRange& r = ranges[m.range];
        const std::string reads =
            m.stated >= 0 ? Format("reads %" PRId64, m.stated) : std::string("does not read");
        if (m.time >= 0)
            lines.push_back(Format("%s: fragment %" PRId64 " at bytes %zu-%zu: the decode time (tfdt) of its track %u "
                                   "%s where the durations of the fragments around it put it at %" PRId64
                                   "; it is placed there",
                                   path.c_str(), r.sequence, r.fragmentAt, r.end, m.track, reads.c_str(), m.time));
        else
            lines.push_back(Format("%s: fragment %" PRId64 " at bytes %zu-%zu: the decode time (tfdt) of its track %u "
                                   "%s and the fragments around it do not agree on their time: it is estimated",
                                   path.c_str(), r.sequence, r.fragmentAt, r.end, m.track, reads.c_str()));
    }
    if (mended.size() > lines.size())
        lines.push_back(Format("%s: %zu more fragments' decode times (tfdt) mended, not listed", path.c_str(),
                               mended.size() - lines.size()));
    return lines;
}
