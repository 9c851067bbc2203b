// How to read a frame's pixels: how many bytes each takes, and which byte is
// red, green and blue (all one byte for grey).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa_cli {

struct PixelFormat {
    const char* name;
    int red, green, blue;  // byte offsets within a pixel
    int bytes = 4;         // per pixel; 1: grey
};

// The byte orders of a whole frame (--pixel-format): bgra (the simulator's,
// and the default), rgba, argb, abgr; null if unknown.
const PixelFormat* find_pixel_format(const std::string& name);
const PixelFormat& default_pixel_format();
std::vector<std::string> pixel_format_names();

// The formats the library converts a region into (--format), each with its
// VEXA_FORMAT_* code (vesperline.h, which region_asked.cpp checks these against:
// this file is also built where that header is not); null if unknown.
struct RegionFormat {
    PixelFormat pixels;
    int32_t code;
};
inline constexpr RegionFormat kRegionFormats[] = {
    {{"rgb", 0, 1, 2, 3}, 3},  {{"bgr", 2, 1, 0, 3}, 2},  {{"grey", 0, 0, 0, 1}, 4},
    {{"rgba", 0, 1, 2, 4}, 1}, {{"bgra", 2, 1, 0, 4}, 0},
};
const RegionFormat* find_region_format(const std::string& name);
const RegionFormat& default_region_format();
std::vector<std::string> region_format_names();

}  // namespace vexa_cli
