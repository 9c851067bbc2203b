#include "platform/exception_frame.h"

#include <windows.h>

namespace vesperline {

bool is_caller_fault(unsigned long exception_code) {
    return exception_code == EXCEPTION_ACCESS_VIOLATION || exception_code == EXCEPTION_IN_PAGE_ERROR;
}

namespace {

thread_local TakenException held_caller_fault;

// What the guard took, for a guard that wants it.
void note_taken(const GuardActions& actions, const EXCEPTION_RECORD& record) {
    if (!actions.taken) return;
    TakenException& taken = *actions.taken;
    taken.code = record.ExceptionCode;
    taken.parameter_count = record.NumberParameters < 15 ? record.NumberParameters : 15;
    for (unsigned long i = 0; i < taken.parameter_count; ++i)
        taken.parameters[i] = static_cast<uintptr_t>(record.ExceptionInformation[i]);
}

}  // namespace

void hold_caller_fault(const TakenException& fault) { held_caller_fault = fault; }

void raise_held_caller_fault() {
    if (held_caller_fault.code == 0) return;
    const TakenException fault = held_caller_fault;
    held_caller_fault = TakenException{};
    ULONG_PTR parameters[15];
    for (unsigned long i = 0; i < fault.parameter_count; ++i) parameters[i] = fault.parameters[i];
    RaiseException(static_cast<DWORD>(fault.code), 0, static_cast<DWORD>(fault.parameter_count), parameters);
}

#if defined(__i386__)

namespace {

// An exception-registration record on the thread's fs:[0] chain, followed by
// what the handler needs to resume the guard.
struct GuardFrame {
    GuardFrame* next;
    void* handler;
    void* resume[5];  // __builtin_setjmp buffer
    long code;
    const GuardActions* actions;
};

GuardFrame* chain_head() {
    GuardFrame* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void set_chain_head(GuardFrame* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl guard_handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*,
                                                       void*) {
    auto* frame = static_cast<GuardFrame*>(establisher);
    // An unwind reaches this frame only from a handler outside it (this
    // guard's own stops below it).
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        if (frame->actions->on_unwind) frame->actions->on_unwind(frame->actions->unwind_context);
        return ExceptionContinueSearch;
    }
    if (!frame->actions->takes(record->ExceptionCode)) return ExceptionContinueSearch;
    frame->code = static_cast<long>(record->ExceptionCode);
    note_taken(*frame->actions, *record);
    // Let every frame registered inside the guard run its unwind handler.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace

__attribute__((noinline)) long run_guarded(GuardedBody body, void* context, const GuardActions& actions) {
    volatile GuardFrame frame;
    frame.handler = reinterpret_cast<void*>(&guard_handler);
    frame.code = 0;
    frame.actions = &actions;
    frame.next = chain_head();
    if (__builtin_setjmp(const_cast<void**>(frame.resume))) {
        set_chain_head(frame.next);
        return frame.code;
    }
    set_chain_head(const_cast<GuardFrame*>(&frame));
    try {
        body(context);
    } catch (...) {
        // A C++ exception unwinds by its own tables, past the fs:[0] chain;
        // the record must leave the chain before this frame is gone.
        set_chain_head(frame.next);
        throw;
    }
    set_chain_head(frame.next);
    return 0;
}

#elif defined(__x86_64__)

// On x64 a frame's handler comes from the unwind tables. vesperline_guard_call
// is a function of its own whose table entry names vesperline_guard_handler,
// for exceptions and unwinds: it keeps `actions` at 32 bytes above its stack
// pointer (its frame as the handler is given it), calls body(context) and
// returns 0, or, when the handler takes an exception, the unwind resumes it at
// vesperline_guard_landing with the code in rax.
extern "C" long vesperline_guard_call(GuardedBody body, void* context, const GuardActions* actions);
extern "C" char vesperline_guard_landing[];

__asm__(
    "    .text\n"
    "    .globl vesperline_guard_call\n"
    "    .def vesperline_guard_call; .scl 2; .type 32; .endef\n"
    "    .seh_proc vesperline_guard_call\n"
    "vesperline_guard_call:\n"
    "    .seh_handler vesperline_guard_handler, @except, @unwind\n"
    "    pushq %rbp\n"
    "    .seh_pushreg %rbp\n"
    "    subq $48, %rsp\n"
    "    .seh_stackalloc 48\n"
    "    .seh_endprologue\n"
    "    movq %r8, 32(%rsp)\n"
    "    movq %rcx, %rax\n"
    "    movq %rdx, %rcx\n"
    "    callq *%rax\n"
    "    xorl %eax, %eax\n"
    "vesperline_guard_landing:\n"
    "    addq $48, %rsp\n"
    "    popq %rbp\n"
    "    retq\n"
    "    .seh_endproc\n");

namespace {

// GCC raises its C++ exceptions as structured exceptions "GCC" with a kind
// (throw, unwind, forced unwind) in the top byte.
constexpr DWORD kGccMagicMask = 0x00FFFFFF;
constexpr DWORD kGccMagic = 0x00474343;

extern "C" __attribute__((used)) EXCEPTION_DISPOSITION vesperline_guard_handler(
    EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT* context, DISPATCHER_CONTEXT* dispatcher) {
    const GuardActions& actions =
        **reinterpret_cast<const GuardActions* const*>(static_cast<char*>(establisher_frame) + 32);
    if (record->ExceptionFlags & EXCEPTION_UNWIND) {
        // Not this guard's own unwind, which ends at this frame.
        if (!(record->ExceptionFlags & EXCEPTION_TARGET_UNWIND) && actions.on_unwind)
            actions.on_unwind(actions.unwind_context);
        return ExceptionContinueSearch;
    }
    // The filter would take a C++ exception: it passes on to its catch.
    if ((record->ExceptionCode & kGccMagicMask) == kGccMagic) return ExceptionContinueSearch;
    if (!actions.takes(record->ExceptionCode)) return ExceptionContinueSearch;
    note_taken(actions, *record);
    // Unwind every frame inside the guard and resume at the landing.
    RtlUnwindEx(establisher_frame, vesperline_guard_landing, record,
                reinterpret_cast<void*>(static_cast<ULONG_PTR>(static_cast<long>(record->ExceptionCode))),
                context, dispatcher->HistoryTable);
    __builtin_unreachable();
}

}  // namespace

long run_guarded(GuardedBody body, void* context, const GuardActions& actions) {
    return vesperline_guard_call(body, context, &actions);
}

#else
#error "the remote-call guard knows i386 and x86_64"
#endif

}  // namespace vesperline
