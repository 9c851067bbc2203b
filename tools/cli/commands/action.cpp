#include "action.h"

#include <cstdio>

namespace vexa_cli {

void print_json(const Json& value) {
    const std::string text = vexa_serve::json_text(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string at(vesperline::Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
std::string on(const Session& s) { return " on display " + std::to_string(s.display); }

}  // namespace vexa_cli
