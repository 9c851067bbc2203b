// Text, path, file, number, output and exit helpers shared by vexa and
// vexa-sim.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "exit_codes.h"

namespace vexa_tools {

// Writes one line on standard output and flushes it at once (the library
// writes its own lines straight to the same handle); safe from any thread.
void say(const std::string& line);

// Ends the run: main prints "<tool>: <what()>" on standard error (and the
// usage text after a usage error) and exits with `code`.
struct Exit : std::runtime_error {
    Exit(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

[[noreturn]] void fail(int code, const std::string& message);
[[noreturn]] void usage_error(const std::string& message);

// `text` as a whole decimal number from low to high; anything else is a
// usage error that names `what` ("X must be a whole number, not 'abc'").
int32_t whole_number(const std::wstring& text, const std::string& what,
                     int32_t low = std::numeric_limits<int32_t>::min(),
                     int32_t high = std::numeric_limits<int32_t>::max());

// UTF-16 to UTF-8, for messages.
std::string narrow(const std::wstring& text);

// The absolute form of `path` without trailing separators (a drive root keeps
// its own), or an empty string when it is not a usable path.
std::wstring full_path(const std::wstring& path);

// The whole file into `bytes`; false when it cannot be opened.
bool read_file(const std::wstring& path, std::string& bytes);

// The system's text for an error code (GetLastError), without a line end.
std::string system_message(unsigned long code);

}  // namespace vexa_tools
