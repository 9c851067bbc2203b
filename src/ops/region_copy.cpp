#include "ops/region_copy.h"

#include "ops/block_sums.h"
#include "ops/cpu_features.h"

#include <algorithm>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesperline {

namespace {

// Grey from red, green and blue with the weights of ITU-R BT.601, rounded.
inline uint8_t grey_of(uint32_t red, uint32_t green, uint32_t blue) {
    // The weights add up to 256, so the shift by 8 divides by their sum and 128 rounds to nearest.
    // White stays white: (255 * 256 + 128) >> 8 is 255. Pure red gives (77 * 255 + 128) >> 8 = 77.
    return static_cast<uint8_t>((77 * red + 150 * green + 29 * blue + 128) >> 8);
}

// Writes one pixel given as blue, green, red, alpha in the format.
inline uint8_t* put_pixel(uint8_t* out, PixelFormat format, uint32_t blue, uint32_t green, uint32_t red,
                          uint32_t alpha) {
    // Returns the place of the next pixel, so callers walk the row without knowing the pixel's
    // size.
    switch (format) {
        case PixelFormat::bgra:
            out[0] = static_cast<uint8_t>(blue), out[1] = static_cast<uint8_t>(green);
            out[2] = static_cast<uint8_t>(red), out[3] = static_cast<uint8_t>(alpha);
            return out + 4;
        case PixelFormat::rgba:
            out[0] = static_cast<uint8_t>(red), out[1] = static_cast<uint8_t>(green);
            out[2] = static_cast<uint8_t>(blue), out[3] = static_cast<uint8_t>(alpha);
            return out + 4;
        case PixelFormat::bgr:
            out[0] = static_cast<uint8_t>(blue), out[1] = static_cast<uint8_t>(green);
            out[2] = static_cast<uint8_t>(red);
            return out + 3;
        case PixelFormat::rgb:
            out[0] = static_cast<uint8_t>(red), out[1] = static_cast<uint8_t>(green);
            out[2] = static_cast<uint8_t>(blue);
            return out + 3;
        case PixelFormat::grey:
            out[0] = grey_of(red, green, blue);
            return out + 1;
    }
    return out;
}

// One frame row of `width` pixels in the format, unscaled: the processor's
// byte shuffles where it has them (SSSE3), a pixel at a time for the rest.
void convert_row_plain(const uint8_t* in, int32_t width, PixelFormat format, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x, in += 4) out = put_pixel(out, format, in[0], in[1], in[2], in[3]);
}

#if defined(__i386__) || defined(__x86_64__)

// Pixels converted by 16-byte steps; returns how many. A step never writes
// past the row's own bytes.
__attribute__((target("ssse3"))) int32_t convert_row_ssse3(const uint8_t* in, int32_t width,
                                                           PixelFormat format, uint8_t* out) {
    int32_t x = 0;
    if (format == PixelFormat::rgba) {
        // Each group of four swaps bytes 0 and 2, blue and red, and leaves green and alpha in
        // place. Input and output pixels are the same size, so a step's 16 bytes are all its own.
        const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        for (; x + 4 <= width; x += 4) {
            __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_shuffle_epi8(pixels, order));
        }
    } else if (format == PixelFormat::rgb || format == PixelFormat::bgr) {
        // The shuffle packs four pixels into the low 12 bytes, and an index of -1 writes a zero.
        // The next step overwrites those 4 spare bytes, or the plain loop does. At a width of 10
        // the steps at x = 0 and x = 4 run, the second writing bytes 12 to 27 of 30, and two
        // pixels are left over.
        const __m128i order = format == PixelFormat::rgb
                                  ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                                  : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        // Each step stores 16 bytes of which 12 are its own: it stops while
        // 4 more of the row's bytes follow.
        for (; x + 6 <= width; x += 4) {
            __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 3), _mm_shuffle_epi8(pixels, order));
        }
    } else if (format == PixelFormat::grey) {
        // Each pixel's bytes as (blue, green, red, green) against the weights
        // (29, 99, 77, 51): two sums of at most 128 x 255 each, whose total
        // 29 blue + 150 green + 77 red + 128 fits 16 bits unsigned.
        const __m128i order = _mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
        // The multiply takes its weights as signed bytes, which end at 127, so green's 150 is
        // split into 99 and 51 and green appears twice in the shuffle.
        const __m128i weights = _mm_setr_epi8(29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51);
        const __m128i half = _mm_set1_epi16(128);
        for (; x + 8 <= width; x += 8) {
            __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4));
            __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4 + 16));
            first = _mm_maddubs_epi16(_mm_shuffle_epi8(first, order), weights);
            second = _mm_maddubs_epi16(_mm_shuffle_epi8(second, order), weights);
            // hadd joins the two partial sums of each pixel. A total can pass 32767 and look
            // negative as a signed number, so the shift has to be the logical one, which reads all
            // 16 bits as unsigned.
            __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(first, second), half), 8);
            // The pack leaves the eight grey bytes in the low half, and only that half is stored,
            // so the step stays within its own 8 output bytes.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(sums, sums));
        }
    }
    return x;
}

