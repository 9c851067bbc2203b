// Endpoint names of an instance's two services, derived from its name.
#pragma once

#include <string>
#include <string_view>

namespace vesperline {

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);
std::string make_renderer_endpoint(std::string_view instance_name);
std::string make_shell_endpoint(std::string_view instance_name);

}  // namespace vesperline
