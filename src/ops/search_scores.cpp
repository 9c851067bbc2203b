// The scores: exact ones from integer sums (one place by its rows, or every
// place by pairs of columns) and the float bound from the template's blocks.
#include "ops/search_scores.h"

#include <algorithm>
#include <cmath>

#include "ops/search_kernels.h"
#include "ops/search_rows.h"
#include "ops/search_sums.h"

namespace vesperline::search {

double Scorer::score(size_t at) const {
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

}  // namespace vesperline::search
