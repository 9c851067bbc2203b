/*
 * Passes a capture turn first between the threads of one process, through a gate with a linked
 * line of waiters, and then between processes, through a control word and a member table in shared
 * memory. A thread that gets the turn keeps the gate until release(), so one thread at a time
 * speaks for the process's single table entry. Contested words change by compare-and-exchange:
 * when another process was quicker, the exchange fails and the loop looks again. release() lets go
 * of the shared turn before the gate, which puts waiting processes ahead of this process's next
 * thread.
 */
#include "connection/frame_lock.h"

namespace vesperline {

namespace {

// An entry's states. Only its process moves it between idle and waiting, and
// out of granted; only the holder moves it from waiting to granted.
constexpr uint64_t kFree = 0, kClaiming = 1, kIdle = 2, kWaiting = 3, kGranted = 4;
constexpr uint32_t kGenerationMask = 0xFFFFFF;

// Process 0x1234 with generation 5, waiting, gives 0x0000123400000503.
uint64_t member_word(uint32_t process_id, uint32_t generation, uint64_t state) {
    return static_cast<uint64_t>(process_id) << 32 |
           static_cast<uint64_t>(generation & kGenerationMask) << 8 | state;
}
uint32_t process_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t generation_of(uint64_t word) { return static_cast<uint32_t>(word >> 8) & kGenerationMask; }
uint64_t state_of(uint64_t word) { return word & 0xFF; }
uint64_t with_state(uint64_t word, uint64_t state) { return (word & ~uint64_t{0xFF}) | state; }

// Entry 2 with generation 5 gives 3 | 0x500 = 0x503. Counting entries from 1 leaves 0 to mean no
// holder; entry_of(0) wraps to 0xFFFFFFFF, which the range checks against kTurnMembers turn away.
uint32_t token_of(uint32_t entry, uint32_t generation) {
    return (entry + 1) | (generation & kGenerationMask) << 8;
}
uint32_t entry_of(uint32_t token) { return (token & 0xFF) - 1; }
uint32_t generation_of_token(uint32_t token) { return token >> 8; }

constexpr uint64_t kMayWait = uint64_t{1} << 32;
// The count fills the top bits, so its overflow drops off the word and leaves the holder and the
// flag alone.
constexpr uint64_t kOneJoin = uint64_t{1} << 33;

uint32_t holder_of(uint64_t control) { return static_cast<uint32_t>(control); }
uint64_t with_holder(uint64_t control, uint32_t token) { return (control & ~uint64_t{0xFFFFFFFF}) | token; }
uint64_t freed(uint64_t control) { return control & ~(kMayWait | 0xFFFFFFFF); }

// An entry as one consistent read.
struct Member {
    uint64_t word, created;
};

// Reads the word on both sides of the creation time and starts over when it changed, so the two
// belong to the same member. While the state is kClaiming the time may not be written yet, and
// callers must not rely on it.
Member read_member(const TurnMember& member) {
    for (;;) {
        uint64_t word = member.word.load(std::memory_order_acquire);
        uint64_t created = member.created.load(std::memory_order_acquire);
        if (member.word.load(std::memory_order_acquire) == word) return {word, created};
    }
}

}  // namespace

FrameLock::FrameLock(TurnShared* shared, TurnHost& host, uint32_t process_id, uint64_t created)
    : shared_(shared), host_(host), process_id_(process_id), created_(created) {
    enter_table();
}

// Frees the entry only while it bears this lock's generation; after a takeover it belongs to
// another process. A failed exchange reloads `word`, so both conditions are checked anew each time
// round.
FrameLock::~FrameLock() {
    if (!token_) return;
    TurnMember& own = shared_->members[entry_];
    uint64_t word = own.word.load();
    while (generation_of(word) == generation_of_token(token_) && state_of(word) != kFree &&
           !own.word.compare_exchange_weak(word, with_state(word, kFree))) {
    }
}

bool FrameLock::enter_table() {
    // First a free entry; only when none is left, the entry of a process that ended.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < kTurnMembers; ++i) {
            TurnMember& member = shared_->members[i];
            Member seen = read_member(member);
            const uint64_t state = state_of(seen.word);
            if (state != kFree) {
                if (pass == 0) continue;
                // An entry being claimed may still show its former member's creation time, so its
                // process is looked up by id alone.
                const uint64_t created = state == kClaiming ? 0 : seen.created;
                if (host_.process(process_of(seen.word), created) != TurnHost::Process::gone) continue;
            }
            // A new generation makes tokens of the entry's former member stop matching.
            const uint32_t generation = generation_of(seen.word) + 1;
            uint64_t expected = seen.word;
            if (!member.word.compare_exchange_strong(expected,
                                                     member_word(process_id_, generation, kClaiming)))
                continue;
            // These fields are filled in under kClaiming; kIdle is stored last, so others see a
            // usable entry only when it is complete.
            member.created.store(created_);
            member.ticket.store(0);
            member.granted_by.store(0);
            member.word.store(member_word(process_id_, generation, kIdle));
            entry_ = i;
            token_ = token_of(i, generation);
            return true;
        }
    }
    return false;
}

