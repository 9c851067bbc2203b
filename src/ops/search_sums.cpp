// The window sums of each row of places, by column sums moved down a row at
// a time (or an image row's running sums, for a mask of many rectangles), and
// the block boxes of the bound.
#include "ops/search_sums.h"

#include <algorithm>

#include "ops/search_kernels.h"

namespace vesperline::search {

namespace {

// A mask of more rectangles than this has its window sums made from each
// image row's running sums, run by run, instead of a column sum for each
// rectangle: memory stays a few rows whatever the mask.
constexpr size_t kColumnRectangles = 16;

}  // namespace

RowStats::RowStats(const Planes& image, const Prepared& t, int32_t places_w)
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
void RowStats::row(int32_t py) {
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

// Each template row's runs against the running sums of its image row.
void RowStats::run_sums(int32_t py) {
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

void RowStats::column_sums(int32_t py) {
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
            const int32_t* column_square =
                column_squares_.data() + (r * static_cast<size_t>(t_.channels) + c) * image_.width + rect.x;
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

BoxRows::BoxRows(const Planes& image, const Prepared& t)
    : image_(image),
      k_(t.k),
      block_rows_((t.height + t.k - 1) / t.k),
      lines_(static_cast<size_t>(t.channels) * static_cast<size_t>(block_rows_)),
      columns_(lines_ * (static_cast<size_t>(image.width) + k_)),
      column_squares_(columns_.size()),
      sums_(lines_ * static_cast<size_t>(image.width)),
      roots_(sums_.size()),
      variance_(static_cast<size_t>(image.width)) {}

void BoxRows::row(int32_t py) {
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

}  // namespace vesperline::search