// Grey 16 pixels a step, by the same sums as the SSSE3 steps. The loop keeps
// its vectors in registers: nothing 32-byte wide goes to the stack, which
// Windows does not align so.
__attribute__((target("avx2"))) int32_t grey_row_avx2(const uint8_t* in, int32_t width, uint8_t* out) {
    // The byte shuffle works on each 16-byte lane by itself, so the pattern is given twice.
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4,
                                           5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
    const __m256i weights = _mm256_setr_epi8(29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51,
                                             29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51, 29, 99, 77, 51);
    const __m256i half = _mm256_set1_epi16(128);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x * 4));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x * 4 + 32));
        first = _mm256_maddubs_epi16(_mm256_shuffle_epi8(first, order), weights);
        second = _mm256_maddubs_epi16(_mm256_shuffle_epi8(second, order), weights);
        // Lanes: pixels 0-3, 8-11 | 4-7, 12-15; put back in order.
        __m256i sums = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(first, second), half), 8);
        // 0xD8 picks the 8-byte quarters 0, 2, 1, 3, which swaps the middle two. Without it pixels
        // 8 to 11 would come out before 4 to 7.
        sums = _mm256_permute4x64_epi64(sums, 0xD8);
        // Packing the two halves as 16-byte vectors keeps the order; a 32-byte pack would
        // interleave the lanes again.
        const __m128i grey =
            _mm_packus_epi16(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), grey);
    }
    return x;
}

#endif

void convert_row(const uint8_t* in, int32_t width, PixelFormat format, uint8_t* out) {
    if (format == PixelFormat::bgra) {
        std::memcpy(out, in, static_cast<size_t>(width) * 4);
        return;
    }
    int32_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    const int32_t size = pixel_bytes(static_cast<int32_t>(format));
    if (format == PixelFormat::grey && cpu::kAvx2) done = grey_row_avx2(in, width, out);
    if (cpu::kSsse3)
        done += convert_row_ssse3(in + static_cast<size_t>(done) * 4, width - done, format,
                                  out + static_cast<size_t>(done) * size);
#else
    const int32_t size = pixel_bytes(static_cast<int32_t>(format));
#endif
    convert_row_plain(in + done * 4, width - done, format, out + static_cast<size_t>(done) * size);
}

// Copies `bytes` from `in` over `kept` and narrows [first, last) to the bytes
// that differed: 16 bytes a step where the processor has SSE2.
void compare_and_keep_plain(const uint8_t* in, uint8_t* kept, size_t from, size_t bytes, size_t& first,
                            size_t& last) {
    for (size_t i = from; i < bytes; ++i) {
        if (in[i] != kept[i]) {
            first = std::min(first, i);
            last = i + 1;
            kept[i] = in[i];
        }
    }
}

