// The block sums of the scaled copies, 32 bytes a step with AVX2, 16 with
// SSE2 and a byte at a time for the rest, chosen as the library loads.
#include "ops/block_sums.h"

#include "ops/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesperline {

namespace {

// The sums of a block's rows, per byte of the input: a row widened to 16
// bits, then each further row added (at most 4 x 255, and 4 x 4 x 255 once a
// block's columns are added, all within 16 bits).
void widen_row_plain(const uint8_t* in, uint16_t* sums, size_t from, size_t bytes) {
    for (size_t i = from; i < bytes; ++i) sums[i] = in[i];
}
void add_row_plain(const uint8_t* in, uint16_t* sums, size_t from, size_t bytes) {
    for (size_t i = from; i < bytes; ++i) sums[i] = static_cast<uint16_t>(sums[i] + in[i]);
}

// Each block's mean per channel, rounded: `run` blocks of `scale` pixels of
// sums, written as bgra pixels.
void block_means_plain(const uint16_t* sums, int32_t from, int32_t run, int32_t scale, uint8_t* means) {
    const uint32_t count = static_cast<uint32_t>(scale * scale), half = count / 2;
    for (int32_t x = from; x < run; ++x) {
        const uint16_t* block = sums + static_cast<size_t>(x) * static_cast<size_t>(scale) * 4;
        for (int32_t c = 0; c < 4; ++c) {
            uint32_t total = 0;
            for (int32_t dx = 0; dx < scale; ++dx) total += block[dx * 4 + c];
            means[x * 4 + c] = static_cast<uint8_t>((total + half) / count);
        }
    }
}

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) size_t widen_row_sse2(const uint8_t* in, uint16_t* sums, size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), _mm_unpacklo_epi8(bytes16, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), _mm_unpackhi_epi8(bytes16, zero));
    }
    return i;
}

__attribute__((target("sse2"))) size_t add_row_sse2(const uint8_t* in, uint16_t* sums, size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        auto* low = reinterpret_cast<__m128i*>(sums + i);
        auto* high = reinterpret_cast<__m128i*>(sums + i + 8);
        _mm_storeu_si128(low, _mm_add_epi16(_mm_loadu_si128(low), _mm_unpacklo_epi8(bytes16, zero)));
        _mm_storeu_si128(high, _mm_add_epi16(_mm_loadu_si128(high), _mm_unpackhi_epi8(bytes16, zero)));
    }
    return i;
}

// The same sums 32 bytes a step.
__attribute__((target("avx2"))) size_t widen_row_avx2(const uint8_t* in, uint16_t* sums, size_t bytes) {
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), _mm256_cvtepu8_epi16(low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 16), _mm256_cvtepu8_epi16(high));
    }
    return i;
}

__attribute__((target("avx2"))) size_t add_row_avx2(const uint8_t* in, uint16_t* sums, size_t bytes) {
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        auto* low = reinterpret_cast<__m256i*>(sums + i);
        auto* high = reinterpret_cast<__m256i*>(sums + i + 16);
        const __m256i add_low =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        const __m256i add_high =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16)));
        _mm256_storeu_si256(low, _mm256_add_epi16(_mm256_loadu_si256(low), add_low));
        _mm256_storeu_si256(high, _mm256_add_epi16(_mm256_loadu_si256(high), add_high));
    }
    return i;
}

// The sums of two rows at once, 32 bytes a step: a block's first rows read
// in one pass.
__attribute__((target("avx2"))) size_t widen_two_rows_avx2(const uint8_t* first, const uint8_t* second,
                                                           uint16_t* sums, size_t bytes) {
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        for (size_t half = 0; half < 32; half += 16) {
            const __m256i a =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i + half)));
            const __m256i b =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i + half)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + half), _mm256_add_epi16(a, b));
        }
    }
    return i;
}

// Blocks of 2 or 4 pixels, four blocks a step, by the sums of the SSE2 steps
// below; the four means, packed in the lanes' order, are put back in theirs.
// Returns how many blocks it did.
__attribute__((target("avx2"))) int32_t block_means_avx2(const uint16_t* sums, int32_t run, int32_t scale,
                                                         uint8_t* means) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const auto* pixels = reinterpret_cast<const __m256i*>(sums);  // four pixels' sums each
    int32_t x = 0;
    if (scale == 2) {
        const __m256i half = _mm256_set1_epi16(2);
        for (; x + 4 <= run; x += 4) {
            // Lanes: blocks x, x + 2 | x + 1, x + 3.
            const __m256i a = _mm256_loadu_si256(pixels + x / 2), b = _mm256_loadu_si256(pixels + x / 2 + 1);
            const __m256i total = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
            const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(total, half), 2);
            const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(mean, mean), order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(means + x * 4), _mm256_castsi256_si128(packed));
        }
    } else if (scale == 4) {
        const __m256i half = _mm256_set1_epi16(8);
        for (; x + 4 <= run; x += 4) {
            // Each vector one block; pairs of its pixels, then its lanes, added.
            const __m256i b0 = _mm256_loadu_si256(pixels + x), b1 = _mm256_loadu_si256(pixels + x + 1);
            const __m256i b2 = _mm256_loadu_si256(pixels + x + 2), b3 = _mm256_loadu_si256(pixels + x + 3);
            const __m256i first =
                _mm256_add_epi16(_mm256_unpacklo_epi64(b0, b1), _mm256_unpackhi_epi64(b0, b1));
            const __m256i second =
                _mm256_add_epi16(_mm256_unpacklo_epi64(b2, b3), _mm256_unpackhi_epi64(b2, b3));
            // Lanes: blocks x, x + 1 | x + 2, x + 3.
            const __m256i total = _mm256_add_epi16(_mm256_permute2x128_si256(first, second, 0x20),
                                                   _mm256_permute2x128_si256(first, second, 0x31));
            const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(total, half), 4);
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(mean, mean), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(means + x * 4), _mm256_castsi256_si128(packed));
        }
    }
    return x;
}

