// vesperline/search.hpp: Connection::find, one capture searched for a template image, with
// the template and the matches it gives.
#ifndef VESPERLINE_SEARCH_HPP
#define VESPERLINE_SEARCH_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "frame.hpp"
#include "link.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// A template for Connection::find: width x height pixels of `format`,
// `stride` bytes from one row to the next (0: none between), and which of
// them count. The pixels stay the caller's.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    Format format = Format::bgra;
    const void* pixels = nullptr;
    int32_t stride = 0;
    const uint8_t* mask = nullptr;  // null: every pixel counts; else a byte a pixel, nonzero counts
    int32_t mask_stride = 0;        // 0: width
    bool alpha_mask = false;        // bgra and rgba: only pixels whose alpha is above 0 count
};

// A place where the template matches: its top left corner and size in the
// frame's pixels, and its score (-1 to 1).
struct Match {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    double score = 0;
};

// What Connection::find found: the best place whatever its score, whether
// that reaches the threshold, and the places that do, best first.
struct Found {
    Match best;
    bool found = false;
    std::vector<Match> matches;
};

namespace detail {

// The image search of a Connection (Self), which gives it its Link.
template <class Self>
class Search {
public:
    // Captures display `display` once and looks in its frame (or `region` of
    // it, scaled down by `scale`) for `image` by zero-mean normalised
    // cross-correlation, as vexa_find_image does: the best place, and up to
    // max_matches places that score `threshold` or more, none overlapping
    // another, best first.
    [[nodiscard]] Found find(const Image& image, double threshold = 0.9, size_t max_matches = 0,
                             int32_t display = 0, Region region = Region{}, int32_t scale = 1) const {
        constexpr const char* kName = "vexa_find_image";
        if (!link().functions().find_image)
            throw Error(Result::invalid_argument, "find", "the library has no vexa_find_image");
        if (max_matches > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw Error(Result::invalid_argument, "find", "max_matches does not fit 32 bits");
        std::vector<vexa_match> room(max_matches);
        vexa_search search{};
        search.size = static_cast<int32_t>(sizeof search);
        search.region =
            vexa_region{region.x, region.y, region.width, region.height, VEXA_FORMAT_BGRA, scale, 0, 0};
        search.image = vexa_image{image.width,
                                  image.height,
                                  static_cast<int32_t>(image.format),
                                  image.stride,
                                  image.pixels,
                                  image.mask,
                                  image.mask_stride,
                                  image.alpha_mask ? 1 : 0};
        search.threshold = threshold;
        search.matches = room.data();
        search.capacity = static_cast<int32_t>(max_matches);
        vexa_found found{};
        const int32_t result = link().functions().find_image(link().live(kName), display, &search, &found);
        if (result == RESULT_INVALID_ARGUMENT)
            throw Error(Result::invalid_argument, kName, link().region_refusal_text());
        link().check(result, kName);
        if (found.count < 0 || static_cast<size_t>(found.count) > max_matches)
            throw Error(Result::rejected, kName,
                        "the library told of " + std::to_string(found.count) + " matches for room of " +
                            std::to_string(max_matches));
        const auto match_of = [](const vexa_match& m) { return Match{m.x, m.y, m.width, m.height, m.score}; };
        Found out;
        out.best = match_of(found.best);
        out.found = found.found != 0;
        for (int32_t i = 0; i < found.count; ++i)
            out.matches.push_back(match_of(room[static_cast<size_t>(i)]));
        return out;
    }

private:
    const Link& link() const noexcept { return static_cast<const Self&>(*this).link_; }
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
