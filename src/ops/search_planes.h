// Pixels in one of the library's formats made planes for the image search
// (grey one plane, every other format blue, green and red: alpha is no
// colour), and which pixels of a template count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/image_search.h"

namespace vesperline {

// The planes a search of pixels in `format` compares: 1 for grey, 3 for the
// others, 0 for a format that does not exist.
int32_t search_channels(int32_t format);

// width x height pixels of `format`, rows `stride` bytes apart, as planes.
Planes planes_of(const uint8_t* pixels, int32_t width, int32_t height, size_t stride, int32_t format);

// One byte a pixel, 1 where it counts: where `mask` (null: everywhere) is
// nonzero and, with `alpha`, for a 4-byte format, where alpha is above 0.
// Empty when every pixel counts.
std::vector<uint8_t> counted_pixels(const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                                    int32_t format, const uint8_t* mask, size_t mask_stride, bool alpha);

}  // namespace vesperline
