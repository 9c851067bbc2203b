// Text, path, file, output and exit helpers shared by vexa and vexa-sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "command_line.h"
#include "exit_codes.h"

namespace vexa_tools {

// Writes one line on standard output and flushes it at once (the library
// writes its own lines straight to the same handle); safe from any thread.
void say(const std::string& line);

// From now on say() writes to standard error: standard output carries the
// run's data alone (an image, or JSON).
void say_on_standard_error();

// Ends the run: main prints "<tool>: <what()>" on standard error and exits
// with `code`.
struct Exit : std::runtime_error {
    Exit(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

[[noreturn]] void fail(int code, const std::string& message);

// UTF-16 to UTF-8 and back: the tools' words and messages are UTF-8, paths
// UTF-16.
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);

// The absolute form of `path` without trailing separators (a drive root keeps
// its own), or an empty string when it is not a usable path.
std::wstring full_path(const std::wstring& path);

// The whole file into `bytes`; false when it cannot be opened.
bool read_file(const std::wstring& path, std::string& bytes);

// What write_file does when its path exists already.
enum class IfExists { replace, refuse };

struct FileWrite {
    bool done() const { return message.empty(); }
    // IfExists::refuse, and the path existed when the file was to be moved
    // there: another writer got there first.
    bool taken = false;
    // Why the file was not written, with the system's reason; empty when it
    // was.
    std::string message;
};

// Writes `size` bytes to `path` whole or not at all: into a temporary file
// beside it ("~NAME.PROCESS-N.tmp"), which the system deletes should the
// program end first, renamed to `path` through its open handle only once
// complete. A file already at `path` stays as it was unless the new one
// replaces it whole. The first write into a folder removes the temporary
// files there of writers whose process is gone. Safe from several threads at
// once.
FileWrite write_file(const std::wstring& path, const void* bytes, size_t size, IfExists if_exists);

// The system's text for an error code (GetLastError), without a line end.
std::string system_message(unsigned long code);

}  // namespace vexa_tools
