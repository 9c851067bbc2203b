// How to read a frame's 4-byte pixels: which byte is red, green and blue.
#pragma once

#include <string>
#include <vector>

namespace vexa_cli {

struct PixelFormat {
    const char* name;
    int red, green, blue;  // byte offsets within a pixel
};

// bgra (the simulator's, and the default), rgba, argb, abgr; null if unknown.
const PixelFormat* find_pixel_format(const std::string& name);
const PixelFormat& default_pixel_format();
std::vector<std::string> pixel_format_names();

}  // namespace vexa_cli
