#include "camera/engine/camera_lost_pictures.h"

#include <algorithm>
#include <cstdio>

namespace {

// How many ranges a line lists before it counts the rest.
constexpr size_t kMostRanges = 32;

std::string Seconds(uint64_t picture, uint32_t timeScale, uint32_t duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(picture) * duration / timeScale);
    return text;
}

}  // namespace

std::vector<PictureState> SpreadPictureLoss(std::vector<PictureState> states, const std::vector<uint32_t>& keySamples,
                                            const std::vector<uint32_t>& leadingSamples) {
    if (keySamples.empty()) return states;
    std::vector<bool> key(states.size(), false), leading(states.size(), false);
    for (const uint32_t k : keySamples)
        if (k >= 1 && k <= states.size()) key[k - 1] = true;
    for (const uint32_t k : leadingSamples)
        if (k >= 1 && k <= states.size()) leading[k - 1] = true;
    bool lost = false;
    bool before = false;  // a loss before the last key picture
    for (size_t k = 0; k < states.size(); ++k) {
        if (key[k]) before = lost, lost = false;
        if (states[k] != PictureState::kWhole) lost = true;
        else if (lost || (before && leading[k])) states[k] = PictureState::kAfterLoss;
    }
    return states;
}

std::string LostPicturesText(const std::vector<PictureState>& states, uint32_t timeScale, uint32_t duration) {
    uint64_t count[4] = {};
    for (const PictureState s : states) ++count[size_t(s)];
    const uint64_t lost = states.size() - count[0];
    if (lost == 0) return "";
    std::string ranges;
    size_t listed = 0, more = 0;
    for (size_t k = 0; k < states.size();) {
        if (states[k] == PictureState::kWhole) {
            ++k;
            continue;
        }
        size_t end = k;
        while (end + 1 < states.size() && states[end + 1] != PictureState::kWhole) ++end;
        if (listed < kMostRanges) {
            ranges += listed++ ? ", " : "";
            // Appended piece by piece: g++ 12 at -O3 warns of an overlapping copy in "-" + text.
            ranges += std::to_string(k);
            if (end > k) {
                ranges += '-';
                ranges += std::to_string(end);
            }
            if (timeScale > 0 && duration > 0) {
                ranges += " (";
                ranges += Seconds(k, timeScale, duration);
                ranges += '-';
                ranges += Seconds(end + 1, timeScale, duration);
                ranges += " s)";
            }
        } else {
            ++more;
        }
        k = end + 1;
    }
    if (more > 0) ranges += " and " + std::to_string(more) + " more ranges";
    std::string why;
    auto add = [&](uint64_t n, const char* text) {
        if (n == 0) return;
        why += why.empty() ? "" : ", ";
        why += std::to_string(n) + text;
    };
    add(count[size_t(PictureState::kNotFound)],
        " not found on the card (their place filled from the bytes around it, zeros where those are another file's)");
    add(count[size_t(PictureState::kDoubtful)], " placed without certainty");
    add(count[size_t(PictureState::kAfterLoss)], " decoded after such a picture, before the next key picture");
    return std::to_string(lost) + " of its " + std::to_string(states.size()) +
           " pictures may not be as recorded: picture" + (lost > 1 ? "s " : " ") + ranges + "; " + why;
}
