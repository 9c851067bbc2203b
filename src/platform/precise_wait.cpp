#include "platform/precise_wait.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vesperline {

namespace {

// The timer is set to wake this much before the time; yields cover the rest.
constexpr int64_t kYieldUs = 500;

}  // namespace

PreciseWait::PreciseWait() {
    LARGE_INTEGER frequency{};
    if (os.query_performance_frequency(&frequency) && frequency.QuadPart > 0) frequency_ = frequency.QuadPart;
    timer_ = os.create_waitable_timer_ex(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
    if (!timer_) timer_ = os.create_waitable_timer_ex(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

PreciseWait::~PreciseWait() {
    if (timer_) os.close_handle(timer_);
}

int64_t PreciseWait::now_us() const {
    LARGE_INTEGER counter{};
    os.query_performance_counter(&counter);
    // Split so that the product never overflows.
    const int64_t ticks = counter.QuadPart;
    return ticks / frequency_ * 1000000 + ticks % frequency_ * 1000000 / frequency_;
}

void PreciseWait::wait_until(int64_t until_us) const {
    int64_t left = until_us - now_us();
    if (timer_ && left > kYieldUs) {
        // Relative, in 100 ns units.
        LARGE_INTEGER due{};
        due.QuadPart = -(left - kYieldUs) * 10;
        if (os.set_waitable_timer(timer_, &due, 0, nullptr, nullptr, FALSE))
            os.wait_for_single_object(timer_, static_cast<DWORD>(left / 1000 + 2));
    }
    while (now_us() < until_us) os.switch_to_thread();
}

}  // namespace vesperline
