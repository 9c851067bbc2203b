// The places of a search in descending order of score, each scored only
// when no place left unscored could come before it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/search_scores.h"

namespace vesperline::search {

// What a float bound may be short of the score it bounds, after its last
// roundings.
inline double loosened(float bound) { return bound + 1e-5 * std::fabs(bound) + 1e-6; }

// The least float whose loosened bound reaches `floor`: a bound reaches it
// when it is that or more.
float least_reaching(double floor);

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
    ScoreStream(const Scorer& scorer, const std::vector<float>& bound, double floor, Scored first);

    // The next place, false when none is left.
    bool next(Scored& out);

private:
    const Scorer& scorer_;
    std::vector<Candidate> candidates_;
    std::vector<Scored> scored_;
};

// The first place of the stream as the best, and up to max_matches of those
// that score threshold or more, each overlapping none before it (the
// width x height rectangles at two places overlap when they share a pixel).
SearchAnswer best_places(ScoreStream& stream, int32_t places_w, int32_t width, int32_t height,
                         double threshold, int32_t max_matches);

}  // namespace vesperline::search
