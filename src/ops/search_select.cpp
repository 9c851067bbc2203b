// The stream of places by score: a heap of candidates by bound, a heap of
// those scored by score, a candidate scored while its bound may still win.
#include "ops/search_select.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesperline::search {

float least_reaching(double floor) {
    float f = static_cast<float>(floor);
    while (loosened(f) < floor) f = std::nextafter(f, HUGE_VALF);
    for (float lower = std::nextafter(f, -HUGE_VALF); loosened(lower) >= floor;
         lower = std::nextafter(f, -HUGE_VALF))
        f = lower;
    return f;
}

ScoreStream::ScoreStream(const Scorer& scorer, const std::vector<float>& bound, double floor, Scored first)
    : scorer_(scorer) {
    const float least = least_reaching(floor);
    for (size_t i = 0; i < bound.size(); ++i)
        if (bound[i] >= least && i != first.at) candidates_.push_back({bound[i], i});
    std::make_heap(candidates_.begin(), candidates_.end(), lower_bound_first);
    scored_.push_back(first);
}

bool ScoreStream::next(Scored& out) {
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

SearchAnswer best_places(ScoreStream& stream, int32_t places_w, int32_t width, int32_t height,
                         double threshold, int32_t max_matches) {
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
                return std::abs(o.x - m.x) < width && std::abs(o.y - m.y) < height;
            });
        if (!overlaps) answer.matches.push_back(m);
    }
    return answer;
}

}  // namespace vesperline::search
