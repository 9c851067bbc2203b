// vesperline/point.hpp: a point of a display, in its pixels, where a touch or a finger presses.
#ifndef VESPERLINE_POINT_HPP
#define VESPERLINE_POINT_HPP

#include <cstdint>

#include "version.hpp"

namespace vesperline {
inline namespace v0_2 {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};
constexpr bool operator==(Point a, Point b) noexcept { return a.x == b.x && a.y == b.y; }
constexpr bool operator!=(Point a, Point b) noexcept { return !(a == b); }

}  // namespace v0_2
}  // namespace vesperline

#endif
