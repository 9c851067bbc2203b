#include "found_json.h"

namespace vexa_serve {

namespace {

nlohmann::ordered_json match_json(const vesperline::Match& m) {
    return {{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}, {"score", m.score}};
}

}  // namespace

nlohmann::ordered_json found_json(const SearchAsked& asked, const vesperline::Found& found) {
    using json = nlohmann::ordered_json;
    json matches = json::array();
    for (const vesperline::Match& m : found.matches) matches.push_back(match_json(m));
    const auto& r = asked.region;
    return json{{"found", found.found},
                {"template", asked.template_name ? json(*asked.template_name) : json(nullptr)},
                {"display", asked.display},
                {"region", r ? json::array({r->x, r->y, r->width, r->height}) : json(nullptr)},
                {"scale", asked.scale},
                {"threshold", asked.threshold},
                {"best", match_json(found.best)},
                {"matches", asked.listed ? matches : json(nullptr)}};
}

}  // namespace vexa_serve
