#include "repair/engine/data_tally.h"

#include <algorithm>

namespace {
bool Holds(const std::vector<uint32_t>& sizes, uint32_t size) {
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}
}  // namespace

DataTally::DataTally(const std::vector<WalkData>& tracks)
    : counts(tracks.size(), 0), guessed(tracks.size(), 0), alike(tracks.size()), tracks_(tracks),
      sinceGap_(tracks.size(), 0), runsSinceGap_(tracks.size(), 0), lastAt_(tracks.size(), 0), open_(tracks.size(), 0),
      lastPictures_(tracks.size(), 0), gapPictures_(tracks.size(), 0) {
    const DataShapes shapes(tracks);
    for (size_t a = 0; a < tracks.size(); ++a)
        for (size_t b = 0; b < tracks.size(); ++b)
            if (a != b && shapes.Alike(a, b)) alike[a].push_back(b);
}

void DataTally::Picture() {
    ++pictures_;
    std::fill(sinceGap_.begin(), sinceGap_.end(), 0);
    std::fill(runsSinceGap_.begin(), runsSinceGap_.end(), 0);
    last_ = SIZE_MAX;
}

size_t DataTally::Count(size_t track, uint32_t size, bool adjacent) {
    if (track >= tracks_.size()) return track;
    const bool empty = Holds(tracks_[track].shortSizes, size);
    std::vector<size_t> candidates;
    for (size_t k = 0; k < tracks_.size(); ++k)
        if (empty ? Holds(tracks_[k].shortSizes, size)
                  : k == track || std::find(alike[track].begin(), alike[track].end(), k) != alike[track].end())
            candidates.push_back(k);
    bool guess = false;
    size_t pick = track;
    if (candidates.size() > 1) pick = empty ? Empty(candidates) : Full(candidates, size, adjacent, guess);
    ++counts[pick];
    if (guess) ++guessed[pick];
    if (sinceGap_[pick] == 0) gapPictures_[pick] = pictures_ - lastPictures_[pick];
    lastPictures_[pick] = pictures_;
    ++sinceGap_[pick];
    if (!adjacent || last_ != pick) ++runsSinceGap_[pick];
    lastAt_[pick] = ++order_;
    open_[pick] = !empty;
    last_ = pick;
    return pick;
}

bool DataTally::Room(size_t track) const {
    if (track >= tracks_.size()) return true;
    // As many as the reference holds between two pictures, or as its rate
    // gives for the pictures since the track's samples before (a quarter
    // more): where a file gathers them, they follow many pictures.
    auto room = [&](size_t k) {
        const WalkData& d = tracks_[k];
        const uint64_t byRate = uint64_t(d.perPicture * 1.25 * double(gapPictures_[k]));
        return d.perGap == 0 || sinceGap_[k] == 0 || sinceGap_[k] < std::max<uint64_t>(d.perGap, byRate);
    };
    return room(track) || std::any_of(alike[track].begin(), alike[track].end(), room);
}

uint32_t DataTally::MostPerGap() const {
    uint32_t most = 0;
    for (const WalkData& d : tracks_) {
        if (d.perGap == 0) return 0;
        most += d.perGap;
    }
    return most;
}

size_t DataTally::Empty(const std::vector<size_t>& tracks) const {
    // It closes a sample with data: of the tracks with one not closed, the
    // latest's; before any, the first track without a sample yet.
    size_t pick = SIZE_MAX;
    for (size_t k : tracks)
        if (open_[k] && (pick == SIZE_MAX || lastAt_[k] > lastAt_[pick])) pick = k;
    if (pick != SIZE_MAX) return pick;
    for (size_t k : tracks)
        if (counts[k] == 0) return k;
    return tracks.front();
}

size_t DataTally::Full(std::vector<size_t> tracks, uint32_t size, bool adjacent, bool& guess) const {
    auto keep = [&](auto&& fits) {
        std::vector<size_t> kept;
        for (size_t k : tracks)
            if (fits(k)) kept.push_back(k);
        if (!kept.empty()) tracks.swap(kept);
    };
    // Sizes only some of the tracks take.
    keep([&](size_t k) { return size >= tracks_[k].smallest && size <= tracks_[k].largest; });
    // No more of a track's samples, nor of its chunks, between two pictures
    // than the reference has; the next sample of a chunk is its track's.
    auto room = [&](size_t k) { return tracks_[k].perGap == 0 || sinceGap_[k] < tracks_[k].perGap; };
    if (adjacent && last_ != SIZE_MAX && tracks_[last_].chunked && room(last_) &&
        std::find(tracks.begin(), tracks.end(), last_) != tracks.end())
        return last_;
    keep([&](size_t k) {
        return room(k) && (tracks_[k].chunksPerGap == 0 || runsSinceGap_[k] < tracks_[k].chunksPerGap);
    });
    if (tracks.size() == 1) return tracks.front();
    // Else the track furthest behind its rate; the first on a tie.
    guess = true;
    size_t pick = tracks.front();
    double most = 0;
    for (size_t k : tracks) {
        const double behind = tracks_[k].perPicture * double(pictures_) - double(counts[k]);
        if (k == tracks.front() || behind > most) {
            most = behind;
            pick = k;
        }
    }
    return pick;
}
