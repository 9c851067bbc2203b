// The image search's scores: the exact score of one place, the bound of
// every place's, and every place's exact score at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/image_search.h"
#include "ops/search_template.h"

namespace vesperline::search {

// The exact score of one place, from its sums over the counted pixels.
struct Scorer {
    const Planes& image;
    const Prepared& t;
    int32_t places_w;
    const std::vector<double>* known = nullptr;  // every place's score, once computed

    double score(size_t at) const;
};

// The bound of every place's score (the score itself where it is known
// without a correlation: a flat window or template), and the place of the
// highest bound, the first of equal ones.
struct Bounds {
    std::vector<float> bound;
    size_t top = 0;
};

Bounds bounds(const Planes& image, const Prepared& t, int32_t places_w, int32_t places_h, int32_t threads);

// Every place's exact score at once, for when the bound leaves too many
// places to score one by one: per row of places, each template row against
// the image row by pairs of columns.
std::vector<double> all_scores(const Planes& image, const Prepared& t, int32_t places_w, int32_t places_h,
                               int32_t threads);

}  // namespace vesperline::search
