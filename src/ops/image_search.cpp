#include "ops/image_search.h"

#include <algorithm>
#include <atomic>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <exception>
#include <thread>

namespace vesperline {

namespace {

// ---- kernels: each body once, compiled for the baseline and, on x86, for AVX2

// acc[x] += m * s[x] + r * d[x]: one block's share of the bound of a row of places.
inline __attribute__((always_inline)) void add_block_body(float* acc, const float* s, const float* d, float m,
                                                          float r, int32_t count) {
    for (int32_t x = 0; x < count; ++x) acc[x] += m * s[x] + r * d[x];
}

// One template row against one image row: the sums of t[x] p[x], and of
// p[x] and p[x]^2 where counted[x] (1 or 0) counts it. A row's sums fit 32
// bits: it is at most 16384 pixels of at most 255 x 255.
struct RowSums {
    int64_t dot, sum, squares;
};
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

struct Kernels {
    void (*add_block)(float*, const float*, const float*, float, float, int32_t);
    void (*row_sums)(const int16_t*, const int16_t*, const uint8_t*, int32_t, RowSums&);
    void (*root)(float*, const float*, float, int32_t);
    void (*dense_row)(int32_t*, const uint32_t*, const uint32_t*, int32_t, int32_t);
};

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
// Read once as the module loads, so that a search takes no lock to learn it.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
const Kernels kKernels = kHasAvx2 ? Kernels{add_block_avx2, row_sums_avx2, root_avx2, dense_row_avx2}
                                  : Kernels{add_block_base, row_sums_base, root_base, dense_row_base};
#else
const Kernels kKernels{add_block_base, row_sums_base, root_base, dense_row_base};
#endif

// ---- threads

// Runs work(begin, end) over [0, rows) in chunks on up to `threads` threads,
// the calling one among them; a thread that cannot start leaves its share to
// the others. An exception in any chunk (work allocates) stops the chunks
// not yet begun and is thrown again on the calling thread once every thread
// has ended: none leaves a thread.
template <class Work>
void parallel_rows(int32_t threads, int32_t rows, const Work& work) {
    if (threads <= 1 || rows <= 1) {
        if (rows > 0) work(0, rows);
        return;
    }
    std::atomic<int32_t> next{0};
    std::exception_ptr failure;
    std::atomic_flag failed = ATOMIC_FLAG_INIT;
    const int32_t chunk = std::max<int32_t>(1, rows / (threads * 8));
    const auto run = [&]() noexcept {
        try {
            for (;;) {
                const int32_t begin = next.fetch_add(chunk);
                if (begin >= rows) return;
                work(begin, std::min(rows, begin + chunk));
            }
        } catch (...) {
            next = rows;
            if (!failed.test_and_set()) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int32_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (...) {  // no thread, or no memory for one: the others do its share
            break;
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// ---- the template

struct MaskRect {
    int32_t x, y, width, height;
};

// The mask as rectangles: each row's runs of counted pixels, rows with the
// same runs as the row above merged into the rectangles they extend.
std::vector<MaskRect> mask_rectangles(int32_t width, int32_t height, const std::vector<uint8_t>& mask) {
    std::vector<MaskRect> done, open;
    std::vector<std::pair<int32_t, int32_t>> runs, above;
    for (int32_t y = 0; y < height; ++y) {
        runs.clear();
        for (int32_t x = 0; x < width;) {
            if (!mask.empty() && !mask[static_cast<size_t>(y) * width + x]) {
                ++x;
                continue;
            }
            const int32_t start = x;
            while (x < width && (mask.empty() || mask[static_cast<size_t>(y) * width + x])) ++x;
            runs.emplace_back(start, x - start);
        }
        if (y > 0 && runs == above) {
            for (MaskRect& rect : open) ++rect.height;
            continue;
        }
        done.insert(done.end(), open.begin(), open.end());
        open.clear();
        for (const auto& run : runs) open.push_back({run.first, y, run.second, 1});
        above = runs;
    }
    done.insert(done.end(), open.begin(), open.end());
    return done;
}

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

// The block size of the bound: a quarter of the template's shorter side,
// rounded down to a power of two, at least 2 and at most 16 (larger blocks
// bound too loosely to prune), or 8 over few places, where a tighter bound
// costs little and saves exact scores.
int32_t block_size(int32_t width, int32_t height, int64_t places) {
    const int32_t side = std::min(width, height) / 4;
    const int32_t largest = places < 65536 ? 8 : 16;
    int32_t k = 2;
    while (k < largest && k * 2 <= side) k *= 2;
    return k;
}

Prepared prepare(const Planes& pattern, const std::vector<uint8_t>& mask, int64_t places) {
    Prepared t;
    t.width = pattern.width;
    t.height = pattern.height;
    t.channels = pattern.channels;
    const size_t pixels = static_cast<size_t>(t.width) * static_cast<size_t>(t.height);
    t.n = 0;
    for (size_t i = 0; i < pixels; ++i) t.n += mask.empty() || mask[i] ? 1 : 0;
    t.sum.assign(static_cast<size_t>(t.channels), 0);
    t.masked.assign(pixels * static_cast<size_t>(t.channels), 0);
    t.variance = 0;
    for (int32_t c = 0; c < t.channels; ++c) {
        const uint8_t* plane = pattern.plane(c);
        int64_t sum = 0, squares = 0;
        for (size_t i = 0; i < pixels; ++i) {
            if (!mask.empty() && !mask[i]) continue;
            sum += plane[i];
            squares += static_cast<int64_t>(plane[i]) * plane[i];
            t.masked[static_cast<size_t>(c) * pixels + i] = plane[i];
        }
        t.sum[static_cast<size_t>(c)] = sum;
        t.variance += t.n * squares - sum * sum;
    }
    t.rects = mask_rectangles(t.width, t.height, mask);
    t.runs.resize(static_cast<size_t>(t.height));
    for (const MaskRect& rect : t.rects)
        for (int32_t y = rect.y; y < rect.y + rect.height; ++y)
            t.runs[static_cast<size_t>(y)].emplace_back(rect.x, rect.width);
    t.tap_count = (t.width + 1) / 2;
    t.taps.assign(
        static_cast<size_t>(t.channels) * static_cast<size_t>(t.height) * static_cast<size_t>(t.tap_count),
        0);
    for (int32_t c = 0; c < t.channels; ++c)
        for (int32_t y = 0; y < t.height; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                t.taps[(static_cast<size_t>(c) * t.height + y) * t.tap_count + x / 2] |=
                    static_cast<uint32_t>(
                        t.masked[static_cast<size_t>(c) * pixels + static_cast<size_t>(y) * t.width + x])
                    << (x % 2 * 16);
    t.counted.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) t.counted[i] = mask.empty() || mask[i] ? 1 : 0;

    t.k = block_size(t.width, t.height, places);
    const int32_t k = t.k;
    double absolute = 0;  // the largest sum of |terms| the bound adds up
    for (int32_t c = 0; c < t.channels; ++c) {
        const uint8_t* plane = pattern.plane(c);
        const double mean = static_cast<double>(t.sum[static_cast<size_t>(c)]) / static_cast<double>(t.n);
        for (int32_t by = 0; by < t.height; by += k)
            for (int32_t bx = 0; bx < t.width; bx += k) {
                double sum = 0, squares = 0;
                for (int32_t y = by; y < std::min(by + k, t.height); ++y)
                    for (int32_t x = bx; x < std::min(bx + k, t.width); ++x) {
                        const size_t i = static_cast<size_t>(y) * t.width + x;
                        if (!mask.empty() && !mask[i]) continue;
                        const double value = plane[i] - mean;
                        sum += value;
                        squares += value * value;
                    }
                const double area = static_cast<double>(k) * k;
                const double m = sum / area;
                const double r = std::sqrt(std::max(0.0, squares - sum * m));
                if (m == 0 && r == 0) continue;
                t.blocks.push_back({c, bx, by, static_cast<float>(m), static_cast<float>(r)});
                absolute += std::fabs(m) * 255.0 * area + r * 127.5 * k;
            }
    }
    // Each term and each map value is rounded once (relative 2^-24), and each
    // addition of the running sum at most once more: two roundings a block
    // and a few to spare bound the error of the float sum.
    t.allowance = (2.0 * static_cast<double>(t.blocks.size()) + 8.0) * std::ldexp(absolute, -24);
    return t;
}

// ---- the image

// A mask of more rectangles than this has its window sums made from each
// image row's running sums, run by run, instead of a column sum for each
// rectangle: memory stays a few rows whatever the mask.
constexpr size_t kColumnRectangles = 16;

// The window sums of one row of places: per channel the sum over the
// counted pixels, and the variance term sum_c (n * sum of squares - sum^2),
// exact. Column sums over each mask rectangle's rows move down a row of
// places at a time.
class RowStats {
public:
    RowStats(const Planes& image, const Prepared& t, int32_t places_w)
        : image_(image),
          t_(t),
          places_w_(places_w),
          by_columns_(t.rects.size() <= kColumnRectangles),
          columns_(by_columns_
                       ? t.rects.size() * static_cast<size_t>(t.channels) * static_cast<size_t>(image.width)
                       : static_cast<size_t>(image.width) + 1),
          column_squares_(columns_.size()),
          sums_(static_cast<size_t>(places_w) * static_cast<size_t>(t.channels)),
          squares_(static_cast<size_t>(places_w)),
          variance_(static_cast<size_t>(places_w)) {}

    // Makes the sums of place row py: from scratch when it does not follow the last.
    __attribute__((always_inline)) void row(int32_t py) {
        if (by_columns_)
            column_sums(py);
        else
            run_sums(py);
        for (int32_t px = 0; px < places_w_; ++px) {
            int64_t v = t_.n * squares_[px];
            for (int32_t c = 0; c < t_.channels; ++c) {
                const int64_t s = sums_[static_cast<size_t>(c) * places_w_ + px];
                v -= s * s;
            }
            variance_[px] = v;
        }
    }
    const int64_t* variance() const { return variance_.data(); }
    const int64_t* sums(int32_t c) const { return sums_.data() + static_cast<size_t>(c) * places_w_; }

private:
    // Each template row's runs against the running sums of its image row.
    void run_sums(int32_t py) {
        const int32_t width = image_.width;
        std::fill(sums_.begin(), sums_.end(), 0);
        std::fill(squares_.begin(), squares_.end(), 0);
        uint32_t* running = reinterpret_cast<uint32_t*>(columns_.data());
        uint32_t* running_squares = reinterpret_cast<uint32_t*>(column_squares_.data());
        for (int32_t c = 0; c < t_.channels; ++c) {
            int64_t* sums = sums_.data() + static_cast<size_t>(c) * places_w_;
            for (int32_t ty = 0; ty < t_.height; ++ty) {
                const uint8_t* line = image_.plane(c) + static_cast<size_t>(py + ty) * width;
                // Modulo 2^32: a run's difference is exact, at most 16384 x 255 x 255.
                running[0] = running_squares[0] = 0;
                for (int32_t x = 0; x < width; ++x) {
                    running[x + 1] = running[x] + line[x];
                    running_squares[x + 1] = running_squares[x] + static_cast<uint32_t>(line[x]) * line[x];
                }
                for (const auto& run : t_.runs[static_cast<size_t>(ty)])
                    for (int32_t px = 0; px < places_w_; ++px) {
                        const int32_t from = px + run.first, to = from + run.second;
                        sums[px] += running[to] - running[from];
                        squares_[px] += running_squares[to] - running_squares[from];
                    }
            }
        }
    }

    __attribute__((always_inline)) void column_sums(int32_t py) {
        const int32_t width = image_.width;
        for (int32_t c = 0; c < t_.channels; ++c) {
            const uint8_t* plane = image_.plane(c);
            for (size_t r = 0; r < t_.rects.size(); ++r) {
                const MaskRect& rect = t_.rects[r];
                int32_t* column = columns_.data() + (r * static_cast<size_t>(t_.channels) + c) * width;
                int32_t* column_square =
                    column_squares_.data() + (r * static_cast<size_t>(t_.channels) + c) * width;
                if (py != last_ + 1) {
                    std::fill(column, column + width, 0);
                    std::fill(column_square, column_square + width, 0);
                    for (int32_t y = py + rect.y; y < py + rect.y + rect.height; ++y) {
                        const uint8_t* line = plane + static_cast<size_t>(y) * width;
                        for (int32_t x = 0; x < width; ++x) {
                            column[x] += line[x];
                            column_square[x] += static_cast<int32_t>(line[x]) * line[x];
                        }
                    }
                } else {
                    const uint8_t* out = plane + static_cast<size_t>(py - 1 + rect.y) * width;
                    const uint8_t* in = plane + static_cast<size_t>(py - 1 + rect.y + rect.height) * width;
                    for (int32_t x = 0; x < width; ++x) {
                        column[x] += in[x] - out[x];
                        column_square[x] +=
                            static_cast<int32_t>(in[x]) * in[x] - static_cast<int32_t>(out[x]) * out[x];
                    }
                }
            }
        }
        last_ = py;
        std::fill(sums_.begin(), sums_.end(), 0);
        std::fill(squares_.begin(), squares_.end(), 0);
        for (int32_t c = 0; c < t_.channels; ++c) {
            int64_t* sums = sums_.data() + static_cast<size_t>(c) * places_w_;
            for (size_t r = 0; r < t_.rects.size(); ++r) {
                const MaskRect& rect = t_.rects[r];
                const int32_t* column =
                    columns_.data() + (r * static_cast<size_t>(t_.channels) + c) * image_.width + rect.x;
                const int32_t* column_square = column_squares_.data() +
                                               (r * static_cast<size_t>(t_.channels) + c) * image_.width +
                                               rect.x;
                int64_t sum = 0, square = 0;
                for (int32_t x = 0; x < rect.width; ++x) sum += column[x], square += column_square[x];
                for (int32_t px = 0;; ++px) {
                    sums[px] += sum;
                    squares_[px] += square;
                    if (px + 1 == places_w_) break;
                    sum += column[px + rect.width] - column[px];
                    square += column_square[px + rect.width] - column_square[px];
                }
            }
        }
    }

    const Planes& image_;
    const Prepared& t_;
    int32_t places_w_;
    bool by_columns_;  // else by runs, columns_ holding an image row's running sums
    int32_t last_ = -2;
    std::vector<int32_t> columns_, column_squares_;
    std::vector<int64_t> sums_, squares_, variance_;
};

// For one row of places, per channel and row of template blocks, the k x k
// boxes of the image whose top left corners are that block row's image row
// (pixels past the image's edges 0): each box's sum, and the root of its
// sum of squares about its mean. Column sums over each block row's k image
// rows move down a row of places at a time.
class BoxRows {
public:
    BoxRows(const Planes& image, const Prepared& t)
        : image_(image),
          k_(t.k),
          block_rows_((t.height + t.k - 1) / t.k),
          lines_(static_cast<size_t>(t.channels) * static_cast<size_t>(block_rows_)),
          columns_(lines_ * (static_cast<size_t>(image.width) + k_)),
          column_squares_(columns_.size()),
          sums_(lines_ * static_cast<size_t>(image.width)),
          roots_(sums_.size()),
          variance_(static_cast<size_t>(image.width)) {}

    void row(int32_t py) {
        const int32_t width = image_.width, height = image_.height;
        const int64_t area = static_cast<int64_t>(k_) * k_;
        for (size_t line = 0; line < lines_; ++line) {
            const int32_t c = static_cast<int32_t>(line / static_cast<size_t>(block_rows_));
            const int32_t top = py + static_cast<int32_t>(line % static_cast<size_t>(block_rows_)) * k_;
            const uint8_t* plane = image_.plane(c);
            int32_t* column = columns_.data() + line * (static_cast<size_t>(width) + k_);
            int32_t* column_square = column_squares_.data() + line * (static_cast<size_t>(width) + k_);
            const auto add_row = [&](int32_t y, int32_t sign) {
                if (y >= height) return;
                const uint8_t* in = plane + static_cast<size_t>(y) * width;
                for (int32_t x = 0; x < width; ++x) {
                    column[x] += sign * in[x];
                    column_square[x] += sign * static_cast<int32_t>(in[x]) * in[x];
                }
            };
            if (py != last_ + 1) {
                std::fill(column, column + width + k_, 0);
                std::fill(column_square, column_square + width + k_, 0);
                for (int32_t y = top; y < top + k_; ++y) add_row(y, 1);
            } else {
                add_row(top - 1, -1);
                add_row(top + k_ - 1, 1);
            }
            float* sums = sums_.data() + line * static_cast<size_t>(width);
            int32_t sum = 0, square = 0;
            for (int32_t x = 0; x < k_; ++x) sum += column[x], square += column_square[x];
            for (int32_t x = 0; x < width; ++x) {
                sums[x] = static_cast<float>(sum);
                variance_[x] = static_cast<float>(area * square - static_cast<int64_t>(sum) * sum);
                sum += column[x + k_] - column[x];
                square += column_square[x + k_] - column_square[x];
            }
            kKernels.root(roots_.data() + line * static_cast<size_t>(width), variance_.data(),
                          1.0f / static_cast<float>(k_), width);
        }
        last_ = py;
    }
    // The boxes of `block`'s channel and block row, from its column on.
    const float* sums(const Block& block) const { return sums_.data() + at(block); }
    const float* roots(const Block& block) const { return roots_.data() + at(block); }

private:
    size_t at(const Block& block) const {
        return (static_cast<size_t>(block.channel) * block_rows_ + static_cast<size_t>(block.y / k_)) *
                   image_.width +
               static_cast<size_t>(block.x);
    }
    const Planes& image_;
    int32_t k_, block_rows_;
    size_t lines_;
    int32_t last_ = -2;
    std::vector<int32_t> columns_, column_squares_;
    std::vector<float> sums_, roots_, variance_;
};

// ---- scoring

// The exact score of one place, from its sums over the counted pixels.
struct Scorer {
    const Planes& image;
    const Prepared& t;
    int32_t places_w;
    const std::vector<double>* known = nullptr;  // every place's score, once computed

    double score(size_t at) const {
        if (known) return (*known)[at];
        const int32_t px = static_cast<int32_t>(at % static_cast<size_t>(places_w));
        const int32_t py = static_cast<int32_t>(at / static_cast<size_t>(places_w));
        const size_t pixels = static_cast<size_t>(t.width) * static_cast<size_t>(t.height);
        int64_t numerator = 0, squares = 0, sum_squares = 0;
        for (int32_t c = 0; c < t.channels; ++c) {
            const int16_t* pattern = t.masked.data() + static_cast<size_t>(c) * pixels;
            const uint8_t* window = image.plane(c) + static_cast<size_t>(py) * image.width + px;
            RowSums sums{};
            for (int32_t y = 0; y < t.height; ++y)
                kKernels.row_sums(pattern + static_cast<size_t>(y) * t.width,
                                  t.counted.data() + static_cast<size_t>(y) * t.width,
                                  window + static_cast<size_t>(y) * image.width, t.width, sums);
            numerator += t.n * sums.dot - t.sum[static_cast<size_t>(c)] * sums.sum;
            squares += sums.squares;
            sum_squares += sums.sum * sums.sum;
        }
        const int64_t v = t.n * squares - sum_squares;
        if (t.variance == 0) return v == 0 ? 1.0 : 0.0;
        if (v == 0) return 0.0;
        return static_cast<double>(numerator) /
               std::sqrt(static_cast<double>(t.variance) * static_cast<double>(v));
    }
};

// The bound of every place's score (the score itself where it is known
// without a correlation: a flat window or template), and the place of the
// highest bound, the first of equal ones.
struct Bounds {
    std::vector<float> bound;
    size_t top = 0;
};

Bounds bounds(const Planes& image, const Prepared& t, int32_t places_w, int32_t places_h, int32_t threads) {
    const size_t places = static_cast<size_t>(places_w) * static_cast<size_t>(places_h);
    Bounds out;
    out.bound.resize(places);
    std::vector<size_t> row_top(static_cast<size_t>(places_h));
    const double variance = static_cast<double>(t.variance);
    const float allowance = static_cast<float>(t.allowance * (1 + 1e-6));
    const double n = static_cast<double>(t.n);
    parallel_rows(threads, places_h, [&](int32_t begin, int32_t end) {
        RowStats stats(image, t, places_w);
        BoxRows boxes(image, t);
        std::vector<float> acc(static_cast<size_t>(places_w));
        for (int32_t py = begin; py < end; ++py) {
            stats.row(py);
            const int64_t* v = stats.variance();
            float* bound = out.bound.data() + static_cast<size_t>(py) * places_w;
            if (t.variance == 0) {
                for (int32_t px = 0; px < places_w; ++px) bound[px] = v[px] == 0 ? 1.0f : 0.0f;
            } else {
                boxes.row(py);
                std::fill(acc.begin(), acc.end(), 0.0f);
                for (const Block& block : t.blocks)
                    kKernels.add_block(acc.data(), boxes.sums(block), boxes.roots(block), block.m, block.r,
                                       places_w);
                // score = n <T'', I> / sqrt(VT V), and <T'', I> <= acc + allowance.
                for (int32_t px = 0; px < places_w; ++px)
                    bound[px] = v[px] == 0
                                    ? 0.0f
                                    : static_cast<float>(n * (static_cast<double>(acc[px]) + allowance) /
                                                         std::sqrt(variance * static_cast<double>(v[px])));
            }
            row_top[static_cast<size_t>(py)] =
                static_cast<size_t>(py) * places_w +
                static_cast<size_t>(std::max_element(bound, bound + places_w) - bound);
        }
    });
    for (size_t top : row_top)
        if (out.bound[top] > out.bound[out.top]) out.top = top;
    return out;
}

// Every place's exact score at once, for when the bound leaves too many
// places to score one by one: per row of places, each template row against
// the image row by pairs of columns.
std::vector<double> all_scores(const Planes& image, const Prepared& t, int32_t places_w, int32_t places_h,
                               int32_t threads) {
    std::vector<double> scores(static_cast<size_t>(places_w) * static_cast<size_t>(places_h));
    parallel_rows(threads, places_h, [&](int32_t begin, int32_t end) {
        RowStats stats(image, t, places_w);
        std::vector<uint32_t> pairs(static_cast<size_t>(image.width) + 2);
        std::vector<int32_t> row_dot(static_cast<size_t>(places_w));
        std::vector<int64_t> numerator(static_cast<size_t>(places_w)), dot(static_cast<size_t>(places_w));
        for (int32_t py = begin; py < end; ++py) {
            stats.row(py);
            std::fill(numerator.begin(), numerator.end(), 0);
            for (int32_t c = 0; c < t.channels; ++c) {
                std::fill(dot.begin(), dot.end(), 0);
                for (int32_t ty = 0; ty < t.height; ++ty) {
                    const uint8_t* line = image.plane(c) + static_cast<size_t>(py + ty) * image.width;
                    for (int32_t x = 0; x < image.width; ++x)
                        pairs[x] = line[x] | static_cast<uint32_t>(x + 1 < image.width ? line[x + 1] : 0)
                                                 << 16;
                    kKernels.dense_row(row_dot.data(), pairs.data(),
                                       t.taps.data() + (static_cast<size_t>(c) * t.height + ty) * t.tap_count,
                                       t.tap_count, places_w);
                    for (int32_t px = 0; px < places_w; ++px) dot[px] += row_dot[px];
                }
                const int64_t* sums = stats.sums(c);
                for (int32_t px = 0; px < places_w; ++px)
                    numerator[px] += t.n * dot[px] - t.sum[static_cast<size_t>(c)] * sums[px];
            }
            const int64_t* v = stats.variance();
            double* out = scores.data() + static_cast<size_t>(py) * places_w;
            for (int32_t px = 0; px < places_w; ++px)
                out[px] = t.variance == 0 ? (v[px] == 0 ? 1.0 : 0.0)
                          : v[px] == 0
                              ? 0.0
                              : static_cast<double>(numerator[px]) /
                                    std::sqrt(static_cast<double>(t.variance) * static_cast<double>(v[px]));
        }
    });
    return scores;
}

// What a float bound may be short of the score it bounds, after its last
// roundings.
inline double loosened(float bound) { return bound + 1e-5 * std::fabs(bound) + 1e-6; }

// The least float whose loosened bound reaches `floor`: a bound reaches it
// when it is that or more.
float least_reaching(double floor) {
    float f = static_cast<float>(floor);
    while (loosened(f) < floor) f = std::nextafter(f, HUGE_VALF);
    for (float lower = std::nextafter(f, -HUGE_VALF); loosened(lower) >= floor;
         lower = std::nextafter(f, -HUGE_VALF))
        f = lower;
    return f;
}

struct Scored {
    double score;
    size_t at;
};
// Higher scores first, then row-major: the heap's top is the best.
inline bool after(const Scored& a, const Scored& b) {
    return a.score < b.score || (a.score == b.score && a.at > b.at);
}

struct Candidate {
    float bound;
    size_t at;
};
inline bool lower_bound_first(const Candidate& a, const Candidate& b) { return a.bound < b.bound; }

// Places in descending order of score (row-major among equal ones), from
// those whose bound reaches `floor`, each scored only when no place left
// unscored could come before it.
class ScoreStream {
public:
    ScoreStream(const Scorer& scorer, const std::vector<float>& bound, double floor, Scored first)
        : scorer_(scorer) {
        const float least = least_reaching(floor);
        for (size_t i = 0; i < bound.size(); ++i)
            if (bound[i] >= least && i != first.at) candidates_.push_back({bound[i], i});
        std::make_heap(candidates_.begin(), candidates_.end(), lower_bound_first);
        scored_.push_back(first);
    }

    bool next(Scored& out) {
        while (!candidates_.empty() &&
               (scored_.empty() || loosened(candidates_.front().bound) >= scored_.front().score)) {
            std::pop_heap(candidates_.begin(), candidates_.end(), lower_bound_first);
            const size_t at = candidates_.back().at;
            candidates_.pop_back();
            scored_.push_back({scorer_.score(at), at});
            std::push_heap(scored_.begin(), scored_.end(), after);
        }
        if (scored_.empty()) return false;
        std::pop_heap(scored_.begin(), scored_.end(), after);
        out = scored_.back();
        scored_.pop_back();
        return true;
    }

private:
    const Scorer& scorer_;
    std::vector<Candidate> candidates_;
    std::vector<Scored> scored_;
};

}  // namespace

int32_t search_threads(int64_t places, int64_t template_pixels) {
    const int64_t work = places * std::max<int64_t>(1, template_pixels / 64);
    const int64_t wanted = work / (int64_t{1} << 19);
    const int64_t processors = std::max<int64_t>(1, std::thread::hardware_concurrency());
    return static_cast<int32_t>(
        std::clamp<int64_t>(wanted, 1, std::min<int64_t>(processors, places < 65536 ? 4 : 16)));
}

SearchAnswer search_image(const Planes& image, const Planes& pattern, const std::vector<uint8_t>& mask,
                          double threshold, int32_t max_matches, int32_t threads) {
    const int32_t places_w = image.width - pattern.width + 1, places_h = image.height - pattern.height + 1;
    const Prepared t = prepare(pattern, mask, static_cast<int64_t>(places_w) * places_h);
    Bounds b = bounds(image, t, places_w, places_h, threads);
    std::vector<float>& bound = b.bound;
    Scorer scorer{image, t, places_w};

    // The place of the highest bound scored first gives the floor that every
    // other place's bound must reach to matter.
    Scored first{scorer.score(b.top), b.top};
    double floor = max_matches > 0 ? std::min(first.score, threshold) : first.score;
    // When the bound leaves more places than are worth scoring one at a time
    // (a template that is nowhere in the image), every place is scored at
    // once, and each score is its own bound. Flat windows, whose bound of 0
    // is their score, and a flat template, whose bounds are all scores, need
    // no scoring.
    std::vector<double> known;
    const float least = least_reaching(floor);
    if (t.variance == 0) {
        known.assign(bound.begin(), bound.end());
        scorer.known = &known;
    } else if (static_cast<size_t>(std::count_if(bound.begin(), bound.end(), [&](float v) {
                   return v >= least && v != 0.0f;
               })) > bound.size() / 64 + 256) {
        known = all_scores(image, t, places_w, places_h, threads);
        scorer.known = &known;
        for (size_t i = 0; i < known.size(); ++i) bound[i] = static_cast<float>(known[i]);
        first.at = static_cast<size_t>(std::max_element(known.begin(), known.end()) - known.begin());
        first.score = known[first.at];
        floor = max_matches > 0 ? std::min(first.score, threshold) : first.score;
    }
    ScoreStream stream(scorer, bound, floor, first);

    const auto match_at = [&](const Scored& s) {
        return SearchMatch{static_cast<int32_t>(s.at % static_cast<size_t>(places_w)),
                           static_cast<int32_t>(s.at / static_cast<size_t>(places_w)), s.score};
    };
    SearchAnswer answer;
    Scored next{};
    stream.next(next);
    answer.best = match_at(next);
    for (bool more = true; more && next.score >= threshold &&
                           answer.matches.size() < static_cast<size_t>(std::max(max_matches, 0));
         more = stream.next(next)) {
        const SearchMatch m = match_at(next);
        const bool overlaps =
            std::any_of(answer.matches.begin(), answer.matches.end(), [&](const SearchMatch& o) {
                return std::abs(o.x - m.x) < pattern.width && std::abs(o.y - m.y) < pattern.height;
            });
        if (!overlaps) answer.matches.push_back(m);
    }
    return answer;
}

}  // namespace vesperline