bool FrameLock::holder_gone(uint32_t token) {
    const uint32_t entry = entry_of(token);
    if (entry >= kTurnMembers) return true;
    Member seen = read_member(shared_->members[entry]);
    const uint64_t state = state_of(seen.word);
    // Its entry was given up or taken by another process: it has ended.
    if (state == kFree || state == kClaiming || generation_of(seen.word) != generation_of_token(token))
        return true;
    return host_.process(process_of(seen.word), seen.created) == TurnHost::Process::gone;
}

// Fails when the state is not `from_state` or the word changes before the exchange, as when a
// holder grants the turn. Callers use that failure to notice a grant.
bool FrameLock::set_own_state(uint64_t from_state, uint64_t to_state) {
    TurnMember& own = shared_->members[entry_];
    uint64_t word = own.word.load();
    if (state_of(word) != from_state) return false;
    return own.word.compare_exchange_strong(word, with_state(word, to_state));
}

FrameLock::Holder FrameLock::holder_now() {
    Holder holder;
    const uint32_t token = holder_of(shared_->control.load());
    if (token == 0) return holder;
    const uint64_t since = shared_->held_since_ms.load();
    const uint64_t now = host_.now_ms();
    // Another holder may store a new start between these reads, so a start not before `now` counts
    // as 0 instead of wrapping.
    holder.held_ms = now > since ? now - since : 0;
    if (token == token_) {
        holder.process_id = process_id_;
        holder.this_process = true;
    } else if (entry_of(token) < kTurnMembers) {
        holder.process_id = process_of(read_member(shared_->members[entry_of(token)]).word);
    }
    return holder;
}

void FrameLock::took(Attempt& attempt, uint32_t from_token) {
    shared_->held_since_ms.store(host_.now_ms());
    attempt.taken = true;
    if (from_token == 0) return;
    // A step that the ended holder had begun is this holder's to finish.
    uint32_t step = from_token;
    // Succeeds if the ended holder's token still stands in `step`; with this lock's token in its
    // place, this holder's release() clears it.
    attempt.abandoned_step = shared_->step.compare_exchange_strong(step, token_);
    if (entry_of(from_token) >= kTurnMembers) return;
    // Its entry is free for another process.
    TurnMember& ended = shared_->members[entry_of(from_token)];
    uint64_t word = ended.word.load();
    if (generation_of(word) == generation_of_token(from_token)) attempt.holder.process_id = process_of(word);
    if (generation_of(word) == generation_of_token(from_token) && state_of(word) != kFree &&
        state_of(word) != kClaiming)
        ended.word.compare_exchange_strong(word, with_state(word, kFree));
}

