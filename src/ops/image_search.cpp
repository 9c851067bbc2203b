#include "ops/image_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

namespace vesperline {

namespace {

// ---- kernels: each body once, compiled for the baseline and, on x86, for AVX2

// acc[x] += m * s[x] + r * d[x]: one block's share of the bound of a row of places.
inline __attribute__((always_inline)) void add_block_body(float* acc, const float* s, const float* d, float m,
                                                          float r, int32_t count) {
    for (int32_t x = 0; x < count; ++x) acc[x] += m * s[x] + r * d[x];
}

// The sum of t[x] * p[x]: one template row against one image row.
inline __attribute__((always_inline)) int32_t row_dot_body(const int16_t* t, const uint8_t* p, int32_t count) {
    int32_t sum = 0;
    for (int32_t x = 0; x < count; ++x) sum += static_cast<int32_t>(t[x]) * static_cast<int32_t>(p[x]);
    return sum;
}

// d[x] = sqrt(v[x]) * scale.
inline __attribute__((always_inline)) void root_body(float* d, const float* v, float scale, int32_t count) {
    for (int32_t x = 0; x < count; ++x) d[x] = std::sqrt(v[x]) * scale;
}

void add_block_base(float* acc, const float* s, const float* d, float m, float r, int32_t count) {
    add_block_body(acc, s, d, m, r, count);
}
int32_t row_dot_base(const int16_t* t, const uint8_t* p, int32_t count) { return row_dot_body(t, p, count); }
void root_base(float* d, const float* v, float scale, int32_t count) { root_body(d, v, scale, count); }

struct Kernels {
    void (*add_block)(float*, const float*, const float*, float, float, int32_t);
    int32_t (*row_dot)(const int16_t*, const uint8_t*, int32_t);
    void (*root)(float*, const float*, float, int32_t);
};

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("avx2,fma"))) void add_block_avx2(float* acc, const float* s, const float* d, float m,
                                                        float r, int32_t count) {
    add_block_body(acc, s, d, m, r, count);
}
__attribute__((target("avx2"))) int32_t row_dot_avx2(const int16_t* t, const uint8_t* p, int32_t count) {
    return row_dot_body(t, p, count);
}
__attribute__((target("avx2"))) void root_avx2(float* d, const float* v, float scale, int32_t count) {
    root_body(d, v, scale, count);
}
// Read once as the module loads, so that a search takes no lock to learn it.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
const Kernels kKernels = kHasAvx2 ? Kernels{add_block_avx2, row_dot_avx2, root_avx2}
                                  : Kernels{add_block_base, row_dot_base, root_base};
#else
const Kernels kKernels{add_block_base, row_dot_base, root_base};
#endif

// ---- threads

