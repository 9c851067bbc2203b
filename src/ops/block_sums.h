// The sums and means behind a scaled copy: each output pixel is the rounded
// mean per channel of a block of scale x scale frame pixels (bgra), summed
// row by row in 16 bits (at most 4 x 4 x 255).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesperline {

// sums[i] = in[i] for `bytes` bytes of a block's first row.
void widen_row(const uint8_t* in, uint16_t* sums, size_t bytes);
// sums[i] += in[i]: a further row of the blocks.
void add_row(const uint8_t* in, uint16_t* sums, size_t bytes);
// The first two rows of the blocks at once, read in one pass.
void widen_two_rows(const uint8_t* first, const uint8_t* second, uint16_t* sums, size_t bytes);
// The means of `run` blocks of `scale` pixels' sums, written as bgra pixels.
void block_means(const uint16_t* sums, int32_t run, int32_t scale, uint8_t* means);

}  // namespace vesperline
