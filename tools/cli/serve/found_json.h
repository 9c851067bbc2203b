// The JSON of an image search, vexa find --json's and vexa serve's find
// alike: what was asked, the best place and whether it reached the
// threshold, and the places listed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "vesperline.hpp"

namespace vexa_serve {

struct SearchAsked {
    std::optional<std::string> template_name;  // none: a template that came with the request
    int32_t display = 0;
    std::optional<vesperline::Region> region;  // none: the whole frame
    int32_t scale = 1;
    double threshold = 0.9;
    bool listed = false;  // every place that matches, not the best alone
};

// {"found", "template", "display", "region" ([x, y, width, height] or null),
// "scale", "threshold", "best", "matches" (null unless listed)}, in that order.
nlohmann::ordered_json found_json(const SearchAsked& asked, const vesperline::Found& found);

}  // namespace vexa_serve
