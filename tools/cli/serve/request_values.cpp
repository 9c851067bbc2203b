#include "request_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "json_text.h"

namespace vexa_serve {

using nlohmann::json;

Response refusal_response(const Refusal& r) {
    Response response = error_response(r.status, r.error, r.reason);
    if (!r.allow.empty()) response.headers.push_back({"Allow", r.allow});
    return response;
}

void refuse(const std::string& reason) { throw Refusal{400, "bad_request", reason}; }

int32_t whole_number(const std::string& text, int64_t low, int64_t high, const std::string& name) {
    const std::string range =
        name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (text.empty() || text.size() > 11) refuse(range);
    size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) refuse(range);
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') refuse(range);
        value = value * 10 + (text[at] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < low || value > high) refuse(range);
    return static_cast<int32_t>(value);
}

int32_t query_number(const Request& request, const char* name, int64_t low, int64_t high, int32_t fallback) {
    const auto found = request.query.find(name);
    return found == request.query.end() ? fallback : whole_number(found->second, low, high, name);
}

int32_t json_number(const json& value, int64_t low, int64_t high, const std::string& name) {
    const std::string range =
        name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (!value.is_number_integer()) refuse(range);
    const int64_t number =
        value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX ? INT64_MAX : value.get<int64_t>();
    if (number < low || number > high) refuse(range);
    return static_cast<int32_t>(number);
}

int32_t member_number(const json& body, const char* name, int64_t low, int64_t high, int32_t fallback) {
    const auto found = body.find(name);
    return found == body.end() ? fallback : json_number(*found, low, high, name);
}

vexa_region region_of(const Request& request, int32_t format, int32_t scale) {
    vexa_region region{};
    region.format = format;
    region.scale = scale;
    const auto found = request.query.find("region");
    if (found != request.query.end()) {
        vexa_cli::RegionRect rect;
        if (!vexa_cli::parse_region(found->second, rect))
            refuse("region must be X,Y,W,H: the rectangle's top left corner and its size in pixels");
        region.x = rect.x;
        region.y = rect.y;
        region.width = rect.width;
        region.height = rect.height;
    }
    return region;
}

namespace {

const std::string* given(const Request& request, const Param& param) {
    const auto found = request.query.find(param.name);
    return found == request.query.end() ? nullptr : &found->second;
}

}  // namespace

int32_t query_number(const Request& request, const Param& param) {
    const std::string* text = given(request, param);
    return whole_number(text ? *text : param.fallback, static_cast<int64_t>(param.low),
                        static_cast<int64_t>(param.high), param.name);
}

double query_real(const Request& request, const Param& param) {
    const std::string* given_text = given(request, param);
    const std::string text = given_text ? *given_text : param.fallback;
    char low[32], high[32];
    std::snprintf(low, sizeof low, "%g", param.low);
    std::snprintf(high, sizeof high, "%g", param.high);
    const std::string range = std::string(param.name) + " must be a number from " + low + " to " + high;
    if (text.empty() || text.size() > 32) refuse(range);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < param.low || value > param.high)
        refuse(range);
    return value;
}

std::string query_choice(const Request& request, const Param& param) {
    const std::string* text = given(request, param);
    if (!text) return param.fallback ? param.fallback : "";
    std::string listed;
    for (const char* choice : param.choices) {
        if (*text == choice) return *text;
        listed += (listed.empty() ? "" : ", ") + std::string(choice);
    }
    refuse(std::string(param.name) + " must be one of " + listed);
}

std::string query_text(const Request& request, const Param& param) {
    const std::string* text = given(request, param);
    if (!text || text->empty()) {
        if (param.required) refuse(std::string(param.name) + " is needed: " + param.description);
        return std::string();
    }
    if ((param.longest && text->size() > param.longest) || text->find('\0') != std::string::npos)
        refuse(std::string(param.name) + " must be a text of at most " + std::to_string(param.longest) +
               " bytes");
    return *text;
}

int32_t instance_index(const Request& request) {
    return whole_number(request.path.at(2), 0, kLargest, "the instance index");
}

Response json_response(const json& value, unsigned status) {
    Response response;
    response.status = status;
    response.body = json_body(value);
    return response;
}

json body_object(const Request& request) {
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception& error) {
        // A syntax error, or a number beyond a double's range (1e400).
        throw Refusal{400, "bad_json", std::string("the body is not JSON that can be read: ") + error.what()};
    }
    if (!body.is_object()) throw Refusal{400, "bad_json", "the body must be a JSON object"};
    return body;
}

void only_members(const json& body, std::initializer_list<const char*> allowed) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const char* name : allowed) known = known || it.key() == name;
        if (!known) refuse("unknown member \"" + it.key() + "\" for this action");
    }
}

}  // namespace vexa_serve
