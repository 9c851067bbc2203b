// The template made ready for the search: sums, masked pixels, pairs of
// columns, the mask's rectangles and runs, the bound's blocks and allowance.
#include "ops/search_template.h"

#include <algorithm>
#include <cmath>

namespace vesperline::search {

namespace {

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

}  // namespace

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

}  // namespace vesperline::search
