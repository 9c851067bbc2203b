// The frame the simulator draws into an instance's section: 4 bytes per
// pixel in the order blue, green, red, alpha (alpha 255), top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa_sim {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

struct Scene {
    uint32_t frame = 0;              // shown large at the top left, and in every row's mark
    int32_t display = 0;             // in every row's mark
    bool mark = true;                // each row's frame mark (frame_mark.h) at its right end
    std::vector<std::string> lines;  // shown small below it
    std::vector<Point> pressed;      // red discs
    std::optional<Point> released;   // a green disc
};

// Marker colours as red, green, blue.
struct Colour {
    uint8_t red, green, blue;
};
inline constexpr Colour kPressedColour = {255, 0, 0};
inline constexpr Colour kReleasedColour = {0, 255, 0};
inline constexpr int32_t kMarkerRadius = 12;

// Draws the moving test pattern, the text panel, the markers and, last, each
// row's frame mark (frame_mark.h) unless the scene has none, into a frame of width x height pixels;
// `size` bounds every write.
void draw_scene(uint8_t* pixels, size_t size, int32_t width, int32_t height, const Scene& scene);

}  // namespace vexa_sim
