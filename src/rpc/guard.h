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
// so a body holds nothing with a destructor.
#pragma once

#include <type_traits>

namespace vesperline {

using GuardedBody = void (*)(void* context);

// 0 when the body returned; otherwise the code of the exception taken.
long run_guarded(GuardedBody body, void* context);

// Runs a lambda that captures by reference and returns a status:
// that status when the body returned, the exception's code when the guard
// took one.
template <class Body>
long run_in_rpc_guard(Body& body) {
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
        &run);
    return code != 0 ? code : run.status;
}

}  // namespace vesperline
