// The remote-call guard: runs a body inside a structured-exception frame whose
// filter is the RPC runtime's RpcExceptionFilter. Codes that the runtime
// counts as fatal (an access violation, say) pass on to the caller's handlers,
// and so does a C++ exception thrown by the body, to the caller's catch.
//
// The body must hold no object with a destructor while it can raise: the
// guard leaves it by unwinding the exception frames, not C++ frames.
#pragma once

namespace vesperline {

using GuardedBody = void (*)(void* context);

// 0 when the body returned; otherwise the code of the exception taken.
long run_guarded(GuardedBody body, void* context);

// Raises `status` as an RPC exception; the enclosing guard takes it.
[[noreturn]] void raise_rpc_status(long status);

}  // namespace vesperline

namespace vesperline {

// Runs a callable (a lambda that captures by reference) inside the guard.
template <class Body>
long guarded(Body& body) {
    return run_guarded([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

}  // namespace vesperline
