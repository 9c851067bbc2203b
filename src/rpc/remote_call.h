// One remote call as every export makes it: the body runs in the remote-call
// guard, and a call that fails, for whatever reason, prints its code on
// standard error and answers false.
#pragma once

#include <cstdio>

#include "platform/print.h"
#include "rpc/guard.h"

namespace vesperline {

// `message_format` takes the export's name and then the code. `on_unwind`
// runs when a handler outside unwinds through the guard.
template <class Body>
bool remote_call(const char* export_name, const char* message_format, Body body,
                 void (*on_unwind)(void*) = nullptr, void* unwind_context = nullptr) {
    long code = run_in_rpc_guard(body, on_unwind, unwind_context);
    if (code != 0) print_to(stderr, message_format, export_name, code);
    return code == 0;
}

// `message_format` takes the code alone.
template <class Body>
bool remote_call(const char* message_format, Body body) {
    long code = run_in_rpc_guard(body);
    if (code != 0) print_to(stderr, message_format, code);
    return code == 0;
}

}  // namespace vesperline
