// The one way vexa writes JSON, for vexa serve's answers and vexa list
// --json alike: texts that need not be UTF-8 (a package name or body from a
// request, an instance name from a configuration, a folder) have their bad
// bytes written as U+FFFD, so the text is always valid JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vexa_serve {

template <class Json>
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vexa_serve
