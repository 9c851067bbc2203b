#include "connection/capture_turn.h"

#include <algorithm>

namespace vesperline {

namespace {

// An entry's states. Only its process moves it between idle and waiting, and
// out of lapsed; one that hands the turn on moves it from waiting to granted,
// and back when the turn went elsewhere first; one that passes it over moves
// it from granted to lapsed, which no hand-over picks.
constexpr uint64_t kFree = 0, kClaiming = 1, kIdle = 2, kWaiting = 3, kGranted = 4, kLapsed = 5;
constexpr uint32_t kGenerationMask = 0xFFFFFF;

uint64_t member_word(uint32_t process_id, uint32_t generation, uint64_t state) {
    return static_cast<uint64_t>(process_id) << 32 |
           static_cast<uint64_t>(generation & kGenerationMask) << 8 | state;
}
uint32_t process_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t generation_of(uint64_t word) { return static_cast<uint32_t>(word >> 8) & kGenerationMask; }
uint64_t state_of(uint64_t word) { return word & 0xFF; }
uint64_t with_state(uint64_t word, uint64_t state) { return (word & ~uint64_t{0xFF}) | state; }

uint32_t token_of(uint32_t entry, uint32_t generation) {
    return (entry + 1) | (generation & kGenerationMask) << 8;
}
uint32_t entry_of(uint32_t token) { return (token & 0xFF) - 1; }
uint32_t generation_of_token(uint32_t token) { return token >> 8; }

constexpr uint64_t kHolderBits = 0xFFFFFFFF;
constexpr uint64_t kMayWait = uint64_t{1} << 32;
constexpr uint64_t kNotTaken = uint64_t{1} << 33;
constexpr uint64_t kOneJoin = uint64_t{1} << 34;

uint32_t holder_of(uint64_t control) { return static_cast<uint32_t>(control); }
bool not_taken(uint64_t control) { return (control & kNotTaken) != 0; }
uint64_t taken_by(uint64_t control, uint32_t token) { return (control & ~(kHolderBits | kNotTaken)) | token; }
uint64_t handed_to(uint64_t control, uint32_t token) { return taken_by(control, token) | kNotTaken; }
uint64_t freed(uint64_t control) { return control & ~(kHolderBits | kMayWait | kNotTaken); }
// The same holder, taken or not alike (the joins may differ).
bool same_holder(uint64_t a, uint64_t b) {
    return (a & (kHolderBits | kNotTaken)) == (b & (kHolderBits | kNotTaken));
}

// An entry as one consistent read.
struct Member {
    uint64_t word, created;
};

Member read_member(const TurnMember& member) {
    for (;;) {
        uint64_t word = member.word.load(std::memory_order_acquire);
        uint64_t created = member.created.load(std::memory_order_acquire);
        if (member.word.load(std::memory_order_acquire) == word) return {word, created};
    }
}

}  // namespace

CaptureTurn::CaptureTurn(TurnShared* shared, TurnHost& host, uint32_t process_id, uint64_t created)
    : shared_(shared), host_(host), process_id_(process_id), created_(created) {
    enter_table();
}

CaptureTurn::~CaptureTurn() {
    if (!token_) return;
    TurnMember& own = shared_->members[entry_];
    uint64_t word = own.word.load();
    while (generation_of(word) == generation_of_token(token_) && state_of(word) != kFree &&
           !own.word.compare_exchange_weak(word, with_state(word, kFree))) {
    }
}

bool CaptureTurn::enter_table() {
    // First a free entry; only when none is left, the entry of a process that ended.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < kTurnMembers; ++i) {
            TurnMember& member = shared_->members[i];
            Member seen = read_member(member);
            const uint64_t state = state_of(seen.word);
            if (state != kFree) {
                if (pass == 0) continue;
                const uint64_t created = state == kClaiming ? 0 : seen.created;
                if (host_.process(process_of(seen.word), created) != TurnHost::Process::gone) continue;
            }
            const uint32_t generation = generation_of(seen.word) + 1;
            uint64_t expected = seen.word;
            if (!member.word.compare_exchange_strong(expected,
                                                     member_word(process_id_, generation, kClaiming)))
                continue;
            member.created.store(created_);
            member.ticket.store(0);
            member.held_since_ms.store(0);
            member.word.store(member_word(process_id_, generation, kIdle));
            entry_ = i;
            token_ = token_of(i, generation);
            return true;
        }
    }
    return false;
}