// Blocks of 2, 3 or 4 pixels, two blocks a step: a vector holds two pixels'
// sums, and adding its halves across two vectors gives two pixels' worth.
// The means of 4 and 16 sums are shifts. Returns how many blocks it did.
__attribute__((target("sse2"))) inline __m128i paired_sums(__m128i a, __m128i b) {
    return _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
}

__attribute__((target("sse2"))) int32_t block_means_sse2(const uint16_t* sums, int32_t run, int32_t scale,
                                                         uint8_t* means) {
    const auto* pixels = reinterpret_cast<const __m128i*>(sums);  // two pixels' sums each
    int32_t x = 0;
    if (scale == 2) {
        const __m128i half = _mm_set1_epi16(2);
        for (; x + 2 <= run; x += 2) {
            const __m128i total = paired_sums(_mm_loadu_si128(pixels + x), _mm_loadu_si128(pixels + x + 1));
            const __m128i mean = _mm_srli_epi16(_mm_add_epi16(total, half), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(means + x * 4), _mm_packus_epi16(mean, mean));
        }
    } else if (scale == 4) {
        const __m128i half = _mm_set1_epi16(8);
        for (; x + 2 <= run; x += 2) {
            const __m128i first =
                paired_sums(_mm_loadu_si128(pixels + x * 2), _mm_loadu_si128(pixels + x * 2 + 1));
            const __m128i second =
                paired_sums(_mm_loadu_si128(pixels + x * 2 + 2), _mm_loadu_si128(pixels + x * 2 + 3));
            const __m128i mean = _mm_srli_epi16(_mm_add_epi16(paired_sums(first, second), half), 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(means + x * 4), _mm_packus_epi16(mean, mean));
        }
    } else if (scale == 3) {
        // A pixel's sums are 8 bytes; the mean of 9 is (sum + 4) x 7282 / 65536,
        // which is exact for every sum up to 9 x 255 + 4.
        const __m128i half = _mm_set1_epi16(4);
        const __m128i ninth = _mm_set1_epi16(7282);
        for (; x + 2 <= run; x += 2) {
            const uint16_t* at = sums + static_cast<size_t>(x) * 12;
            const __m128i a =
                _mm_add_epi16(_mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 4))),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 8)));
            const __m128i b =
                _mm_add_epi16(_mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 12)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 16))),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 20)));
            const __m128i mean = _mm_mulhi_epu16(_mm_add_epi16(_mm_unpacklo_epi64(a, b), half), ninth);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(means + x * 4), _mm_packus_epi16(mean, mean));
        }
    }
    return x;
}
#endif

}  // namespace

void widen_row(const uint8_t* in, uint16_t* sums, size_t bytes) {
    size_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu::kAvx2) done = widen_row_avx2(in, sums, bytes);
    if (cpu::kSse2) done += widen_row_sse2(in + done, sums + done, bytes - done);
#endif
    widen_row_plain(in, sums, done, bytes);
}

void add_row(const uint8_t* in, uint16_t* sums, size_t bytes) {
    size_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu::kAvx2) done = add_row_avx2(in, sums, bytes);
    if (cpu::kSse2) done += add_row_sse2(in + done, sums + done, bytes - done);
#endif
    add_row_plain(in, sums, done, bytes);
}

void widen_two_rows(const uint8_t* first, const uint8_t* second, uint16_t* sums, size_t bytes) {
    size_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu::kAvx2) done = widen_two_rows_avx2(first, second, sums, bytes);
#endif
    widen_row(first + done, sums + done, bytes - done);
    add_row(second + done, sums + done, bytes - done);
}

void block_means(const uint16_t* sums, int32_t run, int32_t scale, uint8_t* means) {
    int32_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu::kAvx2) done = block_means_avx2(sums, run, scale, means);
    if (cpu::kSse2)
        done += block_means_sse2(sums + static_cast<size_t>(done) * static_cast<size_t>(scale) * 4,
                                 run - done, scale, means + static_cast<size_t>(done) * 4);
#endif
    block_means_plain(sums, done, run, scale, means);
}

}  // namespace vesperline
