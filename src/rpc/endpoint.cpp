/*
 * Turns an instance name into its two endpoint names by substitution: "a=b" gives "a!b" for the
 * renderer and "a!b!!client" for the shell.
 */
#include "rpc/endpoint.h"

namespace vesperline {

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
    std::string result;
    // An empty pattern would match at every position without moving forward, so the loop below
    // would never end.
    if (pattern.empty()) return std::string(text);
    size_t position = 0;
    while (position < text.size()) {
        size_t match = text.find(pattern, position);
        if (match == std::string_view::npos) {
            result.append(text.substr(position));
            break;
        }
        result.append(text.substr(position, match - position));
        result.append(replacement);
        position = match + pattern.size();
    }
    return result;
}

std::string make_renderer_endpoint(std::string_view instance_name) {
    return replace_all(instance_name, "=", "!");
}

std::string make_shell_endpoint(std::string_view instance_name) {
    return make_renderer_endpoint(instance_name) + "!!client";
}

}  // namespace vesperline
