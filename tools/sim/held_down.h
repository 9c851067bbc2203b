// What is held down on one display of a simulated instance: the single
// touch, fingers 1 to 10 and keys, as the input lines pressed and released
// them. Platform-free, so the native tests run it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "picture.h"

namespace vexa_sim {

class HeldDown {
public:
    // The touch (finger 0) or a finger goes down at p; true when it was down
    // already, which makes it a move.
    bool press(int32_t finger, Point p);
    // Where it was, or empty when it was not down.
    std::optional<Point> lift(int32_t finger);
    // True when the key was down already.
    bool press_key(int32_t key_code);
    // False when the key was not down.
    bool lift_key(int32_t key_code);

    // The points down: the touch first, then the fingers by number.
    std::vector<Point> points() const;
    // How every up line of display `display_id` ends:
    // "; still down on display 0: touch, finger 2, key 66" (touch, fingers by
    // number, keys by code), or "; nothing is down on display 0 now".
    std::string after_up(int32_t display_id) const;

private:
    std::map<int32_t, Point> touches_;  // by finger, 0 for the single touch
    std::set<int32_t> keys_;
};

}  // namespace vexa_sim
