// A mutex and a condition variable for the library's waits: on Windows the
// system's slim reader/writer lock and condition variable, since a wait on
// the C++ library's condition variable there costs a round trip through the
// kernel on both sides (under Wine 8, 290 us for a wake and a wake back,
// against 13 us); elsewhere, for the native tests, the standard ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesperline {

#ifdef _WIN32

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // As std::condition_variable::wait_until with a predicate.
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        while (!ready()) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            // Whole milliseconds, rounded up, and never INFINITE.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const DWORD ms = left >= 0x7FFFFFFF ? 0x7FFFFFFE : static_cast<DWORD>(left);
            SleepConditionVariableSRW(&variable_, lock.mutex()->native(), ms, 0);
        }
        return true;
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& wait,
                  Predicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + wait, ready);
    }
    void notify_one() { WakeConditionVariable(&variable_); }
    void notify_all() { WakeAllConditionVariable(&variable_); }

private:
    CONDITION_VARIABLE variable_ = CONDITION_VARIABLE_INIT;
};

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace vesperline
