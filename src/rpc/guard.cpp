#include "rpc/guard.h"

#include <windows.h>
#include <rpc.h>

// The import library has it; the header does not declare it.
extern "C" int __stdcall RpcExceptionFilter(unsigned long exception_code);

namespace vesperline {

namespace {

// An exception-registration record on the thread's fs:[0] chain, followed by
// what the handler needs to resume the guard.
struct GuardFrame {
    GuardFrame* next;
    void* handler;
    void* resume[5];  // __builtin_setjmp buffer
    long code;
};

GuardFrame* chain_head() {
    GuardFrame* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void set_chain_head(GuardFrame* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl guard_handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*,
                                                       void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    if (RpcExceptionFilter(record->ExceptionCode) != EXCEPTION_EXECUTE_HANDLER)
        return ExceptionContinueSearch;
    auto* frame = static_cast<GuardFrame*>(establisher);
    frame->code = static_cast<long>(record->ExceptionCode);
    // Let every frame registered inside the guard run its unwind handler.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace

__attribute__((noinline)) long run_guarded(GuardedBody body, void* context) {
    volatile GuardFrame frame;
    frame.handler = reinterpret_cast<void*>(&guard_handler);
    frame.code = 0;
    frame.next = chain_head();
    if (__builtin_setjmp(const_cast<void**>(frame.resume))) {
        set_chain_head(frame.next);
        return frame.code;
    }
    set_chain_head(const_cast<GuardFrame*>(&frame));
    body(context);
    set_chain_head(frame.next);
    return 0;
}

}  // namespace vesperline
