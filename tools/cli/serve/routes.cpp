#include "routes.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "api.h"
#include "http_server.h"
#include "templates.h"

namespace vexa_serve {

Param integer(const char* name, int64_t low, int64_t high, const char* fallback, const char* description) {
    Param p;
    p.name = name;
    p.type = Param::Type::integer;
    p.low = static_cast<double>(low);
    p.high = static_cast<double>(high);
    p.fallback = fallback;
    p.description = description;
    return p;
}

Param number(const char* name, double low, double high, const char* fallback, const char* description) {
    Param p;
    p.name = name;
    p.type = Param::Type::number;
    p.low = low;
    p.high = high;
    p.fallback = fallback;
    p.description = description;
    return p;
}

Param text(const char* name, const char* description, size_t longest, bool required) {
    Param p;
    p.name = name;
    p.type = Param::Type::text;
    p.description = description;
    p.longest = longest;
    p.required = required;
    return p;
}

Param choice(const char* name, std::vector<const char*> choices, const char* fallback,
             const char* description) {
    Param p;
    p.name = name;
    p.type = Param::Type::choice;
    p.choices = std::move(choices);
    p.fallback = fallback;
    p.description = description;
    return p;
}

const Param& Route::param(const char* name) const {
    for (const Param& p : params)
        if (std::strcmp(p.name, name) == 0) return p;
    throw std::logic_error(std::string("the route ") + path + " has no parameter " + name);
}

bool Route::changes() const { return std::strcmp(method, "POST") == 0 || runs == Runs::live; }

namespace {

constexpr int64_t kLargestNumber = INT32_MAX;

Param display() { return integer("display", 0, kLargestNumber, "0"); }
Param scale() { return integer("scale", 1, 4, "1", "the frame scaled down by it"); }
Param region() { return text("region", "X,Y,W,H within the frame; the whole frame without it"); }

}  // namespace

std::vector<Route> make_routes() {
    std::vector<Route> all;
    auto add = [&all](const char* method, const char* path, const char* label, Runs runs,
                      const char* summary) {
        Route route;
        route.method = method;
        route.path = path;
        route.label = label;
        route.runs = runs;
        route.summary = summary;
        all.push_back(route);
        return &all.back();
    };
    // The table grows as it is filled: each route is completed before the next is added.
    Route* r = add("GET", "/", "page", Runs::page, "the page: a tile per instance, and a live view of one");
    r->params = {text("token",
                      "the one-time address's token, which becomes the page's cookie (303 to the "
                      "address without it)")};
    r->answered = "the page";
    r->content = {{"text/html"}};

    r = add("GET", "/instance/{index}", "page", Runs::page, "the page, showing one instance's view");
    r->answered = "the page";
    r->content = {{"text/html"}};

    r = add("GET", "/v1/instances", "instances", Runs::listing,
            "each instance folder of the install directory, and whether it runs");
    r->answered = "the instances";
    r->content = {{"application/json", "Instances"}};
    r->answer = &Api::instances;

    Param accept_encoding =
        text("Accept-Encoding", "one that takes zstd (zstd, or *) has a raw frame compressed by zstd");
    accept_encoding.in = "header";
    r = add("GET", "/v1/instances/{index}/frame", "frame", Runs::call, "one frame, or a region of it");
    r->params = {display(),
                 choice("format", {"png", "raw"}, "png"),
                 choice("pixels", {"bgra", "rgba", "bgr", "rgb", "grey"}, nullptr,
                        "raw's byte order (default bgra); a PNG is RGB, or grey"),
                 region(),
                 scale(),
                 accept_encoding};
    r->answered =
        "the frame; X-Width, X-Height and X-Pixels describe it, X-Frame-Width and X-Frame-Height the whole "
        "frame, and Content-Encoding zstd a raw frame compressed by zstd";
    r->content = {{"image/png"}, {"application/octet-stream"}};
    r->headers = {{"X-Width", "integer"},        {"X-Height", "integer"},
                  {"X-Pixels", "string"},        {"X-Frame-Width", "integer"},
                  {"X-Frame-Height", "integer"}, {"Content-Encoding", "string"}};
    r->refusals = {400, 404, 502, 503, 504};
    r->answer = &Api::frame;

    r = add("GET", "/v1/instances/{index}/stream", nullptr, Runs::stream,
            "live frames as multipart/x-mixed-replace JPEG parts, for an img element");
    r->params = {display(), integer("fps", 1, 60, "10"), scale(), integer("quality", 10, 100, "80")};
    r->answered = "frames until the client goes, or stops taking them for 10 s";
    r->content = {{"multipart/x-mixed-replace"}};
    r->refusals = {400, 404, 503};

    r = add("POST", "/v1/instances/{index}/input", "input", Runs::input,
            "one input action; answers once it has been sent whole");
    r->body = {"application/json", "Input"};
    r->body_required = true;
    r->body_limit = Limits::kBodyBytes;
    r->answered = "what was sent";
    r->content = {{"application/json", "Sent"}};
    r->refusals = {400, 404, 502, 503, 504};
    r->answer = &Api::input;

    r = add(
        "POST", "/v1/instances/{index}/wait", "wait", Runs::wait,
        "until the frame (or a region) changes or settles, as the library's wait, or until an image shows");
    r->body = {"application/json", "Wait"};
    r->body_required = true;
    r->body_limit = Limits::kBodyBytes;
    r->answered = "the outcome; a wait that timed out is an answer too; for an image, what a find answers";
    r->content = {{"application/json", "WaitAnswer"}};
    r->refusals = {400, 404, 503, 504};
    r->answer = &Api::wait;

    r = add("POST", "/v1/instances/{index}/find", "find", Runs::search,
            "where a template is in the frame, as vexa find finds it: once, or on fresh captures until found "
            "or wait_ms has passed");
    Param stored =
        text("template", "a stored template's file name (vexa serve --templates), instead of a body",
             TemplateStore::kLongestName);
    stored.pattern = "^[A-Za-z0-9_-][A-Za-z0-9_.-]*\\.png$";
    r->params = {display(),
                 region(),
                 scale(),
                 number("threshold", -1, 1, "0.9", "the score from -1 to 1 a place must reach"),
                 choice("all", {"0", "1"}, "0", "1: list every place that matches, none overlapping another"),
                 integer("wait_ms", 0, kLongestMs, "0", "0: look once"),
                 stored};
    r->body = {"image/png"};
    r->body_limit = Limits::kImageBodyBytes;
    r->body_description = "the template as a PNG file; its alpha, if any, says which pixels count";
    r->answered = "found or not";
    r->content = {{"application/json", "Found"}};
    r->refusals = {400, 404, 502, 503, 504};
    r->answer = &Api::find;

    r = add("GET", "/v1/instances/{index}/display-id", "display-id", Runs::call,
            "the display that shows an app");
    r->params = {text("package", "the app's package name", 256, true),
                 integer("index", 0, kLargestNumber, "0", "the app's index")};
    r->answered = "its display";
    r->content = {{"application/json", "DisplayId"}};
    r->refusals = {400, 404, 503, 504};
    r->answer = &Api::display_id;

    r = add(
        "GET", "/metrics", "metrics", Runs::metrics,
        "the server's counts in Prometheus's text format: instances up, frames and inputs served, late and "
        "failed library calls, refusals by error word, request latency histograms, connections and streams "
        "open; with --metrics-public, without the token");
    r->answered = "the counts";
    r->content = {{"text/plain"}};
    r->refusals = {503};

    // A refused upgrade is counted with the addresses that have no route.
    r = add("GET", "/v1/live", "other", Runs::live,
            "the live channel: a WebSocket of JSON texts, input as it happens and the instances' states "
            "(docs/serve.md)");
    r->status = 101;
    r->answered = "the WebSocket is open";
    r->refusals = {426};

    r = add("GET", "/v1/openapi.json", "openapi", Runs::document, "this document");
    r->answered = "OpenAPI 3";
    r->content = {{"application/json", "Document"}};
    return all;
}

namespace {

// The path's segments, "/" none.
std::vector<std::string> segments(const char* path) {
    std::vector<std::string> out;
    std::string segment;
    for (const char* c = path + 1; *c; ++c) {
        if (*c == '/') {
            out.push_back(segment);
            segment.clear();
        } else {
            segment += *c;
        }
    }
    if (path[1]) out.push_back(segment);
    return out;
}

bool same_path(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
    if (pattern.size() != path.size()) return false;
    for (size_t i = 0; i < path.size(); ++i)
        if (pattern[i] != path[i] && pattern[i] != "{index}") return false;
    return true;
}

}  // namespace

const std::vector<Route>& routes() {
    static const std::vector<Route> all = make_routes();
    return all;
}

Matched match(const Request& request) {
    static const auto patterns = [] {
        std::vector<std::vector<std::string>> out;
        for (const Route& route : routes()) out.push_back(segments(route.path));
        return out;
    }();
    // "/" is one empty segment.
    static const std::vector<std::string> root;
    const bool at_root = request.path.size() == 1 && request.path[0].empty();
    const std::vector<std::string>& path = at_root ? root : request.path;
    Matched matched;
    for (size_t i = 0; i < routes().size(); ++i) {
        if (!same_path(patterns[i], path)) continue;
        const Route& route = routes()[i];
        if (!matched.route || route.method == request.method) matched.route = &route;
        if (!matched.allow.empty()) matched.allow += ", ";
        matched.allow += std::strcmp(route.method, "GET") == 0 ? kGetAllow : route.method;
        if (route.method == request.method) matched.allowed = true;
    }
    return matched;
}

const Route& route_at(const char* path) {
    for (const Route& route : routes())
        if (std::strcmp(route.path, path) == 0) return route;
    throw std::logic_error(std::string("no route has the path ") + path);
}

}  // namespace vexa_serve
