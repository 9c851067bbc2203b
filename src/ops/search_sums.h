// The image's sums under the template at each row of places: the window
// sums and variance term over the counted pixels (exact), and the boxes of
// the template's blocks (float) that the bound reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/image_search.h"
#include "ops/search_template.h"

namespace vesperline::search {

// The window sums of one row of places: per channel the sum over the
// counted pixels, and the variance term sum_c (n * sum of squares - sum^2),
// exact. Column sums over each mask rectangle's rows move down a row of
// places at a time.
class RowStats {
public:
    RowStats(const Planes& image, const Prepared& t, int32_t places_w);

    // Makes the sums of place row py: from scratch when it does not follow the last.
    void row(int32_t py);
    const int64_t* variance() const { return variance_.data(); }
    const int64_t* sums(int32_t c) const { return sums_.data() + static_cast<size_t>(c) * places_w_; }

private:
    // Each template row's runs against the running sums of its image row.
    void run_sums(int32_t py);
    // The column sums of each mask rectangle, moved down to row py.
    void column_sums(int32_t py);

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
    BoxRows(const Planes& image, const Prepared& t);

    void row(int32_t py);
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

}  // namespace vesperline::search