bool CaptureTurn::holder_gone(uint32_t token) {
    const uint32_t entry = entry_of(token);
    if (entry >= kTurnMembers) return true;
    Member seen = read_member(shared_->members[entry]);
    const uint64_t state = state_of(seen.word);
    // Its entry was given up or taken by another process: it has ended.
    if (state == kFree || state == kClaiming || generation_of(seen.word) != generation_of_token(token))
        return true;
    return host_.process(process_of(seen.word), seen.created) == TurnHost::Process::gone;
}

bool CaptureTurn::set_own_state(uint64_t from_state, uint64_t to_state) {
    TurnMember& own = shared_->members[entry_];
    uint64_t word = own.word.load();
    if (state_of(word) != from_state) return false;
    return own.word.compare_exchange_strong(word, with_state(word, to_state));
}

bool CaptureTurn::not_taken_in_time(uint32_t token) {
    if (entry_of(token) >= kTurnMembers) return true;
    const uint64_t since = shared_->members[entry_of(token)].held_since_ms.load();
    const uint64_t now = host_.now_ms();
    return now >= since && now - since >= kTakeWithinMs;
}

CaptureTurn::Holder CaptureTurn::holder_now() {
    Holder holder;
    const uint64_t control = shared_->control.load();
    const uint32_t token = holder_of(control);
    if (token == 0 || entry_of(token) >= kTurnMembers) return holder;
    // Its own time: since it was handed the turn, or since it took it.
    const uint64_t since = shared_->members[entry_of(token)].held_since_ms.load();
    const uint64_t now = host_.now_ms();
    holder.held_ms = now > since ? now - since : 0;
    holder.not_taken = not_taken(control);
    if (token == token_) {
        holder.process_id = process_id_;
        holder.this_process = true;
    } else {
        holder.process_id = process_of(read_member(shared_->members[entry_of(token)]).word);
    }
    return holder;
}

void CaptureTurn::took(Attempt& attempt, uint32_t from_token) {
    shared_->members[entry_].held_since_ms.store(host_.now_ms());
    attempt.taken = true;
    settling_ = 0;
    // A step still open belongs to a holder that ended in it (a live one lets
    // go of the turn only after its renderer call came back): it is this
    // holder's to settle.
    uint32_t step = shared_->step.load();
    if (step != 0 && step != token_ && shared_->step.compare_exchange_strong(step, token_)) {
        attempt.abandoned_step = true;
        settling_ = step;
        const uint64_t since = shared_->step_since_ms.load(), now = host_.now_ms();
        attempt.step_age_ms = now > since ? now - since : 0;
        attempt.step_mark = shared_->step_mark.load();
        if (entry_of(step) < kTurnMembers) {
            const uint64_t word = shared_->members[entry_of(step)].word.load();
            if (generation_of(word) == generation_of_token(step))
                attempt.holder.process_id = process_of(word);
        }
    }
    if (from_token == 0 || entry_of(from_token) >= kTurnMembers) return;
    // The entry of the holder that ended is free for another process.
    TurnMember& ended = shared_->members[entry_of(from_token)];
    uint64_t word = ended.word.load();
    if (generation_of(word) == generation_of_token(from_token)) attempt.holder.process_id = process_of(word);
    if (generation_of(word) == generation_of_token(from_token) && state_of(word) != kFree &&
        state_of(word) != kClaiming)
        ended.word.compare_exchange_strong(word, with_state(word, kFree));
}