// Runs work(begin, end) over [0, rows) in chunks on up to `threads` threads,
// the calling one among them; a thread that cannot start leaves its share to
// the others. `work` throws nothing.
template <class Work>
void parallel_rows(int32_t threads, int32_t rows, const Work& work) {
    if (threads <= 1 || rows <= 1) {
        if (rows > 0) work(0, rows);
        return;
    }
    std::atomic<int32_t> next{0};
    const int32_t chunk = std::max<int32_t>(1, rows / (threads * 8));
    const auto run = [&] {
        for (;;) {
            const int32_t begin = next.fetch_add(chunk);
            if (begin >= rows) return;
            work(begin, std::min(rows, begin + chunk));
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int32_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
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
    int64_t n;                       // pixels counted
    std::vector<int64_t> sum;        // per channel, over the counted pixels
    int64_t variance;                // sum_c (n * sum of squares - sum^2)
    std::vector<int16_t> masked;     // per channel, the pixels with those not counted 0
    std::vector<MaskRect> rects;     // the counted pixels
    int32_t k;                       // the block size of the bound
    std::vector<Block> blocks;       // those with anything in them
    double allowance;                // what the float bound may fall short by, in template x image units
};

// The block size whose grid over the template has at most 96 blocks, at
// least 2 and at most 32.
int32_t block_size(int32_t width, int32_t height) {
    for (int32_t k = 2; k < 32; k *= 2)
        if (static_cast<int64_t>((width + k - 1) / k) * ((height + k - 1) / k) <= 96) return k;
    return 32;
}

Prepared prepare(const Planes& pattern, const std::vector<uint8_t>& mask) {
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

    t.k = block_size(t.width, t.height);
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

// Per place: each channel's sum over the counted pixels and the variance
// term sum_c (n * sum of squares - sum^2), exact.
struct WindowStats {
    std::vector<int32_t> sums;  // channel after channel, places row after row
    std::vector<int64_t> variance;
};

WindowStats window_stats(const Planes& image, const Prepared& t, int32_t places_w, int32_t places_h) {
    const size_t places = static_cast<size_t>(places_w) * static_cast<size_t>(places_h);
    WindowStats stats;
    stats.sums.assign(places * static_cast<size_t>(t.channels), 0);
    std::vector<int64_t> squares(places, 0);
    std::vector<int32_t> column_sum(static_cast<size_t>(image.width));
    std::vector<int64_t> column_squares(static_cast<size_t>(image.width));
    for (int32_t c = 0; c < t.channels; ++c) {
        const uint8_t* plane = image.plane(c);
        int32_t* sums = stats.sums.data() + static_cast<size_t>(c) * places;
        for (const MaskRect& rect : t.rects) {
            // Column sums over the rectangle's rows below place row py, moved down a row at a time.
            std::fill(column_sum.begin(), column_sum.end(), 0);
            std::fill(column_squares.begin(), column_squares.end(), 0);
            for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
                const uint8_t* row = plane + static_cast<size_t>(y) * image.width;
                for (int32_t x = 0; x < image.width; ++x) {
                    column_sum[x] += row[x];
                    column_squares[x] += static_cast<int32_t>(row[x]) * row[x];
                }
            }
            for (int32_t py = 0; py < places_h; ++py) {
                if (py > 0) {
                    const uint8_t* out = plane + static_cast<size_t>(py - 1 + rect.y) * image.width;
                    const uint8_t* in = plane + static_cast<size_t>(py - 1 + rect.y + rect.height) * image.width;
                    for (int32_t x = 0; x < image.width; ++x) {
                        column_sum[x] += in[x] - out[x];
                        column_squares[x] += static_cast<int32_t>(in[x]) * in[x] - static_cast<int32_t>(out[x]) * out[x];
                    }
                }
                int64_t sum = 0, square = 0;
                for (int32_t x = rect.x; x < rect.x + rect.width; ++x) sum += column_sum[x], square += column_squares[x];
                const size_t at = static_cast<size_t>(py) * places_w;
                for (int32_t px = 0;; ++px) {
                    sums[at + px] += static_cast<int32_t>(sum);
                    squares[at + px] += square;
                    if (px + 1 == places_w) break;
                    sum += column_sum[px + rect.x + rect.width] - column_sum[px + rect.x];
                    square += column_squares[px + rect.x + rect.width] - column_squares[px + rect.x];
                }
            }
        }
    }
    stats.variance.resize(places);
    for (size_t i = 0; i < places; ++i) {
        int64_t v = t.n * squares[i];
        for (int32_t c = 0; c < t.channels; ++c) {
            const int64_t s = stats.sums[static_cast<size_t>(c) * places + i];
            v -= s * s;
        }
        stats.variance[i] = v;
    }
    return stats;
}

// Per channel, for the k x k box whose top left corner is each pixel of the
// image (pixels past its edges 0): the box's sum, and the root of its sum of
// squares about its mean.
struct BoxMaps {
    std::vector<float> sums, roots;  // channel after channel, rows of image.width
};

BoxMaps box_maps(const Planes& image, int32_t k, int32_t threads) {
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    BoxMaps maps;
    maps.sums.resize(pixels * static_cast<size_t>(image.channels));
    maps.roots.resize(pixels * static_cast<size_t>(image.channels));
    const int32_t rows = image.height * image.channels;
    parallel_rows(threads, rows, [&](int32_t begin, int32_t end) {
        std::vector<int32_t> column_sum(static_cast<size_t>(image.width) + k, 0);
        std::vector<int32_t> column_squares(static_cast<size_t>(image.width) + k, 0);
        std::vector<float> variance(static_cast<size_t>(image.width));
        for (int32_t row = begin; row < end; ++row) {
            const int32_t c = row / image.height, y = row % image.height;
            const uint8_t* plane = image.plane(c);
            if (row == begin || y == 0) {
                // Column sums over the k rows from y, moved down a row at a time after.
                std::fill(column_sum.begin(), column_sum.end(), 0);
                std::fill(column_squares.begin(), column_squares.end(), 0);
                for (int32_t yy = y; yy < std::min(y + k, image.height); ++yy) {
                    const uint8_t* line = plane + static_cast<size_t>(yy) * image.width;
                    for (int32_t x = 0; x < image.width; ++x) {
                        column_sum[x] += line[x];
                        column_squares[x] += static_cast<int32_t>(line[x]) * line[x];
                    }
                }
            } else {
                const uint8_t* out = plane + static_cast<size_t>(y - 1) * image.width;
                for (int32_t x = 0; x < image.width; ++x) {
                    column_sum[x] -= out[x];
                    column_squares[x] -= static_cast<int32_t>(out[x]) * out[x];
                }
                if (y + k - 1 < image.height) {
                    const uint8_t* in = plane + static_cast<size_t>(y + k - 1) * image.width;
                    for (int32_t x = 0; x < image.width; ++x) {
                        column_sum[x] += in[x];
                        column_squares[x] += static_cast<int32_t>(in[x]) * in[x];
                    }
                }
            }
            const size_t at = static_cast<size_t>(c) * pixels + static_cast<size_t>(y) * image.width;
            int32_t sum = 0, square = 0;
            for (int32_t x = 0; x < k; ++x) sum += column_sum[x], square += column_squares[x];
            const int64_t area = static_cast<int64_t>(k) * k;
            for (int32_t x = 0; x < image.width; ++x) {
                maps.sums[at + x] = static_cast<float>(sum);
                variance[x] = static_cast<float>(area * square - static_cast<int64_t>(sum) * sum);
                sum += column_sum[x + k] - column_sum[x];
                square += column_squares[x + k] - column_squares[x];
            }
            kKernels.root(maps.roots.data() + at, variance.data(), 1.0f / static_cast<float>(k), image.width);
        }
    });
    return maps;
}

// ---- scoring

struct Scorer {
    const Planes& image;
    const Prepared& t;
    const WindowStats& stats;
    int32_t places_w;
    size_t places;

    double score(size_t at) const {
        const int64_t v = stats.variance[at];
        if (t.variance == 0) return v == 0 ? 1.0 : 0.0;
        if (v == 0) return 0.0;
        const int32_t px = static_cast<int32_t>(at % static_cast<size_t>(places_w));
        const int32_t py = static_cast<int32_t>(at / static_cast<size_t>(places_w));
        const size_t pixels = static_cast<size_t>(t.width) * static_cast<size_t>(t.height);
        int64_t numerator = 0;
        for (int32_t c = 0; c < t.channels; ++c) {
            const int16_t* pattern = t.masked.data() + static_cast<size_t>(c) * pixels;
            const uint8_t* window = image.plane(c) + static_cast<size_t>(py) * image.width + px;
            int64_t dot = 0;
            for (int32_t y = 0; y < t.height; ++y)
                dot += kKernels.row_dot(pattern + static_cast<size_t>(y) * t.width,
                                        window + static_cast<size_t>(y) * image.width, t.width);
            numerator += t.n * dot - t.sum[static_cast<size_t>(c)] * stats.sums[static_cast<size_t>(c) * places + at];
        }
        return static_cast<double>(numerator) / std::sqrt(static_cast<double>(t.variance) * static_cast<double>(v));
    }
};

// The bound of every place's score, or the score itself where it is known
// without a correlation (a flat window or template).
std::vector<float> bounds(const Planes& image, const Prepared& t, const WindowStats& stats, int32_t places_w,
                          int32_t places_h, int32_t threads) {
    const size_t places = static_cast<size_t>(places_w) * static_cast<size_t>(places_h);
    std::vector<float> bound(places);
    if (t.variance == 0) {
        for (size_t i = 0; i < places; ++i) bound[i] = stats.variance[i] == 0 ? 1.0f : 0.0f;
        return bound;
    }
    const BoxMaps maps = box_maps(image, t.k, threads);
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    const double variance = static_cast<double>(t.variance);
    const float allowance = static_cast<float>(t.allowance * (1 + 1e-6));
    parallel_rows(threads, places_h, [&](int32_t begin, int32_t end) {
        std::vector<float> acc(static_cast<size_t>(places_w));
        for (int32_t py = begin; py < end; ++py) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (const Block& block : t.blocks) {
                const size_t at = static_cast<size_t>(block.channel) * pixels +
                                  static_cast<size_t>(py + block.y) * image.width + block.x;
                kKernels.add_block(acc.data(), maps.sums.data() + at, maps.roots.data() + at, block.m, block.r,
                                   places_w);
            }
            const size_t row = static_cast<size_t>(py) * places_w;
            for (int32_t px = 0; px < places_w; ++px) {
                const int64_t v = stats.variance[row + px];
                // score = n <T'', I> / sqrt(VT V), and <T'', I> <= acc + allowance.
                bound[row + px] =
                    v == 0 ? 0.0f
                           : static_cast<float>(static_cast<double>(t.n) * (static_cast<double>(acc[px]) + allowance) /
                                                std::sqrt(variance * static_cast<double>(v)));
            }
        }
    });
    return bound;
}

// What a float bound may be short of the score it bounds, after its last
// roundings.
inline double loosened(float bound) { return bound + 1e-5 * std::fabs(bound) + 1e-6; }

struct Scored {
    double score;
    size_t at;
};
// Higher scores first, then row-major: the heap's top is the best.
inline bool after(const Scored& a, const Scored& b) { return a.score < b.score || (a.score == b.score && a.at > b.at); }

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
        for (size_t i = 0; i < bound.size(); ++i)
            if (i != first.at && loosened(bound[i]) >= floor) candidates_.push_back({bound[i], i});
        std::make_heap(candidates_.begin(), candidates_.end(), lower_bound_first);
        scored_.push_back(first);
    }

    bool next(Scored& out) {
        while (!candidates_.empty() && (scored_.empty() || loosened(candidates_.front().bound) >= scored_.front().score)) {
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
    const int64_t wanted = work / (int64_t{1} << 22);
    const int64_t processors = std::max<int64_t>(1, std::thread::hardware_concurrency());
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::min<int64_t>(processors, 8)));
}

