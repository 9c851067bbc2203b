/*
 * Tracks the touches and keys that are down in two sorted containers, so pressing something twice
 * updates or keeps its one entry, and the listings come out in number order.
 */
#include "held_down.h"

namespace vexa_sim {

bool HeldDown::press(int32_t finger, Point p) {
    const bool moved = touches_.count(finger) != 0;
    touches_[finger] = p;
    return moved;
}

std::optional<Point> HeldDown::lift(int32_t finger) {
    auto found = touches_.find(finger);
    if (found == touches_.end()) return std::nullopt;
    Point p = found->second;
    // The point is copied out first, because erasing destroys the element that found refers to.
    touches_.erase(found);
    return p;
}

bool HeldDown::press_key(int32_t key_code) { return !keys_.insert(key_code).second; }

bool HeldDown::lift_key(int32_t key_code) { return keys_.erase(key_code) != 0; }

std::vector<Point> HeldDown::points() const {
    std::vector<Point> points;
    for (const auto& entry : touches_) points.push_back(entry.second);
    return points;
}

std::string HeldDown::after_up(int32_t display_id) const {
    const std::string on = "display " + std::to_string(display_id);
    if (touches_.empty() && keys_.empty()) return "; nothing is down on " + on + " now";
    std::string held;
    // The separator goes in front of a part only once held has text, so the list has no leading or
    // trailing comma.
    auto add = [&held](const std::string& what) { held += (held.empty() ? "" : ", ") + what; };
    for (const auto& entry : touches_) add(entry.first ? "finger " + std::to_string(entry.first) : "touch");
    for (int32_t key : keys_) add("key " + std::to_string(key));
    return "; still down on " + on + ": " + held;
}

}  // namespace vexa_sim
