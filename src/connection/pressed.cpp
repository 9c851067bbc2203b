#include "connection/pressed.h"

#include <algorithm>

namespace vesperline {

bool PressedInputs::pressed(const Press& press) {
    std::lock_guard<std::mutex> hold(lock_);
    auto begin = held_.presses.begin(), end = begin + held_.count;
    if (std::find(begin, end, press) != end) return true;
    if (held_.count == kMostPresses) {
        if (unheld_.count++ == 0) unheld_.first = press;
        return false;
    }
    held_.presses[held_.count++] = press;
    return true;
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

PressedInputs::Unheld PressedInputs::take_unheld() {
    std::lock_guard<std::mutex> hold(lock_);
    Unheld taken = unheld_;
    unheld_ = Unheld{};
    return taken;
}

}  // namespace vesperline