#if defined(__i386__) || defined(__x86_64__)
// From byte `from` on, 16 bytes a step; returns where it stopped. With an
// `out`, the bytes are copied there too in the same pass: a bgra row and its
// change report read the frame once.
__attribute__((target("sse2"))) size_t compare_and_keep_sse2(const uint8_t* in, uint8_t* out, uint8_t* kept,
                                                             size_t from, size_t bytes, size_t& first,
                                                             size_t& last) {
    size_t i = from;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), now);
        const __m128i then = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(now, then));
        if (same == 0xFFFF) continue;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + i), now);
        const unsigned differ = static_cast<unsigned>(~same) & 0xFFFFu;
        first = std::min(first, i + static_cast<size_t>(__builtin_ctz(differ)));
        last = i + 16 - static_cast<size_t>(__builtin_clz(differ) - 16);
    }
    return i;
}

// 64 bytes a step while they match, as most of a frame does; a step that
// differs is gone over again by the SSE2 steps. Returns where it stopped.
__attribute__((target("avx2"))) size_t compare_and_keep_avx2(const uint8_t* in, uint8_t* out, uint8_t* kept,
                                                             size_t bytes, size_t& first, size_t& last) {
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
        if (out) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), high);
        }
        const __m256i kept_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept + i));
        const __m256i kept_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept + i + 32));
        const __m256i same =
            _mm256_and_si256(_mm256_cmpeq_epi8(low, kept_low), _mm256_cmpeq_epi8(high, kept_high));
        if (_mm256_movemask_epi8(same) != -1)
            compare_and_keep_sse2(in, nullptr, kept, i, i + 64, first, last);
    }
    return i;
}
#endif

void compare_and_keep(const uint8_t* in, uint8_t* out, uint8_t* kept, size_t bytes, size_t& first,
                      size_t& last) {
    size_t done = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu::kAvx2) done = compare_and_keep_avx2(in, out, kept, bytes, first, last);
    if (cpu::kSse2) done = compare_and_keep_sse2(in, out, kept, done, bytes, first, last);
#endif
    if (out) std::memcpy(out + done, in + done, bytes - done);
    compare_and_keep_plain(in, kept, done, bytes, first, last);
}

// Compares the rows of the read area with the pixels kept of it, widens the
// box over the pixels that differ, and keeps the rows.
class ChangeTracker {
public:
    ChangeTracker(uint8_t* kept, const Rect& read, bool fresh) : kept_(kept), read_(read), fresh_(fresh) {}

    // `width` pixels of frame row y from column x, inside the read area.
    void row(const uint8_t* in, int32_t x, int32_t y, int32_t width) {
        if (!kept_) return;
        uint8_t* kept = kept_row(x, y);
        const size_t bytes = static_cast<size_t>(width) * 4;
        if (fresh_) {
            widen(x, x + width - 1, y);
            std::memcpy(kept, in, bytes);
            return;
        }
        // The bytes that differ, found as they are kept: [first, last).
        size_t first = bytes, last = 0;
        compare_and_keep(in, nullptr, kept, bytes, first, last);
        if (first < last)
            widen(x + static_cast<int32_t>(first / 4), x + static_cast<int32_t>((last - 1) / 4), y);
    }

    // row() of a bgra row that is also copied, unchanged, to `out`.
    void copied_row(const uint8_t* in, uint8_t* out, int32_t x, int32_t y, int32_t width) {
        const size_t bytes = static_cast<size_t>(width) * 4;
        if (!kept_ || fresh_) {
            row(in, x, y, width);
            std::memcpy(out, in, bytes);
            return;
        }
        size_t first = bytes, last = 0;
        compare_and_keep(in, out, kept_row(x, y), bytes, first, last);
        if (first < last)
            widen(x + static_cast<int32_t>(first / 4), x + static_cast<int32_t>((last - 1) / 4), y);
    }

