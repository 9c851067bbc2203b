// A structured-exception frame of the library's own: runs a body and takes
// the exceptions that its filter accepts, on i386 and x86_64 alike. It leaves
// a body by unwinding the exception frames, not C++ frames, so a body holds
// nothing with a destructor. When a handler outside the frame takes an
// exception that the frame declined, and unwinds through it, the frame runs
// its unwind action. A C++ exception of this library's runtime passes through
// to its catch.
#pragma once

#include <cstdint>

namespace vesperline {

using GuardedBody = void (*)(void* context);

// An exception as a guard took it: its code and parameters.
struct TakenException {
    unsigned long code = 0;
    unsigned long parameter_count = 0;
    uintptr_t parameters[15] = {};
};

// What a guard takes, and what it does when a handler outside unwinds through it.
struct GuardActions {
    bool (*takes)(unsigned long exception_code);
    void (*on_unwind)(void* context);  // may be null
    void* unwind_context;
    TakenException* taken = nullptr;  // may be null; filled when the guard takes one
};

// A fault in the caller's memory: an access violation, or a page that cannot
// be read in (a buffer over a mapped file whose disk went).
bool is_caller_fault(unsigned long exception_code);

// A caller's fault taken inside a call is held for the calling thread, so that
// the call lets go of all it holds on its normal way out; the export then
// raises it again, with its code and parameters, for the caller's handlers.
void hold_caller_fault(const TakenException& fault);
// Raises the fault this thread holds, if any (and holds it no longer).
void raise_held_caller_fault();

// 0 when the body returned; otherwise the code of the exception taken.
long run_guarded(GuardedBody body, void* context, const GuardActions& actions);
}  // namespace vesperline
