/*
 * Keeps the held presses packed at the front of a fixed array in press order, and hands out a copy
 * made under the lock.
 */
#include "connection/pressed.h"

#include <algorithm>

namespace vesperline {

void PressedInputs::pressed(const Press& press) {
    std::lock_guard<std::mutex> hold(lock_);
    auto begin = held_.presses.begin(), end = begin + held_.count;
    if (std::find(begin, end, press) != end || held_.count == kMostPresses) return;
    held_.presses[held_.count++] = press;
}

void PressedInputs::released(const Press& press) {
    std::lock_guard<std::mutex> hold(lock_);
    auto begin = held_.presses.begin(), end = begin + held_.count;
    auto found = std::find(begin, end, press);
    if (found == end) return;
    // Closes the gap without reordering: releasing B from A, B, C leaves A, C.
    std::move(found + 1, end, found);
    --held_.count;
}

PressedInputs::Held PressedInputs::held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
}

}  // namespace vesperline
