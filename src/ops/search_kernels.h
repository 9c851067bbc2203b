// The image search's inner loops: each written once, compiled for the
// baseline and, on x86, for AVX2 with FMA, the processor's own chosen as the
// module loads.
#pragma once

#include <cstdint>

namespace vesperline::search {

// One template row against one image row: the sums of t[x] p[x], and of
// p[x] and p[x]^2 where counted[x] (1 or 0) counts it. A row's sums fit 32
// bits: it is at most 16384 pixels of at most 255 x 255.
struct RowSums {
    int64_t dot, sum, squares;
};

struct Kernels {
    // acc[x] += m * s[x] + r * d[x]: one block's share of the bound of a row of places.
    void (*add_block)(float* acc, const float* s, const float* d, float m, float r, int32_t count);
    // Adds one template row against one image row to `sums`.
    void (*row_sums)(const int16_t* t, const int16_t* counted, const uint8_t* p, int32_t count,
                     RowSums& sums);
    // d[x] = sqrt(v[x]) * scale.
    void (*root)(float* d, const float* v, float scale, int32_t count);
    // acc[px] = one template row against a row of places, by pairs of columns.
    void (*dense_row)(int32_t* acc, const uint32_t* pairs, const uint32_t* taps, int32_t tap_count,
                      int32_t count);
};

// Chosen as the module loads, so that a search takes no lock to learn it.
extern const Kernels kKernels;

}  // namespace vesperline::search
