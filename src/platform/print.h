// Diagnostics: each message goes out as exactly its own bytes ("\n" stays one
// line feed) in one write to the process's standard output or error, after
// anything the C runtime still holds for that stream; or, once the caller
// routed the library's lines, to its callback, or nowhere.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vesperline.h"

namespace vesperline {

__attribute__((format(printf, 2, 3))) void print_to(FILE* stream, const char* format, ...);

// While one lives on a thread, the library's lines printed there wait, and
// go out in order once the last ends: a step that holds what a line callback
// may ask for again (an instance's capture turn) prints nothing while it
// holds it.
class LinesHeldBack {
public:
    LinesHeldBack();
    ~LinesHeldBack();
    LinesHeldBack(const LinesHeldBack&) = delete;
    LinesHeldBack& operator=(const LinesHeldBack&) = delete;
};

// Where every later line goes (VEXA_LINES_*); false for a route that does
// not exist or a callback route without a callback. Once it returns, no
// call of the callback it replaced runs or starts, but on this thread when
// it was called from inside that callback, and on threads that wait here
// from inside it too.
bool route_lines(int32_t route, vexa_line_callback callback, void* context);

}  // namespace vesperline
