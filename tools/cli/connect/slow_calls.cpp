#include "slow_calls.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "call_guard.h"

namespace vexa_cli {

// The calls under way, each in a slot of its own (vexa serve's threads make
// them side by side): when it began (GetTickCount64, 0 for a free slot) and
// its function. A call that finds every slot taken goes unwatched.
struct Slot {
    std::atomic<ULONGLONG> began{0};
    std::atomic<const char*> function{nullptr};
};

namespace {

// A call still running after this long says so, once a run.
constexpr ULONGLONG kSlowAfterMs = 2000;
constexpr DWORD kSlowCheckMs = 100;

constexpr size_t kWatchedCalls = 64;
Slot calls_under_way[kWatchedCalls];
std::atomic<bool> said_slow{false};
int32_t instance = 0;
int32_t timeout_ms = 0;

DWORD WINAPI watch(void*) {
    // A deadline about as short ends the call before the line would help.
    if (timeout_ms > 0 && static_cast<ULONGLONG>(timeout_ms) < kSlowAfterMs + 500) return 0;
    for (;;) {
        Sleep(kSlowCheckMs);
        // The call under way longest.
        ULONGLONG began = 0;
        const char* function = nullptr;
        for (const Slot& slot : calls_under_way) {
            const ULONGLONG slot_began = slot.began;
            const char* slot_function = slot.function;
            if (slot_began == 0 || !slot_function || (began != 0 && slot_began >= began)) continue;
            began = slot_began;
            function = slot_function;
        }
        const ULONGLONG now = GetTickCount64();
        if (began == 0 || now < began || now - began < kSlowAfterMs) continue;
        if (said_slow.exchange(true)) return 0;
        std::string bound = timeout_ms > 0
                                ? "gives up after " + std::to_string(timeout_ms / 1000) + " s, Ctrl-C to stop"
                                : "Ctrl-C to stop";
        // A capture waits for the instance's capture turn before it asks the
        // renderer; which of the two holds it, the library says at the end.
        const bool capture = std::string(function).rfind("vexa_capture_", 0) == 0;
        std::fprintf(stderr, "vexa: waiting for %s of instance %d%s (%s) ... (%s)\n",
                     answerer_of(function).c_str(), instance, capture ? " or for its capture turn" : "",
                     function, bound.c_str());
        std::fflush(stderr);
        return 0;
    }
}

}  // namespace

WatchedCall::WatchedCall(const char* function, uint64_t planned_ms) : began_(GetTickCount64() + planned_ms) {
    for (Slot& slot : calls_under_way) {
        ULONGLONG free = 0;
        if (!slot.began.compare_exchange_strong(free, began_)) continue;
        slot.function = function;
        slot_ = &slot;
        break;
    }
}

WatchedCall::~WatchedCall() {
    if (!slot_) return;
    slot_->function = nullptr;
    slot_->began = 0;
}

void watch_slow_calls(int32_t instance_named, int32_t deadline_ms) {
    instance = instance_named;
    timeout_ms = deadline_ms;
    // Never joined: it ends with the process.
    HANDLE watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
    if (watcher) CloseHandle(watcher);
}

}  // namespace vexa_cli
