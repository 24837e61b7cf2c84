#include "repair/engine/fragment_start.h"

#include <algorithm>

bool UnitsFill(const uint8_t* p, size_t n, uint8_t lengthSize) {
    if (n == 0 || lengthSize < 1 || lengthSize > 4) return false;
    size_t q = 0;
    while (n - q > lengthSize) {
        size_t len = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[q + i];
        if (len == 0 || len > n - q - lengthSize || (p[q + lengthSize] & 0x80) != 0) return false;
        q += lengthSize + len;
    }
    return q == n;
}

namespace {

bool ReadsAsUnits(const FragmentRun& run, const MediaRange& r, const uint8_t* d, uint8_t lengthSize) {
    return d != nullptr && run.at >= r.begin && run.at < r.end && run.firstSize <= r.end - run.at &&
           UnitsFill(d + run.at, run.firstSize, lengthSize);
}

}  // namespace

const FragmentRun* PictureRun(const MediaRange& r, const uint8_t* d, uint8_t lengthSize) {
    if (r.runs.size() < 2) return nullptr;
    for (const FragmentRun& run : r.runs)
        if (ReadsAsUnits(run, r, d, lengthSize)) return &run;
    return nullptr;
}

bool ReadFragmentStart(const std::vector<MediaRange>& ranges, const uint8_t* d, size_t n, uint8_t lengthSize,
                       const ReferenceVideo& video, const std::vector<const ReferenceAudio*>& sounds, FragmentStart& out,
                       const std::vector<bool>& foreign) {
    if (ranges.empty() || d == nullptr || ranges[0].end > n || ranges[0].runs.empty() || video.timeScale == 0)
        return false;
    const MediaRange& first = ranges[0];
    const FragmentRun* pictures = nullptr;
    std::vector<const FragmentRun*> others;
    for (const FragmentRun& run : first.runs) {
        if (!pictures && ReadsAsUnits(run, first, d, lengthSize))
            pictures = &run;
        else
            others.push_back(&run);
    }
    if (!pictures || pictures->decode < 0) return false;
    // Each track in a fragment of its own: the sound's follows the pictures'
    // (where that header is lost, the next is the pictures' again). A key
    // picture soon after the first starts another fragment of pictures
    // before it: past the next one, only runs that start at time 0 are the
    // sound's first.
    for (size_t i = 1; others.empty() && i < ranges.size() && ranges[i].fragmentAt != SIZE_MAX &&
                       !(i < foreign.size() && foreign[i]);
         ++i) {
        bool first = true;
        for (const FragmentRun& run : ranges[i].runs)
            if (run.track != pictures->track) {
                others.push_back(&run);
                first = first && run.decode == 0;
            }
        if (i > 1 && !first) others.clear();
        if (!first || !others.empty()) break;
    }
    std::sort(others.begin(), others.end(), [](const FragmentRun* a, const FragmentRun* b) { return a->track < b->track; });
    // A start further off than a second is not a muxer's delay.
    const double shown = double(pictures->decode + pictures->firstShown) / video.timeScale;
    // Without sound, or without a sound run that reads, the clock starts at
    // the muxer's zero, not at the first picture.
    double sound = shown;
    bool soundRead = false;
    out = FragmentStart{};
    out.longer.assign(sounds.size(), 0);
    out.firstBytes.assign(sounds.size(), 0);
    for (size_t k = 0; k < sounds.size() && k < others.size(); ++k) {
        const ReferenceAudio& a = *sounds[k];
        const FragmentRun& run = *others[k];
        const uint32_t scale = a.timeScale ? a.timeScale : a.sampleRate;
        if (scale == 0 || run.decode < 0) continue;
        sound = std::min(sound, double(run.decode) / scale);
        soundRead = true;
        // The first packet longer than the rest, which last a frame.
        const std::vector<uint32_t>& t = run.durations;
        if (a.Fixed()) {
            // Fixed-size sound lasts as long as its bytes: a first packet
            // listed longer is followed by a gap of the file's own.
            if (t.empty() || a.frameBytes == 0 || a.sampleRate == 0 || run.firstSize % a.frameBytes != 0) continue;
            const uint64_t own = uint64_t(run.firstSize / a.frameBytes) * scale / a.sampleRate;
            if (t[0] > own && t[0] - own < scale) out.longer[k] = t[0] - own, out.firstBytes[k] = run.firstSize;
            continue;
        }
        if (!a.Aac()) continue;
        const uint32_t frame = a.frameDuration ? a.frameDuration : 1024;
        if (t.size() >= 2 && t[0] > frame && t[0] - frame < scale &&
            std::all_of(t.begin() + 1, t.end() - 1, [&](uint32_t x) { return x == frame; }))
            out.longer[k] = t[0] - frame;
    }
    if (!soundRead) sound = 0;
    if (shown - sound < 0 || shown - sound >= 1) return false;
    out.pictures = uint64_t(std::llround((shown - sound) * video.timeScale));
    return true;
}
