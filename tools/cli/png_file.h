// Frames as PNG files: 4-byte pixels, top row first, in one of four byte
// orders, written as 8-bit RGB (the alpha byte is dropped).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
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
std::string pixel_format_names();

// What one writing thread keeps from frame to frame, on its own stack: a
// heap of its own for the encoder's many small blocks (under Wine, threads
// that share the process heap spend their time waiting for its lock) and the
// frame's RGB rows.
class PngScratch {
public:
    PngScratch();
    ~PngScratch();
    PngScratch(const PngScratch&) = delete;
    PngScratch& operator=(const PngScratch&) = delete;

private:
    friend std::optional<std::string> write_png(PngScratch&, const std::wstring&, const uint8_t*, int32_t,
                                                int32_t, const PixelFormat&);
    HANDLE heap_;
    std::vector<uint8_t> rgb_;
};

// Writes the frame to `path`, replacing a file of that name. Nothing when
// done; otherwise why not, with the system's reason. Threads may write at
// once, each with a scratch of its own.
std::optional<std::string> write_png(PngScratch& scratch, const std::wstring& path, const uint8_t* pixels,
                                     int32_t width, int32_t height, const PixelFormat& format);

}  // namespace vexa_cli