    ChangeBox box() const {
        ChangeBox change;
        if (!any_) return change;
        change.changed = true;
        // The edges are inclusive, hence the + 1: a single changed pixel gives a box of 1x1.
        change.box = {left_, top_, right_ - left_ + 1, bottom_ - top_ + 1};
        return change;
    }

private:
    uint8_t* kept_row(int32_t x, int32_t y) const {
        return kept_ + (static_cast<size_t>(y - read_.y) * static_cast<size_t>(read_.width) +
                        static_cast<size_t>(x - read_.x)) *
                           4;
    }

    void widen(int32_t left, int32_t right, int32_t y) {
        // The first difference sets the edges outright; taking the minimum with their initial
        // zeros would pull the box to the frame's corner.
        if (!any_) {
            left_ = left, right_ = right, top_ = bottom_ = y;
            any_ = true;
            return;
        }
        left_ = std::min(left_, left), right_ = std::max(right_, right);
        top_ = std::min(top_, y), bottom_ = std::max(bottom_, y);
    }

    uint8_t* kept_;
    Rect read_;
    bool fresh_;
    bool any_ = false;
    int32_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
};

}  // namespace

// The part of the rectangle that fills whole output pixels. At scale 2 a width of 101 gives 50
// output pixels and reads 100 columns; the last column is neither copied nor compared.
Rect read_area(const RegionPlan& plan) {
    return {plan.rect.x, plan.rect.y, plan.out_width * plan.scale, plan.out_height * plan.scale};
}

// Returns 0 for a number that is no format, which check_region_request uses as its test.
int32_t pixel_bytes(int32_t format) {
    switch (static_cast<PixelFormat>(format)) {
        case PixelFormat::bgra:
        case PixelFormat::rgba:
            return 4;
        case PixelFormat::bgr:
        case PixelFormat::rgb:
            return 3;
        case PixelFormat::grey:
            return 1;
    }
    return 0;
}

// The checks that need no frame. Their order matters: the scale is known to be at least 1 before
// anything is divided by it, and signs are checked before the sizes are cast to unsigned.
PlanProblem check_region_request(Rect rect, int32_t format, int32_t scale, int32_t stride) {
    const int32_t size = pixel_bytes(format);
    if (size == 0) return PlanProblem::bad_format;
    if (scale < 1 || scale > kLargestScale) return PlanProblem::bad_scale;
    if (stride < 0) return PlanProblem::bad_stride;
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0) return PlanProblem::bad_rect;
    // Width and height both 0 mean the whole frame, which has to start at 0,0. Just one of them
    // being 0 is refused below.
    if (rect.width == 0 && rect.height == 0)
        return rect.x != 0 || rect.y != 0 ? PlanProblem::bad_rect : PlanProblem::none;
    if (rect.width == 0 || rect.height == 0) return PlanProblem::bad_rect;
    if (rect.width / scale == 0 || rect.height / scale == 0) return PlanProblem::too_small;
    const uint64_t row = static_cast<uint64_t>(rect.width / scale) * static_cast<uint64_t>(size);
    if (stride != 0 && static_cast<uint64_t>(stride) < row) return PlanProblem::bad_stride;
    return PlanProblem::none;
}

