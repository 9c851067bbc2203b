#include "connection/frame_lock.h"

#include <thread>

namespace vesperline {

namespace {

// A holder usually lets go within a capture's time, about a millisecond:
// waiters yield at first, then sleep in steps of a millisecond.
constexpr auto kYieldFor = std::chrono::milliseconds(2);
constexpr auto kSleepStep = std::chrono::milliseconds(1);
// How often a waiter asks whether the holding process still lives.
constexpr auto kHolderCheckEvery = std::chrono::milliseconds(10);

}  // namespace

bool FrameLock::enter_gate(Clock::time_point deadline) {
    std::unique_lock<Mutex> lock(gate_lock_);
    if (!gate_free_.wait_until(lock, deadline, [&] { return !gate_held_; })) return false;
    gate_held_ = true;
    return true;
}

void FrameLock::leave_gate() {
    {
        std::lock_guard<Mutex> lock(gate_lock_);
        gate_held_ = false;
    }
    gate_free_.notify_one();
}

FrameLock::Attempt FrameLock::acquire(Clock::time_point deadline) {
    if (!enter_gate(deadline)) return {Outcome::busy, host_.self};
    const Clock::time_point start = Clock::now();
    Clock::time_point next_check = start + kHolderCheckEvery;
    for (;;) {
        uint32_t holder = 0;
        if (word_->compare_exchange_strong(holder, host_.self, std::memory_order_acquire))
            return {Outcome::taken, 0};
        const Clock::time_point now = Clock::now();
        if (now >= next_check) {
            if (host_.holder_gone(holder) &&
                word_->compare_exchange_strong(holder, host_.self, std::memory_order_acquire))
                return {Outcome::taken_over, holder};
            next_check = now + kHolderCheckEvery;
        }
        if (now >= deadline) {
            leave_gate();
            return {Outcome::busy, holder};
        }
        if (now - start < kYieldFor)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(kSleepStep);
    }
}

void FrameLock::release() {
    word_->store(0, std::memory_order_release);
    leave_gate();
}

}  // namespace vesperline
