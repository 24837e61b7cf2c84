#include "repair/engine/picture_bounds.h"

namespace {

// Smallest samples x264 and x265 write for a still grey picture (skipped
// P and B pictures, CAVLC and CABAC, ultrafast to medium, 160x120 to
// 1920x1080, 4-byte lengths): H.264 10 to 13 bytes, H.265 18 to 108. The
// length field is the container's; of the unit, a margin is kept: 4 bytes
// for H.264 (6 the least measured), 8 for H.265 (14 the least measured).
constexpr uint32_t kFewestH264Unit = 4;
constexpr uint32_t kFewestH265Unit = 8;

}  // namespace

uint32_t FewestPictureBytes(bool hevc, uint8_t lengthSize) {
    return uint32_t(lengthSize) + (hevc ? kFewestH265Unit : kFewestH264Unit);
}

uint64_t MostPicturesIn(uint64_t bytes, bool hevc, uint8_t lengthSize) {
    return bytes / FewestPictureBytes(hevc, lengthSize);
}