FrameLock::Attempt FrameLock::acquire(Clock::time_point deadline) {
    Attempt attempt;
    if (!token_) return attempt;
    if (!enter_gate(deadline)) {
        attempt.holder = holder_now();
        return attempt;
    }
    attempt = acquire_shared(deadline);
    if (!attempt.taken) leave_gate();
    return attempt;
}

// Tries a free turn once, then marks the entry as waiting and loops, reading the control word and
// its own state afresh each round. A free turn or an ended holder is dealt with before the
// deadline is checked, so even a call whose deadline has passed can still take the turn.
FrameLock::Attempt FrameLock::acquire_shared(Clock::time_point deadline) {
    Attempt attempt;
    uint64_t control = shared_->control.load();
    if (holder_of(control) == 0 &&
        shared_->control.compare_exchange_strong(control, with_holder(control, token_))) {
        took(attempt, 0);
        return attempt;
    }
    TurnMember& own = shared_->members[entry_];
    // The ticket comes before the state, so a holder that sees kWaiting never ranks this entry by
    // an old ticket.
    own.ticket.store(shared_->next_ticket.fetch_add(1));
    set_own_state(kIdle, kWaiting);
    bool joined = false;  // the holder will look for this entry when it lets go
    for (;;) {
        control = shared_->control.load();
        const uint32_t holder = holder_of(control);
        const uint64_t own_word = own.word.load();
        if (holder == token_) {
            set_own_state(state_of(own_word), kIdle);
            took(attempt, 0);
            return attempt;
        }
        if (state_of(own_word) == kGranted) {
            // The holder handed the turn here; it or this takes the control word.
            if (holder == own.granted_by.load()) {
                shared_->control.compare_exchange_strong(control, with_holder(control, token_));
            } else {
                // The one that handed it ended, and another took the turn from it.
                set_own_state(kGranted, kWaiting);
                // Looks for waiters skip a granted entry, and one of them may have cleared the
                // flag meanwhile, so this entry must join again.
                joined = false;
            }
            continue;
        }
        if (!joined && holder != 0) {
            // Said with operations that cannot fail, however fast the holder
            // takes the turn again: the flag makes it look for waiters, the
            // count makes a look that missed this entry fail.
            shared_->control.fetch_or(kMayWait);
            shared_->control.fetch_add(kOneJoin);
            joined = true;
            continue;
        }
        const bool gone = holder == 0 || holder_gone(holder);
        if (gone) {
            // Going idle first keeps a holder from granting the turn to this entry while it takes
            // the turn itself.
            if (!set_own_state(kWaiting, kIdle)) continue;  // handed the turn meanwhile
            if (shared_->control.compare_exchange_strong(control, with_holder(control, token_))) {
                took(attempt, holder);
                return attempt;
            }
            set_own_state(kIdle, kWaiting);
            joined = false;
            continue;
        }
        if (Clock::now() >= deadline) {
            // A grant at the last moment makes this fail, and the next round accepts the turn
            // instead of leaving it with a waiter that has gone.
            if (!set_own_state(kWaiting, kIdle)) continue;
            attempt.holder = holder_now();
            return attempt;
        }
        // The index is in range here, since holder_gone() answers true for a token outside the
        // table.
        Member holding = read_member(shared_->members[entry_of(holder)]);
        host_.wait(entry_, process_of(holding.word), holding.created, deadline);
    }
}

void FrameLock::begin_step() {
    // The time is stored before the token, so whoever sees this token in `step` finds its start
    // already there.
    shared_->step_since_ms.store(host_.now_ms());
    shared_->step.store(token_);
}

// After a slowest call of 320 ms, one of 50 ms stores 320 - 10 = 310, while one of 400 ms stores
// 400. Below 32 the division gives 0 and the value no longer fades.
void FrameLock::record_call(uint64_t ms) {
    const uint32_t before = shared_->call_ms.load(std::memory_order_relaxed);
    const uint32_t faded = before - before / 32;
    const uint32_t now = ms > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(ms);
    shared_->call_ms.store(now > faded ? now : faded, std::memory_order_relaxed);
}

