// What every answer of vexa serve's API reads of its request (whole numbers
// in their ranges, a region, a JSON body's members) and how it refuses one:
// a Refusal thrown, which Api::answer turns into the error answer.
#pragma once

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "api.h"
#include "routes.h"
#include "vesperline.h"

namespace vexa_serve {

// A request refused: its status, error word and reason, and for a 405 the
// methods the address takes.
struct Refusal {
    unsigned status;
    std::string error;
    std::string reason;
    std::string allow = std::string();
};

Response refusal_response(const Refusal& r);

// Throws the 400 bad_request of `reason`.
[[noreturn]] void refuse(const std::string& reason);

constexpr int32_t kLargest = INT32_MAX;

// `text` as a whole number from low to high; else refused, naming `name`.
int32_t whole_number(const std::string& text, int64_t low, int64_t high, const std::string& name);
// The query parameter `name` so, or `fallback` when it is not given.
int32_t query_number(const Request& request, const char* name, int64_t low, int64_t high, int32_t fallback);
// A JSON value, and a body's member, so.
int32_t json_number(const nlohmann::json& value, int64_t low, int64_t high, const std::string& name);
int32_t member_number(const nlohmann::json& body, const char* name, int64_t low, int64_t high,
                      int32_t fallback);

// The query parameter as the route's table describes it: a whole number
// or number in its range, one of its choices, a text of at most its
// length; its default when it is not given ("" for none). Else refused.
int32_t query_number(const Request& request, const Param& param);
double query_real(const Request& request, const Param& param);
std::string query_choice(const Request& request, const Param& param);
std::string query_text(const Request& request, const Param& param);

// The index of /v1/instances/{index}/..., or refused.
int32_t instance_index(const Request& request);

// ?region=X,Y,W,H (the whole frame without it) as the library's region of
// `format` at `scale`.
vexa_region region_of(const Request& request, int32_t format, int32_t scale);

Response json_response(const nlohmann::json& value, unsigned status = 200);

// The body as a JSON object, or refused (bad_json).
nlohmann::json body_object(const Request& request);
// Refused when the body has a member not in `allowed`.
void only_members(const nlohmann::json& body, std::initializer_list<const char*> allowed);

}  // namespace vexa_serve
