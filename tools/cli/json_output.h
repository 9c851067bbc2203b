// vexa's answers as JSON (--json, and the API of vexa serve): one writer, so
// that every answer reads alike. Platform-free.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vexa_cli {

// `value` as compact JSON text on one line. Texts that came from outside (a
// package name, an instance's name, a path) need not be UTF-8: their bad
// bytes become U+FFFD rather than fail the answer.
std::string json_text(const nlohmann::json& value);

// Prints json_text(value) as one line on standard output, flushed.
void print_json(const nlohmann::json& value);

}  // namespace vexa_cli
