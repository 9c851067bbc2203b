// search_image: the template prepared, every place's bound, the exact
// scores where the bound prunes too little, then the places by score.
#include "ops/image_search.h"

#include <algorithm>
#include <thread>

#include "ops/search_scores.h"
#include "ops/search_select.h"
#include "ops/search_template.h"

namespace vesperline {

using namespace search;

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
    return best_places(stream, places_w, pattern.width, pattern.height, threshold, max_matches);
}

}  // namespace vesperline
