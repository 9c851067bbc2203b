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

// Why the calling thread's last call of an export failed: a reason
// (VEXA_FAILURE_*) and its line. An export begins it afresh; the first
// failure noted after that is kept, as the one that decided the call.
void begin_call();
// print_to, the line also noted as the call's failure for `reason`.
__attribute__((format(printf, 3, 4))) void print_failure(int32_t reason, FILE* stream, const char* format,
                                                         ...);
// Notes a failure that has a sentence but no line of its own.
void note_failure(int32_t reason, const char* text);
bool failure_noted();
// The reason, its sentence copied into `text` (cut to text_size - 1 bytes,
// always terminated; nothing when text is null or text_size below 1).
int32_t last_failure(char* text, int32_t text_size);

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
