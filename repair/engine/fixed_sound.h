#pragma once
// Sound of a fixed size per sample (PCM), judged by its bytes: a chunk of
// uniform random bytes is not sound, whatever its size says.
#include <cstddef>
#include <cstdint>

#include "media/reference_reader.h"

// Whether the chunk [p, p + n) of `format`, `frameBytes` bytes a sample of
// every channel, is plainly noise: its first channel's samples spread over
// the whole range and change more from one sample to the next than their
// own size, as random bytes do and recorded sound does not. Formats whose
// bytes cannot be judged so (floats, G.711) never are.
bool LooksLikeNoise(FixedSound format, uint32_t frameBytes, const uint8_t* p, size_t n);

// Whether the `n` bytes at p read as text: nearly all printable characters,
// letters and digits for the most part, words or fields apart. Sound of any
// of the formats swings both ways, so that about half its bytes are not
// printable, and quiet G.711 that does not runs on without gaps.
bool LooksLikeText(const uint8_t* p, size_t n);

// Whether LooksLikeNoise can tell `format`'s sound from noise at all.
bool JudgedByBytes(FixedSound format);
