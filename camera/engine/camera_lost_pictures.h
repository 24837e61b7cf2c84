#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What an export holds of one picture of its clip.
enum class PictureState : uint8_t {
    kWhole,      // placed with certainty
    kNotFound,   // not found on the card: its place filled on trust
    kDoubtful,   // placed, but not with certainty
    kAfterLoss,  // decoded after such a picture, before the next key picture
};

// The pictures of a clip of `states` (in decoding order) as its export holds
// them, with those that follow a lost picture up to the next key picture
// marked kAfterLoss. keySamples: the key pictures' numbers from 1 (none: every
// picture is a key). leadingSamples (numbers from 1): pictures decoded after a
// key picture but shown before it, which may refer to the pictures before it:
// a loss before the key reaches them too.
std::vector<PictureState> SpreadPictureLoss(std::vector<PictureState> states, const std::vector<uint32_t>& keySamples,
                                            const std::vector<uint32_t>& leadingSamples = {});

// The text naming every picture not kWhole: how many, which (ranges of
// numbers from 0) and their seconds at `duration` / `timeScale` a picture
// (none when the timing is not known), and why; "" when every one is whole.
std::string LostPicturesText(const std::vector<PictureState>& states, uint32_t timeScale, uint32_t duration);