CaptureTurn::Attempt CaptureTurn::acquire(Clock::time_point deadline) {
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

CaptureTurn::Attempt CaptureTurn::acquire_shared(Clock::time_point deadline) {
    Attempt attempt;
    uint64_t control = shared_->control.load();
    if (holder_of(control) == 0 &&
        shared_->control.compare_exchange_strong(control, taken_by(control, token_))) {
        took(attempt, 0);
        return attempt;
    }
    TurnMember& own = shared_->members[entry_];
    own.ticket.store(shared_->next_ticket.fetch_add(1));
    set_own_state(kIdle, kWaiting);
    bool joined = false;  // the holder will look for this entry when it lets go
    for (;;) {
        control = shared_->control.load();
        const uint32_t holder = holder_of(control);
        uint64_t own_word = own.word.load();
        if (holder == token_) {
            // Handed here: taking it is one change of the control word, which
            // a waiter that passes this entry over races for.
            if (not_taken(control) &&
                !shared_->control.compare_exchange_strong(control, taken_by(control, token_)))
                continue;
            while (!own.word.compare_exchange_weak(own_word, with_state(own_word, kIdle))) {
            }
            took(attempt, 0);
            return attempt;
        }
        const uint64_t state = state_of(own_word);
        if (state == kLapsed) {
            // Passed over while it did not run: back in line, in its place.
            set_own_state(kLapsed, kWaiting);
            joined = false;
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
        if (holder == 0 || holder_gone(holder)) {
            // Out of the line first, so that nobody hands the turn here meanwhile.
            if ((state != kWaiting && state != kGranted) ||
                !own.word.compare_exchange_strong(own_word, with_state(own_word, kIdle)))
                continue;
            if (shared_->control.compare_exchange_strong(control, taken_by(control, token_))) {
                took(attempt, holder);
                return attempt;
            }
            set_own_state(kIdle, kWaiting);
            joined = false;
            continue;
        }
        // A process that was handed the turn and has not taken it in time is
        // passed over (while a hand-over to this entry is under way, it waits).
        if (state == kWaiting && not_taken(control) && not_taken_in_time(holder)) {
            pass_over(control);
            continue;
        }
        if (Clock::now() >= deadline) {
            leave_line();
            attempt.holder = holder_now();
            return attempt;
        }
        Clock::time_point until = deadline;
        if (not_taken(control)) {
            const uint64_t since = shared_->members[entry_of(holder)].held_since_ms.load();
            const uint64_t now = host_.now_ms();
            const uint64_t left = since + kTakeWithinMs > now ? since + kTakeWithinMs - now : 0;
            until = std::min(deadline, Clock::now() + std::chrono::milliseconds(left + 1));
        }
        Member holding = read_member(shared_->members[entry_of(holder)]);
        host_.wait(entry_, process_of(holding.word), holding.created, until);
    }
}

void CaptureTurn::leave_line() {
    // A turn handed here meanwhile goes on to the next, as this takes it no more.
    TurnMember& own = shared_->members[entry_];
    for (uint64_t word = own.word.load();
         state_of(word) != kIdle && !own.word.compare_exchange_weak(word, with_state(word, kIdle));) {
    }
    const uint64_t control = shared_->control.load();
    if (holder_of(control) == token_ && not_taken(control)) pass_over(control);
}

void CaptureTurn::begin_step(uint64_t mark) {
    shared_->step_since_ms.store(host_.now_ms());
    shared_->step_mark.store(mark);
    shared_->step.store(token_);
}

void CaptureTurn::end_step() {
    uint32_t own_step = token_;
    shared_->step.compare_exchange_strong(own_step, 0);
}

void CaptureTurn::keep_step_open() {
    uint32_t own_step = token_;
    if (settling_) shared_->step.compare_exchange_strong(own_step, settling_);
}

void CaptureTurn::record_call(uint64_t ms) {
    const uint32_t before = shared_->call_ms.load(std::memory_order_relaxed);
    const uint32_t faded = before - before / 32;
    const uint32_t now = ms > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(ms);
    shared_->call_ms.store(now > faded ? now : faded, std::memory_order_relaxed);
}

int32_t CaptureTurn::oldest_waiting(uint32_t passed_over) {
    int32_t oldest = -1;
    uint64_t oldest_ticket = 0;
    for (uint32_t i = 0; i < kTurnMembers; ++i) {
        if (i == passed_over) continue;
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

bool CaptureTurn::hand_to(uint64_t from, uint32_t next) {
    TurnMember& member = shared_->members[next];
    uint64_t word = member.word.load();
    if (state_of(word) != kWaiting || !member.word.compare_exchange_strong(word, with_state(word, kGranted)))
        return false;
    // Read by whoever sees it named in the control word, which comes after.
    member.held_since_ms.store(host_.now_ms());
    const uint32_t next_token = token_of(next, generation_of(word));
    uint64_t control = from;
    bool handed = false;
    while (!handed && same_holder(control, from))
        handed = shared_->control.compare_exchange_weak(control, handed_to(control, next_token));
    if (!handed) {
        // The turn changed hands first: back in line.
        uint64_t granted = with_state(word, kGranted);
        member.word.compare_exchange_strong(granted, word);
        host_.wake(next);
        return false;
    }
    host_.wake(next);
    // The others watch the new holder from now on.
    for (uint32_t i = 0; i < kTurnMembers; ++i) {
        const uint64_t state = state_of(shared_->members[i].word.load());
        if (i != next && i != entry_ && (state == kWaiting || state == kGranted)) host_.wake(i);
    }
    // It left the line at its deadline meanwhile and will not take it.
    if (state_of(member.word.load()) == kIdle) pass_over(handed_to(control, next_token));
    return true;
}

bool CaptureTurn::pass_over(uint64_t seen) {
    const uint32_t passed = holder_of(seen);
    for (;;) {
        uint64_t control = shared_->control.load();
        if (!same_holder(control, seen)) return false;
        const int32_t next = (control & kMayWait) ? oldest_waiting(entry_of(passed)) : -1;
        if (next < 0) {
            if (shared_->control.compare_exchange_strong(control, freed(control))) break;
        } else if (hand_to(control, static_cast<uint32_t>(next))) {
            break;
        }
    }
    // When it runs again, it finds that it lost the turn and waits in its place.
    if (entry_of(passed) < kTurnMembers) {
        TurnMember& member = shared_->members[entry_of(passed)];
        uint64_t word = member.word.load();
        if (generation_of(word) == generation_of_token(passed) && state_of(word) == kGranted &&
            member.word.compare_exchange_strong(word, with_state(word, kLapsed)))
            host_.wake(entry_of(passed));
    }
    return true;
}

void CaptureTurn::release() {
    uint32_t own_step = token_;
    shared_->step.compare_exchange_strong(own_step, 0);
    for (;;) {
        uint64_t control = shared_->control.load();
        if (holder_of(control) != token_) break;
        const int32_t next = (control & kMayWait) ? oldest_waiting(kTurnMembers) : -1;
        if (next < 0) {
            // No process waits: the turn is free. A process that joined since
            // the look changed the word, and is looked for again.
            if (shared_->control.compare_exchange_strong(control, freed(control))) break;
            continue;
        }
        if (hand_to(control, static_cast<uint32_t>(next))) break;
    }
    leave_gate();
}

bool CaptureTurn::enter_gate(Clock::time_point deadline) {
    std::unique_lock<Mutex> lock(gate_lock_);
    if (!gate_held_) {
        gate_held_ = true;
        return true;
    }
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

void CaptureTurn::leave_gate() {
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
    next->granted_now.notify_one();
}

}  // namespace vesperline
