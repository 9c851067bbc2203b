// Frames as PNG files: 4-byte pixels, top row first, in one of four byte
// orders, written as 8-bit RGB (the alpha byte is dropped).
#pragma once

#include <cstdint>
#include <string>

namespace vexa_cli {

struct PixelFormat {
    const char* name;
    int red, green, blue;  // byte offsets within a pixel
};

// bgra (the simulator's, and the default), rgba, argb, abgr; null if unknown.
const PixelFormat* find_pixel_format(const std::string& name);
const PixelFormat& default_pixel_format();
std::string pixel_format_names();

// Writes the frame to `path`, replacing a file of that name. Empty when
// done; otherwise why not, with the system's reason. Safe to call from
// several threads at once.
std::string write_png(const std::wstring& path, const uint8_t* pixels, int32_t width, int32_t height,
                      const PixelFormat& format);

}  // namespace vexa_cli
