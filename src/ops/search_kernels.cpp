// The search's kernels, the baseline's and AVX2's, and the choice of them.
#include "ops/search_kernels.h"

#include "ops/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>

namespace vesperline::search {

namespace {

// acc[x] += m * s[x] + r * d[x]: one block's share of the bound of a row of places.
inline __attribute__((always_inline)) void add_block_body(float* acc, const float* s, const float* d, float m,
                                                          float r, int32_t count) {
    for (int32_t x = 0; x < count; ++x) acc[x] += m * s[x] + r * d[x];
}

// One template row against one image row (RowSums).
inline __attribute__((always_inline)) void row_sums_body(const int16_t* t, const int16_t* counted,
                                                         const uint8_t* p, int32_t count, RowSums& sums) {
    int32_t dot = 0, sum = 0, squares = 0;
    for (int32_t x = 0; x < count; ++x) {
        const int32_t value = p[x], kept = counted[x] * value;
        dot += t[x] * value;
        sum += kept;
        squares += kept * value;
    }
    sums.dot += dot, sums.sum += sum, sums.squares += squares;
}

// d[x] = sqrt(v[x]) * scale.
inline __attribute__((always_inline)) void root_body(float* d, const float* v, float scale, int32_t count) {
    for (int32_t x = 0; x < count; ++x) d[x] = std::sqrt(v[x]) * scale;
}

// acc[px] = sum over j of the two products of pairs[px + 2j] (two 16-bit
// pixels) with taps[j] (two 16-bit template pixels): one template row
// against a row of places, by pairs of columns.
inline __attribute__((always_inline)) void dense_row_body(int32_t* acc, const uint32_t* pairs,
                                                          const uint32_t* taps, int32_t tap_count,
                                                          int32_t from, int32_t count) {
    for (int32_t px = from; px < count; ++px) {
        int32_t sum = 0;
        for (int32_t j = 0; j < tap_count; ++j) {
            const uint32_t p = pairs[px + 2 * j], t = taps[j];
            sum += static_cast<int32_t>(p & 0xFFFF) * static_cast<int32_t>(t & 0xFFFF) +
                   static_cast<int32_t>(p >> 16) * static_cast<int32_t>(t >> 16);
        }
        acc[px] = sum;
    }
}

void dense_row_base(int32_t* acc, const uint32_t* pairs, const uint32_t* taps, int32_t tap_count,
                    int32_t count) {
    dense_row_body(acc, pairs, taps, tap_count, 0, count);
}

void add_block_base(float* acc, const float* s, const float* d, float m, float r, int32_t count) {
    add_block_body(acc, s, d, m, r, count);
}
void row_sums_base(const int16_t* t, const int16_t* counted, const uint8_t* p, int32_t count, RowSums& sums) {
    row_sums_body(t, counted, p, count, sums);
}
void root_base(float* d, const float* v, float scale, int32_t count) { root_body(d, v, scale, count); }

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("avx2,fma"))) void add_block_avx2(float* acc, const float* s, const float* d, float m,
                                                        float r, int32_t count) {
    add_block_body(acc, s, d, m, r, count);
}
__attribute__((target("avx2"))) void row_sums_avx2(const int16_t* t, const int16_t* counted, const uint8_t* p,
                                                   int32_t count, RowSums& sums) {
    row_sums_body(t, counted, p, count, sums);
}
__attribute__((target("avx2"))) void root_avx2(float* d, const float* v, float scale, int32_t count) {
    root_body(d, v, scale, count);
}
// 32 places at a time, four sums apart so that no sum waits for the last.
__attribute__((target("avx2"))) void dense_row_avx2(int32_t* acc, const uint32_t* pairs, const uint32_t* taps,
                                                    int32_t tap_count, int32_t count) {
    int32_t px = 0;
    for (; px + 32 <= count; px += 32) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        const uint32_t* p = pairs + px;
        for (int32_t j = 0; j < tap_count; ++j, p += 2) {
            const __m256i t = _mm256_set1_epi32(static_cast<int32_t>(taps[j]));
            s0 = _mm256_add_epi32(
                s0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t));
            s1 = _mm256_add_epi32(
                s1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)), t));
            s2 = _mm256_add_epi32(
                s2, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), t));
            s3 = _mm256_add_epi32(
                s3, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 24)), t));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + px), s0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + px + 8), s1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + px + 16), s2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + px + 24), s3);
    }
    dense_row_body(acc, pairs, taps, tap_count, px, count);
}
const bool kHasAvx2 = cpu::kAvx2 && cpu::kFma;
#endif

}  // namespace

#if defined(__i386__) || defined(__x86_64__)
const Kernels kKernels = kHasAvx2 ? Kernels{add_block_avx2, row_sums_avx2, root_avx2, dense_row_avx2}
                                  : Kernels{add_block_base, row_sums_base, root_base, dense_row_base};
#else
const Kernels kKernels{add_block_base, row_sums_base, root_base, dense_row_base};
#endif

}  // namespace vesperline::search
