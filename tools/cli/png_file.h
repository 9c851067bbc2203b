// Frames as PNG files: 4-byte pixels, top row first, in one of four byte
// orders, written as 8-bit RGB (the alpha byte is dropped).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pixel_format.h"
#include "tool_common.h"

namespace vexa_cli {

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
    friend vexa_tools::FileWrite write_png(PngScratch&, const std::wstring&, const uint8_t*, int32_t, int32_t,
                                           const PixelFormat&, vexa_tools::IfExists);
    HANDLE heap_;
    std::vector<uint8_t> rgb_;
};

// Writes the frame to `path` whole or not at all (vexa_tools::write_file).
// Threads may write at once, each with a scratch of its own.
vexa_tools::FileWrite write_png(PngScratch& scratch, const std::wstring& path, const uint8_t* pixels,
                                int32_t width, int32_t height, const PixelFormat& format,
                                vexa_tools::IfExists if_exists);

}  // namespace vexa_cli