SearchAnswer search_image(const Planes& image, const Planes& pattern, const std::vector<uint8_t>& mask,
                          double threshold, int32_t max_matches, int32_t threads) {
    const int32_t places_w = image.width - pattern.width + 1, places_h = image.height - pattern.height + 1;
    const size_t places = static_cast<size_t>(places_w) * static_cast<size_t>(places_h);
    const Prepared t = prepare(pattern, mask);
    const WindowStats stats = window_stats(image, t, places_w, places_h);
    const std::vector<float> bound = bounds(image, t, stats, places_w, places_h, threads);
    const Scorer scorer{image, t, stats, places_w, places};

    // The place of the highest bound scored first gives the floor that every
    // other place's bound must reach to matter.
    const size_t top = static_cast<size_t>(std::max_element(bound.begin(), bound.end()) - bound.begin());
    const Scored first{scorer.score(top), top};
    const double floor = max_matches > 0 ? std::min(first.score, threshold) : first.score;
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
        const bool overlaps = std::any_of(answer.matches.begin(), answer.matches.end(), [&](const SearchMatch& o) {
            return std::abs(o.x - m.x) < pattern.width && std::abs(o.y - m.y) < pattern.height;
        });
        if (!overlaps) answer.matches.push_back(m);
    }
    return answer;
}

}  // namespace vesperline
