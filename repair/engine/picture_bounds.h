#pragma once
// How many pictures a run of bytes can hold, whatever the pictures showed:
// a bound that holds for a still grey picture and for noise alike, never
// drawn from the sizes of the pictures kept.
#include <cstdint>

// The fewest bytes one stored picture takes: its length field, its unit
// header and a slice that codes every block as skipped.
uint32_t FewestPictureBytes(bool hevc, uint8_t lengthSize);
// The most pictures `bytes` can hold.
uint64_t MostPicturesIn(uint64_t bytes, bool hevc, uint8_t lengthSize);
