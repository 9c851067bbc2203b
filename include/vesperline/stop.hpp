// vesperline/stop.hpp: StopSource and StopToken, with which any thread stops a gesture.
#ifndef VESPERLINE_STOP_HPP
#define VESPERLINE_STOP_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "version.hpp"

namespace vesperline {
inline namespace v0_2 {

// What a gesture checks before each step and while it waits for the next
// (the library looks at it at least every 2 ms): once its source asks for a
// stop, the gesture releases what it pressed and still holds, and throws
// Error(Result::stopped). A token made by default is never stopped.
class StopToken {
public:
    StopToken() noexcept = default;

    [[nodiscard]] bool stop_requested() const noexcept {
        return stopped_ && stopped_->load(std::memory_order_acquire) != 0;
    }
    // The flag that vexa_play_gesture reads; null for a token never stopped.
    [[nodiscard]] const volatile int32_t* flag() const noexcept {
        static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the flag is one int32_t");
        return stopped_ ? reinterpret_cast<const volatile int32_t*>(stopped_.get()) : nullptr;
    }

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<const std::atomic<int32_t>> stopped) noexcept
        : stopped_(std::move(stopped)) {}
    std::shared_ptr<const std::atomic<int32_t>> stopped_;
};

// Asks the gestures given its tokens to stop, from any thread: a console
// control handler (which Windows runs on a thread of its own), a UI, a
// watchdog. request_stop only sets a flag (no lock, no allocation), so even a
// signal handler may call it. A stop lasts: gestures started later with a
// token of this source stop before their first press; make a new source for
// new gestures. Copies share one flag, and so do a source and the one moved
// from it.
class StopSource {
public:
    StopSource() : stopped_(std::make_shared<std::atomic<int32_t>>(0)) {}
    StopSource(const StopSource&) = default;
    StopSource& operator=(const StopSource&) = default;
    // A move copies, so that a source moved from keeps its flag: it is
    // never left without one (a stop asked of it would have nothing to set).
    StopSource(StopSource&& other) noexcept : stopped_(other.stopped_) {}
    StopSource& operator=(StopSource&& other) noexcept {
        stopped_ = other.stopped_;
        return *this;
    }
    ~StopSource() = default;

    void request_stop() const noexcept { stopped_->store(1, std::memory_order_release); }
    [[nodiscard]] bool stop_requested() const noexcept {
        return stopped_->load(std::memory_order_acquire) != 0;
    }
    [[nodiscard]] StopToken token() const noexcept { return StopToken(stopped_); }

private:
    std::shared_ptr<std::atomic<int32_t>> stopped_;
};

}  // namespace v0_2
}  // namespace vesperline

#endif
