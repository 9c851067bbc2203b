// Diagnostics: each message goes out as exactly its own bytes ("\n" stays one
// line feed) in one write to the process's standard output or error, after
// anything the C runtime still holds for that stream.
#pragma once

#include <cstdio>

namespace vesperline {

__attribute__((format(printf, 2, 3))) void print_to(FILE* stream, const char* format, ...);

}  // namespace vesperline
