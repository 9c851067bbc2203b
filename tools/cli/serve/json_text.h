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

// An answer's body: the JSON and a line feed, so that a terminal (curl)
// shows one answer a line.
template <class Json>
std::string json_body(const Json& value) {
    return json_text(value) + "\n";
}

}  // namespace vexa_serve
