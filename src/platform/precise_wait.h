// The system's high-resolution clock and a wait that ends on time: a
// high-resolution waitable timer where the system has one (a plain waitable
// timer where it has not, as under Wine), then yields of the thread for the
// last fraction of a millisecond, so that a wait never ends before its time.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace vesperline {

class PreciseWait {
public:
    PreciseWait();
    ~PreciseWait();
    PreciseWait(const PreciseWait&) = delete;
    PreciseWait& operator=(const PreciseWait&) = delete;

    // Microseconds of the performance counter.
    int64_t now_us() const;
    // Returns once now_us() has reached `until_us`.
    void wait_until(int64_t until_us) const;

private:
    int64_t frequency_ = 1;
    HANDLE timer_ = nullptr;  // null when no timer could be made: yields alone
};

}  // namespace vesperline