// Repeats the request checks, then settles what depends on the frame. The plan is filled step by
// step, so after a refusal it holds only what was worked out until then; for short_buffer that is
// everything, bytes included.
PlanProblem plan_region_copy(Rect rect, int32_t format, int32_t scale, int32_t stride, int32_t frame_width,
                             int32_t frame_height, int64_t buffer_size, RegionPlan& plan) {
    const PlanProblem request = check_region_request(rect, format, scale, stride);
    if (request != PlanProblem::none) return request;
    if (rect.width == 0 && rect.height == 0) {
        if (frame_width < 0 || frame_height < 0) return PlanProblem::outside_frame;
        rect.width = frame_width;
        rect.height = frame_height;
    }
    // Added in 64 bits, since a large x plus a large width would overflow an int32_t and could
    // seem to fit.
    if (static_cast<int64_t>(rect.x) + rect.width > frame_width ||
        static_cast<int64_t>(rect.y) + rect.height > frame_height)
        return PlanProblem::outside_frame;
    plan.rect = rect;
    plan.format = static_cast<PixelFormat>(format);
    plan.scale = scale;
    plan.out_width = rect.width / scale;
    plan.out_height = rect.height / scale;
    // Only now can a whole-frame request prove too small for its scale, or its stride too short,
    // because its size was unknown to the earlier check.
    if (plan.out_width == 0 || plan.out_height == 0) return PlanProblem::too_small;
    const uint64_t row = static_cast<uint64_t>(plan.out_width) * static_cast<uint64_t>(pixel_bytes(format));
    const uint64_t step = stride == 0 ? row : static_cast<uint64_t>(stride);
    if (step < row) return PlanProblem::bad_stride;
    plan.stride = step;
    // The last row needs no padding after it. Ten by three pixels of 3 bytes with a stride of 40
    // take 40 * 2 + 30 = 110 bytes, not 120.
    plan.bytes = step * static_cast<uint64_t>(plan.out_height - 1) + row;
    // A negative buffer size counts as 0, as casting it directly would make it huge.
    if (plan.bytes > static_cast<uint64_t>(std::max<int64_t>(buffer_size, 0)))
        return PlanProblem::short_buffer;
    return PlanProblem::none;
}

ChangeBox copy_region(const uint8_t* frame, int32_t frame_width, const RegionPlan& plan, uint8_t* out,
                      uint8_t* kept, bool fresh) noexcept {
    const Rect read = read_area(plan);
    ChangeTracker tracker(kept, read, fresh);
    const size_t frame_stride = static_cast<size_t>(frame_width) * 4;
    const int32_t scale = plan.scale;
    auto frame_row = [&](int32_t y) {
        return frame + static_cast<size_t>(y) * frame_stride + static_cast<size_t>(plan.rect.x) * 4;
    };
    auto out_row = [&](int32_t row) {
        return out + static_cast<size_t>(plan.stride) * static_cast<size_t>(row);
    };

    if (scale == 1) {
        for (int32_t row = 0; row < plan.out_height; ++row) {
            const int32_t y = plan.rect.y + row;
            if (plan.format == PixelFormat::bgra) {
                tracker.copied_row(frame_row(y), out_row(row), plan.rect.x, y, read.width);
                continue;
            }
            tracker.row(frame_row(y), plan.rect.x, y, read.width);
            convert_row(frame_row(y), read.width, plan.format, out_row(row));
        }
        return tracker.box();
    }

    // A run of output pixels, kChunk at a time: the block rows' sums per
    // byte of the input, then the blocks' means as bgra, then the format.
    constexpr int32_t kChunk = 128;
    uint16_t sums[kChunk * kLargestScale * 4];
    uint8_t means[kChunk * 4];
    const int32_t size = pixel_bytes(static_cast<int32_t>(plan.format));
    for (int32_t row = 0; row < plan.out_height; ++row) {
        const int32_t top = plan.rect.y + row * scale;
        for (int32_t dy = 0; dy < scale; ++dy)
            tracker.row(frame_row(top + dy), plan.rect.x, top + dy, read.width);
        for (int32_t first = 0; first < plan.out_width; first += kChunk) {
            const int32_t run = std::min(kChunk, plan.out_width - first);
            const size_t bytes = static_cast<size_t>(run) * static_cast<size_t>(scale) * 4;
            const size_t from = static_cast<size_t>(first) * static_cast<size_t>(scale) * 4;
            widen_two_rows(frame_row(top) + from, frame_row(top + 1) + from, sums, bytes);
            for (int32_t dy = 2; dy < scale; ++dy) add_row(frame_row(top + dy) + from, sums, bytes);
            block_means(sums, run, scale, means);
            convert_row(means, run, plan.format,
                        out_row(row) + static_cast<size_t>(first) * static_cast<size_t>(size));
        }
    }
    return tracker.box();
}

}  // namespace vesperline
