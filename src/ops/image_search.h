// The image search: where a template matches best in an image by zero-mean
// normalised cross-correlation, and the best places that do not overlap.
//
// The score of the template T at place u of the image I, over the pixels p
// the mask selects (all of them without a mask), n of them, summed over the
// channels c:
//   score(u) = sum_c sum_p (T_c(p) - mT_c)(I_c(u+p) - mI_c(u))
//              / sqrt(sum_c sum_p (T_c(p) - mT_c)^2 * sum_c sum_p (I_c(u+p) - mI_c(u))^2)
// with mT_c and mI_c(u) the means of channel c over those pixels. A window
// with no variance scores 0, and so does every window for a template with no
// variance, but a window with none either, which scores 1.
//
// The answer is that of an exhaustive search: every sum is an exact integer
// and each score is computed from them in double precision; the best place
// is the highest score, the first in row-major order among equal ones. The
// search scores exactly only the places that can still win: a bound from
// the template's blocks (their means against the image's block sums, and
// the rest by Cauchy-Schwarz on each block) is computed for every place,
// with an allowance for its float rounding, and places are scored in the
// order of their bounds until no bound left reaches the best score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesperline {

// 8-bit pixels in planes: `channels` planes of width x height, one after
// the other, each row after row.
struct Planes {
    int32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> bytes;
    const uint8_t* plane(int32_t c) const {
        return bytes.data() +
               static_cast<size_t>(c) * static_cast<size_t>(width) * static_cast<size_t>(height);
    }
};

// The largest template: enough pixels to fill any frame's rectangle that a
// caller would look for, few enough for every sum to fit its integer.
inline constexpr int64_t kLargestTemplatePixels = int64_t{1} << 22;

struct SearchMatch {
    int32_t x = 0, y = 0;  // the template's top left corner in the image
    double score = 0;
};

struct SearchAnswer {
    SearchMatch best;
    std::vector<SearchMatch> matches;  // best first; none overlaps another
};

// Searches `image` for `pattern` (as many channels, no wider nor higher, at
// most kLargestTemplatePixels); `mask` is empty or holds one byte a template
// pixel, nonzero for those that count, at least one of them. Gives the best
// place, and up to max_matches places that score threshold or more, best
// first, each overlapping none before it (the template's rectangles at two
// places overlap when they share a pixel), in descending order of score and
// then row-major. Runs on up to `threads` threads (1: the calling thread
// alone). Throws std::bad_alloc when memory runs out.
SearchAnswer search_image(const Planes& image, const Planes& pattern, const std::vector<uint8_t>& mask,
                          double threshold, int32_t max_matches, int32_t threads);

// The threads a search of the whole places x template pixels is worth: one
// for a small search, more as it grows, at most 4 over fewer than 65,536
// places (where a late thread on a busy machine would cost more than it
// saves), never more than the processors or 16.
int32_t search_threads(int64_t places, int64_t template_pixels);

}  // namespace vesperline
