// Text, path and file helpers shared by vexa and vexa-sim.
#pragma once

#include <string>

namespace vexa_tools {

// UTF-16 to UTF-8, for messages.
std::string narrow(const std::wstring& text);

// The absolute form of `path` without trailing separators (a drive root keeps
// its own), or an empty string when it is not a usable path.
std::wstring full_path(const std::wstring& path);

// The whole file into `bytes`; false when it cannot be opened.
bool read_file(const std::wstring& path, std::string& bytes);

}  // namespace vexa_tools
