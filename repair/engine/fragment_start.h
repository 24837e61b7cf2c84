#pragma once
// How a fragmented file starts, as its first fragment header states it: a
// muxer starts every track at decode time 0, so the first picture is shown
// its composition offset later, and the first sound packet lasts the longer
// for the priming it did not skip.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/reference_reader.h"
#include "repair/engine/media_ranges.h"

struct FragmentStart {
    uint64_t pictures = 0;       // the first picture is shown this long after the sound starts (no sound: after 0), in the video's scale
    std::vector<uint64_t> longer;  // per sound track: its first packet lasts this much longer than a frame
    // per sound track: the bytes of that packet, where they tell its length
    // (fixed-size sound: the gap goes after them); 0: not known
    std::vector<uint32_t> firstBytes;
};

// False where the file's first media range is not a fragment whose header
// lists the pictures' run (its first sample reading as units of
// `lengthSize`-byte lengths in `d`, `n` bytes); the sound's runs are those
// of that header and, where it holds the pictures alone, of the next one.
// The sound tracks are taken in the order of their track numbers; ranges
// marked in `foreign` (another recording's) are not looked at.
bool ReadFragmentStart(const std::vector<MediaRange>& ranges, const uint8_t* d, size_t n, uint8_t lengthSize,
                       const ReferenceVideo& video, const std::vector<const ReferenceAudio*>& sounds, FragmentStart& out,
                       const std::vector<bool>& foreign = {});

// The run of pictures among a fragment header's runs of range `r`: the
// one whose first sample lies in it and reads as units; null where none or
// the header lists one track only.
const FragmentRun* PictureRun(const MediaRange& r, const uint8_t* d, uint8_t lengthSize);

// The `n` bytes at `p` are units back to back, each behind its length of
// `lengthSize` bytes: a picture as a fragment header sizes it.
bool UnitsFill(const uint8_t* p, size_t n, uint8_t lengthSize);