// Returns the waiting entry with the lowest ticket, 5 before 7, or -1 when there is none. The own
// entry is skipped because threads of this process wait at the gate.
int32_t FrameLock::oldest_waiting() {
    int32_t oldest = -1;
    uint64_t oldest_ticket = 0;
    for (uint32_t i = 0; i < kTurnMembers; ++i) {
        if (i == entry_) continue;
        const TurnMember& member = shared_->members[i];
        if (state_of(member.word.load()) != kWaiting) continue;
        const uint64_t ticket = member.ticket.load();
        if (oldest < 0 || ticket < oldest_ticket) {
            oldest = static_cast<int32_t>(i);
            oldest_ticket = ticket;
        }
    }
    return oldest;
}

void FrameLock::release() {
    // Cleared before the turn moves on, and only if it holds this token: a turn without
    // begin_step() has nothing to clear.
    uint32_t own_step = token_;
    shared_->step.compare_exchange_strong(own_step, 0);
    for (;;) {
        uint64_t control = shared_->control.load();
        if (holder_of(control) != token_) break;
        const int32_t next = (control & kMayWait) ? oldest_waiting() : -1;
        if (next < 0) {
            // No process waits: the turn is free. A process that joined since
            // the look changed the word, and is looked for again.
            if (shared_->control.compare_exchange_strong(control, freed(control))) break;
            continue;
        }
        TurnMember& member = shared_->members[next];
        uint64_t word = member.word.load();
        if (state_of(word) != kWaiting) continue;
        // Written before the state, because a waiter that sees kGranted compares this token with
        // the control word.
        member.granted_by.store(token_);
        if (!member.word.compare_exchange_strong(word, with_state(word, kGranted))) continue;
        const uint32_t next_token = token_of(static_cast<uint32_t>(next), generation_of(word));
        // The granted process may have made this exchange already, which ends the loop. The flag
        // stays set, so the next holder looks for waiters too.
        while (holder_of(control) == token_ &&
               !shared_->control.compare_exchange_weak(control, with_holder(control, next_token))) {
        }
        host_.wake(static_cast<uint32_t>(next));
        // The others watch the new holder from now on.
        for (uint32_t i = 0; i < kTurnMembers; ++i) {
            if (i != static_cast<uint32_t>(next) && i != entry_ &&
                state_of(shared_->members[i].word.load()) == kWaiting)
                host_.wake(i);
        }
        break;
    }
    leave_gate();
}

bool FrameLock::enter_gate(Clock::time_point deadline) {
    std::unique_lock<Mutex> lock(gate_lock_);
    if (!gate_held_) {
        gate_held_ = true;
        return true;
    }
    // This node lives on the thread's stack, so it must be out of the line before the function
    // returns: leave_gate() unlinks it on a grant, the code below on a timeout.
    GateWaiter self;
    if (last_waiter_)
        last_waiter_->next = &self;
    else
        first_waiter_ = &self;
    last_waiter_ = &self;
    if (self.granted_now.wait_until(lock, deadline, [&] { return self.granted; })) return true;
    // Leave the line.
    GateWaiter* before = nullptr;
    for (GateWaiter* w = first_waiter_; w != &self; w = w->next) before = w;
    (before ? before->next : first_waiter_) = self.next;
    if (last_waiter_ == &self) last_waiter_ = before;
    return false;
}

// When a thread waits, gate_held_ stays true and the gate passes straight to it, so a newcomer
// cannot overtake the line.
void FrameLock::leave_gate() {
    std::lock_guard<Mutex> lock(gate_lock_);
    GateWaiter* next = first_waiter_;
    if (!next) {
        gate_held_ = false;
        return;
    }
    // The longest waiting thread holds the gate from now on.
    first_waiter_ = next->next;
    if (!first_waiter_) last_waiter_ = nullptr;
    next->granted = true;
    // Signalled under the lock: once that is free, the waiter may return and take its condition
    // variable with it.
    next->granted_now.notify_one();
}

}  // namespace vesperline
