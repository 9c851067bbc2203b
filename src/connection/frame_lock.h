// One capture of an instance at a time: the renderer draws every display of an
// instance into the one frame section named after it, so the drawing and the
// copy out of the section form one step that no other capture of that
// instance may enter, from this process or another that uses this library.
//
// A frame lock has two parts. Inside the process, a gate that any thread may
// open (a late capture hands it to the thread that finishes the call). Across
// processes, one 32-bit word in a small section named after the instance that
// holds the id of the process in the step, 0 when none is: taking it free is
// one interlocked exchange, no kernel call. A process that died in the step
// leaves its id behind, and the next one takes over from it. No wait is
// without a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"

namespace vesperline {

// What the lock needs to know about processes.
struct FrameLockHost {
    uint32_t self = 0;  // this process's id, never 0
    // True once the process with that id has ended.
    bool (*holder_gone)(uint32_t process_id) = nullptr;
};

class FrameLock {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        taken,
        taken_over,  // from a process that ended in the step
        busy,        // the step stayed held until the deadline
    };

    struct Attempt {
        Outcome outcome;
        uint32_t holder;  // when busy: the process in the step (this one's id for a thread of its own)
    };

    // `shared_word` lies in memory shared with the other processes and
    // outlives the lock.
    FrameLock(std::atomic<uint32_t>* shared_word, FrameLockHost host) : word_(shared_word), host_(host) {}
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

    // Waits until the step is free or the deadline passes. After taken or
    // taken_over, exactly one release() follows, from any thread.
    Attempt acquire(Clock::time_point deadline);
    void release();

private:
    bool enter_gate(Clock::time_point deadline);
    void leave_gate();

    std::atomic<uint32_t>* word_;
    FrameLockHost host_;
    Mutex gate_lock_;
    ConditionVariable gate_free_;
    bool gate_held_ = false;
};

}  // namespace vesperline
