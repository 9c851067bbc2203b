// The template as the image search uses it: its sums, its pixels masked and
// paired, the mask as rectangles and runs, and its blocks for the bound.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ops/image_search.h"

namespace vesperline::search {

// A rectangle of counted template pixels.
struct MaskRect {
    int32_t x, y, width, height;
};

// One k x k block of the template in one channel, for the bound: the mean m
// of the zero-mean template over the block (0 outside the mask and past the
// template's edge) and the root r of its sum of squares about m.
struct Block {
    int32_t channel, x, y;
    float m, r;
};

struct Prepared {
    int32_t width, height, channels;
    int64_t n;                     // pixels counted
    std::vector<int64_t> sum;      // per channel, over the counted pixels
    int64_t variance;              // sum_c (n * sum of squares - sum^2)
    std::vector<int16_t> masked;   // per channel, the pixels with those not counted 0
    std::vector<int16_t> counted;  // 1 for a pixel counted, 0 for one not
    int32_t tap_count;             // (width + 1) / 2
    std::vector<uint32_t> taps;    // per channel and row, `masked` by pairs of columns
    std::vector<MaskRect> rects;   // the counted pixels
    std::vector<std::vector<std::pair<int32_t, int32_t>>> runs;  // per row: where each run starts, its length
    int32_t k;                                                   // the block size of the bound
    std::vector<Block> blocks;                                   // those with anything in them
    double allowance;  // what the float bound may fall short by, in template x image units
};

// The template ready for a search over `places` places; `mask` as
// search_image takes it.
Prepared prepare(const Planes& pattern, const std::vector<uint8_t>& mask, int64_t places);

}  // namespace vesperline::search
