#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "api.h"
#include "found_json.h"
#include "json_text.h"
#include "library_calls.h"
#include "request_values.h"
#include "template_file.h"
#include "templates.h"

namespace vexa_serve {

using nlohmann::json;

namespace {

// How often a search that waits looks again, as vexa wait image does.
constexpr int32_t kSearchIntervalMs = 16;
// The most places listed with all=1.
constexpr size_t kMostMatches = 1000;

// A wait's JSON members as the find address's query parameters, so that one
// reader checks both.
std::map<std::string, std::string> search_values(const json& body) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : body.items()) {
        if (value.is_string())
            values[name] = value.get<std::string>();
        else if (value.is_boolean() && name == "all")
            values[name] = value.get<bool>() ? "1" : "0";
        else if (value.is_number_integer() || value.is_number_float())
            values[name] = value.dump();
        else
            refuse(name + " must be " + (name == "all" ? "true or false" : "a number or a text"));
    }
    return values;
}

}  // namespace

// What a search asks: where to look, and the template's pixels.
struct Api::SearchAsk {
    SearchAsked asked;
    vesperline::Region region;
    size_t most = 0;
    int32_t wait_ms = 0;
    bool waits = false;  // the answer tells elapsed_ms
    vexa_cli::TemplateFile picture;
};

Api::SearchAsk Api::search_asked(const std::map<std::string, std::string>& values, const std::string* body,
                                 int32_t wait_ms, bool waits) const {
    static const Route& route = route_at("/v1/instances/{index}/find");
    Request query;
    query.query = values;
    SearchAsk ask;
    ask.asked.display = query_number(query, route.param("display"));
    ask.asked.scale = query_number(query, route.param("scale"));
    const vexa_region r = region_of(query, VEXA_FORMAT_BGRA, ask.asked.scale);
    ask.region = vesperline::Region{r.x, r.y, r.width, r.height};
    if (values.count("region")) ask.asked.region = ask.region;
    ask.asked.threshold = query_real(query, route.param("threshold"));
    ask.asked.listed = query_choice(query, route.param("all")) == "1";
    ask.most = ask.asked.listed ? kMostMatches : 0;
    ask.wait_ms = wait_ms;
    ask.waits = waits || wait_ms > 0;
    const std::string stored = query_text(query, route.param("template"));
    std::string why;
    if (values.count("template")) {
        if (body && !body->empty()) refuse("give the template as the body or by its name, not both");
        switch (templates_.read(stored, ask.picture, why)) {
            case TemplateStore::Found::yes:
                break;
            case TemplateStore::Found::refused:
                refuse(why);
            case TemplateStore::Found::none:
                throw Refusal{404, "no_template", why};
        }
        ask.asked.template_name = stored;
    } else {
        if (!body) refuse("a wait for an image needs template: a stored template's name");
        if (body->empty())
            refuse("no template: send it as the body (a PNG file), or name a stored one with template=");
        if (!vexa_cli::decode_template(*body, ask.picture, why)) refuse("the body: " + why);
    }
    return ask;
}

Response Api::find(const Request& request) {
    static const Route& route = route_at("/v1/instances/{index}/find");
    const int32_t wait_ms = query_number(request, route.param("wait_ms"));
    return search(instance_index(request), search_asked(request.query, &request.body, wait_ms, false));
}

// Looks once, or until found or the time is up, a search at most every
// kSearchIntervalMs, each on a fresh capture.
Response Api::search(int32_t index, const SearchAsk& ask) {
    Instances::Use use = connected(instances_, index);
    const vesperline::Connection& c = *use.connection();
    const vesperline::Image image = ask.picture.image();
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds wait(ask.wait_ms);
    for (;;) {
        const auto searched = std::chrono::steady_clock::now();
        vesperline::Found found;
        try {
            found =
                c.find(image, ask.asked.threshold, ask.most, ask.asked.display, ask.region, ask.asked.scale);
        } catch (const vesperline::Error& e) {
            library_failed(use, e.code().value(), e.function(), Failure{e.reason(), e.what()});
        }
        if (found.found || searched - start >= wait) {
            nlohmann::ordered_json answer = found_json(ask.asked, found);
            if (ask.waits)
                answer["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count();
            Response response;
            response.body = json_body(answer);
            return response;
        }
        std::this_thread::sleep_until(
            (std::min)(searched + std::chrono::milliseconds(kSearchIntervalMs), start + wait));
    }
}

Response Api::wait(const Request& request) {
    const int32_t index = instance_index(request);
    const json body = body_object(request);
    const std::string until =
        body.contains("until") && body["until"].is_string() ? body["until"].get<std::string>() : "";
    if (until == "image") {
        only_members(body,
                     {"until", "template", "region", "scale", "threshold", "all", "timeout_ms", "display"});
        const int32_t timeout_ms = member_number(body, "timeout_ms", 0, kLongestMs, 10000);
        return search(index, search_asked(search_values(body), nullptr, timeout_ms, true));
    }
    only_members(body, {"until", "region", "for_ms", "timeout_ms", "display"});
    vexa_wait wait{};
    if (until == "change")
        wait.until = VEXA_WAIT_CHANGE;
    else if (until == "settle")
        wait.until = VEXA_WAIT_SETTLE;
    else
        refuse("until must be \"change\", \"settle\" or \"image\"");
    wait.settle_ms = member_number(body, "for_ms", 1, kLongestMs, 500);
    wait.timeout_ms = member_number(body, "timeout_ms", 0, kLongestMs, 10000);
    wait.interval_ms = 16;
    const int32_t display = member_number(body, "display", 0, kLargest, 0);
    Request region_request;
    if (body.contains("region")) {
        if (!body["region"].is_string()) refuse("region must be the text \"X,Y,W,H\"");
        region_request.query["region"] = body["region"].get<std::string>();
    }
    // Grey, the least to compare, since only the outcome is answered.
    const vexa_region region = region_of(region_request, VEXA_FORMAT_GREY, 1);
    Instances::Use use = connected(instances_, index);
    // Room for one capture: a first one tells its size.
    Captured first = capture(use, display, region);
    std::vector<uint8_t> pixels(static_cast<size_t>(first.info.bytes));
    vexa_region_info info{};
    const int32_t result = use.functions().wait_region(
        use.handle(), display, &region, &wait, static_cast<int32_t>(pixels.size()), pixels.data(), &info);
    if (result == RESULT_INVALID_ARGUMENT) region_refused(use, display);
    if (result != RESULT_OK) library_failed(use, result, "vexa_wait_region");
    const char* outcome = wait.outcome == VEXA_WAITED_CHANGED   ? "changed"
                          : wait.outcome == VEXA_WAITED_SETTLED ? "settled"
                                                                : "timed_out";
    return json_response(
        json{{"outcome", outcome}, {"elapsed_ms", wait.elapsed_ms}, {"captures", wait.captures}});
}

}  // namespace vexa_serve
