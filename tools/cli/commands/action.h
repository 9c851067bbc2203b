// What every command's action is given once vexa has connected, and how it
// answers: a line on standard output, or with --json one line of JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "json_text.h"
#include "vesperline.hpp"

namespace vexa_cli {

using Json = nlohmann::ordered_json;

struct Session {
    const vesperline::Connection& connection;
    const vesperline::Functions& functions;  // guarded (call_guard.h)
    const std::wstring& install;             // the install directory's full path
    int32_t instance;
    int32_t display;
    bool unchecked;  // --unchecked: points are sent without asking the display's size
};
using Action = std::function<void(const Session&)>;

// An answer of --json: one line of vexa's JSON on standard output, which
// carries nothing else then.
void print_json(const Json& value);

// "X,Y"
std::string at(vesperline::Point p);
// " on display D"
std::string on(const Session& s);

}  // namespace vexa_cli
