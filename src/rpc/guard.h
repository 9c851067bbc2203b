// The remote-call guard: runs a body inside a structured-exception frame whose
// filter is the RPC runtime's RpcExceptionFilter. It decides only for
// exceptions that arise in the calling process while the body runs, since the
// transport hands back every runtime status and every fault of a peer as a
// value. Codes that the runtime counts as fatal (an access violation while
// copying into a caller's buffer, say) pass on to the caller's handlers, and
// so does a C++ exception thrown by the body (running out of memory), to the
// caller's catch.
//
// The guard leaves a body by unwinding the exception frames, not C++ frames,
// so a body holds nothing with a destructor. When a handler outside the guard
// takes an exception that the guard declined, and unwinds through it, the
// guard runs its unwind action (a capture lets go of its turn there).
#pragma once

#include <type_traits>

#include "platform/exception_frame.h"

namespace vesperline {

// Takes what the RPC runtime's filter accepts.
bool rpc_filter_takes(unsigned long exception_code);

inline long run_guarded(GuardedBody body, void* context) {
    return run_guarded(body, context, GuardActions{rpc_filter_takes, nullptr, nullptr});
}

// Runs a lambda that captures by reference and returns a status:
// that status when the body returned, the exception's code when the guard
// took one.
template <class Body>
long run_in_rpc_guard(Body& body, void (*on_unwind)(void*) = nullptr, void* unwind_context = nullptr) {
    static_assert(std::is_trivially_destructible_v<Body>,
                  "a guarded body captures nothing with a destructor");
    struct Run {
        Body& body;
        long status;
    } run{body, 0};
    long code = run_guarded(
        [](void* context) {
            Run& run = *static_cast<Run*>(context);
            run.status = run.body();
        },
        &run, GuardActions{rpc_filter_takes, on_unwind, unwind_context});
    return code != 0 ? code : run.status;
}

}  // namespace vesperline
