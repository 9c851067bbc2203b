// The version a module's VERSIONINFO resource gives.
#pragma once

#include <windows.h>

#include <string>

namespace vexa_cli {

// "<file name> <major.minor.patch.build> (<full path>)", or the file name
// with "has no version information".
std::string module_version_line(HMODULE module);

}  // namespace vexa_cli
