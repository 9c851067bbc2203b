// The watch for slow calls of vexa's call guard: every call under way is
// marked in a slot of its own, and the one under way longest says so on
// standard error once it has run kSlowAfterMs, once a run.
#pragma once

#include <cstdint>

namespace vexa_cli {

// Marks a call under way while it lives. A call that takes `planned_ms` by
// design (a gesture) counts from when that ends.
class WatchedCall {
public:
    explicit WatchedCall(const char* function, uint64_t planned_ms = 0);
    ~WatchedCall();
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;
    // When it began (GetTickCount64), or its planned length ends.
    uint64_t began() const { return began_; }

private:
    uint64_t began_;
    struct Slot* slot_ = nullptr;
};

// Starts the watch, whose line names `instance` and the call deadline
// `timeout_ms` (0 for none); once, before the first call.
void watch_slow_calls(int32_t instance, int32_t timeout_ms);

}  // namespace vexa_cli
