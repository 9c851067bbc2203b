// One capture of an instance at a time: the renderer draws every display of an
// instance into the one frame section named after it, so the drawing and the
// copy out of the section form one step, the instance's capture turn, that no
// other capture of that instance may enter, from this process or another that
// uses this library.
//
// Inside a process the turn passes through a gate that keeps its waiting
// threads in order. Across processes it lives in a small shared section
// (TurnShared): a control word that names the holding process, and a table in
// which every process that uses the turn is entered with its id and its
// creation time. Taking a free turn and giving it back with nobody waiting
// are interlocked operations on the control word, no kernel call. A waiter
// enters itself as waiting and sleeps in the kernel until the holder hands the
// turn on to the longest waiting process (so two processes take turns) or the
// holder's process ends, which the kernel reports at once. A process handed
// the turn takes it by one interlocked change of the control word; one that
// has not within kTakeWithinMs (stopped, as by a debugger) is passed over by
// a waiter with one interlocked change of the same word, so that exactly one
// of the two wins, and waits again in its place once it runs. A holder is
// taken from only when its process has ended, known by the kernel and by its
// creation time (a process that got the same id later is not it), and only by
// one interlocked exchange from the exact holder seen. No wait is without a
// bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"

namespace vesperline {

// The shared section's layout, the same for 32- and 64-bit processes.
inline constexpr uint32_t kTurnMembers = 64;

// A process handed the turn takes it within this long, or is passed over.
// Its thread is woken by an event and needs only to run, and a waiter looks
// at the turn at least every 250 ms even when no wake reaches it: twice that
// is missed by no live waiter on a busy machine, while a stopped one holds up
// the others only this once.
inline constexpr uint64_t kTakeWithinMs = 500;

struct TurnMember {
    // pid (bits 32-63) | generation (8-31) | state (0-7); the generation
    // grows each time the entry is taken by a process.
    std::atomic<uint64_t> word;
    std::atomic<uint64_t> created;  // the process's creation time, as the system reports it
    std::atomic<uint64_t> ticket;   // while waiting: when it asked, to serve the longest waiting first
    // The system tick when it was handed the turn, then when it took it.
    std::atomic<uint64_t> held_since_ms;
};

struct TurnShared {
    // holder token (bits 0-31, 0 when free) | someone may wait (32) | handed
    // on and not taken yet (33) | joins and hand-overs (34-63). A token is
    // entry + 1 (bits 0-7) | the entry's generation (8-31), so a token is
    // never used again while the section exists.
    std::atomic<uint64_t> control;
    std::atomic<uint64_t> next_ticket;
    // The step in progress: the system tick when it began, and the mark of
    // the frame section that it began with.
    std::atomic<uint64_t> step_since_ms;
    std::atomic<uint64_t> step_mark;
    // The token of the holder whose renderer call may still draw into the
    // frame section; 0 when none may.
    std::atomic<uint32_t> step;
    // How long the renderer's calls take: the slowest of the recent ones,
    // fading by 1/32 with each call.
    std::atomic<uint32_t> call_ms;
    TurnMember members[kTurnMembers];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the shared words are lock-free in every process");
static_assert(sizeof(TurnMember) == 32 && sizeof(TurnShared) == 40 + 32 * kTurnMembers,
              "32- and 64-bit processes lay the section out alike");

// What the turn needs from the system.
class TurnHost {
public:
    enum class Process { alive, gone, unknown };  // unknown: it may not be asked about

    virtual ~TurnHost() = default;
    // The process with that id, if it is the one created at `created` (0: any).
    virtual Process process(uint32_t process_id, uint64_t created) = 0;
    // Sleeps until entry `entry` is woken, the process (as in process()) ends,
    // or `until` passes; may end sooner.
    virtual void wait(uint32_t entry, uint32_t process_id, uint64_t created,
                      std::chrono::steady_clock::time_point until) = 0;
    virtual void wake(uint32_t entry) = 0;
    // A clock that all processes share, in milliseconds.
    virtual uint64_t now_ms() = 0;
};

class CaptureTurn {
public:
    using Clock = std::chrono::steady_clock;

    struct Holder {
        uint32_t process_id = 0;    // 0: the turn was free when the wait ended
        bool this_process = false;  // another thread of this process holds it
        bool not_taken = false;     // it was handed the turn and has not taken it yet
        uint64_t held_ms = 0;       // for how long it has held it, or been handed it
    };

    struct Attempt {
        bool taken = false;
        // A process ended while its renderer call could still draw: the step
        // that it began is this holder's to settle.
        bool abandoned_step = false;
        uint64_t step_age_ms = 0;  // after abandoned_step: how long ago that step began
        uint64_t step_mark = 0;    // and the mark that it began with
        // When not taken: who held the turn at the end of the wait; after
        // abandoned_step: the process that ended.
        Holder holder;
    };

    // `shared` lies in memory shared with the other processes and outlives
    // the turn, as does `host`. Enters this process in its table.
    CaptureTurn(TurnShared* shared, TurnHost& host, uint32_t process_id, uint64_t created);
    ~CaptureTurn();
    CaptureTurn(const CaptureTurn&) = delete;
    CaptureTurn& operator=(const CaptureTurn&) = delete;

    // False when the table holds no room (every entry a live process).
    bool entered() const { return token_ != 0; }

    // Waits until the turn is this thread's or the deadline passes. After
    // taken, exactly one release() follows, from any thread.
    Attempt acquire(Clock::time_point deadline);
    // The holder's renderer call may draw from now on, until end_step() or
    // release(); `mark` tells a later holder what the section held then.
    void begin_step(uint64_t mark = 0);
    // The renderer call came back: it draws no more.
    void end_step();
    // After abandoned_step: the step stays the next holder's to settle, as
    // the section may still be drawn into.
    void keep_step_open();
    // How long a renderer call of a step took, for those who come after.
    void record_call(uint64_t ms);
    uint64_t call_ms() const { return shared_->call_ms.load(std::memory_order_relaxed); }
    void release();

private:
    struct GateWaiter {
        GateWaiter* next = nullptr;
        bool granted = false;
        ConditionVariable granted_now;
    };

    bool enter_gate(Clock::time_point deadline);
    void leave_gate();
    Attempt acquire_shared(Clock::time_point deadline);
    bool enter_table();
    bool holder_gone(uint32_t token);
    bool not_taken_in_time(uint32_t token);
    bool set_own_state(uint64_t from_state, uint64_t to_state);
    void leave_line();
    void took(Attempt& attempt, uint32_t from_token);
    Holder holder_now();
    int32_t oldest_waiting(uint32_t passed_over);
    bool hand_to(uint64_t from, uint32_t next);
    bool pass_over(uint64_t control);

    TurnShared* shared_;
    TurnHost& host_;
    uint32_t process_id_;
    uint64_t created_;
    uint32_t entry_ = 0;
    uint32_t token_ = 0;
    uint32_t settling_ = 0;  // while the holder settles an ended holder's step: that one's token

    Mutex gate_lock_;
    bool gate_held_ = false;
    GateWaiter* first_waiter_ = nullptr;
    GateWaiter* last_waiter_ = nullptr;
};

}  // namespace vesperline
